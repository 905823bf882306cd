// Running one fallible task per index on a few threads, with the outcome of a sequential run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace vessik_exchange::parallel {

/// The thread count to use for `requested` (0: the hardware's concurrency), never more than the
/// hardware's concurrency nor than there are tasks, and at least 1: more threads than cores
/// only add start-up and switching.
[[nodiscard]] inline unsigned thread_count(unsigned requested, std::size_t tasks) {
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = requested != 0 ? std::min<std::size_t>(requested, hardware) : hardware;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(tasks, 1)));
}

/// Runs `task(i)` (returning `Result<void>`) for every `i` below `count` on `threads` threads,
/// the caller's included; with one thread, in order on the caller's, stopping at the first
/// error. With more, indices are taken in increasing order and none above a known failure is
/// started, so every index below the lowest failing one runs and that index's error is
/// returned, as in the sequential run, however the threads interleave. Tasks must touch only
/// what is theirs. An exception thrown by a task reaches the caller once all threads are done.
template <typename Task>
[[nodiscard]] Result<void> for_each_index(std::size_t count, unsigned threads, Task&& task) {
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) VX_TRY(task(i));
    return {};
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex;
  std::optional<ExchangeError> error;
  std::exception_ptr exception;
  const auto work = [&] {
    try {
      for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count || i > first_failure.load(std::memory_order_relaxed)) return;
        if (auto done = task(i); !done) {
          std::lock_guard lock(mutex);
          if (i < first_failure.load(std::memory_order_relaxed)) {
            first_failure.store(i, std::memory_order_relaxed);
            error = done.error();
          }
          return;
        }
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!exception) exception = std::current_exception();
      // The others stop at their next index.
      first_failure.store(0, std::memory_order_relaxed);
    }
  };

  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        // No more threads to be had: those running share the indices.
        break;
      }
    }
    work();
  }
  if (exception) std::rethrow_exception(exception);
  if (error) return fail(*error);
  return {};
}

}  // namespace vessik_exchange::parallel
