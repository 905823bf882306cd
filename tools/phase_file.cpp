#include "phase_file.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "numbers.hpp"

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::uint64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
inline constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t U8_MAX = std::numeric_limits<std::uint8_t>::max();
// Phase files are a few levels deep; anything far deeper is not one, and is refused before the
// document is built.
inline constexpr int MAX_DEPTH = 64;
// Values quoted in messages are cut to this length.
inline constexpr std::size_t SHOWN_CHARACTERS = 40;

inline constexpr std::string_view MULTICAST = "multicast";
inline constexpr std::string_view POINT_TO_POINT = "point_to_point";
inline constexpr std::string_view PAIRED = "paired";
inline constexpr std::string_view BASE_SWITCH = "base_switch";

/// Thrown inside this file only; `parse_phase_file` turns it into its error value.
struct Refusal {
  PhaseFileError error;
};

[[noreturn]] void refuse(std::string where, std::string message) {
  throw Refusal{PhaseFileError{std::move(where), std::move(message)}};
}

/// A value as JSON text, safe to print whatever bytes it holds, cut to a readable length.
std::string shown(const Json& value) {
  std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (text.size() > SHOWN_CHARACTERS) text = text.substr(0, SHOWN_CHARACTERS) + "...";
  return text;
}

std::string quote_key(std::string_view key) {
  return shown(Json(std::string(key)));
}

/// One reference token of a JSON pointer.
std::string pointer_token(std::string_view key) {
  std::string token;
  for (const char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

std::string child(const std::string& path, std::string_view key) {
  return path + "/" + pointer_token(key);
}
std::string child(const std::string& path, std::size_t index) {
  return path + "/" + std::to_string(index);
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

/// Watches the parse for repeated keys, which JSON readers silently resolve differently, and
/// for nesting no phase file has.
class KeyWatch {
 public:
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth >= MAX_DEPTH)
          refuse(path(), "nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
        frames_.push_back(Frame{event == Json::parse_event_t::array_start, 0, {}, {}});
        break;
      case Json::parse_event_t::key: {
        Frame& frame = frames_.back();
        frame.key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.key).second)
          refuse(path(), "the key " + quote_key(frame.key) + " appears twice in one object");
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        element_done();
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  void element_done() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  [[nodiscard]] std::string path() const {
    std::string text;
    for (const Frame& frame : frames_)
      text = frame.array ? child(text, frame.index) : child(text, frame.key);
    return text;
  }

  std::vector<Frame> frames_;
};

std::string type_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "the string " + shown(value);
    default:
      return shown(value);
  }
}

std::uint64_t read_unsigned(const Json& value, const std::string& path, std::uint64_t maximum,
                            std::string_view what) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= maximum)
    return value.get<std::uint64_t>();
  refuse(path, "expected " + std::string(what) + " from 0 to " + std::to_string(maximum) +
                   ", got " + type_text(value));
}

std::uint16_t read_tile(const Json& value, const std::string& path) {
  return static_cast<std::uint16_t>(read_unsigned(value, path, U16_MAX, "a tile number"));
}

std::uint32_t read_count(const Json& value, const std::string& path, std::string_view what) {
  return static_cast<std::uint32_t>(read_unsigned(value, path, U32_MAX, what));
}

std::uint32_t read_address(const Json& value, const std::string& path) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= U32_MAX)
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.starts_with("0x") || text.starts_with("0X"))
      if (const auto parsed = parse_unsigned(text, U32_MAX))
        return static_cast<std::uint32_t>(*parsed);
  }
  refuse(path,
         "expected a byte address from 0 to 0xffffffff (a number or a \"0x\" hex string), "
         "got " +
             type_text(value));
}

bool read_bool(const Json& value, const std::string& path) {
  if (value.is_boolean()) return value.get<bool>();
  refuse(path, "expected true or false, got " + type_text(value));
}

PlacementOrder read_order(const Json& value, const std::string& path) {
  for (const PlacementOrder order : {PlacementOrder::Scheduled, PlacementOrder::AsGiven})
    if (value.is_string() && value.get_ref<const std::string&>() == to_string(order)) return order;
  refuse(path, "expected \"scheduled\" or \"as_given\", got " + type_text(value));
}

const Json& read_array(const Json& value, const std::string& path) {
  if (!value.is_array()) refuse(path, "expected an array, got " + type_text(value));
  return value;
}

