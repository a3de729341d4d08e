#include "pkg/quorix/monitor/active_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/master/cluster_state.h"
#include "pkg/quorix/monitor/runtime/testing.h"

namespace quorix::monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using keyvalue::Member;
using keyvalue::MemberStatusFollower;
using keyvalue::MemberStatusLeader;
using runtime::testing::RecvWithin;
using runtime::testing::withMsg;

using runtime::testing::kBg;

// How many master loops run at once, over all the builders that share it.
struct Running {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void Up() {
    int n = ++now;
    for (int m = max; n > m && !max.compare_exchange_weak(m, n);) {
    }
  }
  void Down() { --now; }
};

class StubBuilder;

// A master loop as far as the active loop can tell: it reads the stored cluster state at its start
// when given a client to read it with, reads the shared heartbeat watcher, ends with "error in
// heartbeat watcher" when the watcher fails, and shows the master metrics.
class StubMasterLoop : public loop::Loop {
 public:
  StubMasterLoop(StubBuilder* b, int id, std::shared_ptr<heartbeat::Watcher> w, base::Error start_err,
                 std::shared_ptr<keyvalue::KV> state)
      : b_(b), id_(id), w_(std::move(w)), startErr_(std::move(start_err)), state_(std::move(state)) {}
  ~StubMasterLoop() override { Stop(); }
  base::Chan<base::Error> Error() const override { return errorch_; }
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;
  // Ends the loop with err (as a failure of the real master loop would).
  void Fail(base::Error err) { errorch_.TrySend(std::move(err)); }

 private:
  StubBuilder* b_;
  int id_;
  std::shared_ptr<heartbeat::Watcher> w_;
  base::Error startErr_;
  std::shared_ptr<keyvalue::KV> state_;
  base::Chan<base::Error> errorch_{1};
  base::TaskGroup group_;
  bool started_ = false;
};

class StubBuilder : public master::MasterLoopBuilder {
 public:
  StubBuilder(instrumentation::Metrics& metrics, Running& running) : metrics(metrics), running(running) {}

  void SetClient(std::shared_ptr<keyvalue::Interface> c) override {
    base::MutexLock lk(mu);
    client = std::move(c);
  }
  void SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> w) override {
    base::MutexLock lk(mu);
    watcher = std::move(w);
  }
  std::unique_ptr<loop::Loop> Build() override {
    base::MutexLock lk(mu);
    base::Error err;
    if (!startErrors.empty()) {
      err = startErrors.front();
      startErrors.pop_front();
    }
    auto l = std::make_unique<StubMasterLoop>(this, ++built, watcher, err, stateReader);
    last = l.get();
    clients.push_back(client);
    watchers.push_back(watcher);
    return l;
  }
  // The loop built last (the running one while a master loop runs).
  void FailRunning(base::Error err) {
    base::MutexLock lk(mu);
    last->Fail(std::move(err));
  }
  std::shared_ptr<heartbeat::Watcher> WatcherOf(int id) {
    base::MutexLock lk(mu);
    return watchers.at(id - 1);
  }
  int Built() {
    base::MutexLock lk(mu);
    return built;
  }
  std::shared_ptr<keyvalue::Interface> ClientOf(int id) {
    base::MutexLock lk(mu);
    return clients.at(id - 1);
  }

  instrumentation::Metrics& metrics;
  Running& running;
  base::Chan<std::string> events{256};  // "start <id>", "stop <id>"

  base::Mutex mu;
  std::shared_ptr<keyvalue::Interface> client GUARDED_BY(mu);
  std::shared_ptr<heartbeat::Watcher> watcher GUARDED_BY(mu);
  std::deque<base::Error> startErrors GUARDED_BY(mu);  // the next loops fail to start with these
  std::shared_ptr<keyvalue::KV> stateReader GUARDED_BY(mu);  // the loops read the stored state with it
  int built GUARDED_BY(mu) = 0;
  StubMasterLoop* last GUARDED_BY(mu) = nullptr;
  std::vector<std::shared_ptr<keyvalue::Interface>> clients GUARDED_BY(mu);   // by loop id - 1
  std::vector<std::shared_ptr<heartbeat::Watcher>> watchers GUARDED_BY(mu);  // by loop id - 1
};

