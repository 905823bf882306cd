/*
 * Tests for the process-wide event sink. They check that a sink that throws does not fail
 * planning, and that a sink dropped while another thread records stays alive until recording ends.
 * They also check that nothing is formatted when no sink is installed, and that the capturing sink
 * keeps only its own thread's events. Install calls return the previous sink, so tests can restore
 * it.
 */
#include "vessik_exchange/event_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vessik_exchange/phase_builder.hpp"

namespace vessik_exchange {
namespace {

/// Counts what it records, in memory that is gone once the sink is dropped.
class CountingSink final : public EventSink {
 public:
  // Recording runs on the planning threads, so the list is guarded by a mutex.
  void record(const Event& event) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(event.message);
  }
  [[nodiscard]] std::size_t recorded() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

/// Throws from every recording.
class ThrowingSink final : public EventSink {
 public:
  void record(const Event&) override { throw std::runtime_error("sink failed"); }
};

std::vector<std::uint16_t> one_receiver() {
  return {274};
}

// The sink throws on every event, yet the multicast must still return a plan. The previous sink is
// restored before the check.
TEST(EventLog, ThrowingSinkLosesTheEventNotTheOperation) {
  const auto sink = std::make_shared<ThrowingSink>();
  const auto previous = install_event_sink(sink);
  const auto plan = testing_support::arvel().multicast(0, one_receiver(), 64, 0);
  install_event_sink(previous);
  EXPECT_TRUE(plan.has_value());
}

TEST(ConcurrentEventLog, SinkDroppedWhileAnotherThreadRecordsStaysAliveForTheRecording) {
  // Two threads plan multicasts, each raising an event, while this thread installs fresh
  // sinks, uninstalls them and drops its last handle at once. A recording that had already
  // fetched a sink must keep it alive until it returns.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> planned{0};
  std::vector<std::thread> planners;
  for (int t = 0; t < 2; ++t) {
    planners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (testing_support::arvel().multicast(0, one_receiver(), 64, 0)) ++planned;
      }
    });
  }
  // Each pass installs a fresh sink, uninstalls it and drops the last handle at once. Any
  // recording in flight is then the only owner left.
  for (int i = 0; i < 2000; ++i) {
    auto sink = std::make_shared<CountingSink>();
    install_event_sink(sink);
    std::this_thread::yield();
    install_event_sink(nullptr);
    sink.reset();
  }
  // Events still reach a sink that stays installed.
  const auto last = std::make_shared<CountingSink>();
  install_event_sink(last);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop waits, for up to 30 seconds, until a planner thread has recorded into the final sink.
  while (last->recorded() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  install_event_sink(nullptr);
  stop = true;
  for (std::thread& planner : planners) planner.join();
  EXPECT_GT(last->recorded(), 0u);
  EXPECT_GT(planned.load(), 0u);
}

TEST(EventLog, NothingIsFormattedWithoutASink) {
  // The test relies on no sink being installed; otherwise the field builder would run.
  ASSERT_EQ(installed_event_sink(), nullptr);
  bool formatted = false;
  // Fields are built by a lambda. It must not run when no sink would receive the event.
  debug_event("vessik_exchange", "unseen", [&] {
    formatted = true;
    return std::vector<EventField>{};
  });
  EXPECT_FALSE(formatted);
}

TEST(EventLog, CapturingSinkKeepsItsOwnThreadsEventsAndRendersThem) {
  testing_support::CapturingEventSink sink;
  debug_event("vessik_exchange", "seen", [] {
    return std::vector<EventField>{{"tile", std::uint64_t{3}}, {"entry", std::string("(1, x)")}};
  });
  // The other thread's event must not appear in this capturing sink.
  std::thread other([] {
    debug_event("vessik_exchange", "other thread", [] { return std::vector<EventField>{}; });
  });
  other.join();
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_string(events[0]),
            "Event { target: \"vessik_exchange\", message: \"seen\", fields: [EventField { name: "
            "\"tile\", value: 3 }, EventField { name: \"entry\", value: \"(1, x)\" }] }");
  // `field` returns a pointer, null for a name the event does not carry.
  ASSERT_NE(events[0].field("tile"), nullptr);
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(EventLog, BuilderTextForm) {
  // A default builder shows no validation budget and nothing staged.
  EXPECT_EQ(to_string(PhaseProgramBuilder(2)),
            "PhaseProgramBuilder { tile_count: 2, validation_budget: None, staged: None }");
  EXPECT_EQ(to_string(PhaseProgramBuilder(0).with_validation_budget(7)),
            "PhaseProgramBuilder { tile_count: 0, validation_budget: Some(7), staged: None }");
}

}  // namespace
}  // namespace vessik_exchange
