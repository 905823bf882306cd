// A phase placed step by step with progress reports. `build_phase` has no progress callback, so
// large phases go through this loop, which places exactly as `build_phase` does and gives the
// same phase or the same error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::tool {

/// Called after each placed step with the steps placed and the total; `again` is true while a
/// deferred phase that failed its finish is placed again with validation.
using StepProgress = std::function<void(std::size_t placed, std::size_t total, bool again)>;

/// `build_phase` with a report after each step.
[[nodiscard]] std::expected<Phase, PhaseError> build_phase_with_progress(
    const Topology& topology, std::span<const PhaseStep> steps, const PhaseOptions& options,
    const StepProgress& progress);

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
