/*
 * Table-driven tests of the node-down rules. Small helpers build heartbeat keys, the cache entry
 * for the key in use, and a node's stored state. Each case turns these into Facts through
 * FromWatcher, or FromStore for the store's view, and may replace the boot and client records. It
 * then checks what NodeDownOf, Kept, BackGeneration and CountedAs return. Expected client id lists
 * are compared with EXPECT_EQ on vectors, so their order is part of what is tested.
 */
#include "pkg/quorix/node-down/node_down.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::node_down {
namespace {

using heartbeat::KeyEntry;
using heartbeat::Status;

// The key for one client: a heartbeat path built from the client id, the given status, the id, and
// a generation that defaults to 1. Only cases that compare ends or returns pass another
// generation.
KeyEntry key(Status status, const std::string& client, uint64_t generation = 1) {
  return KeyEntry{"/ha/client/n/" + client + "/heartbeat", status, client, generation};
}

// The cache entry for the node's key in use. Its client, status and generation come from key(),
// and expired is the key that expired while this one was in use, if any.
std::optional<heartbeat::CacheEntry> inUse(Status status, const std::string& client,
                                           std::optional<KeyEntry> expired = std::nullopt) {
  heartbeat::CacheEntry e;
  // Assigns only the KeyEntry base of the CacheEntry; the entry's other fields keep their default
  // values.
  static_cast<KeyEntry&>(e) = key(status, client);
  // A nullopt here means no key expired while this one was in use.
  e.Expired = std::move(expired);
  return e;
}

// A node's stored state: the status text, the client ids it has seen, the client ids a crash
// handling revoked, and the generation it is back from, 0 by default.
proto::ClusterNode stateNode(const std::string& status, std::vector<std::string> seen, std::vector<std::string> crash,
                             uint64_t back = 0) {
  proto::ClusterNode n;
  n.Status = status;
  n.ClientIds = std::move(seen);
  n.CrashClientIds = std::move(crash);
  n.BackGeneration = back;
  return n;
}

// The rule on what a heartbeat watcher and the records tell of a node, and the state's members of
// it. A client whose key was deleted ended in order and is not cut off; one whose key expired is,
// until a crash handling revoked it and the node was back; a node whose key in use expired while
// another client was live is down until a record names another client.
TEST(NodeDownOfTest, Rule) {
  const proto::ClusterNode plain = stateNode("ok", {}, {});
  const proto::ClusterNode seen6 = stateNode("ok", {"6"}, {});
  const proto::ClusterNode seen68 = stateNode("ok", {"6", "8"}, {});
  // Both "handled" and "pending" have 5 seen and 5 and 2 revoked. Only the status text differs,
  // and the tests expect handled to be true only for "ok".
  const proto::ClusterNode handled = stateNode("ok", {"5"}, {"5", "2"});
  const proto::ClusterNode pending = stateNode("pending", {"5"}, {"5", "2"});
  // Back from a crash at generation 10. An expired client that ended at or before 10, such as 2 at
  // 9, is left out, while 4 at 11 is kept.
  const proto::ClusterNode back = stateNode("ok", {"7"}, {}, /*back=*/10);
  // Both clients the state has seen, 3 and 7, are also in the crash list.
  const proto::ClusterNode revoked37 = stateNode("ok", {"3", "7"}, {"3", "7"});
  // The state already stores 3 as the client whose key expired at generation 20. This stands in
  // for a new watcher whose cache entry carries no Expired key.
  const proto::ClusterNode expiredStored = [] {
    proto::ClusterNode n = stateNode("ok", {"3", "7"}, {});
    n.ExpiredClientId = "3";
    n.ExpiredGeneration = 20;
    return n;
  }();
  // One case. beat is the key in use (nullopt: no key), clients are the watcher's other keys, and
  // boot and client are the records that replace those in the Facts. node may be null for a node
  // that is not registered. The last four fields are the expected verdict.
  struct Case {
    const char* name;
    std::optional<heartbeat::CacheEntry> beat;
    std::vector<KeyEntry> clients;  // the watcher's, beside the key in use
    std::optional<NodeRecord> boot, client;
    const proto::ClusterNode* node;
    bool down;
    std::vector<std::string> clientIds;
    bool handled = false;
    bool expiredInUse = false;
  } cases[] = {
      {"live", inUse(Status::Ok, "5"), {key(Status::Ok, "6"), key(Status::Lost, "9")}, NodeRecord{"2", 1}, {}, &seen6,
       false, {"5"}},
      {"live, a third live client the cache does not rank", inUse(Status::Ok, "5"), {key(Status::Ok, "7")}, {}, {},
       &plain, false, {"5"}},
      {"lost: its key's client first, then every other known", inUse(Status::Lost, "5"), {key(Status::Lost, "9")},
       NodeRecord{"2", 1}, {}, &seen68, true, {"5", "6", "8", "9", "2"}},
      {"lost: a client that ended in order is not cut off", inUse(Status::Lost, "5"),
       {key(Status::NotFound, "6"), key(Status::NotFound, "2")}, NodeRecord{"2", 1}, {}, &seen68, true, {"5", "8"}},
      {"lost: expired clients are kept however many ended in order", inUse(Status::Lost, "103"),
       {key(Status::Lost, "153"), key(Status::NotFound, "160"), key(Status::NotFound, "161"),
        key(Status::NotFound, "162"), key(Status::NotFound, "163"), key(Status::NotFound, "164"),
        key(Status::NotFound, "165"), key(Status::NotFound, "166"), key(Status::NotFound, "167")},
       NodeRecord{"103", 1}, NodeRecord{"167", 90}, &plain, true, {"103", "153"}},
      {"no key: the last recorded client, then those kept", std::nullopt, {key(Status::Lost, "9")},
       NodeRecord{"5", 1}, {}, &seen6, true, {"5", "6", "9"}},
      {"key deleted, its client the last recorded: it stands alone", inUse(Status::NotFound, ""),
       {key(Status::NotFound, "5")}, NodeRecord{"5", 1}, {}, &plain, true, {"5"}},
      {"key deleted, its client the last recorded, another expired", inUse(Status::NotFound, ""),
       {key(Status::Lost, "4"), key(Status::NotFound, "5")}, NodeRecord{"5", 1}, {}, &plain, true, {"4"}},
      {"key deleted, no record: the client that ended in order last", inUse(Status::NotFound, ""),
       {key(Status::NotFound, "4"), key(Status::NotFound, "5")}, {}, {}, &plain, true, {"5"}},
      {"no key, not registered", std::nullopt, {key(Status::Lost, "7")}, NodeRecord{"5", 1}, {}, nullptr, true,
       {"5", "7"}},
      {"no key, nothing known", std::nullopt, {}, {}, {}, &plain, true, {}},
      {"an expired client settled by the node's return is not taken up", inUse(Status::Lost, "7"),
       {key(Status::Lost, "2", 9), key(Status::Lost, "4", 11)}, {}, {}, &back, true, {"7", "4"}},
      {"handled with every client", std::nullopt, {}, NodeRecord{"2", 1}, {}, &handled, true, {"2", "5"}, true},
      {"handled, lost with a revoked client", inUse(Status::Lost, "2"), {}, NodeRecord{"5", 1}, {}, &handled, true,
       {"2", "5"}, true},
      {"handled before, down with another client now", inUse(Status::Lost, "7"), {}, NodeRecord{"5", 1}, {},
       &handled, true, {"7", "5"}},
      {"handled, but pending again", std::nullopt, {}, NodeRecord{"2", 1}, {}, &pending, true, {"2", "5"}},
      {"the key in use expired while 7 was live, no record since: down, both cut off",
       inUse(Status::Ok, "7", key(Status::Lost, "3", 20)), {key(Status::Lost, "3", 20)}, NodeRecord{"3", 5}, {},
       &plain, true, {"3", "7"}, false, true},
      {"... a record after it names 7: up", inUse(Status::Ok, "7", key(Status::Lost, "3", 20)),
       {key(Status::Lost, "3", 20)}, NodeRecord{"3", 5}, NodeRecord{"7", 21}, &plain, false, {"7"}},
      {"... a record before it names 7: up", inUse(Status::Ok, "7", key(Status::Lost, "3", 20)),
       {key(Status::Lost, "3", 20)}, NodeRecord{"3", 5}, NodeRecord{"7", 8}, &plain, false, {"7"}},
      {"... the record named 7, then 7 ended in order and 9 is in use: up",
       inUse(Status::Ok, "9", key(Status::Lost, "3", 20)), {key(Status::Lost, "3", 20), key(Status::NotFound, "7")},
       NodeRecord{"3", 5}, NodeRecord{"7", 21}, &plain, false, {"9"}},
      {"... 7 ended in order before a record, 9 in use: down", inUse(Status::Ok, "9", key(Status::Lost, "3", 20)),
       {key(Status::Lost, "3", 20), key(Status::NotFound, "7")}, NodeRecord{"3", 5}, {}, &plain, true, {"3", "9"},
       false, true},
      {"... its crash handling revoked 3: up (its own count is RevokedClient's)",
       inUse(Status::Ok, "7", key(Status::Lost, "3", 20)), {key(Status::Lost, "3", 20)}, NodeRecord{"3", 5}, {},
       &revoked37, false, {"7"}},
      {"the key in use expired while 7 was live, as the state has it (a new watcher)", inUse(Status::Ok, "7"), {},
       NodeRecord{"3", 5}, {}, &expiredStored, true, {"3", "7"}, false, true},
      {"... a record after it names 7", inUse(Status::Ok, "7"), {}, NodeRecord{"3", 5}, NodeRecord{"7", 25},
       &expiredStored, false, {"7"}},
  };
  // Each case gets a fresh copy of its clients, so inserting the key in use does not change the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyEntry> clients = c.clients;
    // A live key in use is also listed first among the watcher's clients. A lost or deleted key in
    // use is not added, so cases that need it list such clients themselves.
    if (c.beat && c.beat->Status == Status::Ok) clients.insert(clients.begin(), static_cast<const KeyEntry&>(*c.beat));
    // The case's records then overwrite boot and client, whatever FromWatcher put there.
    Facts f = FromWatcher(c.beat, clients, c.node);
    f.boot = c.boot;
    f.client = c.client;
    // Computed once and checked on all four fields. In the "lost" case the list is traced as 5
    // (the key's client), then 6 and 8 (the state's ClientIds), then 9 (the lost watcher key),
    // then 2 (the boot record).
    const NodeDown d = NodeDownOf(f);
    EXPECT_EQ(d.down, c.down);
    EXPECT_EQ(d.clientIds, c.clientIds);
    EXPECT_EQ(d.handled, c.handled);
    EXPECT_EQ(d.expiredInUse, c.expiredInUse);
  }

