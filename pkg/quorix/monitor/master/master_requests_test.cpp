// The master's request handling through the running loop: every request type with its
// follow-up items and its refusal, failed writes, and the keys of the outboxes that are not
// requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/master_fixture_test.h"
#include "pkg/quorix/proto/outbox/outbox.h"
#include "pkg/quorix/proto/outbox/outbox_test_util.h"

namespace quorix::monitor::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace testing;                       // NOLINT
using namespace proto::outbox::fixtures;       // NOLINT

const std::string kNodeD = "00000000000000d4";  // suspended, no heartbeat
const std::string kJoiner = "00000000000000e5";
const std::string kStranger = "00000000000000f6";

// A path of random letters, which compresses little.
std::string randomPath(std::mt19937& random, int letters = 40) {
  std::string path = "/p/";
  for (int k = 0; k < letters; ++k) path += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[random() % 62];
  return path;
}

class MasterRequestsTest : public MasterFixture {
 protected:
  // The master, B (resource rb, with t1 of it on its way to C), C and the suspended D; the broken
  // resource x1; heartbeats of the master, B and C.
  proto::ClusterState base() {
    proto::ClusterState s = cluster({"rb"});
    s.Nodes[kNodeD] = node("10.0.0.4", "basic");
    s.Nodes[kNodeD].Status = "suspended";
    s.Broken["x1"] = proto::ClusterResource{0, "/p/x1", std::nullopt};
    s.Broken["x1"].SetBroken("old", clock);
    s.Transition[kNodeC][kNodeB]["t1"] = proto::ClusterResource{0, "/p/t1", std::nullopt};
    s.UpdateCapabilities();
    return s;
  }
  std::string put(const std::string& sender, const proto::OutboxMessage& msg) {
    auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), sender, msg);
    EXPECT_TRUE(err.ok()) << err.text();
    return key;
  }
  // Adds resources r0, r1, ... with random paths of the length to the node until the master
  // refuses one for the room kept for crash handling; the number accepted.
  size_t fillUntilRefused(const std::string& nodeId, std::mt19937& random, int letters) {
    const size_t refusals = withMsg(logs.Records(), kRoomRefusal).size();
    for (size_t accepted = 0; accepted < 1000; ++accepted) {
      const std::string key = put(nodeId, Modify("resource_operation_add", "r" + std::to_string(accepted), "", "",
                                                 Res(randomPath(random, letters))));
      EXPECT_TRUE(waitGone(client->inner(), key));  // refused (logged first) or written and emptied
      if (withMsg(logs.Records(), kRoomRefusal).size() > refusals) return accepted;
      EXPECT_EQ(nextWrite().items.back().Key, key);
    }
    ADD_FAILURE() << "never refused";
    return 1000;
  }

  static constexpr char kRoomRefusal[] = "request refused: the cluster state would leave too little room for crash handling";
};