base::Error StubMasterLoop::Start(const base::Context& ctx) {
  if (startErr_) return startErr_;
  if (state_) {
    // As the master loop's start does: its error is returned unchanged.
    auto s = kvclient::cluster::LoadStoredState(ctx, *state_);
    if (!s) return s.error();
  }
  started_ = true;
  b_->running.Up();
  b_->metrics.SetLockoutStatus("none");
  b_->metrics.SetRegisteredResources({{"vm", 2}});
  b_->events.TrySend("start " + std::to_string(id_));
  group_.Start(ctx);
  group_.Go([this, ctx = group_.ctx(), ch = heartbeat::Chan(w_.get())] {
    for (;;) {
      auto r = ch.Receive(ctx);
      if (r.done()) return;
      if (r.closed() || !*r.value) {
        errorch_.Send(ctx, base::NewError("error in heartbeat watcher"));
        return;
      }
    }
  });
  return {};
}

void StubMasterLoop::Stop() {
  group_.Stop();
  if (started_) {
    started_ = false;
    b_->running.Down();
    b_->events.TrySend("stop " + std::to_string(id_));
  }
}

// The node's client: fixed storage-cluster settings, scripted key watches, failing member watches.
class NodeClient : public runtime::testing::MembersClient {
 public:
  keyvalue::config::Backend Config() override { return keyvalue::config::NewFendrakeKVBackend("c1"); }
};

// A master loop's own client; it tells whether it was closed.
class LocalClient : public keyvalue::fake::Client {
 public:
  explicit LocalClient(keyvalue::config::Backend s) : settings(std::move(s)) {}
  void Close() override { closed = true; }
  keyvalue::config::Backend settings;
  std::atomic<bool> closed{false};
};

std::string Expose(prometheus::Registry& r) { return prometheus::TextSerializer().Serialize(r.Collect()); }

Member M(const std::string& node, keyvalue::MemberStatus st, const std::string& endpoint) {
  return Member{{endpoint}, st, node};
}

class ActiveLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { client_->SetNode("a", "10.0.0.1"); }
  void TearDown() override {
    if (loop_) loop_->Stop();
    EXPECT_LE(running_.max, 1) << "two master loops ran at once";
  }

  ActiveLoopOptions Opts() {
    ActiveLoopOptions o;
    o.Clock = &clock_;
    o.Metrics = &metrics_;
    o.NewLocalClient = [this](const base::Context&, const keyvalue::config::Backend& s)
        -> base::Result<std::shared_ptr<keyvalue::Interface>> {
      if (factoryErr_) return base::Fail(factoryErr_);
      return std::make_shared<LocalClient>(s);
    };
    return o;
  }
  void StartLoop() {
    loop_ = NewActiveLoop(client_, builder_, Opts());
    ASSERT_FALSE(loop_->Start(kBg));
  }
  void Lead(const std::string& endpoint) {
    client_->SetMembers({M("b", MemberStatusFollower, "eb"), M("a", MemberStatusLeader, endpoint)});
  }
  void Follow() { client_->SetMembers({M("b", MemberStatusLeader, "eb"), M("a", MemberStatusFollower, "ea")}); }
  std::string NextEvent() { return RecvWithin(builder_->events).value_or("nothing within 10s"); }
  LocalClient& Local(int id) { return static_cast<LocalClient&>(*builder_->ClientOf(id)); }
  // Hands the heartbeat watcher key events of new nodes until three were taken. The watcher hands
  // its events over one at a time and waits until each is taken, and the active loop takes them
  // only while no master loop runs and between two status changes: so this returns once the loop
  // has finished with the last status change that left the node without a master loop.
  void DrainHeartbeats() {
    for (int i = 0; i < 3; ++i) {
      keyvalue::KeyWatchEvent ev;
      ev.Type = keyvalue::KeyPut;
      ev.KV = keyvalue::KeyValue{1, "/ha/client/n" + std::to_string(++hbNodes_) + "/1/heartbeat", "", {}, {}};
      auto [ctx, cancel] = base::WithTimeout(kBg, 10 * base::Second);
      EXPECT_TRUE(client_->events.Send(ctx, ev)) << "the heartbeat watcher is not drained";
      cancel();
    }
  }
  // The value of the stored cluster state, which the master loops read at their start.
  void PutState(const std::string& value) {
    {
      base::MutexLock lk(builder_->mu);
      builder_->stateReader = client_;
    }
    ASSERT_TRUE(client_->Put(kBg, kvclient::StateKey, value).ok());
  }
  void PutReadableState() {
    auto item = kvclient::cluster::PrepareState(proto::NewClusterState());
    ASSERT_TRUE(item);
    PutState(item->Value);
  }
  void FailHeartbeatWatch() {
    keyvalue::KeyWatchEvent ev;
    ev.Type = keyvalue::WatchError;
    ev.Error = base::NewError("watch lost");
    client_->events.Send(ev);
  }

  base::FakeClock clock_;
  prometheus::Registry registry_;
  instrumentation::Metrics metrics_{registry_};
  Running running_;
  std::shared_ptr<NodeClient> client_ = std::make_shared<NodeClient>();
  std::shared_ptr<StubBuilder> builder_ = std::make_shared<StubBuilder>(metrics_, running_);
  base::Error factoryErr_;
  std::unique_ptr<ActiveLoop> loop_;
  int hbNodes_ = 0;
};

TEST_F(ActiveLoopTest, MasterLoopRunsExactlyWhileTheLocalMDSLeads) {
  logging::CaptureLogs logs;
  StartLoop();
  Follow();
  Lead("ea1");
  EXPECT_EQ(NextEvent(), "start 1") << "a follower starts nothing";
  // The master loop's client: the node's settings with the local endpoint and no grace period.
  EXPECT_EQ(Local(1).settings.Endpoint(), "ea1");
  EXPECT_EQ(Local(1).settings.FendrakeKV->MasterChangeEventDelay, 0u);
  EXPECT_EQ(Local(1).settings.ClusterId(), "c1");
  EXPECT_TRUE(builder_->WatcherOf(1) != nullptr);
  std::string m = Expose(registry_);
  EXPECT_THAT(m, HasSubstr("quorix_is_master 1"));
  EXPECT_THAT(m, HasSubstr("quorix_lockout_status{"));
  EXPECT_THAT(m, HasSubstr("quorix_registered_resources{"));

  // Another leader event (a new endpoint) leaves the running master loop alone.
  Lead("ea2");
  Follow();
  EXPECT_EQ(NextEvent(), "stop 1");
  DrainHeartbeats();
  EXPECT_TRUE(Local(1).closed) << "the client is closed with its master loop";
  m = Expose(registry_);
  EXPECT_THAT(m, HasSubstr("quorix_is_master 0"));
  EXPECT_THAT(m, Not(HasSubstr("quorix_lockout_status{")));
  EXPECT_THAT(m, Not(HasSubstr("quorix_registered_resources{")));

  Lead("ea3");
  EXPECT_EQ(NextEvent(), "start 2");
  EXPECT_EQ(Local(2).settings.Endpoint(), "ea3");
  EXPECT_FALSE(Local(2).closed);
  EXPECT_EQ(builder_->WatcherOf(2), builder_->WatcherOf(1)) << "the same shared watcher";
  client_->SetMembers({M("b", MemberStatusLeader, "eb")});  // the local MDS is gone
  EXPECT_EQ(NextEvent(), "stop 2");
  DrainHeartbeats();
  EXPECT_TRUE(Local(2).closed);
  EXPECT_THAT(Expose(registry_), HasSubstr("quorix_is_master 0"));

  loop_->Stop();
  std::vector<std::string> statuses;
  for (const auto& r : logs.Records()) {
    if (r.value("msg", "") == "change local storage instance status") {
      EXPECT_EQ(r["level"], "info");
      statuses.push_back(r["member_status"]);
    }
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre("MemberStatusFollower", "MemberStatusLeader", "MemberStatusLeader",
                                               "MemberStatusFollower", "MemberStatusLeader", "MemberStatusDown"));
  EXPECT_TRUE(builder_->events.TryRecv() == std::nullopt) << "no other start or stop";
}

