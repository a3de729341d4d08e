// Failover end to end: nodes that joined with the tool, resources added with it, a node that
// crashes, and what the master, the agents and their scripts did about it, checked in the store,
// the logs and the scripts' records. Needs root (the harness's namespaces); skips otherwise.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/problemreport/testserver/report_server.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/proto/messages.h"
#include "tests/e2e/e2e.h"
#include "tests/harness/daemon_log.h"
#include "tests/harness/tmux.h"

namespace quorix::e2e {
namespace {

using harness::Cluster;
using harness::Eventually;
using harness::Node;
using harness::ScriptRun;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the nodes' namespaces";
  }

  static Cluster::Options options(int nodes) {
    Cluster::Options o;
    o.nodes = nodes;
    o.programs = BuildPrograms();
    return o;
  }

  // Starts every node's storage client and daemon, waits for node 1 to be the HA master and joins
  // every node with the tool.
  static void StartAndJoin(Cluster& c) {
    for (Node* n : c.nodes()) {
      n->HeartbeatStart();
      n->StartDaemon();
    }
    ASSERT_TRUE(Eventually([&] { return c.node(1).Metric("quorix_is_master") == 1; }, 60 * base::Second));
    for (Node* n : c.nodes()) {
      ASSERT_EQ(Tool(*n, {"join", "--cluster", c.options().name}), "");
    }
    auto st = State(c);
    for (Node* n : c.nodes()) {
      EXPECT_EQ(st["nodes"][n->id()].value("status", ""), "ok") << st.dump();
      EXPECT_EQ(st["nodes"][n->id()].value("address", ""), n->address()) << st.dump();
    }
  }

  static std::string value(const ScriptRun& r, const std::string& name) {
    auto it = r.env.find(name);
    return it == r.env.end() ? "" : it->second;
  }

  // How many times the node's watchdog logged that it set this time-out.
  static int WatchdogTimeouts(const Node& n, const std::string& timeout) {
    int count = 0;
    for (const auto& r : n.Log()) {
      if (r.value("component", "") == "watchdog" && r.value("msg", "") == "set timeout" && r.value("timeout", "") == timeout) {
        ++count;
      }
    }
    return count;
  }

  // The environment members of a run that the harness checks (the rest is the runner's own).
  static std::map<std::string, std::string> env(const ScriptRun& r, const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    for (const auto& name : names) {
      if (auto it = r.env.find(name); it != r.env.end()) out[name] = it->second;
    }
    return out;
  }
};

TEST_F(E2ETest, CrashedNodesResourcesComeBackOnceOnTheTarget) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& crashed = c.node(3);
  problemreport::testserver::ReportServer reports;
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  StartAndJoin(c);
  // Another server than the cluster's own: the daemons follow the changed address.
  ASSERT_EQ(Tool(master, {"set-config", "PROBLEM_REPORT_SERVER_URL=" + reports.URL()}), "");

  std::set<std::string> added;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "vm-" + std::to_string(i);
    ASSERT_EQ(Tool(crashed, {"add", id, "--path", "/vms/" + std::to_string(i)}), "");
    added.insert(id);
  }
  EXPECT_EQ(ResourcesOf(State(c), crashed), added);
  // Every join was broadcast to every node with a live storage client, joined or not.
  for (Node* n : c.nodes()) {
    std::vector<std::string> joins;
    for (const auto& r : n->Scripts("notify")) joins.push_back(value(r, "EVENT") + " " + value(r, "SRC_NODE_ID"));
    std::vector<std::string> expected;
    for (Node* j : c.nodes()) expected.push_back("NODE_JOIN " + j->id());
    EXPECT_THAT(joins, UnorderedElementsAreArray(expected)) << n->hostname();
  }
  std::map<Node*, size_t> before;  // the script runs so far, per node
  for (Node* n : c.nodes()) before[n] = n->Scripts().size();
  auto since = [&](Node& n, const std::string& name) {
    std::vector<ScriptRun> out;
    const auto all = n.Scripts();
    for (size_t i = before[&n]; i < all.size(); ++i) {
      if (name.empty() || all[i].name == name) out.push_back(all[i]);
    }
    return out;
  };

  const auto crash = std::chrono::steady_clock::now();
  crashed.HeartbeatExpire();
  crashed.KillDaemon();

  // Settled: every resource on the target, once, and every relocation answered.
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == added && CheckSettled(st, added).empty() && Outbox(c, target).empty();
      },
      90 * base::Second))
      << State(c).dump();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - crash).count();
  EXPECT_GE(took, 3.3) << "not before the grace period";
  auto st = State(c);
  EXPECT_THAT(CheckSettled(st, added), IsEmpty());
  EXPECT_THAT(ResourcesOf(st, crashed), IsEmpty());
  EXPECT_THAT(ResourcesOf(st, master), IsEmpty());
  for (Node* n : c.nodes()) EXPECT_EQ(st["nodes"][n->id()].value("status", ""), "ok") << n->hostname();
  EXPECT_EQ(st["lockout"].value("type", ""), "none");

  // What `quorix stat` shows of it, as JSON and as text: every resource on the target, none twice,
  // none lost; the crashed node counted as lost, handled and still down.
  const harness::CommandResult stat = target.Tool({"stat", "-j"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  const auto view = nlohmann::json::parse(stat.out, nullptr, false);
  ASSERT_TRUE(view.is_object()) << stat.out;
  EXPECT_EQ(view.value("master_node", ""), master.id());
  EXPECT_EQ(view.value("current_node", ""), target.id());
  EXPECT_EQ(ResourcesOf(view["status"], target), added) << stat.out;
  EXPECT_THAT(CheckSettled(view["status"], added), IsEmpty()) << stat.out;
  EXPECT_EQ(view["status"]["nodes"][crashed.id()].value("lost", ""), "handled") << stat.out;
  const harness::CommandResult text = target.Tool({"stat"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Every node's address has the same length here.
  const auto ip = [w = master.address().size()](const std::string& s) { return fmt::format("{:<{}}", s, w); };
  std::string expected = " Cluster 'c1'\n Nodes: 3\n Resources: 5\n Lost: " + crashed.id() + " (handled and still down)\n\n";
  expected += "    " + ip("NODE_IP") + " STATUS   NODE_ID          ROLES RESOURCES\n";
  expected += "  M " + ip(master.address()) + " Active   " + master.id() + "       \n";
  expected += " *  " + ip(target.address()) + " Active   " + target.id() + "       5 VM\n";
  expected += "    " + ip(crashed.address()) + " Inactive " + crashed.id() + "       \n\n";
  expected += "    VM_ID " + ip("OWNER_IP") + " OWNER_ID         PRIORITY\n";
  for (int i = 1; i <= 5; ++i) expected += fmt::format("    {}     {} {} 0\n", i, target.address(), target.id());
  EXPECT_EQ(text.out, expected + "\n");

  // The broadcast reaches the agents of the live nodes, which run it when they see it.
  auto broadcastSeen = [&](Node& n) {
    for (const auto& r : since(n, "notify")) {
      if (value(r, "EVENT") == "NODE_CRASH") return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return broadcastSeen(master) && broadcastSeen(target); }, 30 * base::Second));

  // The master's crash handling, in order, each script once for the node.
  std::vector<std::string> order;
  for (const auto& r : since(master, "")) {
    // The report's notice and the broadcast (which the master's own agent runs when it sees it)
    // are checked below.
    if (value(r, "EVENT") == "GLOBAL_MESSAGE" || value(r, "EVENT") == "NODE_CRASH") continue;
    order.push_back(r.name == "notify" ? "notify " + value(r, "EVENT") : r.name);
  }
  EXPECT_THAT(order, ElementsAre("revoke", "notify NODE_CRASHED", "node_crash", "schedule", "unregister", "unregister",
                                 "unregister", "unregister", "unregister"));
  const auto revoke = master.Scripts("revoke");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(env(revoke[0], {"CLUSTER_NAME", "CLIENT_ID"}),
            (std::map<std::string, std::string>{{"CLUSTER_NAME", "c1"}, {"CLIENT_ID", crashed.clientId()}}));
  EXPECT_THAT(revoke[0].args, IsEmpty());
  std::vector<std::map<std::string, std::string>> notifies;
  for (const auto& r : since(master, "notify")) {
    if (value(r, "EVENT") != "GLOBAL_MESSAGE") notifies.push_back(env(r, {"EVENT", "SRC_NODE_ID"}));
  }
  EXPECT_THAT(notifies, ElementsAre(std::map<std::string, std::string>{{"EVENT", "NODE_CRASHED"}, {"SRC_NODE_ID", crashed.id()}},
                                    std::map<std::string, std::string>{{"EVENT", "NODE_CRASH"}, {"SRC_NODE_ID", crashed.id()}}));
  EXPECT_EQ(env(master.Scripts("node_crash").at(0), {"SRC_NODE_ID"}),
            (std::map<std::string, std::string>{{"SRC_NODE_ID", crashed.id()}}));
  std::vector<std::map<std::string, std::string>> unregistered, expectedUnregister, relocated, expectedRelocate;
  for (const auto& r : master.Scripts("unregister")) {
    unregistered.push_back(env(r, {"RESOURCE", "SRC_NODE", "DST_NODE", "RESOURCE_PATH"}));
  }
  for (const auto& r : target.Scripts("relocate")) relocated.push_back(env(r, {"RESOURCE", "RESOURCE_PATH", "BROKEN"}));
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "vm-" + std::to_string(i), path = "/vms/" + std::to_string(i);
    expectedUnregister.push_back({{"RESOURCE", id}, {"SRC_NODE", crashed.id()}, {"DST_NODE", target.id()}, {"RESOURCE_PATH", path}});
    expectedRelocate.push_back({{"RESOURCE", id}, {"RESOURCE_PATH", path}, {"BROKEN", "0"}});
  }
  EXPECT_THAT(unregistered, UnorderedElementsAreArray(expectedUnregister));
  EXPECT_THAT(relocated, UnorderedElementsAreArray(expectedRelocate));

  // The broadcast reached the live nodes only; nobody else ran a crash script.
  for (Node* n : {&master, &target}) {
    std::vector<std::map<std::string, std::string>> got;
    for (const auto& r : since(*n, "notify")) {
      if (value(r, "EVENT") == "NODE_CRASH") got.push_back(env(r, {"EVENT", "SRC_NODE_ID"}));
    }
    EXPECT_THAT(got, ElementsAre(std::map<std::string, std::string>{{"EVENT", "NODE_CRASH"}, {"SRC_NODE_ID", crashed.id()}}))
        << n->hostname();
  }
  EXPECT_THAT(since(crashed, ""), IsEmpty());
  EXPECT_THAT(crashed.Scripts("relocate"), IsEmpty());
  EXPECT_THAT(master.Scripts("relocate"), IsEmpty());
  for (const char* name : {"revoke", "node_crash", "schedule", "unregister"}) {
    EXPECT_THAT(target.Scripts(name), IsEmpty()) << name;
  }

  // Exactly one reboot request for the crashed node, nothing else for it.
  std::vector<std::string> types;
  for (const auto& m : Inbox(c, crashed)) types.push_back(m.value("type", "?"));
  EXPECT_THAT(types, ElementsAre("reboot_request"));
  // The master's node collects a report about the incident and uploads it.
  ASSERT_TRUE(Eventually([&] { return !reports.Uploads().empty(); }, 60 * base::Second));
  // Its notice may come before or after the crash broadcast's "notify" on the same node.
  const auto notice = [&]() -> std::optional<ScriptRun> {
    for (const auto& r : since(master, "notify")) {
      if (value(r, "EVENT") == "GLOBAL_MESSAGE") return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return notice().has_value(); }, 30 * base::Second));
  EXPECT_EQ(reports.Uploads().size(), 1u);
  EXPECT_EQ(env(*notice(), {"EVENT", "CLUSTER_NAME", "MESSAGE"}),
            (std::map<std::string, std::string>{
                {"EVENT", "GLOBAL_MESSAGE"},
                {"CLUSTER_NAME", "c1"},
                {"MESSAGE", "quorix: problem report #1 sent from node " + master.id() + " to " + reports.Host()}}));

  // The master's log tells the same story.
  const auto log = master.Log();
  EXPECT_GE(harness::Find(log, "heartbeat expired", "master_loop"), 0);
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

TEST_F(E2ETest, TwoNodesCrashingTogetherLockOutSoftThenHardAndNothingMoves) {
  Cluster c(options(3));
  Node& master = c.node(1);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(master, {"set-config", "SOFT_LOCKOUT_PERIOD=3"}), "");
  ASSERT_EQ(Tool(c.node(2), {"add", "a", "--path", "/a"}), "");
  ASSERT_EQ(Tool(c.node(3), {"add", "b", "--path", "/b"}), "");
  std::map<Node*, size_t> before;
  for (Node* n : c.nodes()) before[n] = n->Scripts().size();

  // Two of three nodes at once: the lockout threshold (2) is reached.
  for (Node* n : {&c.node(2), &c.node(3)}) {
    n->HeartbeatExpire();
    n->KillDaemon();
  }
  auto lockout = [&] { return State(c)["lockout"].value("type", ""); };
  ASSERT_TRUE(Eventually([&] { return lockout() == "soft"; }, 30 * base::Second)) << State(c).dump();
  const auto soft = std::chrono::steady_clock::now();
  EXPECT_EQ(master.Metric("quorix_lockout_status{status=\"soft\"}"), 1);
  ASSERT_TRUE(Eventually([&] { return lockout() == "hard"; }, 30 * base::Second)) << State(c).dump();
  // Seen at most one poll (20 ms) after it was stored.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - soft).count(), 3 - 0.1)
      << "the soft lockout period";
  EXPECT_EQ(master.Metric("quorix_lockout_status{status=\"hard\"}"), 1);

  // Both come back (after a reboot): the lockout ends, and nothing was ever moved.
  for (Node* n : {&c.node(2), &c.node(3)}) {
    ClearRuntime(*n);
    n->HeartbeatStart();
    n->StartDaemon();
  }
  ASSERT_TRUE(Eventually([&] { return lockout() == "none"; }, 60 * base::Second)) << State(c).dump();
  auto st = State(c);
  EXPECT_EQ(ResourcesOf(st, c.node(2)), std::set<std::string>{"a"});
  EXPECT_EQ(ResourcesOf(st, c.node(3)), std::set<std::string>{"b"});
  EXPECT_THAT(CheckSettled(st, {"a", "b"}), IsEmpty());
  for (Node* n : c.nodes()) {
    EXPECT_EQ(st["nodes"][n->id()].value("status", ""), "ok") << n->hostname();
    EXPECT_THAT(Inbox(c, *n), IsEmpty()) << "no reboot request: " << n->hostname();
    const auto runs = n->Scripts();
    for (size_t i = before[n]; i < runs.size(); ++i) {
      EXPECT_THAT(runs[i].name, ::testing::AnyOf("enumerate", "notify")) << n->hostname() << " ran a crash script";
    }
  }
  for (Node* n : c.nodes()) EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
}

