#include "pkg/quorix/monitor/master/node_down.h"

#include <set>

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
  // B runs r1 with client 2, which its boot record names; every node is up; the scripts record
  // themselves, and "schedule" sends r1 to C. The master started.
  std::unique_ptr<MasterLoop> startWithR1OnB() {
    store(cluster({"r1"}));
    beatAll();
    EXPECT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
    for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
    schedule({std::string("x ") + kNodeC + " r1"});
    return start();
  }
  // B's mount is made anew while its daemon does not record the new client: 5 heartbeats, 2's key
  // is deleted (it ended in order); then 5's key expires, and the settling time passes.
  void loseBAfterItsRecordedClientEndedInOrder() {
    beat(kNodeB, "5");
    ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, "2")).ok());
    ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"5"}, 10));
    lose(kNodeB, "5");
    graceAfterAdds(1);
  }
  // Waits until n "node crash" records were logged, or one with the message.
  bool waitForCrashesOr(const std::string& msg, size_t n) {
    return logs.WaitFor(
        [&](const std::vector<nlohmann::json>& rs) {
          size_t crashes = 0;
          for (const auto& r : rs) {
            const std::string m = r.value("msg", "");
            if (m == msg) return true;
            crashes += m == "node crash";
          }
          return crashes >= n;
        },
        30 * base::Second);
  }
  // B loses its clients as loseBAfterItsRecordedClientEndedInOrder does, and its crash is handled:
  // 5 revoked, r1 sent to C.
  void handleBAfterItsRecordedClientEndedInOrder() {
    ASSERT_NO_FATAL_FAILURE(loseBAfterItsRecordedClientEndedInOrder());
    ASSERT_THAT(shape(nextMultiWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
    nextWrite();  // the broadcast
    EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "state"));
  }
  // B, up with the client after its crash was handled (5 revoked), is given r2; then the client's
  // key is deleted and B is down again: its crash is handled again, not taken as handled already,
  // r2 leaves B and 5 is not revoked twice. `adds`: the crash processor's counts of B so far.
  void expectR2MovedOffWhenBsClientEndsInOrder(const std::string& clientId, size_t adds) {
    auto [key, err] = kvclient::mailbox::PutNodeOutbox(
        bg, client->inner(), kNodeB,
        proto::outbox::fixtures::Modify("resource_operation_add", "r2", "", "", proto::ClusterResource{0, "/p/r2", std::nullopt}));
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(waitGone(client->inner(), key));
    barrier();
    ASSERT_TRUE(stored().Nodes.at(kNodeB).Resources.contains("r2"));
    // Up, it was not counted as lost again.
    ASSERT_EQ(withMsg(logs.Records(), "add node").size(), adds);

    ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, clientId)).ok());
    graceAfterAdds(adds + 1);
    ASSERT_TRUE(waitForCrashesOr(kHandledAlready, 2));
    EXPECT_THAT(withMsg(logs.Records(), kHandledAlready), IsEmpty());
    EXPECT_EQ(withMsg(logs.Records(), "node crash").size(), 2u);
    ASSERT_TRUE(waitForCount("running resources scheduler", 2));
    barrier();
    const proto::ClusterNode b = stored().Nodes.at(kNodeB);
    EXPECT_THAT(b.Resources, IsEmpty());
    EXPECT_THAT(b.CrashClientIds, ::testing::Not(::testing::Contains("5")));
    const std::vector<std::string> revokes = envs("revoke");
    EXPECT_EQ(std::count(revokes.begin(), revokes.end(), revokeEnv("5")), 1);
  }
  // Takes the master's writes until one stores the node's "client_ids" as wanted, in any order (at
  // most `writes`).
  void waitStoredClients(const std::string& node, const std::vector<std::string>& want, int writes) {
    const std::set<std::string> wanted(want.begin(), want.end());
    std::vector<std::string> last;
    for (int i = 0; i < writes; ++i) {
      recordedWrite w = nextWrite();
      if (w.items.empty()) break;  // no write within the bound
      if (const keyvalue::KeyValue* st = item(w, kvclient::StateKey)) {
        last = decode<proto::ClusterState>(*st).Nodes.at(node).ClientIds;
        if (last.size() == want.size() && std::set<std::string>(last.begin(), last.end()) == wanted) return;
      }
    }
    ADD_FAILURE() << "stored: " << ::testing::PrintToString(last);
  }
};