TEST_F(ActiveLoopTest, NonMasterDrainsTheHeartbeatWatcher) {
  StartLoop();
  Follow();
  DrainHeartbeats();
  EXPECT_THAT(Expose(registry_), HasSubstr("quorix_node_online{client_node=\"n1\"} 1"))
      << "the watcher reports to the metrics";
  EXPECT_FALSE(builder_->events.TryRecv()) << "no master loop on a follower";
}

TEST_F(ActiveLoopTest, FailedHeartbeatWatcherWhileNotMasterIsReported) {
  StartLoop();
  FailHeartbeatWatch();
  auto err = RecvWithin(loop_->Error());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "error in heartbeat watcher");
}

TEST_F(ActiveLoopTest, FailedHeartbeatWatcherWhileMasterIsReplaced) {
  logging::CaptureLogs logs;
  StartLoop();
  Lead("ea");
  ASSERT_EQ(NextEvent(), "start 1");
  for (int i = 1; i <= 2; ++i) {
    FailHeartbeatWatch();
    EXPECT_EQ(NextEvent(), "stop " + std::to_string(i));
    EXPECT_EQ(NextEvent(), "start " + std::to_string(i + 1));
    EXPECT_NE(builder_->WatcherOf(i + 1), builder_->WatcherOf(i)) << "a new watcher";
    EXPECT_TRUE(builder_->WatcherOf(i)->Chan().IsClosed());
    EXPECT_FALSE(builder_->WatcherOf(i + 1)->Chan().IsClosed());
    EXPECT_TRUE(Local(i).closed);
  }
  EXPECT_FALSE(loop_->Error().TryRecv()) << "handled by the active loop itself";
  EXPECT_THAT(Expose(registry_), HasSubstr("quorix_is_master 1"));
  loop_->Stop();
  int restarts = 0;
  for (const auto& r : logs.Records()) {
    restarts += r.value("msg", "") == "restarting master loop with a new heartbeat watcher";
  }
  EXPECT_EQ(restarts, 2);
}

TEST_F(ActiveLoopTest, MasterLoopErrorsFromItsGuard) {
  StartLoop();
  Lead("ea");
  ASSERT_EQ(NextEvent(), "start 1");

  // An ordinary failure is the guard's business: it builds a new master loop after its back-off.
  builder_->FailRunning(base::NewError("state write failed"));
  EXPECT_EQ(NextEvent(), "stop 1");
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Millisecond);
  EXPECT_EQ(NextEvent(), "start 2");
  EXPECT_EQ(builder_->ClientOf(2), builder_->ClientOf(1)) << "the guard rebuilds over the same client";

  // A key-value error that needs a new client climbs up unchanged.
  logging::CaptureLogs logs;
  base::Error fatal = keyvalue::NewError(base::NewError("session lost"), true);
  builder_->FailRunning(fatal);
  EXPECT_EQ(NextEvent(), "stop 2");
  auto err = RecvWithin(loop_->Error());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(fatal));
  EXPECT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("msg", "") == "master loop error" && r["level"] == "error" && r["error"] == "session lost")
        return true;
    }
    return false;
  }));
}