  // The store's view, as `stat` and the release read it: the oldest live key is in use.
  Facts store = FromStore({key(Status::Ok, "7"), key(Status::Ok, "8")}, &expiredStored);
  // Live keys 7 and 8 make 7, the first, the key in use. The stored expired client 3 then marks
  // the node down with 3, 7 and 8.
  EXPECT_TRUE(NodeDownOf(store).expiredInUse);
  EXPECT_EQ(NodeDownOf(store).clientIds, (std::vector<std::string>{"3", "7", "8"}));
  // A client record naming 8 at generation 30, after the expiry at 20, brings the node up with
  // only 7 reported.
  store.client = NodeRecord{"8", 30};
  EXPECT_EQ(NodeDownOf(store).clientIds, std::vector<std::string>{"7"});
  EXPECT_FALSE(NodeDownOf(store).down);
}

// What the state keeps of a node's clients: every live one and every expired one not settled, but
// none that ended in order.
TEST(NodeDownOfTest, Kept) {
  // The crash revoked 4, and the node is back at generation 10.
  const proto::ClusterNode back = stateNode("ok", {}, {"4"}, /*back=*/10);
  // Live 1 and 6 are kept. 3 ended in order and is dropped. 2 ended at 9, before the return at 10,
  // and is dropped. 4 is in the crash list and is dropped. 5 was lost at 12, after the return, and
  // is kept, after the live ones.
  const Facts f = FromWatcher(inUse(Status::Ok, "1"),
                              {key(Status::Ok, "1"), key(Status::Lost, "2", 9), key(Status::NotFound, "3"),
                               key(Status::Lost, "4", 12), key(Status::Lost, "5", 12), key(Status::Ok, "6")},
                              &back);
  EXPECT_EQ(Kept(f), (std::vector<std::string>{"1", "6", "5"}));
}

