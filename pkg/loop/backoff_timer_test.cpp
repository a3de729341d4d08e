/*
 * Tests BackoffTimer on a FakeClock, so each wait is checked to the nanosecond: the doubling
 * sequence and its cap, Reset, Stop, a Wait ended by done or by the timer, and the parent in each
 * log entry. Log lines are captured and reduced by TimerLines to the timer's own messages with
 * their timeout.
 */
#include "pkg/loop/backoff_timer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/logging.h"

namespace quorix::loop {
namespace {

using base::Millisecond;
using base::Nanosecond;
using base::Second;

// The messages and "timeout" fields that the backoff timer logged.
std::vector<std::string> TimerLines(const logging::CaptureLogs& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.Records()) {
    if (r.value("component", "") != "backoff_timer") continue;
    std::string line = r.value("msg", "");
    // The timeout field is added as text, giving lines such as "start 10ms".
    if (r.contains("timeout")) line += " " + r["timeout"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// TryRecv takes the expiry out of the queue, so a second check right after finds nothing.
bool Fired(const BackoffTimer& bt) { return bt.Chan().TryRecv().has_value(); }

TEST(BackoffTimer, WaitsGrowToTenPointTwoFourSecondsThenStayAtTen) {
  struct Step {
    base::Duration wait;
    const char* text;
  };
  const std::vector<Step> steps = {
      {10 * Millisecond, "10ms"},  {20 * Millisecond, "20ms"},   {40 * Millisecond, "40ms"},
      {80 * Millisecond, "80ms"},  {160 * Millisecond, "160ms"}, {320 * Millisecond, "320ms"},
      {640 * Millisecond, "640ms"}, {1280 * Millisecond, "1.28s"}, {2560 * Millisecond, "2.56s"},
      {5120 * Millisecond, "5.12s"}, {10240 * Millisecond, "10.24s"}, {10 * Second, "10s"},
      {10 * Second, "10s"},
  };
  logging::CaptureLogs cap;
  base::FakeClock clock;
  BackoffTimer bt(clock);
  std::vector<std::string> want;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    bt.Start(base::Context::Background());
    // One nanosecond short of the wait nothing has fired; the last nanosecond makes it fire, so
    // the wait is exact.
    clock.Advance(steps[i].wait - Nanosecond);
    EXPECT_FALSE(Fired(bt));
    clock.Advance(Nanosecond);
    ASSERT_EQ(bt.Chan().Len(), 1u);
    bt.Wait(base::Signal::Make());  // takes the expiry that is already there
    want.push_back(std::string("start ") + steps[i].text);
    want.push_back(std::string("expired after timeout ") + steps[i].text);
  }
  EXPECT_EQ(TimerLines(cap), want);
  // Every Wait here ended by the timer, so none is left armed.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(BackoffTimer, ResetStartsAgainAtTenMillisecondsAndKeepsTheTimer) {
  base::FakeClock clock;
  BackoffTimer bt(clock);
  for (int i = 0; i < 3; ++i) bt.Start(base::Context::Background());  // 10ms, 20ms, 40ms
  base::Chan<base::Time> ch = bt.Chan();
  // Only the wait goes back to zero; the timer armed for 40ms stays pending, as checked next.
  bt.Reset();
  EXPECT_EQ(bt.Chan(), ch);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // Reset leaves the armed timer alone
  bt.Start(base::Context::Background());
  EXPECT_EQ(bt.Chan(), ch);             // the same timer, re-armed
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // 10ms is enough because Start after Reset begins the sequence again.
  clock.Advance(10 * Millisecond);
  EXPECT_TRUE(Fired(bt));
}

TEST(BackoffTimer, WaitEndedByDoneForgetsTheTimer) {
  logging::CaptureLogs cap;
  base::FakeClock clock;
  BackoffTimer bt(clock);
  EXPECT_TRUE(bt.Chan().IsNull());
  bt.Start(base::Context::Background());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // done is closed before Wait and the fake clock never advances, so done wins.
  cancel();
  bt.Wait(ctx.Done());
  EXPECT_TRUE(bt.Chan().IsNull());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // No "expired" line: Wait logs only when the timer fired.
  EXPECT_EQ(TimerLines(cap), std::vector<std::string>{"start 10ms"});

  // The next Start makes a new timer with the next wait.
  bt.Start(base::Context::Background());
  EXPECT_FALSE(bt.Chan().IsNull());
  // Wait ended by done left duration_ at 10ms, so the new timer waits 20ms.
  clock.Advance(20 * Millisecond - Nanosecond);
  EXPECT_FALSE(Fired(bt));
  clock.Advance(Nanosecond);
  EXPECT_TRUE(Fired(bt));
}

TEST(BackoffTimer, WaitReturnsWhenDoneClosesWhileWaiting) {
  base::FakeClock clock;
  BackoffTimer bt(clock);
  bt.Start(base::Context::Background());
  base::Signal done = base::Signal::Make();
  // Whether Wait blocks first or sees done already closed, it returns and forgets the timer.
  base::Task waiter([&] { bt.Wait(done); });
  done.Close();
  waiter.Join();
  EXPECT_TRUE(bt.Chan().IsNull());
}

TEST(BackoffTimer, WaitIsWokenByTheTimer) {
  base::FakeClock clock;
  BackoffTimer bt(clock);
  bt.Start(base::Context::Background());
  base::Signal returned = base::Signal::Make();
  base::Signal never = base::Signal::Make();
  base::Task waiter([&] {
    bt.Wait(never);
    returned.Close();
  });
  clock.Advance(10 * Millisecond);
  // A real-time bound on the wake-up, for a timer that never wakes Wait.
  bool woken = returned.WaitFor(10 * Second);
  never.Close();  // lets a broken Wait end the test instead of hanging it
  waiter.Join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(bt.Chan().IsNull());  // a timer that fired is kept
}

TEST(BackoffTimer, Stop) {
  logging::CaptureLogs cap;
  base::FakeClock clock;
  BackoffTimer bt(clock);
  bt.Stop();  // no timer: nothing
  EXPECT_TRUE(TimerLines(cap).empty());

  // Armed: disarmed and logged.
  bt.Start(base::Context::Background());
  bt.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A full second later the disarmed timer still has not fired.
  clock.Advance(Second);
  EXPECT_FALSE(Fired(bt));
  EXPECT_FALSE(bt.Chan().IsNull());  // the timer object stays

  // Fired but not received: the expiry is taken out, nothing logged.
  bt.Start(base::Context::Background());
  // Stop does not touch the wait, so this Start arms 20ms, which the clock reaches exactly.
  clock.Advance(20 * Millisecond);
  ASSERT_EQ(bt.Chan().Len(), 1u);
  bt.Stop();
  EXPECT_EQ(bt.Chan().Len(), 0u);
  // Stop logs only when Timer::Stop returns true, which it did not for the timer that had already
  // fired.
  EXPECT_EQ(TimerLines(cap), (std::vector<std::string>{"start 10ms", "stop", "start 20ms"}));
}

TEST(BackoffTimer, LogEntryCarriesTheParentOfEachStart) {
  logging::CaptureLogs cap;
  base::FakeClock clock;
  BackoffTimer bt(clock);
  int owner1 = 0, owner2 = 0;
  // Each Start rebuilds the log entry from its context, so the two starts carry different parents.
  bt.Start(logging::NewChildContext(base::Context::Background(), logging::NewComponent("first", &owner1)));
  bt.Start(logging::NewChildContext(base::Context::Background(), logging::NewComponent("second", &owner2)));
  std::vector<std::string> parents;
  for (const auto& r : cap.Records()) {
    if (r.value("component", "") == "backoff_timer") parents.push_back(r.value("parent", ""));
  }
  EXPECT_EQ(parents, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace quorix::loop