TEST_F(ActiveLoopTest, MasterLoopThatCannotStartIsReported) {
  struct Case {
    const char* name;
    bool factoryFails;
  } cases[] = {{"client cannot be made", true}, {"master loop does not start", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error failure = base::NewError("cannot start");
    if (c.factoryFails) {
      factoryErr_ = failure;
    } else {
      base::MutexLock lk(builder_->mu);
      builder_->startErrors.push_back(failure);
    }
    StartLoop();
    Lead("ea");
    auto err = RecvWithin(loop_->Error());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(failure));
    if (!c.factoryFails) {
      EXPECT_TRUE(Local(builder_->Built()).closed) << "nothing is left started";
    }
    loop_->Stop();
    EXPECT_EQ(running_.now, 0);
    factoryErr_ = {};
    Follow();
  }
}

constexpr char kUnreadable[] = "the master does not run since the cluster state cannot be read";

// A cluster state that the master loop's start cannot read ends no loop: the master loop stays
// stopped while the active loop runs on (it takes the heartbeats), the key is read again with a
// back-off without decoding the same value again, the error is recorded at once and then once an
// hour, and the master loop starts once the key is written anew with a state it can read.
TEST_F(ActiveLoopTest, UnreadableStateAtTheStartKeepsTheMasterStoppedUntilTheKeyIsWrittenAnew) {
  logging::CaptureLogs logs;
  PutState("not compressed");
  StartLoop();
  Lead("ea");
  ASSERT_TRUE(logs.WaitForMsg(kUnreadable));
  DrainHeartbeats();
  EXPECT_EQ(builder_->Built(), 1);
  EXPECT_TRUE(Local(1).closed) << "nothing of the master is left started";

  // Each step fires one read of the key (10 ms, doubling, 10.24 s once, then 10 s); the next is
  // armed once the read was taken.
  base::Duration wait = 10 * base::Millisecond, elapsed{0};
  int reads = 0;
  for (; elapsed < kUnreadableStateRecordInterval; ++reads) {
    ASSERT_TRUE(clock_.WaitForTimers(1)) << reads;
    clock_.Advance(wait);
    elapsed += wait;
    wait = wait >= 10 * base::Second ? 10 * base::Second : 2 * wait;
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(builder_->Built(), 1) << "no master loop is built while the value stays";
  std::vector<nlohmann::json> unmarshal = withMsg(logs.Records(), "failed to unmarshal cluster state");
  ASSERT_EQ(unmarshal.size(), 1u) << "the value is decoded once";
  std::vector<nlohmann::json> recs = withMsg(logs.Records(), kUnreadable);
  ASSERT_EQ(recs.size(), 2u) << "at the first try, then an hour later";
  for (const auto& r : recs) {
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["component"], "active_loop");
    EXPECT_EQ(r["key"], "/ha/quorix/master/state");
    EXPECT_EQ(r["error"], unmarshal[0]["error"]);
    EXPECT_THAT(r.value("mend", ""), HasSubstr("quorix kvtool put --encode"));
  }
  EXPECT_EQ(recs[0]["tries"], 1);
  EXPECT_EQ(recs[1]["tries"], reads + 1);

  PutReadableState();
  clock_.Advance(wait);
  EXPECT_EQ(NextEvent(), "start 2");
  EXPECT_FALSE(Local(2).closed);
  EXPECT_FALSE(loop_->Error().TryRecv()) << "the active loop never ended";
  EXPECT_THAT(Expose(registry_), HasSubstr("quorix_is_master 1"));
}