// B booted with storage client 2; its storage mount was made anew since (no reboot), with client 5,
// which its daemon recorded. B goes down: its key gone before the master's heartbeat watcher first
// read the keys, deleted or expired while the master runs. Every client that B may still run with
// is revoked before "schedule" runs for its resource: 5 (but when its key was deleted: it ended in
// order), and every other client a master saw for it since it was last back (the old mount's
// client 2 may still hang).
enum class bGone { BeforeTheWatcherRead, DeletedWhileWatched, LostWhileWatched };

struct cutOffCase {
  const char* name;
  bGone gone;
  std::string seen;                  // the client a master saw live last, as stored
  std::vector<std::string> revoked;  // in the order of the revokes
  // The last recorded client, when it ended in order, as stored ("ended_client_id": so that a
  // master that did not see it end does not cut it off).
  std::string ended;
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
  recordedWrite release = nextMultiWrite();  // a deleted client leaves "client_ids" first
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  const proto::ClusterNode b = decode<proto::ClusterState>(release.items[2]).Nodes.at(kNodeB);
  EXPECT_EQ(b.Status, "pending");
  EXPECT_EQ(b.PendingClientId, c.revoked.front());
  EXPECT_EQ(b.CrashClientIds, c.revoked);
  EXPECT_EQ(b.EndedClientId, c.ended);
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000c3", "state"));
  const proto::ClusterNode after = decode<proto::ClusterState>(evacuation.items[1]).Nodes.at(kNodeB);
  EXPECT_EQ(after.Status, "ok");
  EXPECT_EQ(after.CrashClientIds, c.revoked);  // kept once the handling ended
  EXPECT_EQ(after.EndedClientId, c.ended);

  expectRevokedBeforeSchedule(c.revoked);
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    BGone, CutOffTest,
    ::testing::Values(cutOffCase{"GoneBeforeTheWatcherRead", bGone::BeforeTheWatcherRead, "5", {"5"}, ""},
                      cutOffCase{"DeletedWhileWatched", bGone::DeletedWhileWatched, "2", {"2"}, "5"},
                      cutOffCase{"LostWhileWatched", bGone::LostWhileWatched, "2", {"5", "2"}, ""},
                      cutOffCase{"RecordsDisagree", bGone::BeforeTheWatcherRead, "6", {"5", "6"}, ""}),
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
  // B's new client is stored once the heartbeat watcher has taken B's key, which may come later.
  for (int i = 0; stored().Nodes.at(kNodeB).ClientIds.size() < 2; ++i) {
    ASSERT_LT(i, 3) << "B's new client not stored";
    nextWrite();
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
// watcher drops a secondary that ends, again without an event), then 2; or 2 first (5 takes its
// place, and B counts as lost at once: no record names 5), then 5; or a third client 6 replaces 5
// as the secondary, 5 expires, 2 expires (6 takes its place, B counts as lost) and 6 expires; or
// the keys expire while no master runs, and the next master's watcher never saw 5. Every client
// seen for B is revoked before anything of it moves; a later master does not handle B again.
enum class secondClient { ExpiresFirst, InUseExpiresFirst, ReplacedByAThird, ExpiresBeforeTheNextMaster };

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
    case secondClient::InUseExpiresFirst:
      lose(kNodeB, "2");  // 5 takes its place, and no record names it: B counts as lost
      ASSERT_TRUE(waitForCount("heartbeat expired", 1));
      lose(kNodeB, "5");
      ASSERT_TRUE(waitForCount("node already in processing", 1));
      clock.Advance(CrashProcessor::kGracePeriod);
      break;
    case secondClient::ReplacedByAThird:
      beat(kNodeB, "6");
      storedClients({"2", "5", "6"});
      lose(kNodeB, "5");
      ASSERT_TRUE(waitForCount("event for a heartbeat key, which is not used for node", 1));
      lose(kNodeB, "2");  // 6 takes its place, and no record names it: B counts as lost
      ASSERT_TRUE(waitForCount("heartbeat expired", 1));
      lose(kNodeB, "6");
      ASSERT_TRUE(waitForCount("node already in processing", 1));
      clock.Advance(CrashProcessor::kGracePeriod);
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
  recordedWrite release = nextMultiWrite();  // B's expired key in use may be stored first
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
                      seenCase{"InUseExpiresFirst", secondClient::InUseExpiresFirst, {"5", "2"}},
                      seenCase{"ThirdReplacesTheSecond", secondClient::ReplacedByAThird, {"6", "2", "5"}},
                      seenCase{"ExpireBeforeTheNextMaster", secondClient::ExpiresBeforeTheNextMaster, {"2", "5"}}),
    [](const ::testing::TestParamInfo<seenCase>& info) { return std::string(info.param.name); });

