// What the master knows of each node's storage clients, and the one rule by which it decides
// whether a node is down and which of its clients are cut off before anything of it is placed
// elsewhere.
//
// It reads three sources:
// - the heartbeat cache: the node's key in use, live (Ok) or expired (Lost), with its client, and
//   a secondary key of another client;
// - the node's records in the store: its boot timestamp (written once per boot) and its client
//   record (written by its daemon whenever its own heartbeat is accepted with another client than
//   the record names). Whichever of the two has the higher item generation names the node's last
//   recorded client. Both are read at the start and followed by two watchers, whose events the
//   main task hands back here (Take) as it takes them;
// - the cluster state's members of the node: its status, "client_id" (the client whose heartbeat
//   a master last saw live) and "crash_client_ids" (the clients of its last crash).
//
// The rule (Down):
// - the key in use is live: the node is up, with that client;
// - the key in use expired with client X: down; cut off X and every other client the master knows
//   of the node (the secondary key's, the state's "client_id", the last recorded client), distinct,
//   X first;
// - no key (it was deleted: a storage client deletes its key when it ends in order, and a node
//   without its storage mount runs nothing of the storage cluster; or it was gone before the
//   heartbeat watcher's first read): down; cut off the last recorded client and the state's
//   "client_id", distinct; with neither, none is known (the node counts as lost, but nothing of it
//   is released);
// - a node that is down is "handled" when it is "ok", its last crash's clients are stored, and
//   every client to cut off is among them: its crash was handled, and nothing newer is known to
//   run on it.
// A node comes back (Recorded) when its heartbeat is live with a client that its boot timestamp or
// its client record names.
//
// Threads: Start and Close are called by the master loop's Start and by its main task; Take, Down
// and Recorded by the main task (Down also under the state holder's lock, given the node). Lock
// order: the state holder's lock, the heartbeat cache's lock, then this one (a leaf).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::monitor::master {

class ClusterState;

// What the master makes of a node: whether it is down, and which storage clients are to be cut
// off before anything of it is placed elsewhere.
struct NodeDown {
  bool down = false;
  // Down: the storage clients to cut off, distinct, the lost key's first; empty when none is
  // known. Up: the one client whose heartbeat is live.
  std::vector<std::string> clientIds;
  // The heartbeat cache's status of the node; NotFound also when the cache has no entry.
  heartbeat::Status heartbeat = heartbeat::Status::NotFound;
  // Down, and its crash was handled with every client of clientIds among the clients it revoked.
  bool handled = false;

  // The first client, or empty.
  std::string clientId() const { return clientIds.empty() ? std::string() : clientIds.front(); }
};

// The client of a node's record of one kind, and the generation of the write it came from.
struct NodeRecord {
  std::string clientId;
  uint64_t generation = 0;
};

class NodeRecords {
 public:
  NodeRecords(std::shared_ptr<heartbeat::Watcher> hbWatcher, ClusterState& state);
  ~NodeRecords();
  NodeRecords(const NodeRecords&) = delete;
  NodeRecords& operator=(const NodeRecords&) = delete;

  // Starts watching the boot timestamps and the client records of all nodes through the client,
  // then reads both (the watchers hand their first reads over only as the main task takes them).
  // A failure is returned, and what was started is closed. Blocks for the reads.
  base::Error Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  // Closes the watchers (their queues close); the records known stay. Idempotent.
  void Close();
  // The watchers' events (null queues before Start); a null event means a failed watch.
  base::Chan<kvclient::boot::TimestampWatcher::EventPtr> Boots() const;
  base::Chan<kvclient::boot::TimestampWatcher::EventPtr> Clients() const;
  // Takes note of a record of the kind that a watcher handed over.
  void Take(const kvclient::boot::RecordKind& kind, const kvclient::boot::TimestampEvent& ev);

  // The rule, for a registered node or not (the state holder's read lock is taken).
  NodeDown Down(const std::string& nodeId) const;
  // The same, with the node as the caller's view of the state has it (null: not registered); for
  // a caller that holds the state holder's lock.
  NodeDown Down(const std::string& nodeId, const proto::ClusterNode* node) const;
  // The node's boot timestamp or client record names the client.
  bool Recorded(const std::string& nodeId, const std::string& clientId) const;
  // The node's last recorded client: the client of whichever of its two records was written last.
  std::optional<std::string> LastRecorded(const std::string& nodeId) const;

 private:
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  ClusterState& state_;
  std::unique_ptr<kvclient::boot::TimestampWatcher> boots_, clients_;

  mutable base::Mutex mu_;  // a leaf
  std::map<std::string, NodeRecord> boot_ GUARDED_BY(mu_), client_ GUARDED_BY(mu_);
};

namespace detail {

// The rule on a node's heartbeat cache entry (none: the cache has no entry), its last recorded
// client (none: no record) and the node as the state has it (null: not registered).
NodeDown NodeDownOf(const std::optional<heartbeat::CacheEntry>& beat, const std::optional<std::string>& lastRecorded,
                    const proto::ClusterNode* node);

// Every client is among the node's last crash's clients, and the node is "ok" and has them.
bool Handled(const proto::ClusterNode& node, const std::vector<std::string>& clientIds);

}  // namespace detail

}  // namespace quorix::monitor::master
