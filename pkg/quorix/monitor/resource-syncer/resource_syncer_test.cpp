/*
 * Tests the resource syncer and its control with a fake clock, a fake key-value client, scripted
 * random draws and real enumerate scripts written into a temporary directory. The fixture installs
 * a ScriptedRandom as the process-wide source in SetUp and restores the previous source in
 * TearDown; Draw swaps in a new one with the given values. Elapse waits until the syncer has a
 * timer pending, advances the clock, and then waits for a count of report outcomes in the captured
 * logs, so each step follows the syncer's own pace. Outbox decodes every message under node n1's
 * outbox prefix.
 */
#include "pkg/quorix/monitor/resource-syncer/resource_syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/config/global/fake_monitor.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/resource-syncer/random.h"
#include "pkg/quorix/monitor/runtime/testing.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::monitor::resource_syncer {
namespace {

using ::testing::ElementsAre;
using base::Minute;
using base::Second;
using config::global::ParamResourceSyncPeriod;

const base::Context kBg;

// Gives the drawn numbers in the order the test set them (0 once they run out) and records the
// bound of every draw.
class ScriptedRandom : public RandomSource {
 public:
  // The values go into a deque so each draw pops from the front.
  explicit ScriptedRandom(std::vector<int64_t> values) : values_(values.begin(), values.end()) {}
  void Seed(uint64_t) override {}
  int64_t Intn(int64_t n) override {
    base::MutexLock lk(mu_);
    bounds_.push_back(n);
    // Once the scripted values run out, every draw is 0: the initial delay is then exactly one
    // minute and each periodic wait is the bare period.
    if (values_.empty()) return 0;
    int64_t v = values_.front();
    values_.pop_front();
    return v;
  }
  std::vector<int64_t> Bounds() {
    base::MutexLock lk(mu_);
    return bounds_;
  }

 private:
  base::Mutex mu_;
  std::deque<int64_t> values_ GUARDED_BY(mu_);
  std::vector<int64_t> bounds_ GUARDED_BY(mu_);
};

// A client whose outbox writes fail.
class NoOutboxClient : public keyvalue::fake::Client {
 public:
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts) override {
    // Only outbox keys fail; other writes still go through, so the report fails at its last step.
    if (key.starts_with(kvclient::OutboxPrefix)) return base::NewError("outbox is read-only");
    return keyvalue::fake::Client::Put(ctx, key, value, opts);
  }
};

int Count(const logging::CaptureLogs& logs, const std::string& msg) {
  int n = 0;
  // Counts only records from the resource_syncer component, since messages such as "start" and
  // "stop" are generic.
  for (const auto& r : logs.Records()) n += r.value("msg", "") == msg && r.value("component", "") == "resource_syncer";
  return n;
}

std::vector<std::string> Fields(const logging::CaptureLogs& logs, const std::string& msg, const std::string& field) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    // Unlike Count, this matches records from every component.
    if (r.value("msg", "") == msg) out.push_back(r.value(field, ""));
  }
  return out;
}

class ResourceSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_->SetNode("n1", "10.0.0.1");
    // The previous source is kept so that TearDown restores it for later tests in the process.
    prevRandom_ = SetRandomSource(random_);
  }
  void TearDown() override { SetRandomSource(prevRandom_); }
  void Enumerate(const std::string& script) { tmp_.WriteExecutable("enumerate", "#!/bin/sh\n" + script); }
  void Draw(std::vector<int64_t> values) {
    random_ = std::make_shared<ScriptedRandom>(std::move(values));
    SetRandomSource(random_);
  }
  // The resource lists in the node's outbox.
  std::vector<proto::OutboxMessage> Outbox(keyvalue::Interface& client) {
    auto r = client.Get(kBg, kvclient::KeyGen{"n1"}.OutboxKey() + "/", {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    std::vector<proto::OutboxMessage> out;
    for (const auto& kv : r->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(kv.Value, m));
      out.push_back(m);
    }
    return out;
  }
  // Moves the clock by d once the syncer waits, and waits for its next report or failure.
  void Elapse(base::Duration d, const logging::CaptureLogs& logs, int reports) {
    // Waiting for a pending timer first makes sure the syncer has begun its wait, so the advance
    // cannot come before the timer exists.
    ASSERT_TRUE(fake_.WaitForTimers(1));
    fake_.Advance(d);
    // Every outcome of report counts, whether a success or one of its three failures, so reports
    // is a running total across calls.
    ASSERT_TRUE(logs.WaitFor([&](const auto& recs) {
      int n = 0;
      for (const auto& r : recs) {
        const std::string msg = r.value("msg", "");
        n += msg == "successfully sent periodic report on registered resources" ||
             msg == "failed to enumerate resource" || msg == "failed to load cluster state" ||
             msg == "failed to send the list of resources";
      }
      return n >= reports;
    }));
  }

  base::FakeClock fake_;
  base::testing::TempDir tmp_{"quorix-syncer"};
  const std::string dir_ = tmp_.path();
  std::shared_ptr<keyvalue::fake::Client> client_ = keyvalue::fake::NewClient();
  // Holds no values, so unless a test calls Draw, every draw is 0.
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>(std::vector<int64_t>{});
  std::shared_ptr<RandomSource> prevRandom_;
};

