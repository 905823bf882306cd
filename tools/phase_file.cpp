/*
 * Reads phase files and writes both phase files and programs JSON. Parsing is one streaming pass:
 * parse_phase_file screens the text for size and NUL bytes, then the library's SAX parser drives
 * PhaseFileReader, which keeps a stack of Frames whose Context says what the open object or array
 * holds; key picks the field, scalar and open read or refuse by the parent frame's context and
 * field, and close checks a finished step body and appends it to the file's steps. A syntax error,
 * a repeated key or excess nesting ends the pass, while the first wrong value is kept and reading
 * goes on for syntax only. Writing goes the other way: format_phase_file builds an ordered JSON
 * document laid out for diffing, and write_phase_programs streams the programs and the placed
 * steps through JsonOut, with OutgoingBases giving the base switch in effect on each sender.
 */
#include "phase_file.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "numbers.hpp"

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Limits held as 64-bit values so they compare directly with the Unsigned numbers the reader
// keeps.
inline constexpr std::uint64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
inline constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t U8_MAX = std::numeric_limits<std::uint8_t>::max();
// Phase files are a few levels deep; anything far deeper is not one, and is refused before the
// document is built.
inline constexpr int MAX_DEPTH = 64;
// Values quoted in messages are cut to this length.
inline constexpr std::size_t SHOWN_CHARACTERS = 40;

// These are the step keys the reader accepts and the kind names the writers emit, so reading and
// writing agree.
inline constexpr std::string_view MULTICAST = "multicast";
inline constexpr std::string_view POINT_TO_POINT = "point_to_point";
inline constexpr std::string_view PAIRED = "paired";
inline constexpr std::string_view BASE_SWITCH = "base_switch";

/// `\u00XX` for bytes a terminal would act on: C0 controls, DEL and the UTF-8 forms of C1.
void append_escaped(std::string& out, std::string_view text, bool escape_backslash) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto escape = [&out](unsigned value) {
    out += "\\u00";
    out += DIGITS[value >> 4];
    out += DIGITS[value & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The pre-increment consumes the continuation byte, whose value equals the code point in
      // this range.
      escape(static_cast<unsigned char>(text[++i]));
    } else if (byte == '\\' && escape_backslash) {
      out += "\\\\";
    } else {
      out += text[i];
    }
  }
}

