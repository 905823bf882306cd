/*
 * Checks that VERSION_STRING joins the major, minor and patch numbers with dots, and that the
 * built library's version() returns that same string.
 */
#include "vessik_exchange/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessik_exchange {
namespace {

TEST(Version, StringSpellsTheNumbersAndTheLibraryMatchesTheHeaders) {
  EXPECT_EQ(std::string(VERSION_STRING), std::to_string(VERSION_MAJOR) + "." +
                                             std::to_string(VERSION_MINOR) + "." +
                                             std::to_string(VERSION_PATCH));
  EXPECT_EQ(version(), VERSION_STRING);
}

}  // namespace
}  // namespace vessik_exchange
