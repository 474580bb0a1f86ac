// The event queue: its ready signal follows what waits, the exit is the last word, a caller
// that stops pulling holds bounded memory without losing a session event, close() wakes a
// waiting thread.
#include "host/supervisor/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "driver_os.h"
#include "gamedetect_host.h"

namespace gamedetect::host {
namespace {

using std::chrono::milliseconds;

// Only kind is set; every other field is value-initialised by the designated initialiser.
HostEvent of_kind(int32_t kind) { return HostEvent{.kind = kind}; }

TEST(EventQueue, TheReadySignalIsSetExactlyWhileAnEventWaits) {
  EventQueue queue(ReadySignal::create());
  HostEvent out;
  // A zero timeout on an empty queue returns kTimeout at once instead of blocking.
  EXPECT_EQ(queue.pull(milliseconds(0), out), PullResult::kTimeout);
  EXPECT_FALSE(testing::wait_handle_ready(queue.ready_handle(), 0));
  queue.push(of_kind(GD_EVENT_STATE));
  queue.push(of_kind(GD_EVENT_DIAG));
  EXPECT_TRUE(testing::wait_handle_ready(queue.ready_handle(), 0));
  ASSERT_EQ(queue.pull(milliseconds(0), out), PullResult::kEvent);
  EXPECT_EQ(out.kind, GD_EVENT_STATE);
  // Still ready after one pull because the DIAG event remains; only the pull that empties the
  // queue clears the signal.
  EXPECT_TRUE(testing::wait_handle_ready(queue.ready_handle(), 0));
  ASSERT_EQ(queue.pull(milliseconds(0), out), PullResult::kEvent);
  EXPECT_FALSE(testing::wait_handle_ready(queue.ready_handle(), 0));
}

TEST(EventQueue, NothingComesAfterTheLastEventAndThenItEndsAtOnce) {
  EventQueue queue(ReadySignal::create());
  // true marks this push as the last, so the STATE pushed after it is dropped and never pulled.
  queue.push(of_kind(GD_EVENT_EXIT), true);
  queue.push(of_kind(GD_EVENT_STATE));
  HostEvent out;
  ASSERT_EQ(queue.pull(std::nullopt, out), PullResult::kEvent);
  EXPECT_EQ(out.kind, GD_EVENT_EXIT);
  // Even with no timeout this returns kEnded at once, instead of waiting for events that can no
  // longer come.
  EXPECT_EQ(queue.pull(std::nullopt, out), PullResult::kEnded);
  // Ready still: a caller's loop learns of the end without waiting.
  EXPECT_TRUE(testing::wait_handle_ready(queue.ready_handle(), 0));
}

TEST(EventQueue, ACallerThatStopsPullingLosesDiagLinesOnly) {
  EventQueue queue(ReadySignal::create());
  // Overfills by 100 DIAG events before the two session events arrive, so the queue is already at
  // its limit when they are pushed.
  for (size_t i = 0; i < EventQueue::kMaxQueuedEvents + 100; ++i)
    queue.push(of_kind(GD_EVENT_DIAG));
  queue.push(of_kind(GD_EVENT_START));
  queue.push(of_kind(GD_EVENT_SAVE));
  size_t diags = 0;
  std::vector<int32_t> others;
  HostEvent out;
  // Stops on the first result other than kEvent, which for a drained queue is kTimeout.
  while (queue.pull(milliseconds(0), out) == PullResult::kEvent) {
    if (out.kind == GD_EVENT_DIAG)
      ++diags;
    else
      others.push_back(out.kind);
  }
  // Exactly 100 DIAG events were shed, while both session events survive in their order.
  EXPECT_EQ(diags, EventQueue::kMaxQueuedEvents);
  EXPECT_EQ(others, (std::vector<int32_t>{GD_EVENT_START, GD_EVENT_SAVE}));
}

TEST(EventQueue, CloseWakesTheWaitingThreadAndTurnsASecondOneAway) {
  EventQueue queue(ReadySignal::create());
  PullResult waited = PullResult::kTimeout;
  std::thread waiter([&] {
    HostEvent out;
    waited = queue.pull(std::nullopt, out);
  });
  HostEvent out;
  PullResult second = PullResult::kTimeout;
  // Spins on zero-timeout pulls until one reports kBusy, the sign that the waiter is now inside
  // its blocking pull.
  while ((second = queue.pull(milliseconds(0), out)) != PullResult::kBusy)
    std::this_thread::yield();
  queue.close();
  waiter.join();
  queue.wait_until_unused();
  EXPECT_EQ(waited, PullResult::kEnded);
  // After close, every pull ends at once, even one with no timeout.
  EXPECT_EQ(queue.pull(std::nullopt, out), PullResult::kEnded);
}

}  // namespace
}  // namespace gamedetect::host
