// The evacuation of a crashed node and the relocation of the broken resources, called directly on
// a loop over the stored state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "pkg/quorix/monitor/master/master_fixture_test.h"

namespace quorix::monitor::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace testing;  // NOLINT

using MasterCrashTest = MasterFixture;

proto::ClusterState withPending(proto::ClusterState s) {
  s.Nodes[kNodeB].Status = "pending";
  s.Nodes[kNodeB].PendingClientId = "2";
  return s;
}

TEST_F(MasterCrashTest, NodeWithoutResources) {
  store(withPending(cluster()));
  beatAll();
  auto l = loaded();
  ASSERT_TRUE(l->relocate(kNodeB).ok());
  recordedWrite w = nextWrite();
  EXPECT_THAT(shape(w), ElementsAre("state"));
  proto::ClusterState s = decode<proto::ClusterState>(w.items[0]);
  EXPECT_EQ(s.Nodes[kNodeB].Status, "ok");
  EXPECT_EQ(s.Nodes[kNodeB].PendingClientId, "");
  EXPECT_TRUE(logs.WaitForMsg("node doesn't have any resources, stop evacuation"));
  EXPECT_THAT(journalLines(), ElementsAre("write state"));  // no script ran
}

// The node's resources and those on their way to it are scheduled; a resource whose "unregister"
// fails becomes broken with the warning's log line as its message; one the script does not name
// becomes broken too, with a warning that names it.
TEST_F(MasterCrashTest, EvacuationWithBrokenResources) {
  const std::string nodeD = "00000000000000d4";
  proto::ClusterState s = withPending(cluster({"r1", "r2", "r3", "r4"}));
  s.Transition[kNodeB][nodeD]["t1"] = proto::ClusterResource{0, "/p/t1", std::nullopt};
  store(s);
  beatAll();
  schedule({std::string("x ") + kNodeC + " r1", std::string("x ") + kNodeC + " t1",
            std::string("x ") + kMaster + " r2", "broken no r3"});
  script("unregister", 0, "[ \"$RESOURCE\" = r2 ] && exit 3\n");
  auto l = loaded();
  ASSERT_TRUE(l->relocate(kNodeB).ok());

  recordedWrite w = nextWrite();
  ASSERT_THAT(shape(w), ElementsAre("inbox/00000000000000c3", "state"));
  proto::InboxMessage req = inboxOf(w, kNodeC).at(0);
  EXPECT_EQ(req.Type, "relocate_request");
  EXPECT_EQ(req.Capabilities, proto::Capabilities({"basic"}));
  EXPECT_EQ(req.Data.RelocateRequest->SourceNodeId, kNodeB);
  EXPECT_THAT(req.Data.RelocateRequest->Resources, ::testing::SizeIs(2));
  EXPECT_EQ(req.Data.RelocateRequest->Resources.count("t1"), 1u);

  s = decode<proto::ClusterState>(w.items[1]);
  EXPECT_EQ(s.Nodes[kNodeB].Status, "ok");
  EXPECT_THAT(s.Nodes[kNodeB].Resources, IsEmpty());
  EXPECT_EQ(s.Transition.count(kNodeB), 0u);
  EXPECT_EQ(s.Transition[kNodeC][kNodeB].size(), 2u);
  EXPECT_EQ(s.Transition.count(kMaster), 0u);
  ASSERT_EQ(s.Broken.size(), 3u);
  EXPECT_EQ(s.Broken["r3"].Broken->Msg, "scheduler moves resource to broken");
  EXPECT_EQ(s.Broken["r4"].Broken->Msg, kScheduleDidNotName);
  const auto unnamed = withMsg(logs.Records(), kScheduleDidNotName);
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0]["level"], "warning");
  EXPECT_EQ(unnamed[0]["resource_id"], "r4");
  EXPECT_EQ(unnamed[0]["node_id"], kNodeB);

  const std::string line = s.Broken["r2"].Broken->Msg;
  ASSERT_TRUE(line.ends_with("\n"));
  nlohmann::json j = nlohmann::json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("component", "error", "instance_id", "level", "msg", "node_id", "resource_id", "time"));
  EXPECT_EQ(j["component"], "master_loop");
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["msg"], "resource moved to broken because master failed to unregister it");
  EXPECT_EQ(j["resource_id"], "r2");
  EXPECT_EQ(j["node_id"], kNodeB);
  EXPECT_THAT(j["error"].get<std::string>(), ::testing::EndsWith("unregister\" failed: exit status 3"));
  // Exactly the bytes of the daemon's log.
  EXPECT_NE(logs.Text().find(line), std::string::npos);
  EXPECT_EQ(envs("unregister").size(), 3u);
}

