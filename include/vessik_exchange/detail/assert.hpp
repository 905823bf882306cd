// The one way the library stops on a broken caller contract or internal invariant. Not part of
// the public interface: public headers need it only for the bounds checks of their templates.
#pragma once

#include <source_location>

namespace vessik_exchange::detail {

/// Reports the violated condition on standard error and aborts, in every build type.
[[noreturn]] void contract_violation(const char* condition,
                                     std::source_location where = std::source_location::current());

/// Stops the program unless `condition` holds.
inline void expects(bool condition, const char* what,
                    std::source_location where = std::source_location::current()) {
  if (!condition) [[unlikely]]
    contract_violation(what, where);
}

}  // namespace vessik_exchange::detail

/// Stops the program unless `cond` holds; never compiled out.
#define VX_ASSERT(cond) ::vessik_exchange::detail::expects(static_cast<bool>(cond), #cond)