TEST_F(ResourceSyncerTest, ReportsWhatEnumerateListsAfterWholeMinutes) {
  // Each record is three lines: priority, id and path. The empty priority line gives ct-2 priority
  // 0, and its path keeps the space.
  Enumerate("printf '5\\nvm1\\n/data/vm-1\\n\\nct-2\\n/data/ct 2\\n'\n");
  scripting::DirRunner scripts(dir_);
  // Gives a 3-minute initial delay, then 600 s plus 4 minutes for 14 minutes, then 600 s plus 9
  // minutes for 19 minutes.
  Draw({2, 4, 9});
  logging::CaptureLogs logs;
  auto s = NewWithClockAndScripts(kBg, client_, 600 * Second, fake_, scripts);
  Elapse(3 * Minute, logs, 1);
  auto msgs = Outbox(*client_);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Type, "resource_list");
  // No state was stored, so the expected capabilities are those a new cluster state yields.
  EXPECT_TRUE(msgs[0].Capabilities.Equal(proto::CurrentCapabilities().Intersection(proto::NewClusterState().Capabilities)));
  ASSERT_TRUE(msgs[0].Data.ResourceList);
  const proto::Resources& res = msgs[0].Data.ResourceList->Resources;
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res.at("vm1").Priority, 5);
  EXPECT_EQ(res.at("vm1").Path, "/data/vm-1");
  EXPECT_EQ(res.at("ct-2").Priority, 0);
  EXPECT_EQ(res.at("ct-2").Path, "/data/ct 2");

  Elapse(14 * Minute, logs, 2);  // the period plus 4 random minutes
  EXPECT_EQ(Outbox(*client_).size(), 2u);
  s->Stop();
  EXPECT_THAT(Fields(logs, "wait for initial delay to elapse", "delay"), ElementsAre("3m0s"));
  EXPECT_THAT(Fields(logs, "wait for periodic delay to elapse", "delay"), ElementsAre("14m0s", "19m0s"));
  // Three draws, each of bound 10: one for the initial delay and one for each periodic wait.
  EXPECT_THAT(random_->Bounds(), ElementsAre(10, 10, 10));
  std::string listed;
  for (const auto& r : logs.Records()) {
    if (r.value("msg", "") == "enumerate registered resources") listed = r["resources"].dump();
  }
  // Priority 0 is left out of the logged form of ct-2.
  EXPECT_EQ(listed, R"({"ct-2":{"path":"/data/ct 2"},"vm1":{"path":"/data/vm-1","priority":5}})");
  EXPECT_EQ(Count(logs, "stop"), 1);
}

// Runs the scripts of a directory, and calls `first` before each "enumerate" run.
class EnumerateHook : public scripting::Interface {
 public:
  EnumerateHook(std::string dir, std::function<void()> first) : inner_(std::move(dir)), first_(std::move(first)) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<scripting::Op>& ops) override {
    // first_ runs before the scripts, so a state written there lands between the syncer's read and
    // the list it sends.
    if (name == "enumerate") first_();
    return inner_.RunAll(ctx, name, ops);
  }

 private:
  scripting::DirRunner inner_;
  std::function<void()> first_;
};

// The list names the state read before "enumerate" ran, not one written while it ran: what
// reached the node meanwhile may be missing from the list.
TEST_F(ResourceSyncerTest, ListCarriesTheGenerationOfTheStateReadBeforeEnumerate) {
  Enumerate("printf '\\nvm-1\\n/p\\n'\n");
  const auto generation = [&] {
    auto r = client_->Get(kBg, kvclient::StateKey);
    // The generation of the stored state key, or 0 when no state is stored.
    return r && !r->Kvs.empty() ? r->Kvs[0].Generation : 0;
  };
  // Stored before the syncer starts, so the report's read finds a state with a known generation.
  ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, proto::NewClusterState()));
  const uint64_t read = generation();
  uint64_t during = 0;
  EnumerateHook scripts(dir_, [&] {
    ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, proto::NewClusterState()));
    during = generation();
  });
  logging::CaptureLogs logs;
  auto s = NewWithClockAndScripts(kBg, client_, 600 * Second, fake_, scripts);
  Elapse(Minute, logs, 1);
  s->Stop();
  auto msgs = Outbox(*client_);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].Data.ResourceList);
  EXPECT_THAT(msgs[0].Data.ResourceList->Resources, ::testing::SizeIs(1));
  EXPECT_GT(during, read);
  // The list carries the earlier generation even though a newer state existed when it was written.
  EXPECT_EQ(msgs[0].Data.ResourceList->Generation, read);
}

