#include "pkg/quorix/monitor/watchdog/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/config/global/fake_monitor.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/runtime/testing.h"
#include "pkg/scripting/fake_runner.h"

namespace quorix::monitor::watchdog {
namespace {

using ::testing::ElementsAre;
using base::Duration;
using base::Second;
using config::global::ParamWatchdogTimeout;
using runtime::testing::RecvWithin;
using scripting::testing::FakeRunner;

const base::Context kBg;
constexpr Duration T = 10 * Second;
constexpr Duration Third = Duration(3333333333);

// The in-memory client whose cluster-status probe answers, fails or hangs as the test says. Each
// probe is recorded with the fake time at which it was made.
class ProbeClient : public keyvalue::fake::Client {
 public:
  enum Mode { kAnswer, kFail, kHang };
  explicit ProbeClient(base::Clock& clock) : clock_(clock) {}

  void SetMode(Mode m) {
    base::MutexLock lk(mu_);
    mode_ = m;
    release_.Close();
    release_ = base::Signal::Make();
  }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    Mode m;
    base::Signal release;
    {
      // A probe the test has seen answers in the mode set before it was seen.
      base::MutexLock lk(mu_);
      probes.TrySend(clock_.Now());
      m = mode_;
      release = release_;
    }
    for (;;) {
      if (m == kAnswer) return keyvalue::ClusterStatus{};
      if (m == kFail) return base::Fail(base::NewError("no answer"));
      base::Select().OnSignal(release).Done(ctx).Wait();
      if (ctx.IsDone()) return base::Fail(ctx.Err());
      base::MutexLock lk(mu_);
      m = mode_;
      release = release_;
    }
  }

  base::Chan<base::Time> probes{4096};

 private:
  base::Clock& clock_;
  base::Mutex mu_;
  Mode mode_ GUARDED_BY(mu_) = kAnswer;
  base::Signal release_ GUARDED_BY(mu_) = base::Signal::Make();
};

// The fake clock, telling the test about every timer armed: the tasks arm them in their own time,
// and the test moves the clock only once the timers it expects are armed.
class RecordingClock : public base::Clock {
 public:
  explicit RecordingClock(base::FakeClock& fake) : fake_(fake) {}
  base::Time Now() const override { return fake_.Now(); }
  Duration Monotonic() const override { return fake_.Monotonic(); }
  std::unique_ptr<base::Timer> NewTimer(Duration d) override {
    auto t = fake_.NewTimer(d);
    base::MutexLock lk(mu_);
    ++arms_[d];
    cv_.NotifyAll();
    return t;
  }
  base::Chan<base::Time> After(Duration d) override { return fake_.After(d); }

  // Waits (at most 10 s of real time) until at least n timers of d were armed.
  bool WaitForArms(Duration d, int n) {
    const auto deadline = base::DeadlineAfter(std::chrono::seconds(10));
    base::MutexLock lk(mu_);
    while (arms_[d] < n && cv_.WaitUntil(mu_, deadline)) {
    }
    return arms_[d] >= n;
  }
  int Arms(Duration d) {
    base::MutexLock lk(mu_);
    return arms_[d];
  }

