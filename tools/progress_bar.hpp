// The progress bar drawn while `build_phase` places a large phase.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace vessik_exchange::tool {

/// A one-line progress bar redrawn in place on a terminal, at most a few times a second.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out) : out_(out) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  /// Ends the line if anything was drawn.
  ~ProgressBar();

  void update(std::size_t placed, std::size_t total, bool again);

 private:
  std::FILE* out_;
  bool drawn_ = false;
  bool again_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vessik_exchange::tool
