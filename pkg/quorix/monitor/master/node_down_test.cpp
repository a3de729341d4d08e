#include "pkg/quorix/monitor/master/node_down.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/monitor/master/master_fixture_test.h"
#include "pkg/quorix/proto/outbox/outbox_test_util.h"

namespace quorix::monitor::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using namespace testing;  // NOLINT

// The rule on what the master knows of a node: its heartbeat cache entry, its last recorded client
// and the state's members of it.
TEST(NodeDownOfTest, Rule) {
  const auto entry = [](heartbeat::Status status, const std::string& client, const std::string& secondary = "") {
    heartbeat::CacheEntry e;
    e.Status = status;
    e.ClientId = client;
    if (!secondary.empty()) e.Secondary = heartbeat::KeyEntry{"k", heartbeat::Status::Ok, secondary, 1};
    return std::optional<heartbeat::CacheEntry>(e);
  };
  const auto stateNode = [](const std::string& status, const std::string& seen, std::vector<std::string> crash) {
    proto::ClusterNode n;
    n.Status = status;
    n.ClientId = seen;
    n.CrashClientIds = std::move(crash);
    return n;
  };
  const proto::ClusterNode plain = stateNode("ok", "", {});
  const proto::ClusterNode seen5 = stateNode("ok", "5", {});
  const proto::ClusterNode seen6 = stateNode("ok", "6", {});
  const proto::ClusterNode handled = stateNode("ok", "5", {"5", "2"});
  const proto::ClusterNode pending = stateNode("pending", "5", {"5", "2"});
  struct Case {
    const char* name;
    std::optional<heartbeat::CacheEntry> beat;
    std::optional<std::string> recorded;
    const proto::ClusterNode* node;
    bool down;
    std::vector<std::string> clients;
    bool handled;
  } cases[] = {
      {"live", entry(heartbeat::Status::Ok, "5", "6"), "2", &seen6, false, {"5"}, false},
      {"lost: its key's client first, then every other known", entry(heartbeat::Status::Lost, "5", "7"), "2", &seen6,
       true, {"5", "7", "6", "2"}, false},
      {"lost, the others the same client", entry(heartbeat::Status::Lost, "5"), "5", &seen5, true,
       {"5"}, false},
      {"no key: the last recorded client, then the one seen live", std::nullopt, "5", &seen6, true, {"5", "6"}, false},
      {"key deleted", entry(heartbeat::Status::NotFound, ""), "5", &plain, true, {"5"}, false},
      {"no key, not registered", std::nullopt, "5", nullptr, true, {"5"}, false},
      {"no key, nothing known", std::nullopt, std::nullopt, &plain, true, {}, false},
      {"handled with every client", std::nullopt, "2", &handled, true, {"2", "5"}, true},
      {"handled, lost with a revoked client", entry(heartbeat::Status::Lost, "2"), "5", &handled, true, {"2", "5"}, true},
      {"handled before, down with another client now", entry(heartbeat::Status::Lost, "7"), "5", &handled, true,
       {"7", "5"}, false},
      {"handled, but pending again", std::nullopt, "2", &pending, true, {"2", "5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeDown d = detail::NodeDownOf(c.beat, c.recorded, c.node);
    EXPECT_EQ(d.down, c.down);
    EXPECT_EQ(d.clientIds, c.clients);
    EXPECT_EQ(d.handled, c.handled);
  }
}

// The keys of the reboot requests in the node's inbox as stored, unprocessed.
std::vector<std::string> rebootRequests(keyvalue::Interface& store, const std::string& node) {
  auto r = store.Get(base::Context::Background(), kvclient::KeyGen{node}.InboxKey() + "/", {keyvalue::WithPrefix()});
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> keys;
  for (const auto& kv : r ? r->Kvs : std::vector<keyvalue::KeyValue>{}) {
    if (kv.Value.empty()) continue;
    const auto m = decode<proto::InboxMessage>(kv);
    if (m.Type == proto::InboxMsgRebootRequest ||
        (m.Type == proto::InboxMsgExecuteRequest && m.Data.ExecuteRequest->WellKnownName == "reboot")) {
      keys.push_back(kv.Key);
    }
  }
  return keys;
}

std::string revokeEnv(const std::string& client) { return "CLIENT_ID=" + client + "\nCLUSTER_NAME=alpha\nX_QUORIX_CALLER=1\n"; }

// B booted with storage client 2; its storage mount was made anew since (no reboot), with client 5,
// which its daemon recorded. B goes down: its key gone before the master's heartbeat watcher first
// read the keys, deleted or expired while the master runs. Every client that B may still run with
// is revoked, 5 (not 2, the boot's), before "schedule" runs for its resource; where the node's
// record and the client a master last saw live disagree, both.
enum class bGone { BeforeTheWatcherRead, DeletedWhileWatched, LostWhileWatched };

struct cutOffCase {
  const char* name;
  bGone gone;
  std::string seen;                  // the client a master saw live last, as stored
  std::vector<std::string> revoked;  // in the order of the revokes
};

void PrintTo(const cutOffCase& c, std::ostream* os) { *os << c.name; }

class CutOffTest : public MasterFixture, public ::testing::WithParamInterface<cutOffCase> {};

TEST_P(CutOffTest, EveryClientTheNodeMayRunWithIsRevokedBeforeAnythingMoves) {
  const cutOffCase& c = GetParam();
  proto::ClusterState s = cluster({"r1"});
  s.Nodes[kNodeB].ClientId = c.seen;
  store(s);
  beat(kMaster, "1");
  beat(kNodeC, "3");
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  ASSERT_TRUE(kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, "5").ok());
  beat(kNodeB, "5");
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
  schedule({std::string("x ") + kNodeC + " r1"});
  if (c.gone == bGone::BeforeTheWatcherRead) lose(kNodeB, "5");
  auto l = start();
  if (c.gone == bGone::BeforeTheWatcherRead) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(CrashProcessor::kGracePeriod);
  } else {
    // The client this master sees live at its start.
    EXPECT_EQ(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientId, "5");
    if (c.gone == bGone::DeletedWhileWatched) {
      ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, "5")).ok());
    } else {
      lose(kNodeB, "5");
    }
    graceAfterAdds(1);
  }
  recordedWrite release = nextWrite();
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  const proto::ClusterNode b = decode<proto::ClusterState>(release.items[2]).Nodes.at(kNodeB);
  EXPECT_EQ(b.Status, "pending");
  EXPECT_EQ(b.PendingClientId, c.revoked.front());
  EXPECT_EQ(b.CrashClientIds, c.revoked);
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000c3", "state"));
  const proto::ClusterNode after = decode<proto::ClusterState>(evacuation.items[1]).Nodes.at(kNodeB);
  EXPECT_EQ(after.Status, "ok");
  EXPECT_EQ(after.CrashClientIds, c.revoked);  // kept once the handling ended

  std::vector<std::string> want;
  for (const std::string& id : c.revoked) want.push_back(revokeEnv(id));
  EXPECT_THAT(envs("revoke"), UnorderedElementsAreArray(want));
  size_t revokesFirst = 0;
  for (const std::string& line : journalLines()) {
    if (line == "schedule") break;
    revokesFirst += line == "revoke";
  }
  EXPECT_EQ(revokesFirst, c.revoked.size());
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    BGone, CutOffTest,
    ::testing::Values(cutOffCase{"GoneBeforeTheWatcherRead", bGone::BeforeTheWatcherRead, "5", {"5"}},
                      cutOffCase{"DeletedWhileWatched", bGone::DeletedWhileWatched, "2", {"5"}},
                      cutOffCase{"LostWhileWatched", bGone::LostWhileWatched, "2", {"5"}},
                      cutOffCase{"RecordsDisagree", bGone::BeforeTheWatcherRead, "6", {"5", "6"}}),
    [](const ::testing::TestParamInfo<cutOffCase>& info) { return std::string(info.param.name); });

