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

// The rule on what the master knows of a node: its heartbeat cache entry, the other clients seen
// for it, its last recorded client and the state's members of it.
TEST(NodeDownOfTest, Rule) {
  const auto entry = [](heartbeat::Status status, const std::string& client, const std::string& secondary = "") {
    heartbeat::CacheEntry e;
    e.Status = status;
    e.ClientId = client;
    if (!secondary.empty()) e.Secondary = heartbeat::KeyEntry{"k", heartbeat::Status::Ok, secondary, 1};
    return std::optional<heartbeat::CacheEntry>(e);
  };
  const auto stateNode = [](const std::string& status, std::vector<std::string> seen, std::vector<std::string> crash) {
    proto::ClusterNode n;
    n.Status = status;
    n.ClientIds = std::move(seen);
    n.CrashClientIds = std::move(crash);
    return n;
  };
  const proto::ClusterNode plain = stateNode("ok", {}, {});
  const proto::ClusterNode seen5 = stateNode("ok", {"5"}, {});
  const proto::ClusterNode seen6 = stateNode("ok", {"6"}, {});
  const proto::ClusterNode seen68 = stateNode("ok", {"6", "8"}, {});
  const proto::ClusterNode handled = stateNode("ok", {"5"}, {"5", "2"});
  const proto::ClusterNode pending = stateNode("pending", {"5"}, {"5", "2"});
  struct Case {
    const char* name;
    std::optional<heartbeat::CacheEntry> beat;
    std::vector<std::string> others;
    std::optional<std::string> recorded;
    const proto::ClusterNode* node;
    bool down;
    std::vector<std::string> clients;
    bool handled;
  } cases[] = {
      {"live", entry(heartbeat::Status::Ok, "5", "6"), {"9"}, "2", &seen6, false, {"5"}, false},
      {"lost: its key's client first, then every other known", entry(heartbeat::Status::Lost, "5", "7"), {"9"}, "2",
       &seen68, true, {"5", "7", "6", "8", "9", "2"}, false},
      {"lost, the others the same client", entry(heartbeat::Status::Lost, "5"), {"5"}, "5", &seen5, true, {"5"}, false},
      {"no key: the last recorded client, then those seen", std::nullopt, {"9"}, "5", &seen6, true, {"5", "6", "9"},
       false},
      {"key deleted", entry(heartbeat::Status::NotFound, ""), {}, "5", &plain, true, {"5"}, false},
      {"no key, not registered", std::nullopt, {"7"}, "5", nullptr, true, {"5", "7"}, false},
      {"no key, nothing known", std::nullopt, {}, std::nullopt, &plain, true, {}, false},
      {"handled with every client", std::nullopt, {}, "2", &handled, true, {"2", "5"}, true},
      {"handled, lost with a revoked client", entry(heartbeat::Status::Lost, "2"), {"5"}, "5", &handled, true,
       {"2", "5"}, true},
      {"handled before, down with another client now", entry(heartbeat::Status::Lost, "7"), {}, "5", &handled, true,
       {"7", "5"}, false},
      {"handled, but another client seen since", std::nullopt, {"9"}, "2", &handled, true, {"2", "5", "9"}, false},
      {"handled, but pending again", std::nullopt, {}, "2", &pending, true, {"2", "5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeDown d = heartbeat::NodeDownOf(c.beat, c.others, c.recorded, c.node);
    EXPECT_EQ(d.down, c.down);
    EXPECT_EQ(d.clientIds, c.clients);
    EXPECT_EQ(d.handled, c.handled);
  }

  // What the master counts as lost, and why.
  const proto::ClusterNode suspended = stateNode("suspended", {"5"}, {});
  const struct {
    const char* name;
    const proto::ClusterNode* node;
    std::optional<heartbeat::CacheEntry> beat;
    bool recorded;
    heartbeat::Counted want;
  } counts[] = {
      {"up", &seen5, entry(heartbeat::Status::Ok, "5"), false, heartbeat::Counted::No},
      {"up with a client no handling revoked, not recorded", &handled, entry(heartbeat::Status::Ok, "7"), false,
       heartbeat::Counted::No},
      {"up with a revoked client, not recorded", &handled, entry(heartbeat::Status::Ok, "2"), false,
       heartbeat::Counted::RevokedClient},
      {"up with a revoked client its records name", &handled, entry(heartbeat::Status::Ok, "2"), true,
       heartbeat::Counted::No},
      {"down", &seen5, entry(heartbeat::Status::Lost, "5"), false, heartbeat::Counted::Down},
      {"down, handled", &handled, std::nullopt, false, heartbeat::Counted::Handled},
      {"pending", &pending, entry(heartbeat::Status::Ok, "7"), false, heartbeat::Counted::Pending},
      {"suspended", &suspended, std::nullopt, false, heartbeat::Counted::No},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heartbeat::CountedAs(*c.node, heartbeat::NodeDownOf(c.beat, {}, "5", c.node), c.recorded), c.want);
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

class RevokeFixture : public MasterFixture {
 protected:
  // "revoke" ran once for each of the clients and for none else, each before "schedule".
  void expectRevokedBeforeSchedule(const std::vector<std::string>& clients) {
    std::vector<std::string> want;
    for (const std::string& id : clients) want.push_back(revokeEnv(id));
    EXPECT_THAT(envs("revoke"), UnorderedElementsAreArray(want));
    size_t revokesFirst = 0;
    for (const std::string& line : journalLines()) {
      if (line == "schedule") break;
      revokesFirst += line == "revoke";
    }
    EXPECT_EQ(revokesFirst, clients.size());
  }
};

// B booted with storage client 2; its storage mount was made anew since (no reboot), with client 5,
// which its daemon recorded. B goes down: its key gone before the master's heartbeat watcher first
// read the keys, deleted or expired while the master runs. Every client that B may still run with
// is revoked before "schedule" runs for its resource: 5, and every other client a master saw for
// it since it was last back (the old mount's client 2 may still hang).
enum class bGone { BeforeTheWatcherRead, DeletedWhileWatched, LostWhileWatched };

struct cutOffCase {
  const char* name;
  bGone gone;
  std::string seen;                  // the client a master saw live last, as stored
  std::vector<std::string> revoked;  // in the order of the revokes
};

void PrintTo(const cutOffCase& c, std::ostream* os) { *os << c.name; }

class CutOffTest : public RevokeFixture, public ::testing::WithParamInterface<cutOffCase> {};

TEST_P(CutOffTest, EveryClientTheNodeMayRunWithIsRevokedBeforeAnythingMoves) {
  const cutOffCase& c = GetParam();
  proto::ClusterState s = cluster({"r1"});
  s.Nodes[kNodeB].ClientIds = {c.seen};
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
    // The client this master's heartbeat watcher saw, beside the one stored.
    EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientIds,
                ElementsAre(c.seen, "5"));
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

  expectRevokedBeforeSchedule(c.revoked);
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    BGone, CutOffTest,
    ::testing::Values(cutOffCase{"GoneBeforeTheWatcherRead", bGone::BeforeTheWatcherRead, "5", {"5"}},
                      cutOffCase{"DeletedWhileWatched", bGone::DeletedWhileWatched, "2", {"5", "2"}},
                      cutOffCase{"LostWhileWatched", bGone::LostWhileWatched, "2", {"5", "2"}},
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
  // The crash over (the client seen may be stored first): the client it revoked leaves the list.
  proto::ClusterNode back;
  for (int i = 0; back.ClientIds.empty() || !back.CrashClientIds.empty(); ++i) {
    ASSERT_LT(i, 2) << "the crash is not over";
    back = decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB);
  }
  EXPECT_THAT(back.ClientIds, ElementsAre("7"));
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
  EXPECT_THAT(b.ClientIds, ElementsAre("2", "7"));
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

TEST_F(ReleaseCheckTest, NodeBackBeforeTheMainTaskTakesItsBatchIsNotReleased) { backBeforeRelease(false); }

TEST_F(ReleaseCheckTest, NodeBackBeforeTheWatcherTellsTheMainTaskIsNotReleased) { backBeforeRelease(true); }

// B runs r1 with storage client 2, which its boot record names; a second client of the storage
// cluster heartbeats on B too (client 5: a second mount, or a mount made anew before the old one
// ended), which the heartbeat watcher keeps as B's secondary key, without an event. The master
// stores it among B's clients. Then B is cut off, its keys expiring one by one: 5 first (the
// watcher drops a secondary that ends, again without an event), then 2; or a third client 6
// replaces 5 as the secondary, 5 expires, 2 expires (6 takes its place) and 6 expires; or the
// keys expire while no master runs, and the next master's watcher never saw 5. Every client seen
// for B is revoked before anything of it moves; a later master does not handle B again.
enum class secondClient { ExpiresFirst, ReplacedByAThird, ExpiresBeforeTheNextMaster };

struct seenCase {
  const char* name;
  secondClient how;
  std::vector<std::string> revoked;  // B's crash clients, in order
};

void PrintTo(const seenCase& c, std::ostream* os) { *os << c.name; }

class SeenClientsTest : public RevokeFixture, public ::testing::WithParamInterface<seenCase> {
 protected:
  // Waits for the master's write of the state whose B has these clients.
  void storedClients(const std::vector<std::string>& want) {
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 3) << "B's clients not stored";
      if (decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientIds == want) return;
    }
  }
};

TEST_P(SeenClientsTest, EveryClientSeenIsRevokedBeforeAnythingMoves) {
  const seenCase& c = GetParam();
  store(cluster({"r1"}));
  beatAll();
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
  schedule({std::string("x ") + kNodeC + " r1"});
  auto l = start();
  beat(kNodeB, "5");
  storedClients({"2", "5"});
  switch (c.how) {
    case secondClient::ExpiresFirst:
      lose(kNodeB, "5");
      ASSERT_TRUE(waitForCount("secondary key event", 1));
      lose(kNodeB, "2");
      graceAfterAdds(1);
      break;
    case secondClient::ReplacedByAThird:
      beat(kNodeB, "6");
      storedClients({"2", "5", "6"});
      lose(kNodeB, "5");
      ASSERT_TRUE(waitForCount("event for a heartbeat key, which is not used for node", 1));
      lose(kNodeB, "2");  // 6 takes its place: B is up, with a client its daemon has not recorded
      ASSERT_TRUE(waitForCount("force delete node", 1));
      lose(kNodeB, "6");
      graceAfterAdds(2);
      break;
    case secondClient::ExpiresBeforeTheNextMaster:
      l->Stop();
      lose(kNodeB, "5");
      lose(kNodeB, "2");
      hb.reset();  // the next master's watcher
      l = start();
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(CrashProcessor::kGracePeriod);
      break;
  }
  recordedWrite release = nextWrite();
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  EXPECT_EQ(decode<proto::ClusterState>(release.items[2]).Nodes.at(kNodeB).CrashClientIds, c.revoked);
  nextWrite();  // the broadcast
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "state"));
  expectRevokedBeforeSchedule(c.revoked);

  // The next master, with a watcher that saw none of B's keys: B counts as handled.
  l->Stop();
  hb.reset();
  l = start();
  ASSERT_TRUE(waitForCount(kHandledAlready, 1));
  EXPECT_THAT(withMsg(logs.Records(), kHandledAlready).back()["client_ids"].get<std::vector<std::string>>(),
              UnorderedElementsAreArray(c.revoked));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(CrashProcessor::kGracePeriod);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("state"));  // an empty batch
  barrier();
  EXPECT_EQ(envs("revoke").size(), c.revoked.size());
  EXPECT_EQ(withMsg(logs.Records(), "node crash").size(), 1u);
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SeenClientsTest,
    ::testing::Values(seenCase{"SecondExpiresFirst", secondClient::ExpiresFirst, {"2", "5"}},
                      seenCase{"ThirdReplacesTheSecond", secondClient::ReplacedByAThird, {"6", "2", "5"}},
                      seenCase{"ExpireBeforeTheNextMaster", secondClient::ExpiresBeforeTheNextMaster, {"2", "5"}}),
    [](const ::testing::TestParamInfo<seenCase>& info) { return std::string(info.param.name); });