 private:
  base::FakeClock& fake_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<Duration, int> arms_ GUARDED_BY(mu_);
};

int Count(const logging::CaptureLogs& logs, const std::string& msg, const std::string& level,
          const std::string& timeout) {
  int n = 0;
  for (const auto& r : logs.Records()) {
    n += r.value("msg", "") == msg && r["level"] == level && r.value("timeout", "") == timeout;
  }
  return n;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void Start() {
    wd_ = NewWithClockAndScripts(client_, conf_, clock_, scripts_);
    wd_->Start(kBg);
  }
  void TearDown() override {
    if (wd_) wd_->Stop();
    EXPECT_EQ(conf_.Subscribers(), 0u) << "every subscription is given back";
  }
  // The time of the next probe, as an offset from the start.
  Duration NextProbe() {
    auto t = RecvWithin(client_->probes);
    return t ? t->Sub(t0_) : Duration(-1);
  }
  // The next script run; its time as an offset from the start.
  FakeRunner::Run NextRun() {
    FakeRunner::Run none;
    none.name = "none within 10s";
    return RecvWithin(scripts_.runs).value_or(none);
  }
  Duration Offset(const FakeRunner::Run& r) { return r.at.Sub(t0_); }
  // Waits (at most 10 s) until the prober and the fencer have both subscribed to the time-out and
  // read it, so that a change made next reaches both as a change and only as that.
  bool WaitForSubscribers() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (conf_.Subscribers() < 2 || conf_.Reads() < 2) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  base::FakeClock fake_;
  RecordingClock clock_{fake_};
  const base::Time t0_ = fake_.Now();
  std::shared_ptr<ProbeClient> client_ = std::make_shared<ProbeClient>(fake_);
  config::global::testing::FakeMonitor conf_;
  FakeRunner scripts_{fake_};
  std::unique_ptr<Watchdog> wd_;
};

TEST_F(WatchdogTest, StoreThatAnswersIsProbedEveryThirdOfTheTimeoutAndNeverFenced) {
  logging::CaptureLogs logs;
  Start();
  for (int k = 1; k <= 9; ++k) {
    // The prober waits after its k-th answer; the fencer took the k-th reset and re-armed.
    ASSERT_TRUE(clock_.WaitForArms(Third, k));
    ASSERT_TRUE(clock_.WaitForArms(T, k + 1));
    fake_.Advance(Third);
  }
  for (int k = 0; k <= 9; ++k) {
    EXPECT_EQ(NextProbe(), k * Third) << "probe " << k;
  }
  wd_->Stop();
  EXPECT_FALSE(scripts_.runs.TryRecv()) << "no fence while the store answers";
  EXPECT_TRUE(logs.WaitForMsg("stop"));
}

TEST_F(WatchdogTest, FenceAfterTheTimeoutRetryWhileItFailsAndUnfenceAfterTheGracePeriod) {
  logging::CaptureLogs logs;
  scripts_.Fail({base::NewError("fence script failed"), base::Error(), base::Error()});
  Start();
  ASSERT_TRUE(clock_.WaitForArms(Third, 1));
  ASSERT_TRUE(clock_.WaitForArms(T, 2));  // reset by the answer at 0
  client_->SetMode(ProbeClient::kHang);    // the store is gone right after that answer
  fake_.Advance(Third);
  EXPECT_EQ(NextProbe(), Duration(0));
  EXPECT_EQ(NextProbe(), Third);
  fake_.Advance(T - Third);
  auto fence = NextRun();
  EXPECT_EQ(fence.name, "fence");
  EXPECT_THAT(fence.env, ElementsAre("EVENT=FENCE"));
  EXPECT_TRUE(fence.executeAll);
  EXPECT_EQ(Offset(fence), T) << "T after the last answer";

  // The fence failed: tried again after another T.
  ASSERT_TRUE(clock_.WaitForArms(T, 3));
  fake_.Advance(T);
  fence = NextRun();
  EXPECT_THAT(fence.env, ElementsAre("EVENT=FENCE"));
  EXPECT_EQ(Offset(fence), 2 * T);

  // The store answers again: the grace period, then the unfence.
  client_->SetMode(ProbeClient::kAnswer);
  ASSERT_TRUE(logs.WaitForMsg("begin grace period after key-value store becomes available"));
  ASSERT_TRUE(clock_.WaitForArms(UnfenceGracePeriod, 4));
  fake_.Advance(UnfenceGracePeriod);
  auto unfence = NextRun();
  EXPECT_EQ(unfence.name, "fence");
  EXPECT_THAT(unfence.env, ElementsAre("EVENT=UNFENCE"));
  EXPECT_TRUE(unfence.executeAll);
  EXPECT_EQ(Offset(unfence), 2 * T + UnfenceGracePeriod);

  wd_->Stop();
  EXPECT_EQ(Count(logs, "fence node since the key-value store is unavailable", "warning", "10s"), 2);
  EXPECT_EQ(Count(logs, "begin grace period after key-value store becomes available", "info", "10s"), 1);
  EXPECT_EQ(Count(logs, "end grace period after key-value store becomes available", "info", "10s"), 1);
  EXPECT_FALSE(scripts_.runs.TryRecv());
}

// The unfence follows only a grace period throughout which the store answered: a failed query
// during it ends it, the node stays fenced, and the next answer begins a new one.
TEST_F(WatchdogTest, StoreLostAgainDuringTheGracePeriodDelaysTheUnfence) {
  logging::CaptureLogs logs;
  constexpr Duration kFirstBackoff = 10 * base::Millisecond;
  Start();
  ASSERT_TRUE(clock_.WaitForArms(Third, 1));
  ASSERT_TRUE(clock_.WaitForArms(T, 2));
  client_->SetMode(ProbeClient::kHang);
  fake_.Advance(T);
  EXPECT_THAT(NextRun().env, ElementsAre("EVENT=FENCE"));

  // The store answers at T: the grace period begins. It is lost again at T + T/3.
  const int thirds = clock_.Arms(Third);
  client_->SetMode(ProbeClient::kAnswer);
  ASSERT_TRUE(logs.WaitForMsg("begin grace period after key-value store becomes available"));
  ASSERT_TRUE(clock_.WaitForArms(Third, thirds + 1));
  client_->SetMode(ProbeClient::kFail);
  fake_.Advance(Third);
  ASSERT_TRUE(logs.WaitForMsg("grace period interrupted since the key-value store is unavailable again"));

  // It answers again after the first back-off: a new grace period, then the unfence.
  ASSERT_TRUE(clock_.WaitForArms(kFirstBackoff, 1));
  const int graces = clock_.Arms(UnfenceGracePeriod);
  client_->SetMode(ProbeClient::kAnswer);
  fake_.Advance(kFirstBackoff);
  ASSERT_TRUE(clock_.WaitForArms(UnfenceGracePeriod, graces + 1));
  fake_.Advance(UnfenceGracePeriod);
  auto unfence = NextRun();
  EXPECT_THAT(unfence.env, ElementsAre("EVENT=UNFENCE"));
  EXPECT_EQ(Offset(unfence), T + Third + kFirstBackoff + UnfenceGracePeriod) << "not at 2T, 10 s after the first answer";
  wd_->Stop();
  EXPECT_FALSE(scripts_.runs.TryRecv());
  EXPECT_EQ(Count(logs, "begin grace period after key-value store becomes available", "info", "10s"), 2);
  EXPECT_EQ(Count(logs, "grace period interrupted since the key-value store is unavailable again", "warning", "10s"), 1);
}

TEST_F(WatchdogTest, StopDuringTheGracePeriodDoesNotUnfence) {
  logging::CaptureLogs logs;
  Start();
  ASSERT_TRUE(clock_.WaitForArms(Third, 1));
  ASSERT_TRUE(clock_.WaitForArms(T, 2));
  client_->SetMode(ProbeClient::kHang);
  fake_.Advance(T);
  EXPECT_THAT(NextRun().env, ElementsAre("EVENT=FENCE"));
  client_->SetMode(ProbeClient::kAnswer);
  ASSERT_TRUE(logs.WaitForMsg("begin grace period after key-value store becomes available"));
  wd_->Stop();
  EXPECT_EQ(Count(logs, "grace period interrupted", "warning", "10s"), 1);
  EXPECT_FALSE(scripts_.runs.TryRecv()) << "no unfence";
}

TEST_F(WatchdogTest, ZeroTimeoutNeverFencesAndStillUnfences) {
  logging::CaptureLogs logs;
  conf_.SetQuietly(ParamWatchdogTimeout, 0);
  // The store never answers: the fencer's only cause to arm is a change of the time-out.
  client_->SetMode(ProbeClient::kHang);
  Start();
  EXPECT_EQ(NextProbe(), Duration(0));
  ASSERT_TRUE(WaitForSubscribers());
  fake_.Advance(base::Hour);
  // With a time-out again the fencer arms from the change on; a fence owed for the hour before
  // would be run at once.
  conf_.Set(ParamWatchdogTimeout, 10);
  ASSERT_TRUE(clock_.WaitForArms(T, 1));
  EXPECT_FALSE(scripts_.runs.TryRecv()) << "T = 0 never fences";
  fake_.Advance(T);
  auto fence = NextRun();
  EXPECT_THAT(fence.env, ElementsAre("EVENT=FENCE"));
  EXPECT_EQ(Offset(fence), base::Hour + T);

  // Fenced, then T = 0: the store's return still leads to the unfence.
  conf_.Set(ParamWatchdogTimeout, 0);
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    int n = 0;
    for (const auto& r : recs) n += r.value("msg", "") == "set timeout" && r.value("timeout", "") == "0s";
    return n >= 1;  // the fencer's; the prober hangs in its probe
  }));
  const int graces = clock_.Arms(UnfenceGracePeriod);
  client_->SetMode(ProbeClient::kAnswer);
  ASSERT_TRUE(clock_.WaitForArms(UnfenceGracePeriod, graces + 1));
  fake_.Advance(UnfenceGracePeriod);
  auto unfence = NextRun();
  EXPECT_THAT(unfence.env, ElementsAre("EVENT=UNFENCE"));
  EXPECT_EQ(Offset(unfence), base::Hour + T + UnfenceGracePeriod);
}

