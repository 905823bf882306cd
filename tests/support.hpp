// Fixtures shared by the unit tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vessik_exchange/event_log.hpp"
#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::testing_support {

/// The `arvel` topology, built once for the whole test binary.
inline const Topology& arvel() {
  static const Topology topology = Topology::arvel();
  return topology;
}

/// A multicast step of `count` words, placed at `not_before` or later, sent from address 0 and
/// stored at 0x50000 on every receiver.
inline TransferStep multicast(std::uint16_t source, std::vector<std::uint16_t> receivers,
                              std::uint32_t count, std::uint32_t not_before = 0) {
  std::vector<std::uint32_t> receive_addresses(receivers.size(), 0x50000);
  return {.kind = TransferKind::Multicast,
          .source = source,
          .receivers = std::move(receivers),
          .count = count,
          .send_address = 0,
          .receive_addresses = std::move(receive_addresses),
          .not_before = not_before};
}

/// Keeps the events raised on the thread that created it, installed for its lifetime (the
/// library shares the recorder, so a recording still running elsewhere outlives it safely);
/// meant for tests.
class CapturingEventSink {
 public:
  CapturingEventSink() {
    // The recorder knows what it passes other threads' events on to before it is installed.
    recorder_->previous = installed_event_sink();
    previous_ = install_event_sink(recorder_);
  }
  ~CapturingEventSink() { install_event_sink(previous_); }
  CapturingEventSink(const CapturingEventSink&) = delete;
  CapturingEventSink& operator=(const CapturingEventSink&) = delete;

  /// Events captured so far.
  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->events;
  }

 private:
  struct Recorder final : EventSink {
    void record(const Event& event) override {
      if (std::this_thread::get_id() == owner) {
        std::lock_guard lock(mutex);
        events.push_back(event);
      } else if (previous != nullptr) {
        previous->record(event);
      }
    }
    std::thread::id owner = std::this_thread::get_id();
    std::shared_ptr<EventSink> previous;
    mutable std::mutex mutex;
    std::vector<Event> events;
  };

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<EventSink> previous_;
};

}  // namespace vessik_exchange::testing_support
