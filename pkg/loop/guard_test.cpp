/*
 * Drives a Guard over fake loops and a FakeClock to check the back-off sequence, the threshold
 * rule, the fatal filters, start failures, cancellation, the start/stop lifecycle and the log
 * records. FakeBuilder makes a FakeLoop per build, and each started loop sends its shared
 * LoopState on the builder's started queue. Tests push errors into that state's queue and move the
 * clock by hand. AwaitLoop also waits until the guard has asked for the new loop's error queue, so
 * a later clock move lands after the guard took its start time.
 */
#include "pkg/loop/guard.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/logging.h"

namespace quorix::loop {
namespace {

using base::Millisecond;
using base::Nanosecond;
using base::Second;

// What a test sees of one loop that the guard built and started.
struct LoopState {
  // Capacity 1, as Loop requires; a test's Send here wakes the guard's wait.
  base::Chan<base::Error> errorch{1};
  base::Context ctx;  // the context the guard started the loop with
  // Set by FakeLoop::Stop and read from the test thread, hence atomic.
  std::atomic<bool> stopped{false};
  // Closed when the guard first asks for the error queue, which it does only once it has
  // finished starting the loop (start time taken) and watches it.
  base::Signal watched = base::Signal::Make();
};

class FakeLoop : public Loop {
 public:
  FakeLoop(base::Error start_err, base::Chan<std::shared_ptr<LoopState>> started)
      : st_(std::make_shared<LoopState>()), start_err_(std::move(start_err)), started_(std::move(started)) {}
  base::Chan<base::Error> Error() const override {
    st_->watched.Close();
    return st_->errorch;
  }
  base::Error Start(const base::Context& ctx) override {
    // A queued failure returns before anything is sent, so a failed start shows no loop on
    // started.
    if (start_err_) return start_err_;
    st_->ctx = ctx;
    // Sent from inside Start, so a receiver can run before the guard has stored the loop or its
    // start time.
    started_.Send(st_);
    return {};
  }
  void Stop() override { st_->stopped = true; }

 private:
  std::shared_ptr<LoopState> st_;
  base::Error start_err_;
  base::Chan<std::shared_ptr<LoopState>> started_;
};

class FakeBuilder : public Builder {
 public:
  // Each build takes the oldest queued start error, if any. builds_ also counts builds whose start
  // fails.
  std::unique_ptr<Loop> Build() override {
    base::MutexLock lk(mu_);
    ++builds_;
    base::Error err;
    if (!start_errors_.empty()) {
      err = start_errors_.front();
      start_errors_.pop_front();
    }
    return std::make_unique<FakeLoop>(err, started);
  }
  // The loop of the next build fails to start with err.
  void FailNextStart(base::Error err) {
    base::MutexLock lk(mu_);
    start_errors_.push_back(std::move(err));
  }
  int builds() const {
    base::MutexLock lk(mu_);
    return builds_;
  }

  // Holds up to 64 started loops that no test has received yet.
  base::Chan<std::shared_ptr<LoopState>> started{64};  // every loop that started, in order

 private:
  mutable base::Mutex mu_;
  int builds_ GUARDED_BY(mu_) = 0;
  std::deque<base::Error> start_errors_ GUARDED_BY(mu_);
};

// The next value of ch. The deadline only keeps a broken guard from hanging the test run.
template <class T>
std::optional<T> Await(const base::Chan<T>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10 * Second);
  auto v = ch.Recv(ctx);
  cancel();
  return v;
}

// The next loop that the guard starts, once the guard watches it.
std::shared_ptr<LoopState> AwaitLoop(FakeBuilder& b) {
  // nullptr if no loop starts within 10s, or if the guard does not ask for its queue within a
  // further 10s.
  std::shared_ptr<LoopState> st = Await(b.started).value_or(nullptr);
  if (st && !st->watched.WaitFor(10 * Second)) return nullptr;
  return st;
}

class GuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<LoopState> NextLoop() { return AwaitLoop(*builder); }
  // Turns a missing report into a distinct error, so an Is check against the expected one fails.
  base::Error NextReport() { return Await(guard.Error()).value_or(base::NewError("no error reported")); }
  // TryRecv does not wait: true when no loop is queued right now.
  bool NoLoopStarted() { return !builder->started.TryRecv().has_value(); }