TEST_F(E2ETest, TheNextMasterFinishesAnEvacuationThatTheLastMasterLeftHalfDone) {
  Cluster c(options(3));
  Node& first = c.node(1);
  Node& next = c.node(2);
  Node& crashed = c.node(3);
  for (Node* n : c.nodes()) {
    // The next master takes over one second after the storage master moved.
    n->WriteDefaultConfig(R"("master_change_event_delay":1)");
    n->WriteScript("schedule", ScheduleToFirstOf({&next}));
  }
  // The first master's "unregister" waits (at most a minute) until the test lets it go.
  first.WriteScript("unregister", "i=0; while [ ! -e /tmp/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  StartAndJoin(c);
  const std::set<std::string> added = {"r1", "r2", "r3"};
  for (const auto& id : added) ASSERT_EQ(Tool(crashed, {"add", id, "--path", "/" + id}), "");

  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually([&] { return !first.Scripts("unregister").empty(); }, 60 * base::Second));
  // Mid-evacuation: the node is "pending" with its resources, and its reboot request is written.
  auto st = State(c);
  EXPECT_EQ(st["nodes"][crashed.id()].value("status", ""), "pending") << st.dump();
  EXPECT_EQ(ResourcesOf(st, crashed), added);
  ASSERT_EQ(Inbox(c, crashed).size(), 1u);

  // The master's daemon dies, and the storage master moves on.
  first.KillDaemon();
  c.MakeMaster(next);
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = State(c);
        return ResourcesOf(s, next) == added && CheckSettled(s, added).empty() && Outbox(c, next).empty();
      },
      90 * base::Second))
      << State(c).dump();
  std::ofstream(first.dir() + "/tmp/go").put('\n');
  st = State(c);
  EXPECT_EQ(st["nodes"][crashed.id()].value("status", ""), "ok");
  EXPECT_THAT(ResourcesOf(st, crashed), IsEmpty());

  // The next master ran the crash handling again, and the whole evacuation; no second reboot.
  std::vector<std::string> order;
  for (const auto& r : next.Scripts()) {
    if (r.name == "enumerate" || (r.name == "notify" && value(r, "EVENT") != "NODE_CRASHED")) continue;
    order.push_back(r.name);
  }
  EXPECT_THAT(order, ElementsAre("revoke", "notify", "node_crash", "schedule", "unregister", "unregister", "unregister",
                                 "relocate", "relocate", "relocate"));
  EXPECT_EQ(first.Scripts("revoke").size(), 1u);
  std::vector<std::string> types;
  for (const auto& m : Inbox(c, crashed)) types.push_back(m.value("type", "?"));
  EXPECT_THAT(types, ElementsAre("reboot_request"));
  EXPECT_EQ(next.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(next.LogText()), IsEmpty());
}

TEST_F(E2ETest, TheHAMasterFollowsTheStorageMasterAndNoRequestIsLostOrDoneTwice) {
  Cluster c(options(3));
  Node& first = c.node(1);
  Node& next = c.node(2);
  Node& crashed = c.node(3);
  for (Node* n : c.nodes()) {
    // The HA master follows the storage master two seconds after it moved.
    n->WriteDefaultConfig(R"("master_change_event_delay":2)");
    n->WriteScript("schedule", ScheduleToFirstOf({&next}));
  }
  // The target's "relocate" waits (at most a minute) until the test lets it go, so that the
  // first master's relocation requests are still unanswered when the storage master moves.
  next.WriteScript("relocate", "i=0; while [ ! -e /tmp/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  StartAndJoin(c);
  const std::set<std::string> moved = {"r1", "r2", "r3"};
  for (const auto& id : moved) ASSERT_EQ(Tool(crashed, {"add", id, "--path", "/" + id}), "");

  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually([&] { return !next.Scripts("relocate").empty(); }, 60 * base::Second));
  // The relocation request is in the target's inbox, unanswered.
  const auto inbox = Inbox(c, next);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].value("type", ""), "relocate_request");
  EXPECT_EQ(inbox[0]["data"]["relocate_request"]["resources"].size(), 3u) << inbox[0].dump();

  // Requests of the tool around the move: two sent just before it, two just after (while no HA
  // master runs); each waits for its reply.
  std::set<std::string> added;
  std::vector<std::thread> tools;
  std::vector<harness::CommandResult> results(4);
  auto add = [&](int i) {
    const std::string id = "t" + std::to_string(i);
    added.insert(id);
    tools.emplace_back([&first, &results, i, id] { results[i] = first.Tool({"add", id, "--path", "/" + id}); });
  };
  add(0);
  add(1);
  const auto move = std::chrono::steady_clock::now();
  c.MakeMaster(next);
  add(2);
  add(3);
  ASSERT_TRUE(Eventually([&] { return first.Metric("quorix_is_master") == 0; }, 30 * base::Second));
  ASSERT_TRUE(Eventually([&] { return next.Metric("quorix_is_master") == 1; }, 30 * base::Second));
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - move).count(), 2 - 0.1)
      << "the HA master moves after the grace period";

  std::ofstream(next.dir() + "/tmp/go").put('\n');
  for (auto& t : tools) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << "add t" << i << ": " << results[i].out << results[i].err;
  }
  std::set<std::string> all = moved;
  all.insert(added.begin(), added.end());
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, next) == moved && ResourcesOf(st, first) == added && CheckSettled(st, all).empty();
      },
      60 * base::Second))
      << State(c).dump();
  // Every request answered and consumed, every relocation carried out once.
  for (Node* n : c.nodes()) {
    EXPECT_TRUE(Eventually([&] { return Outbox(c, *n).empty(); }, 30 * base::Second)) << n->hostname();
  }
  // The crash was evacuated once, by the first master; the next one took the replies. It found
  // the crashed node down when it started, its crash handled with the client it is down with: it
  // counts it as lost without handling it again (no "revoke", "node_crash" or reboot request).
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : next.Log()) {
          if (r.value("msg", "").starts_with("node is down, but its crash was handled already") &&
              r.value("node_id", "") == crashed.id()) {
            return State(c)["nodes"][crashed.id()].value("status", "") == "ok" && Inbox(c, next).empty();
          }
        }
        return false;
      },
      60 * base::Second))
      << State(c).dump();
  std::vector<std::string> types;
  for (const auto& m : Inbox(c, crashed)) types.push_back(m.value("type", "?"));
  EXPECT_THAT(types, ElementsAre("reboot_request"));
  std::vector<std::string> relocated;
  for (const auto& r : next.Scripts("relocate")) relocated.push_back(value(r, "RESOURCE"));
  EXPECT_THAT(relocated, UnorderedElementsAreArray(moved));
  for (Node* n : c.nodes()) EXPECT_THAT(n->Scripts("relocate"), ::testing::SizeIs(n == &next ? 3 : 0)) << n->hostname();
  for (const char* name : {"revoke", "node_crash", "schedule", "unregister"}) {
    EXPECT_THAT(next.Scripts(name), IsEmpty()) << name;
    EXPECT_THAT(first.Scripts(name), ::testing::SizeIs(std::string(name) == "unregister" ? 3 : 1)) << name;
  }
  for (Node* n : {&first, &next}) {
    for (const auto& r : n->Scripts("revoke")) EXPECT_EQ(value(r, "CLIENT_ID"), crashed.clientId()) << n->hostname();
  }
  for (Node* n : {&first, &next}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}


TEST_F(E2ETest, ANodeCutOffFromTheStoreFencesItselfBeforeItsResourcesMove) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& cut = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  StartAndJoin(c);
  // The watchdog's time-out is below the storage client's session (its heartbeat's 10 s): a node
  // that lost the store fences itself before the master can see its heartbeat end.
  ASSERT_EQ(Tool(master, {"set-config", "WATCHDOG_TIMEOUT=5"}), "");
  // Both of the watchdog's tasks (its prober and its fencer) take the new time-out.
  ASSERT_TRUE(Eventually([&] { return WatchdogTimeouts(cut, "5s") == 2; }, 30 * base::Second)) << cut.LogText();
  const std::set<std::string> added = {"r1", "r2", "r3"};
  for (const auto& id : added) ASSERT_EQ(Tool(cut, {"add", id, "--path", "/" + id}), "");

  cut.Cut();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == added && CheckSettled(st, added).empty() && Outbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();

  // The cut node fenced itself (once) and its fence had ended before the first relocation began.
  std::vector<std::string> order;
  for (const auto& s : c.ScriptRecords()) {
    if (s.node == "node3" && s.name == "fence") {
      order.push_back(fmt::format("node3 fence {}{}", s.event,
                                  s.kind == harness::ScriptRecord::Kind::End ? fmt::format(" exit {}", s.status) : ""));
    } else if (s.name == "relocate" && s.kind == harness::ScriptRecord::Kind::Start) {
      order.push_back(s.node + " relocate " + s.resource);
    }
  }
  ASSERT_EQ(order.size(), 5u) << ::testing::PrintToString(order);
  EXPECT_THAT(std::vector(order.begin(), order.begin() + 2), ElementsAre("node3 fence FENCE", "node3 fence FENCE exit 0"));
  EXPECT_THAT(std::vector(order.begin() + 2, order.end()),
              UnorderedElementsAreArray({"node2 relocate r1", "node2 relocate r2", "node2 relocate r3"}));
  EXPECT_GE(harness::Find(cut.Log(), "fence node since the key-value store is unavailable", "watchdog"), 0);
  EXPECT_THAT(cut.Scripts("relocate"), IsEmpty());
  EXPECT_THAT(master.Scripts("relocate"), IsEmpty());
  EXPECT_EQ(State(c)["nodes"][cut.id()].value("status", ""), "ok");

  // Let in again, the node takes the reboot request that waited for it, once.
  std::vector<std::string> types;
  for (const auto& m : Inbox(c, cut)) types.push_back(m.value("type", "?"));
  EXPECT_THAT(types, ElementsAre("reboot_request"));
  cut.Heal();
  ASSERT_TRUE(Eventually([&] { return Inbox(c, cut).empty(); }, 60 * base::Second));
  EXPECT_THAT(cut.Scripts("reboot"), ::testing::SizeIs(1));
  for (Node* n : c.nodes()) EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
  for (Node* n : c.nodes()) EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
}