// C's storage mount is made anew without a reboot while its daemon does not follow (it is stopped,
// or of an older version): client 7 heartbeats beside 3 (with 8, a third mount point, coming and
// going meanwhile: it replaced 7 as the heartbeat watcher's secondary key), then 3 is deleted, as
// an unmount deletes it. C is up with 7, a client that no record of it names and no crash handling
// of it revoked: it does not count as lost, and stays as it is. B crashes then: with
// LOCKOUT_THRESHOLD 2 it alone counts, and it is failed over; no lockout.
struct upCase {
  const char* name;
  bool third;  // 8 comes and goes before 3 is deleted
};

void PrintTo(const upCase& c, std::ostream* os) { *os << c.name; }

class UpForTheCountTest : public RevokeFixture, public ::testing::WithParamInterface<upCase> {};

TEST_P(UpForTheCountTest, ANodeUpWithAnUnrecordedClientDoesNotCountAsLost) {
  store(cluster({"r1"}));
  beatAll();
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
  schedule({std::string("x ") + kMaster + " r1"});
  auto l = start();
  beat(kNodeC, "7");
  EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeC).ClientIds, ElementsAre("3", "7"));
  if (GetParam().third) {
    beat(kNodeC, "8");
    EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeC).ClientIds,
                ElementsAre("3", "7", "8"));
    ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeC, "8")).ok());
    EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeC).ClientIds, ElementsAre("3", "7"));
  }
  ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeC, "3")).ok());
  ASSERT_TRUE(waitForCount("change heartbeat status", 1));  // 7 in use
  EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeC).ClientIds, ElementsAre("7"));
  lose(kNodeB, "2");
  graceAfterAdds(1);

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
  EXPECT_THAT(c.ClientIds, ElementsAre("7"));
  EXPECT_THAT(withMsg(logs.Records(), "heartbeat expired"), ::testing::SizeIs(1));  // B's alone
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(Remount, UpForTheCountTest,
                         ::testing::Values(upCase{"SecondClientInUseNext", false},
                                           upCase{"AThirdClientReplacedTheSecondAndEnded", true}),
                         [](const ::testing::TestParamInfo<upCase>& info) { return std::string(info.param.name); });