/// The fields of one JSON object: unknown ones are refused up front, the rest read on demand.
class Fields {
 public:
  Fields(const Json& object, std::string path, std::initializer_list<std::string_view> known)
      : object_(object), path_(std::move(path)) {
    if (!object.is_object()) refuse(path_, "expected an object, got " + type_text(object));
    // Iterators rather than items(): structured bindings over items() break under clang with
    // nlohmann/json 3.11.
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
      const std::string& key = entry.key();
      if (std::ranges::find(known, key) != known.end()) continue;
      std::string expected;
      for (const std::string_view name : known)
        expected += (expected.empty() ? "" : ", ") + std::string(name);
      refuse(child(path_, key), "unknown field " + quote_key(key) + " (expected " + expected + ")");
    }
  }

  [[nodiscard]] const Json* find(std::string_view key) const {
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }
  [[nodiscard]] const Json& need(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) refuse(path_, "missing field " + quote_key(key));
    return *value;
  }
  [[nodiscard]] std::string path(std::string_view key) const { return child(path_, key); }

 private:
  const Json& object_;
  std::string path_;
};

std::vector<std::uint16_t> read_tiles(const Json& value, const std::string& path) {
  std::vector<std::uint16_t> tiles;
  for (std::size_t i = 0; i < read_array(value, path).size(); ++i)
    tiles.push_back(read_tile(value[i], child(path, i)));
  return tiles;
}

std::vector<std::uint32_t> read_addresses(const Json& value, const std::string& path) {
  std::vector<std::uint32_t> addresses;
  for (std::size_t i = 0; i < read_array(value, path).size(); ++i)
    addresses.push_back(read_address(value[i], child(path, i)));
  return addresses;
}

/// The fields every transfer kind shares, after source, receivers and count.
void read_transfer_extras(const Fields& fields, TransferStep& step) {
  if (const Json* v = fields.find("send_address"))
    step.send_address = read_address(*v, fields.path("send_address"));
  if (const Json* v = fields.find("not_before"))
    step.not_before = read_count(*v, fields.path("not_before"), "a schedule offset");
  if (const Json* v = fields.find("reserved"))
    step.reserved_tiles = read_tiles(*v, fields.path("reserved"));
}

PhaseStep read_multicast(const Json& body, const std::string& path, TransferKind kind) {
  const bool paired = kind == TransferKind::Paired64;
  const std::string_view count_key = paired ? "items" : "words";
  const Fields fields(body, path,
                      {"source", "receivers", count_key, "send_address", "receive_addresses",
                       "not_before", "reserved"});
  TransferStep step;
  step.kind = kind;
  step.source = read_tile(fields.need("source"), fields.path("source"));
  step.receivers = read_tiles(fields.need("receivers"), fields.path("receivers"));
  step.count = read_count(fields.need(count_key), fields.path(count_key),
                          paired ? "a count of 64-bit items" : "a word count");
  if (const Json* v = fields.find("receive_addresses"))
    step.receive_addresses = read_addresses(*v, fields.path("receive_addresses"));
  read_transfer_extras(fields, step);
  return step;
}

PhaseStep read_point_to_point(const Json& body, const std::string& path) {
  const Fields fields(
      body, path,
      {"source", "receiver", "words", "send_address", "receive_address", "not_before", "reserved"});
  TransferStep step;
  step.kind = TransferKind::PointToPoint;
  step.source = read_tile(fields.need("source"), fields.path("source"));
  step.receivers = {read_tile(fields.need("receiver"), fields.path("receiver"))};
  step.count = read_count(fields.need("words"), fields.path("words"), "a word count");
  if (const Json* v = fields.find("receive_address"))
    step.receive_addresses = {read_address(*v, fields.path("receive_address"))};
  read_transfer_extras(fields, step);
  return step;
}

PhaseStep read_base_switch(const Json& body, const std::string& path) {
  const Fields fields(body, path, {"tile", "register"});
  BaseSwitchStep step;
  step.tile = read_tile(fields.need("tile"), fields.path("tile"));
  step.source_register = static_cast<std::uint8_t>(
      read_unsigned(fields.need("register"), fields.path("register"), U8_MAX, "a register"));
  return step;
}