// A node cut off from the store whose daemon keeps running, and for which neither the master's
// "revoke" of its storage client nor its own "fence" succeeds: nothing says that it has stopped
// running its resources. Long past the attempt at which a failing crash handling gives up, it
// stays "pending" with them and `cleanup-broken` has nothing to place; once "revoke" succeeds
// they are evacuated.
TEST_F(E2ETest, ACutOffNodeThatIsNeitherRevokedNorFencedKeepsItsResources) {
  Cluster::Options o = options(3);
  // The master's attempts come 0.33 s to 6 s apart instead of 3.3 s to 60 s.
  o.daemonEnvironment = {"QUORIX_TEST_CRASH_RETRY_DIVISOR=10"};
  Cluster c(o);
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& cut = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  for (Node* n : c.nodes()) {
    n->WriteScript("revoke",
                   "if [ \"$CLIENT_ID\" = " + cut.clientId() + " ]; then echo cannot revoke >&2; exit 1; fi\n");
  }
  cut.WriteScript("fence", "echo cannot fence >&2\nexit 1\n");
  StartAndJoin(c);
  const std::set<std::string> added = {"r1", "r2"};
  for (const auto& id : added) ASSERT_EQ(Tool(cut, {"add", id, "--path", "/" + id}), "");

  cut.Cut();
  // Seven attempts: five would have given the node up, and two more.
  const auto revokes = [&] {
    size_t n = 0;
    for (const auto& r : master.Scripts("revoke")) n += value(r, "CLIENT_ID") == cut.clientId();
    return n;
  };
  const auto none = [](const nlohmann::json& st, const char* member) {
    return !st.contains(member) || st[member].empty();
  };
  ASSERT_TRUE(Eventually([&] { return revokes() >= 7 || !none(State(c), "broken"); }, 90 * base::Second))
      << State(c).dump();
  nlohmann::json st = State(c);
  EXPECT_EQ(st["nodes"][cut.id()].value("status", ""), "pending") << st.dump();
  EXPECT_EQ(ResourcesOf(st, cut), added) << st.dump();
  EXPECT_TRUE(none(st, "broken")) << st.dump();
  EXPECT_TRUE(none(st, "transition")) << st.dump();
  ASSERT_FALSE(cut.Scripts("fence").empty());
  EXPECT_EQ(value(cut.Scripts("fence")[0], "EVENT"), "FENCE");
  size_t stays = 0;
  for (const auto& r : master.Log()) {
    stays += r.value("msg", "").starts_with("crash handling of node failed before its storage client was revoked");
  }
  EXPECT_GE(stays, 2u);

  // Nothing is broken, so nothing is placed.
  const harness::CommandResult cleanup = master.Tool({"cleanup-broken"});
  EXPECT_EQ(cleanup.status, 1);
  EXPECT_EQ(cleanup.err, "Error: there are no broken resources in the cluster\n");
  EXPECT_EQ(ResourcesOf(State(c), cut), added);
  EXPECT_THAT(target.Scripts("relocate"), IsEmpty());

  // "revoke" succeeds at last: the node is evacuated.
  for (Node* n : c.nodes()) n->WriteScript("revoke", "");
  ASSERT_TRUE(Eventually(
      [&] {
        st = State(c);
        return ResourcesOf(st, target) == added && CheckSettled(st, added).empty();
      },
      60 * base::Second))
      << st.dump();
  EXPECT_EQ(value(master.Scripts("revoke").back(), "CLIENT_ID"), cut.clientId());
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// Nodes that are down when their suspension ends are failed over as any crashed node, revoke
// first: one suspended for maintenance that dies meanwhile, with its own resource and one that was
// on its way to it; one suspended within the master's settling time after its heartbeat was lost.
// A node that is down takes no resource by a move.
TEST_F(E2ETest, ANodeThatIsDownWhenItIsResumedIsFailedOverAndTakesNoMove) {
  Cluster c(options(4));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& maint = c.node(3);  // suspended, then dies
  Node& late = c.node(4);   // dies, then is suspended
  master.WriteScript("schedule", ScheduleToFirstOf({&maint, &target}));
  // What is sent to maint stays on its way there (its "relocate" waits at most a minute).
  maint.WriteScript("relocate", "i=0; while [ ! -e /tmp/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  StartAndJoin(c);
  // The nodes lost at once stay below the lockout threshold: each handled node stays down.
  ASSERT_EQ(Tool(master, {"set-config", "LOCKOUT_THRESHOLD=3"}), "");
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : master.Log()) {
          if (r.value("msg", "") == "set lockout threshold" && r.value("lockout_threshold", 0) == 3) return true;
        }
        return false;
      },
      30 * base::Second));
  ASSERT_EQ(Tool(maint, {"add", "r1", "--path", "/r1"}), "");
  ASSERT_EQ(Tool(late, {"add", "r2", "--path", "/r2"}), "");
  const auto crash = [](Node& n) {
    n.HeartbeatExpire();
    n.KillDaemon();
  };
  const auto records = [&](const std::string& msg, const Node& n) {
    size_t k = 0;
    for (const auto& r : master.Log()) {
      if (r.value("msg", "") != msg) continue;
      k += r.value("node_id", "") == n.id() || (r.contains("event") && r["event"].value("NodeId", "") == n.id());
    }
    return k;
  };
  const auto settledOn = [&](const std::set<std::string>& ids) {
    return Eventually(
        [&] {
          auto st = State(c);
          return ResourcesOf(st, target) == ids && CheckSettled(st, ids).empty() && Outbox(c, target).empty();
        },
        60 * base::Second);
  };

  // r2 of a crashed node is on its way to maint when maint is suspended and dies.
  crash(late);
  ASSERT_TRUE(Eventually([&] { return !maint.Scripts("relocate").empty(); }, 60 * base::Second)) << State(c).dump();
  EXPECT_TRUE(State(c)["transition"][maint.id()].dump().find("\"r2\"") != std::string::npos) << State(c).dump();
  ASSERT_EQ(Tool(master, {"suspend", "--node-id", maint.id(), "--token", "maint"}), "");
  crash(maint);
  ASSERT_TRUE(Eventually([&] { return records("ignore heartbeat event for a node with a non OK status", maint) > 0; },
                         30 * base::Second));
  ASSERT_EQ(Tool(master, {"resume", "--node-id", maint.id(), "--token", "maint"}), "");
  ASSERT_TRUE(settledOn({"r1", "r2"})) << State(c).dump();
  // Its storage client was revoked before anything of it was relocated.
  std::optional<size_t> revoked, relocated;
  const auto script = c.ScriptRecords();
  for (size_t i = 0; i < script.size(); ++i) {
    const harness::ScriptRecord& r = script[i];
    if (r.name == "revoke" && r.kind == harness::ScriptRecord::Kind::End && r.client == maint.clientId()) revoked = i;
    if (r.name == "relocate" && r.kind == harness::ScriptRecord::Kind::Start && r.node == target.hostname() &&
        !relocated) {
      relocated = i;
    }
  }
  ASSERT_TRUE(revoked && relocated);
  EXPECT_LT(*revoked, *relocated);

  // maint is handled, "ok" and empty, and down: a move to it is refused.
  const harness::CommandResult move = target.Tool({"move-to", "r1", maint.id()});
  EXPECT_EQ(move.status, 11) << move.out << move.err;
  EXPECT_EQ(ResourcesOf(State(c), target), (std::set<std::string>{"r1", "r2"}));
  const auto log = master.Log();
  const int refused = harness::Find(log, "resource \"r1\" is not moved to node \"" + maint.id() +
                                             "\": the node is down (its storage heartbeat is lost)",
                                    "master_loop");
  ASSERT_GE(refused, 0);
  EXPECT_EQ(log[refused].value("msg_type", ""), "resource_modify");
  EXPECT_EQ(log[refused].value("node_id", ""), target.id());

  // late comes back, takes r3, dies, and is suspended within the settling time of its loss.
  const size_t back = records("change heartbeat status", late);
  ClearRuntime(late);
  late.HeartbeatStart();
  late.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return records("change heartbeat status", late) > back; }, 30 * base::Second));
  ASSERT_EQ(Tool(late, {"add", "r3", "--path", "/r3"}), "");
  const size_t lost = records("heartbeat expired", late);
  crash(late);
  ASSERT_TRUE(Eventually([&] { return records("heartbeat expired", late) > lost; }, 30 * base::Second));
  base::Result<proto::ClusterState> st = kvclient::cluster::LoadState(base::Context::Background(), c.Client());
  ASSERT_TRUE(st.has_value());
  proto::OutboxMessage suspend;
  suspend.Capabilities = proto::CurrentCapabilities().Intersection(st->Capabilities);
  suspend.Type = proto::OutboxMsgNodeSuspend;
  suspend.Data.NodeSuspend = proto::NodeSuspend{late.id(), {proto::SuspendToken{"maint", ""}}};
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(base::Context::Background(), c.Client(), master.id(), suspend);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(Eventually([&] { return Outbox(c, master).empty(); }, 30 * base::Second));
  ASSERT_EQ(State(c)["nodes"][late.id()].value("status", ""), "suspended")
      << "suspended within the settling time: " << State(c).dump();
  ASSERT_EQ(Tool(master, {"resume", "--node-id", late.id(), "--token", "maint"}), "");
  ASSERT_TRUE(settledOn({"r1", "r2", "r3"})) << State(c).dump();
  EXPECT_GE(records("heartbeat of resumed node is lost", late), 1u);
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// The resources that each join request waiting in the node's outbox lists, in their order.
std::vector<std::set<std::string>> JoinRequestsWaiting(Cluster& c, const Node& n) {
  std::vector<std::set<std::string>> out;
  for (const auto& m : Outbox(c, n)) {
    std::set<std::string>& ids = out.emplace_back();
    const nlohmann::json listed = m.value("data", nlohmann::json::object())
                                      .value("node_join", nlohmann::json::object())
                                      .value("resources", nlohmann::json::object());
    for (const auto& [id, res] : listed.items()) ids.insert(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The join of a node's daemon after an upgrade leaves out what is registered elsewhere, names it
// in a warning, and waits for the master: once the node is registered the upgrade marker goes. A
// join that fails (its "enumerate" fails once) is tried again by itself a few seconds later. A join
// that the master does not answer keeps the marker, with an error that says why; the request waits
// for the master, and the node's next try, with no restart, finds the node registered and is done.
TEST_F(E2ETest, TheJoinAfterAnUpgradeLeavesOutWhatIsElsewhereAndKeepsItsMarkerUntilItIsDone) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& other = c.node(2);
  Node& upgraded = c.node(3);
  for (Node* n : {&master, &other}) {
    n->HeartbeatStart();
    n->StartDaemon();
  }
  ASSERT_TRUE(Eventually([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second));
  for (Node* n : {&master, &other}) ASSERT_EQ(Tool(*n, {"join", "--cluster", c.options().name}), "");
  ASSERT_EQ(Tool(other, {"add", "r1", "--path", "/r1"}), "");
  // Fails at its first run only.
  upgraded.WriteScript("enumerate",
                       "if [ ! -e /tmp/enumerated ]; then touch /tmp/enumerated; exit 3; fi\n"
                       "printf '\\nr1\\n/r1\\n\\nr2\\n/r2\\n'\n");
  const std::string marker = upgraded.dir() + "/etc-quorix/quorix.conf.upgrade";
  const auto registered = [&] {
    auto st = State(c);
    return !st["nodes"].contains(upgraded.id()) ? std::set<std::string>{"-"} : ResourcesOf(st, upgraded);
  };
  const std::string notJoined =
      "node did not join the cluster after the upgrade; the upgrade marker stays and the join is tried again later";
  std::ofstream(marker).close();
  upgraded.HeartbeatStart();
  upgraded.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(marker); }, 60 * base::Second));
  EXPECT_EQ(registered(), std::set<std::string>{"r2"}) << State(c).dump();
  EXPECT_EQ(ResourcesOf(State(c), other), std::set<std::string>{"r1"});
  auto log = upgraded.Log();
  int failed = harness::Find(log, notJoined, "idle_loop");
  ASSERT_GE(failed, 0);
  EXPECT_THAT(log[failed].value("error", ""), ::testing::EndsWith("/enumerate\" failed: exit status 3"));
  EXPECT_EQ(log[failed].value("retry_in", ""), "5s");
  int left = harness::Find(log, "listed resources that are registered elsewhere are left out", "upgrade_v1");
  ASSERT_GE(left, 0);
  EXPECT_EQ(log[left]["resource_ids"], nlohmann::json::array({"r1"}));
  EXPECT_EQ(upgraded.Exits(), std::vector<int>{}) << "registered by the daemon that started";

  // Without a master the join is not answered: the marker stays. The next try lists one more
  // resource, and its request replaces the one that waits.
  ASSERT_EQ(Tool(master, {"leave", "--node-id", upgraded.id()}), "");
  EXPECT_EQ(master.StopDaemon(), 0);
  upgraded.WriteScript("enumerate",
                       "printf '\\nr1\\n/r1\\n\\nr2\\n/r2\\n'\n"
                       "if [ -e /tmp/listed ]; then printf '\\nr3\\n/r3\\n'; fi\n"
                       "touch /tmp/listed\n");
  std::ofstream(marker).close();
  EXPECT_EQ(upgraded.StopDaemon(), 0);
  const size_t before = upgraded.Log().size();
  upgraded.StartDaemon();
  const auto unanswered = [&] {
    const auto l = upgraded.Log();
    for (size_t i = before; i < l.size(); ++i) {
      if (l[i].value("msg", "") == notJoined) return l[i];
    }
    return nlohmann::json();
  };
  ASSERT_TRUE(Eventually([&] { return !unanswered().is_null(); }, 60 * base::Second));
  EXPECT_EQ(unanswered().value("error", ""),
            "no answer from the master within 30s; the join request stays in the outbox for the master");
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(registered(), std::set<std::string>{"-"});
  const auto waiting = [&] { return JoinRequestsWaiting(c, upgraded); };
  const std::set<std::string> latest = {"r2", "r3"};
  ASSERT_TRUE(Eventually([&] { return waiting() == std::vector<std::set<std::string>>{latest}; }, 30 * base::Second))
      << nlohmann::json(Outbox(c, upgraded)).dump();
  // The master takes the request that waits; a try of the node's own then finds the node
  // registered, and the marker goes.
  master.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return registered() == latest; }, 60 * base::Second))
      << State(c).dump();
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(marker); }, 60 * base::Second));
  EXPECT_EQ(upgraded.Exits(), std::vector<int>{0}) << "only the stop of the test";
  for (Node* n : c.nodes()) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