TEST_F(WatchdogTest, ChangedTimeoutTakesEffectAtTheNextPass) {
  logging::CaptureLogs logs;
  Start();
  ASSERT_TRUE(clock_.WaitForArms(T, 2));
  client_->SetMode(ProbeClient::kHang);
  conf_.Set(ParamWatchdogTimeout, 30);
  // The fencer arms 30 s at once; the prober leaves its wait and probes at once.
  ASSERT_TRUE(clock_.WaitForArms(30 * Second, 1));
  EXPECT_EQ(NextProbe(), Duration(0));
  EXPECT_EQ(NextProbe(), Duration(0));
  fake_.Advance(T);
  fake_.Advance(20 * Second);
  EXPECT_EQ(Offset(NextRun()), 30 * Second) << "no fence after the old 10 s";
  EXPECT_EQ(Count(logs, "set timeout", "debug", "30s"), 2) << "one record per task";
}

TEST_F(WatchdogTest, ChangeRightAfterReadingTheTimeoutIsNotMissed) {
  // Each read of WATCHDOG_TIMEOUT is followed at once by a change: 10 (read) -> 60 -> 90. A task
  // that subscribed only after its read would stay on a value before 90.
  conf_.SetAfterReads(ParamWatchdogTimeout, {60, 90});
  Start();
  EXPECT_TRUE(clock_.WaitForArms(90 * Second, 1)) << "the fencer follows to 90 s";
  EXPECT_TRUE(clock_.WaitForArms(30 * Second, 1)) << "the prober follows to 90 s";
}

