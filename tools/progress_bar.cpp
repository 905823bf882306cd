/*
 * Draws placement progress as one terminal line rewritten in place with a carriage return, at most
 * once per 100 ms except for the final step. A newline ends the line when the pass changes to or
 * from the validated repeat, and again on destruction if anything was drawn.
 */
#include "progress_bar.hpp"

namespace vessik_exchange::tool {

ProgressBar::~ProgressBar() {
  if (drawn_) std::fputc('\n', out_);
}

void ProgressBar::update(std::size_t placed, std::size_t total, bool again) {
  constexpr int WIDTH = 40;
  const auto now = std::chrono::steady_clock::now();
  const bool last = placed == total;
  if (again != again_ && drawn_) {
    std::fputc('\n', out_);
    drawn_ = false;
  }
  again_ = again;
  if (drawn_ && !last && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const int filled = total == 0 ? WIDTH : static_cast<int>(placed * WIDTH / total);
  std::fprintf(out_, "\r%s [%.*s%*s] %zu/%zu steps", again ? "placing again, validated" : "placing",
               filled, "########################################", WIDTH - filled, "", placed,
               total);
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace vessik_exchange::tool
