/*
 * Tests of FakeClock expiry order, timer Stop and Reset, real-clock timers, and WaitGroup and
 * Signal. The fake-clock tests move time only through Advance, so expiry points are checked to the
 * millisecond without sleeping.
 */
#include "pkg/base/clock.h"

#include <gtest/gtest.h>

#include "pkg/base/task.h"
#include "pkg/base/waitgroup.h"

namespace quorix::base {
namespace {

TEST(FakeClockTest, TimersFireOnlyWhenTimeReachesThem) {
  FakeClock clock;
  Time start = clock.Now();
  auto early = clock.NewTimer(10 * Millisecond);
  auto late = clock.NewTimer(30 * Millisecond);
  EXPECT_EQ(clock.PendingTimers(), 2u);

  // 9 ms leaves the 10 ms timer one millisecond short.
  clock.Advance(9 * Millisecond);
  EXPECT_FALSE(early->C().TryRecv().has_value());
  clock.Advance(1 * Millisecond);
  auto fired = early->C().TryRecv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->Sub(start), 10 * Millisecond) << "a timer fires at its own expiry time";
  EXPECT_FALSE(late->C().TryRecv().has_value());

  clock.Advance(1 * Hour);
  EXPECT_EQ(late->C().TryRecv()->Sub(start), 30 * Millisecond);
  // Advance ends at its full target even though the last timer was due much earlier.
  EXPECT_EQ(clock.Now().Sub(start), 1 * Hour + 10 * Millisecond);
  EXPECT_EQ(clock.Monotonic(), 1 * Hour + 10 * Millisecond);
}

TEST(FakeClockTest, ResetAndStopNeverDeliverAStaleExpiry) {
  FakeClock clock;
  auto t = clock.NewTimer(10 * Millisecond);
  clock.Advance(10 * Millisecond);  // expired, value waiting in the channel
  t->Reset(50 * Millisecond);
  EXPECT_FALSE(t->C().TryRecv().has_value()) << "the expiry of the earlier arming was dropped";
  clock.Advance(49 * Millisecond);
  EXPECT_FALSE(t->C().TryRecv().has_value());
  clock.Advance(1 * Millisecond);
  EXPECT_TRUE(t->C().TryRecv().has_value());

  t->Reset(5 * Millisecond);
  // Reset armed the timer again, so the first Stop reports true and the second false.
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(1 * Second);
  EXPECT_FALSE(t->C().TryRecv().has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, WaitForTimersSeesAnotherTaskStartWaiting) {
  FakeClock clock;
  Chan<Time> fired(1);
  Task waiter([&] {
    Chan<Time> after = clock.After(1 * Second);
    fired.Send(*after.Recv());
  });
  // Waiting until After has armed its timer keeps Advance from running before the timer exists,
  // which would leave the waiter blocked.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1 * Second);
  EXPECT_TRUE(fired.Recv().has_value());
  waiter.Join();
}

TEST(RealClockTest, TimerDeliversAndStopDisarms) {
  auto t = RealClock().NewTimer(1 * Millisecond);
  EXPECT_TRUE(t->C().Recv().has_value());
  auto never = RealClock().NewTimer(1 * Hour);
  // The one-hour timer is still armed, so Stop returns true.
  EXPECT_TRUE(never->Stop());
  EXPECT_TRUE(RealClock().After(1 * Millisecond).Recv().has_value());
}

TEST(WaitGroupTest, AddWhileWaiting) {
  WaitGroup wg;
  wg.Add(1);
  Chan<int> step(0);
  Task worker([&] {
    wg.Add(1);  // adds while the main task may already wait
    step.Send(1);
    wg.Done();
    wg.Done();
  });
  step.Recv();
  wg.Wait();
  worker.Join();
  WaitGroup pending;
  pending.Add(1);
  // One Done is still owed, so the 1 ms wait times out.
  EXPECT_FALSE(pending.WaitFor(1 * Millisecond));
  pending.Done();
  EXPECT_TRUE(pending.WaitFor(1 * Millisecond));
}

TEST(SignalTest, ClosedOnceWaitedByMany) {
  Signal s = Signal::Make();
  EXPECT_FALSE(s.WaitFor(1 * Millisecond));
  std::vector<Task> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { s.Wait(); });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& w : waiters) w.Join();
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.WaitFor(0 * Second));
  // A default-constructed Signal is null.
  EXPECT_FALSE(Signal().WaitFor(1 * Millisecond)) << "a null signal never closes";
}

}  // namespace
}  // namespace quorix::base