TEST_F(WatchdogTest, StoredTimeoutArrivesAsAChangeOfTheDefault) {
  // The idle loop starts the watchdog before the configuration monitor: the watchdog reads the
  // default 10 s, then receives the stored 30 s as a change.
  proto::GlobalConfig stored;
  stored.Capabilities = proto::Capabilities{"basic"};
  stored.WatchdogTimeout = 30;
  ASSERT_FALSE(client_->Put(kBg, kvclient::ConfigKey, *kvclient::Marshal(stored)));
  auto monitor = config::global::NewMonitor();
  logging::CaptureLogs logs;
  wd_ = NewWithClockAndScripts(client_, *monitor, clock_, scripts_);
  wd_->Start(kBg);
  ASSERT_TRUE(clock_.WaitForArms(T, 1)) << "the fencer runs on the default";
  ASSERT_TRUE(clock_.WaitForArms(Third, 1)) << "the prober runs on the default";
  ASSERT_FALSE(monitor->Start(kBg, client_));
  EXPECT_TRUE(logs.WaitFor([](const auto& recs) {
    int n = 0;
    for (const auto& r : recs) n += r.value("msg", "") == "set timeout" && r.value("timeout", "") == "30s";
    return n == 2;
  }));
  wd_->Stop();
  monitor->Stop();
}

