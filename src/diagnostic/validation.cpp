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
  return std::pair(left.first, control_key(left.second)) <
         std::pair(right.first, control_key(right.second));
}

/// Sorts controls by cycle and key. Both sides arrive nearly or wholly sorted, so the check
/// usually saves the sort; the key orders every control, so the result is the same either way.
void sort_controls(std::vector<TimedControl>& controls) {
  const auto less = [](const TimedControl& left, const TimedControl& right) {
    return control_less(left, right);
  };
  if (!std::ranges::is_sorted(controls, less)) std::ranges::sort(controls, less);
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

  void add(const DecodedPlanInstruction& instruction) {
    const PlanOperation& operation = instruction.operation;
    if (operation.is<PlanOperation::Unknown>()) {
      unknown_ = true;
    } else if (const auto* base = operation.get_if<PlanOperation::WriteBase>()) {
      // Outgoing base writes: compared in order, by the cycle they take effect and the raw word.
      if (!base->incoming)
        bases_.emplace_back(instruction.end_cycle, words_[instruction.word_offset]);
    } else if (const auto* control = operation.get_if<IncomingControl>()) {
      // A control carried by a delay takes effect when the delay ends.
      controls_.emplace_back(instruction.end_cycle, *control);
    } else if (const auto* send = operation.get_if<PlanOperation::Send>()) {
      // A send control takes effect one cycle after the send starts.
      for (const auto& carried : send->controls)
        controls_.emplace_back(instruction.start_cycle + 1, carried);
      // Send control 0 moves no payload: the send is only a timed carrier of its controls.
      if (send->send_control != std::optional<std::uint8_t>(0))
        sends_.push_back({instruction.start_cycle, instruction.end_cycle, send->encoding});
    }
  }

  /// Checks the gathered program, whose horizon is `event_cycles`, against `schedule`: from
  /// its `first_sender`-th sender and `first_event`-th event on, when only the words from the
  /// matching point on were gathered.
  [[nodiscard]] Result<void> check(std::size_t tile, const TileProgramSchedule& schedule,
                                   std::uint32_t event_cycles, std::size_t first_sender = 0,
                                   std::size_t first_event = 0);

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
                                 std::uint32_t event_cycles, std::size_t first_sender,
                                 std::size_t first_event) {
  if (event_cycles != schedule.event_cycles())
    return fail_schedule("encoded tile horizon mismatch");
  if (unknown_) return fail_schedule("unknown encoded exchange instruction");

  const auto& events = schedule.receive_events();
  const auto checked_events = events.range(std::min(first_event, events.len()), events.len());
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& expected_bases = expected_bases_;
  for (const ReceiveEvent& event : checked_events)
    if (event.kind == ReceiveEventKind::OutgoingBase)
      expected_bases.emplace_back(event.cycles, event.instruction);
  if (bases_ != expected_bases) return fail_schedule("encoded outgoing base mismatch");

  sort_controls(controls_);
  std::vector<TimedControl>& expected_controls = expected_controls_;
  expected_controls.reserve(events.len() - std::min(first_event, events.len()));
  for (const ReceiveEvent& event : checked_events) {
    if (event.kind == ReceiveEventKind::OutgoingBase) continue;
    if (is_xpic(event.kind))
      expected_controls.emplace_back(
          event.cycles, IncomingControl{IncomingControlStream::Xpic, event.instruction & 0x3FFFu});
    else
      expected_controls.emplace_back(
          event.cycles, IncomingControl{IncomingControlStream::Pic, event.instruction & 0x7FFFFu});
  }
  sort_controls(expected_controls);
  if (controls_ != expected_controls) {
    report_control_mismatch(tile, controls_, expected_controls);
    return fail_schedule("encoded incoming-control mismatch");
  }

  // Every scheduled payload is carried by one send or a gapless chain of sends. Instructions
  // follow one another, so the sends are in order and disjoint, as are the scheduled rows: the
  // sends a row overlaps are consecutive, and the first of them follows those of earlier rows.
  const auto& rows = schedule.senders();
  std::size_t first_overlap = 0;
  for (const ScheduledSenderRow& row : rows.range(std::min(first_sender, rows.len()), rows.len())) {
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
  // it: an earlier row ends where that one starts.
  for (const ActualSend& send : sends_) {
    const std::size_t after = rows.partition_point(
        [&](const ScheduledSenderRow& row) { return row.start_cycles <= send.start; });
    if (after <= first_sender || send.end > rows[after - 1].end_cycles)
      return fail_schedule("unexpected encoded outgoing interval");
  }
  return {};
}

}  // namespace

Result<PlanProgramDiagnostic> validate_tile_program(std::size_t tile,
                                                    const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words) {
  VX_TRY_ASSIGN(PlanProgramDiagnostic listing, diagnose_plan_program(words, std::nullopt));
  FactsStorage storage;
  ProgramFacts facts(words, storage);
  for (const auto& instruction : listing.instructions) facts.add(instruction);
  VX_TRY(facts.check(tile, schedule, listing.event_cycles));
  return listing;
}

namespace detail {

Result<void> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                std::span<const std::uint32_t> words, const Checkpoint& from) {
  thread_local FactsStorage storage;
  ProgramFacts facts(words, storage);
  VX_TRY_ASSIGN(const std::uint32_t event_cycles,
                walk_program(
                    words, std::nullopt,
                    [&](const DecodedPlanInstruction& instruction) { facts.add(instruction); },
                    from.words, from.cycles));
  return facts.check(tile, schedule, event_cycles, from.senders, from.events);
}

}  // namespace detail

}  // namespace vessik_exchange::diagnostic