PhaseStep read_step(const Json& value, const std::string& path) {
  if (!value.is_object() || value.size() != 1)
    refuse(path,
           "expected an object with exactly one of multicast, point_to_point, paired or "
           "base_switch, got " +
               type_text(value));
  const std::string& kind = value.begin().key();
  const Json& body = value.begin().value();
  const std::string body_path = child(path, kind);
  if (kind == MULTICAST) return read_multicast(body, body_path, TransferKind::Multicast);
  if (kind == PAIRED) return read_multicast(body, body_path, TransferKind::Paired64);
  if (kind == POINT_TO_POINT) return read_point_to_point(body, body_path);
  if (kind == BASE_SWITCH) return read_base_switch(body, body_path);
  refuse(body_path, "unknown step kind " + quote_key(kind) +
                        " (expected multicast, point_to_point, paired or base_switch)");
}

PhaseFile read_phase_file(const Json& root) {
  const Fields fields(root, "", {"topology", "options", "steps"});
  PhaseFile file;
  if (const Json* v = fields.find("topology")) {
    if (!v->is_string() || !topology_named(v->get_ref<const std::string&>()))
      refuse(fields.path("topology"), "expected a topology name (arvel), got " + type_text(*v));
    file.topology = v->get<std::string>();
  }
  if (const Json* v = fields.find("options")) {
    const Fields options(*v, fields.path("options"),
                         {"order", "defer_validation", "validation_budget"});
    if (const Json* order = options.find("order"))
      file.order = read_order(*order, options.path("order"));
    if (const Json* defer = options.find("defer_validation"))
      file.defer_validation = read_bool(*defer, options.path("defer_validation"));
    if (const Json* budget = options.find("validation_budget"); budget && !budget->is_null())
      file.validation_budget = read_unsigned(*budget, options.path("validation_budget"),
                                             std::numeric_limits<std::uint64_t>::max(),
                                             "null or a number of work units");
  }
  const Json& steps = read_array(fields.need("steps"), fields.path("steps"));
  file.steps.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    file.steps.push_back(read_step(steps[i], child(fields.path("steps"), i)));
  return file;
}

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
  return MULTICAST;
}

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
      body["send_address"] = hex(transfer.send_address);
      if (transfer.receive_addresses.size() == 1)
        body["receive_address"] = hex(transfer.receive_addresses.front());
    } else {
      body["receivers"] = transfer.receivers;
      body[transfer.kind == TransferKind::Paired64 ? "items" : "words"] = transfer.count;
      body["send_address"] = hex(transfer.send_address);
      if (!transfer.receive_addresses.empty())
        body["receive_addresses"] = hex_addresses(transfer.receive_addresses);
    }
    if (transfer.not_before != 0) body["not_before"] = transfer.not_before;
    if (!transfer.reserved_tiles.empty()) body["reserved"] = transfer.reserved_tiles;
  }
  OrderedJson wrapped;
  wrapped[std::string(step_kind_name(step))] = std::move(body);
  return wrapped;
}

/// The receive address each receiver row stores at, as planned; absent where a row has none.
std::vector<std::optional<std::uint32_t>> planned_receive_addresses(const Topology& topology,
                                                                    const TransferStep& step) {
  std::vector<std::optional<std::uint32_t>> addresses(step.receivers.size());
  if (!step.receive_addresses.empty()) {
    std::ranges::copy(step.receive_addresses, addresses.begin());
    return addresses;
  }
  // The file kept the rows' default; the rows themselves say which it is.
  const auto prepared = prepare_transfer(topology, step);
  if (!prepared) return addresses;
  for (std::size_t i = 0; i < addresses.size() && i < prepared->receivers().size(); ++i)
    addresses[i] = prepared->receivers()[i].pointer_address;
  return addresses;
}