TEST_F(ResourceSyncerTest, NewPeriodAppliesFromTheNextWait) {
  Enumerate("true\n");
  scripting::DirRunner scripts(dir_);
  logging::CaptureLogs logs;
  auto s = NewWithClockAndScripts(kBg, client_, 600 * Second, fake_, scripts);
  ASSERT_TRUE(fake_.WaitForTimers(1));
  // Set during the initial delay, this is the period the first periodic wait uses: 1200 s and a
  // draw of 0 give 20 minutes.
  s->SetPeriod(1200 * Second);  // during the initial delay
  Elapse(Minute, logs, 1);
  ASSERT_TRUE(fake_.WaitForTimers(1));
  s->SetPeriod(300 * Second);  // during a periodic wait: it keeps its length
  fake_.Advance(5 * Minute);
  // The 20-minute wait already running keeps its length, so 5 plus 15 minutes end it; only the
  // wait after it uses 300 s, giving 5 minutes.
  Elapse(15 * Minute, logs, 2);
  s->Stop();
  EXPECT_THAT(Fields(logs, "set sync period", "period"), ElementsAre("20m0s", "5m0s"));
  EXPECT_THAT(Fields(logs, "wait for periodic delay to elapse", "delay"), ElementsAre("20m0s", "5m0s"));
  EXPECT_EQ(Outbox(*client_).size(), 2u) << "an empty list is reported too";
}

TEST_F(ResourceSyncerTest, FailedReportIsLoggedAndWaitsForTheNextPeriod) {
  struct Case {
    const char* name;
    std::string script;
    bool badState;
    bool noOutbox;
    const char* msg;
  } cases[] = {
      {"enumeration fails", "exit 3\n", false, false, "failed to enumerate resource"},
      {"list ends in an incomplete record", "printf '1\\nvm-a\\n/pa\\n1\\nvm-x\\n'\n", false, false,
       "failed to enumerate resource"},
      {"an id listed twice", "printf '1\\nvm-a\\n/pa\\n1\\nvm-a\\n/pb\\n'\n", false, false,
       "failed to enumerate resource"},
      {"state cannot be read", "true\n", true, false, "failed to load cluster state"},
      {"outbox write fails", "true\n", false, true, "failed to send the list of resources"},
  };
  // Each case has its own client and logs but shares the fake clock and random source. Draws of 0
  // make waits of 1 and then 10 minutes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enumerate(c.script);
    scripting::DirRunner scripts(dir_);
    std::shared_ptr<keyvalue::fake::Client> client = keyvalue::fake::NewClient();
    if (c.noOutbox) client = std::make_shared<NoOutboxClient>();
    client->SetNode("n1", "");
    if (c.badState) {
      // A value that cannot be decoded as a state makes the report's state read fail.
      ASSERT_FALSE(client->Put(kBg, kvclient::StateKey, "not a state"));
    }
    logging::CaptureLogs logs;
    auto s = NewWithClockAndScripts(kBg, client, 600 * Second, fake_, scripts);
    Elapse(Minute, logs, 1);
    Elapse(10 * Minute, logs, 2);
    s->Stop();
    int errors = 0;
    for (const auto& r : logs.Records()) {
      if (r.value("msg", "") == c.msg) {
        ++errors;
        EXPECT_EQ(r["level"], "error");
        EXPECT_FALSE(r.value("error", "").empty());
      }
    }
    EXPECT_EQ(errors, 2) << "one per period, no retry in between";
    EXPECT_TRUE(Outbox(*client).empty());
    EXPECT_EQ(Count(logs, "successfully sent periodic report on registered resources"), 0);
  }
}

TEST_F(ResourceSyncerTest, StopDuringTheInitialDelay) {
  Enumerate("true\n");
  scripting::DirRunner scripts(dir_);
  logging::CaptureLogs logs;
  auto s = NewWithClockAndScripts(kBg, client_, 600 * Second, fake_, scripts);
  ASSERT_TRUE(fake_.WaitForTimers(1));
  s->Stop();
  EXPECT_EQ(Count(logs, "stop"), 1);
  EXPECT_TRUE(Outbox(*client_).empty());
  EXPECT_EQ(fake_.PendingTimers(), 0u) << "the delay's timer is given back";
}