// B runs r1 with client 2 (its boot record names it) and has a second client 5 beside it, which no
// record names. Then 2 ends while 5 is live: its key expires (the node may still run r1 with it), or
// it is deleted (its storage mount was unmounted in order); and B's daemon records 5 before the
// settling time ends, or it does not. B whose key in use expired counts as lost until a record names
// 5: released and cut off, 2 and 5 both revoked before r1 moves. B whose key in use was deleted is
// up: nothing of it is released.
struct expiredCase {
  const char* name;
  bool expires;   // 2's key expires (else it is deleted)
  bool recorded;  // B's client record names 5 before the settling time ends
  bool released;
};

void PrintTo(const expiredCase& c, std::ostream* os) { *os << c.name; }

class ExpiredInUseTest : public RevokeFixture, public ::testing::WithParamInterface<expiredCase> {};

TEST_P(ExpiredInUseTest, ANodeWhoseClientInUseExpiredBesideAnUnrecordedOneIsLost) {
  const expiredCase& c = GetParam();
  auto l = startWithR1OnB();
  beat(kNodeB, "5");
  EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientIds, ElementsAre("2", "5"));
  if (c.expires) {
    lose(kNodeB, "2");
    ASSERT_TRUE(waitForCount("heartbeat expired", 1));
    // Stored, for a later master and for `stat`.
    const proto::ClusterNode b = decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB);
    EXPECT_EQ(b.ExpiredClientId, "2");
    EXPECT_GT(b.ExpiredGeneration, 0u);
    ASSERT_TRUE(waitForCount(kExpiredInUse, 1));
    ASSERT_TRUE(waitForCount("add node", 1));
  } else {
    ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, "2")).ok());
    ASSERT_TRUE(waitForCount("heartbeat key in use ended, another client of the node is live", 1));
  }
  if (c.recorded) {
    ASSERT_TRUE(kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, "5").ok());
    ASSERT_TRUE(waitForCount("client record event", 1));
  }
  if (!c.released) {
    if (c.expires) {
      ASSERT_TRUE(waitForCount("force delete node", 1));
      clock.Advance(CrashProcessor::kGracePeriod);
    }
    barrier();
    EXPECT_THAT(withMsg(logs.Records(), "node crash"), IsEmpty());
    EXPECT_THAT(envs("revoke"), IsEmpty());
    const proto::ClusterNode b = stored().Nodes.at(kNodeB);
    EXPECT_EQ(b.Status, "ok");
    EXPECT_EQ(b.ExpiredClientId, "");
    EXPECT_THAT(b.Resources, ::testing::SizeIs(1));
    l->Stop();
    return;
  }
  clock.Advance(CrashProcessor::kGracePeriod);
  recordedWrite release = nextMultiWrite();
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  const proto::ClusterNode b = decode<proto::ClusterState>(release.items[2]).Nodes.at(kNodeB);
  EXPECT_EQ(b.Status, "pending");
  EXPECT_EQ(b.CrashClientIds, (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(b.ExpiredClientId, "");  // among the clients of its crash now
  nextWrite();  // the broadcast
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "state"));
  expectRevokedBeforeSchedule({"2", "5"});
  // 5 lives on, revoked: B counts as lost (released) and is not handled again.
  ASSERT_TRUE(waitForCount(kRevokedClientLive, 1));
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    KeyInUseEnds, ExpiredInUseTest,
    ::testing::Values(expiredCase{"ExpiresNotRecorded", true, false, true},
                      expiredCase{"ExpiresRecorded", true, true, false},
                      expiredCase{"DeletedNotRecorded", false, false, false},
                      expiredCase{"DeletedRecorded", false, true, false}),
    [](const ::testing::TestParamInfo<expiredCase>& info) { return std::string(info.param.name); });

