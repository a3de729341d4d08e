/*
 * Tests for ClusterState, the master's in-memory copy of the cluster record that lives in a
 * key-value store, reached here through a fault-injecting client. Each fixture test stores a
 * record, loads it into the holder, and then exercises the read and modify callbacks, saving and
 * serializing, transition bookkeeping, applying a scheduler decision, running the schedule script
 * through a directory runner, and updating metrics. A test peer probes the holder's reader-writer
 * lock from another thread to check which lock each operation holds. A death test checks that use
 * before the first load aborts.
 */
#include "pkg/quorix/monitor/master/cluster_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "pkg/base/io.h"
#include "pkg/base/task.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/monitor/runtime/testing.h"

namespace quorix::monitor::master {

// Looks at the holder's lock from another thread, without waiting.
class ClusterStateTestPeer {
 public:
  static bool CanLockShared(ClusterState& s) { return Try(s, false); }
  static bool CanLockExclusive(ClusterState& s) { return Try(s, true); }

 private:
  // The probe runs on its own thread because the caller may already be inside the holder's locked
  // section, as in the put callback; there, only a second thread can show whether other threads
  // are kept out. A lock the probe gets is released at once, so the holder is left as it was
  // found, and got is read only after the join.
  static bool Try(ClusterState& s, bool exclusive) {
    bool got = false;
    std::thread t([&] {
      if (exclusive && s.mu_.TryLock()) {
        got = true;
        s.mu_.Unlock();
      } else if (!exclusive && s.mu_.TryLockShared()) {
        got = true;
        s.mu_.UnlockShared();
      }
    });
    t.join();
    return got;
  }
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using runtime::testing::kBg;

// The priority and path are the values scheduling writes for each resource into the resource list,
// one per line after the id, as the expected file contents below show.
proto::ClusterResource Resource(int64_t priority, std::string path) {
  proto::ClusterResource r;
  r.Priority = priority;
  r.Path = std::move(path);
  return r;
}

// Status defaults to "ok", which is the status a node needs to be offered to the schedule script
// as a target.
proto::ClusterNode Node(std::string address, proto::Resources resources = {}, std::string status = "ok") {
  proto::ClusterNode n = proto::NewClusterNode(std::move(address), {}, std::move(resources));
  n.Status = std::move(status);
  return n;
}

// Resource ids of a map, in byte order.
std::vector<std::string> Ids(const proto::Resources& r) {
  std::vector<std::string> ids;
  for (const auto& [id, res] : r) ids.push_back(id);
  return ids;
}

class ClusterStateTest : public ::testing::Test {
 protected:
  // The runner points at this directory and Script writes scripts/schedule into it, so it must
  // exist before any test runs.
  void SetUp() override { fs::create_directory(Path("scripts")); }

  std::string Path(const std::string& rel) const { return tmp_ / rel; }

  // Stores the record and loads it into the holder.
  void Seed(const proto::ClusterState& s) {
    ASSERT_TRUE(kvclient::cluster::StoreState(kBg, *client_, s).ok());
    ASSERT_TRUE(holder_.Load(kBg).ok());
  }

  // Each output line the tests use has the form "x <node> <resource>", which relocates the
  // resource to that node, or "broken no <resource>", which marks it broken.
  void Script(const std::string& body) { tmp_.WriteExecutable("scripts/schedule", "#!/bin/sh\n" + body); }

