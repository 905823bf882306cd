// Output files that a failed or interrupted run never replaces: each is written to a temporary
// file beside its target and renamed over it only when the whole run has succeeded.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vessik_exchange::tool {

/// Writes the output's content to a stream; the stream's state tells whether it got there.
using OutputWriter = std::function<void(std::ostream&)>;

/// Outputs of one run. Standard output (`-`) and targets that are not regular files (a device,
/// a pipe) are written at once; regular files are staged and replaced by `commit`. Staged files
/// not committed are removed by the destructor and by SIGINT, SIGTERM, SIGHUP and SIGPIPE.
class StagedOutputs {
 public:
  StagedOutputs() = default;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
  /// Removes every staged file not committed.
  ~StagedOutputs();

  /// Writes one output, `-` for standard output; false (with a message on standard error) when
  /// it could not be written whole.
  [[nodiscard]] bool write(const std::string& path, const OutputWriter& writer);
  /// Renames every staged file over its target; false (with a message) on the first failure.
  [[nodiscard]] bool commit();

 private:
  struct Staged {
    std::string temporary;
    std::string target;
  };
  std::vector<Staged> staged_;
};

class DescriptorBuffer;

/// While it lives, std::cout writes through a buffer of its own to file descriptor 1, which
/// keeps the reason of a failed write for `flush_standard_output`.
class StandardOutput {
 public:
  StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  ~StandardOutput();

 private:
  std::unique_ptr<DescriptorBuffer> buffer_;
  std::streambuf* previous_;
};

/// Flushes standard output; false (with a message on standard error) when anything written to
/// it was lost.
[[nodiscard]] bool flush_standard_output();

/// True when `a` and `b` name the same file (existing or not).
[[nodiscard]] bool same_file(const std::string& a, const std::string& b);

}  // namespace vessik_exchange::tool