// A value written while the master loop runs: its guard's rebuild meets it and the master loop
// stays stopped as at a start. Nothing is read while another MDS leads; a leader event tries the
// start at once, and the same value is not recorded again.
TEST_F(ActiveLoopTest, UnreadableStateAtARebuildKeepsTheMasterStoppedUntilTheKeyIsWrittenAnew) {
  logging::CaptureLogs logs;
  PutReadableState();
  StartLoop();
  Lead("ea");
  ASSERT_EQ(NextEvent(), "start 1");
  PutState(R"({"nodes":"written by hand"})");
  builder_->FailRunning(base::NewError(master::kStateChanged));  // its next write fails
  EXPECT_EQ(NextEvent(), "stop 1");
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the guard's back-off
  clock_.Advance(10 * base::Millisecond);
  ASSERT_TRUE(logs.WaitForMsg(kUnreadable));
  EXPECT_EQ(builder_->Built(), 2);
  EXPECT_TRUE(Local(1).closed);
  ASSERT_TRUE(clock_.WaitForTimers(1)) << "the key is read again";

  Follow();
  // The loop takes heartbeats while it waits, so the drain ends after the follower event only
  // once the event was taken.
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("member_status", "") == "MemberStatusFollower") return true;
    }
    return false;
  }));
  DrainHeartbeats();
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "nothing is read while another MDS leads";
  Lead("ea");
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(builder_->Built(), 3) << "the leader event tries at once";

  PutReadableState();
  clock_.Advance(10 * base::Second);
  EXPECT_EQ(NextEvent(), "start 4");
  EXPECT_FALSE(loop_->Error().TryRecv()) << "the active loop never ended";
  EXPECT_EQ(withMsg(logs.Records(), kUnreadable).size(), 1u);
  EXPECT_EQ(withMsg(logs.Records(), "failed to unmarshal cluster state").size(), 2u);
  EXPECT_TRUE(withMsg(logs.Records(), "master loop error").empty());
}

TEST_F(ActiveLoopTest, GuardRestartsTheLoopAndTheNewMonitorReportsTheLeaderAgain) {
  {
    base::MutexLock lk(builder_->mu);
    builder_->startErrors.push_back(base::NewError("cannot start"));
  }
  Lead("ea");
  auto guard = loop::NewGuard(std::make_shared<ActiveLoopBuilder>(client_, builder_, Opts()), clock_);
  ASSERT_FALSE(guard->Start(kBg));
  // The failed start reaches the guard, which starts the active loop again after its back-off;
  // the new monitor reports the leader and the master loop starts.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Millisecond);
  EXPECT_EQ(NextEvent(), "start 2");
  EXPECT_TRUE(Local(1).closed);
  guard->Stop();
  EXPECT_EQ(NextEvent(), "stop 2");
  EXPECT_TRUE(Local(2).closed);
}

TEST_F(ActiveLoopTest, LocalStorageMonitorErrorStopsTheMasterLoopAndStartsANewMonitor) {
  logging::CaptureLogs logs;
  StartLoop();
  Lead("ea");
  ASSERT_EQ(NextEvent(), "start 1");
  // The member watch fails and cannot be started again: the monitor gives up.
  client_->FailNextWatches({base::NewError("no members")});
  client_->memberErrors.Send(base::NewError("watch lost"));
  EXPECT_EQ(NextEvent(), "stop 1");
  EXPECT_TRUE(logs.WaitForMsg("local storage monitor error"));
  // The new monitor starts from "down" and reports the leader again.
  EXPECT_EQ(NextEvent(), "start 2");
  EXPECT_EQ(client_->MemberWatchersMade(), 3);
  EXPECT_THAT(Expose(registry_), HasSubstr("quorix_is_master 1"));
}