  // After a quick failure: no loop runs until exactly `wait` has passed, then a new one starts.
  std::shared_ptr<LoopState> RebuiltAfter(base::Duration wait) {
    // Waits until the back-off timer is registered, since sending the error alone does not mean
    // the guard has handled it.
    if (!clock.WaitForTimers(1)) return nullptr;
    // Example: for 10ms, the clock moves 9.999999ms here. No loop may have started and the one
    // timer must still be pending; then the last nanosecond fires it.
    clock.Advance(wait - Nanosecond);
    if (!NoLoopStarted() || clock.PendingTimers() != 1) return nullptr;
    clock.Advance(Nanosecond);
    return NextLoop();
  }

  logging::CaptureLogs cap;
  base::FakeClock clock;
  std::shared_ptr<FakeBuilder> builder = std::make_shared<FakeBuilder>();
  Guard guard{builder, clock};
};

TEST_F(GuardTest, QuickFailuresAreRebuiltAfterAGrowingBackoff) {
  // Thirteen waits, doubling from 10ms to 10.24s and then held at 10s.
  const std::vector<base::Duration> waits = {
      10 * Millisecond,  20 * Millisecond,  40 * Millisecond,  80 * Millisecond, 160 * Millisecond,
      320 * Millisecond, 640 * Millisecond, 1280 * Millisecond, 2560 * Millisecond,
      5120 * Millisecond, 10240 * Millisecond, 10 * Second, 10 * Second};
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  auto st = NextLoop();
  ASSERT_TRUE(st);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // Sent right after the loop starts, so each loop ran zero time and every failure counts as
    // quick.
    st->errorch.Send(base::NewError("boom"));
    auto next = RebuiltAfter(waits[i]);
    ASSERT_TRUE(next);
    EXPECT_TRUE(st->stopped);  // the failed instance is never restarted
    st = next;
  }
  // One build for the first loop plus one per failure, and no report was made.
  EXPECT_EQ(builder->builds(), static_cast<int>(waits.size()) + 1);
  EXPECT_FALSE(guard.Error().TryRecv().has_value());
  guard.Stop();
  EXPECT_TRUE(st->stopped);
}

