// The master's state holder: the master loop's in-memory cluster state record behind one
// read-write lock, over the loop's key-value client.
//
// Every task of the master reads and changes the record only inside the holder's callbacks.
// Callbacks get references into the record that are valid only while they run; they run while
// the lock is held and must not call the holder again (the lock is not re-entrant).
//
// Generation: the holder also keeps the generation of the stored state's item as this holder last
// read or wrote it. Every write of the state is conditioned on it (Guard), so that a write made
// for a record that is no longer the stored one (a write that an ended master loop gave up, which
// the store may still carry out later, or a write of the state by somebody else meanwhile) fails
// instead of replacing what is stored.
//
// Locking: Read, ReadNode, NodeContainsResources, TransitionComplete, UpdateResourceMetrics and
// the collecting steps of the two scheduling operations take the lock for reading; Load (only to
// swap the record), Save (across the key-value write), Serialize, Modify, ModifyNode,
// ForEachNode and ApplyScheduleDecision take it for writing; Guard, Stored and Write take it only
// to read or set the generation. The "schedule" script runs without
// the lock, on copies. Lock order: this lock before the heartbeat watcher's cache lock.
//
// The holder is empty until the first successful Load; using it before that is a programming
// error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/monitor/scheduler/scheduler.h"
#include "pkg/quorix/proto/state.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::master {

class ClusterStateTestPeer;

class ClusterState {
 public:
  // An empty holder over the client.
  explicit ClusterState(std::shared_ptr<keyvalue::Interface> client);
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  // Reads the stored record and its generation without the lock, then replaces the held ones
  // under the write lock. On error the held record stays as it was. Blocks on the key-value read.
  base::Error Load(const base::Context& ctx);
  // Writes the record as Write does; holds the write lock across the key-value requests.
  base::Error Save(const base::Context& ctx);
  // Writes the state's item (as Serialize makes it) with a plain write conditioned as Guard says,
  // then reads it back to learn its new generation: a stored value other than the one written is
  // the error kStateChanged. Blocks on the two key-value requests, without the lock.
  base::Error Write(const base::Context& ctx, keyvalue::KeyValue item);
  // Makes the state's item a conditioned one: written only over the generation this holder last
  // read or wrote, or only when the key does not exist if it did not when it was loaded.
  void Guard(keyvalue::KeyValue& item);
  // Takes note of the generation the state's item got in a write of it.
  void Stored(uint64_t generation);
  // The generation as last read or written; 0: the key did not exist when it was loaded.
  uint64_t Generation();
  // The record as an item for a multi-key write.
  base::Result<keyvalue::KeyValue> Serialize();
  // The same, with the size of its text.
  base::Result<kvclient::cluster::PreparedState> SerializeSized();

  void Read(const std::function<void(const proto::ClusterState&)>& reader);
  // Calls the reader with the node if it is registered; returns whether it is.
  bool ReadNode(const std::string& nodeId, const std::function<void(const proto::ClusterNode&)>& reader);
  void Modify(const std::function<void(proto::ClusterState&)>& modifier);
  // Calls the modifier with the node if it is registered; returns whether it is.
  bool ModifyNode(const std::string& nodeId, const std::function<void(proto::ClusterNode&)>& modifier);
  // Calls fn once per registered node, in no fixed order.
  void ForEachNode(const std::function<void(const std::string&, proto::ClusterNode&)>& fn);

  // True when resources are registered on the node or on their way to it.
  bool NodeContainsResources(const std::string& nodeId);
  // True when no resource from the source is in transition to any node.
  bool TransitionComplete(const std::string& sourceNodeId);

  // Applies the result of evacuating the node: the moves become transitions from the node (added
  // to what is already in transition between the same two nodes), the broken resources enter
  // the broken map, a registered node is left "ok" with no resources and no pending client id,
  // and every transition towards the node is removed. Resources of the node that the decision
  // does not name leave the cluster state: the master's evacuation names every one of them.
  void ApplyScheduleDecision(const std::string& nodeId, const scheduler::Decision& decision);

  // Places the node's resources and those on their way to it on the online nodes that are
  // registered and "ok". Blocks while the "schedule" script runs, without the lock. No resources:
  // no decision.
  base::Result<std::optional<scheduler::Decision>> ScheduleResourcesFromNode(
      const base::Context& ctx, scripting::Interface& scripts, const std::string& nodeId,
      const std::vector<std::string>& onlineNodes);
  // The same for all broken resources.
  base::Result<std::optional<scheduler::Decision>> ScheduleBrokenResources(
      const base::Context& ctx, scripting::Interface& scripts, const std::vector<std::string>& onlineNodes);

  // Publishes the number of registered resources per kind.
  void UpdateResourceMetrics(instrumentation::Metrics& metrics = instrumentation::Global());

 private:
  friend class ClusterStateTestPeer;

  // The record, to change it; panics when nothing was loaded.
  proto::ClusterState& state() REQUIRES(mu_);
  // The record, to read it; panics when nothing was loaded.
  const proto::ClusterState& view() const REQUIRES_SHARED(mu_);
  // The online ids that are registered "ok" nodes, as copies.
  std::map<std::string, proto::ClusterNode> candidates(const std::vector<std::string>& onlineNodes) const
      REQUIRES_SHARED(mu_);

  // The conditioned plain write of Write, and the generation it read back.
  base::Result<uint64_t> put(const base::Context& ctx, const keyvalue::KeyValue& item);

  std::shared_ptr<keyvalue::Interface> client_;
  mutable base::SharedMutex mu_;
  std::optional<proto::ClusterState> s_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

// The error of a write of the state after which another value than the one written is stored.
inline constexpr char kStateChanged[] = "the stored cluster state was changed by another writer";

std::unique_ptr<ClusterState> NewClusterState(std::shared_ptr<keyvalue::Interface> client);

// ClusterState::ApplyScheduleDecision on a record.
void ApplyScheduleDecision(proto::ClusterState& s, const std::string& nodeId, const scheduler::Decision& decision);

// A part of an evacuation: the resources leave the node (registered on it, or on their way to
// it) for the target, in transition from the node; the node keeps the rest and its status.
void ApplyEvacuationPart(proto::ClusterState& s, const std::string& nodeId, const std::string& target,
                         const proto::Resources& resources);

}  // namespace quorix::monitor::master