// Each type: its write (follow-ups, the state, the emptied request) and the state that the tool
// then expects; the registered-resources metric follows every type but "node_set_annotations".
// Each refusal: only the request's key is deleted, with the refusal logged as a warning.
TEST_F(MasterRequestsTest, EveryTypeAndItsRefusal) {
  struct Case {
    std::string name;
    std::string sender;
    proto::OutboxMessage msg;
    std::vector<std::string> follow;  // follow-up items, in any order; empty text: a refusal
    std::string refusal;
  };
  proto::OutboxMessage cleanupWithout = Cleanup();
  cleanupWithout.Data.CleanupBroken->WithoutRelocation = true;
  proto::OutboxMessage alien = Join("10.0.0.5");
  alien.Capabilities = proto::Capabilities{"basic", "zz"};
  proto::Annotations roles = cluster().Nodes[kNodeB].Annotations;
  roles["node-roles"] = "r1";
  const std::vector<std::string> online = {"inbox/00000000000000a1", "inbox/00000000000000b2", "inbox/00000000000000c3"};
  const Case cases[] = {
      {"join", kJoiner, Join("10.0.0.5"), online, ""},
      {"join again", kNodeB, Join("10.0.0.2"), {}, "node \"00000000000000b2\" is already registered"},
      {"unsupported capabilities", kJoiner, alien, {}, "message has unsupported capabilities"},
      {"leave", kNodeC, Leave(kNodeB), online, ""},
      {"leave of a relocation target", kNodeB, Leave(kNodeC), {},
       "node \"00000000000000c3\" cannot leave while resources are on their way to it ([\"t1\"]): wait until they "
       "arrive; if its daemon is down, start it; if the node is gone, stop its storage client, so that crash handling "
       "cuts it off and places them elsewhere"},
      {"leave unknown", kNodeC, Leave(kStranger), {}, "node \"00000000000000f6\" is not registered"},
      {"suspend", kNodeB, Suspend(kNodeB), {}, ""},
      {"resume", kNodeD, Resume(kNodeD), {}, ""},
      {"resume a running node", kNodeB, Resume(kNodeB), {},
       "node \"00000000000000b2\" is in unexpected state (actual \"ok\", expected [\"suspended\"])"},
      {"cleanup without relocation", kNodeB, cleanupWithout, {}, ""},
      {"cleanup", kNodeB, Cleanup(), {"inbox/00000000000000c3"}, ""},
      {"relocation reply", kNodeC, Reply(kNodeB, {{"t1", {"relocation_ok", ""}}}), {}, ""},
      {"relocation reply of a stranger", kStranger, Reply(kNodeB, {{"t1", {"relocation_ok", ""}}}), {},
       "node \"00000000000000f6\" is not registered"},
      {"add resource", kNodeB, Modify("resource_operation_add", "rn", "", "", Res("/p/rn")), {}, ""},
      {"add a resource twice", kNodeB, Modify("resource_operation_add", "rb", "", "", Res("/p/rb")), {},
       "resource \"rb\" is already registered on node 00000000000000b2"},
      {"add without a path", kNodeB, Modify("resource_operation_add", "vm-x", "", "", Res("")), {},
       "malformed \"resource_modify\" message"},
      {"resource list", kNodeB, List({{"rz", Res("/p/rz")}}), {}, ""},
      {"move", kNodeB, Modify("resource_operation_move", "rb", kNodeB, kNodeC), {}, ""},
      {"move to a node that is down", kNodeB, Modify("resource_operation_move", "rb", kNodeB, kNodeD), {},
       "resource \"rb\" is not moved to node \"00000000000000d4\": the node is down (it has no storage heartbeat)"},
      {"set annotations", kNodeB, SetAnnotations(kNodeB, roles), {}, ""},
  };
  script("unregister");
  schedule({std::string("x ") + kNodeC + " x1"});
  beatAll();
  std::string malformedKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(base());
    auto l = start();
    barrier();  // the loop has published the metric of its start
    instrumentation::SetRegisteredResources({{"SENTINEL", 7}});
    const size_t warnings = withMsg(logs.Records(), c.refusal).size();
    const std::string key = put(c.sender, c.msg);
    if (c.name == "add without a path") malformedKey = key;

    if (!c.refusal.empty()) {
      EXPECT_TRUE(waitGone(client->inner(), key));
      ASSERT_TRUE(waitForCount(c.refusal, warnings + 1));
      const nlohmann::json refused = withMsg(logs.Records(), c.refusal).back();
      EXPECT_EQ(refused["level"], "warning");
      // The record names the request and its sender.
      EXPECT_EQ(refused.value("msg_type", ""), c.msg.Type);
      EXPECT_EQ(refused.value("node_id", ""), c.sender);
      barrier();
      EXPECT_TRUE(noWriteYet());
      EXPECT_EQ(gauge("quorix_registered_resources", "type", "sentinel"), 7);
      l->Stop();
      continue;
    }
    recordedWrite w = nextWrite();
    std::vector<std::string> got = shape(w);
    ASSERT_GE(got.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(got.end() - 2, got.end()), ElementsAre("state", "outbox emptied"));
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.end() - 2), ::testing::UnorderedElementsAreArray(c.follow));
    EXPECT_EQ(w.items.back().Key, key);
    proto::ClusterState after = decode<proto::ClusterState>(w.items[got.size() - 2]);
    EXPECT_TRUE(proto::outbox::Expect(c.msg, c.sender, after));
    EXPECT_TRUE(waitGone(client->inner(), key));  // the emptied request is deleted
    barrier();
    EXPECT_EQ(gauge("quorix_registered_resources", "type", "sentinel"), c.name == "set annotations" ? 7 : -1);
    l->Stop();
  }

  // What the follow-ups say.
  auto joins = withMsg(logs.Records(), "receive outbox message");
  EXPECT_EQ(joins.size(), std::size(cases));
  EXPECT_TRUE(logs.WaitForMsg("all resources had been evacuated from node"));
  EXPECT_EQ(withMsg(logs.Records(), "all resources had been evacuated from node")[0]["node_id"], kNodeB);
  auto without = withMsg(logs.Records(), "cleanup broken resources without relocation");
  ASSERT_EQ(without.size(), 1u);
  EXPECT_FALSE(without[0].contains("component"));
  // The record of a malformed request says what it is, whose it is and why.
  const auto malformed = withMsg(logs.Records(), "malformed \"resource_modify\" message");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_EQ(malformed[0].value("msg_type", ""), "resource_modify");
  EXPECT_EQ(malformed[0].value("node_id", ""), kNodeB);
  EXPECT_EQ(malformedKey, kvclient::mailbox::PrepareTrimmedOutboxMessage(kNodeB, malformed[0].value("msg_id", "")).Key);
  EXPECT_EQ(malformed[0].value("resource_id", ""), "vm-x");
  EXPECT_EQ(malformed[0].value("reason", ""), "the resource path is empty");
  // The leave and the suspend took their node out of the crash processor.
  size_t forgotten = 0;
  for (const auto& r : withMsg(logs.Records(), "node is not being processed")) forgotten += r["node_id"] == kNodeB;
  EXPECT_EQ(forgotten, 2u);
}