TEST_F(GuardTest, ThresholdDecidesBetweenImmediateRebuildAndBackoff) {
  struct Case {
    base::Duration threshold;  // 0: the default of 1s
    base::Duration ran;
    bool immediate;
  };
  // The rule is elapsed < threshold: a run of exactly the threshold rebuilds at once, and one
  // nanosecond less backs off.
  const std::vector<Case> cases = {
      {base::Duration::zero(), Second, true},
      {base::Duration::zero(), 10 * Second, true},
      {base::Duration::zero(), Second - Nanosecond, false},
      {base::Duration::zero(), base::Duration::zero(), false},
      {5 * Second, 2 * Second, false},
      {5 * Second, 5 * Second, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    base::FakeClock clk;
    auto b = std::make_shared<FakeBuilder>();
    // A fresh clock, builder and guard per case, so no back-off state carries over.
    Guard g(b, clk);
    if (cases[i].threshold != base::Duration::zero()) {
      EXPECT_EQ(&g.AsyncErrorThreshold(cases[i].threshold), &g);
    }
    ASSERT_FALSE(g.Start(base::Context::Background()));
    auto st = AwaitLoop(*b);
    ASSERT_TRUE(st);
    clk.Advance(cases[i].ran);
    st->errorch.Send(base::NewError("boom"));
    if (cases[i].immediate) {
      // The clock is not moved here, so a loop appearing proves it was rebuilt without a timer.
      ASSERT_TRUE(AwaitLoop(*b));  // the fake clock does not move
      EXPECT_EQ(clk.PendingTimers(), 0u);
    } else {
      ASSERT_TRUE(clk.WaitForTimers(1));
      // A quick failure backs off by the first wait, 10ms.
      clk.Advance(10 * Millisecond - Nanosecond);
      EXPECT_FALSE(b->started.TryRecv().has_value());
      clk.Advance(Nanosecond);
      ASSERT_TRUE(AwaitLoop(*b));
    }
    g.Stop();
  }
}

// A loop may time something as it starts, and the clock may move on from there before its start
// returns: its run counts from the start itself.
TEST_F(GuardTest, RunCountsFromTheStartOfTheLoop) {
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  auto st = NextLoop();
  ASSERT_TRUE(st);
  clock.Advance(Second);
  st->errorch.Send(base::NewError("after a long run"));
  // Received from within FakeLoop::Start on the guard's task, possibly before StartLoop returns.
  // The advance below must still count toward this loop's run.
  st = Await(builder->started).value_or(nullptr);  // seen from within its start, on the guard's task
  ASSERT_TRUE(st);
  clock.Advance(Second);
  st->errorch.Send(base::NewError("after a long run"));
  // Passes because the guard takes the start time before calling Loop::Start, so the second's
  // advance counts in full.
  EXPECT_TRUE(NextLoop()) << "rebuilt at once";
  EXPECT_EQ(clock.PendingTimers(), 0u) << "no back-off";
}

TEST_F(GuardTest, LongRunResetsTheBackoff) {
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  auto st = NextLoop();
  // After three quick failures, the next back-off would be 80ms.
  for (base::Duration wait : {10 * Millisecond, 20 * Millisecond, 40 * Millisecond}) {
    st->errorch.Send(base::NewError("quick"));
    st = RebuiltAfter(wait);
    ASSERT_TRUE(st);
  }
  // A 1s run reaches the default threshold, so this failure rebuilds at once and resets the
  // back-off.
  clock.Advance(Second);
  st->errorch.Send(base::NewError("after a long run"));
  st = NextLoop();  // at once
  ASSERT_TRUE(st);
  st->errorch.Send(base::NewError("quick again"));
  // Back to the first wait after the reset.
  st = RebuiltAfter(10 * Millisecond);
  ASSERT_TRUE(st);
  st->errorch.Send(base::NewError("quick again"));
  st = RebuiltAfter(20 * Millisecond);
  ASSERT_TRUE(st);
}

TEST_F(GuardTest, DefaultFilterAcceptsOnlyTheContextErrorsThemselves) {
  struct Case {
    const char* name;
    base::Error err;
    bool fatal;
  };
  // Only the two context error objects are fatal. The same text in a new error, or an error
  // wrapping one of them, is rebuilt.
  const std::vector<Case> cases = {
      {"canceled", base::Canceled(), true},
      {"deadline", base::DeadlineExceeded(), true},
      {"same text, other object", base::NewError("context canceled"), false},
      {"wrapped", base::Errorf("watch failed: {}", base::Canceled()), false},
      {"other", base::NewError("boom"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultFatalErrorFilter(c.err), c.fatal);

    base::FakeClock clk;
    auto b = std::make_shared<FakeBuilder>();
    Guard g(b, clk);
    ASSERT_FALSE(g.Start(base::Context::Background()));
    auto st = AwaitLoop(*b);
    ASSERT_TRUE(st);
    // With the clock at the threshold, a non-fatal error rebuilds without a timer to drive.
    clk.Advance(Second);  // a rebuild, if any, happens at once
    st->errorch.Send(c.err);
    if (c.fatal) {
      auto reported = Await(g.Error());
      ASSERT_TRUE(reported);
      EXPECT_TRUE(reported->Is(c.err));
      EXPECT_TRUE(st->stopped);
      g.Stop();
      // The fatal error ended the guard without a second build.
      EXPECT_EQ(b->builds(), 1);
      // The queue held only the one report that Await took.
      EXPECT_FALSE(g.Error().TryRecv().has_value());  // reported once
    } else {
      ASSERT_TRUE(AwaitLoop(*b));
      EXPECT_TRUE(st->stopped);
      EXPECT_FALSE(g.Error().TryRecv().has_value());
      g.Stop();
    }
  }
}

TEST_F(GuardTest, AddedFiltersAreAskedInOrderAfterTheDefault) {
  std::atomic<int> second_calls{0};
  // FatalAsyncErrors appends both lambdas after the default filter and returns the guard itself.
  Guard& same = guard.FatalAsyncErrors(
      [](const base::Error& e) { return e.text() == "fatal"; },
      [&](const base::Error&) {
        ++second_calls;
        return false;
      });
  EXPECT_EQ(&same, &guard);
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  auto st = NextLoop();
  st->errorch.Send(base::NewError("not fatal"));
  // A non-fatal error passes all three filters, so the counting filter runs once and a 10ms
  // back-off follows.
  st = RebuiltAfter(10 * Millisecond);
  ASSERT_TRUE(st);
  EXPECT_EQ(second_calls, 1);

  base::Error fatal = base::NewError("fatal");
  st->errorch.Send(fatal);
  EXPECT_TRUE(NextReport().Is(fatal));
  EXPECT_EQ(second_calls, 1);  // the first filter that accepts ends the search
  EXPECT_TRUE(st->stopped);
  guard.Stop();
  // The fatal error stopped the second loop without a third build.
  EXPECT_EQ(builder->builds(), 2);
}

TEST_F(GuardTest, FirstStartFailureIsReturnedAndNothingRuns) {
  base::Error err = base::NewError("cannot start");
  builder->FailNextStart(err);
  // The error from the first StartLoop comes back from Start itself.
  EXPECT_TRUE(guard.Start(base::Context::Background()).Is(err));
  EXPECT_TRUE(NoLoopStarted());
  // No supervising task ran, so nothing was put into the queue.
  EXPECT_FALSE(guard.Error().TryRecv().has_value());
  guard.Stop();

  // The guard stayed stopped, so it can be started again.
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  EXPECT_TRUE(NextLoop());
  EXPECT_EQ(builder->builds(), 2);
}

TEST_F(GuardTest, FailedRebuildEndsTheGuardWithItsError) {
  // Both rebuild paths: at once after a 1s run, or when the 10ms back-off fires.
  for (bool after_backoff : {false, true}) {
    SCOPED_TRACE(after_backoff);
    base::FakeClock clk;
    auto b = std::make_shared<FakeBuilder>();
    Guard g(b, clk);
    ASSERT_FALSE(g.Start(base::Context::Background()));
    auto st = AwaitLoop(*b);
    ASSERT_TRUE(st);
    base::Error err = base::NewError("rebuild failed");
    // Queued before the error, so the rebuild's start is the one that fails.
    b->FailNextStart(err);
    if (!after_backoff) clk.Advance(Second);
    st->errorch.Send(base::NewError("boom"));
    if (after_backoff) {
      ASSERT_TRUE(clk.WaitForTimers(1));
      clk.Advance(10 * Millisecond);
    }
    auto reported = Await(g.Error());
    ASSERT_TRUE(reported);
    EXPECT_TRUE(reported->Is(err));
    g.Stop();
    EXPECT_EQ(b->builds(), 2);
    // The failed rebuild sent nothing on started, and no further build was made.
    EXPECT_FALSE(b->started.TryRecv().has_value());
  }
}

TEST_F(GuardTest, CancelDuringBackoffLeavesNothingRunning) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(guard.Start(parent));
  auto st = NextLoop();
  st->errorch.Send(base::NewError("boom"));
  // The guard is now in a back-off with no loop running.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  // The parent's cancellation alone ends the supervising task.
  EXPECT_TRUE(cap.WaitFor([](const std::vector<nlohmann::json>& recs) {
    for (const auto& r : recs) {
      // Only the guard's own "stop" record counts; other components' records are ignored.
      if (r.value("component", "") == "loop_guard" && r.value("msg", "") == "stop") return true;
    }
    return false;
  }));
  guard.Stop();
  EXPECT_TRUE(st->stopped);
  // With the supervising task gone, moving the clock past any back-off starts no loop and makes no
  // build.
  clock.Advance(60 * Second);
  EXPECT_TRUE(NoLoopStarted());
  EXPECT_EQ(builder->builds(), 1);
  EXPECT_FALSE(guard.Error().TryRecv().has_value());
}

TEST_F(GuardTest, CancelWhileTheLoopRunsStopsItWithoutAReport) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(guard.Start(parent));
  auto st = NextLoop();
  cancel();
  // The loop's context derives from the parent through the guard's task group, so the parent's
  // cancel reaches it.
  EXPECT_TRUE(st->ctx.IsDone());
  guard.Stop();
  EXPECT_TRUE(st->stopped);
  EXPECT_FALSE(guard.Error().TryRecv().has_value());
}