using HandledNodeTest = MasterFixture;

// B crashes, is handled and stays down, never removed, while the master starts three times more:
// its daemon restarted (the same heartbeat watcher) and the master moved (a new watcher, which
// never saw B's key). Each start counts B as lost (released) without handling it again: one
// "revoke", one "node_crash", one "node crash", one reboot request in its inbox. Back with a new
// client its boot record names, B no longer counts and its crash is over; crashed again, it is
// handled again, and its inbox still holds one reboot request, the new one; a leave removes it.
TEST_F(HandledNodeTest, HandledNodeThatStaysDownIsNotHandledAgainAndKeepsOneRebootRequest) {
  store(cluster({"r1"}));
  beatAll();
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
  schedule({std::string("x ") + kNodeC + " r1"});
  auto l = start();
  lose(kNodeB, "2");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  const proto::ClusterNode handled = decode<proto::ClusterState>(nextWrite().items.back()).Nodes.at(kNodeB);
  EXPECT_EQ(handled.Status, "ok");
  EXPECT_EQ(handled.CrashClientIds, std::vector<std::string>{"2"});
  l->Stop();

  for (size_t n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    if (n > 2) hb.reset();  // a new heartbeat watcher
    l = start();
    ASSERT_TRUE(waitForCount(kHandledAlready, n - 1));
    const nlohmann::json logged = withMsg(logs.Records(), kHandledAlready).back();
    EXPECT_EQ(logged["node_id"], kNodeB);
    EXPECT_EQ(logged["client_ids"], nlohmann::json::array({"2"}));
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(CrashProcessor::kGracePeriod);
    EXPECT_THAT(shape(nextWrite()), ElementsAre("state"));  // B counts as released: an empty batch
    barrier();
    EXPECT_TRUE(noWriteYet());
    if (n < 4) l->Stop();
  }
  EXPECT_EQ(envs("revoke").size(), 1u);
  EXPECT_EQ(envs("node_crash").size(), 1u);
  EXPECT_EQ(withMsg(logs.Records(), "node crash").size(), 1u);
  const std::vector<std::string> first = rebootRequests(client->inner(), kNodeB);
  EXPECT_THAT(first, ::testing::SizeIs(1));

  // Back after a reboot, and crashed again.
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "7").ok());
  beat(kNodeB, "7");
  ASSERT_TRUE(waitForCount("force delete node", 1));
  nextWrite();  // the client seen live, and the crash over, in either order
  const proto::ClusterNode back = decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB);
  EXPECT_EQ(back.ClientId, "7");
  EXPECT_THAT(back.CrashClientIds, IsEmpty());
  lose(kNodeB, "7");
  graceAfterAdds(2);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  EXPECT_EQ(decode<proto::ClusterState>(nextWrite().items.back()).Nodes.at(kNodeB).CrashClientIds,
            std::vector<std::string>{"7"});
  // The first request was deleted once the new one was stored, before the crash handling began.
  const std::vector<std::string> second = rebootRequests(client->inner(), kNodeB);
  ASSERT_THAT(second, ::testing::SizeIs(1));
  EXPECT_NE(second, first);
  EXPECT_THAT(envs("revoke"), ::testing::UnorderedElementsAre(revokeEnv("2"), revokeEnv("7")));

  auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeC, proto::outbox::fixtures::Leave(kNodeB));
  ASSERT_TRUE(err.ok()) << err.text();
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5) << "no write of the leave";
    if (nextWrite().items.back().Key == key) break;
  }
  EXPECT_TRUE(waitGone(client->inner(), second[0]));  // deleted after the leave was stored
  l->Stop();
}

