/*
 * Tests for `ExchangeError` and `StaticText`. They check that each error variant renders the same
 * text through `to_string` and through a stream. They also check that equality compares variant
 * and content rather than storage, and that `StaticText` accepts only constant character arrays
 * and ignores trailing zero padding.
 */
#include "vessik_exchange/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

namespace vessik_exchange {
namespace {

struct RenderCase {
  ExchangeError error;
  const char* text;
};

TEST(ExchangeError, RendersEveryVariant) {
  const RenderCase cases[] = {
      {ExchangeError::validation_budget_exceeded(), "ValidationBudgetExceeded"},
      {ExchangeError::tile(5), "Tile(5)"},
      {ExchangeError::duplicate_tile(), "DuplicateTile"},
      {ExchangeError::count(0), "Count(0)"},
      {ExchangeError::receiver_set(), "ReceiverSet"},
      {ExchangeError::schedule("setzi operand"), "Schedule(\"setzi operand\")"},
      {ExchangeError::plan_offset_range(300, 255), "PlanOffsetRange { cycles: 300, maximum: 255 }"},
      {ExchangeError::address(4097), "Address(4097)"},
      {ExchangeError::host_packet(), "HostPacket"},
  };
  for (const auto& c : cases) {
    // The stream operator must print exactly what `to_string` returns.
    EXPECT_EQ(to_string(c.error), c.text);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
}

// The text of an error must not change after the error was made, nor carry padding zeros.
static_assert(!std::is_constructible_v<StaticText, char (&)[4]>);
static_assert(std::is_constructible_v<StaticText, const char (&)[4]>);

TEST(StaticText, ViewEndsBeforeTrailingZeros) {
  // An array literal with extra NULs equals the unpadded text.
  constexpr StaticText padded = "abc\0\0";
  EXPECT_EQ(padded.view(), "abc");
  EXPECT_EQ(padded, StaticText("abc"));
  EXPECT_EQ(StaticText("").view(), "");
}

TEST(ExchangeError, EqualityIsStructural) {
  // Texts from different storage compare by content.
  static constexpr char elsewhere[] = "overlapping outgoing messages";
  // `elsewhere` is a separate array, so equal texts match by content, not by address.
  EXPECT_EQ(ExchangeError::schedule("overlapping outgoing messages"),
            ExchangeError::schedule(elsewhere));
  EXPECT_NE(ExchangeError::tile(1), ExchangeError::tile(2));
  // Equal payloads in different variants still differ.
  EXPECT_NE(ExchangeError::count(1), ExchangeError::tile(1));
  EXPECT_NE(ExchangeError::plan_offset_range(1, 2), ExchangeError::plan_offset_range(1, 3));
  EXPECT_EQ(ExchangeError::host_packet(), ExchangeError::host_packet());
  // Errors must copy as plain bytes. This holds because their text is a view over static storage.
  static_assert(std::is_trivially_copyable_v<ExchangeError>);
}

}  // namespace
}  // namespace vessik_exchange
