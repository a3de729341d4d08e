// The one rule by which a node counts as down, which of its storage clients are cut off before
// anything of it is placed elsewhere, and whether the master counts it as lost. The master applies
// it to what it knows (its heartbeat watcher, the nodes' records, the cluster state); the tool's
// `stat` applies it to what is stored (the heartbeat keys, the records, the cluster state), so
// that both read a node alike.
//
// A storage client is kept by how it ended: one whose key was deleted ended in order (its storage
// mount was unmounted) and is never cut off; one whose key expired may still hang with resources
// running, and is cut off at the node's next crash, however many clients came and went since,
// until a crash handling of the node revoked it and the node was back (the state's
// "back_generation": a client whose key expired before it is not taken up again).
//
// The rule (NodeDownOf):
// - a client of the node is live: the node is up, with its key in use (the oldest live key);
//   unless its key in use expired while that client was live, no record of the node (its boot
//   timestamp or its client record) names a live client or, written since, another client, and no
//   crash handling revoked the expired one: then it is down, and every client of it is cut off,
//   the live ones too (the expired client may still run what the node ran);
// - no client is live and its key in use expired with client X: down; cut off X and every other
//   client known of the node (the state's "client_ids", the clients seen whose key expired, the
//   last recorded client), distinct, X first;
// - no key at all (deleted, or gone before a watcher's first read): down; cut off the last recorded
//   client, the state's "client_ids" and the clients seen whose key expired; with none, none is
//   known (the node counts as lost, but nothing of it is released);
// - a node that is down is "handled" when it is "ok", its last crash's clients are stored, and
//   every client to cut off is among them: its crash was handled, and nothing newer is known to
//   run on it.
// A client that the heartbeat watcher saw deleted is not cut off, but for a node down with no other
// client to cut off: its last recorded client, or else the client that ended in order last (a node
// without its storage mount runs nothing of the storage cluster; "revoke" then meets a client that
// ended, and the node's resources may move).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/heartbeat/heartbeat.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::node_down {

// One of a node's records (its boot timestamp, its client record): the client it names and the
// item generation of its write.
struct NodeRecord {
  std::string clientId;
  uint64_t generation = 0;
};

// What is known of one node's storage clients.
struct Facts {
  // The live keys, the key in use first (a watcher's, or the oldest in the store).
  std::vector<heartbeat::KeyEntry> live;
  // The key in use, expired when no other key of the node was live.
  std::optional<heartbeat::KeyEntry> lost;
  // The key in use that expired while a key of another client of the node was live, with the
  // generation of its end: the watcher's (CacheEntry::Expired), or the state's
  // ("expired_client_id", "expired_generation"), whichever ended last.
  std::optional<heartbeat::KeyEntry> expired;
  // The clients a watcher saw end: expired (Lost, with the generation of the end) or deleted
  // (NotFound).
  std::vector<heartbeat::KeyEntry> ended;
  std::optional<NodeRecord> boot, client;
  const proto::ClusterNode* node = nullptr;  // null: not registered
};

// The facts of a heartbeat watcher: its cache entry of the node (none: no key known) and every
// client it saw for it (Watcher::GetClients); the node's expired key in use as the state has it is
// taken too.
Facts FromWatcher(const std::optional<heartbeat::CacheEntry>& beat, const std::vector<heartbeat::KeyEntry>& clients,
                  const proto::ClusterNode* node);
// The facts of the store: the node's live keys, oldest first (heartbeat::ListKeys), and the
// node's expired key in use as the state has it.
Facts FromStore(const std::vector<heartbeat::KeyEntry>& keys, const proto::ClusterNode* node);

// What the rule makes of a node.
struct NodeDown {
  bool down = false;
  // Down: the storage clients to cut off, distinct, the lost key's first; empty when none is
  // known. Up: the client of the key in use.
  std::vector<std::string> clientIds;
  // Ok when a key of the node is live, Lost when its key in use expired, NotFound otherwise.
  heartbeat::Status heartbeat = heartbeat::Status::NotFound;
  // Down, and its crash was handled with every client of clientIds among the clients it revoked.
  bool handled = false;
  // Down though a client is live: its key in use expired while that client was live (Facts).
  bool expiredInUse = false;
  // Up, and another client of it is live beside the key in use's that its last crash handling did
  // not revoke, or that a record of the node names.
  bool otherUp = false;
  // Down: the node's last recorded client, when it is not among clientIds since it ended in order
  // (a watcher saw its key deleted, or the state's "ended_client_id" says so). Stored at the node's
  // release, so that a master that never saw it end does not cut it off either.
  std::optional<std::string> endedInOrder;

  // The first client, or empty.
  std::string clientId() const { return clientIds.empty() ? std::string() : clientIds.front(); }
};

NodeDown NodeDownOf(const Facts& f);

// The node's last recorded client: the client of whichever of its two records was written last.
std::optional<std::string> LastRecorded(const std::optional<NodeRecord>& boot, const std::optional<NodeRecord>& client);

// Whether a record of the node names the client.
bool Recorded(const Facts& f, const std::string& clientId);

// Every client is among the node's last crash's clients, and the node is "ok" and has them.
bool Handled(const proto::ClusterNode& node, const std::vector<std::string>& clientIds);

// The expired client is settled: a crash handling of the node revoked it ("crash_client_ids"), or
// its key ended before the node was last back from a crash ("back_generation").
bool Settled(const proto::ClusterNode* node, const heartbeat::KeyEntry& expired);

// The node's "back_generation" as it is back from its last crash: the generation of the record
// that names the client it is back with, or the last end seen of a client that crash revoked,
// whichever is later; the latter only up to the first end of an expired client that the crash
// did not revoke and no earlier return settled (that one may still run).
uint64_t BackGeneration(const proto::ClusterNode& node, const Facts& f, uint64_t recorded);

// The clients the state keeps for the node ("client_ids"): the live ones and those whose key
// expired and are not settled, in the order given.
std::vector<std::string> Kept(const Facts& f);

// The expired key in use that counts for the node now: Facts::expired, unless it is live again, is
// settled, a record of the node names a live client of it, or one written after its end names
// another client.
std::optional<heartbeat::KeyEntry> ExpiredInUse(const Facts& f);

// Why the master counts a registered node as lost (towards LOCKOUT_THRESHOLD).
enum class Counted {
  No,
  Pending,        // "pending": released, its crash handling has not ended
  Down,           // down, its crash not handled
  Handled,        // down, its crash handled with every client it may run with
  RevokedClient,  // up with clients alone that its last crash handling revoked and no record names
  ExpiredClient,  // a client is live, but its key in use expired meanwhile and no record came since
};

// The count of the rule's outcome for the node: `recorded` tells whether a record of the node (its
// boot timestamp or its client record) names the client whose heartbeat is live.
Counted CountedAs(const proto::ClusterNode& node, const NodeDown& d, bool recorded);

// "pending", "down", "handled", "revoked_client", "expired_client"; empty for No.
std::string_view String(Counted c);

}  // namespace quorix::node_down