// The node's "back_generation" as it is back from a crash that revoked 5: no later than a client
// that the crash did not revoke ended, unless an earlier return settled that one.
TEST(NodeDownOfTest, BackGeneration) {
  const proto::ClusterNode crashed = stateNode("ok", {"5"}, {"5"});
  const proto::ClusterNode crashedBack10 = stateNode("ok", {"5"}, {"5"}, /*back=*/10);
  // recorded is the generation of the record that names the client the node is back with, 0 for
  // none; want is the expected result.
  const struct {
    const char* name;
    const proto::ClusterNode* node;
    std::vector<KeyEntry> clients;
    std::optional<KeyEntry> expiredInUse;
    uint64_t recorded;
    uint64_t want;
  } cases[] = {
      {"the record that names the client it is back with", &crashed, {key(Status::Lost, "5", 12)}, {}, 20, 20},
      {"the last end of a client the crash revoked", &crashed, {key(Status::Lost, "5", 12)}, {}, 0, 12},
      {"a client the crash did not revoke ended first: it may still run", &crashed,
       {key(Status::Lost, "6", 9), key(Status::Lost, "5", 12)}, {}, 0, 8},
      {"... but not before the record", &crashed, {key(Status::Lost, "6", 9), key(Status::Lost, "5", 12)}, {}, 20, 20},
      {"a client that ended in order limits nothing", &crashed,
       {key(Status::NotFound, "6", 9), key(Status::Lost, "5", 12)}, {}, 0, 12},
      {"one an earlier return settled limits nothing", &crashedBack10,
       {key(Status::Lost, "6", 9), key(Status::Lost, "5", 12)}, {}, 0, 12},
      {"never below what is stored", &crashedBack10, {}, {}, 0, 10},
      {"the expired key in use, revoked", &crashed, {}, key(Status::Lost, "5", 14), 0, 14},
      {"the expired key in use, not revoked", &crashed, {key(Status::Lost, "5", 12)}, key(Status::Lost, "6", 11), 0,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses a live key in use with client 7, which is in neither crash list, plus the
    // case's expired key if it has one.
    std::optional<heartbeat::CacheEntry> beat = inUse(Status::Ok, "7", c.expiredInUse);
    const Facts f = FromWatcher(beat, c.clients, c.node);
    // For example, 6 lost at 9 and not revoked gives 8, one below its end; a record at 20 raises
    // this to 20. An expired, unrevoked 6 at 11 gives 10.
    EXPECT_EQ(BackGeneration(*c.node, f, c.recorded), c.want);
  }
}

// What the master counts as lost, and why.
TEST(NodeDownOfTest, CountedAs) {
  const proto::ClusterNode seen5 = stateNode("ok", {"5"}, {});
  const proto::ClusterNode handled = stateNode("ok", {"5"}, {"5", "2"});
  // Both 2 and 8 are in the crash list, so 2 in use beside 8 leaves every live client revoked, and
  // the node is counted as RevokedClient.
  const proto::ClusterNode handled28 = stateNode("ok", {"8"}, {"2", "8"});
  const proto::ClusterNode pending = stateNode("pending", {"5"}, {"5", "2"});
  const proto::ClusterNode suspended = stateNode("suspended", {"5"}, {});
  // recorded tells CountedAs whether the node's records name the client; beside lists extra live
  // clients added after the key in use.
  const struct {
    const char* name;
    const proto::ClusterNode* node;
    std::optional<heartbeat::CacheEntry> beat;
    bool recorded;
    Counted want;
    std::vector<std::string> beside = {};  // other live clients
  } counts[] = {
      {"up", &seen5, inUse(Status::Ok, "5"), false, Counted::No},
      {"up with a client no handling revoked, not recorded", &handled, inUse(Status::Ok, "7"), false, Counted::No},
      {"up with a revoked client, not recorded", &handled, inUse(Status::Ok, "2"), false, Counted::RevokedClient},
      {"up with a revoked client its records name", &handled, inUse(Status::Ok, "2"), true, Counted::No},
      {"up with a revoked client beside one no handling revoked", &handled, inUse(Status::Ok, "2"), false, Counted::No,
       {"7"}},
      {"up with a revoked client beside a revoked one its records name", &handled, inUse(Status::Ok, "2"), false,
       Counted::No, {"5"}},
      {"up with revoked clients alone", &handled28, inUse(Status::Ok, "2"), false, Counted::RevokedClient, {"8"}},
      {"down", &seen5, inUse(Status::Lost, "5"), false, Counted::Down},
      {"down, handled", &handled, std::nullopt, false, Counted::Handled},
      {"its key in use expired while 7 was live", &seen5, inUse(Status::Ok, "7", key(Status::Lost, "5", 9)), false,
       Counted::ExpiredClient},
      {"pending", &pending, inUse(Status::Ok, "7"), false, Counted::Pending},
      {"suspended", &suspended, std::nullopt, false, Counted::No},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    std::vector<KeyEntry> clients;
    // The live key in use comes first, then each live client in beside.
    if (c.beat && c.beat->Status == Status::Ok) clients.push_back(static_cast<const KeyEntry&>(*c.beat));
    for (const std::string& id : c.beside) clients.push_back(key(Status::Ok, id));
    Facts f = FromWatcher(c.beat, clients, c.node);
    // Every case gets a boot record naming 5 at generation 1.
    f.boot = NodeRecord{"5", 1};
    // A "suspended" node without a key is expected to count as No, while the same missing key on
    // "handled" counts as Handled.
    EXPECT_EQ(CountedAs(*c.node, NodeDownOf(f), c.recorded), c.want);
  }
}

}  // namespace
}  // namespace quorix::node_down