// A resource list made before requests changed the resources of its node, and applied after
// them, leaves alone what they changed: it drops nothing that arrived, brings back nothing that
// left and undoes no change, while it still registers what is new to everybody. A list made
// after the change, or one without the generation of the state it was made from, is applied
// whole. A new master does not know what changed before the state it loaded: a list older than
// that changes nothing.
TEST_F(MasterRequestsTest, ResourceListLeavesAloneWhatChangedOnItsNodeAfterItWasMade) {
  enum Made { kBefore, kAfter, kUnknown };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, proto::OutboxMessage>> change;  // sender and request, in order
    Made made;            // the state the list was made from: before or after the change, or not said
    bool newMaster;       // the list reaches a master that started after the change
    std::map<std::string, std::string> c;  // C's resources afterwards, by path
  };
  const std::map<std::string, proto::RelocationResult> t1 = {{"t1", {"relocation_ok", ""}}};
  const auto reply = std::make_pair(std::string(kNodeC), Reply(kNodeB, t1));
  const Case cases[] = {
      {"relocation reply", {reply}, kBefore, false, {{"rc", "/p/rc"}, {"t1", "/p/t1"}, {"rl", "/p/rl"}}},
      {"move onto the node", {{kNodeB, Modify("resource_operation_move", "rb", kNodeB, kNodeC)}}, kBefore, false,
       {{"rc", "/p/rc"}, {"rb", "/p/rb"}, {"rl", "/p/rl"}}},
      {"add", {{kNodeC, Modify("resource_operation_add", "rn", "", "", Res("/p/rn"))}}, kBefore, false,
       {{"rc", "/p/rc"}, {"rn", "/p/rn"}, {"rl", "/p/rl"}}},
      {"set", {{kNodeC, Modify("resource_operation_set", "rc", "", "", Res("/p/new"))}}, kBefore, false,
       {{"rc", "/p/new"}, {"rl", "/p/rl"}}},
      {"delete", {{kNodeC, Modify("resource_operation_delete", "rc")}}, kBefore, false, {{"rl", "/p/rl"}}},
      {"rename", {{kNodeC, Modify("resource_operation_rename", "rc", "", "rr")}}, kBefore, false,
       {{"rr", "/p/rc"}, {"rl", "/p/rl"}}},
      {"cleanup placement and its relocation reply",
       {{kNodeB, Cleanup()}, {kNodeC, Reply("broken", {{"x1", {"relocation_ok", ""}}})}}, kBefore, false,
       {{"rc", "/p/rc"}, {"x1", "/p/x1"}, {"rl", "/p/rl"}}},
      {"list made after the change", {reply}, kAfter, false, {{"rc", "/p/rc"}, {"rl", "/p/rl"}}},
      {"list that does not say", {reply}, kUnknown, false, {{"rc", "/p/rc"}, {"rl", "/p/rl"}}},
      {"new master, list made before", {reply}, kBefore, true, {{"rc", "/p/rc"}, {"t1", "/p/t1"}}},
      {"new master, list made from the state it loaded", {reply}, kAfter, true, {{"rc", "/p/rc"}, {"rl", "/p/rl"}}},
  };
  script("unregister");
  schedule({std::string("x ") + kNodeC + " x1"});
  beatAll();
  const auto generation = [&] {
    auto r = client->inner().Get(bg, kvclient::StateKey);
    return r && !r->Kvs.empty() ? r->Kvs[0].Generation : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ClusterState s = base();
    s.Nodes[kNodeC].Resources["rc"] = Res("/p/rc");
    store(s);
    auto l = start();
    const uint64_t before = generation();
    for (const auto& [sender, msg] : c.change) {
      const std::string key = put(sender, msg);
      EXPECT_EQ(nextWrite().items.back().Key, key);
    }
    const uint64_t after = generation();
    ASSERT_GT(after, before);
    if (c.newMaster) {
      l->Stop();
      l = start();
    }
    proto::OutboxMessage list = List({{"rc", Res("/p/rc")}, {"rl", Res("/p/rl")}});
    list.Data.ResourceList->Generation = c.made == kBefore ? before : c.made == kAfter ? after : 0;
    const std::string key = put(kNodeC, list);
    recordedWrite w = nextWrite();
    EXPECT_EQ(w.items.back().Key, key);
    const proto::ClusterState written = decode<proto::ClusterState>(w.items.at(w.items.size() - 2));
    std::map<std::string, std::string> held;
    for (const auto& [id, res] : written.Nodes.at(kNodeC).Resources) held[id] = res.Path;
    EXPECT_EQ(held, c.c);
    l->Stop();
  }
}

// The follow-ups in detail: the join's broadcast names the joining node, the leave's carries the
// address the node had, and a relocation that leaves resources in transition is not complete.
TEST_F(MasterRequestsTest, FollowUps) {
  beatAll();
  store(base());
  auto l = start();
  put(kJoiner, Join("10.0.0.5"));
  recordedWrite w = nextWrite();
  EXPECT_THAT(inboxOf(w, kNodeB).at(0).Data.ExecuteRequest->Environment,
              ElementsAre(::testing::StartsWith("EVENT_ID="), "EVENT=NODE_JOIN", "SRC_NODE_ID=00000000000000e5",
                          "SRC_NODE_IP=10.0.0.5"));
  put(kNodeC, Leave(kNodeB));
  w = nextWrite();
  EXPECT_THAT(inboxOf(w, kNodeC).at(0).Data.ExecuteRequest->Environment,
              ElementsAre(::testing::StartsWith("EVENT_ID="), "EVENT=NODE_LEAVE", "SRC_NODE_ID=00000000000000b2",
                          "SRC_NODE_IP=10.0.0.2"));
  l->Stop();

  proto::ClusterState s = base();
  s.Transition[kNodeC][kNodeB]["t2"] = proto::ClusterResource{0, "/p/t2", std::nullopt};
  store(s);
  l = start();
  put(kNodeC, Reply(kNodeB, {{"t1", {"relocation_ok", ""}}}));
  nextWrite();
  barrier();
  EXPECT_THAT(withMsg(logs.Records(), "all resources had been evacuated from node"), IsEmpty());
  l->Stop();
}

