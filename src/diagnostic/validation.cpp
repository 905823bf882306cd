#include "vessik_exchange/validation.hpp"

#include <algorithm>
#include <sstream>
#include <tuple>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "diagnostic/program_walk.hpp"
#include "diagnostic/tile_check.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/event_log.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::diagnostic {
namespace {

using TimedControl = std::pair<std::uint32_t, IncomingControl>;

bool control_less(const TimedControl& left, const TimedControl& right) {
  // By cycle, then by `control_key`, spelled out: this runs on every checked control.
  if (left.first != right.first) return left.first < right.first;
  if (left.second.stream != right.second.stream)
    return static_cast<std::uint8_t>(left.second.stream) <
           static_cast<std::uint8_t>(right.second.stream);
  return left.second.value < right.second.value;
}

/// Sorts controls by cycle and key. Both sides arrive in cycle order, so only the controls
/// sharing a cycle (a couple at most) need ordering; the key orders every control, so the result
/// is that of a whole sort, which any other input gets.
void sort_controls(std::vector<TimedControl>& controls) {
  const auto less = [](const TimedControl& left, const TimedControl& right) {
    return control_less(left, right);
  };
  // Nearly always already in order: one pass tells.
  if (std::is_sorted(controls.begin(), controls.end(), less)) return;
  const auto at = [&](std::size_t i) { return controls.begin() + static_cast<std::ptrdiff_t>(i); };
  for (std::size_t begin = 0; begin < controls.size();) {
    std::size_t end = begin + 1;
    while (end < controls.size() && controls[end].first == controls[begin].first) ++end;
    if (end < controls.size() && controls[end].first < controls[begin].first) {
      std::ranges::sort(controls, less);
      return;
    }
    if (end - begin > 1) std::sort(at(begin), at(end), less);
    begin = end;
  }
}

std::string render_entry(const TimedControl& entry) {
  std::ostringstream out;
  out << '(' << entry.first << ", " << entry.second << ')';
  return out.str();
}

std::string render_optional_entry(std::span<const TimedControl> entries, std::size_t index) {
  return index < entries.size() ? "Some(" + render_entry(entries[index]) + ")" : "None";
}

std::string render_window(std::span<const TimedControl> entries, std::size_t from, std::size_t to) {
  std::string text = "[";
  for (std::size_t i = from; i < std::min(to, entries.size()); ++i) {
    if (i > from) text += ", ";
    text += render_entry(entries[i]);
  }
  return text + "]";
}

void report_control_mismatch(std::size_t tile, std::span<const TimedControl> actual,
                             std::span<const TimedControl> expected) {
  debug_event(
      "vessik_exchange::diagnostic", "encoded incoming controls differ from the phase schedule",
      [&] {
        std::size_t first = 0;
        while (first < actual.size() && first < expected.size() && actual[first] == expected[first])
          ++first;
        const std::size_t from = first >= 3 ? first - 3 : 0;
        const std::size_t to = std::min(first + 4, std::max(actual.size(), expected.size()));
        return std::vector<EventField>{
            {"tile", std::uint64_t{tile}},
            {"first_mismatch", std::uint64_t{first}},
            {"actual_len", std::uint64_t{actual.size()}},
            {"expected_len", std::uint64_t{expected.size()}},
            {"actual", render_optional_entry(actual, first)},
            {"expected", render_optional_entry(expected, first)},
            {"actual_window", render_window(actual, from, to)},
            {"expected_window", render_window(expected, from, to)},
        };
      });
}

struct ActualSend {
  std::uint32_t start;
  std::uint32_t end;
  SendEncoding encoding;
};

/// Where the facts of a program and of its schedule are gathered; kept per thread by the
/// checks on hot paths, so that they allocate nothing once warm.
struct FactsStorage {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bases;
  std::vector<TimedControl> controls;
  std::vector<ActualSend> sends;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected_bases;
  std::vector<TimedControl> expected_controls;

