// The one rule by which a node counts as down, which of its storage clients are cut off before
// anything of it is placed elsewhere, and whether the master counts it as lost. The master applies
// it to what it knows (its heartbeat watcher, the nodes' records, the cluster state); the tool's
// `stat` applies it to what is stored (the heartbeat keys, the records, the cluster state), so
// that both read a node alike.
//
// The rule (NodeDownOf):
// - the key in use is live: the node is up, with that client;
// - the key in use expired with client X: down; cut off X and every other client known of the
//   node (the secondary key's, the state's "client_ids", the other clients seen, the last
//   recorded client), distinct, X first;
// - no key (it was deleted: a storage client deletes its key when it ends in order, and a node
//   without its storage mount runs nothing of the storage cluster; or it was gone before the first
//   read): down; cut off the last recorded client, the state's "client_ids" and the other clients
//   seen, distinct; with none, none is known (the node counts as lost, but nothing of it is
//   released);
// - a node that is down is "handled" when it is "ok", its last crash's clients are stored, and
//   every client to cut off is among them: its crash was handled, and nothing newer is known to
//   run on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/heartbeat/heartbeat.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::heartbeat {

// What the rule makes of a node.
struct NodeDown {
  bool down = false;
  // Down: the storage clients to cut off, distinct, the lost key's first; empty when none is
  // known. Up: the one client whose heartbeat is live.
  std::vector<std::string> clientIds;
  // The heartbeat's status of the node; NotFound also when there is no entry.
  heartbeat::Status heartbeat = heartbeat::Status::NotFound;
  // Down, and its crash was handled with every client of clientIds among the clients it revoked.
  bool handled = false;

  // The first client, or empty.
  std::string clientId() const { return clientIds.empty() ? std::string() : clientIds.front(); }
};

// The rule on a node's heartbeat entry (none: no key known), the other clients seen heartbeat for
// it that the state may not name yet, its last recorded client (none: no record) and the node as
// the state has it (null: not registered).
NodeDown NodeDownOf(const std::optional<CacheEntry>& beat, const std::vector<std::string>& seen,
                    const std::optional<std::string>& lastRecorded, const proto::ClusterNode* node);

// One of a node's records (its boot timestamp, its client record): the client it names and the
// item generation of its write.
struct NodeRecord {
  std::string clientId;
  uint64_t generation = 0;
};

// The node's last recorded client: the client of whichever of its two records was written last.
std::optional<std::string> LastRecorded(const std::optional<NodeRecord>& boot,
                                        const std::optional<NodeRecord>& client);

// Every client is among the node's last crash's clients, and the node is "ok" and has them.
bool Handled(const proto::ClusterNode& node, const std::vector<std::string>& clientIds);

// Why the master counts a registered node as lost (towards LOCKOUT_THRESHOLD).
enum class Counted {
  No,
  Pending,        // "pending": released, its crash handling has not ended
  Down,           // down, its crash not handled
  Handled,        // down, its crash handled with every client it may run with
  RevokedClient,  // up with a client that its last crash handling revoked and no record names
};

// The count of the rule's outcome for the node: `recorded` tells whether a record of the node (its
// boot timestamp or its client record) names the client whose heartbeat is live.
Counted CountedAs(const proto::ClusterNode& node, const NodeDown& d, bool recorded);

// "pending", "down", "handled", "revoked_client"; empty for No.
std::string_view String(Counted c);

}  // namespace quorix::heartbeat
