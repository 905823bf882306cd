/*
 * Reports a violated contract on standard error, naming the condition and its source file and
 * line, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "vessik_exchange/detail/assert.hpp"

namespace vessik_exchange::detail {

void contract_violation(const char* condition, std::source_location where) {
  std::fprintf(stderr, "vessik_exchange: contract violated: %s at %s:%u\n", condition,
               where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace vessik_exchange::detail