  void clear() {
    bases.clear();
    controls.clear();
    sends.clear();
    expected_bases.clear();
    expected_controls.clear();
  }
};

/// What the checks need of an encoded program, gathered instruction by instruction.
class ProgramFacts {
 public:
  ProgramFacts(std::span<const std::uint32_t> words, FactsStorage& storage)
      : words_(words),
        bases_(storage.bases),
        controls_(storage.controls),
        sends_(storage.sends),
        expected_bases_(storage.expected_bases),
        expected_controls_(storage.expected_controls) {
    storage.clear();
  }

  /// Gathers the instruction at word `offset`, running from cycle `start` to `end`.
  void add(const detail::DecodedInstruction& instruction, std::size_t offset, std::uint32_t start,
           std::uint32_t end) {
    using Kind = detail::InstructionKind;
    switch (instruction.kind) {
      case Kind::Unknown:
        unknown_ = true;
        break;
      case Kind::WriteBase:
        // Outgoing base writes: compared in order, by the cycle they take effect and the raw word.
        if (!instruction.incoming) bases_.emplace_back(end, words_[offset]);
        break;
      case Kind::Control:
        // A control carried by a delay takes effect when the delay ends.
        controls_.emplace_back(end, instruction.controls[0]);
        break;
      case Kind::Send: {
        // A send control takes effect one cycle after the send starts; a pair's are pushed in
        // key order (PIC first), which saves their sort.
        const auto carried = instruction.carried();
        for (std::size_t i = carried.size(); i-- > 0;)
          controls_.emplace_back(start + 1, carried[i]);
        // Send control 0 moves no payload: the send is only a timed carrier of its controls.
        if (instruction.send_control != std::optional<std::uint8_t>(0))
          sends_.push_back({start, end, instruction.encoding});
        break;
      }
      default:
        break;
    }
  }

  /// Checks the gathered words, which end at cycle `end_cycles`, against `schedule`: the words
  /// from checkpoint `from` on, or up to checkpoint `to` when given, against the senders and
  /// events between the two.
  [[nodiscard]] Result<void> check(std::size_t tile, const TileProgramSchedule& schedule,
                                   std::uint32_t end_cycles, const Checkpoint& from,
                                   const Checkpoint* to);