// A write that fails ends the loop; the request keeps its value, so the next loop handles it.
TEST_F(MasterRequestsTest, FailedWriteIsHandledByTheNextLoop) {
  beatAll();
  store(base());
  client->onPutMultiple = [n = std::make_shared<int>(0)](const std::vector<keyvalue::KeyValue>&) {
    return (*n)++ == 0 ? base::NewError("write failed") : base::Error();
  };
  auto l = start();
  const std::string key = put(kNodeB, Modify("resource_operation_add", "rn", "", "", Res("/p/rn")));
  EXPECT_EQ(nextError(*l).text(), "write failed");
  l->Stop();
  EXPECT_EQ(stored().Nodes[kNodeB].Resources.count("rn"), 0u);
  ASSERT_TRUE(exists(client->inner(), key));

  l = start();
  recordedWrite w = nextWrite();
  EXPECT_EQ(w.items.back().Key, key);
  EXPECT_EQ(decode<proto::ClusterState>(w.items[0]).Nodes[kNodeB].Resources.count("rn"), 1u);
  EXPECT_TRUE(waitGone(client->inner(), key));
  l->Stop();
}

// A request that can never succeed is refused, and the loop goes on: an outcome larger than one
// store message, a "cleanup_broken" whose "schedule" script fails or prints what cannot be read.
// Its key is deleted, nothing of it is stored or kept in the loop's state, the refusal is logged
// at error level, and a node crash that happened while the request waited is handled.
TEST_F(MasterRequestsTest, RequestsThatCanNeverSucceedAreRefused) {
  const std::string crashed = "0000000000000077";  // no resources: its evacuation needs no scheduling
  proto::Resources many;
  std::mt19937 random(26);
  for (int i = 0; i < 600; ++i) {
    many["r" + std::to_string(i)] = Res(randomPath(random));
  }
  struct Case {
    std::string name;
    proto::OutboxMessage msg;
    std::string schedule;  // the body of the "schedule" script
    std::string refusal;
    std::string error;  // the logged error, when there is one
  };
  const Case cases[] = {
      {"outcome too large", List(many), "", "request refused: its outcome does not fit into one store message", ""},
      {"schedule fails", Cleanup(), "exit 1\n", "request refused: the broken resources cannot be scheduled",
       "schedule\" failed: exit status 1"},
      {"schedule prints garbage", Cleanup(), "echo garbage\n", "request refused: the broken resources cannot be scheduled",
       "invalid output from schedule script: \"garbage\""},
  };
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister");
  client->batchLimit = 8192;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ClusterState s = base();
    s.Nodes[crashed] = node("10.0.0.7", "basic");
    s.Nodes[crashed].ClientIds = {"7"};
    store(s);
    script("schedule", 0, c.schedule);
    beatAll();
    beat(crashed, "7");
    auto l = start();
    const size_t adds = withMsg(logs.Records(), "add node").size();
    lose(crashed, "7");
    ASSERT_TRUE(waitForCount("add node", adds + 1));

    const size_t refusals = withMsg(logs.Records(), c.refusal).size();
    const std::string key = put(kNodeB, c.msg);
    EXPECT_TRUE(waitGone(client->inner(), key));
    ASSERT_TRUE(waitForCount(c.refusal, refusals + 1));
    const nlohmann::json logged = withMsg(logs.Records(), c.refusal).back();
    EXPECT_EQ(logged["level"], "error");
    if (c.error.empty()) {
      EXPECT_EQ(logged["limit"], 8192);
      EXPECT_GT(logged["size"].get<uint64_t>(), 8192u);
    } else {
      EXPECT_THAT(logged["error"].get<std::string>(), ::testing::EndsWith(c.error));
    }
    barrier();
    EXPECT_TRUE(noWriteYet());
    l->state().Read([&](const proto::ClusterState& held) {
      EXPECT_THAT(held.Nodes.at(kNodeB).Resources, ::testing::SizeIs(1));
      EXPECT_THAT(held.Broken, ::testing::SizeIs(1));
      EXPECT_THAT(held.Transition.at(kNodeC), ::testing::SizeIs(1));
    });

    // The crash: released after the grace period, and evacuated.
    clock.Advance(CrashProcessor::kGracePeriod);
    EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/" + crashed, "inbox/" + std::string(kMaster), "state"));
    nextWrite();  // the broadcast
    recordedWrite evacuation = nextWrite();
    ASSERT_THAT(shape(evacuation), ElementsAre("state"));
    proto::ClusterState after = decode<proto::ClusterState>(evacuation.items[0]);
    EXPECT_EQ(after.Nodes[crashed].Status, "ok");
    EXPECT_THAT(after.Nodes[kNodeB].Resources, ::testing::SizeIs(1));
    EXPECT_EQ(after.Broken.count("x1"), 1u);
    EXPECT_FALSE(l->Error().TryRecv().has_value());
    l->Stop();
  }
}

