// Building and passing on failed results inside the library.
//
// A fallible step is written as one line, so that a function reads as its algorithm:
//
//   VX_TRY(validate_count(count));                                  // Result<void>
//   VX_TRY_ASSIGN(const std::uint16_t source, topology.physical(s)); // Result<T>
//
// `VX_TRY` returns the step's error from the enclosing function; `VX_TRY_ASSIGN` does the same
// or binds the step's value to the declaration (or assignable expression) on its left. Both
// evaluate the expression once and return a `std::unexpected`, which converts to the enclosing
// function's `Result<U>` whatever its `U`. `VX_TRY_ASSIGN` expands to several statements: use it
// only where a declaration could stand. `and_then`/`transform` remain the better choice for a
// short chain that builds one value.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "vessik_exchange/error.hpp"

namespace vessik_exchange {

/// The failing side of a `Result`.
[[nodiscard]] constexpr std::unexpected<ExchangeError> fail(ExchangeError error) {
  return std::unexpected<ExchangeError>(error);
}
/// A failing `Schedule` result, told by a string literal.
[[nodiscard]] constexpr std::unexpected<ExchangeError> fail_schedule(StaticText message) {
  return std::unexpected<ExchangeError>(ExchangeError::schedule(message));
}

/// A failing host exchange result: host exchange refuses every bad argument the same way.
[[nodiscard]] constexpr std::unexpected<ExchangeError> fail_host_packet() {
  return std::unexpected<ExchangeError>(ExchangeError::host_packet());
}

}  // namespace vessik_exchange

#define VX_RESULT_CONCAT_INNER(a, b) a##b
#define VX_RESULT_CONCAT(a, b) VX_RESULT_CONCAT_INNER(a, b)

/// Returns the error of `expr` (a `Result`) from the enclosing function.
#define VX_TRY(expr)                                                                      \
  do {                                                                                    \
    if (auto vx_try_result_ = (expr); !vx_try_result_) [[unlikely]]                       \
      return ::std::unexpected<::vessik_exchange::ExchangeError>(vx_try_result_.error()); \
  } while (false)

/// Binds the value of `expr` (a `Result<T>`) to `lhs`, or returns its error.
#define VX_TRY_ASSIGN(lhs, expr) \
  VX_TRY_ASSIGN_IMPL(lhs, expr, VX_RESULT_CONCAT(vx_try_value_, __LINE__))
#define VX_TRY_ASSIGN_IMPL(lhs, expr, tmp)                                   \
  auto tmp = (expr);                                                         \
  if (!tmp) [[unlikely]]                                                     \
    return ::std::unexpected<::vessik_exchange::ExchangeError>(tmp.error()); \
  lhs = std::move(*tmp)