// A "schedule" script that names none of the resources (it prints nothing, or reads its input
// in the wrong order) leaves every one of them broken, those on their way to the node included:
// none leaves the cluster state.
TEST_F(MasterCrashTest, ResourcesTheScheduleLeavesOutBecomeBroken) {
  const std::string nodeD = "00000000000000d4";
  for (const std::vector<std::string>& output : {std::vector<std::string>{}, {"broken no 0"}}) {
    SCOPED_TRACE(base::Join(output, "; "));
    proto::ClusterState s = withPending(cluster({"r1", "r2"}));
    s.Transition[kNodeB][nodeD]["t1"] = proto::ClusterResource{0, "/p/t1", std::nullopt};
    store(s);
    beatAll();
    schedule(output);
    const size_t warned = withMsg(logs.Records(), kScheduleDidNotName).size();
    ASSERT_TRUE(loaded()->relocate(kNodeB).ok());
    recordedWrite w = nextWrite();
    ASSERT_THAT(shape(w), ElementsAre("state"));
    s = decode<proto::ClusterState>(w.items[0]);
    EXPECT_EQ(s.Nodes[kNodeB].Status, "ok");
    EXPECT_THAT(s.Nodes[kNodeB].Resources, IsEmpty());
    EXPECT_THAT(s.Transition, IsEmpty());
    std::set<std::string> named;
    for (const auto& r : withMsg(logs.Records(), kScheduleDidNotName)) named.insert(r["resource_id"]);
    EXPECT_EQ(withMsg(logs.Records(), kScheduleDidNotName).size(), warned + 3);
    EXPECT_THAT(named, ElementsAre("r1", "r2", "t1"));
    ASSERT_EQ(s.Broken.size(), 3u);
    for (const auto& [id, res] : s.Broken) EXPECT_EQ(res.Broken->Msg, kScheduleDidNotName) << id;
  }
}

TEST_F(MasterCrashTest, WithoutUnregisterScriptEverythingBreaks) {
  store(withPending(cluster({"r1", "r2"})));
  beatAll();
  schedule({std::string("x ") + kNodeC + " r1", std::string("x ") + kNodeC + " r2"});
  auto l = loaded();
  ASSERT_TRUE(l->relocate(kNodeB).ok());
  recordedWrite w = nextWrite();
  ASSERT_THAT(shape(w), ElementsAre("state"));
  proto::ClusterState s = decode<proto::ClusterState>(w.items[0]);
  EXPECT_THAT(s.Transition, IsEmpty());
  ASSERT_EQ(s.Broken.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(s.Broken["r1"].Broken->Msg)["msg"],
            "resource moved to broken because master failed to unregister it");
  EXPECT_TRUE(logs.WaitForMsg("no resources are left to be relocated from node after scheduling, stopping evacuation"));
}

// An evacuation larger than one store message goes in parts: each the relocate request for some
// of the resources with the state in which just those have left the node, which stays "pending"
// until the last part; every resource is unregistered once and sent once.
TEST_F(MasterCrashTest, EvacuationTooLargeForOneMessageGoesInParts) {
  proto::ClusterState s = withPending(cluster());
  std::mt19937 random(104);
  for (int i = 0; i < 24; ++i) {
    std::string path = "/p/";
    for (int k = 0; k < 40; ++k) path += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    s.Nodes[kNodeB].Resources["r" + std::to_string(i)] = proto::ClusterResource{0, path, std::nullopt};
  }
  store(s);
  beatAll();
  script("unregister");
  script("schedule", 0,
         "while read -r id; do read -r prio; read -r path; echo \"x " + std::string(kNodeC) +
             " $id\"; done < \"$RESOURCE_LIST_FILE\"\n");
  auto l = loaded();
  // The limit: the evacuated state and six tenths of the one relocate request.
  const auto bytes = [](const keyvalue::KeyValue& kv) { return kv.Key.size() + kv.Value.size(); };
  proto::ClusterState evacuated = s;
  scheduler::Decision all = scheduler::NewDecision();
  for (const auto& [id, res] : s.Nodes[kNodeB].Resources) all.AddRelocationItem(kNodeC, id, res);
  ApplyScheduleDecision(evacuated, kNodeB, all);
  auto request = l->relocateRequest(kNodeB, kNodeC, s.Nodes[kNodeB].Resources);
  ASSERT_TRUE(request);
  client->batchLimit = bytes(*kvclient::cluster::PrepareState(evacuated)) + bytes(*request) * 6 / 10;

  ASSERT_TRUE(l->relocate(kNodeB).ok());
  std::multiset<std::string> sent;
  std::vector<std::string> statuses;
  proto::ClusterState last;
  while (statuses.empty() || statuses.back() != "ok") {
    recordedWrite w = nextWrite();
    const std::vector<std::string> got = shape(w);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), "state");
    last = decode<proto::ClusterState>(w.items.back());
    statuses.push_back(last.Nodes[kNodeB].Status);
    for (const proto::InboxMessage& m : inboxOf(w, kNodeC)) {
      for (const auto& [id, res] : m.Data.RelocateRequest->Resources) {
        sent.insert(id);
        // Written together with its transition.
        EXPECT_EQ(last.Transition[kNodeC][kNodeB].count(id), 1u) << id;
        EXPECT_EQ(last.Nodes[kNodeB].Resources.count(id), 0u) << id;
      }
    }
  }
  EXPECT_GT(statuses.size(), 2u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "pending"), static_cast<long>(statuses.size() - 1));
  EXPECT_EQ(sent.size(), 24u);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 24u);
  EXPECT_EQ(last.Transition[kNodeC][kNodeB].size(), 24u);
  EXPECT_THAT(last.Nodes[kNodeB].Resources, IsEmpty());
  EXPECT_THAT(last.Broken, IsEmpty());
  EXPECT_EQ(envs("unregister").size(), 24u);
  EXPECT_TRUE(noWriteYet());
  // The loop's state is the stored one.
  l->state().Read([&](const proto::ClusterState& held) { EXPECT_EQ(proto::ToJSON(held), proto::ToJSON(last)); });
}

