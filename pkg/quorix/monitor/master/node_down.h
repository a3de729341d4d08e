// What the master knows of each node's storage clients, and the one rule by which it decides
// whether a node is down and which of its clients are cut off before anything of it is placed
// elsewhere.
//
// It reads three sources:
// - the heartbeat watcher: the node's key in use, live (Ok) or expired (Lost), with its client, a
//   secondary key of another client, the expired key in use whose place a live one took, and
//   every client it saw heartbeat for the node (live, expired or deleted);
// - the node's records in the store: its boot timestamp (written once per boot) and its client
//   record (written by its daemon whenever its own heartbeat is accepted with another client than
//   the record names). Whichever of the two has the higher item generation names the node's last
//   recorded client. Both are read at the start and followed by two watchers, whose events the
//   main task hands back here (Take) as it takes them;
// - the cluster state's members of the node: its status, "client_ids" (the clients it may still
//   run with), "crash_client_ids" (the clients of its last crash), "back_generation" (when it
//   was last back from a crash) and its expired key in use.
//
// The rule is node_down::NodeDownOf (pkg/quorix/node-down), which the tool's `stat` shares. A
// node comes back (Recorded) when its heartbeat is live with a client that its boot timestamp or
// its client record names.
//
// Threads: Start and Close are called by the master loop's Start and by its main task; Take by the
// main task; Down, DownNow, FactsOf, Recorded, RecordGeneration and LastRecorded by the main task
// and the crash processor's task (Down and FactsOf also under the state holder's lock).
// Lock order: the state holder's lock, the heartbeat cache's lock, then this one (a leaf).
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
#include "pkg/quorix/node-down/node_down.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::monitor::master {

class ClusterState;

// What the master makes of a node: whether it is down, and which storage clients are to be cut
// off before anything of it is placed elsewhere.
using NodeDown = node_down::NodeDown;

class NodeRecords {
 public:
  NodeRecords(std::shared_ptr<heartbeat::Watcher> hbWatcher, ClusterState& state);
  ~NodeRecords();
  NodeRecords(const NodeRecords&) = delete;
  NodeRecords& operator=(const NodeRecords&) = delete;

  // Starts watching the boot timestamps and the client records of all nodes through the client,
  // then reads both (the watchers hand their first reads over only as the main task takes them).
  // A failure is returned, and what was started is closed. Blocks for the reads. The client is
  // kept for DownNow.
  base::Error Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  // Closes the watchers (their queues close); the records known stay. Idempotent.
  void Close();
  // The watchers' events (null queues before Start); a null event means a failed watch.
  base::Chan<kvclient::boot::TimestampWatcher::EventPtr> Boots() const;
  base::Chan<kvclient::boot::TimestampWatcher::EventPtr> Clients() const;
  // Takes note of a record of the kind that a watcher handed over.
  void Take(const kvclient::boot::RecordKind& kind, const kvclient::boot::TimestampEvent& ev);

  // What is known of the node's storage clients: the heartbeat watcher's, the records and the
  // node as the caller's view of the state has it (null: not registered).
  node_down::Facts FactsOf(const std::string& nodeId, const proto::ClusterNode* node) const;
  // The rule, for a registered node or not (the state holder's read lock is taken).
  NodeDown Down(const std::string& nodeId) const;
  // The same, with the node as the caller's view of the state has it (null: not registered); for
  // a caller that holds the state holder's lock.
  NodeDown Down(const std::string& nodeId, const proto::ClusterNode* node) const;
  // Down, where the heartbeat cache may lag: a node that looks down is asked again with its live
  // heartbeat keys as the store has them now (the heartbeat watcher hands its events over one at
  // a time and takes no key event while one waits, so after a busy spell of the main task its
  // cache may not know that a node is back), its oldest live key taken as its key in use. Reads
  // the node's keys only when the node looks down; a failed read is returned. Blocks for the read.
  base::Result<NodeDown> DownNow(const base::Context& ctx, const std::string& nodeId) const;
  // The node's boot timestamp or client record names the client.
  bool Recorded(const std::string& nodeId, const std::string& clientId) const;
  // The highest item generation of the node's records that name the client (0: none does).
  uint64_t RecordGeneration(const std::string& nodeId, const std::string& clientId) const;
  // The node's boot timestamp, when known.
  std::optional<kvclient::boot::TimestampEvent> Boot(const std::string& nodeId) const;
  // The node's last recorded client: the client of whichever of its two records was written last.
  std::optional<std::string> LastRecorded(const std::string& nodeId) const;

 private:
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  ClusterState& state_;
  std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<kvclient::boot::TimestampWatcher> boots_, clients_;

  mutable base::Mutex mu_;  // a leaf
  std::map<std::string, kvclient::boot::TimestampEvent> boot_ GUARDED_BY(mu_), client_records_ GUARDED_BY(mu_);
};

}  // namespace quorix::monitor::master