// Requests fill the state only as far as crash handling keeps room for its writes: adds are
// refused before the crash of the largest node (its reboot and report requests, its broadcast and
// an evacuation in which every resource becomes broken with the master's warning line) would no
// longer fit one store message; that crash is then handled in full, and "cleanup_broken" places
// its broken resources again (it is never refused for the room, which it does not need).
TEST_F(MasterRequestsTest, AddsLeaveRoomForTheCrashOfTheLargestNodeAndThePlacingOfItsResources) {
  client->batchLimit = 16384;
  store(cluster());
  beatAll();
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister", 1);
  script("schedule", 0,
         "while read -r id; do read -r prio; read -r path; echo \"x " + std::string(kNodeC) +
             " $id\"; done < \"$RESOURCE_LIST_FILE\"\n");
  auto l = start();
  std::mt19937 random(36);
  const size_t accepted = fillUntilRefused(kNodeB, random, 200);
  EXPECT_GT(accepted, 10u);
  const nlohmann::json refused = withMsg(logs.Records(), kRoomRefusal).at(0);
  EXPECT_EQ(refused["level"], "error");
  EXPECT_EQ(refused["limit"], 16384);
  EXPECT_GT(refused["size"].get<uint64_t>() + refused["headroom"].get<uint64_t>(), 16384u);
  EXPECT_EQ(stored().Nodes[kNodeB].Resources.size(), accepted);

  lose(kNodeB, "2");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("state"));
  proto::ClusterState after = decode<proto::ClusterState>(evacuation.items[0]);
  EXPECT_EQ(after.Nodes[kNodeB].Status, "ok");
  ASSERT_EQ(after.Broken.size(), accepted);
  EXPECT_EQ(nlohmann::json::parse(after.Broken["r0"].Broken->Msg)["msg"], std::string(kUnregisterFailed));

  // The script mended, every broken resource is placed again, in one write.
  script("unregister");
  const std::string key = put(kNodeB, Cleanup());
  recordedWrite placed = nextWrite();
  ASSERT_THAT(shape(placed), ElementsAre("inbox/00000000000000c3", "state", "outbox emptied"));
  EXPECT_EQ(placed.items.back().Key, key);
  after = decode<proto::ClusterState>(placed.items[1]);
  EXPECT_THAT(after.Broken, IsEmpty());
  EXPECT_EQ(after.Transition[kNodeC][proto::TransitionSourceBroken].size(), accepted);
  EXPECT_EQ(inboxOf(placed, kNodeC).at(0).Data.RelocateRequest->Resources.size(), accepted);
  EXPECT_EQ(withMsg(logs.Records(), kRoomRefusal).size(), 1u);
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// A move leaves the state as large as it was but makes its target's crash larger: with the three
// nodes filled by adds up to the first refusal, moving the resources of two of them onto the third
// is refused once the state and the room kept for crash handling would pass one store message,
// and the state stored, with the room its crashes need, never passes it.
TEST_F(MasterRequestsTest, MovesLeaveRoomForTheCrashOfTheirTarget) {
  client->batchLimit = 16384;
  store(cluster());
  beatAll();
  auto l = start();
  std::mt19937 random(47);
  const std::vector<std::string> nodes = {kMaster, kNodeB, kNodeC};
  size_t added = 0;
  for (;; ++added) {
    ASSERT_LT(added, 1000u) << "never refused";
    const std::string key = put(nodes[added % 3], Modify("resource_operation_add", "r" + std::to_string(added), "", "",
                                                         Res(randomPath(random, 200))));
    ASSERT_TRUE(waitGone(client->inner(), key));
    if (!withMsg(logs.Records(), kRoomRefusal).empty()) break;
    EXPECT_EQ(nextWrite().items.back().Key, key);
  }
  size_t refused = 1, moved = 0;
  for (size_t i = 0; i < added; ++i) {
    if (i % 3 == 2) continue;  // C's own
    const std::string key =
        put(kNodeC, Modify("resource_operation_move", "r" + std::to_string(i), nodes[i % 3], kNodeC));
    ASSERT_TRUE(waitGone(client->inner(), key));
    if (withMsg(logs.Records(), kRoomRefusal).size() > refused) {
      ++refused;
      continue;
    }
    EXPECT_EQ(nextWrite().items.back().Key, key);
    ++moved;
  }
  EXPECT_GT(refused, 1u);
  for (const nlohmann::json& r : withMsg(logs.Records(), kRoomRefusal)) {
    EXPECT_GT(r["size"].get<uint64_t>() + r["headroom"].get<uint64_t>(), 16384u);
  }
  const proto::ClusterState s = stored();
  EXPECT_EQ(s.Nodes.at(kNodeC).Resources.size(), added / 3 + moved);
  const auto prepared = kvclient::cluster::PrepareSizedState(s);
  ASSERT_TRUE(prepared);
  base::Result<uint64_t> headroom = loaded()->crashHeadroom();
  ASSERT_TRUE(headroom);
  EXPECT_LE(prepared->Item.Key.size() + prepared->Item.Value.size() + *headroom, 16384u);

  // A higher LOCKOUT_THRESHOLD makes the room larger than what is left; a request that makes
  // nothing larger, as a delete, is applied all the same.
  conf.Set(config::global::ParamLockoutThreshold, 100);
  barrier();
  const std::string del = put(kNodeC, Modify("resource_operation_delete", s.Nodes.at(kNodeC).Resources.begin()->first));
  const recordedWrite w = nextWrite();
  ASSERT_FALSE(w.items.empty());
  EXPECT_EQ(w.items.back().Key, del);
  EXPECT_EQ(withMsg(logs.Records(), kRoomRefusal).size(), refused);
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// The room kept is that of the crash that needs the most bytes, not that of the node with the
// most resources: C's one resource with a long path takes more than B's twenty short ones. A
// request that leaves B's room but not C's is refused, and C's crash then goes as usual, its
// resource relocated in one write with the state.
TEST_F(MasterRequestsTest, RoomIsThatOfTheCrashThatNeedsTheMostBytes) {
  std::vector<std::string> shortOnes;
  for (int i = 0; i < 20; ++i) shortOnes.push_back("b" + std::to_string(i));
  proto::ClusterState s = cluster(shortOnes);
  std::mt19937 random(45);
  s.Nodes[kNodeC].Resources["c1"] = Res(randomPath(random, 12000));
  store(s);
  client->batchLimit = 32768;
  // Roles of random letters that leave 6,000 bytes of the limit free: more than B's crash
  // needs (its reboot and report requests, 20 short resources twice), less than C's relocate
  // request alone.
  proto::Annotations roles = s.Nodes[kMaster].Annotations;
  for (int letters = 256;; letters += 256) {
    ASSERT_LT(letters, 32768);
    roles["node-roles"] = randomPath(random, letters);
    proto::ClusterState filled = s;
    filled.Nodes[kMaster].Annotations = roles;
    auto prepared = kvclient::cluster::PrepareSizedState(filled);
    ASSERT_TRUE(prepared);
    if (prepared->Item.Key.size() + prepared->Item.Value.size() + 6000 >= client->batchLimit) break;
  }
  beatAll();
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister");
  schedule({std::string("x ") + kMaster + " c1"});
  auto l = start();
  EXPECT_TRUE(waitGone(client->inner(), put(kMaster, SetAnnotations(kMaster, roles))));
  ASSERT_TRUE(waitForCount(kRoomRefusal, 1));
  EXPECT_GT(withMsg(logs.Records(), kRoomRefusal).at(0)["headroom"].get<uint64_t>(), 6000u);

  lose(kNodeC, "3");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000a1", "state"));
  proto::ClusterState after = decode<proto::ClusterState>(evacuation.items[1]);
  EXPECT_THAT(after.Broken, IsEmpty());
  EXPECT_EQ(after.Transition[kMaster][kNodeC].count("c1"), 1u);
  EXPECT_THAT(withMsg(logs.Records(), kRequestTooLarge), IsEmpty());
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// A "cleanup_broken" whose relocate requests do not all fit beside the state places those that
// fit and leaves the others broken, with their reason as their message; it is not refused.
TEST_F(MasterRequestsTest, CleanupPlacesWhatFitsAndLeavesTheRestBroken) {
  proto::ClusterState s = cluster();
  std::mt19937 random(46);
  for (int i = 0; i < 8; ++i) {
    proto::ClusterResource res = Res(randomPath(random, 1500));
    res.SetBroken("\"/usr/share/quorix/unregister\" failed: exit status 1", clock);
    s.Broken["x" + std::to_string(i)] = res;
  }
  store(s);
  auto prepared = kvclient::cluster::PrepareSizedState(s);
  ASSERT_TRUE(prepared);
  // Room for about half of them beside the state.
  client->batchLimit = (prepared->Item.Key.size() + prepared->Item.Value.size()) * 3 / 2;
  beatAll();
  script("unregister");
  script("schedule", 0,
         "while read -r id; do read -r prio; read -r path; echo \"x " + std::string(kNodeC) +
             " $id\"; done < \"$RESOURCE_LIST_FILE\"\n");
  auto l = start();
  const std::string key = put(kNodeB, Cleanup());
  recordedWrite w = nextWrite();
  ASSERT_THAT(shape(w), ElementsAre("inbox/00000000000000c3", "state", "outbox emptied"));
  EXPECT_EQ(w.items.back().Key, key);
  proto::ClusterState after = decode<proto::ClusterState>(w.items[1]);
  const proto::Resources& placed = after.Transition[kNodeC][proto::TransitionSourceBroken];
  EXPECT_GE(placed.size(), 2u);
  EXPECT_LE(placed.size(), 6u);
  EXPECT_EQ(placed.size() + after.Broken.size(), 8u);
  EXPECT_EQ(inboxOf(w, kNodeC).at(0).Data.RelocateRequest->Resources.size(), placed.size());
  for (const auto& [id, res] : after.Broken) {
    EXPECT_FALSE(placed.contains(id)) << id;
    EXPECT_EQ(res.Broken->Msg, kRequestTooLarge) << id;
    EXPECT_EQ(res.Path, s.Broken[id].Path) << id;
  }
  EXPECT_EQ(withMsg(logs.Records(), kRequestTooLarge).size(), after.Broken.size());
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// Filled by adds up to the first refusal, the stored state's share of the room that requests may
// use (the state and the room kept for crash handling, against one store message) passes 0.75
// before that refusal, with one warning, and the gauge stays at or below 1 while requests are
// accepted.
TEST_F(MasterRequestsTest, SizeWarningComesBeforeTheFirstRefusal) {
  client->batchLimit = 8192;
  store(cluster());
  beatAll();
  auto l = start();
  std::mt19937 random(37);
  const size_t accepted = fillUntilRefused(kNodeB, random, 40);
  EXPECT_GT(accepted, 4u);
  const std::vector<nlohmann::json> records = logs.Records();
  ptrdiff_t warned = -1, refused = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string msg = records[i].value("msg", "");
    if (msg == kStateSizeWarning && warned < 0) warned = static_cast<ptrdiff_t>(i);
    if (msg == kRoomRefusal && refused < 0) refused = static_cast<ptrdiff_t>(i);
  }
  ASSERT_GE(warned, 0) << "no warning";
  EXPECT_LT(warned, refused);
  EXPECT_EQ(withMsg(records, kStateSizeWarning).size(), 1u);
  const nlohmann::json warning = records[warned];
  EXPECT_EQ(warning["level"], "warning");
  EXPECT_EQ(warning["limit"], "store message");
  EXPECT_EQ(warning["max"], 8192);
  EXPECT_GT(warning["headroom"].get<uint64_t>(), 0u);
  EXPECT_GT(warning["share"].get<double>(), 0.75);
  barrier();
  const double ratio = gauge("quorix_cluster_state_size_ratio", "", "");
  EXPECT_GT(ratio, 0.75);
  EXPECT_LE(ratio, 1.0);
  l->Stop();
}

// The room kept is the same whenever it is measured: the times that a crash writes are counted as
// wide as their text gets, not as the clock shows them now (a whole second's text is ten bytes
// shorter than one with nine digits of fraction, and a crash writes some for every resource).
TEST_F(MasterRequestsTest, RoomDoesNotDependOnWhenItIsMeasured) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("r" + std::to_string(i));
  store(cluster(ids));
  // Each loop measures with its own instance id in the lines, which compress a few bytes apart.
  const auto room = [&] {
    base::Result<uint64_t> r = loaded()->crashHeadroom();
    EXPECT_TRUE(r);
    return double(r.value_or(0));
  };
  const double atWholeSecond = room();
  for (const base::Duration later : {500 * base::Millisecond, 123456789 * base::Nanosecond}) {
    clock.Advance(later);
    EXPECT_NEAR(room(), atWholeSecond, 8) << base::FormatDuration(later);
  }
}

// A stored state past three quarters of the room is reported with a warning and the metric: the
// state and the room its largest crash needs, against one store message.
TEST_F(MasterRequestsTest, StateNearItsLimitIsReported) {
  proto::ClusterState s = cluster();
  std::mt19937 random(37);
  for (int i = 0; i < 100; ++i) s.Nodes[kNodeB].Resources["r" + std::to_string(i)] = Res(randomPath(random));
  store(s);
  auto prepared = kvclient::cluster::PrepareSizedState(s);
  ASSERT_TRUE(prepared);
  const uint64_t size = prepared->Item.Key.size() + prepared->Item.Value.size();  // as the client measures
  base::Result<uint64_t> headroom = loaded()->crashHeadroom();
  ASSERT_TRUE(headroom);
  client->batchLimit = (size + *headroom) * 5 / 4;
  beatAll();
  auto l = start();
  ASSERT_TRUE(logs.WaitForMsg(kStateSizeWarning));
  const nlohmann::json logged = withMsg(logs.Records(), kStateSizeWarning).at(0);
  EXPECT_EQ(logged["level"], "warning");
  EXPECT_EQ(logged["limit"], "store message");
  // The lines the room counts are compressed with the loop's own instance id in them: a few bytes
  // more or less.
  EXPECT_NEAR(logged["headroom"].get<double>(), double(*headroom), 8);
  // The bytes used: the state and the room kept (a refusal's "size" is the state alone).
  EXPECT_EQ(logged.value("used", uint64_t{0}), size + logged["headroom"].get<uint64_t>());
  EXPECT_FALSE(logged.contains("size"));
  EXPECT_EQ(logged["max"], (size + *headroom) * 5 / 4);
  barrier();
  EXPECT_NEAR(gauge("quorix_cluster_state_size_ratio", "", ""), 0.8, 0.01);

  // A request that makes it grow past the room is refused, and the warning is not repeated.
  const std::string key = put(kNodeB, Modify("resource_operation_add", "rn", "", "", Res(randomPath(random, 4000))));
  EXPECT_TRUE(waitGone(client->inner(), key));
  EXPECT_TRUE(waitForCount(kRoomRefusal, 1));
  EXPECT_TRUE(noWriteYet());
  EXPECT_EQ(withMsg(logs.Records(), kStateSizeWarning).size(), 1u);
  l->Stop();
}

// Near the limit, what takes resources out of a transition is still applied though the state
// grows: a failed relocation's reply (its resources become broken with the script's error). A
// leave of the target waits until nothing is on its way to it; then it is applied too, and the
// target takes what arrived with it. Refused for the room, they would stay in transition for good.
TEST_F(MasterRequestsTest, RepliesAndLeavesAreAppliedNearTheLimit) {
  proto::ClusterState s = cluster();
  std::mt19937 random(38);
  for (int i = 0; i < 100; ++i) s.Nodes[kNodeB].Resources["r" + std::to_string(i)] = Res(randomPath(random));
  for (int i = 0; i < 20; ++i) s.Transition[kNodeC][kNodeB]["t" + std::to_string(i)] = Res(randomPath(random));
  store(s);
  auto prepared = kvclient::cluster::PrepareSizedState(s);
  ASSERT_TRUE(prepared);
  client->batchLimit = (prepared->Item.Key.size() + prepared->Item.Value.size()) * 5 / 4;
  beatAll();
  auto l = start();
  const std::string refusal = kRoomRefusal;
  EXPECT_TRUE(waitGone(client->inner(), put(kNodeB, Modify("resource_operation_add", "rn", "", "", Res("/p/rn")))));
  ASSERT_TRUE(waitForCount(refusal, 1));

  put(kNodeC, Reply(kNodeB, {{"t0", {proto::RelocationFatalError, "\"/usr/share/quorix/relocate\" failed: exit status 1"}}}));
  recordedWrite w = nextWrite();
  ASSERT_THAT(shape(w), ElementsAre("state", "outbox emptied"));
  proto::ClusterState after = decode<proto::ClusterState>(w.items[0]);
  ASSERT_TRUE(after.Broken.contains("t0"));
  EXPECT_EQ(after.Broken["t0"].Broken->Msg, "\"/usr/share/quorix/relocate\" failed: exit status 1");
  EXPECT_EQ(after.Transition[kNodeC][kNodeB].size(), 19u);

  EXPECT_TRUE(waitGone(client->inner(), put(kNodeB, Leave(kNodeC))));
  EXPECT_TRUE(logs.WaitForMsg(
      "node \"00000000000000c3\" cannot leave while resources are on their way to it ([\"t1\" \"t10\" \"t11\" \"t12\" "
      "\"t13\" \"t14\" \"t15\" \"t16\" \"t17\" \"t18\" \"t19\" \"t2\" \"t3\" \"t4\" \"t5\" \"t6\" \"t7\" \"t8\" \"t9\"]): wait "
      "until they arrive; if its daemon is down, start it; if the node is gone, stop its storage client, so that crash "
      "handling cuts it off and places them elsewhere"));
  std::map<std::string, proto::RelocationResult> arrived;
  for (int i = 1; i < 20; ++i) arrived["t" + std::to_string(i)] = {proto::RelocationOK, ""};
  put(kNodeC, Reply(kNodeB, arrived));
  w = nextWrite();
  ASSERT_THAT(shape(w), ElementsAre("state", "outbox emptied"));
  after = decode<proto::ClusterState>(w.items[0]);
  EXPECT_EQ(after.Nodes[kNodeC].Resources.size(), 19u);
  EXPECT_TRUE(after.Transition.empty());

  put(kNodeB, Leave(kNodeC));
  w = nextWrite();
  ASSERT_GE(w.items.size(), 2u);
  after = decode<proto::ClusterState>(w.items[w.items.size() - 2]);
  EXPECT_FALSE(after.Nodes.contains(kNodeC));
  EXPECT_EQ(after.Broken.size(), 1u);
  EXPECT_EQ(withMsg(logs.Records(), refusal).size(), 1u);
  l->Stop();
}

// Keys under the outboxes that are not requests: a key of another form and a value that does
// not decode are logged and left alone, an emptied request is deleted; requests present at the
// start are handled first, and the loop goes on.
TEST_F(MasterRequestsTest, OutboxKeysThatAreNotRequests) {
  beatAll();
  store(base());
  const std::string outbox = kvclient::OutboxPrefix;
  const std::string odd = outbox + "/not-a-node/1";
  const std::string garbage = outbox + "/" + kNodeB + "/garbage";
  const std::string trimmed = outbox + "/" + kNodeB + "/trimmed";
  ASSERT_TRUE(client->inner().Put(bg, odd, "x").ok());
  ASSERT_TRUE(client->inner().Put(bg, garbage, "not zlib").ok());
  ASSERT_TRUE(client->inner().Put(bg, trimmed, "").ok());
  const std::string early = put(kNodeB, Modify("resource_operation_add", "r-early", "", "", Res("/p/e")));

  auto l = start();
  recordedWrite w = nextWrite();
  EXPECT_EQ(w.items.back().Key, early);
  EXPECT_TRUE(waitGone(client->inner(), trimmed));
  EXPECT_TRUE(logs.WaitForMsg("key has invalid format, ignoring it"));
  EXPECT_TRUE(logs.WaitForMsg("failed to unmarshal outbox message from key"));
  EXPECT_TRUE(exists(client->inner(), odd));
  EXPECT_TRUE(exists(client->inner(), garbage));

  const std::string later = put(kNodeB, Modify("resource_operation_add", "r-later", "", "", Res("/p/l")));
  EXPECT_EQ(nextWrite().items.back().Key, later);
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

}  // namespace
}  // namespace quorix::monitor::master