  // Members are built in declaration order, so tmp_ exists before runner_ calls Path, and client_
  // exists before holder_ takes its shared pointer.
  logging::CaptureLogs logs_;
  base::testing::TempDir tmp_{"cluster_state_test"};
  scripting::DirRunner runner_{Path("scripts")};
  std::shared_ptr<kvclient::testing::FaultClient> client_ = std::make_shared<kvclient::testing::FaultClient>();
  ClusterState holder_{client_};
};

// An empty store loads as an empty record whose lockout type is "none". Save and Serialize must
// produce the same bytes as the store helpers for the same record.
TEST_F(ClusterStateTest, LoadSaveSerialize) {
  // Nothing stored: the empty record.
  ASSERT_TRUE(holder_.Load(kBg).ok());
  holder_.Read([](const proto::ClusterState& s) {
    EXPECT_TRUE(s.Nodes.empty());
    ASSERT_TRUE(s.Lockout.has_value());
    EXPECT_EQ(s.Lockout->Type, "none");
  });

  holder_.Modify([](proto::ClusterState& s) { s.Nodes["n1"] = Node("10.0.0.1", {{"vm-1", Resource(1, "/p")}}); });
  ASSERT_TRUE(holder_.Save(kBg).ok());
  auto stored = kvclient::cluster::LoadState(kBg, *client_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(proto::ToJSON(*stored), [&] {
    std::string j;
    holder_.Read([&](const proto::ClusterState& s) { j = proto::ToJSON(s); });
    return j;
  }());

  auto item = holder_.Serialize();
  ASSERT_TRUE(item.has_value());
  auto prepared = kvclient::cluster::PrepareState(*stored);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(item->Key, "/ha/quorix/master/state");
  EXPECT_EQ(item->Value, prepared->Value);

  // A failed load keeps the record; a failed save passes the error up unchanged.
  const base::Error getErr = base::NewError("get failed");
  // Every get now fails. Is() matches this exact error object, and the ReadNode call below shows
  // that n1 is still in the record.
  client_->onGet = [&](std::string_view) { return getErr; };
  base::Error err = holder_.Load(kBg);
  EXPECT_TRUE(err.Is(getErr)) << err.text();
  EXPECT_TRUE(holder_.ReadNode("n1", [](const proto::ClusterNode&) {}));
  const base::Error putErr = base::NewError("put failed");
  client_->onPut = [&](std::string_view) { return putErr; };
  EXPECT_TRUE(holder_.Save(kBg).Is(putErr));
}

TEST_F(ClusterStateTest, SaveHoldsTheWriteLockAcrossTheWrite) {
  Seed(proto::NewClusterState());
  int puts = 0;
  // Counting the puts proves the probe inside ran exactly once.
  client_->onPut = [&](std::string_view) {
    ++puts;
    EXPECT_FALSE(ClusterStateTestPeer::CanLockShared(holder_));
    return base::Error();
  };
  ASSERT_TRUE(holder_.Save(kBg).ok());
  EXPECT_EQ(puts, 1);
  EXPECT_TRUE(ClusterStateTestPeer::CanLockExclusive(holder_));
}

TEST_F(ClusterStateTest, NodeCallbacks) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes["n1"] = Node("10.0.0.1");
  s.Nodes["n2"] = Node("10.0.0.2");
  Seed(s);
  // For a missing id both calls return false and never invoke the callback; ADD_FAILURE would fire
  // if they did.
  EXPECT_FALSE(holder_.ReadNode("n9", [](const proto::ClusterNode&) { ADD_FAILURE(); }));
  EXPECT_FALSE(holder_.ModifyNode("n9", [](proto::ClusterNode&) { ADD_FAILURE(); }));
  EXPECT_TRUE(holder_.ModifyNode("n2", [](proto::ClusterNode& n) { n.Status = "pending"; }));
  std::string status;
  EXPECT_TRUE(holder_.ReadNode("n2", [&](const proto::ClusterNode& n) { status = n.Status; }));
  EXPECT_EQ(status, "pending");
  std::vector<std::string> visited;
  // ForEachNode hands out mutable nodes; the PendingClientId written here is seen by the later
  // Read.
  holder_.ForEachNode([&](const std::string& id, proto::ClusterNode& n) {
    visited.push_back(id + "=" + n.Address);
    n.PendingClientId = "c-" + id;
  });
  EXPECT_THAT(visited, UnorderedElementsAre("n1=10.0.0.1", "n2=10.0.0.2"));
  holder_.Read([](const proto::ClusterState& st) { EXPECT_EQ(st.Nodes.at("n1").PendingClientId, "c-n1"); });
}

TEST_F(ClusterStateTest, ResourcesOfANodeAndTransitions) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes["with"] = Node("a", {{"vm-1", Resource(1, "/p")}});
  s.Nodes["without"] = Node("b");
  s.Nodes["target"] = Node("c");
  s.Nodes["emptied"] = Node("d");
  // Transitions are keyed target first, then source: vm-2 is on its way from "with" to "target".
  s.Transition["target"]["with"] = {{"vm-2", Resource(2, "/q")}};
  s.Transition["emptied"]["with"] = {};
  s.Transition["gone"]["broken"] = {{"vm-3", Resource(3, "/r")}};
  Seed(s);
  struct Case {
    const char* node;
    bool contains;
  } cases[] = {
      {"with", true},       // registered resources
      {"without", false},   // nothing (a transition from a node does not count)
      {"target", true},     // resources on their way to it
      {"emptied", false},   // an empty transition map
      {"gone", true},       // not registered, resources on their way to it
      {"unknown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holder_.NodeContainsResources(c.node), c.contains) << c.node;
  // A node is complete only when it is not a source in any transition. "with" is a source for
  // "target" and "emptied", even though the "emptied" entry holds no resources. "broken" is a
  // source for "gone". "target" is never a source, so it is complete.
  EXPECT_FALSE(holder_.TransitionComplete("with"));
  EXPECT_FALSE(holder_.TransitionComplete("broken"));
  EXPECT_TRUE(holder_.TransitionComplete("target"));
}

TEST_F(ClusterStateTest, ApplyScheduleDecision) {
  proto::ClusterState s = proto::NewClusterState();
  proto::ClusterNode crashed = Node("a", {{"vm-1", Resource(1, "/1")}, {"vm-2", Resource(2, "/2")}, {"vm-3", Resource(3, "/3")}},
                                    "pending");
  crashed.PendingClientId = "c1";
  s.Nodes["crashed"] = crashed;
  s.Nodes["t1"] = Node("b");
  s.Nodes["t2"] = Node("c");
  s.Transition["t1"]["crashed"] = {{"vm-0", Resource(0, "/0")}};  // still waiting for its relocation reply
  s.Transition["crashed"]["t2"] = {{"vm-4", Resource(4, "/4")}};  // on its way to the crashed node
  s.Broken["vm-5"] = Resource(5, "/old");
  Seed(s);

  scheduler::Decision d = scheduler::NewDecision();
  d.AddRelocationItem("t1", "vm-1", Resource(1, "/1"));
  d.AddRelocationItem("t2", "vm-2", Resource(2, "/2"));
  d.AddRelocationItem("t2", "vm-4", Resource(4, "/4"));
  d.AddBrokenItem("vm-5", Resource(5, "/new"));
  // Relocations are merged into Transition[target]["crashed"], so t1 keeps vm-0 and gains vm-1.
  // Every transition towards "crashed" is dropped, and vm-4 survives only because the decision
  // names it for t2. The decision's broken entry replaces the stored one, so vm-5's path becomes
  // /new.
  holder_.ApplyScheduleDecision("crashed", d);

  holder_.Read([](const proto::ClusterState& st) {
    const proto::ClusterNode& n = st.Nodes.at("crashed");
    EXPECT_TRUE(n.Resources.empty());
    EXPECT_EQ(n.Status, "ok");
    EXPECT_EQ(n.PendingClientId, "");
    EXPECT_THAT(Ids(st.Transition.at("t1").at("crashed")), ElementsAre("vm-0", "vm-1"));
    EXPECT_THAT(Ids(st.Transition.at("t2").at("crashed")), ElementsAre("vm-2", "vm-4"));
    EXPECT_EQ(st.Transition.count("crashed"), 0u);
    EXPECT_EQ(st.Broken.at("vm-5").Path, "/new");
    // vm-3 was named nowhere: it left the cluster state.
    EXPECT_FALSE(st.Transition.ResourceExists("vm-3"));
  });

  // An unregistered node: only the transitions change.
  scheduler::Decision d2 = scheduler::NewDecision();
  d2.AddRelocationItem("t1", "vm-7", Resource(7, "/7"));
  // "ghost" is not added to Nodes; the relocation is recorded only under
  // Transition["t1"]["ghost"].
  holder_.ApplyScheduleDecision("ghost", d2);
  holder_.Read([](const proto::ClusterState& st) {
    EXPECT_EQ(st.Nodes.count("ghost"), 0u);
    EXPECT_THAT(Ids(st.Transition.at("t1").at("ghost")), ElementsAre("vm-7"));
  });
}

TEST_F(ClusterStateTest, ScheduleCollectsCopiesAndCandidates) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes["crashed"] = Node("10.0.0.9", {{"vm-1", Resource(1, "/1")}, {"vm-2", Resource(2, "/old")}}, "pending");
  s.Nodes["ok1"] = Node("10.0.0.1");
  s.Nodes["ok2"] = Node("10.0.0.2");
  s.Nodes["offline"] = Node("10.0.0.3");
  s.Nodes["pending"] = Node("10.0.0.4", {}, "pending");
  s.Nodes["suspended"] = Node("10.0.0.5", {}, "suspended");
  s.Transition["crashed"]["ok1"] = {{"vm-2", Resource(2, "/new")}, {"vm-3", Resource(3, "/3")}};
  s.Transition["ok2"]["crashed"] = {{"vm-8", Resource(8, "/8")}};  // from the node: not collected
  s.Broken["vm-9"] = Resource(9, "/9");
  Seed(s);
  const std::vector<std::string> online = {"ok1", "ok2", "pending", "suspended", "unregistered", "crashed"};
  // The script copies both input files for inspection. The node list is sorted so the comparison
  // does not depend on the order the holder writes it in.
  Script("cat \"$RESOURCE_LIST_FILE\" > '" + Path("res") + "'\n"
         "sort \"$NODE_LIST_FILE\" > '" + Path("nodes") + "'\n"
         "echo x ok1 vm-1\necho x ok2 vm-2\necho broken no vm-3\necho x ok2 vm-9\n");

  auto got = holder_.ScheduleResourcesFromNode(kBg, runner_, "crashed", online);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // The list holds the node's registered resources plus those on their way to it, in id order.
  // vm-2 appears with the transition's /new instead of the registered /old, and vm-8 is absent
  // because it moves away from the node.
  EXPECT_EQ(*base::ReadFile(Path("res")), "vm-1\n1\n/1\nvm-2\n2\n/new\nvm-3\n3\n/3\n");
  // Only ok1 and ok2 are offered: "offline" is not online, "pending" and "suspended" lack status
  // ok, "unregistered" has no node, and "crashed" is pending. Each line is address, id and a
  // trailing space.
  EXPECT_EQ(*base::ReadFile(Path("nodes")), "10.0.0.1 ok1 \n10.0.0.2 ok2 \n");
  const scheduler::Decision& d = **got;
  // The script's "x ok2 vm-9" names a resource not in the list, so ok2 gets only vm-2.
  EXPECT_THAT(Ids(d.Relocation.at("ok1")), ElementsAre("vm-1"));
  EXPECT_THAT(Ids(d.Relocation.at("ok2")), ElementsAre("vm-2"));
  EXPECT_THAT(Ids(d.Broken), ElementsAre("vm-3"));

  // An unregistered node: only what is on its way to it.
  got = holder_.ScheduleResourcesFromNode(kBg, runner_, "ok2", online);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // ok2 has no registered resources, so vm-8, on its way to it from "crashed", is the whole list.
  EXPECT_EQ(*base::ReadFile(Path("res")), "vm-8\n8\n/8\n");

  got = holder_.ScheduleBrokenResources(kBg, runner_, online);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Only the broken resource vm-9 is listed, and the script's last line now places it on ok2.
  EXPECT_EQ(*base::ReadFile(Path("res")), "vm-9\n9\n/9\n");
  ASSERT_TRUE(got->has_value());
  EXPECT_THAT(Ids((*got)->Relocation.at("ok2")), ElementsAre("vm-9"));

  // Nothing to place: no script, no decision.
  fs::remove(Path("res"));
  // ok1 has nothing registered and nothing on its way to it, because vm-2 and vm-3 move from ok1.
  // The file removed above staying absent proves the script never ran.
  got = holder_.ScheduleResourcesFromNode(kBg, runner_, "ok1", online);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fs::exists(Path("res")));
}

TEST_F(ClusterStateTest, ReadersAndWritersGoOnWhileTheScriptRuns) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes["crashed"] = Node("a", {{"vm-1", Resource(1, "/1")}}, "pending");
  s.Nodes["ok1"] = Node("b");
  Seed(s);
  const std::string started = Path("started"), proceed = Path("proceed");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(proceed.c_str(), 0600), 0);
  // Writing to the started FIFO blocks until the test opens it. Reading proceed then keeps the
  // script asleep until the test writes to it.
  Script("echo started > '" + started + "'\nread line < '" + proceed + "'\necho x ok1 vm-1\n");

  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Result<std::optional<scheduler::Decision>> got = base::Fail(base::NewError("not run"));
  // ctx is copied into the task, so the task keeps its context even after the structured binding
  // goes out of scope.
  base::Task run([&, ctx = ctx] { got = holder_.ScheduleResourcesFromNode(ctx, runner_, "crashed", {"ok1"}); });
  // On every way out the script ends (killed, or let go) and the task is joined.
  struct Finish {
    base::CancelFunc cancel;
    base::Task& run;
    ~Finish() {
      // Cancelling first matters: a bare Join would wait forever on a script that is blocked on a
      // FIFO after an early ASSERT return.
      cancel();
      run.Join();
    }
  } finish{cancel, run};

  // Wait until the script has started and sleeps.
  const int fd = ::open(started.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::FdReader startedReader(fd, true, started);
  // ReadAll ends when the script closes its write end, that is, once its echo has finished.
  ASSERT_EQ(*base::ReadAll(startedReader), "started\n");

  // The script is running, yet the exclusive lock is free, so scheduling does not hold the lock
  // while it waits on the script.
  ASSERT_TRUE(ClusterStateTestPeer::CanLockExclusive(holder_));
  holder_.Read([](const proto::ClusterState& st) { EXPECT_EQ(st.Nodes.size(), 2u); });
  holder_.Modify([](proto::ClusterState& st) { st.Nodes["late"] = Node("c"); });

  const int wfd = ::open(proceed.c_str(), O_RDWR | O_CLOEXEC);  // never waits for a reader
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(::write(wfd, "go\n", 3), 3);
  run.Join();
  ::close(wfd);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // The decision is still built even though the record gained the node "late" during the run.
  EXPECT_THAT(Ids((*got)->Relocation.at("ok1")), ElementsAre("vm-1"));
}