OrderedJson placed_json(const Topology& topology, std::size_t index, const PhaseStep& step,
                        const PlacedStep& placed) {
  OrderedJson out;
  out["index"] = index;
  out["kind"] = step_kind_name(step);
  if (const auto* base_switch = std::get_if<BaseSwitchStep>(&step)) {
    out["tile"] = base_switch->tile;
    out["register"] = base_switch->source_register;
    if (const auto* where = std::get_if<PlacedBaseSwitch>(&placed))
      out["end_cycles"] = where->end_cycles;
    return out;
  }
  const auto& transfer = std::get<TransferStep>(step);
  const auto* where = std::get_if<PlacedTransfer>(&placed);
  out["source"] = transfer.source;
  out["count"] = transfer.count;
  out["send_address"] = hex(transfer.send_address);
  if (!transfer.reserved_tiles.empty()) out["reserved"] = transfer.reserved_tiles;
  if (where == nullptr) return out;
  out["offset"] = where->offset;
  out["payload_start"] = where->timing.payload_start;
  out["payload_end"] = where->timing.payload_end;
  out["sender_horizon"] = where->timing.sender_horizon;
  out["horizon"] = where->timing.horizon;
  const auto addresses = planned_receive_addresses(topology, transfer);
  OrderedJson receivers = OrderedJson::array();
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    OrderedJson receiver;
    receiver["tile"] = transfer.receivers[i];
    receiver["receive_address"] = addresses[i] ? OrderedJson(hex(*addresses[i])) : OrderedJson();
    if (i < where->timing.receivers.size()) {
      receiver["payload_start"] = where->timing.receivers[i].payload_start;
      receiver["payload_end"] = where->timing.receivers[i].payload_end;
      receiver["horizon"] = where->timing.receivers[i].horizon;
    }
    receivers.push_back(std::move(receiver));
  }
  out["receivers"] = std::move(receivers);
  return out;
}

}  // namespace

std::string to_string(const PhaseFileError& error) {
  return error.where.empty() ? error.message : error.where + ": " + error.message;
}

std::optional<Topology> topology_named(std::string_view name) {
  if (name == "arvel") return Topology::arvel();
  return std::nullopt;
}

std::string_view step_kind_name(const PhaseStep& step) {
  if (const auto* transfer = std::get_if<TransferStep>(&step)) return kind_name(transfer->kind);
  return BASE_SWITCH;
}

std::expected<PhaseFile, PhaseFileError> parse_phase_file(std::string_view text) {
  if (text.size() > MAX_INPUT_BYTES)
    return std::unexpected(PhaseFileError{
        "", "the file holds " + std::to_string(text.size()) + " bytes, more than the " +
                std::to_string(MAX_INPUT_BYTES >> 20) + " MiB a phase file may have"});
  try {
    Json root;
    try {
      root = Json::parse(text, KeyWatch{});
    } catch (const Json::parse_error& error) {
      // The library's message repeats the position; keep its reason only.
      std::string reason = error.what();
      if (const auto colon = reason.find(": syntax error"); colon != std::string::npos)
        reason = reason.substr(colon + 2);
      return std::unexpected(PhaseFileError{
          line_and_column(text, error.byte == 0 ? 0 : error.byte - 1), "invalid JSON: " + reason});
    }
    return read_phase_file(root);
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal.error);
  } catch (const Json::exception& error) {
    // Anything the checks above missed still ends as a message, never a crash.
    return std::unexpected(PhaseFileError{"", std::string("invalid phase file: ") + error.what()});
  }
}

std::string format_phase_file(const PhaseFile& file) {
  OrderedJson root;
  root["topology"] = file.topology;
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

std::string format_phase_programs(const Topology& topology, const PhaseFile& file,
                                  const Phase& phase) {
  OrderedJson root;
  root["topology"] = file.topology;
  root["event_cycles"] = phase.event_cycles();
  root["lower_bound_cycles"] = phase.lower_bound_cycles;
  root["fell_back_to_validated"] = phase.fell_back_to_validated;
  OrderedJson tiles = OrderedJson::array();
  for (std::size_t tile = 0; tile < phase.programs.programs.size(); ++tile) {
    const auto& program = phase.programs.programs[tile];
    if (!program) continue;
    OrderedJson entry;
    entry["tile"] = tile;
    if (const auto physical = topology.physical(static_cast<std::uint16_t>(tile)))
      entry["physical"] = *physical;
    entry["event_cycles"] = phase.programs.tile_event_cycles[tile];
    OrderedJson words = OrderedJson::array();
    for (const std::uint32_t word : *program) words.push_back(hex(word, 8));
    entry["words"] = std::move(words);
    tiles.push_back(std::move(entry));
  }
  root["tiles"] = std::move(tiles);
  OrderedJson steps = OrderedJson::array();
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i)
    steps.push_back(placed_json(topology, i, file.steps[i], phase.steps[i]));
  root["steps"] = std::move(steps);
  return laid_out(root);
}

}  // namespace vessik_exchange::tool
