/*
 * Writes output files so that a target is replaced only when every write has fully succeeded.
 * `StagedOutputs::write` puts each output into a hidden temporary file beside its target and syncs
 * it, `commit` renames all of them into place, and the destructor unlinks whatever was not
 * committed. While temporaries exist, their paths sit in a fixed registry that a signal handler
 * reads to unlink them before the signal takes effect. `DescriptorBuffer` writes a stream straight
 * to a file descriptor and keeps the errno of the first failed write. `StandardOutput` routes
 * std::cout through one, so `flush_standard_output` can report the real cause of a failure.
 */
#include "output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "commands.hpp"

namespace vessik_exchange::tool {
namespace {

// ---- Removal of staged files on a signal: only async-signal-safe calls in the handler. ----

inline constexpr std::size_t MAX_REGISTERED = 16;
// These are the signals that would otherwise end the process with temporaries left behind.
inline constexpr std::array CLEANUP_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Fixed arrays mean the handler reads no heap memory. At most 16 temporaries are tracked. Further
// ones are still written but are not unlinked on a signal.
std::array<std::array<char, PATH_MAX>, MAX_REGISTERED> registered_paths{};
std::array<volatile std::sig_atomic_t, MAX_REGISTERED> registered_used{};

// The handler uses only `unlink` and `raise`, and reads the registry without taking any lock.
extern "C" void remove_staged_and_die(int signal) {
  for (std::size_t i = 0; i < MAX_REGISTERED; ++i)
    if (registered_used[i] != 0) ::unlink(registered_paths[i].data());
  // The handler was installed with SA_RESETHAND: the signal now does what it would have done.
  ::raise(signal);
}

// Handlers are installed at most once per process. A signal that was already ignored, such as a
// SIGPIPE the parent set to be ignored, is left ignored, so the tool does not turn it into a fatal
// one.
void install_handlers_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal : CLEANUP_SIGNALS) {
    struct sigaction old{};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = remove_staged_and_die;
    // SA_RESETHAND restores the default action before the handler runs, which is what makes the
    // `raise` in the handler end the process.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

/// Blocks the cleanup signals while the registry and the file system disagree.
class SignalsBlocked {
 public:
  // The previous mask is saved and restored in the destructor, so nested blocks restore correctly.
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : CLEANUP_SIGNALS) sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_{};
};

void register_path(const std::string& path) {
  // A path too long for a slot is not registered at all rather than stored cut short. It simply
  // loses cleanup on a signal.
  if (path.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < MAX_REGISTERED; ++i) {
    if (registered_used[i] != 0) continue;
    // The copy includes the terminating NUL. The slot is marked used only after the copy, so the
    // handler never unlinks a half-copied path.
    std::memcpy(registered_paths[i].data(), path.c_str(), path.size() + 1);
    registered_used[i] = 1;
    return;
  }
}

// Every slot holding the path is cleared. It is a no-op for a path that was never registered.
void unregister_path(const std::string& path) {
  for (std::size_t i = 0; i < MAX_REGISTERED; ++i)
    if (registered_used[i] != 0 && path == registered_paths[i].data()) registered_used[i] = 0;
}

// ---- Writing through a file descriptor, keeping the error of the write that failed. ----

}  // namespace

// A 1 MiB put area in front of a raw file descriptor. Nothing is written until the area fills or
// the stream is flushed.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(std::size_t{1} << 20) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  /// The errno of the first failed write, 0 if none failed.
  [[nodiscard]] int error() const { return error_; }

 protected:
  // When the area is full, it is drained first and the waiting character goes into the emptied
  // area. If the drain fails, EOF is returned, which puts the stream into a failed state.
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    // `not_eof` reports success even when the argument itself was EOF, as a plain flush request.
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Loops over partial writes and retries after EINTR. Once a write has failed, every later drain
  // fails at once, so `error_` keeps the first errno.
  bool drain() {
    if (error_ != 0) return false;
    const char* next = pbase();
    while (next < pptr()) {
      const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      next += written;
    }
    // The put area is reset only after everything has been written, so a failed drain leaves the
    // unwritten bytes in place.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
  }

  int fd_;
  std::vector<char> buffer_;
  int error_ = 0;
};