TEST_F(GuardTest, StartAndStopLifecycle) {
  guard.Stop();  // never started: returns at once
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  auto first = NextLoop();
  base::Chan<base::Error> firstch = guard.Error();
  EXPECT_EQ(firstch.Cap(), 1u);
  ASSERT_FALSE(guard.Start(base::Context::Background()));  // already started: nothing
  EXPECT_EQ(builder->builds(), 1);

  guard.Stop();
  EXPECT_TRUE(first->stopped);
  // Stop cancels the context the loop was started with.
  EXPECT_TRUE(first->ctx.IsDone());
  guard.Stop();

  ASSERT_FALSE(guard.Start(base::Context::Background()));
  auto second = NextLoop();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ctx.IsDone());
  // Each Start makes a new error queue, so the first run's queue is not the second's.
  EXPECT_FALSE(guard.Error() == firstch);
  EXPECT_EQ(builder->builds(), 2);
}

TEST_F(GuardTest, StopAfterAReportedErrorReturns) {
  ASSERT_FALSE(guard.Start(base::Context::Background()));
  NextLoop()->errorch.Send(base::Canceled());
  EXPECT_TRUE(NextReport().Is(base::Canceled()));
  ASSERT_FALSE(guard.Start(base::Context::Background()));  // still marked started
  EXPECT_EQ(builder->builds(), 1);
  // The task ended after its report, and Stop still returns.
  guard.Stop();
}