TEST_F(E2ETest, ARelocationTargetCannotLeaveWhileAResourceIsOnItsWayToIt) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& crashed = c.node(3);
  // The master is the second choice: a resource taken from the target would be placed there.
  master.WriteScript("schedule", ScheduleToFirstOf({&target, &master}));
  // The target's "relocate" waits (at most a minute) until the test lets it go.
  target.WriteScript("relocate", "i=0; while [ ! -e /tmp/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r1", "--path", "/r1"}), "");

  const auto refused = [&](const std::string& road) {
    SCOPED_TRACE(road);
    const harness::CommandResult leave = master.Tool({"leave", "-N", target.id()});
    EXPECT_EQ(leave.status, 1) << leave.out << leave.err;
    EXPECT_EQ(leave.err, "Error: node \"" + target.id() +
                             "\" cannot leave while resources are on their way to it ([\"r1\"]): wait until they arrive; "
                             "if its daemon is down, start it; if the node is gone, stop its storage client, so that "
                             "crash handling cuts it off and places them elsewhere\n");
    const harness::CommandResult cleanup = master.Tool({"cleanup-broken"});
    EXPECT_EQ(cleanup.status, 1) << cleanup.out << cleanup.err;
    EXPECT_EQ(cleanup.err, "Error: there are no broken resources in the cluster\n");
    nlohmann::json st = State(c);
    EXPECT_TRUE(st["transition"][target.id()][crashed.id()].contains("r1")) << st.dump();
    EXPECT_FALSE(st.contains("broken")) << st.dump();
  };

  // The target's daemon is down, its storage client lives on: "schedule" sends r1 there all the same.
  target.KillDaemon();
  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        nlohmann::json st = State(c);
        return st["nodes"][crashed.id()].value("status", "") == "ok" &&
               st["transition"][target.id()][crashed.id()].contains("r1");
      },
      60 * base::Second))
      << State(c).dump();
  refused("the target's daemon is down");

  // Its daemon back, the target's "relocate" of r1 runs.
  target.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return !target.Scripts("relocate").empty(); }, 60 * base::Second));
  refused("the target's relocate runs");

  std::ofstream(target.dir() + "/tmp/go").put('\n');
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == std::set<std::string>{"r1"} && CheckSettled(st, {"r1"}).empty() &&
               Outbox(c, target).empty() && Inbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();
  std::vector<std::string> relocated;
  for (const auto& r : c.ScriptRecords()) {
    if (r.name == "relocate" && r.kind == harness::ScriptRecord::Kind::Start) relocated.push_back(r.node + " " + r.resource);
  }
  EXPECT_THAT(relocated, ElementsAre(target.hostname() + " r1"));
  for (Node* n : {&master, &target}) EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
  EXPECT_THAT(harness::CheckDaemonLog(master.LogText()), IsEmpty());
}

TEST_F(E2ETest, AFilledClusterWarnsBeforeItRefusesAndPlacesTheResourcesOfACrashAgain) {
  Cluster::Options o = options(2);
  o.clusterFileExtra = "max_msg_size = 8192\n";
  Cluster c(o);
  Node& master = c.node(1);
  Node& crashed = c.node(2);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  master.WriteScript("unregister", "exit 1\n");
  StartAndJoin(c);

  std::mt19937 random(45);
  std::set<std::string> added;
  for (int i = 1;; ++i) {
    ASSERT_LT(i, 300) << "never refused";
    std::string path = "/data/";
    for (int k = 0; k < 40; ++k) path += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    const std::string id = "vm-" + std::to_string(i);
    const harness::CommandResult r = crashed.Tool({"add", id, "--path", path});
    if (r.status == 11) break;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    added.insert(id);
  }
  ASSERT_FALSE(added.empty());
  const auto log = master.Log();
  const int warned = harness::Find(log,
                                   "cluster state takes more than 75 % of the room requests may use (the room kept for "
                                   "crash handling counted); requests are refused at 100 %",
                                   "master_loop");
  const int refused =
      harness::Find(log, "request refused: the cluster state would leave too little room for crash handling", "master_loop");
  ASSERT_GE(refused, 0);
  ASSERT_GE(warned, 0) << "no warning before the refusal";
  EXPECT_LT(warned, refused);
  const std::optional<double> ratio = master.Metric("quorix_cluster_state_size_ratio");
  ASSERT_TRUE(ratio.has_value());
  EXPECT_GT(*ratio, 0.75);
  EXPECT_LE(*ratio, 1.0);

  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return st["nodes"][crashed.id()].value("status", "") == "ok" && st["broken"].size() == added.size();
      },
      90 * base::Second))
      << State(c).dump();

  master.WriteScript("unregister", "exit 0\n");
  ASSERT_EQ(Tool(master, {"cleanup-broken"}), "");
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, master) == added && CheckSettled(st, added).empty();
      },
      90 * base::Second))
      << State(c).dump();
  EXPECT_EQ(master.Scripts("relocate").size(), added.size());
  EXPECT_EQ(master.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(master.LogText()), IsEmpty());
}

// The tool's commands against the running cluster, each followed by the daemons or seen in the
// store, the logs and a terminal.
TEST_F(E2ETest, ToolCommandsAgainstTheRunningCluster) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& n2 = c.node(2);
  Node& n3 = c.node(3);
  // Resources of a crashed node are broken until "cleanup-broken" finds them a place.
  master.WriteScript("schedule", ScheduleToFirstOf({}));
  n2.WriteScript("get-property", "[ \"$PROPERTY_NAME\" = type ] && printf 'NFS\\nISCSI\\n'\n");
  StartAndJoin(c);
  auto node = [&](const Node& n) { return State(c)["nodes"][n.id()]; };
  auto out = [](const harness::CommandResult& r) { return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err; };

  // set-config: every daemon follows (its configuration monitor and both tasks of its watchdog).
  ASSERT_EQ(Tool(n3, {"set-config", "WATCHDOG_TIMEOUT=7", "SOFT_LOCKOUT_PERIOD=9"}), "");
  for (Node* n : c.nodes()) {
    EXPECT_TRUE(Eventually([&] { return WatchdogTimeouts(*n, "7s") == 2; }, 30 * base::Second)) << n->hostname();
    const auto log = n->Log();
    const int i = harness::Find(log, "global config changed", "global_config_monitor");
    ASSERT_GE(i, 0) << n->hostname();
    EXPECT_EQ(log[i].value("diff", ""), "[SOFT_LOCKOUT_PERIOD={9} WATCHDOG_TIMEOUT={7}]") << n->hostname();
  }
  EXPECT_EQ(out(n2.Tool({"get-config"})),
            "WATCHDOG_TIMEOUT=7\nLOCKOUT_THRESHOLD=2\nSOFT_LOCKOUT_PERIOD=9\nRESOURCE_SYNC_PERIOD=0\n"
            "PROBLEM_REPORT_SERVER_URL=" + c.Reports().URL() + "\nCOLLECT_PROBLEM_REPORT_ON_NODE_CRASH=yes\n"
            "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT=2048\n");

  // Roles.
  EXPECT_EQ(out(n2.Tool({"list-supported-roles"})), "NFS\nISCSI\n");
  ASSERT_EQ(Tool(n2, {"add-role", "NFS,ISCSI"}), "");
  EXPECT_EQ(out(n2.Tool({"get-roles"})), "NFS,ISCSI\n");
  ASSERT_EQ(Tool(n2, {"del-role", "ISCSI"}), "");
  EXPECT_EQ(out(n2.Tool({"get-roles"})), "NFS\n");
  EXPECT_EQ(node(n2)["annotations"].value("node-roles", ""), "NFS");
  EXPECT_FALSE(node(master)["annotations"].contains("node-roles"));

  // Suspend and resume with tokens: the node stays suspended until its last token goes.
  ASSERT_EQ(Tool(n2, {"suspend", "--token", "t1,t2", "--description", "d1,d2"}), "");
  auto tokens = [&] {
    std::vector<std::string> out;
    for (const auto& t : node(n2).value("suspend_tokens", nlohmann::json::array())) {
      out.push_back(t.value("id", "") + ":" + t.value("description", ""));
    }
    return out;
  };
  EXPECT_EQ(node(n2).value("status", ""), "suspended");
  EXPECT_THAT(tokens(), ElementsAre("t1:d1", "t2:d2"));
  ASSERT_EQ(Tool(n2, {"resume", "--token", "t1"}), "");
  EXPECT_EQ(node(n2).value("status", ""), "suspended");
  EXPECT_THAT(tokens(), ElementsAre("t2:d2"));
  ASSERT_EQ(Tool(n2, {"resume", "--all"}), "");
  EXPECT_EQ(node(n2).value("status", ""), "ok");
  EXPECT_THAT(tokens(), IsEmpty());

  // kvtool watch sees a change made while it runs.
  harness::CommandResult watch;
  std::thread watcher([&] { watch = master.Tool({"kvtool", "watch", "--oneshot", "/e2e/key"}); });
  const auto watching = c.Ctl({"wait", "op=watch", "key=/e2e/key", "from=" + master.address(), "timeout=20000"});
  EXPECT_TRUE(watching.has_value()) << watching.error().text();
  ASSERT_EQ(Tool(n2, {"kvtool", "put", "/e2e/key", "hello"}), "");
  watcher.join();
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_THAT(watch.out, ::testing::MatchesRegex("[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]{3} "
                                                 "\\[PUT\\] key=\"/e2e/key\" value=\"hello\" generation=[0-9]+ ttl=\"0s\"\n"));

  // cleanup-broken: while the schedule script finds no place the broken resources stay; once it
  // finds one, they are registered there and nothing is broken any more.
  ASSERT_EQ(Tool(n3, {"add", "ct-1", "--path", "/ct/1"}), "");
  ASSERT_EQ(Tool(n3, {"add", "ct-2", "--path", "/ct/2"}), "");
  n3.HeartbeatExpire();
  n3.KillDaemon();
  ASSERT_TRUE(Eventually([&] { return State(c)["broken"].size() == 2; }, 30 * base::Second)) << State(c).dump();
  harness::CommandResult cleanup = n2.Tool({"cleanup-broken"});
  EXPECT_EQ(cleanup.status, 0);
  EXPECT_EQ(cleanup.out, "");
  EXPECT_EQ(cleanup.err,
            "Some broken resources are still present in the HA cluster.\n"
            "Check quorix-monitor.log on the master node for details.\n"
            "You can specify the --force flag to forcefully remove broken resources.\n");
  EXPECT_EQ(State(c)["broken"].size(), 2u);
  master.WriteScript("schedule", ScheduleToFirstOf({&n2}));
  cleanup = n2.Tool({"cleanup-broken"});
  EXPECT_EQ(cleanup.status, 0) << cleanup.err;
  EXPECT_EQ(cleanup.out + cleanup.err, "");
  // The target relocates them as broken ones (they are not started) and they are registered there.
  EXPECT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, n2) == std::set<std::string>{"ct-1", "ct-2"} && CheckSettled(st, {"ct-1", "ct-2"}).empty();
      },
      30 * base::Second))
      << State(c).dump();
  std::vector<std::map<std::string, std::string>> relocated;
  for (const auto& r : n2.Scripts("relocate")) relocated.push_back(env(r, {"RESOURCE", "RESOURCE_PATH", "BROKEN"}));
  EXPECT_THAT(relocated, UnorderedElementsAreArray(std::vector<std::map<std::string, std::string>>{
                             {{"RESOURCE", "ct-1"}, {"RESOURCE_PATH", "/ct/1"}, {"BROKEN", "1"}},
                             {{"RESOURCE", "ct-2"}, {"RESOURCE_PATH", "/ct/2"}, {"BROKEN", "1"}}}));

  // log view: the node's log as lines, the informational ones by default, debug ones too on asking.
  const auto records = n2.Log();
  const std::string view = out(n2.Tool({"log", "view", "--no-pager", "/var/log/quorix/quorix-monitor.log"}));
  const std::string debugView =
      out(n2.Tool({"log", "view", "--no-pager", "--debug", "/var/log/quorix/quorix-monitor.log"}));
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  const auto notDebug = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.value("level", "") != "debug"; });
  EXPECT_GE(lines(view), notDebug) << view;  // the log may have grown meanwhile
  EXPECT_GT(lines(debugView), lines(view));
  EXPECT_THAT(view, ::testing::HasSubstr(" INF [quorix_monitor] start capabilities=[\"basic\",\"gc:rsp\",\"ob:nsag\",\"pr\",\"ob:nst\"] "
                                         "hostname=\"node2\" node_id=\"" + n2.id() + "\" node_ip=\"" + n2.address() + "\" quorix_version="));
  EXPECT_THAT(view, ::testing::Not(::testing::HasSubstr("global config changed")));
  EXPECT_THAT(debugView, ::testing::HasSubstr(" [global_config_monitor] global config changed "
                                              "diff=\"[SOFT_LOCKOUT_PERIOD={9} WATCHDOG_TIMEOUT={7}]\"\n"));

  // top: the live view in a terminal follows a change of the cluster and ends on "q".
  harness::Tmux tmux(c.dir());
  const std::string ended = c.dir() + "/top.status";
  std::string top;
  for (const auto& word : n2.ToolCommand({"top"})) top += base::ShellQuote(word) + " ";
  ASSERT_TRUE(tmux.Start(top + "; echo $? > " + base::ShellQuote(ended)));
  std::string screen;
  // The screen may be read while the view is being drawn: wait for a row of its table.
  ASSERT_TRUE(tmux.WaitForText(" *   " + n2.address() + "  Active    NFS    2 CT\n", &screen)) << screen;
  EXPECT_THAT(screen, ::testing::StartsWith(" Cluster 'c1'\n Nodes: 3\n Resources: 2\n"));
  ASSERT_EQ(Tool(n2, {"add", "vm-9", "--path", "/vm9"}), "");
  EXPECT_TRUE(tmux.WaitForText(" Resources: 3\n", &screen)) << screen;
  tmux.Keys("q");
  // top ended with 0 (as the shell writes into a file after it; the pane's own exit status is not
  // always there to read) and took its view with it.
  EXPECT_TRUE(Eventually([&] { return base::ReadFile(ended).value_or("") == "0\n"; }, 20 * base::Second))
      << base::ReadFile(ended).value_or("(top did not end)") << tmux.Capture(true);
  EXPECT_TRUE(tmux.WaitUntilGone("Cluster 'c1'", &screen)) << screen;
}