// Escapes without doubling backslashes, for text quoted in messages such as float spellings and
// parser reasons.
std::string printable(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

/// A string as JSON text, safe to print whatever bytes it holds, cut to a readable length.
std::string shown(std::string_view text) {
  // Dumped as ASCII-only JSON, with invalid UTF-8 replaced rather than throwing; the result,
  // quotes and escapes included, is cut to 40 characters plus "...", so a 50-character string
  // keeps its opening quote and first 39 characters.
  std::string json = Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
  if (json.size() > SHOWN_CHARACTERS) json = json.substr(0, SHOWN_CHARACTERS) + "...";
  return json;
}

std::string quote_key(std::string_view key) {
  return shown(key);
}

/// One reference token of a JSON pointer, with characters a terminal would act on escaped (and
/// so backslashes too, to keep the escapes unambiguous).
void append_pointer_token(std::string& path, std::string_view key) {
  // Encodes the key as an RFC 6901 token, "~" as "~0" and "/" as "~1", before escaping: the key
  // "a/b~" gives "/a~1b~0".
  path += '/';
  std::string token;
  for (const char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  append_escaped(path, token, true);
}

std::string child(const std::string& path, std::string_view key) {
  std::string out = path;
  append_pointer_token(out, key);
  return out;
}

/// Line and column, both counted from 1, of the byte at `offset` in `text`.
std::string line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

/// One JSON value as the reader meets it: a scalar with its value, or the start of an object or
/// an array.
struct Value {
  // Non-negative integers are always stored as Unsigned, so Integer holds only negatives.
  enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Object, Array };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t number = 0;
  /// The string, or a float as written.
  std::string_view text{};
};

/// What a refusal says the value was.
std::string got(const Value& value) {
  // A float is shown as written, not reformatted, and strings go through shown so any bytes they
  // hold print harmlessly.
  switch (value.type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Boolean:
      return value.boolean ? "true" : "false";
    case Value::Type::Integer:
      return std::to_string(value.integer);
    case Value::Type::Unsigned:
      return std::to_string(value.number);
    case Value::Type::Float: {
      std::string text = printable(value.text);
      if (text.size() > SHOWN_CHARACTERS) text = text.substr(0, SHOWN_CHARACTERS) + "...";
      return text;
    }
    case Value::Type::String:
      return "the string " + shown(value.text);
    case Value::Type::Object:
      return "an object";
    case Value::Type::Array:
      return "an array";
  }
  return "a value";
}

/// The fields the reader knows. A body's fields are bits of a mask, so that repeated and missing
/// fields are cheap to tell.
enum class Field : std::uint8_t {
  // Nineteen fields counting Unknown, so every bit fits in the 32-bit seen mask.
  Topology,
  Options,
  Steps,
  Order,
  DeferValidation,
  ValidationBudget,
  Source,
  Receivers,
  Receiver,
  Words,
  Items,
  SendAddress,
  ReceiveAddresses,
  ReceiveAddress,
  NotBefore,
  Reserved,
  Tile,
  Register,
  Unknown,
};

constexpr std::uint32_t bit(Field field) {
  return std::uint32_t{1} << static_cast<unsigned>(field);
}

struct FieldName {
  std::string_view name;
  Field field;
};

// Each table maps a key to its field for one kind of object; the order here is the order
// unknown-field messages list the expected names in.
inline constexpr FieldName ROOT_FIELDS[] = {
    {"topology", Field::Topology}, {"options", Field::Options}, {"steps", Field::Steps}};
inline constexpr FieldName OPTION_FIELDS[] = {{"order", Field::Order},
                                              {"defer_validation", Field::DeferValidation},
                                              {"validation_budget", Field::ValidationBudget}};
// Multicast and paired differ only in counting words or items; point_to_point has a single
// receiver and receive address.
inline constexpr FieldName MULTICAST_FIELDS[] = {{"source", Field::Source},
                                                 {"receivers", Field::Receivers},
                                                 {"words", Field::Words},
                                                 {"send_address", Field::SendAddress},
                                                 {"receive_addresses", Field::ReceiveAddresses},
                                                 {"not_before", Field::NotBefore},
                                                 {"reserved", Field::Reserved}};
inline constexpr FieldName PAIRED_FIELDS[] = {{"source", Field::Source},
                                              {"receivers", Field::Receivers},
                                              {"items", Field::Items},
                                              {"send_address", Field::SendAddress},
                                              {"receive_addresses", Field::ReceiveAddresses},
                                              {"not_before", Field::NotBefore},
                                              {"reserved", Field::Reserved}};
inline constexpr FieldName POINT_TO_POINT_FIELDS[] = {{"source", Field::Source},
                                                      {"receiver", Field::Receiver},
                                                      {"words", Field::Words},
                                                      {"send_address", Field::SendAddress},
                                                      {"receive_address", Field::ReceiveAddress},
                                                      {"not_before", Field::NotBefore},
                                                      {"reserved", Field::Reserved}};
inline constexpr FieldName BASE_SWITCH_FIELDS[] = {{"tile", Field::Tile},
                                                   {"register", Field::Register}};

/// Where the reader is: what the object or array it is inside holds.
enum class Context : std::uint8_t {
  // Each frame's context is chosen by context_of when its object or array opens and decides how
  // its keys, scalars and children are read.
  Root,
  Options,
  Steps,
  Step,
  Body,
  Tiles,
  Addresses,
  /// Inside a value the reader has already refused: only its syntax still matters.
  Refused,
};

/// Keys of one object, for repeats: a short list searched in place, a hash set past that.
class KeySet {
 public:
  /// False when `key` was there already.
  bool insert(const std::string& key) {
    // Keys go in a vector while there are few; the insert that makes 17 moves them all into the
    // hash set, which every later insert uses.
    if (!many_.empty()) return many_.insert(key).second;
    if (std::ranges::find(few_, key) != few_.end()) return false;
    few_.push_back(key);
    if (few_.size() > FEW) {
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return true;
  }
  // Frames are reused from one object to the next, so their keys must be cleared when one opens.
  void clear() {
    few_.clear();
    many_.clear();
  }

 private:
  static constexpr std::size_t FEW = 16;
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// One open object or array; frames stay in frames_ after close and are reset by open, so a depth
// reached once reuses its frame.
struct Frame {
  Context context = Context::Root;
  bool array = false;
  /// Arrays: the index of the element being read.
  std::size_t index = 0;
  /// Objects: the key being read, its field, and every field and key seen so far.
  std::string key;
  Field field = Field::Unknown;
  // seen has a bit for each known field met, which finish_body checks for required fields;
  // keys_seen counts every key, known or not, so a step object with a second kind is noticed.
  std::uint32_t seen = 0;
  std::size_t keys_seen = 0;
  KeySet keys;
};

/// Reads a phase file in one pass over its text, straight into the steps: no document is built.
/// Syntax errors, repeated keys and nesting too deep end the pass; the first refused value is
/// kept while the rest is still checked for those, so that a broken file is reported as such.
class PhaseFileReader : public nlohmann::json_sax<Json> {
 public:
  // The text is kept only to turn parser positions into line and column, so it must outlive the
  // reader.
  explicit PhaseFileReader(std::string_view text) : text_(text) {}

  // A fatal error outranks a refused value; with neither, the collected file is moved out, which
  // is why the call needs an rvalue reader.
  std::expected<PhaseFile, PhaseFileError> result() && {
    if (fatal_) return std::unexpected(std::move(*fatal_));
    if (refused_) return std::unexpected(std::move(*refused_));
    return std::move(file_);
  }

  bool null() override { return scalar({.type = Value::Type::Null}); }
  bool boolean(bool value) override {
    return scalar({.type = Value::Type::Boolean, .boolean = value});
  }
  // A non-negative signed integer becomes Unsigned so one range check in unsigned_value covers
  // both callbacks.
  bool number_integer(number_integer_t value) override {
    if (value >= 0)
      return scalar({.type = Value::Type::Unsigned, .number = static_cast<std::uint64_t>(value)});
    return scalar({.type = Value::Type::Integer, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar({.type = Value::Type::Unsigned, .number = value});
  }
  // The views into text and value live only for the call, and Value is used only within scalar.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar({.type = Value::Type::Float, .text = text});
  }
  bool string(string_t& value) override {
    return scalar({.type = Value::Type::String, .text = value});
  }
  // Binary values are read as null.
  bool binary(binary_t&) override { return scalar({.type = Value::Type::Null}); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }

  // Repeated keys are checked first, even while refusing, since they end the pass. The field is
  // reset to Unknown so the value after an unknown key is never read into the previous key's
  // field.
  bool key(string_t& key) override {
    Frame& frame = frames_[depth_ - 1];
    frame.key = key;
    if (!frame.keys.insert(key))
      return fail(path(), "the key " + quote_key(key) + " appears twice in one object");
    ++frame.keys_seen;
    frame.field = Field::Unknown;
    if (refusing()) return true;
    switch (frame.context) {
      case Context::Root:
        return known_key(frame, ROOT_FIELDS);
      case Context::Options:
        return known_key(frame, OPTION_FIELDS);
      // A step object holds its kind as its only key: {"multicast":{...},"paired":{...}} is
      // refused at the second key, with the step's own path.
      case Context::Step:
        if (frame.keys_seen > 1)
          return refuse(path_of_object(), std::string(ONE_KIND) + "an object");
        // kind_ is set here and read when the kind's value opens (start_body) and when its keys
        // arrive, so only one step is read at a time.
        kind_ = key == MULTICAST        ? Kind::Multicast
                : key == PAIRED         ? Kind::Paired
                : key == POINT_TO_POINT ? Kind::PointToPoint
                : key == BASE_SWITCH    ? Kind::BaseSwitch
                                        : Kind::None;
        if (kind_ == Kind::None)
          return refuse(path(), "unknown step kind " + quote_key(key) +
                                    " (expected multicast, point_to_point, paired or "
                                    "base_switch)");
        return true;
      case Context::Body:
        switch (kind_) {
          case Kind::Multicast:
            return known_key(frame, MULTICAST_FIELDS);
          case Kind::Paired:
            return known_key(frame, PAIRED_FIELDS);
          case Kind::PointToPoint:
            return known_key(frame, POINT_TO_POINT_FIELDS);
          // Base switch is the only kind left here: an unknown kind was refused, and while
          // refusing the function returns before this switch.
          default:
            return known_key(frame, BASE_SWITCH_FIELDS);
        }
      default:
        return true;
    }
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    // A number too large for a double: position counts the bytes read through the token, so
    // subtracting the token's length points at its first byte, with 0 as the floor.
    if (error.id == NUMBER_OVERFLOW_ID) {
      // A number no double holds: say where it starts, as for any other value out of range.
      const std::size_t start = position >= token.size() ? position - token.size() : 0;
      return fail(path(), "number out of range (" + line_and_column(text_, start) + ")");
    }
    // For a syntax error the last byte read is one before position; a position of 0 stays 0.
    const std::string where = line_and_column(text_, position == 0 ? 0 : position - 1);
    // The library's message repeats the position; keep its reason only.
    std::string reason = error.what();
    // Only the text from "syntax error" on is kept, since the position is given separately.
    if (const auto colon = reason.find(": syntax error"); colon != std::string::npos)
      reason = reason.substr(colon + 2);
    fatal_ = PhaseFileError{where, "invalid JSON: " + printable(reason)};
    return false;
  }

 private:
  enum class Kind : std::uint8_t { None, Multicast, Paired, PointToPoint, BaseSwitch };

  // The library's exception id for a number that overflows while parsing, as the parse_error
  // branch uses it.
  static constexpr int NUMBER_OVERFLOW_ID = 406;
  static constexpr const char* ONE_KIND =
      "expected an object with exactly one of multicast, point_to_point, paired or base_switch, "
      "got ";

  // ---- Places ----

  /// The pointer of the value being read.
  [[nodiscard]] std::string path() const { return path_to(depth_); }
  /// The pointer of the innermost open object or array.
  [[nodiscard]] std::string path_of_object() const { return path_to(depth_ - 1); }
  // Builds a JSON pointer from the frames down to depth: an array frame adds its element index, an
  // object frame its current key. Frames Root (key steps), Steps (index 3), Step (key multicast)
  // and Body (key words) give "/steps/3/multicast/words".
  [[nodiscard]] std::string path_to(std::size_t depth) const {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& frame = frames_[i];
      if (frame.array)
        text += "/" + std::to_string(frame.index);
      else
        append_pointer_token(text, frame.key);
    }
    return text;
  }

  // ---- Refusals ----

  /// Ends the pass: the file is not JSON a phase file can be.
  bool fail(std::string where, std::string message) {
    // fail returns false, which stops the library's parse; refuse returns true so parsing goes on.
    fatal_ = PhaseFileError{std::move(where), std::move(message)};
    return false;
  }
  /// Keeps the first refused value and reads on for syntax only.
  bool refuse(std::string where, std::string message) {
    // Only the first refusal is kept, so the message names the earliest wrong value in the text.
    if (!refused_) refused_ = PhaseFileError{std::move(where), std::move(message)};
    return true;
  }
  [[nodiscard]] bool refusing() const { return refused_.has_value(); }

  template <std::size_t N>
  bool known_key(Frame& frame, const FieldName (&known)[N]) {
    if (refusing()) return true;
    for (const FieldName& name : known) {
      if (name.name == frame.key) {
        frame.field = name.field;
        frame.seen |= bit(name.field);
        return true;
      }
    }
    std::string expected;
    for (const FieldName& name : known)
      expected += (expected.empty() ? "" : ", ") + std::string(name.name);
    return refuse(path(), "unknown field " + quote_key(frame.key) + " (expected " + expected + ")");
  }

  // ---- Structure ----

  /// The context an object or array opened here reads in, or refuses it.
  Context context_of(bool array) {
    const Value value{.type = array ? Value::Type::Array : Value::Type::Object};
    if (refusing()) return Context::Refused;
    // The document itself must be an object.
    if (depth_ == 0) {
      if (array) refuse("", "expected an object, got an array");
      return array ? Context::Refused : Context::Root;
    }
    const Frame& parent = frames_[depth_ - 1];
    switch (parent.context) {
      case Context::Root:
        // At the root only options may be an object and steps an array; any other container under
        // a root field is refused with that field's message.
        if (parent.field == Field::Options && !array) return Context::Options;
        if (parent.field == Field::Steps && array) return Context::Steps;
        if (parent.field == Field::Topology)
          refuse(path(), "expected a topology name (arvel), got " + got(value));
        else if (parent.field == Field::Options)
          refuse(path(), "expected an object, got an array");
        else
          refuse(path(), "expected an array, got an object");
        return Context::Refused;
      case Context::Steps:
        if (array) refuse(path(), std::string(ONE_KIND) + "an array");
        return array ? Context::Refused : Context::Step;
      case Context::Step:
        // The kind's value opens here; start_body resets the step being read whatever type the
        // value has.
        if (array) refuse(path(), "expected an object, got an array");
        start_body();
        return array ? Context::Refused : Context::Body;
      case Context::Body:
        if (array) {
          switch (parent.field) {
            case Field::Receivers:
              transfer_.receivers.clear();
              // tiles_ points into transfer_ so that tile numbers read in the Tiles context land
              // in whichever list this array fills.
              tiles_ = &transfer_.receivers;
              return Context::Tiles;
            case Field::Reserved:
              transfer_.reserved_tiles.clear();
              tiles_ = &transfer_.reserved_tiles;
              return Context::Tiles;
            case Field::ReceiveAddresses:
              transfer_.receive_addresses.clear();
              return Context::Addresses;
            default:
              break;
          }
        }
        // Any other body field, or an object given for a list field, gets the message of the field
        // it was given to.
        refuse_value(parent.field, value);
        return Context::Refused;
      case Context::Options:
        refuse_value(parent.field, value);
        return Context::Refused;
      case Context::Tiles:
        // Tile and address arrays hold only scalars.
        refuse(path(), "expected a tile number from 0 to 65535, got " + got(value));
        return Context::Refused;
      case Context::Addresses:
        refuse_address(value);
        return Context::Refused;
      case Context::Refused:
        return Context::Refused;
    }
    return Context::Refused;
  }

  // The depth limit ends the pass before a frame is pushed. frames_ grows only the first time a
  // depth is reached, and every field of a reused frame is reset here.
  bool open(bool array) {
    if (depth_ >= static_cast<std::size_t>(MAX_DEPTH))
      return fail(path(), "nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    const Context context = context_of(array);
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.context = context;
    frame.array = array;
    frame.index = 0;
    frame.key.clear();
    frame.field = Field::Unknown;
    frame.seen = 0;
    frame.keys_seen = 0;
    frame.keys.clear();
    return true;
  }

  // Checks that need the whole object run at its close, unless a value was already refused; then
  // the frame is popped and counts as one element of its parent.
  bool close() {
    const Frame& frame = frames_[depth_ - 1];
    if (!refusing()) {
      switch (frame.context) {
        case Context::Root:
          // Only steps is required at the root.
          if ((frame.seen & bit(Field::Steps)) == 0) refuse("", "missing field \"steps\"");
          break;
        case Context::Step:
          // An empty step object has no kind.
          if (frame.keys_seen == 0) refuse(path_of_object(), std::string(ONE_KIND) + "an object");
          break;
        case Context::Body:
          finish_body(frame);
          break;
        default:
          break;
      }
    }
    --depth_;
    element_done();
    return true;
  }

  // Advancing the parent array's index after each element keeps path() pointing at the next one,
  // messages for repeated keys after a refusal included.
  void element_done() {
    if (depth_ > 0 && frames_[depth_ - 1].array) ++frames_[depth_ - 1].index;
  }

  // ---- Values ----

  bool scalar(const Value& value) {
    // element_done runs even while refusing so that indices, and the paths of later fatal errors,
    // stay right.
    if (!refusing()) read_scalar(value);
    element_done();
    return true;
  }

  void read_scalar(const Value& value) {
    if (depth_ == 0) {
      refuse("", "expected an object, got " + got(value));
      return;
    }
    const Frame& frame = frames_[depth_ - 1];
    switch (frame.context) {
      case Context::Root:
        // The topology must be a string that topology_named knows.
        if (frame.field == Field::Topology) {
          if (value.type == Value::Type::String && topology_named(value.text))
            file_.topology = std::string(value.text);
          else
            refuse(path(), "expected a topology name (arvel), got " + got(value));
        } else {
          // Any other root field given a scalar is told the container it needs.
          refuse(path(), std::string(frame.field == Field::Options ? "expected an object, got "
                                                                   : "expected an array, got ") +
                             got(value));
        }
        return;
      case Context::Options:
      case Context::Body:
        read_field(frame.field, value);
        return;
      case Context::Steps:
        refuse(path(), std::string(ONE_KIND) + got(value));
        return;
      case Context::Step:
        refuse(path(), "expected an object, got " + got(value));
        return;
      case Context::Tiles:
        // Tile numbers are 0..65535; one out of range is refused and not appended.
        if (const auto tile = unsigned_value(value, U16_MAX, "a tile number"))
          tiles_->push_back(static_cast<std::uint16_t>(*tile));
        return;
      case Context::Addresses:
        if (const auto address = address_value(value))
          transfer_.receive_addresses.push_back(*address);
        return;
      case Context::Refused:
        return;
    }
  }

  // Accepts only a non-negative integer no greater than maximum; negatives, floats, strings and
  // the rest are refused with what was given, such as "got -1" or "got 2.5".
  std::optional<std::uint64_t> unsigned_value(const Value& value, std::uint64_t maximum,
                                              std::string_view what) {
    if (value.type == Value::Type::Unsigned && value.number <= maximum) return value.number;
    refuse(path(), "expected " + std::string(what) + " from 0 to " + std::to_string(maximum) +
                       ", got " + got(value));
    return std::nullopt;
  }

  void refuse_address(const Value& value) {
    refuse(path(),
           "expected a byte address from 0 to 0xffffffff (a number or a \"0x\" hex string), "
           "got " +
               got(value));
  }

  // An address is a number up to 0xffffffff or a string beginning "0x" or "0X" that parse_unsigned
  // accepts within the same limit; anything else is refused.
  std::optional<std::uint32_t> address_value(const Value& value) {
    if (value.type == Value::Type::Unsigned && value.number <= U32_MAX)
      return static_cast<std::uint32_t>(value.number);
    if (value.type == Value::Type::String &&
        (value.text.starts_with("0x") || value.text.starts_with("0X")))
      if (const auto parsed = parse_unsigned(value.text, U32_MAX))
        return static_cast<std::uint32_t>(*parsed);
    refuse_address(value);
    return std::nullopt;
  }

  /// Refuses a value of the wrong type for `field` (an object or an array where a scalar goes).
  void refuse_value(Field field, const Value& value) {
    switch (field) {
      case Field::SendAddress:
      case Field::ReceiveAddress:
        refuse_address(value);
        return;
      case Field::DeferValidation:
        refuse(path(), "expected true or false, got " + got(value));
        return;
      case Field::Receivers:
      case Field::Reserved:
      case Field::ReceiveAddresses:
        refuse(path(), "expected an array, got " + got(value));
        return;
      // For number fields read_field is reached with an Object or Array value, which
      // unsigned_value refuses with its own message.
      default:
        // Every other field holds a number: its message says which.
        read_field(field, value);
        return;
    }
  }

  // Checks one scalar against its field and stores it in the file or in the step being read; a
  // wrong one is refused and leaves the stored value unchanged.
  void read_field(Field field, const Value& value) {
    switch (field) {
      case Field::Order:
        for (const PlacementOrder order : {PlacementOrder::Scheduled, PlacementOrder::AsGiven}) {
          if (value.type == Value::Type::String && value.text == to_string(order)) {
            file_.order = order;
            return;
          }
        }
        refuse(path(), "expected \"scheduled\" or \"as_given\", got " + got(value));
        return;
      case Field::DeferValidation:
        if (value.type == Value::Type::Boolean)
          file_.defer_validation = value.boolean;
        else
          refuse(path(), "expected true or false, got " + got(value));
        return;
      case Field::ValidationBudget:
        // null clears any budget set before.
        if (value.type == Value::Type::Null)
          file_.validation_budget.reset();
        else if (const auto budget =
                     unsigned_value(value, std::numeric_limits<std::uint64_t>::max(),
                                    "null or a number of work units"))
          file_.validation_budget = *budget;
        return;
      case Field::Source:
        if (const auto tile = unsigned_value(value, U16_MAX, "a tile number"))
          transfer_.source = static_cast<std::uint16_t>(*tile);
        return;
      case Field::Tile:
        if (const auto tile = unsigned_value(value, U16_MAX, "a tile number"))
          base_switch_.tile = static_cast<std::uint16_t>(*tile);
        return;
      case Field::Receiver:
        // The one receiver becomes a one-element receivers list, as receive_address does for
        // addresses, so every transfer kind keeps one receiver list and one address list.
        if (const auto tile = unsigned_value(value, U16_MAX, "a tile number"))
          transfer_.receivers = {static_cast<std::uint16_t>(*tile)};
        return;
      case Field::Words:
        if (const auto count = unsigned_value(value, U32_MAX, "a word count"))
          transfer_.count = static_cast<std::uint32_t>(*count);
        return;
      case Field::Items:
        // paired counts 64-bit items, kept in the same count field as words.
        if (const auto count = unsigned_value(value, U32_MAX, "a count of 64-bit items"))
          transfer_.count = static_cast<std::uint32_t>(*count);
        return;
      case Field::NotBefore:
        if (const auto offset = unsigned_value(value, U32_MAX, "a schedule offset"))
          transfer_.not_before = static_cast<std::uint32_t>(*offset);
        return;
      case Field::Register:
        if (const auto reg = unsigned_value(value, U8_MAX, "a register"))
          base_switch_.source_register = static_cast<std::uint8_t>(*reg);
        return;
      case Field::SendAddress:
        if (const auto address = address_value(value)) transfer_.send_address = *address;
        return;
      case Field::ReceiveAddress:
        if (const auto address = address_value(value)) transfer_.receive_addresses = {*address};
        return;
      case Field::Receivers:
      case Field::Reserved:
      case Field::ReceiveAddresses:
        refuse(path(), "expected an array, got " + got(value));
        return;
      default:
        return;
    }
  }

  // Resets both step buffers for a new body and sets the transfer kind from kind_; for a base
  // switch the transfer buffer is set but not used.
  void start_body() {
    transfer_ = TransferStep{};
    base_switch_ = BaseSwitchStep{};
    switch (kind_) {
      case Kind::Multicast:
        transfer_.kind = TransferKind::Multicast;
        break;
      case Kind::Paired:
        transfer_.kind = TransferKind::Paired64;
        break;
      default:
        transfer_.kind = TransferKind::PointToPoint;
        break;
    }
  }

  /// Checks a finished body for its required fields and keeps its step.
  void finish_body(const Frame& frame) {
    const std::string where = path_of_object();
    const auto require = [&](std::initializer_list<FieldName> fields) {
      for (const FieldName& name : fields)
        if ((frame.seen & bit(name.field)) == 0) {
          refuse(where, "missing field " + quote_key(name.name));
          return false;
        }
      return true;
    };
    if (kind_ == Kind::BaseSwitch) {
      if (require({{"tile", Field::Tile}, {"register", Field::Register}}))
        file_.steps.emplace_back(base_switch_);
      return;
    }
    // The field names required, and named in messages, depend on the kind.
    const bool point = kind_ == Kind::PointToPoint;
    const FieldName receivers =
        point ? FieldName{"receiver", Field::Receiver} : FieldName{"receivers", Field::Receivers};
    const FieldName count =
        kind_ == Kind::Paired ? FieldName{"items", Field::Items} : FieldName{"words", Field::Words};
    // A missing address would store at, or send from, whatever address 0 holds.
    const FieldName addresses = point ? FieldName{"receive_address", Field::ReceiveAddress}
                                      : FieldName{"receive_addresses", Field::ReceiveAddresses};
    if (!require({{"source", Field::Source},
                  receivers,
                  count,
                  {"send_address", Field::SendAddress},
                  addresses}))
      return;
    if (transfer_.receive_addresses.size() != transfer_.receivers.size()) {
      refuse(child(where, addresses.name),
             "expected one address per receiver (" + std::to_string(transfer_.receivers.size()) +
                 "), got " + std::to_string(transfer_.receive_addresses.size()));
      return;
    }
    // The step is moved out; start_body resets the buffer before the next body.
    file_.steps.emplace_back(std::move(transfer_));
  }

  // text_ views the caller's text; frames_ and depth_ are the open containers, and kind_,
  // transfer_, base_switch_ and tiles_ the step being read.
  std::string_view text_;
  PhaseFile file_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  Kind kind_ = Kind::None;
  TransferStep transfer_;
  BaseSwitchStep base_switch_;
  // Points into transfer_ while a receivers or reserved array is read.
  std::vector<std::uint16_t>* tiles_ = nullptr;
  std::optional<PhaseFileError> fatal_;
  std::optional<PhaseFileError> refused_;
};

// ---- Writing ----

std::string_view kind_name(TransferKind kind) {
  switch (kind) {
    case TransferKind::PointToPoint:
      return POINT_TO_POINT;
    case TransferKind::Multicast:
      return MULTICAST;
    case TransferKind::Paired64:
      return PAIRED;
  }
  // Reached only for a value outside the enumerators.
  return MULTICAST;
}

// Each address becomes a string through hex.
OrderedJson hex_addresses(std::span<const std::uint32_t> addresses) {
  OrderedJson list = OrderedJson::array();
  for (const std::uint32_t address : addresses) list.push_back(hex(address));
  return list;
}

/// The top-level object one key per line and its arrays of objects one element per line, so
/// that big outputs stay readable and diff well.
void layout(std::string& out, const OrderedJson& value, bool top) {
  if (top && value.is_object()) {
    out += "{\n";
    std::size_t i = 0;
    for (auto entry = value.begin(); entry != value.end(); ++entry) {
      // The key is dumped as a JSON string so any character in it is escaped.
      out += "  " + OrderedJson(entry.key()).dump() + ": ";
      layout(out, entry.value(), false);
      out += ++i < value.size() ? ",\n" : "\n";
    }
    out += "}\n";
  } else if (value.is_array() && !value.empty() && value.front().is_object()) {
    out += "[\n";
    for (std::size_t i = 0; i < value.size(); ++i)
      out += "    " + value[i].dump() + (i + 1 < value.size() ? ",\n" : "\n");
    out += "  ]";
  } else {
    out += value.dump();
  }
}

std::string laid_out(const OrderedJson& root) {
  std::string out;
  layout(out, root, true);
  return out;
}

// A point-to-point step with exactly one receiver is written with the singular fields, every other
// transfer with the plural ones; not_before and reserved are written only when they differ from 0
// and empty.
OrderedJson step_json(const PhaseStep& step) {
  OrderedJson body;
  if (const auto* base_switch = std::get_if<BaseSwitchStep>(&step)) {
    body["tile"] = base_switch->tile;
    body["register"] = base_switch->source_register;
  } else {
    const auto& transfer = std::get<TransferStep>(step);
    body["source"] = transfer.source;
    if (transfer.kind == TransferKind::PointToPoint && transfer.receivers.size() == 1) {
      body["receiver"] = transfer.receivers.front();
      body["words"] = transfer.count;
      if (transfer.send_address) body["send_address"] = hex(*transfer.send_address);
      if (transfer.receive_addresses.size() == 1)
        body["receive_address"] = hex(transfer.receive_addresses.front());
    } else {
      body["receivers"] = transfer.receivers;
      body[transfer.kind == TransferKind::Paired64 ? "items" : "words"] = transfer.count;
      if (transfer.send_address) body["send_address"] = hex(*transfer.send_address);
      // Written even when empty: the reader requires the field, so a step without receivers
      // must keep it to read back.
      body["receive_addresses"] = hex_addresses(transfer.receive_addresses);
    }
    if (transfer.not_before != 0) body["not_before"] = transfer.not_before;
    if (!transfer.reserved_tiles.empty()) body["reserved"] = transfer.reserved_tiles;
  }
  OrderedJson wrapped;
  // The body is wrapped as {kind: body}, the shape the reader expects for a step.
  wrapped[std::string(step_kind_name(step))] = std::move(body);
  return wrapped;
}

/// Appends JSON text to a buffer and hands it to the stream in large pieces: the programs of a
/// whole chip are tens of megabytes, and a document built first would hold them all twice.
class JsonOut {
 public:
  // The extra 4096 bytes let the append that crosses FLUSH_BYTES usually fit without growing the
  // buffer.
  explicit JsonOut(std::ostream& out) : out_(out) { buffer_.reserve(FLUSH_BYTES + 4096); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  // The destructor writes whatever is left; a write that fails shows only in the stream's state.
  ~JsonOut() { flush(); }

  JsonOut& raw(std::string_view text) {
    buffer_ += text;
    // Flushes whenever the buffer reaches 64 KiB, so memory stays near that however large the
    // output.
    if (buffer_.size() >= FLUSH_BYTES) flush();
    return *this;
  }
  JsonOut& number(std::uint64_t value) {
    char digits[24];
    // 24 characters hold the 20 digits of the largest 64-bit value.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  /// `"0x…"`, at least `digits` hex digits.
  JsonOut& hex_string(std::uint64_t value, int digits = 1) {
    return raw("\"").raw(hex(value, digits)).raw("\"");
  }
  JsonOut& boolean(bool value) { return raw(value ? "true" : "false"); }
  /// `"key":` for names this file chooses, which need no escaping.
  JsonOut& key(std::string_view name) { return raw("\"").raw(name).raw("\":"); }
  template <typename Numbers>
  JsonOut& numbers(const Numbers& values) {
    raw("[");
    bool first = true;
    for (const auto value : values) {
      if (!first) raw(",");
      first = false;
      number(value);
    }
    return raw("]");
  }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  static constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 16;
  std::ostream& out_;
  std::string buffer_;
};

/// The base switch in effect on each tile at a cycle: the last one whose new base holds by then.
class OutgoingBases {
 public:
  // Collects each placed base switch per tile as its effect cycle and step index, then sorts each
  // tile's list by cycle, ties by step index, for the binary search in at.
  OutgoingBases(const PhaseFile& file, const Phase& phase) {
    for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
      const auto* base_switch = std::get_if<BaseSwitchStep>(&file.steps[i]);
      const auto* placed = std::get_if<PlacedBaseSwitch>(&phase.steps[i]);
      if (base_switch == nullptr || placed == nullptr) continue;
      if (base_switch->tile >= switches_.size()) switches_.resize(base_switch->tile + 1u);
      switches_[base_switch->tile].push_back({placed->end_cycles, i});
    }
    for (auto& tile : switches_)
      std::ranges::sort(tile, [](const Switch& a, const Switch& b) {
        return std::pair(a.end_cycles, a.step) < std::pair(b.end_cycles, b.step);
      });
  }

  /// The step index of the switch in effect on `tile` at `cycle`; none for the phase's own base.
  [[nodiscard]] std::optional<std::size_t> at(std::uint16_t tile, std::uint32_t cycle) const {
    // upper_bound finds the first switch taking effect after cycle; the one before it is the last
    // in effect. With switches at cycles 100 (step 2) and 250 (step 7), cycle 99 gives none, 100
    // gives step 2 and 300 gives step 7.
    if (tile >= switches_.size()) return std::nullopt;
    const auto& tile_switches = switches_[tile];
    const auto after = std::ranges::upper_bound(tile_switches, cycle, {}, &Switch::end_cycles);
    if (after == tile_switches.begin()) return std::nullopt;
    return std::prev(after)->step;
  }

 private:
  struct Switch {
    std::uint32_t end_cycles = 0;
    std::size_t step = 0;
  };
  std::vector<std::vector<Switch>> switches_;
};

/// The tiles a transfer keeps from sending: those the step names, and a paired transfer's
/// source partner, which the transfer reserves by itself.
std::vector<std::uint16_t> reserved_tiles(const Topology& topology, const TransferStep& step) {
  // The partner is added only when the topology has one for the source and the step does not
  // already name it.
  std::vector<std::uint16_t> tiles = step.reserved_tiles;
  if (step.kind == TransferKind::Paired64)
    if (const auto partner = topology.paired_logical(step.source);
        partner && std::ranges::find(tiles, *partner) == tiles.end())
      tiles.push_back(*partner);
  return tiles;
}

/// Whether `receiver` switches its own incoming mux: every receiver does but the late tile of a
/// pair, whose partner drives the mux for both.
bool drives_mux(const Topology& topology, const TransferStep& step, std::uint16_t receiver) {
  // For a paired transfer, a receiver whose early-or-late answer the topology does not give counts
  // as not driving.
  if (step.kind != TransferKind::Paired64) return true;
  const auto early = topology.paired_receiver_is_early(receiver, step.source);
  return early && *early;
}

// Writes one step of the programs JSON: index, placement position when recorded, kind, then the
// base switch's fields or the transfer's. A transfer with no placed timing ends after its reserved
// tiles; otherwise its offset, timings, outgoing base and one object per receiver follow.
void write_placed(JsonOut& out, const Topology& topology, const PhaseFile& file,
                  const OutgoingBases& bases, std::size_t index, const Phase& phase) {
  const PhaseStep& step = file.steps[index];
  const PlacedStep& placed = phase.steps[index];
  out.raw("{").key("index").number(index);
  if (index < phase.placement_positions.size())
    out.raw(",").key("placement_position").number(phase.placement_positions[index]);
  out.raw(",").key("kind").raw("\"").raw(step_kind_name(step)).raw("\"");
  if (const auto* base_switch = std::get_if<BaseSwitchStep>(&step)) {
    out.raw(",").key("tile").number(base_switch->tile);
    out.raw(",").key("register").number(base_switch->source_register);
    if (const auto* where = std::get_if<PlacedBaseSwitch>(&placed))
      out.raw(",").key("end_cycles").number(where->end_cycles);
    out.raw("}");
    return;
  }
  const auto& transfer = std::get<TransferStep>(step);
  out.raw(",").key("source").number(transfer.source);
  out.raw(",").key("count").number(transfer.count);
  out.raw(",").key("send_address");
  if (transfer.send_address)
    out.hex_string(*transfer.send_address);
  else
    out.raw("null");
  if (const auto reserved = reserved_tiles(topology, transfer); !reserved.empty())
    out.raw(",").key("reserved").numbers(reserved);
  const auto* where = std::get_if<PlacedTransfer>(&placed);
  if (where == nullptr) {
    out.raw("}");
    return;
  }
  const PhaseTransferTiming& timing = where->timing;
  out.raw(",").key("offset").number(where->offset);
  out.raw(",").key("payload_start").number(timing.payload_start);
  out.raw(",").key("payload_end").number(timing.payload_end);
  out.raw(",").key("sender_horizon").number(timing.sender_horizon);
  out.raw(",").key("horizon").number(timing.horizon);
  out.raw(",").key("outgoing_base");
  // The outgoing base is the base switch in effect on the source tile when its payload starts, or
  // null for the phase's own base.
  if (const auto base = bases.at(transfer.source, timing.payload_start)) {
    const auto& base_switch = std::get<BaseSwitchStep>(file.steps[*base]);
    out.raw("{").key("step").number(*base).raw(",").key("register");
    out.number(base_switch.source_register).raw("}");
  } else {
    out.raw("null");
  }
  out.raw(",").key("receivers").raw("[");
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    if (i > 0) out.raw(",");
    const std::uint16_t tile = transfer.receivers[i];
    out.raw("{").key("tile").number(tile).raw(",").key("receive_address");
    // A receiver past the end of the address list gets null, and its timing is written only when
    // the timing has an entry for it.
    if (i < transfer.receive_addresses.size())
      out.hex_string(transfer.receive_addresses[i]);
    else
      out.raw("null");
    out.raw(",").key("drives_mux").boolean(drives_mux(topology, transfer, tile));
    if (i < timing.receivers.size()) {
      out.raw(",").key("payload_start").number(timing.receivers[i].payload_start);
      out.raw(",").key("payload_end").number(timing.receivers[i].payload_end);
      out.raw(",").key("horizon").number(timing.receivers[i].horizon);
    }
    out.raw("}");
  }
  out.raw("]}");
}

}  // namespace

std::string to_string(const PhaseFileError& error) {
  // An empty location leaves the message on its own.
  return error.where.empty() ? error.message : error.where + ": " + error.message;
}

std::optional<Topology> topology_named(std::string_view name) {
  // arvel is the only topology name known; any other gives none.
  if (name == "arvel") return Topology::arvel();
  return std::nullopt;
}

std::string_view step_kind_name(const PhaseStep& step) {
  if (const auto* transfer = std::get_if<TransferStep>(&step)) return kind_name(transfer->kind);
  return BASE_SWITCH;
}

// Three shapes: no step means the finish, naming its tile when known; a step with no kind is a
// base switch; otherwise a transfer, such as "step 4 (multicast from tile 2 to 7): ". A missing
// tile prints as 0.
std::string phase_error_text(const PhaseError& error) {
  std::string text;
  if (!error.step) {
    text = "finish";
    if (error.tile) text += " (tile " + std::to_string(*error.tile) + ")";
  } else if (!error.kind) {
    text = "step " + std::to_string(*error.step) + " (" + std::string(BASE_SWITCH) + " on tile " +
           std::to_string(error.tile.value_or(0)) + ")";
  } else {
    text = "step " + std::to_string(*error.step) + " (" + std::string(kind_name(*error.kind)) +
           " from tile " + std::to_string(error.tile.value_or(0));
    if (error.receiver) text += " to " + std::to_string(*error.receiver);
    text += ")";
  }
  return text + ": " + to_string(error.error);
}

std::expected<PhaseFile, PhaseFileError> parse_phase_file(std::string_view text) {
  // Rejects oversized input before parsing, giving the limit in MiB (MAX_INPUT_BYTES shifted right
  // by 20).
  if (text.size() > MAX_INPUT_BYTES)
    return std::unexpected(PhaseFileError{
        "", "the file holds " + std::to_string(text.size()) + " bytes, more than the " +
                std::to_string(MAX_INPUT_BYTES >> 20) + " MiB a phase file may have"});
  // The JSON reader takes a NUL byte for the end of its input and would accept whatever
  // follows; JSON text never holds one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(PhaseFileError{line_and_column(text, nul), "invalid JSON: a NUL byte"});
  PhaseFileReader reader(text);
  // The parser's own return value is not used: the reader's kept errors say whether the text was
  // accepted.
  Json::sax_parse(text.begin(), text.end(), &reader);
  return std::move(reader).result();
}

std::string format_phase_file(const PhaseFile& file) {
  OrderedJson root;
  root["topology"] = file.topology;
  // Options are written only when one differs from scheduled, not deferred and no budget, and then
  // all three, a missing budget as null, which the reader reads back as none.
  if (file.defer_validation || file.validation_budget || file.order != PlacementOrder::Scheduled) {
    root["options"]["order"] = to_string(file.order);
    root["options"]["defer_validation"] = file.defer_validation;
    root["options"]["validation_budget"] =
        file.validation_budget ? OrderedJson(*file.validation_budget) : OrderedJson();
  }
  OrderedJson steps = OrderedJson::array();
  for (const PhaseStep& step : file.steps) steps.push_back(step_json(step));
  root["steps"] = std::move(steps);
  return laid_out(root);
}

// Streams the programs JSON: header values, then each tile that has a program with its physical
// number when the topology has one, its event cycles and its words, then every placed step. Arrays
// are written by hand with a separator, so the document is never held in memory whole.
void write_phase_programs(std::ostream& stream, const Topology& topology, const PhaseFile& file,
                          const Phase& phase) {
  JsonOut out(stream);
  out.raw("{\n  ").key("format_version").raw(" ").number(PROGRAMS_FORMAT_VERSION).raw(",\n  ");
  out.key("topology").raw(" ").raw(Json(file.topology).dump()).raw(",\n  ");
  out.key("event_cycles").raw(" ").number(phase.event_cycles()).raw(",\n  ");
  out.key("lower_bound_cycles").raw(" ").number(phase.lower_bound_cycles).raw(",\n  ");
  out.key("fell_back_to_validated").raw(" ").boolean(phase.fell_back_to_validated);
  out.raw(",\n  ").key("tiles").raw(" [");
  const char* separator = "\n    ";
  for (std::size_t tile = 0; tile < phase.programs.programs.size(); ++tile) {
    const auto& program = phase.programs.programs[tile];
    if (!program) continue;
    out.raw(separator).raw("{").key("tile").number(tile);
    separator = ",\n    ";
    if (const auto physical = topology.physical(static_cast<std::uint16_t>(tile)))
      out.raw(",").key("physical").number(*physical);
    out.raw(",").key("event_cycles").number(phase.programs.tile_event_cycles[tile]);
    out.raw(",").key("words").raw("[");
    for (std::size_t w = 0; w < program->size(); ++w) {
      if (w > 0) out.raw(",");
      // Program words are written as hex strings of at least 8 digits.
      out.hex_string((*program)[w], 8);
    }
    out.raw("]}");
  }
  // The separator still holding its first value means no element was written, so an empty array
  // closes as "[]" on the same line.
  out.raw(*separator == ',' ? "\n  ]" : "]");
  out.raw(",\n  ").key("steps").raw(" [");
  // Built once for all steps.
  const OutgoingBases bases(file, phase);
  separator = "\n    ";
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
    out.raw(separator);
    separator = ",\n    ";
    write_placed(out, topology, file, bases, i, phase);
  }
  out.raw(*separator == ',' ? "\n  ]" : "]");
  out.raw("\n}\n");
}

// The same programs JSON, collected into a string.
std::string format_phase_programs(const Topology& topology, const PhaseFile& file,
                                  const Phase& phase) {
  std::ostringstream out;
  write_phase_programs(out, topology, file, phase);
  return std::move(out).str();
}

}  // namespace vessik_exchange::tool