TEST_F(MasterCrashTest, FailedScheduleWritesNothing) {
  store(withPending(cluster({"r1"})));
  beatAll();
  script("schedule", 1);
  auto l = loaded();
  EXPECT_THAT(l->relocate(kNodeB).text(), ::testing::HasSubstr("schedule\" failed: exit status 1"));
  EXPECT_TRUE(noWriteYet());
}

// The broken resources: the placed ones go into transition from "broken", merged with what is
// already on its way from there to the same node; with DeleteOnFailure they carry the flag and
// the broken list empties, otherwise the unplaced ones stay broken.
TEST_F(MasterCrashTest, RelocateBroken) {
  for (bool deleteOnFailure : {true, false}) {
    SCOPED_TRACE(deleteOnFailure);
    proto::ClusterState s = cluster();
    for (const char* id : {"x1", "x2", "x3", "x4"}) {
      proto::ClusterResource r{0, std::string("/p/") + id, std::nullopt};
      r.SetBroken("old", clock);
      s.Broken[id] = r;
    }
    s.Transition[kNodeC]["broken"]["x0"] = proto::ClusterResource{0, "/p/x0", std::nullopt};
    store(s);
    beatAll();
    schedule({std::string("x ") + kNodeC + " x1", std::string("x ") + kNodeC + " x2", "broken no x3"});
    script("unregister");
    auto l = loaded();

    auto items = l->relocateBroken(proto::CleanupBroken{false, deleteOnFailure});
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    proto::InboxMessage req = decode<proto::InboxMessage>(items->at(0));
    EXPECT_EQ(items->at(0).Key.rfind(kvclient::KeyGen{kNodeC}.InboxKey() + "/", 0), 0u);
    EXPECT_EQ(req.Data.RelocateRequest->SourceNodeId, "broken");
    ASSERT_THAT(req.Data.RelocateRequest->Resources, ::testing::SizeIs(2));
    for (const auto& [id, r] : req.Data.RelocateRequest->Resources) {
      ASSERT_TRUE(r.Broken.has_value()) << id;
      EXPECT_EQ(r.Broken->DeleteOnRelocationFailure, deleteOnFailure) << id;
    }

    l->state().Read([&](const proto::ClusterState& st) {
      std::vector<std::string> moving;
      for (const auto& [id, r] : st.Transition.at(kNodeC).at("broken")) moving.push_back(id);
      EXPECT_THAT(moving, ElementsAre("x0", "x1", "x2"));
      std::vector<std::string> broken;
      for (const auto& [id, r] : st.Broken) broken.push_back(id + ":" + r.Broken->Msg);
      if (deleteOnFailure) {
        EXPECT_THAT(broken, IsEmpty());
      } else {
        EXPECT_THAT(broken, ElementsAre("x3:scheduler moves resource to broken", "x4:old"));
      }
    });
    auto cleanup = withMsg(logs.Records(), "cleanup broken resources after scripts failure");
    if (deleteOnFailure) {
      ASSERT_EQ(cleanup.size(), 1u);
      EXPECT_EQ(cleanup[0]["resource_ids"], nlohmann::json::array({"x3"}));
      EXPECT_FALSE(cleanup[0].contains("component"));
    } else {
      EXPECT_EQ(cleanup.size(), 1u);  // still the one of the first round
    }
  }
}

TEST_F(MasterCrashTest, RelocateBrokenWithoutBrokenResources) {
  store(cluster());
  auto l = loaded();
  auto items = l->relocateBroken(proto::CleanupBroken{});
  ASSERT_TRUE(items.has_value());
  EXPECT_THAT(*items, IsEmpty());
  EXPECT_TRUE(logs.WaitForMsg("there are no broken resources"));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
}  // namespace quorix::monitor::master