// The records of the node's daemon log with the message (and the component, when given).
size_t CountRecords(const Node& n, const std::string& msg, const std::string& component = "") {
  size_t k = 0;
  for (const auto& r : n.Log()) {
    k += r.value("msg", "") == msg && (component.empty() || r.value("component", "") == component);
  }
  return k;
}

// Waits until the node's master loop has started `times` times in all (its start has counted the
// nodes that are down by then) and the node is the master.
bool MasterLoopStarted(const Node& n, size_t times) {
  return Eventually(
      [&] { return CountRecords(n, "start", "master_loop") >= times && n.Metric("quorix_is_master") == 1; },
      60 * base::Second);
}

// The position of the end of the first "revoke" of the client and of the start of the first
// "relocate" on the node, in the cluster's script records.
std::pair<std::optional<size_t>, std::optional<size_t>> RevokedAndRelocated(const Cluster& c, const Node& down,
                                                                            const Node& target) {
  std::optional<size_t> revoked, relocated;
  const auto script = c.ScriptRecords();
  for (size_t i = 0; i < script.size(); ++i) {
    const harness::ScriptRecord& r = script[i];
    if (r.name == "revoke" && r.kind == harness::ScriptRecord::Kind::End && r.client == down.clientId() && !revoked) {
      revoked = i;
    }
    if (r.name == "relocate" && r.kind == harness::ScriptRecord::Kind::Start && r.node == target.hostname() &&
        !relocated) {
      relocated = i;
    }
  }
  return {revoked, relocated};
}

// A master that starts while every node is up revokes nobody: after its daemon restarted, and
// after the storage master moved. One that starts after a node died while no master ran fails
// the node over, its storage client revoked first: the master node's daemon is stopped, node 3's
// heartbeat expires and its daemon dies, and the master node's daemon starts again.
TEST_F(E2ETest, AMasterThatStartsAfterALossFailsTheNodeOverAndOneThatStartsWhileAllAreUpRevokesNobody) {
  Cluster c(options(3));
  Node& first = c.node(1);
  Node& master = c.node(2);  // the HA master once the storage master moved
  Node& crashed = c.node(3);
  for (Node* n : c.nodes()) {
    n->WriteDefaultConfig(R"("master_change_event_delay":1)");
    n->WriteScript("schedule", ScheduleToFirstOf({&first}));
  }
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r1", "--path", "/r1"}), "");
  const std::string down = "node is down at the start of the master";

  // Every node up: the master's daemon restarted, then the storage master moved.
  ASSERT_EQ(first.StopDaemon(), 0);
  first.StartDaemon();
  ASSERT_TRUE(MasterLoopStarted(first, 2));
  c.MakeMaster(master);
  ASSERT_TRUE(MasterLoopStarted(master, 1));
  ASSERT_TRUE(Eventually([&] { return first.Metric("quorix_is_master") == 0; }, 30 * base::Second));
  EXPECT_EQ(CountRecords(first, down) + CountRecords(master, down), 0u);

  // Node 3 dies while no master runs.
  ASSERT_EQ(master.StopDaemon(), 0);
  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  master.StartDaemon();
  ASSERT_TRUE(MasterLoopStarted(master, 2));
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, first) == std::set<std::string>{"r1"} && CheckSettled(st, {"r1"}).empty() &&
               Outbox(c, first).empty();
      },
      60 * base::Second))
      << State(c).dump();
  const auto log = master.Log();
  const int found = harness::Find(log, down, "master_loop");
  ASSERT_GE(found, 0);
  EXPECT_EQ(log[found].value("node_id", ""), crashed.id());
  EXPECT_EQ(log[found].value("client_id", ""), crashed.clientId());
  EXPECT_EQ(CountRecords(master, down), 1u);
  const auto [revoked, relocated] = RevokedAndRelocated(c, crashed, first);
  ASSERT_TRUE(revoked && relocated);
  EXPECT_LT(*revoked, *relocated);
  // Nobody else was revoked.
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.name == "revoke") {
      EXPECT_EQ(r.client, crashed.clientId());
    }
  }
  for (Node* n : {&first, &master}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// A node suspended for maintenance dies, and then the master node's daemon restarts: the new
// master's heartbeat watcher never saw the node's heartbeat go. A move to the node is refused
// since it is down; resumed, the node is failed over as down too, its storage client revoked
// first.
TEST_F(E2ETest, ASuspendedNodeThatDiedBeforeTheMasterStartedIsFailedOverWhenResumed) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& maint = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(maint, {"add", "r1", "--path", "/r1"}), "");
  ASSERT_EQ(Tool(target, {"add", "r9", "--path", "/r9"}), "");
  ASSERT_EQ(Tool(master, {"suspend", "--node-id", maint.id(), "--token", "maint"}), "");
  maint.HeartbeatExpire();
  maint.KillDaemon();
  ASSERT_EQ(master.StopDaemon(), 0);
  master.StartDaemon();
  ASSERT_TRUE(MasterLoopStarted(master, 2));

  const harness::CommandResult move = target.Tool({"move-to", "r9", maint.id()});
  EXPECT_EQ(move.status, 11) << move.out << move.err;
  ASSERT_EQ(Tool(master, {"resume", "--node-id", maint.id(), "--token", "maint"}), "");
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == std::set<std::string>{"r1", "r9"} && CheckSettled(st, {"r1", "r9"}).empty() &&
               Outbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();
  const auto log = master.Log();
  const int resumed = harness::Find(log, "heartbeat of resumed node is lost", "master_loop");
  ASSERT_GE(resumed, 0);
  EXPECT_EQ(log[resumed].value("node_id", ""), maint.id());
  EXPECT_EQ(log[resumed].value("client_id", ""), maint.clientId());
  const auto [revoked, relocated] = RevokedAndRelocated(c, maint, target);
  ASSERT_TRUE(revoked && relocated);
  EXPECT_LT(*revoked, *relocated);
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// A node's storage mount is made anew under a suspension, without a reboot, as the README's
// maintenance goes (suspend; unmount: storage client 103 ends in order, its key deleted; mount
// anew: 203 starts, and the node's daemon follows it; resume). Later the master node's daemon is
// stopped, the node is cut off from the store with its daemon and r1 going on (its "fence" fails),
// and the master node's daemon starts again: the new master revokes client 203, the one the node
// runs with, not only the one its boot record names, before r1 moves, and not 103, which ended in
// order. Two more starts of the master find the node down with its crash handled: no second
// "revoke", "node_crash" or reboot request.
TEST_F(E2ETest, TheClientCutOffIsTheOneTheNodeRunsWithAndAHandledNodeIsNotHandledAgain) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& remount = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  remount.WriteScript("fence", "exit 1\n");
  StartAndJoin(c);
  ASSERT_EQ(Tool(remount, {"add", "r1", "--path", "/r1"}), "");
  const std::string old = remount.clientId();

  ASSERT_EQ(Tool(master, {"suspend", "--node-id", remount.id(), "--token", "maint"}), "");
  remount.HeartbeatStop();
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(remount, old)}));
  remount.Unmount();
  const std::string now = remount.NewClient();  // mounted anew
  remount.HeartbeatStart();
  // The node's daemon recorded its new client, and the master saw it.
  ASSERT_TRUE(Eventually(
      [&] { return RecordedClient(c, remount) == now && StoredClients(c, remount).contains(now); },
      30 * base::Second))
      << State(c).dump();
  ASSERT_EQ(Tool(master, {"resume", "--node-id", remount.id(), "--token", "maint"}), "");

  ASSERT_EQ(master.StopDaemon(), 0);
  remount.Cut();
  ASSERT_TRUE(c.Ctl({"expire", HeartbeatKeyOf(remount, now)}));
  master.StartDaemon();
  ASSERT_TRUE(MasterLoopStarted(master, 2));
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == std::set<std::string>{"r1"} && CheckSettled(st, {"r1"}).empty() &&
               Outbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();
  const auto [revoked, relocated] = RevokedAndRelocated(c, remount, target);
  ASSERT_TRUE(revoked && relocated);
  EXPECT_LT(*revoked, *relocated);
  // Not the old client: its key was deleted, it ended in order.
  std::set<std::string> cut;
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.name == "revoke" && r.kind == harness::ScriptRecord::Kind::End) cut.insert(r.client);
  }
  EXPECT_EQ(cut, (std::set<std::string>{now}));
  EXPECT_FALSE(StoredClients(c, remount).contains(old)) << State(c).dump();

  // Two more starts of the master (its daemon restarted) with the node still down.
  const std::string handled = "node is down, but its crash was handled already";
  for (size_t start = 3; start <= 4; ++start) {
    ASSERT_EQ(master.StopDaemon(), 0);
    master.StartDaemon();
    ASSERT_TRUE(MasterLoopStarted(master, start));
    ASSERT_TRUE(Eventually(
        [&] {
          size_t k = 0;
          for (const auto& r : master.Log()) {
            k += r.value("msg", "").starts_with(handled) && r.value("node_id", "") == remount.id();
          }
          return k == start - 2;
        },
        30 * base::Second));
  }
  EXPECT_THAT(master.Scripts("revoke"), ::testing::SizeIs(1));  // the new client's alone
  EXPECT_THAT(master.Scripts("node_crash"), ::testing::SizeIs(1));
  EXPECT_EQ(CountRecords(master, "node crash", "master_loop"), 1u);
  std::vector<std::string> types;
  for (const auto& m : Inbox(c, remount)) types.push_back(m.value("type", "?"));
  EXPECT_THAT(types, ElementsAre("reboot_request"));
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// The HA master's main task is busy (the "schedule" of a `cleanup-broken` waits) when the settling
// time of node3's loss ends, and node3 is let in again meanwhile. The master node's daemon starts
// while node3 is cut off from the store (its key expired) and the request waits in the outbox:
// the new master counts node3 at its start and takes the request first. The batch that its crash
// processor makes of node3 is not released when the main task takes it, node3's key being live
// again with the client it runs with: node3 is neither revoked nor asked to reboot, and r3 stays
// on it. The broken resource is r4 of node4, crashed while "schedule" named no target.
TEST_F(E2ETest, ANodeBackBeforeTheMasterTakesItsBatchIsNotReleased) {
  Cluster c(options(4));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& back = c.node(3);
  Node& crashed = c.node(4);
  StartAndJoin(c);
  // node3's loss must not meet a lockout while node4 counts as lost.
  ASSERT_EQ(Tool(master, {"set-config", "LOCKOUT_THRESHOLD=3"}), "");
  ASSERT_EQ(Tool(back, {"add", "r3", "--path", "/r3"}), "");
  ASSERT_EQ(Tool(crashed, {"add", "r4", "--path", "/r4"}), "");
  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually([&] { return State(c)["broken"].contains("r4"); }, 60 * base::Second)) << State(c).dump();

  ASSERT_EQ(master.StopDaemon(), 0);
  master.WriteScript("schedule", "while [ ! -e /tmp/gate ]; do sleep 0.1; done\n" + ScheduleToFirstOf({&target}));
  base::Result<proto::ClusterState> stored = kvclient::cluster::LoadState(base::Context::Background(), c.Client());
  ASSERT_TRUE(stored.has_value());
  proto::OutboxMessage cleanup;
  cleanup.Capabilities = proto::CurrentCapabilities().Intersection(stored->Capabilities);
  cleanup.Type = proto::OutboxMsgCleanupBroken;
  cleanup.Data.CleanupBroken.emplace();
  ASSERT_TRUE(kvclient::mailbox::PutNodeOutbox(base::Context::Background(), c.Client(), master.id(), cleanup).second.ok());
  const std::string key = HeartbeatKeyOf(back, back.clientId());
  back.Cut();
  ASSERT_TRUE(c.Ctl({"expire", key}));
  master.StartDaemon();
  ASSERT_TRUE(MasterLoopStarted(master, 2));

  // The crash processor's batch of node3 waits for the main task, busy with the request.
  const auto position = [](const std::vector<nlohmann::json>& log, const std::function<bool(const nlohmann::json&)>& is) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (is(log[i])) return std::optional<size_t>(i);
    }
    return std::optional<size_t>();
  };
  const auto batch = [&](const nlohmann::json& r) {
    return r.value("msg", "") == "send crash event" && r.dump().find(back.id()) != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return position(master.Log(), batch).has_value(); }, 60 * base::Second));
  const auto log = master.Log();
  const auto busy = position(log, [](const nlohmann::json& r) { return r.value("msg", "") == "running scheduler for broken resources"; });
  ASSERT_TRUE(busy.has_value() && *busy < *position(log, batch));
  // node3's key is live again; the master's heartbeat watcher may not take it before the main task
  // has taken its last event.
  back.Heal();
  ASSERT_TRUE(Eventually([&] { return c.Keys(key).contains(key); }, 60 * base::Second));
  std::ofstream(master.dir() + "/tmp/gate").close();

  const auto records = [&](const std::string& msg) {
    size_t k = 0;
    for (const auto& r : master.Log()) k += r.value("msg", "") == msg && r.value("node_id", "") == back.id();
    return k;
  };

  const std::string notReleased = "node is back before its release, it is not released";
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return (records(notReleased) > 0 || records("node crash") > 0) && ResourcesOf(st, target).contains("r4") &&
               CheckSettled(st, {"r3", "r4"}).empty() &&
               Outbox(c, master).empty() && Outbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();
  EXPECT_EQ(records("node crash"), 0u);
  EXPECT_EQ(records(notReleased), 1u);
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.name == "revoke") {
      EXPECT_EQ(r.client, crashed.clientId());
    }
  }
  const auto st = State(c);
  EXPECT_EQ(st["nodes"][back.id()].value("status", ""), "ok") << st.dump();
  EXPECT_EQ(ResourcesOf(st, back), std::set<std::string>{"r3"}) << st.dump();
  EXPECT_THAT(Inbox(c, back), IsEmpty());
  for (Node* n : {&master, &target, &back}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// A node whose join after an upgrade fails or hangs goes on without joining: it records its boot
// and does its part of HA as before. On the HA master's node, whose "enumerate" lists an id twice
// at its first run, the join is not sent and its upgrade marker stays; its next try, a few
// seconds later, hangs in "enumerate". Meanwhile the master loop's next write fails with an error
// that needs a new store client, and another node crashes: the error ends the daemon at once,
// which its service starts again, and the crash is failed over within the usual bound. Once
// "enumerate" goes on, the node joins by itself. A registered node whose "enumerate" fails has
// nothing to join: its marker goes, and it takes the crashed node's resource.
TEST_F(E2ETest, AFailingOrHangingJoinAfterAnUpgradeNeverHoldsTheNode) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& crashed = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  for (Node* n : c.nodes()) {
    n->HeartbeatStart();
    n->StartDaemon();
  }
  ASSERT_TRUE(Eventually([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second));
  for (Node* n : {&target, &crashed}) ASSERT_EQ(Tool(*n, {"join", "--cluster", c.options().name}), "");
  ASSERT_EQ(Tool(crashed, {"add", "r1", "--path", "/r1"}), "");
  const auto bootGeneration = [&](const Node& n) -> uint64_t {
    auto r = c.Client().Get(base::Context::Background(), kvclient::KeyGen{n.id()}.BootKey());
    return r && !r->Kvs.empty() ? r->Kvs[0].Generation : 0;
  };
  const auto marker = [](const Node& n) { return n.dir() + "/etc-quorix/quorix.conf.upgrade"; };

  // Both are upgraded and start again as after a reboot, with a faulty "enumerate". The master's
  // lists an id twice at its first run; later runs wait for the file "gate" (and say so in
  // "waiting"), then list one resource.
  master.WriteScript("enumerate",
                     "if [ ! -e /tmp/enumerated ]; then touch /tmp/enumerated; printf '\\nvm1\\n/p1\\n\\nvm1\\n/p2\\n'; "
                     "exit 0; fi\n"
                     "touch /tmp/waiting\n"
                     "while [ ! -e /tmp/gate ]; do sleep 0.1; done\n"
                     "printf '\\nvm1\\n/p1\\n'\n");
  target.WriteScript("enumerate", "exit 3\n");
  std::map<const Node*, uint64_t> booted;
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    booted[n] = bootGeneration(*n);
    ClearRuntime(*n);
    std::ofstream(marker(*n)).close();
    n->StartDaemon();
  }
  const std::string notJoined =
      "node did not join the cluster after the upgrade; the upgrade marker stays and the join is tried again later";
  ASSERT_TRUE(Eventually([&] { return harness::Find(master.Log(), notJoined, "idle_loop") >= 0; }, 60 * base::Second));
  auto log = master.Log();
  EXPECT_EQ(log[harness::Find(log, notJoined, "idle_loop")].value("error", ""),
            "\"enumerate\" script output: resource \"vm1\" is listed twice (paths \"/p1\" and \"/p2\")");
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(marker(target)); }, 60 * base::Second));
  EXPECT_GE(harness::Find(target.Log(), "node is registered already, the post-upgrade join is not sent", "upgrade_v1"), 0);
  for (Node* n : {&master, &target}) {
    EXPECT_TRUE(Eventually([&] { return bootGeneration(*n) > booted[n]; }, 60 * base::Second))
        << n->hostname() << ": its boot is recorded";
  }
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(master.dir() + "/tmp/waiting"); }, 60 * base::Second))
      << "the next try hangs";
  EXPECT_TRUE(std::filesystem::exists(marker(master)));
  EXPECT_FALSE(State(c)["nodes"].contains(master.id())) << State(c).dump();
  ASSERT_TRUE(Eventually([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second));

  // The master's next write fails as a broken connection does.
  ASSERT_TRUE(c.Ctl({"inject", "4", "op=put", "from=" + master.address(), "count=1"}));
  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == std::set<std::string>{"r1"} && CheckSettled(st, {"r1"}).empty() &&
               Outbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();
  EXPECT_EQ(target.Scripts("relocate").size(), 1u);
  EXPECT_EQ(master.Exits(), (std::vector<int>{0, 1})) << "the client error ended the daemon";

  std::ofstream(master.dir() + "/tmp/gate").close();
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(marker(master)); }, 60 * base::Second));
  EXPECT_EQ(ResourcesOf(State(c), master), std::set<std::string>{"vm1"}) << State(c).dump();
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// node3 runs r1 with storage client 103, and a second client of the storage cluster (153)
// heartbeats on it too: the master's heartbeat watcher keeps it as node3's secondary key, without
// an event, and the master stores it. 153's key expires first (the watcher drops it, again without
// an event), then node3 is cut off from the store with its daemon and r1 going on (its "fence"
// fails): the master revokes both clients before r1 starts on node2.
// The node is cut off from the store (its fence fails) and its key in use expires; once r1 is on
// the target, settled: the end of each client's "revoke" and the start of the first "relocate", by
// the cluster's script records.
void CutAndFailOver(Cluster& c, const Node& cut, const std::string& first, const Node& target,
                    std::map<std::string, size_t>& revoked, size_t& relocated) {
  cut.Cut();
  ASSERT_TRUE(c.Ctl({"expire", HeartbeatKeyOf(cut, first)}));
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == std::set<std::string>{"r1"} && CheckSettled(st, {"r1"}).empty() &&
               Outbox(c, target).empty();
      },
      60 * base::Second))
      << State(c).dump();
  std::optional<size_t> first_relocate;
  const auto script = c.ScriptRecords();
  for (size_t i = 0; i < script.size(); ++i) {
    const harness::ScriptRecord& r = script[i];
    if (r.name == "revoke" && r.kind == harness::ScriptRecord::Kind::End) revoked.emplace(r.client, i);
    if (r.name == "relocate" && r.kind == harness::ScriptRecord::Kind::Start && !first_relocate) first_relocate = i;
  }
  ASSERT_TRUE(first_relocate);
  relocated = *first_relocate;
}

