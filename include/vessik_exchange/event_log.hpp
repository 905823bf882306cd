// Process-wide structured event logger. The library reports a few debug events (plan assembly,
// validation mismatches); with no sink installed nothing is recorded and no field is formatted.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vessik_exchange {

/// One named field of an event: a number or a text.
struct EventField {
  std::string name;
  std::variant<std::uint64_t, std::int64_t, std::string> value;
  bool operator==(const EventField&) const = default;
};

/// One debug-level event.
struct Event {
  std::string target;
  std::string message;
  std::vector<EventField> fields;

  /// The field called `name`, or null.
  [[nodiscard]] const EventField* field(std::string_view name) const;
};

/// Debug rendering: `EventField { name: "tile", value: 3 }` (texts quoted).
[[nodiscard]] std::string to_string(const EventField& field);
/// Debug rendering: `Event { target: "...", message: "...", fields: [...] }`.
[[nodiscard]] std::string to_string(const Event& event);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const EventField& field);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const Event& event);

/// Receiver of events; installed process-wide.
class EventSink {
 public:
  virtual ~EventSink() = default;
  /// Called once per event, possibly from several threads at once, and possibly after the sink
  /// was uninstalled by a recording that had already started. Anything it throws is dropped.
  virtual void record(const Event& event) = 0;
};

/// Installs `sink` (null removes it) and returns the previous sink. The library shares
/// ownership: a recording in flight on another thread keeps the sink it started with alive, so
/// uninstalling a sink and dropping it never pulls it from under a recording.
std::shared_ptr<EventSink> install_event_sink(std::shared_ptr<EventSink> sink);
/// The sink installed now, or null.
[[nodiscard]] std::shared_ptr<EventSink> installed_event_sink();

namespace detail {
/// True when a sink may be installed: a cheap check that keeps field formatting off the path
/// of a library with no sink.
[[nodiscard]] bool event_sink_may_be_installed() noexcept;
}  // namespace detail

/// Sends a debug event; `make_fields` runs only when a sink is installed. Never throws:
/// logging is best effort, so a failed allocation or a throwing sink loses the event only.
template <typename MakeFields>
void debug_event(std::string_view target, std::string_view message,
                 MakeFields&& make_fields) noexcept {
  if (!detail::event_sink_may_be_installed()) return;
  try {
    const std::shared_ptr<EventSink> sink = installed_event_sink();
    if (!sink) return;
    const Event event{std::string(target), std::string(message),
                      std::forward<MakeFields>(make_fields)()};
    sink->record(event);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the event is lost, the caller goes on
  }
}

}  // namespace vessik_exchange