// The fencer's state outlives the watchdog: the idle loop and the daemon end their watchdog when
// the store's outage ends them, and the next one must neither lose a fence nor start the time-out
// over.
class WatchdogStateTest : public WatchdogTest {
 protected:
  void StartWithState() {
    wd_ = NewWithClockAndScripts(client_, conf_, clock_, scripts_);
    wd_->SetStateFile(state_);
    wd_->Start(kBg);
  }
  std::string State() { return base::ReadFile(state_).value_or("absent"); }

  base::testing::TempDir dir_;
  const std::string state_ = dir_ / "run/watchdog";  // the directory is made by the watchdog
};

TEST_F(WatchdogStateTest, NodeFencedBeforeARestartIsUnfencedOnceAfterIt) {
  logging::CaptureLogs logs;
  client_->SetMode(ProbeClient::kHang);
  StartWithState();
  ASSERT_TRUE(clock_.WaitForArms(T, 1));
  fake_.Advance(T);
  EXPECT_THAT(NextRun().env, ElementsAre("EVENT=FENCE"));
  // The fencer's next step shows that it is done with the fence (the prober hangs in its probe).
  conf_.Set(ParamWatchdogTimeout, 20);
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("msg", "") == "set timeout" && r.value("timeout", "") == "20s") return true;
    }
    return false;
  }));
  EXPECT_EQ(State(), "{\"fenced\":true,\"timeout\":10}\n") << "kept at once: a crash after the fence loses nothing";
  wd_->Stop();
  conf_.SetQuietly(ParamWatchdogTimeout, 10);
  struct stat st;
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The next watchdog starts fenced: the store's answer leads to the grace period and the unfence.
  client_->SetMode(ProbeClient::kAnswer);
  const int graces = clock_.Arms(UnfenceGracePeriod);  // the same length as T
  StartWithState();
  ASSERT_TRUE(clock_.WaitForArms(UnfenceGracePeriod, graces + 1));
  fake_.Advance(UnfenceGracePeriod);
  EXPECT_THAT(NextRun().env, ElementsAre("EVENT=UNFENCE"));
  ASSERT_TRUE(clock_.WaitForArms(T, 2)) << "armed again after the unfence";
  wd_->Stop();
  EXPECT_THAT(State(), ::testing::EndsWith("\"fenced\":false,\"timeout\":10}\n"));

  // And only once.
  const int armed = clock_.Arms(T);
  StartWithState();
  ASSERT_TRUE(clock_.WaitForArms(T, armed + 1)) << "reset by the first answer";
  wd_->Stop();
  EXPECT_FALSE(scripts_.runs.TryRecv());
  EXPECT_EQ(Count(logs, "begin grace period after key-value store becomes available", "info", "10s"), 1);
}

TEST_F(WatchdogStateTest, PendingFenceKeepsItsMomentAcrossARestart) {
  struct Case {
    const char* name;
    Duration down;  // between the stop of the first watchdog and the start of the next
    Duration wait;  // the next watchdog's first wait
  } cases[] = {
      {"restarted at once", Duration(0), 6 * Second},
      {"moment passed while stopped", 20 * Second, Third},
  };
  logging::CaptureLogs logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_);
    client_->SetMode(ProbeClient::kHang);
    const int armedT = clock_.Arms(T);
    StartWithState();
    ASSERT_TRUE(clock_.WaitForArms(T, armedT + 1));
    fake_.Advance(4 * Second);
    wd_->Stop();
    fake_.Advance(c.down);
    const base::Time restart = fake_.Now();
    const int armed = clock_.Arms(c.wait);
    StartWithState();
    ASSERT_TRUE(clock_.WaitForArms(c.wait, armed + 1));
    fake_.Advance(c.wait);
    auto fence = NextRun();
    EXPECT_THAT(fence.env, ElementsAre("EVENT=FENCE"));
    EXPECT_EQ(fence.at.Sub(restart), c.wait);
    wd_->Stop();
  }
}

