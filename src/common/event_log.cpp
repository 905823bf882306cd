#include "vessik_exchange/event_log.hpp"

#include <atomic>
#include <mutex>
#include <ostream>

#include "common/debug_format.hpp"

namespace vessik_exchange {
namespace {

// The installed sink, copied out under the lock by every recording so that the copy keeps it
// alive for as long as the recording runs. A plain mutex, not an atomic shared_ptr: the lock is
// only taken while a sink is (or was just) installed, and ThreadSanitizer understands it.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<EventSink> sink;
  std::atomic<bool> installed{false};
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

const EventField* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::ostream& operator<<(std::ostream& out, const EventField& field) {
  out << "EventField { name: ";
  debug::write(out, field.name);
  out << ", value: ";
  std::visit([&out](const auto& value) { debug::write(out, value); }, field.value);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
  debug::Struct(out, "Event")
      .field("target", event.target)
      .field("message", event.message)
      .field("fields", event.fields)
      .finish();
  return out;
}

std::string to_string(const EventField& field) {
  return debug::stream_to_string(field);
}
std::string to_string(const Event& event) {
  return debug::stream_to_string(event);
}

std::shared_ptr<EventSink> install_event_sink(std::shared_ptr<EventSink> sink) {
  SinkSlot& s = slot();
  const std::lock_guard lock(s.mutex);
  s.installed.store(sink != nullptr, std::memory_order_release);
  s.sink.swap(sink);
  return sink;
}

std::shared_ptr<EventSink> installed_event_sink() {
  SinkSlot& s = slot();
  const std::lock_guard lock(s.mutex);
  return s.sink;
}

bool detail::event_sink_may_be_installed() noexcept {
  return slot().installed.load(std::memory_order_acquire);
}

}  // namespace vessik_exchange
