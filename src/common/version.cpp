#include "vessik_exchange/version.hpp"

namespace vessik_exchange {

// Compiled into the library, so it reports the version the library was built as.
std::string_view version() noexcept {
  return VERSION_STRING;
}

}  // namespace vessik_exchange