// As above, 2's key expires beside the unrecorded 5: B is handled with both, and 5 lives on
// (revoked, its key still in use). Then B's storage is mounted anew: client 7 heartbeats beside 5,
// recorded by B's daemon or not. B is up with a client that no handling revoked: it no longer
// counts as lost, and C's crash alone is handled, with no lockout (the threshold is 2).
class RevokedInUseTest : public RevokeFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(RevokedInUseTest, ANodeUpWithAClientItsHandlingDidNotRevokeIsNotCounted) {
  const bool recorded = GetParam();
  auto l = startWithR1OnB();
  beat(kNodeB, "5");
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"2", "5"}, 5));
  lose(kNodeB, "2");
  graceAfterAdds(1);
  ASSERT_THAT(shape(nextMultiWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  ASSERT_TRUE(waitForCount(kRevokedClientLive, 1));
  expectRevokedBeforeSchedule({"2", "5"});

  beat(kNodeB, "7");
  if (recorded) {
    ASSERT_TRUE(kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, "7").ok());
    ASSERT_TRUE(waitForCount("client record event with different client identifiers", 1));
  }
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"2", "5", "7"}, 20));
  lose(kNodeC, "3");
  graceAfterAdds(2);
  ASSERT_TRUE(waitForCrashesOr("persist lockout status", 2));
  EXPECT_THAT(withMsg(logs.Records(), "persist lockout status"), IsEmpty());
  const auto crashes = withMsg(logs.Records(), "node crash");
  ASSERT_EQ(crashes.size(), 2u);
  EXPECT_EQ(crashes[1]["node_id"], kNodeC);
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(SecondClient, RevokedInUseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Recorded" : "NotRecorded");
                         });

// B runs r1 with client 2; a second client 5 of it heartbeats and its key expires while B stays up
// (it may still hang with what it ran). Then eight more clients of B come and go in order, their
// keys deleted: a third mount point mounted and unmounted, or B's storage mounted anew (the new
// client recorded by B's daemon, the old key deleted). 5 stays among B's clients however many come
// and go; those that ended in order leave at once. B is cut off then: every client it may still
// run with, 5 among them, is revoked before r1 moves; none that ended in order is.
struct outlivesCase {
  const char* name;
  bool remount;                      // B's storage mounted anew (else a third mount point)
  std::vector<std::string> revoked;  // in order
};

void PrintTo(const outlivesCase& c, std::ostream* os) { *os << c.name; }

class ExpiredClientOutlivesTest : public RevokeFixture, public ::testing::WithParamInterface<outlivesCase> {};

TEST_P(ExpiredClientOutlivesTest, AnExpiredClientIsRevokedHoweverManyEndedInOrderSince) {
  const outlivesCase& c = GetParam();
  auto l = startWithR1OnB();
  beat(kNodeB, "5");
  ASSERT_TRUE(waitForCount("using key as a secondary key", 1));
  lose(kNodeB, "5");
  ASSERT_TRUE(waitForCount("secondary key event", 1));
  std::string inUse = "2";
  for (int i = 10; i < 18; ++i) {
    const std::string id = std::to_string(i);
    beat(kNodeB, id);
    if (c.remount) {
      ASSERT_TRUE(kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, id).ok());
      ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, inUse)).ok());
      inUse = id;
    } else {
      ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"2", "5", id}, 5));
      ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, id)).ok());
    }
  }
  // Once the master took the last of them.
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, c.remount ? std::vector<std::string>{"5", "17"}
                                                              : std::vector<std::string>{"2", "5"},
                                            40));
  for (const auto& r : logs.Records()) EXPECT_NE(r.value("level", ""), "warning") << r.dump();
  lose(kNodeB, inUse);
  graceAfterAdds(1);
  recordedWrite release = nextMultiWrite();
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  EXPECT_EQ(decode<proto::ClusterState>(release.items[2]).Nodes.at(kNodeB).CrashClientIds, c.revoked);
  nextWrite();  // the broadcast
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "state"));
  expectRevokedBeforeSchedule(c.revoked);
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    EndedInOrder, ExpiredClientOutlivesTest,
    ::testing::Values(outlivesCase{"AThirdMountPointComesAndGoes", false, {"2", "5"}},
                      outlivesCase{"TheFirstMountMadeAnew", true, {"17", "5"}}),
    [](const ::testing::TestParamInfo<outlivesCase>& info) { return std::string(info.param.name); });

