/*
 * Tests the process-wide application event channel. Events are posted from any thread and taken
 * off with try_receive, and the sink that install_event_sink registers is woken once per accepted
 * post. The first channel created in a process keeps the sending slot, so each story runs in its
 * own child through ChildStory::expect_story, and a failed CHECK ends that child with code 1. A
 * story installs the sink, creates a receiver, posts, pumps the loop with process_events_until and
 * then compares counters.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <thread>

#include "child_story.h"

// The channel's sending slot is filled once per process, so every test runs
// its story in a fresh child process.

namespace {

// std::get throws if the event is not a VideoHostKey; these stories only post keys where key_of is
// used.
std::uint32_t key_of(const AppEvent& event) { return std::get<VideoHostKey>(event).key; }

void post_key(std::uint32_t key) { post_app_event(VideoHostKey{key}); }

class EventChannel : public ChildStory {};

// A post before any channel is dropped without a wake-up. Once the first receiver exists, every
// post queues and wakes once, even after a second channel is created. After the receiver is
// destroyed, posts neither queue nor wake.
void drops_before_creation_and_after_close() {
  int wakeups = 0;
  install_event_sink([&] { ++wakeups; });

  post_key(1);  // before the channel exists: lost, no wake-up
  auto receiver = std::make_unique<AppEventReceiver>(create_app_event_channel());
  // Any pending wake-up would run here, so a zero count proves the early post queued none.
  QCoreApplication::processEvents();
  CHECK(wakeups == 0);
  CHECK(!receiver->try_receive());

  post_app_event(FirewallStatus{"detail", "Firewall-Freigabe aktiv. iPhone und iPad können verbinden.", true, 1, 1});
  post_key(2);
  auto first = receiver->try_receive();
  CHECK(first && std::get<FirewallStatus>(*first).detail == "detail" && std::get<FirewallStatus>(*first).allowed);
  // There were two posts since creation, so two wake-ups. The FirewallStatus comes out first
  // because events leave in posting order.
  CHECK(process_events_until([&] { return wakeups == 2; }));

  // A second channel does not take over the sending slot.
  AppEventReceiver second = create_app_event_channel();
  post_key(3);
  // Key 3 went to the first receiver's queue, not to this one.
  CHECK(!second.try_receive());

  post_key(4);
  receiver.reset();  // the application state is gone: queued events are discarded
  post_key(5);
  QCoreApplication::processEvents();
  // The count is 4: FirewallStatus and keys 2, 3 and 4. Key 5 came after the reset and woke
  // nothing.
  CHECK(wakeups == 4);
}

TEST_F(EventChannel, DropsBeforeCreationAndAfterClose) { expect_story(drops_before_creation_and_after_close); }

void burst_queues_one_wake_up_per_post_and_the_first_pump_drains_all() {
  AppEventReceiver receiver = create_app_event_channel();
  std::vector<int> drained_per_run;
  install_event_sink([&] {
    int drained = 0;
    while (receiver.try_receive()) ++drained;
    drained_per_run.push_back(drained);
  });
  // The producer is joined before pumping, so all ten events are queued before the first sink run
  // drains them; the other nine runs find nothing.
  std::thread([] {
    for (std::uint32_t key = 0; key < 10; ++key) post_key(key);
  }).join();
  CHECK(process_events_until([&] { return drained_per_run.size() == 10; }));
  CHECK(drained_per_run == std::vector<int>({10, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(EventChannel, BurstQueuesOneWakeUpPerPostAndTheFirstPumpDrainsAll) {
  expect_story(burst_queues_one_wake_up_per_post_and_the_first_pump_drains_all);
}

void many_producers_keep_their_order() {
  AppEventReceiver receiver = create_app_event_channel();
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kEvents = 2000;
  std::vector<std::uint32_t> next(kThreads, 0);
  std::uint32_t received = 0;
  int wakeups = 0;
  bool in_order = true;
  install_event_sink([&] {
    ++wakeups;
    while (auto event = receiver.try_receive()) {
      std::uint32_t key = key_of(*event);
      // Thread t posts keys t * 2000 + i. For key 4003, key / kEvents = 2 picks thread 2 and key %
      // kEvents = 3 must equal next[2]. Order is checked only within each thread; threads may
      // interleave.
      in_order = in_order && key % kEvents == next[key / kEvents]++;
      ++received;
    }
  });
  std::vector<std::thread> producers;
  for (std::uint32_t t = 0; t < kThreads; ++t)
    producers.emplace_back([t] {
      for (std::uint32_t i = 0; i < kEvents; ++i) post_key(t * kEvents + i);
    });
  for (auto& producer : producers) producer.join();
  // One wake-up per post: 8 * 2000 = 16000.
  CHECK(process_events_until([&] { return wakeups == static_cast<int>(kThreads * kEvents); }));
  CHECK(received == kThreads * kEvents);
  CHECK(in_order);
}

TEST_F(EventChannel, ManyProducersKeepTheirOrder) { expect_story(many_producers_keep_their_order); }

// Without a QCoreApplication the events still queue and can be received directly. The sink does
// not run on its own, so the one counted wake-up is the manual run_event_sink call.
void events_wait_while_there_is_no_event_loop() {
  AppEventReceiver receiver = create_app_event_channel();
  int wakeups = 0;
  install_event_sink([&] { ++wakeups; });
  post_app_event(SnapshotSaved{Result<std::filesystem::path>::fail("Datenträger voll")});
  post_app_event(FirewallSetupDone{std::int32_t{4}});
  auto snapshot = receiver.try_receive();
  CHECK(snapshot && std::get<SnapshotSaved>(*snapshot).result.error() == "Datenträger voll");
  auto setup = receiver.try_receive();
  CHECK(setup && std::get<std::int32_t>(std::get<FirewallSetupDone>(*setup).result) == 4);
  CHECK(!receiver.try_receive());
  run_event_sink();
  CHECK(wakeups == 1);
}

TEST_F(EventChannel, EventsWaitWhileThereIsNoEventLoop) {
  expect_story(events_wait_while_there_is_no_event_loop, false);
}

}  // namespace