using UpForTheCountTest = MasterFixture;

// C's storage mount is made anew without a reboot while its daemon does not follow (it is stopped,
// or of an older version): client 7 heartbeats beside 3, then 3 expires. C is up with a client
// that no record of it names and no crash handling of it revoked: it does not count as lost, and
// stays as it is. B crashes then: with LOCKOUT_THRESHOLD 2 it alone counts, and it is failed over.
TEST_F(UpForTheCountTest, ANodeUpWithAnUnrecordedClientDoesNotCountAsLost) {
  store(cluster({"r1"}));
  beatAll();
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
  schedule({std::string("x ") + kMaster + " r1"});
  auto l = start();
  beat(kNodeC, "7");
  EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeC).ClientIds, ElementsAre("3", "7"));
  lose(kNodeC, "3");
  ASSERT_TRUE(waitForCount("change heartbeat status", 1));  // 7 in use
  lose(kNodeB, "2");
  graceAfterAdds(2);

  recordedWrite release = nextWrite();
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  const proto::ClusterState pending = decode<proto::ClusterState>(release.items[2]);
  EXPECT_EQ(pending.Nodes.at(kNodeB).Status, "pending");
  EXPECT_EQ(pending.Nodes.at(kNodeC).Status, "ok");
  nextWrite();  // the broadcast
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000a1", "state"));
  barrier();
  EXPECT_THAT(withMsg(logs.Records(), "persist lockout status"), IsEmpty());
  EXPECT_THAT(envs("revoke"), ElementsAre(revokeEnv("2")));
  const proto::ClusterNode c = stored().Nodes.at(kNodeC);
  EXPECT_EQ(c.Status, "ok");
  EXPECT_THAT(c.CrashClientIds, IsEmpty());
  EXPECT_THAT(c.ClientIds, ElementsAre("3", "7"));
  l->Stop();
}

}  // namespace
}  // namespace quorix::monitor::master