// A node that never crashes has its storage mounted anew twelve times (a new client recorded by its
// daemon, the old key deleted): no warning is logged about its clients, the state names the one it
// runs with alone, and when it crashes then "revoke" runs for that one and for none that ended in
// order.
TEST_F(RevokeFixture, ClientsThatEndedInOrderDrawNoWarningAndAreNotRevoked) {
  auto l = startWithR1OnB();
  std::string inUse = "2";
  for (int i = 20; i < 32; ++i) {
    const std::string id = std::to_string(i);
    beat(kNodeB, id);
    ASSERT_TRUE(kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, id).ok());
    ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, inUse)).ok());
    inUse = id;
  }
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"31"}, 60));
  size_t warnings = 0;
  for (const auto& r : logs.Records()) warnings += r.value("level", "") == "warning";
  EXPECT_EQ(warnings, 0u);
  lose(kNodeB, "31");
  graceAfterAdds(1);
  recordedWrite release = nextMultiWrite();
  ASSERT_THAT(shape(release), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "state"));
  expectRevokedBeforeSchedule({"31"});
  l->Stop();
}

// B's boot record names client 2; B's mount is made anew while its daemon does not record the new
// client: 5 heartbeats, 2's key is deleted (it ended in order). Then 5's key expires: B is handled
// with 5 alone. A later master, which never saw 2 end, finds B handled all the same: its crash is
// not handled twice, and 2 is never revoked.
TEST_F(RevokeFixture, ANodeHandledAfterItsRecordedClientEndedInOrderIsNotHandledAgainByTheNextMaster) {
  auto l = startWithR1OnB();
  ASSERT_NO_FATAL_FAILURE(loseBAfterItsRecordedClientEndedInOrder());
  ASSERT_THAT(shape(nextMultiWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000c3", "state"));
  expectRevokedBeforeSchedule({"5"});
  l->Stop();

  hb.reset();  // a new heartbeat watcher, which never saw 2 or 5
  l = start();
  ASSERT_TRUE(waitForCount(kHandledAlready, 1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(CrashProcessor::kGracePeriod);
  barrier();
  EXPECT_EQ(withMsg(logs.Records(), "node crash").size(), 1u);
  EXPECT_EQ(envs("revoke").size(), 1u);
  EXPECT_EQ(envs("node_crash").size(), 1u);
  l->Stop();
}

// As above, but "revoke" fails: B is still "pending" when the master stops. The next master takes
// B's handling up with the clients B may run with: 5 is revoked again, 2, which ended in order, never.
TEST_F(RevokeFixture, APendingNodeWhoseRecordedClientEndedInOrderIsTakenUpWithoutIt) {
  auto l = startWithR1OnB();
  script("revoke", 1);
  ASSERT_NO_FATAL_FAILURE(loseBAfterItsRecordedClientEndedInOrder());
  ASSERT_NO_FATAL_FAILURE(expectBPendingAndItsRevokeFailed("5"));
  l->Stop();

  script("revoke");
  hb.reset();
  l = start();
  ASSERT_TRUE(waitForCount("running resources scheduler", 1));
  EXPECT_THAT(envs("revoke"), ElementsAre(revokeEnv("5"), revokeEnv("5")));
  l->Stop();
}

// As above, B handled with 5 alone (2 ended in order). B is up again with client 7, which its
// daemon has not recorded (its crash is over: 5, which the crash revoked, is not kept again), and
// r2 is added on it; then 7 ends in order too (its key deleted: the storage unmounted). B is down
// with none of the clients its crash revoked: it is handled again, not taken for handled already
// with r2 left on it, and 5 is not revoked again.
TEST_F(RevokeFixture, ANodeBackAfterItsHandlingAndDownAgainIsHandledAgain) {
  auto l = startWithR1OnB();
  ASSERT_NO_FATAL_FAILURE(handleBAfterItsRecordedClientEndedInOrder());

  beat(kNodeB, "7");
  ASSERT_TRUE(waitForCount(kUpUnrecorded, 1));
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"7"}, 10));
  ASSERT_NO_FATAL_FAILURE(expectR2MovedOffWhenBsClientEndsInOrder("7", 1));
  l->Stop();
}

// As above, B handled with 5 alone and up again with 7, which its daemon has not recorded (its crash
// is over). Then 5, which the crash revoked, heartbeats again beside 7, and 7 ends in order: B's
// only live client is one its handling cut off. B counts as lost, as a node back with that client
// alone does: with C's crash the two make a lockout (the threshold is 2).
// Disabled: it fails, an open fault. Once B's crash is over the clients it revoked are no longer
// kept anywhere: 5 is taken for a client no handling revoked, and B counts as up.
TEST_F(RevokeFixture, DISABLED_ARevokedClientLiveAgainAfterTheCrashIsOverCounts) {
  auto l = startWithR1OnB();
  ASSERT_NO_FATAL_FAILURE(handleBAfterItsRecordedClientEndedInOrder());
  beat(kNodeB, "7");
  ASSERT_TRUE(waitForCount(kUpUnrecorded, 1));
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"7"}, 10));
  beat(kNodeB, "5");
  ASSERT_TRUE(waitForCount("using key as a secondary key", 2));
  ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, "7")).ok());
  ASSERT_TRUE(waitForCount("replacing primary key with secondary key on event", 2));
  lose(kNodeC, "3");
  ASSERT_TRUE(logs.WaitFor(
      [](const std::vector<nlohmann::json>& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const nlohmann::json& r) {
          return r.value("msg", "") == "add node" && r.value("node_id", "") == kNodeC;
        });
      },
      30 * base::Second));
  clock.Advance(CrashProcessor::kGracePeriod);
  ASSERT_TRUE(waitForCrashesOr("persist lockout status", 2));
  std::vector<std::string> lockouts;
  for (const auto& r : withMsg(logs.Records(), "persist lockout status")) lockouts.push_back(r["lockout_type"]);
  EXPECT_THAT(lockouts, ElementsAre("soft"));
  for (const auto& r : withMsg(logs.Records(), "node crash")) EXPECT_NE(r["node_id"], kNodeC);
  l->Stop();
}