// Runs the control on a task of its own until the test ends it.
class Control {
 public:
  Control(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf, base::Clock& clock,
          scripting::Interface& scripts) {
    auto [ctx, cancel] = base::WithCancel(kBg);
    cancel_ = cancel;
    // The monitor, clock and scripts are captured by reference and must outlive the task; End
    // joins it.
    task_.Start([=, &conf, &clock, &scripts] { RunControl(ctx, client, conf, clock, scripts); });
  }
  ~Control() { End(); }
  void End() {
    // Cancelling makes RunControl stop its syncer, unsubscribe and return; Join waits for that to
    // finish.
    cancel_();
    task_.Join();
  }

 private:
  base::CancelFunc cancel_;
  base::Task task_;
};

TEST_F(ResourceSyncerTest, ControlKeepsASyncerExactlyWhileThePeriodIsSet) {
  Enumerate("true\n");
  scripting::DirRunner scripts(dir_);
  config::global::testing::FakeMonitor conf;
  logging::CaptureLogs logs;
  Control control(client_, conf, fake_, scripts);
  // Period 0: no syncer. Then 300: a syncer; 600: its new period; 0: stopped; 300: a new one.
  conf.Set(ParamResourceSyncPeriod, 300);
  // The syncer logs "start" under its component when it is made, which shows the change from 0 to
  // 300 was applied.
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("msg", "") == "start" && r.value("component", "") == "resource_syncer") return true;
    }
    return false;
  }));
  conf.Set(ParamResourceSyncPeriod, 600);
  ASSERT_TRUE(logs.WaitForMsg("set sync period"));
  conf.Set(ParamResourceSyncPeriod, 0);
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("msg", "") == "stop" && r.value("component", "") == "resource_syncer") return true;
    }
    return false;
  }));
  // The stopped syncer left no timer pending.
  EXPECT_EQ(fake_.PendingTimers(), 0u);
  conf.Set(ParamResourceSyncPeriod, 300);
  ASSERT_TRUE(fake_.WaitForTimers(1));
  control.End();
  EXPECT_EQ(Count(logs, "start"), 2);
  EXPECT_EQ(Count(logs, "stop"), 2);
  // Only the change from 300 to 600 retunes a syncer; the other changes make or stop one.
  EXPECT_THAT(Fields(logs, "set sync period", "period"), ElementsAre("10m0s"));
  EXPECT_EQ(conf.Subscribers(), 0u);
  EXPECT_EQ(fake_.PendingTimers(), 0u);
}

TEST_F(ResourceSyncerTest, ControlDoesNotMissAChangeRightAfterItsRead) {
  Enumerate("true\n");
  scripting::DirRunner scripts(dir_);
  config::global::testing::FakeMonitor conf;
  // The first read sees 0 and the value becomes 300 just after it; the subscription must still
  // deliver that change.
  conf.SetAfterReads(ParamResourceSyncPeriod, {300});  // read 0, then 300
  logging::CaptureLogs logs;
  Control control(client_, conf, fake_, scripts);
  EXPECT_TRUE(fake_.WaitForTimers(1)) << "a syncer for the period of 300 s";
  // A change event that repeats the period in force (as when the change landed between the
  // subscription and the read) changes nothing.
  conf.Set(ParamResourceSyncPeriod, 300);
  conf.Set(ParamResourceSyncPeriod, 600);
  ASSERT_TRUE(logs.WaitForMsg("set sync period"));
  control.End();
  // A single start shows that the repeated 300 did not make a second syncer.
  EXPECT_EQ(Count(logs, "start"), 1);
  EXPECT_THAT(Fields(logs, "set sync period", "period"), ElementsAre("10m0s"));
}

TEST(RandomTest, SeededGeneratorRepeatsItsDraws) {
  // Null installs a fresh default generator; prev is put back at the end so other tests keep their
  // source.
  auto prev = SetRandomSource(nullptr);
  auto draw = [] {
    std::vector<int64_t> v;
    for (int i = 0; i < 20; ++i) v.push_back(RandomIntn(PeriodicSpread));
    return v;
  };
  // Reseeding with the same value must give the same 20 draws.
  SeedRandom(42);
  auto first = draw();
  SeedRandom(42);
  EXPECT_EQ(draw(), first);
  for (int64_t v : first) {
    EXPECT_GE(v, 0);
    EXPECT_LT(v, PeriodicSpread);
  }
  SetRandomSource(prev);
}

}  // namespace
}  // namespace quorix::monitor::resource_syncer
