// The phase file reader: what it reads, that formatting reads back equal, and where it points
// for every kind of malformed file.
#include "phase_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vessik_exchange::tool {
namespace {

// A missing sample reads as empty text, which the reader then refuses as invalid JSON.
std::string sample(const std::string& name) {
  std::ifstream in(std::string(VESSIK_EXCHANGE_PHASES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only parsed values are compared, so the formatter may lay the text out differently as long as
// reading it back gives the same file.
TEST(PhaseFileTest, SamplesReadBackEqualAfterFormatting) {
  for (const char* name : {"ring.json", "paired.json"}) {
    const auto file = parse_phase_file(sample(name));
    ASSERT_TRUE(file) << name << ": " << to_string(file.error());
    const auto again = parse_phase_file(format_phase_file(*file));
    ASSERT_TRUE(again) << name << ": " << to_string(again.error());
    EXPECT_EQ(*again, *file) << name;
  }
}

TEST(PhaseFileTest, EveryFieldReachesItsStep) {
  // Values sit at the limits of their ranges (tile 65535, word count 4294967295, the largest
  // 64-bit budget, register 255); addresses come as plain numbers and as hex strings, including an
  // upper-case 0X prefix, and 327680 is the same address as 0x50000.
  const auto file = parse_phase_file(R"({
    "topology": "arvel",
    "options": {"order": "as_given", "defer_validation": true,
                "validation_budget": 18446744073709551615},
    "steps": [
      {"multicast": {"source": 3, "receivers": [4, 65535], "words": 4294967295,
                     "send_address": "0XFFFFFFFC", "receive_addresses": [327680, "0x50040"],
                     "not_before": 7, "reserved": [9, 10]}},
      {"point_to_point": {"source": 1, "receiver": 2, "words": 8, "send_address": 16,
                          "receive_address": "0x50000", "not_before": 1, "reserved": []}},
      {"paired": {"source": 8, "receivers": [100, 101], "items": 32, "send_address": 0,
                  "receive_addresses": ["0x50000", "0x50008"]}},
      {"base_switch": {"tile": 8, "register": 255}}
    ]})");
  ASSERT_TRUE(file) << to_string(file.error());

  PhaseFile expected;
  expected.order = PlacementOrder::AsGiven;
  expected.defer_validation = true;
  expected.validation_budget = 18446744073709551615u;
  // Fields go in the order kind, source, receivers, count, send address, receive addresses,
  // not_before, reserved; the single point_to_point receiver becomes a one-element list, and the
  // paired step, which leaves out not_before and reserved, reads as 0 and empty.
  expected.steps = {
      TransferStep{TransferKind::Multicast,
                   3,
                   {4, 65535},
                   4294967295u,
                   0xFFFFFFFCu,
                   {0x50000, 0x50040},
                   7,
                   {9, 10}},
      TransferStep{TransferKind::PointToPoint, 1, {2}, 8, 16, {0x50000}, 1, {}},
      TransferStep{TransferKind::Paired64, 8, {100, 101}, 32, 0, {0x50000, 0x50008}, 0, {}},
      BaseSwitchStep{8, 255},
  };
  EXPECT_EQ(*file, expected);
  // The hand-built file must also survive formatting and reading back.
  EXPECT_EQ(parse_phase_file(format_phase_file(expected)), expected);
}

TEST(PhaseFileTest, StepsWithoutReceiversReadBackEqual) {
  // The reader takes a multicast or paired step with no receivers (and so no addresses); the
  // formatted file must keep the empty address list it requires.
  for (const char* kind : {"multicast", "paired"}) {
    // Paired steps count 64-bit items under "items"; multicast steps count under "words".
    const std::string count = std::string(kind) == "paired" ? "items" : "words";
    const auto file = parse_phase_file(
        std::string(R"({"steps":[{")") + kind + R"(":{"source":2,"receivers":[],")" + count +
        R"(":5000,"send_address":"0x40000","receive_addresses":[]}}]})");
    ASSERT_TRUE(file) << kind << ": " << to_string(file.error());
    const auto again = parse_phase_file(format_phase_file(*file));
    ASSERT_TRUE(again) << kind << ": " << to_string(again.error());
    EXPECT_EQ(*again, *file) << kind;
  }
}

// where must be a prefix of the reported place, and message a substring of the reported message.
struct Malformed {
  std::string text;
  std::string where;
  std::string message;
};