class ReleaseCheckTest : public MasterFixture {
 protected:
  void backBeforeRelease(bool waiting);
};

// The main task is busy (a "cleanup_broken" whose "schedule" script waits) when the settling time
// of B's loss ends, and B is back meanwhile with a new storage client whose boot record names it.
// The batch the crash processor made then does not release B: B is neither rebooted nor revoked,
// nothing of it moves, and it no longer counts as lost. Also when another node's heartbeat event
// waits for the main task first: the watcher takes no key event until that one is taken, so its
// cache does not know yet that B is back.
void ReleaseCheckTest::backBeforeRelease(bool waiting) {
  proto::ClusterState s = cluster({"r1"});
  s.Broken["x1"] = proto::ClusterResource{0, "/p/x1", std::nullopt};
  s.Broken["x1"].SetBroken("old", clock);
  store(s);
  beatAll();
  script("revoke");
  script("unregister");
  const std::string go = tmp / "go";
  script("schedule", 0, "while [ ! -e " + go + " ]; do sleep 0.01; done\necho 'x " + kNodeC + " x1'\n");
  auto l = start();
  lose(kNodeB, "2");
  ASSERT_TRUE(waitForCount("add node", 1));
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeC, proto::outbox::fixtures::Cleanup());
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(waitForCount("running scheduler for broken resources", 1));
  clock.Advance(CrashProcessor::kGracePeriod);
  ASSERT_TRUE(logs.WaitForMsg("send crash event"));  // the batch waits for the main task
  const auto used = [&](const std::string& suffix) {
    return logs.WaitFor([&](const std::vector<nlohmann::json>& rs) {
      for (const auto& r : rs) {
        if (r.value("msg", "") == "using key as a heartbeat key" && r.value("key", "").ends_with(suffix)) return true;
      }
      return false;
    });
  };
  if (waiting) {
    beat("00000000000000e5", "9");  // not registered; its event waits for the main task
    ASSERT_TRUE(used("/9/heartbeat"));
  }
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "7").ok());
  beat(kNodeB, "7");
  if (!waiting) {
    ASSERT_TRUE(used("/7/heartbeat"));
  }
  std::ofstream(go).close();

  // The main task takes the batch: B is released, or it is not.
  ASSERT_TRUE(logs.WaitFor([&](const std::vector<nlohmann::json>& rs) {
    for (const auto& r : rs) {
      if (r.value("msg", "") == kBackBeforeRelease || r.value("msg", "") == "node crash") return true;
    }
    return false;
  }));
  EXPECT_THAT(withMsg(logs.Records(), "node crash"), IsEmpty());
  EXPECT_EQ(withMsg(logs.Records(), kBackBeforeRelease).size(), 1u);
  EXPECT_TRUE(waitForCount("force delete node", 1));  // once the boot record is taken, if not before
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5) << "no write of the request";
    if (nextWrite().items.back().Key == key) break;
  }
  barrier();
  for (const std::string& line : journalLines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("b2")));
  EXPECT_THAT(envs("revoke"), IsEmpty());
  const proto::ClusterNode b = stored().Nodes.at(kNodeB);
  EXPECT_EQ(b.Status, "ok");
  EXPECT_THAT(b.Resources, ::testing::SizeIs(1));
  EXPECT_EQ(b.ClientId, "7");
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

TEST_F(ReleaseCheckTest, NodeBackBeforeTheMainTaskTakesItsBatchIsNotReleased) { backBeforeRelease(false); }

TEST_F(ReleaseCheckTest, NodeBackBeforeTheWatcherTellsTheMainTaskIsNotReleased) { backBeforeRelease(true); }

}  // namespace
}  // namespace quorix::monitor::master