TEST_F(ClusterStateTest, UpdateResourceMetrics) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes["n1"] = Node("a", {{"vm-1", {}}, {"ct-2", {}}, {"plain", {}}});
  s.Nodes["n2"] = Node("b", {{"vm-3", {}}});
  s.Broken["vm-9"] = {};
  Seed(s);
  prometheus::Registry registry;
  instrumentation::Metrics metrics(registry);
  holder_.UpdateResourceMetrics(metrics);
  const std::string text = prometheus::TextSerializer().Serialize(registry.Collect());
  // Resources are counted by the prefix before the first dash: vm-1 and vm-3 give vm 2, and ct-2
  // gives ct 1. The broken vm-9 is not counted, otherwise vm would be 3.
  EXPECT_THAT(text, ::testing::HasSubstr("quorix_registered_resources{type=\"vm\"} 2"));
  EXPECT_THAT(text, ::testing::HasSubstr("quorix_registered_resources{type=\"ct\"} 1"));
}

TEST(ClusterStateDeathTest, UseBeforeLoadPanics) {
  ClusterState holder(std::make_shared<kvclient::testing::FaultClient>());
  // No Load was called, so even a plain Read aborts the process with this message.
  EXPECT_DEATH(holder.Read([](const proto::ClusterState&) {}), "master's cluster state is used before it was loaded");
}

}  // namespace
}  // namespace quorix::monitor::master