TEST(PhaseFileTest, MalformedFilesNameThePlaceAtFault) {
  // 100 nested arrays go past the 64-level limit, so the place reported is a path of array
  // indexes.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Structural faults report a JSON Pointer, with "/" in a key written as ~1 and "~" as ~0; syntax
  // faults report line and column, for example "{"steps": []} x" puts x at column 15, after 13
  // characters and a space.
  const Malformed cases[] = {
      {"[]", "", "expected an object, got an array"},
      {"{}", "", "missing field \"steps\""},
      {R"({"steps": {}})", "/steps", "expected an array, got an object"},
      {R"({"steps": [5]})", "/steps/0", "expected an object with exactly one of"},
      {R"({"steps": [{"base_switch": {"tile": 1, "register": 2}, "paired": {}}]})", "/steps/0",
       "exactly one of"},
      {R"({"steps": [{"broadcast": {}}]})", "/steps/0/broadcast", "unknown step kind"},
      {R"({"steps": [{"multicast": {"source": -1, "receivers": [], "words": 1}}]})",
       "/steps/0/multicast/source", "expected a tile number from 0 to 65535, got -1"},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 1.5}}]})",
       "/steps/0/multicast/words", "expected a word count from 0 to 4294967295, got 1.5"},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 4294967296}}]})",
       "/steps/0/multicast/words", "got 4294967296"},
      {R"({"steps": [{"paired": {"source": 0, "receivers": [1], "items": null}}]})",
       "/steps/0/paired/items", "expected a count of 64-bit items from 0 to 4294967295, got null"},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 1,
                                    "send_address": "0x100000000"}}]})",
       "/steps/0/multicast/send_address", "expected a byte address"},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 1,
                                    "send_address": "40000"}}]})",
       "/steps/0/multicast/send_address", "got the string \"40000\""},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 1,
                                    "receive_addresses": ["0x50000", true]}}]})",
       "/steps/0/multicast/receive_addresses/1", "got true"},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": 1, "words": 1}}]})",
       "/steps/0/multicast/receivers", "expected an array, got 1"},
      {R"({"steps": [{"point_to_point": {"source": 0, "receivers": [1], "words": 1}}]})",
       "/steps/0/point_to_point/receivers",
       "unknown field \"receivers\" (expected source, "
       "receiver, words"},
      {R"({"steps": [{"base_switch": {"tile": 1, "register": 256}}]})",
       "/steps/0/base_switch/register", "expected a register from 0 to 255, got 256"},
      {R"({"steps": [], "options": {"defer": true}})", "/options/defer", "unknown field"},
      {R"({"steps": [], "options": {"defer_validation": "yes"}})", "/options/defer_validation",
       "expected true or false, got the string \"yes\""},
      {R"({"steps": [], "options": {"validation_budget": -5}})", "/options/validation_budget",
       "expected null or a number of work units"},
      {R"({"steps": [], "options": {"order": "fastest"}})", "/options/order",
       "expected \"scheduled\" or \"as_given\", got the string \"fastest\""},
      {R"({"topology": "other", "steps": []})", "/topology", "expected a topology name (arvel)"},
      {R"({"steps": [], "a/b~": 1})", "/a~1b~0", "unknown field \"a/b~\""},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 4, "words": 8}}]})",
       "/steps/0/multicast/words", "the key \"words\" appears twice in one object"},
      {R"({"steps": [], "steps": []})", "/steps", "appears twice"},
      {R"({"steps": [[], [], {"x": [1, {"k": 1, "k": 2}]}]})", "/steps/2/x/1/k", "appears twice"},
      {"{\n  \"steps\": [\n}", "line 3, column 1", "invalid JSON"},
      {R"({"steps": []} x)", "line 1, column 15", "invalid JSON"},
      {"{\"st\xff\": []}", "line 1, column 5", "invalid JSON"},
      {"", "line 1, column 1", "invalid JSON"},
      {deep, "/0/0/0", "nested deeper than 64 levels"},
      // Nothing but white space may follow the document; the JSON reader takes NUL for the end.
      {std::string(R"({"steps": []})") + '\0' + "garbage", "line 1, column 14",
       "invalid JSON: a NUL byte"},
      {"{\"steps\": []}\n\n]", "line 3, column 1", "invalid JSON"},
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 1e400}}]})",
       "/steps/0/multicast/words", "number out of range (line 1, column 67)"},
      // A key is printed with what a terminal would act on escaped, backslashes included.
      {"{\"steps\": [], \"\\u001b[2J\\\\\xc2\x9b\": 1}", R"(/\u001b[2J\\\u009b)",
       R"(unknown field "\u001b[2J\\\u009b")"},
      // Every transfer names the addresses it sends from and stores at.
      {R"({"steps": [{"multicast": {"source": 0, "receivers": [1], "words": 1,
                                    "receive_addresses": ["0x50000"]}}]})",
       "/steps/0/multicast", "missing field \"send_address\""},
      {R"({"steps": [{"point_to_point": {"source": 0, "receiver": 1, "words": 1,
                                         "send_address": 0}}]})",
       "/steps/0/point_to_point", "missing field \"receive_address\""},
      {R"({"steps": [{"paired": {"source": 8, "receivers": [100, 101], "items": 1,
                                 "send_address": 0, "receive_addresses": ["0x50000"]}}]})",
       "/steps/0/paired/receive_addresses", "expected one address per receiver (2), got 1"},
  };
  // ASSERT_FALSE stops at the first case the reader wrongly accepts, so error() is read only for
  // refused files.
  for (const Malformed& malformed : cases) {
    const auto file = parse_phase_file(malformed.text);
    ASSERT_FALSE(file) << malformed.text;
    // Only a prefix is required, so the reader may add detail after the expected place.
    EXPECT_TRUE(file.error().where.starts_with(malformed.where))
        << malformed.text << "\n  at: " << file.error().where;
    EXPECT_NE(file.error().message.find(malformed.message), std::string::npos)
        << malformed.text << "\n  message: " << file.error().message;
  }
}

TEST(PhaseFileTest, RefusesTextAboveTheSizeLimit) {
  // The text is one byte over the limit and only white space, so the size check must refuse it
  // before any parse would call it invalid JSON; the message tells the two apart.
  const auto file = parse_phase_file(std::string(MAX_INPUT_BYTES + 1, ' '));
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("more than the 256 MiB"), std::string::npos);
}

}  // namespace
}  // namespace vessik_exchange::tool
