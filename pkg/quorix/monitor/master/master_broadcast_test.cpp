// The cluster event broadcast to every node with a live heartbeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "pkg/quorix/monitor/master/master_fixture_test.h"

namespace quorix::monitor::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace testing;  // NOLINT

using MasterBroadcastTest = MasterFixture;

// One message per online node, registered or not, each made for the node's capabilities.
TEST_F(MasterBroadcastTest, OneMessagePerOnlineNode) {
  const std::string stranger = "00000000000000f6";
  proto::ClusterState s = cluster();
  s.Nodes[kNodeB].Annotations.clear();
  store(s);
  beatAll();
  beat(stranger, "6");
  auto l = loaded();
  EXPECT_THAT(l->getOnlineNodes(), UnorderedElementsAre(kMaster, kNodeB, kNodeC, stranger));

  auto items = l->prepareBroadcast(kNodeB, "10.0.0.2", "node_join");
  ASSERT_TRUE(items.has_value());
  recordedWrite w{true, *items};
  ASSERT_THAT(shape(w), UnorderedElementsAre("inbox/00000000000000a1", "inbox/00000000000000b2",
                                             "inbox/00000000000000c3", "inbox/00000000000000f6"));
  std::set<std::string> ids;
  for (const std::string n : {kMaster, kNodeB, kNodeC, stranger.c_str()}) {
    proto::InboxMessage m = inboxOf(w, n).at(0);
    EXPECT_EQ(m.Type, "execute_request");
    EXPECT_FALSE(m.Data.RelocateRequest || m.Data.RebootRequest || m.Data.ProblemReportRequest);
    const auto& env = m.Data.ExecuteRequest->Environment;
    ASSERT_EQ(env.size(), 4u);
    EXPECT_TRUE(env[0].starts_with("EVENT_ID="));
    ids.insert(env[0]);
    EXPECT_THAT(std::vector<std::string>(env.begin() + 1, env.end()),
                ElementsAre("EVENT=NODE_JOIN", "SRC_NODE_ID=00000000000000b2", "SRC_NODE_IP=10.0.0.2"));
    EXPECT_EQ(m.Capabilities, n == kMaster ? proto::CurrentCapabilities() : proto::Capabilities({"basic"})) << n;
  }
  EXPECT_EQ(ids.size(), 1u);

  auto again = l->prepareBroadcast(kNodeB, "10.0.0.2", "node_leave");
  ASSERT_TRUE(again.has_value());
  proto::InboxMessage m = decode<proto::InboxMessage>(again->at(0));
  EXPECT_EQ(ids.count(m.Data.ExecuteRequest->Environment[0]), 0u);  // a new event id
  EXPECT_EQ(m.Data.ExecuteRequest->Environment[1], "EVENT=NODE_LEAVE");
  EXPECT_TRUE(noWriteYet());  // preparing writes nothing
}

// notifyBroadcast writes one multi-key write with the registered address (empty for a node that
// is not registered), and nothing when no node is online.
TEST_F(MasterBroadcastTest, Notify) {
  store(cluster());
  watchHeartbeats();
  auto l = loaded();
  ASSERT_TRUE(l->notifyBroadcast(kNodeB, kEventNodeCrash).ok());
  EXPECT_TRUE(noWriteYet());

  beat(kNodeC, "3");
  ASSERT_TRUE(runtime::testing::RecvWithin(hb->Chan()).has_value());
  ASSERT_TRUE(l->notifyBroadcast("00000000000000f6", kEventNodeCrash).ok());
  recordedWrite w = nextWrite();
  ASSERT_THAT(shape(w), ElementsAre("inbox/00000000000000c3"));
  EXPECT_EQ(inboxOf(w, kNodeC).at(0).Data.ExecuteRequest->Environment.back(), "SRC_NODE_IP=");
  ASSERT_TRUE(l->notifyBroadcast(kNodeB, kEventNodeCrash).ok());
  EXPECT_THAT(inboxOf(nextWrite(), kNodeC).at(0).Data.ExecuteRequest->Environment,
              ::testing::Contains("SRC_NODE_IP=10.0.0.2"));
}

// A broadcast larger than one store message goes in as many writes as it takes, each within the
// limit, one message per online node and one event id for all; a message that cannot fit at all
// is a failure of the crashed node's handling, and nothing of the broadcast is sent.
TEST_F(MasterBroadcastTest, LargeBroadcastGoesInParts) {
  store(cluster());
  beatAll();
  std::set<std::string> online = {kMaster, kNodeB, kNodeC};
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("{:016x}", 0xe000 + i);
    beat(id, std::to_string(100 + i));
    online.insert(id);
  }
  client->batchLimit = 2048;
  auto l = loaded();
  ASSERT_EQ(l->getOnlineNodes().size(), online.size());
  ASSERT_TRUE(l->notifyBroadcast(kNodeB, kEventNodeCrash).ok());
  std::multiset<std::string> targets;
  std::set<std::string> events;
  size_t writes = 0;
  while (targets.size() < online.size()) {
    recordedWrite w = nextWrite();
    ASSERT_FALSE(w.items.empty());
    ++writes;
    for (const std::string& n : online) {
      for (const proto::InboxMessage& m : inboxOf(w, n)) {
        targets.insert(n);
        events.insert(m.Data.ExecuteRequest->Environment.at(0));
      }
    }
  }
  EXPECT_GT(writes, 2u);
  EXPECT_EQ(targets, std::multiset<std::string>(online.begin(), online.end()));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(noWriteYet());

  client->batchLimit = 200;  // less than one message
  base::Error err = l->notifyBroadcast(kNodeB, kEventNodeCrash);
  ASSERT_NE(err.As<NodeFailure>(), nullptr);
  EXPECT_EQ(err.As<NodeFailure>()->step(), "broadcast");
  EXPECT_THAT(err.text(), ::testing::StartsWith("kv: max message size exceeded"));
  EXPECT_TRUE(noWriteYet());
}

}  // namespace
}  // namespace quorix::monitor::master