TEST_F(ActiveLoopTest, StopLeavesNothingRunning) {
  StartLoop();
  Lead("ea");
  ASSERT_EQ(NextEvent(), "start 1");
  loop_->Stop();
  EXPECT_EQ(NextEvent(), "stop 1");
  EXPECT_TRUE(Local(1).closed);
  EXPECT_TRUE(builder_->WatcherOf(1)->Chan().IsClosed()) << "the heartbeat watcher is closed";
  EXPECT_TRUE(RecvWithin(client_->memberWatchersClosed)) << "the member watch is closed";
  EXPECT_EQ(running_.now, 0);
  loop_->Stop();  // again
  NewActiveLoop(client_, builder_, Opts())->Stop();  // before Start

  // A loop that ended is no master any more, also for the next loop, whose monitor reports
  // nothing while the local MDS is gone.
  std::string m = Expose(registry_);
  EXPECT_THAT(m, HasSubstr("quorix_is_master 0"));
  EXPECT_THAT(m, Not(HasSubstr("quorix_lockout_status{")));
  client_->SetMembers({M("b", MemberStatusLeader, "eb")});
  StartLoop();
  DrainHeartbeats();
  EXPECT_THAT(Expose(registry_), HasSubstr("quorix_is_master 0"));
}

TEST_F(ActiveLoopTest, StartFailures) {
  struct Case {
    const char* name;
    bool memberWatchFails;
  } cases[] = {{"local storage monitor", true}, {"heartbeat watcher", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<NodeClient>();
    if (c.memberWatchFails) {
      client->FailNextWatches({base::NewError("refused")});
    } else {
      client->err = base::NewError("refused");
    }
    auto l = NewActiveLoop(client, builder_, Opts());
    EXPECT_EQ(l->Start(kBg).text(), "refused");
    if (!c.memberWatchFails) {
      EXPECT_TRUE(RecvWithin(client->memberWatchersClosed)) << "the monitor started before is stopped";
    }
    l->Stop();
  }
}

// Two nodes that see the same leadership move: the node that loses it sees the change first (the
// node that gains it sees it only after the storage backend's grace period).
TEST(ActiveLoopTwoNodesTest, OneMasterLoopPerLeadership) {
  base::FakeClock clock;
  prometheus::Registry registry;
  instrumentation::Metrics metrics{registry};
  Running running;
  struct Node {
    std::shared_ptr<NodeClient> client = std::make_shared<NodeClient>();
    std::shared_ptr<StubBuilder> builder;
    std::unique_ptr<ActiveLoop> loop;
  } nodes[2];
  const char* ids[2] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    nodes[i].client->SetNode(ids[i], "");
    nodes[i].builder = std::make_shared<StubBuilder>(metrics, running);
    ActiveLoopOptions o;
    o.Clock = &clock;
    o.Metrics = &metrics;
    o.NewLocalClient = [](const base::Context&, const keyvalue::config::Backend& s)
        -> base::Result<std::shared_ptr<keyvalue::Interface>> { return std::make_shared<LocalClient>(s); };
    nodes[i].loop = NewActiveLoop(nodes[i].client, nodes[i].builder, o);
    ASSERT_FALSE(nodes[i].loop->Start(kBg));
  }
  auto leads = [&](int i) {
    return std::vector<Member>{M("a", i == 0 ? MemberStatusLeader : MemberStatusFollower, "ea"),
                               M("b", i == 1 ? MemberStatusLeader : MemberStatusFollower, "eb")};
  };
  nodes[0].client->SetMembers(leads(0));
  nodes[1].client->SetMembers(leads(0));
  EXPECT_EQ(RecvWithin(nodes[0].builder->events), "start 1");
  for (int move = 1; move <= 3; ++move) {
    int from = (move + 1) % 2, to = move % 2;
    nodes[from].client->SetMembers(leads(to));
    EXPECT_EQ(RecvWithin(nodes[from].builder->events), "stop " + std::to_string((move + 1) / 2));
    nodes[to].client->SetMembers(leads(to));
    EXPECT_EQ(RecvWithin(nodes[to].builder->events), "start " + std::to_string(move / 2 + 1));
    EXPECT_EQ(running.now, 1);
  }
  for (auto& n : nodes) n.loop->Stop();
  EXPECT_EQ(running.now, 0);
  EXPECT_EQ(running.max, 1);
}

}  // namespace
}  // namespace quorix::monitor