TEST_F(WatchdogStateTest, PassedMomentDoesNotFenceWhenTheStoreAnswers) {
  logging::CaptureLogs logs;
  client_->SetMode(ProbeClient::kHang);
  StartWithState();
  ASSERT_TRUE(clock_.WaitForArms(T, 1));
  wd_->Stop();
  fake_.Advance(base::Hour);
  client_->SetMode(ProbeClient::kAnswer);
  StartWithState();
  // The fencer waits only a third of the time-out, but the first answer resets it before that
  // ends: a full time-out follows.
  ASSERT_TRUE(clock_.WaitForArms(Third, 2));  // the fencer's shortened wait, the prober's wait
  ASSERT_TRUE(clock_.WaitForArms(T, 2));
  fake_.Advance(Third);
  ASSERT_TRUE(clock_.WaitForArms(T, 3));
  wd_->Stop();
  EXPECT_FALSE(scripts_.runs.TryRecv());
  EXPECT_EQ(State(), fmt::format("{{\"deadline\":{},\"fenced\":false,\"timeout\":10}}\n", (fake_.Monotonic() + T).count()));
}

TEST_F(WatchdogStateTest, SavedTimeoutStandsInForTheMonitorOnlyWhenAsked) {
  // A watchdog that runs while the monitor cannot read the store (the monitor holds the default
  // 10 s) takes the time-out of the watchdog before it.
  struct Case {
    const char* name;
    uint64_t saved;
    bool useSaved;
    Duration fenceAfter;  // 0: never
  } cases[] = {
      {"saved 30 s", 30, true, 30 * Second},
      {"saved 0: fencing is off", 0, true, Duration(0)},
      {"the monitor's value when not asked", 30, false, T},
  };
  logging::CaptureLogs logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("run/watchdog", fmt::format("{{\"fenced\":false,\"timeout\":{}}}", c.saved));
    client_->SetMode(ProbeClient::kHang);
    const base::Time start = fake_.Now();
    const int runs = static_cast<int>(scripts_.runs.Len());
    const int armed = clock_.Arms(c.fenceAfter);  // before the start, which arms at once
    wd_ = NewWithClockAndScripts(client_, conf_, clock_, scripts_);
    wd_->SetStateFile(state_, c.useSaved);
    wd_->Start(kBg);
    if (c.fenceAfter == Duration(0)) {
      fake_.Advance(base::Hour);
      wd_->Stop();
      EXPECT_EQ(static_cast<int>(scripts_.runs.Len()), runs);
      EXPECT_THAT(State(), ::testing::HasSubstr("\"timeout\":0}"));
      continue;
    }
    ASSERT_TRUE(clock_.WaitForArms(c.fenceAfter, armed + 1));
    fake_.Advance(c.fenceAfter);
    EXPECT_EQ(NextRun().at.Sub(start), c.fenceAfter);
    wd_->Stop();
  }
}

TEST_F(WatchdogStateTest, UnreadableStateIsLoggedAndIgnored) {
  logging::CaptureLogs logs;
  std::filesystem::create_directories(dir_ / "run");
  dir_.Write("run/watchdog", "{\"fenced\":\"yes\"}");
  StartWithState();
  ASSERT_TRUE(clock_.WaitForArms(T, 2));
  wd_->Stop();
  EXPECT_TRUE(logs.WaitForMsg("failed to read the watchdog state"));
  EXPECT_FALSE(scripts_.runs.TryRecv()) << "not fenced, so nothing to unfence";
}

}  // namespace
}  // namespace quorix::monitor::watchdog