TEST_F(E2ETest, EveryStorageClientSeenOfACutOffNodeIsRevokedBeforeItsResourcesMove) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& cut = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  cut.WriteScript("fence", "exit 1\n");
  StartAndJoin(c);
  ASSERT_EQ(Tool(cut, {"add", "r1", "--path", "/r1"}), "");
  const std::string first = cut.clientId();
  const std::string second = std::to_string(std::stoll(first) + 50);
  ASSERT_TRUE(c.Ctl({"heartbeat", cut.id(), second, "ttl=10"}));
  ASSERT_TRUE(Eventually([&] { return StoredClients(c, cut).contains(second); }, 30 * base::Second))
      << State(c).dump();
  ASSERT_TRUE(c.Ctl({"heartbeat-stop", cut.id(), second}));
  ASSERT_TRUE(c.Ctl({"expire", HeartbeatKeyOf(cut, second)}));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : master.Log()) {
          if (r.value("msg", "") == "secondary key event" && r.value("key", "") == HeartbeatKeyOf(cut, second)) {
            return true;
          }
        }
        return false;
      },
      30 * base::Second));
  std::map<std::string, size_t> revoked;  // client -> the end of its revoke
  size_t relocated = 0;
  ASSERT_NO_FATAL_FAILURE(CutAndFailOver(c, cut, first, target, revoked, relocated));
  ASSERT_EQ(revoked.size(), 2u);
  for (const std::string& client : {first, second}) {
    ASSERT_TRUE(revoked.contains(client)) << client;
    EXPECT_LT(revoked.at(client), relocated) << client;
  }
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// node2, which holds r2, crashes (its key expires, its daemon dies) while `up` is up: node2 alone is
// failed over, onto the master's node, with no lockout; `up` stays as it is, nothing of it revoked;
// `quorix stat` names node2 alone among the nodes counted as lost, and no lockout.
void ExpectFailedOverAloneAndStatAgrees(Cluster& c, Node& master, Node& crashed, const Node& up) {
  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  nlohmann::json st;  // as settled
  ASSERT_TRUE(Eventually(
      [&] {
        st = State(c);
        return ResourcesOf(st, master) == std::set<std::string>{"r2"} && CheckSettled(st, {"r2"}).empty() &&
               Outbox(c, master).empty();
      },
      60 * base::Second))
      << st.dump();
  EXPECT_EQ(st["lockout"].value("type", ""), "none");
  EXPECT_EQ(st["nodes"][up.id()].value("status", ""), "ok");
  EXPECT_FALSE(st["nodes"][up.id()].contains("crash_client_ids")) << st.dump();
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.name == "revoke") {
      EXPECT_EQ(r.client, crashed.clientId());
    }
  }
  const harness::CommandResult json = master.Tool({"stat", "-j"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto view = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(view.is_object()) << json.out;
  EXPECT_EQ(view["status"]["nodes"][crashed.id()].value("lost", ""), "handled") << json.out;
  EXPECT_FALSE(view["status"]["nodes"][up.id()].contains("lost")) << json.out;
  EXPECT_EQ(view["status"]["nodes"][up.id()].value("status", ""), "Active") << json.out;
  const harness::CommandResult text = master.Tool({"stat"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::HasSubstr("\n Lost: " + crashed.id() + " (handled and still down)\n\n"));
  EXPECT_THAT(text.out, ::testing::Not(::testing::HasSubstr("Lockout")));
}

// node3's storage mount is made anew without a reboot while its daemon is stopped: client 203
// heartbeats, then 103's key is deleted (it ended in order), and no record of node3 names 203.
// node3 is up: the master does not count it as lost, so the crash of node2 alone is no lockout
// (LOCKOUT_THRESHOLD 2), and r2 is failed over. `quorix stat` names node2 alone among the nodes
// counted as lost.
TEST_F(E2ETest, ANodeUpWithAClientItsDaemonHasNotRecordedDoesNotCountAsLost) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& crashed = c.node(2);
  Node& remount = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r2", "--path", "/r2"}), "");

  ASSERT_EQ(remount.StopDaemon(), 0);
  const std::string old = remount.clientId();
  const std::string now = remount.NewClient();
  remount.HeartbeatStart();
  ASSERT_TRUE(c.Ctl({"heartbeat-stop", remount.id(), old}));
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(remount, old)}));
  // The master took node3's heartbeat with 203, in use once 103 was deleted.
  const auto took = [&](const std::string& msg) {
    for (const auto& r : master.Log()) {
      if (r.value("msg", "") == msg && r.value("node_id", "") == remount.id()) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        bool ended = false;
        for (const auto& r : master.Log()) {
          if (r.value("node_id", "") != remount.id()) continue;
          ended = ended || r.value("msg", "") == "replacing primary key with secondary key on event";
          if (ended && r.value("msg", "") == "change heartbeat status") return true;
        }
        return false;
      },
      30 * base::Second));

  ASSERT_NO_FATAL_FAILURE(ExpectFailedOverAloneAndStatAgrees(c, master, crashed, remount));
  EXPECT_TRUE(took("node is up with a storage client its daemon has not recorded, it does not count as lost"));
  EXPECT_EQ(master.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(master.LogText()), IsEmpty());
}