namespace {

/// The buffer behind std::cout while a `StandardOutput` lives.
DescriptorBuffer* current_standard_output = nullptr;

// Returns false so that callers can return its result directly.
bool cannot_write(const std::string& path, int error) {
  refuse(path + ": cannot write (" + std::strerror(error != 0 ? error : EIO) + ")");
  return false;
}

/// Runs `writer` into `fd` and flushes; the errno of the failure, or 0.
int write_all(int fd, const OutputWriter& writer) {
  DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  writer(out);
  out.flush();
  // The stream fails if any drain failed or if the writer itself failed it. In the latter case no
  // errno was recorded, and EIO is reported.
  if (out) return 0;
  return buffer.error() != 0 ? buffer.error() : EIO;
}

mode_t creation_mode() {
  // The umask can only be read by setting it, so it is restored right away. With a umask of 022, a
  // new file gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

// After a successful `commit`, `staged_` is empty and nothing is removed.
StagedOutputs::~StagedOutputs() {
  const SignalsBlocked blocked;
  for (const Staged& staged : staged_) {
    ::unlink(staged.temporary.c_str());
    unregister_path(staged.temporary);
  }
}

bool StagedOutputs::write(const std::string& path, const OutputWriter& writer) {
  // Standard output is written in place without staging, so it appears even if a later output
  // fails.
  if (path == "-") {
    writer(std::cout);
    return flush_standard_output();
  }
  struct stat status{};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  // An existing non-regular target is opened and written directly, without a temporary file.
  if (exists && !S_ISREG(status.st_mode)) {
    // A device or a pipe cannot be replaced by a rename: it takes the output as it comes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return cannot_write(path, errno);
    const int error = write_all(fd, writer);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (error != 0 || closed != 0) return cannot_write(path, error != 0 ? error : closed);
    return true;
  }

  const std::filesystem::path target(path);
  const std::filesystem::path directory = target.parent_path();
  // The temporary file goes in the target's directory, so the rename in `commit` stays on one file
  // system. For example, out/a.bin is staged as out/.a.bin.partial-XXXXXX.
  std::string temporary = (directory.empty() ? std::string() : directory.string() + "/") + "." +
                          target.filename().string() + ".partial-XXXXXX";
  install_handlers_once();
  int fd = -1;
  {
    // Creating the file and registering it happen with the signals blocked, so a signal cannot
    // arrive between the two and leave a file the handler does not know about.
    const SignalsBlocked blocked;
    fd = ::mkstemp(temporary.data());
    if (fd < 0) return cannot_write(path, errno);
    register_path(temporary);
    staged_.push_back({temporary, path});
  }
  const auto discard = [&](int error) {
    {
      const SignalsBlocked blocked;
      ::unlink(temporary.c_str());
      unregister_path(temporary);
      // `pop_back` drops the entry pushed just above for this same temporary file.
      staged_.pop_back();
    }
    return cannot_write(path, error);
  };
  // The replacement keeps the permissions of the file it replaces, or gets a new file's.
  int error = ::fchmod(fd, exists ? (status.st_mode & 07777) : creation_mode()) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd, writer);
  // The data is synced before close, so the later rename never installs a file whose contents are
  // not yet on disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A close failure is recorded only if nothing failed before it, so the first error is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return discard(error);
  return true;
}

// Renames the outputs in the order they were written. On the first failure it stops: outputs
// already renamed stay in place, and the rest stay staged for the destructor to remove.
bool StagedOutputs::commit() {
  const SignalsBlocked blocked;
  while (!staged_.empty()) {
    const Staged& staged = staged_.front();
    if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0)
      return cannot_write(staged.target, errno);
    unregister_path(staged.temporary);
    // An entry is erased only after its rename succeeds, which keeps failed and pending
    // temporaries tracked.
    staged_.erase(staged_.begin());
  }
  return true;
}

// The old buffer of std::cout is kept and put back in the destructor.
StandardOutput::StandardOutput()
    : buffer_(std::make_unique<DescriptorBuffer>(STDOUT_FILENO)),
      previous_(std::cout.rdbuf(buffer_.get())) {
  current_standard_output = buffer_.get();
}

StandardOutput::~StandardOutput() {
  // The flush happens before the old buffer returns, while this object's buffer still holds the
  // pending output.
  std::cout.flush();
  std::cout.rdbuf(previous_);
  current_standard_output = nullptr;
}

bool flush_standard_output() {
  std::cout.flush();
  // C stdio output goes through a separate buffer, so it is flushed and checked too.
  const bool lost_stdio = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (std::cout && !lost_stdio) return true;
  // EIO is used when the failure did not come from this buffer, for example from C stdio.
  const int error = current_standard_output != nullptr && current_standard_output->error() != 0
                        ? current_standard_output->error()
                        : EIO;
  refuse(std::string("standard output: write error (") + std::strerror(error) + ")");
  return false;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  // `equivalent` needs both paths to exist. Otherwise the paths are compared after making them
  // absolute and normalising them, so "out/../a" and "a" match even when "a" does not exist yet.
  if (std::filesystem::equivalent(a, b, error) && !error) return true;
  const auto first = std::filesystem::weakly_canonical(std::filesystem::absolute(a), error);
  // If a path cannot be normalised, only identical strings count as the same file.
  if (error) return a == b;
  const auto second = std::filesystem::weakly_canonical(std::filesystem::absolute(b), error);
  if (error) return a == b;
  return first == second;
}

}  // namespace vessik_exchange::tool
