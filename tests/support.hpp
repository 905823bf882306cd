// Fixtures shared by the unit tests.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "vessik_exchange/event_log.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::testing_support {

/// The `arvel` topology, built once for the whole test binary.
inline const Topology& arvel() {
  static const Topology topology = Topology::arvel();
  return topology;
}

/// A sink that keeps the events raised on the thread that created it, installed for its
/// lifetime; meant for tests.
class CapturingEventSink final : public EventSink {
 public:
  CapturingEventSink() : previous_(install_event_sink(this)) {}
  ~CapturingEventSink() override { install_event_sink(previous_); }
  CapturingEventSink(const CapturingEventSink&) = delete;
  CapturingEventSink& operator=(const CapturingEventSink&) = delete;

  void record(const Event& event) override {
    if (std::this_thread::get_id() == owner_) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    } else if (previous_ != nullptr) {
      previous_->record(event);
    }
  }
  /// Events captured so far.
  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  EventSink* previous_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace vessik_exchange::testing_support