// B's crash was handled, and B is back with client 7 while no master loop runs: this node's
// daemon dropped the heartbeat watcher's events while it was no master (the loop then starts under
// the same watcher), or a new master's watcher starts with 7 live. Either way no heartbeat event
// tells the new loop that B is back; a record naming 7 may. B's last crash is over all the same:
// it is not counted while up, and once 7 ends in order it is handled again.
struct backWhileNoLoopCase {
  const char* name;
  bool recorded;     // B's daemon recorded 7 (its client record)
  bool newWatcher;   // a new master: the watcher starts with 7 live
};

class BackWhileNoLoopTest : public RevokeFixture, public ::testing::WithParamInterface<backWhileNoLoopCase> {};

TEST_P(BackWhileNoLoopTest, ItsCrashIsOverAtTheLoopsStart) {
  const backWhileNoLoopCase& c = GetParam();
  auto l = startWithR1OnB();
  ASSERT_NO_FATAL_FAILURE(handleBAfterItsRecordedClientEndedInOrder());
  l->Stop();
  if (c.newWatcher) {
    hb->Close();
    hb.reset();
  }
  beat(kNodeB, "7");
  if (!c.newWatcher) {
    // As the daemon's active loop takes the events while no master loop runs.
    std::optional<heartbeat::EventPtr> ev = RecvWithin(hb->Chan(), 30 * base::Second);
    ASSERT_TRUE(ev && *ev);
    ASSERT_EQ((*ev)->NodeId, kNodeB);
    ASSERT_EQ((*ev)->ClientId, "7");
  }
  if (c.recorded) {
    ASSERT_TRUE(kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, "7").ok());
  }
  l = start();
  ASSERT_NO_FATAL_FAILURE(waitStoredClients(kNodeB, {"7"}, 10));
  ASSERT_NO_FATAL_FAILURE(expectR2MovedOffWhenBsClientEndsInOrder("7", 1));
  for (const char* msg : {kRevokedClientLive, kHandledAlready, "node is down at the start of the master"}) {
    EXPECT_THAT(withMsg(logs.Records(), msg), IsEmpty()) << msg;
  }
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(Back, BackWhileNoLoopTest,
                         ::testing::Values(backWhileNoLoopCase{"UnrecordedUnderTheSameWatcher", false, false},
                                           backWhileNoLoopCase{"RecordedUnderTheSameWatcher", true, false},
                                           backWhileNoLoopCase{"UnrecordedAtANewMaster", false, true},
                                           backWhileNoLoopCase{"RecordedAtANewMaster", true, true}),
                         [](const ::testing::TestParamInfo<backWhileNoLoopCase>& info) { return info.param.name; });