 private:
  std::span<const std::uint32_t> words_;
  bool unknown_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& bases_;
  std::vector<TimedControl>& controls_;
  std::vector<ActualSend>& sends_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& expected_bases_;
  std::vector<TimedControl>& expected_controls_;
};

Result<void> ProgramFacts::check(std::size_t tile, const TileProgramSchedule& schedule,
                                 std::uint32_t end_cycles, const Checkpoint& from,
                                 const Checkpoint* to) {
  if (end_cycles != (to != nullptr ? to->cycles : schedule.event_cycles()))
    return fail_schedule("encoded tile horizon mismatch");
  if (unknown_) return fail_schedule("unknown encoded exchange instruction");

  const auto& events = schedule.receive_events();
  const auto& rows = schedule.senders();
  const std::size_t last_event = to != nullptr ? std::min(to->events, events.len()) : events.len();
  const std::size_t first_event = std::min(from.events, last_event);
  const std::size_t last_sender = to != nullptr ? std::min(to->senders, rows.len()) : rows.len();
  const std::size_t first_sender = std::min(from.senders, last_sender);
  // One pass over the checked events gathers what the words must hold of them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& expected_bases = expected_bases_;
  std::vector<TimedControl>& expected_controls = expected_controls_;
  expected_controls.reserve(last_event - first_event);
  events.for_each_span(first_event, last_event, [&](std::span<const ReceiveEvent> checked) {
    for (const ReceiveEvent& event : checked) {
      if (event.kind == ReceiveEventKind::OutgoingBase)
        expected_bases.emplace_back(event.cycles, event.instruction);
      else if (is_xpic(event.kind))
        expected_controls.emplace_back(event.cycles, IncomingControl{IncomingControlStream::Xpic,
                                                                     event.instruction & 0x3FFFu});
      else
        expected_controls.emplace_back(event.cycles, IncomingControl{IncomingControlStream::Pic,
                                                                     event.instruction & 0x7FFFFu});
    }
  });
  if (bases_ != expected_bases) return fail_schedule("encoded outgoing base mismatch");

  sort_controls(controls_);
  sort_controls(expected_controls);
  if (controls_ != expected_controls) {
    report_control_mismatch(tile, controls_, expected_controls);
    return fail_schedule("encoded incoming-control mismatch");
  }

  // Every scheduled payload is carried by one send or a gapless chain of sends. Instructions
  // follow one another, so the sends are in order and disjoint, as are the scheduled rows: the
  // sends a row overlaps are consecutive, and the first of them follows those of earlier rows.
  std::size_t first_overlap = 0;
  for (const ScheduledSenderRow& row : rows.range(first_sender, last_sender)) {
    while (first_overlap < sends_.size() && sends_[first_overlap].end <= row.start_cycles)
      ++first_overlap;
    std::optional<ActualSend> first;
    std::optional<ActualSend> last;
    for (std::size_t i = first_overlap; i < sends_.size() && sends_[i].start < row.end_cycles;
         ++i) {
      const ActualSend& send = sends_[i];
      if (last && last->end != send.start) return fail_schedule("encoded sender interval mismatch");
      if (!first) first = send;
      last = send;
    }
    if (!first || first->start != row.start_cycles || last->end != row.end_cycles)
      return fail_schedule("encoded sender interval mismatch");
  }
  // A send lies inside some row exactly when it lies inside the last row starting at or before
  // it: an earlier row ends where that one starts. Sends are in order, so the rows are walked
  // along with them from the first checked one; a send before it, or one past the last checked
  // row, lies in no checked row.
  std::size_t after = first_sender;
  for (const ActualSend& send : sends_) {
    while (after <= last_sender && after < rows.len() && rows[after].start_cycles <= send.start)
      ++after;
    if (after <= first_sender || after > last_sender || send.end > rows[after - 1].end_cycles)
      return fail_schedule("unexpected encoded outgoing interval");
  }
  return {};
}

}  // namespace

namespace detail {
namespace {

/// Checks `words` from checkpoint `from` on (up to `to`, when given) against `schedule`,
/// gathering into `storage`.
Result<void> check_words(std::size_t tile, const TileProgramSchedule& schedule,
                         std::span<const std::uint32_t> words, const Checkpoint& from,
                         const Checkpoint* to, FactsStorage& storage) {
  ProgramFacts facts(words, storage);
  VX_TRY_ASSIGN(const std::uint32_t event_cycles,
                walk_instructions(
                    words,
                    [&](const DecodedInstruction& instruction, std::size_t offset,
                        std::uint32_t start, std::uint32_t end) -> Result<void> {
                      facts.add(instruction, offset, start, end);
                      return {};
                    },
                    from.words, to != nullptr ? std::min(to->words, words.size()) : words.size(),
                    from.cycles));
  return facts.check(tile, schedule, event_cycles, from, to);
}

}  // namespace
}  // namespace detail

Result<PlanProgramDiagnostic> validate_tile_program(std::size_t tile,
                                                    const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words) {
  VX_TRY_ASSIGN(PlanProgramDiagnostic listing, diagnose_plan_program(words, std::nullopt));
  FactsStorage storage;
  VX_TRY(detail::check_words(tile, schedule, words, {}, nullptr, storage));
  return listing;
}

namespace detail {

Result<void> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                std::span<const std::uint32_t> words, const Checkpoint& from,
                                const Checkpoint* to) {
  thread_local FactsStorage storage;
  return check_words(tile, schedule, words, from, to, storage);
}

}  // namespace detail

}  // namespace vessik_exchange::diagnostic