// node3's storage mount is made anew while its daemon is stopped: client 203 heartbeats, then 103's
// key is deleted (it ended in order), and no record names 203. Then 203's key expires: node3 is
// released with 203, whose "revoke" fails, so that node3 is still "pending" when the master's daemon
// restarts. The next master takes node3's handling up: "revoke" runs for 203 alone, never for 103,
// and r1 moves.
TEST_F(E2ETest, APendingNodeTakenUpByTheNextMasterHasNoClientRevokedThatEndedInOrder) {
  Cluster::Options o = options(3);
  o.daemonEnvironment = {"QUORIX_TEST_CRASH_RETRY_DIVISOR=10"};
  Cluster c(o);
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& remount = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(remount, {"add", "r1", "--path", "/r1"}), "");

  ASSERT_EQ(remount.StopDaemon(), 0);
  for (Node* n : c.nodes()) n->WriteScript("revoke", "echo cannot revoke >&2\nexit 1\n");
  const std::string old = remount.clientId();
  const std::string now = remount.NewClient();
  remount.HeartbeatStart();
  ASSERT_TRUE(c.Ctl({"heartbeat-stop", remount.id(), old}));
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(remount, old)}));
  ASSERT_TRUE(Eventually([&] { return StoredClients(c, remount) == std::set<std::string>{now}; }, 30 * base::Second))
      << State(c).dump();
  remount.HeartbeatExpire();
  ASSERT_TRUE(Eventually([&] { return !master.Scripts("revoke").empty(); }, 60 * base::Second)) << State(c).dump();
  ASSERT_EQ(State(c)["nodes"][remount.id()].value("status", ""), "pending");
  ASSERT_EQ(master.StopDaemon(), 0);

  for (Node* n : c.nodes()) n->WriteScript("revoke", "");
  master.StartDaemon();
  ASSERT_TRUE(
      Eventually([&] { return ResourcesOf(State(c), target) == std::set<std::string>{"r1"}; }, 90 * base::Second))
      << State(c).dump();
  for (Node* n : c.nodes()) {
    for (const auto& r : n->Scripts("revoke")) EXPECT_EQ(value(r, "CLIENT_ID"), now) << n->hostname();
  }
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// A node's storage mount is made anew without a suspension, and the new client's heartbeat comes
// before the mount's client-id file can be read: the node's daemon records the new client once the
// mount shows it, and the master counts the node as up. The HA master's node starts its daemon
// while its own client record holds a value that does not decode (`kvtool put` without
// `--encode`): the record is written over and nothing restarts. Then a node crashes: it is failed
// over within the usual bound, onto the remounted node.
TEST_F(E2ETest, ANewClientIsRecordedOnceTheMountShowsItAndAValueThatDoesNotDecodeHoldsNothing) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& remount = c.node(2);
  Node& crashed = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&remount}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r1", "--path", "/r1"}), "");

  const std::string old = remount.clientId();
  remount.HeartbeatStop();
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(remount, old)}));
  const std::string now = remount.NewClient(/*onMount=*/false);
  remount.HeartbeatStart();
  ASSERT_TRUE(Eventually(
      [&] { return CountRecords(remount, "ignore heartbeat event since the storage mount point is not functional") > 0; },
      30 * base::Second));
  remount.ShowClientOnMount();
  ASSERT_TRUE(Eventually([&] { return RecordedClient(c, remount) == now && StoredClients(c, remount).contains(now); },
                         30 * base::Second))
      << RecordedClient(c, remount) << " " << State(c).dump();

  ASSERT_EQ(master.StopDaemon(), 0);
  ASSERT_EQ(Tool(master, {"kvtool", "put", kvclient::KeyGen{master.id()}.ClientKey(), "not encoded"}), "");
  master.StartDaemon();
  ASSERT_TRUE(MasterLoopStarted(master, 2));
  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, remount) == std::set<std::string>{"r1"} && CheckSettled(st, {"r1"}).empty() &&
               Outbox(c, remount).empty();
      },
      60 * base::Second))
      << State(c).dump();
  EXPECT_EQ(RecordedClient(c, master), master.clientId());
  EXPECT_EQ(CountRecords(master, "client record cannot be read, it is written over", "idle_loop"), 1u);
  EXPECT_EQ(CountRecords(master, "start", "idle_loop"), 2u) << "one idle loop per run of the daemon";
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.name == "revoke") {
      EXPECT_EQ(r.client, crashed.clientId());
    }
  }
  for (Node* n : {&master, &remount}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// ---- A node's storage clients, kept by how they ended ----

// Waits until the state stores the client for the node.
::testing::AssertionResult ClientStored(Cluster& c, const Node& n, const std::string& client) {
  if (Eventually([&] { return StoredClients(c, n).contains(client); }, 30 * base::Second)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "stored: " << ::testing::PrintToString(StoredClients(c, n));
}

// Waits until the master's heartbeat watcher logged the message for the key.
bool KeyEvent(const Node& master, const std::string& msg, const std::string& key) {
  return Eventually(
      [&] {
        for (const auto& r : master.Log()) {
          if (r.value("msg", "") == msg && r.value("key", "") == key) return true;
        }
        return false;
      },
      30 * base::Second);
}

// node3 runs r1 with storage client 103; a second client 153 heartbeats and its key expires while
// node3 stays up (it may still hang with what it ran); then eight more clients of node3 come and
// go in order (a third mount point mounted and unmounted: their keys deleted), each seen by the
// master. node3 is cut off then, its fence failing: 103 and 153 are both revoked before r1 moves,
// and none of the eight.
TEST_F(E2ETest, AnExpiredClientOutlivesEightThatEndedInOrderAndIsRevokedAtTheCut) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& cut = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  cut.WriteScript("fence", "exit 1\n");
  StartAndJoin(c);
  ASSERT_EQ(Tool(cut, {"add", "r1", "--path", "/r1"}), "");
  const std::string first = cut.clientId();
  const std::string second = std::to_string(std::stoll(first) + 50);
  ASSERT_TRUE(c.Ctl({"heartbeat", cut.id(), second, "ttl=10"}));
  ASSERT_TRUE(ClientStored(c, cut, second));
  ASSERT_TRUE(c.Ctl({"heartbeat-stop", cut.id(), second}));
  ASSERT_TRUE(c.Ctl({"expire", HeartbeatKeyOf(cut, second)}));
  ASSERT_TRUE(KeyEvent(master, "secondary key event", HeartbeatKeyOf(cut, second)));
  std::set<std::string> ended;
  for (int i = 0; i < 8; ++i) {
    const std::string id = std::to_string(std::stoll(first) + 60 + i);
    ended.insert(id);
    ASSERT_TRUE(c.Ctl({"heartbeat", cut.id(), id, "ttl=10"}));
    ASSERT_TRUE(ClientStored(c, cut, id));
    ASSERT_TRUE(c.Ctl({"heartbeat-stop", cut.id(), id}));
    ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(cut, id)}));
    ASSERT_TRUE(KeyEvent(master, "secondary key event", HeartbeatKeyOf(cut, id)));
  }
  // Those that ended in order are gone from the state; the expired one stays.
  EXPECT_TRUE(Eventually([&] { return StoredClients(c, cut) == std::set<std::string>{first, second}; },
                         30 * base::Second))
      << State(c).dump();
  std::map<std::string, size_t> revoked;  // client -> the end of its revoke
  size_t relocated = 0;
  ASSERT_NO_FATAL_FAILURE(CutAndFailOver(c, cut, first, target, revoked, relocated));
  for (const std::string& client : {first, second}) {
    ASSERT_TRUE(revoked.contains(client)) << client;
    EXPECT_LT(revoked.at(client), relocated) << client;
  }
  for (const auto& [client, at] : revoked) EXPECT_FALSE(ended.contains(client)) << client << " ended in order";
  EXPECT_EQ(revoked.size(), 2u);
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// node3 runs with 103 and a second storage client 153 (a second mount point, which its daemon does
// not record); a third, 163, comes and goes (it replaced 153 as the heartbeat watcher's secondary
// key), and then 103 ends in order (its key deleted) with no new mount after it. node3 is up with
// 153. node2 crashes: with LOCKOUT_THRESHOLD 2 it alone counts, and r2 is failed over; no lockout,
// and `quorix stat` names node2 alone among the nodes counted as lost.
TEST_F(E2ETest, ANodeUpWithASecondClientIsNotLostWhenItsKeyInUseEndsInOrder) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& crashed = c.node(2);
  Node& up = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r2", "--path", "/r2"}), "");
  const std::string first = up.clientId();
  const std::string second = std::to_string(std::stoll(first) + 50);
  const std::string third = std::to_string(std::stoll(first) + 60);
  ASSERT_TRUE(c.Ctl({"heartbeat", up.id(), second, "ttl=10"}));
  ASSERT_TRUE(ClientStored(c, up, second));
  ASSERT_TRUE(c.Ctl({"heartbeat", up.id(), third, "ttl=10"}));
  ASSERT_TRUE(ClientStored(c, up, third));
  ASSERT_TRUE(c.Ctl({"heartbeat-stop", up.id(), third}));
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(up, third)}));
  ASSERT_TRUE(KeyEvent(master, "secondary key event", HeartbeatKeyOf(up, third)));
  up.HeartbeatStop();
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(up, first)}));
  ASSERT_TRUE(KeyEvent(master, "heartbeat key event", HeartbeatKeyOf(up, first)));

  ASSERT_NO_FATAL_FAILURE(ExpectFailedOverAloneAndStatAgrees(c, master, crashed, up));
  EXPECT_EQ(CountRecords(master, "persist lockout status", "master_loop"), 0u);
  EXPECT_EQ(StoredClients(c, up), std::set<std::string>{second});  // the others ended in order
  EXPECT_EQ(master.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(master.LogText()), IsEmpty());
}

// node3 is cut off while a second client 153 of it, which no record names, heartbeats: its key in
// use (103) expires, its fence fails, and both 103 and 153 are revoked; 153 lives on, revoked, and
// node3 counts as lost. Then its storage is mounted anew by hand: client 163 heartbeats beside 153.
// node3 is up with a client no handling revoked: the crash of node2 alone is no lockout
// (LOCKOUT_THRESHOLD 2), r2 is failed over, and `quorix stat` does not count node3.
TEST_F(E2ETest, ANodeUpBesideTheRevokedClientItsHandlingLeftLiveIsNotLost) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& crashed = c.node(2);
  Node& cut = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  cut.WriteScript("fence", "exit 1\n");
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r2", "--path", "/r2"}), "");
  const std::string first = cut.clientId();
  const std::string second = std::to_string(std::stoll(first) + 50);
  const std::string third = std::to_string(std::stoll(first) + 60);
  ASSERT_TRUE(c.Ctl({"heartbeat", cut.id(), second, "ttl=10"}));
  ASSERT_TRUE(ClientStored(c, cut, second));
  cut.Cut();
  ASSERT_TRUE(c.Ctl({"expire", HeartbeatKeyOf(cut, first)}));
  ASSERT_TRUE(Eventually(
      [&] {
        return CountRecords(master, "heartbeat of node is live with the storage client its crash handling revoked; "
                                    "the node counts as lost") > 0;
      },
      60 * base::Second));
  ASSERT_TRUE(c.Ctl({"heartbeat", cut.id(), third, "ttl=10"}));
  ASSERT_TRUE(ClientStored(c, cut, third));

  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  nlohmann::json st;
  ASSERT_TRUE(Eventually(
      [&] {
        st = State(c);
        return ResourcesOf(st, master) == std::set<std::string>{"r2"} && CheckSettled(st, {"r2"}).empty() &&
               Outbox(c, master).empty();
      },
      60 * base::Second))
      << st.dump();
  EXPECT_EQ(st["lockout"].value("type", ""), "none");
  EXPECT_EQ(CountRecords(master, "persist lockout status", "master_loop"), 0u);
  std::set<std::string> revoked;
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.name == "revoke" && r.kind == harness::ScriptRecord::Kind::End) revoked.insert(r.client);
  }
  EXPECT_EQ(revoked, (std::set<std::string>{first, second, crashed.clientId()}));
  const harness::CommandResult json = master.Tool({"stat", "-j"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto view = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(view.is_object()) << json.out;
  EXPECT_FALSE(view["status"]["nodes"][cut.id()].contains("lost")) << json.out;
  EXPECT_EQ(master.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(master.LogText()), IsEmpty());
}

// ---- a storage mount that does not answer ----

// The records of the node's log with this message (and component) whose error ends so.
std::vector<nlohmann::json> RecordsWithError(const Node& n, const std::string& msg, const std::string& component,
                                             const std::string& errorEnd) {
  std::vector<nlohmann::json> out;
  for (const auto& r : n.Log()) {
    if (r.value("msg", "") == msg && r.value("component", "") == component && r.value("error", "").ends_with(errorEnd)) {
      out.push_back(r);
    }
  }
  return out;
}

// The node's daemon runs, its client recorded; then its storage mount is made anew without a
// suspension: the old client's key is deleted, the new client's heartbeat comes first, and the new
// mount's client-id file does not answer (a read of it waits in its open, as while the storage is
// out). `now`: the new client.
void RemountThatDoesNotAnswer(Cluster& c, Node& n, std::string& now) {
  n.HeartbeatStart();
  n.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return RecordedClient(c, n) == n.clientId(); }, 30 * base::Second));
  const std::string old = n.clientId();
  n.HeartbeatStop();
  ASSERT_TRUE(c.Ctl({"delete", HeartbeatKeyOf(n, old)}));
  now = n.NewClient(/*onMount=*/false);
  n.HangOnMount(".kestrand.info/clientid");
  n.HeartbeatStart();
}

// A node's storage mount is made anew without a suspension, the new client's heartbeat comes
// before the mount shows it, and then the mount stops answering (a read of its client-id file
// waits in its open, as while the storage is out): the daemon gives the read up and goes on, its
// stop ends at once with "exit" last, and once the mount answers again the daemon records the new
// client.
TEST_F(E2ETest, AMountThatStopsAnsweringHoldsNeitherTheDaemonNorItsStop) {
  Cluster c(options(1));
  Node& n = c.node(1);
  std::string now;
  ASSERT_NO_FATAL_FAILURE(RemountThatDoesNotAnswer(c, n, now));
  const auto givenUp = [&] {
    return RecordsWithError(n, "ignore heartbeat event since the storage mount point is not functional", "idle_loop",
                            "/storage/.kestrand.info/clientid did not answer within 10s, it is given up");
  };
  ASSERT_TRUE(Eventually([&] { return !givenUp().empty(); }, 60 * base::Second)) << n.LogText();
  EXPECT_EQ(givenUp()[0].value("given_up_reads", 0), 1);
  EXPECT_EQ(n.StopDaemon(), 0) << "the stop waits for no read of the mount";
  EXPECT_EQ(n.Log().back().value("msg", ""), "exit");

  // The next run looks at the mount again, and the mount answers.
  const auto started = CountRecords(n, "start", "idle_loop");
  n.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return CountRecords(n, "start", "idle_loop") > started; }, 30 * base::Second));
  n.ShowClientOnMount();
  ASSERT_TRUE(Eventually([&] { return RecordedClient(c, n) == now; }, 60 * base::Second)) << RecordedClient(c, n);
  EXPECT_EQ(n.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(n.LogText()), IsEmpty());
}