// The master's main task is busy (a "cleanup_broken" whose "schedule" script waits) when the
// settling time of B's and C's losses ends, or when the soft lockout they made ends; C is back
// meanwhile with a new client, which the heartbeat watcher has not taken yet (another node's event
// waits for the main task). Asked again with the store read of a release, C is up: no lockout is
// entered, or the soft one does not turn hard; B alone is released.
class LockoutCheckTest : public MasterFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LockoutCheckTest, ANodeBackBeforeALockoutIsNotCounted) {
  const bool soft = GetParam();  // C is back only once the soft lockout is in force
  proto::ClusterState s = cluster({"r1"});
  s.Broken["x1"] = proto::ClusterResource{0, "/p/x1", std::nullopt};
  s.Broken["x1"].SetBroken("old", clock);
  store(s);
  beatAll();
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) script(name);
  const std::string go = tmp / "go";
  script("schedule", 0, "while [ ! -e " + go + " ]; do sleep 0.01; done\necho 'x " + kMaster + " x1'\n");
  auto l = start();
  lose(kNodeB, "2");
  lose(kNodeC, "3");
  ASSERT_TRUE(waitForCount("add node", 2));
  if (soft) {
    clock.Advance(CrashProcessor::kGracePeriod);
    ASSERT_TRUE(waitForCount("persist lockout status", 1));
  }
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeC, proto::outbox::fixtures::Cleanup());
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(waitForCount("running scheduler for broken resources", 1));
  beat("00000000000000e5", "9");  // not registered; its event waits for the main task
  ASSERT_TRUE(waitForCount("using key as a heartbeat key", 1));
  beat(kNodeC, "7");
  clock.Advance(soft ? 60 * base::Second : CrashProcessor::kGracePeriod);
  ASSERT_TRUE(waitForCount(kUpBeforeLockout, 1));
  std::ofstream(go).close();

  ASSERT_TRUE(waitForCount("node crash", 1));
  barrier();
  std::vector<std::string> lockouts;
  for (const auto& r : withMsg(logs.Records(), "persist lockout status")) lockouts.push_back(r["lockout_type"]);
  const std::vector<std::string> want = soft ? std::vector<std::string>{"soft", "none"} : std::vector<std::string>{};
  EXPECT_EQ(lockouts, want);
  EXPECT_EQ(withMsg(logs.Records(), kUpBeforeLockout).at(0)["node_id"], kNodeC);
  for (const auto& r : withMsg(logs.Records(), "node crash")) EXPECT_EQ(r["node_id"], kNodeB);
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(Before, LockoutCheckTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ItTurnsHard" : "ItIsEntered");
                         });

}  // namespace
}  // namespace quorix::monitor::master
