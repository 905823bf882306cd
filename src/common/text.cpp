/*
 * Turns any value into text by running its type-erased writer into a string stream.
 */
#include <sstream>
#include <string>

#include "vessik_exchange/chunked.hpp"

namespace vessik_exchange::detail {

std::string render_text(void (*write)(std::ostream&, const void*), const void* value) {
  std::ostringstream out;
  write(out, value);
  return out.str();
}

}  // namespace vessik_exchange::detail