// A remount's heartbeat comes first, then the mount stops answering for longer: the look at it is
// tried again and again, each read given up in turn, until as many given-up reads hang as may. Then
// the mount is made anew (the old one, unmounted, never answers those reads, which no longer count):
// the daemon records the client once the new mount shows it, as it does after a shorter outage.
TEST_F(E2ETest, ALongOutageOfTheMountHoldsNoLookAtTheMountMadeAnew) {
  Cluster c(options(1));
  Node& n = c.node(1);
  std::string now;
  ASSERT_NO_FATAL_FAILURE(RemountThatDoesNotAnswer(c, n, now));
  const auto blocked = [&] {
    return RecordsWithError(n, "the storage mount point does not answer, its client id is read again later",
                            "idle_loop", "reads of the storage mount that did not answer still run");
  };
  ASSERT_TRUE(Eventually([&] { return !blocked().empty(); }, 300 * base::Second)) << n.LogText();

  n.Unmount();
  n.ShowClientOnMount();
  EXPECT_TRUE(Eventually([&] { return RecordedClient(c, n) == now; }, 60 * base::Second)) << RecordedClient(c, n);
  EXPECT_EQ(n.StopDaemon(), 0);
  EXPECT_THAT(harness::CheckDaemonLog(n.LogText()), IsEmpty());
}

// The join of a node after an upgrade reads its legacy roles file while the storage mount does
// not answer: the read is given up, with a record, and the join is tried again; once the mount has
// been made anew, a try reads the new mount and the node joins.
TEST_F(E2ETest, AJoinWhoseRolesReadDoesNotAnswerJoinsOnceTheMountIsMadeAnew) {
  Cluster c(options(2));
  Node& master = c.node(1);
  Node& upgraded = c.node(2);
  master.HeartbeatStart();
  master.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second));
  ASSERT_EQ(Tool(master, {"join", "--cluster", c.options().name}), "");

  const std::string roles = ".quorix/md." + upgraded.id() + "/config";
  upgraded.HangOnMount(roles);
  const std::string marker = upgraded.dir() + "/etc-quorix/quorix.conf.upgrade";
  std::ofstream(marker).close();
  upgraded.HeartbeatStart();
  upgraded.StartDaemon();
  const std::string notJoined =
      "node did not join the cluster after the upgrade; the upgrade marker stays and the join is tried again later";
  const std::string path = upgraded.dir() + "/storage/" + roles;
  ASSERT_TRUE(Eventually([&] { return CountRecords(upgraded, notJoined, "idle_loop") > 0; }, 60 * base::Second));
  const auto failed = RecordsWithError(upgraded, notJoined, "idle_loop", "");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].value("error", ""), "read of " + path + " did not answer within 10s, it is given up");
  EXPECT_EQ(failed[0].value("mend", ""), "the node's storage mount");
  const auto warned =
      RecordsWithError(upgraded, "the storage mount does not answer the read of the legacy node config", "upgrade_v1", "");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].value("given_up_reads", 0), 1);
  EXPECT_TRUE(std::filesystem::exists(marker));

  upgraded.Unmount();
  upgraded.ShowClientOnMount();
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(marker); }, 60 * base::Second)) << upgraded.LogText();
  EXPECT_TRUE(State(c)["nodes"].contains(upgraded.id())) << State(c).dump();
  for (Node* n : c.nodes()) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// ---- What the operator changes or breaks takes effect at once, and the operator's own requests
// ---- are never withdrawn.

// LOCKOUT_THRESHOLD 0 makes a single crash a lockout, which turns hard; the node comes back and
// the lockout holds (a threshold of 0 counts an empty set too). Set to 2, the hard lockout ends at
// once, since no node is lost, and the next single crash is failed over.
TEST_F(E2ETest, AThresholdChangedDuringAHardLockoutActsAtOnce) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& first = c.node(2);
  Node& second = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(master, {"set-config", "LOCKOUT_THRESHOLD=0", "SOFT_LOCKOUT_PERIOD=3"}), "");
  ASSERT_EQ(Tool(second, {"add", "r3", "--path", "/r3"}), "");
  const auto lockout = [&] { return State(c)["lockout"].value("type", ""); };

  first.HeartbeatExpire();
  first.KillDaemon();
  ASSERT_TRUE(Eventually([&] { return lockout() == "hard"; }, 60 * base::Second)) << State(c).dump();
  ClearRuntime(first);
  first.HeartbeatStart();
  first.StartDaemon();
  // The crash processor has let the node go, and its settling time after that has ended.
  const auto released = [&] {
    bool deleted = false;
    for (const auto& r : master.Log()) {
      if (r.value("component", "") != "crash_processor") continue;
      const std::string msg = r.value("msg", "");
      deleted = deleted || (r.value("node_id", "") == first.id() && (msg == "delete node" || msg == "force delete node"));
      if (deleted && msg == "grace timer expired" && r.value("lockout_status", "") == "hard") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(released, 60 * base::Second));
  EXPECT_EQ(lockout(), "hard");

  ASSERT_EQ(Tool(master, {"set-config", "LOCKOUT_THRESHOLD=2"}), "");
  ASSERT_TRUE(Eventually([&] { return lockout() == "none"; }, 30 * base::Second)) << State(c).dump();
  EXPECT_EQ(CountRecords(master, "number of crashed nodes reaches zero", "crash_processor"), 1u);
  const harness::CommandResult stat = master.Tool({"stat"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_THAT(stat.out, ::testing::Not(::testing::HasSubstr("Lockout"))) << stat.out;

  second.HeartbeatExpire();
  second.KillDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, master) == std::set<std::string>{"r3"} && CheckSettled(st, {"r3"}).empty() &&
               Outbox(c, master).empty();
      },
      60 * base::Second))
      << State(c).dump();
  EXPECT_EQ(lockout(), "none");
  for (Node* n : {&master, &first}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// Two nodes of three lost together start a soft lockout (threshold 2). The master's daemon stops,
// and one of the two comes back before it starts again: the soft lockout it resumes has one node
// lost, fewer than the threshold, so it ends as the set settles and the node still lost is failed
// over; it never turns hard.
TEST_F(E2ETest, ASoftLockoutResumedWithFewerLostThanTheThresholdEndsAndFailsTheRestOver) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& lost = c.node(2);
  Node& back = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&master}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(master, {"set-config", "SOFT_LOCKOUT_PERIOD=20"}), "");
  ASSERT_EQ(Tool(lost, {"add", "a", "--path", "/a"}), "");
  const auto lockout = [&] { return State(c)["lockout"].value("type", ""); };

  for (Node* n : {&lost, &back}) {
    n->HeartbeatExpire();
    n->KillDaemon();
  }
  ASSERT_TRUE(Eventually([&] { return lockout() == "soft"; }, 30 * base::Second)) << State(c).dump();
  ASSERT_EQ(master.StopDaemon(), 0);
  ClearRuntime(back);
  back.HeartbeatStart();
  back.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return RecordedClient(c, back) == back.clientId(); }, 30 * base::Second));
  EXPECT_EQ(lockout(), "soft");

  master.StartDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, master) == std::set<std::string>{"a"} && CheckSettled(st, {"a"}).empty() &&
               Outbox(c, master).empty();
      },
      60 * base::Second))
      << State(c).dump();
  EXPECT_EQ(lockout(), "none");
  EXPECT_EQ(CountRecords(master, "soft lockout period is over", "crash_processor"), 0u);
  for (Node* n : {&master, &back}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// The cluster state written wrong with the key-value tool (without --encode, the mistake the README
// names) while the master runs and nothing else happens: the master, which follows the key, ends
// its loop at once and stops with its record, which names the key and the mend. The tool's
// commands that read the state end with their own status, naming the key. A node that crashes
// meanwhile is failed over once the state is mended as the README says.
TEST_F(E2ETest, AClusterStateWrittenWrongStopsTheMasterAtOnceAndItsMendStartsItAgain) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& crashed = c.node(3);
  master.WriteScript("schedule", ScheduleToFirstOf({&target}));
  StartAndJoin(c);
  ASSERT_EQ(Tool(crashed, {"add", "r3", "--path", "/r3"}), "");
  ASSERT_TRUE(MasterLoopStarted(master, 1));
  const std::string record = "the master does not run since the cluster state cannot be read";
  const std::string text = State(c).dump();

  const auto wrote = std::chrono::steady_clock::now();
  ASSERT_EQ(Tool(target, {"kvtool", "put", kvclient::StateKey, text}), "");
  ASSERT_TRUE(Eventually([&] { return CountRecords(master, record, "active_loop") > 0; }, 30 * base::Second));
  std::cout << "[          ] the master's record "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wrote).count()
            << " ms after the wrong write (seen by polling its log)\n";
  auto log = master.Log();
  const int changed = harness::Find(
      log, "cluster state was changed by another writer, the master starts again from what is stored", "master_loop");
  const int stopped = harness::Find(log, record, "active_loop");
  ASSERT_GE(changed, 0);
  EXPECT_LT(changed, stopped);
  EXPECT_EQ(log[stopped].value("key", ""), kvclient::StateKey);
  EXPECT_THAT(log[stopped].value("mend", ""), ::testing::HasSubstr("quorix kvtool put --encode"));
  EXPECT_THAT(log[stopped].value("error", ""), ::testing::HasSubstr("zlib"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"stat"}, {"get-roles"}}) {
    const harness::CommandResult r = target.Tool(args);
    EXPECT_EQ(r.status, 3) << CommandText(args) << ": " << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("cluster state \"/ha/quorix/master/state\" cannot be read (zlib: "));
    EXPECT_THAT(r.err, ::testing::HasSubstr("mend the value of the key: write a cluster state that this version can read "
                                 "(quorix kvtool put --encode)"));
  }

  crashed.HeartbeatExpire();
  crashed.KillDaemon();
  ASSERT_EQ(Tool(target, {"kvtool", "put", "--encode", kvclient::StateKey, text}), "");
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = State(c);
        return ResourcesOf(st, target) == std::set<std::string>{"r3"} && CheckSettled(st, {"r3"}).empty() &&
               Outbox(c, target).empty();
      },
      90 * base::Second))
      << State(c).dump();
  EXPECT_EQ(target.Tool({"stat"}).status, 0);
  for (Node* n : {&master, &target}) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

// A node's daemon joins after an upgrade while no master runs, and the operator runs `quorix join
// --ignore-res` on the node meanwhile. The daemon's join, tried again, withdraws only its own
// request and sends none while the tool's waits: once the master runs, it registers the node once,
// from the tool's request, without the resources the operator left out; the tool's join ends with
// 0, and the daemon's next try finds the node registered and is done.
TEST_F(E2ETest, TheDaemonsJoinAfterAnUpgradeNeverWithdrawsTheToolsJoinRequest) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& other = c.node(2);
  Node& upgraded = c.node(3);
  for (Node* n : {&master, &other}) {
    n->HeartbeatStart();
    n->StartDaemon();
  }
  ASSERT_TRUE(Eventually([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second));
  for (Node* n : {&master, &other}) ASSERT_EQ(Tool(*n, {"join", "--cluster", c.options().name}), "");
  ASSERT_EQ(master.StopDaemon(), 0);

  upgraded.WriteScript("enumerate", "printf '\\nr5\\n/r5\\n'\n");
  const std::string marker = upgraded.dir() + "/etc-quorix/quorix.conf.upgrade";
  std::ofstream(marker).close();
  upgraded.HeartbeatStart();
  upgraded.StartDaemon();
  const auto waiting = [&] { return JoinRequestsWaiting(c, upgraded); };
  ASSERT_TRUE(Eventually([&] { return waiting() == std::vector<std::set<std::string>>{{"r5"}}; }, 60 * base::Second));

  std::future<harness::CommandResult> joined = std::async(std::launch::async, [&] {
    return upgraded.Tool({"join", "--cluster", c.options().name, "--ignore-res", "--master-timeout", "120"});
  });
  ASSERT_TRUE(Eventually([&] { return waiting() == std::vector<std::set<std::string>>{{}, {"r5"}}; },
                         30 * base::Second));
  const std::string deferred =
      "a join request that the node's daemon did not write (the tool's) waits in the outbox for a master; the "
      "post-upgrade join is not sent before a master took it";
  const auto tried = [&] {
    for (const auto& r : upgraded.Log()) {
      if (r.value("component", "") == "idle_loop" && r.value("error", "") == deferred) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(tried, 90 * base::Second));
  EXPECT_EQ(waiting(), std::vector<std::set<std::string>>{{}}) << "the tool's request alone";
  EXPECT_TRUE(std::filesystem::exists(marker));

  master.StartDaemon();
  const harness::CommandResult r = joined.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto st = State(c);
  ASSERT_TRUE(st["nodes"].contains(upgraded.id())) << st.dump();
  EXPECT_THAT(ResourcesOf(st, upgraded), IsEmpty());
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(marker); }, 60 * base::Second));
  EXPECT_THAT(Outbox(c, upgraded), IsEmpty());
  size_t joins = 0;
  for (const auto& rec : master.Log()) {
    joins += rec.value("msg", "") == "receive outbox message" && rec.value("msg_type", "") == "node_join" &&
             rec.value("node_id", "") == upgraded.id();
  }
  EXPECT_EQ(joins, 1u) << "registered once, from the tool's request";
  EXPECT_THAT(ResourcesOf(State(c), upgraded), IsEmpty());
  for (Node* n : c.nodes()) {
    EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
    EXPECT_THAT(harness::CheckDaemonLog(n->LogText()), IsEmpty()) << n->hostname();
  }
}

}  // namespace
}  // namespace quorix::e2e