TEST_F(GuardTest, LogLinesAndParentRecord) {
  int owner = 0;
  logging::Entry owner_log = logging::NewComponent("owner", &owner);
  // The guard's context is a child of owner_log's, so its init record names owner as parent.
  ASSERT_FALSE(guard.Start(logging::NewChildContext(base::Context::Background(), owner_log)));
  auto st = NextLoop();
  st->errorch.Send(base::NewError("boom"));
  st = RebuiltAfter(10 * Millisecond);
  ASSERT_TRUE(st);
  st->errorch.Send(base::DeadlineExceeded());
  EXPECT_TRUE(NextReport().Is(base::DeadlineExceeded()));
  guard.Stop();

  struct Line {
    std::string level, msg, error;
  };
  std::vector<Line> lines;
  std::string guard_id;
  for (const auto& r : cap.Records()) {
    if (r.value("component", "") != "loop_guard") continue;
    guard_id = r.value("instance_id", "");
    lines.push_back({r.value("level", ""), r.value("msg", ""), r.contains("error") ? r["error"].get<std::string>() : ""});
    if (lines.back().msg == "init") {
      EXPECT_EQ(r.value("parent", ""), "owner");
      EXPECT_EQ(r.value("parent_id", ""), owner_log.Field("instance_id")->Text());
    }
  }
  // Seven records in order: init and start from Start, the quick failure and the back-off restart,
  // the fatal deadline error, then stop from Supervise.
  const std::vector<Line> want = {
      {"debug", "init", ""},
      {"debug", "start", ""},
      {"debug", "detected error in the guarded loop", "boom"},
      {"debug", "restarting guarded loop after a back-off", ""},
      {"debug", "detected error in the guarded loop", "context deadline exceeded"},
      {"info", "terminating after having encountered a fatal async error", "context deadline exceeded"},
      {"debug", "stop", ""},
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].level, want[i].level) << i;
    EXPECT_EQ(lines[i].msg, want[i].msg) << i;
    EXPECT_EQ(lines[i].error, want[i].error) << i;
  }

  // Loops and the back-off timer name the guard as their parent.
  logging::Entry child = logging::SetParent(logging::Entry(), st->ctx);
  ASSERT_TRUE(child.Field("parent"));
  EXPECT_EQ(child.Field("parent")->Text(), "loop_guard");
  EXPECT_EQ(child.Field("parent_id")->Text(), guard_id);
  bool timer_logged = false;
  for (const auto& r : cap.Records()) {
    // The back-off timer logs under its own component and was started with the guard's context.
    if (r.value("component", "") == "backoff_timer") {
      timer_logged = true;
      EXPECT_EQ(r.value("parent", ""), "loop_guard");
      EXPECT_EQ(r.value("parent_id", ""), guard_id);
    }
  }
  EXPECT_TRUE(timer_logged);
}

}  // namespace
}  // namespace quorix::loop
