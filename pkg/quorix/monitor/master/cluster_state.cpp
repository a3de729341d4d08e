/*
 * Holds the master's cluster-state record and its stored generation behind one shared mutex. Load
 * fetches both from the key-value store and swaps them in. Every write goes through put: it writes
 * conditioned on the generation, or create-only when the generation is 0, then reads the item back
 * to learn the new one. Readers and modifiers run caller callbacks under the lock. The scheduling
 * operations copy resources and candidate nodes under the read lock and call the script after
 * releasing it. The free functions edit a record's nodes, transitions and broken map directly.
 */
#include "pkg/quorix/monitor/master/cluster_state.h"

#include <iterator>
#include <utility>

#include "pkg/keyvalue/client/client.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/proto/resource_kinds.h"

namespace quorix::monitor::master {

ClusterState::ClusterState(std::shared_ptr<keyvalue::Interface> client) : client_(std::move(client)) {}

std::unique_ptr<ClusterState> NewClusterState(std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<ClusterState>(std::move(client));
}

// state() and view() are the only ways to the record, so any access before the first successful
// Load panics here.
proto::ClusterState& ClusterState::state() {
  if (!s_) {
    base::Panic("master's cluster state is used before it was loaded");
  }
  return *s_;
}

const proto::ClusterState& ClusterState::view() const {
  if (!s_) {
    base::Panic("master's cluster state is used before it was loaded");
  }
  return *s_;
}

base::Error ClusterState::Load(const base::Context& ctx) {
  // The store read happens before the lock is taken, so readers are not blocked by it; on failure
  // s_ and generation_ keep their old values.
  auto loaded = kvclient::cluster::LoadStoredState(ctx, *client_);
  if (!loaded) {
    return loaded.error();
  }
  base::WriterLock lk(mu_);
  s_ = std::move(loaded->State);
  generation_ = loaded->Generation;
  return {};
}

void ClusterState::Guard(keyvalue::KeyValue& item) {
  // Ops are cleared first so a reused item carries no earlier condition; generation 0 means the
  // key did not exist at load, so the write may only create it.
  base::ReaderLock lk(mu_);
  item.Generation = generation_;
  item.Ops.clear();
  if (generation_ == 0) {
    item.Ops.push_back(keyvalue::WithCreate());
  }
}

void ClusterState::Stored(uint64_t generation) {
  base::WriterLock lk(mu_);
  generation_ = generation;
}

uint64_t ClusterState::Generation() {
  base::ReaderLock lk(mu_);
  return generation_;
}

base::Result<uint64_t> ClusterState::put(const base::Context& ctx, const keyvalue::KeyValue& item) {
  keyvalue::Options opts = item.Ops;
  // An item with generation 0 gets no generation option; the create option added by Guard or Save
  // takes its place.
  if (item.Generation != 0) {
    opts.push_back(keyvalue::WithItemGeneration(item.Generation));
  }
  if (base::Error err = client_->Put(ctx, item.Key, item.Value, opts)) {
    return base::Fail(err);
  }
  // A plain write does not tell the generation it gave; the item read back does, unless somebody
  // wrote it meanwhile.
  base::Result<uint64_t> generation = keyvalue::client::GenerationOf(ctx, *client_, item.Key, item.Value);
  if (!generation) {
    return base::Fail(generation.error());
  }
  // A read-back generation of 0 is reported as kStateChanged, and the caller then keeps its old
  // generation_.
  if (*generation == 0) {
    return base::Fail(base::NewError(kStateChanged));
  }
  return *generation;
}

// Unlike Write, Save holds the write lock across serializing, both key-value requests and the
// update of generation_, so no modifier runs between them.
base::Error ClusterState::Save(const base::Context& ctx) {
  base::WriterLock lk(mu_);
  base::Result<keyvalue::KeyValue> item = kvclient::cluster::PrepareState(state());
  if (!item) {
    return item.error();
  }
  item->Generation = generation_;
  if (generation_ == 0) {
    item->Ops.push_back(keyvalue::WithCreate());
  }
  base::Result<uint64_t> generation = put(ctx, *item);
  if (!generation) {
    return generation.error();
  }
  generation_ = *generation;
  return {};
}

base::Error ClusterState::Write(const base::Context& ctx, keyvalue::KeyValue item) {
  // Guard and Stored each lock only briefly and put runs unlocked, so a concurrent Modify can
  // change the record while the item is in flight.
  Guard(item);
  base::Result<uint64_t> generation = put(ctx, item);
  if (!generation) {
    return generation.error();
  }
  Stored(*generation);
  return {};
}

base::Result<keyvalue::KeyValue> ClusterState::Serialize() {
  // Takes the write lock although it only serializes, because state() requires exclusive holding.
  base::WriterLock lk(mu_);
  return kvclient::cluster::PrepareState(state());
}

base::Result<kvclient::cluster::PreparedState> ClusterState::SerializeSized() {
  base::WriterLock lk(mu_);
  return kvclient::cluster::PrepareSizedState(state());
}

void ClusterState::Read(const std::function<void(const proto::ClusterState&)>& reader) {
  base::ReaderLock lk(mu_);
  reader(view());
}

bool ClusterState::ReadNode(const std::string& nodeId, const std::function<void(const proto::ClusterNode&)>& reader) {
  base::ReaderLock lk(mu_);
  const auto& nodes = view().Nodes;
  auto it = nodes.find(nodeId);
  if (it == nodes.end()) {
    return false;
  }
  reader(it->second);
  return true;
}

void ClusterState::Modify(const std::function<void(proto::ClusterState&)>& modifier) {
  base::WriterLock lk(mu_);
  modifier(state());
}

bool ClusterState::ModifyNode(const std::string& nodeId, const std::function<void(proto::ClusterNode&)>& modifier) {
  base::WriterLock lk(mu_);
  auto& nodes = state().Nodes;
  auto it = nodes.find(nodeId);
  if (it == nodes.end()) {
    return false;
  }
  modifier(it->second);
  return true;
}

void ClusterState::ForEachNode(const std::function<void(const std::string&, proto::ClusterNode&)>& fn) {
  base::WriterLock lk(mu_);
  for (auto& [id, node] : state().Nodes) {
    fn(id, node);
  }
}

bool ClusterState::NodeContainsResources(const std::string& nodeId) {
  // A transition entry whose source maps are all empty counts as no resources.
  base::ReaderLock lk(mu_);
  const proto::ClusterState& s = view();
  if (auto t = s.Transition.find(nodeId); t != s.Transition.end()) {
    for (const auto& [source, resources] : t->second) {
      if (!resources.empty()) return true;
    }
  }
  auto node = s.Nodes.find(nodeId);
  return node != s.Nodes.end() && !node->second.Resources.empty();
}

bool ClusterState::TransitionComplete(const std::string& sourceNodeId) {
  base::ReaderLock lk(mu_);
  return view().Transition.Complete(sourceNodeId);
}

void ClusterState::ApplyScheduleDecision(const std::string& nodeId, const scheduler::Decision& decision) {
  base::WriterLock lk(mu_);
  master::ApplyScheduleDecision(state(), nodeId, decision);
}

void ApplyScheduleDecision(proto::ClusterState& s, const std::string& nodeId, const scheduler::Decision& decision) {
  // Example: for node a, moving r1 to b and marking r2 broken adds r1 to Transition[b][a] and r2
  // to Broken. Node a is emptied and set ok, and Transition[a] is dropped. Targets with no
  // resources are skipped, so no empty entries are created.
  for (const auto& [target, resources] : decision.Relocation) {
    if (resources.empty()) continue;
    // Merged, not replaced: resources from this node that still wait for their relocation
    // reply stay in transition.
    auto& inTransition = s.Transition[target][nodeId];
    for (const auto& [id, res] : resources) {
      inTransition.insert_or_assign(id, res);
    }
  }
  for (const auto& [id, res] : decision.Broken) {
    s.Broken.insert_or_assign(id, res);
  }
  if (auto node = s.Nodes.find(nodeId); node != s.Nodes.end()) {
    node->second.Resources = proto::Resources();
    node->second.Status = proto::NodeStatusOK;
    node->second.PendingClientId.clear();
  }
  s.Transition.erase(nodeId);
}

void ApplyEvacuationPart(proto::ClusterState& s, const std::string& nodeId, const std::string& target,
                         const proto::Resources& resources) {
  auto node = s.Nodes.find(nodeId);
  auto incoming = s.Transition.find(nodeId);
  // Each resource is removed from the node and from every source heading to the node, then added
  // to Transition[target][nodeId]; the node keeps its other resources and its status.
  for (const auto& [id, res] : resources) {
    if (node != s.Nodes.end()) {
      node->second.Resources.erase(id);
    }
    if (incoming != s.Transition.end()) {
      for (auto source = incoming->second.begin(); source != incoming->second.end();) {
        source->second.erase(id);
        // erase returns the next position, so the loop advances correctly after dropping a source
        // left empty.
        source = source->second.empty() ? incoming->second.erase(source) : std::next(source);
      }
    }
    s.Transition[target][nodeId].insert_or_assign(id, res);
  }
  // Removes the node's incoming entry only when no source heading to it is left.
  if (incoming != s.Transition.end() && incoming->second.empty()) {
    s.Transition.erase(incoming);
  }
}

// Keeps only ids that are both online and registered with status ok, as clones, so the script
// never sees the record itself.
std::map<std::string, proto::ClusterNode> ClusterState::candidates(const std::vector<std::string>& onlineNodes) const {
  std::map<std::string, proto::ClusterNode> nodes;
  const auto& registered = view().Nodes;
  for (const std::string& id : onlineNodes) {
    auto it = registered.find(id);
    if (it != registered.end() && it->second.Status == proto::NodeStatusOK) {
      nodes.emplace(id, it->second.Clone());
    }
  }
  return nodes;
}

base::Result<std::optional<scheduler::Decision>> ClusterState::ScheduleResourcesFromNode(
    const base::Context& ctx, scripting::Interface& scripts, const std::string& nodeId,
    const std::vector<std::string>& onlineNodes) {
  // An id both registered on the node and heading to it keeps the copy from the transition, since
  // that one is inserted later.
  scheduler::Resources resources;
  std::map<std::string, proto::ClusterNode> nodes;
  {
    base::ReaderLock lk(mu_);
    const proto::ClusterState& s = view();
    if (auto node = s.Nodes.find(nodeId); node != s.Nodes.end()) {
      for (const auto& [id, res] : node->second.Resources) {
        resources.insert_or_assign(id, res.Clone());
      }
    }
    if (auto t = s.Transition.find(nodeId); t != s.Transition.end()) {
      for (const auto& [source, moving] : t->second) {
        for (const auto& [id, res] : moving) {
          resources.insert_or_assign(id, res.Clone());
        }
      }
    }
    nodes = candidates(onlineNodes);
  }
  // The script runs without the lock.
  return scheduler::NewLegacyScheduler(scripts).ScheduleResources(ctx, resources, nodes);
}

base::Result<std::optional<scheduler::Decision>> ClusterState::ScheduleBrokenResources(
    const base::Context& ctx, scripting::Interface& scripts, const std::vector<std::string>& onlineNodes) {
  scheduler::Resources resources;
  std::map<std::string, proto::ClusterNode> nodes;
  {
    base::ReaderLock lk(mu_);
    // Broken resources are collected from all nodes, independent of any single node.
    for (const auto& [id, res] : view().Broken) {
      resources.insert_or_assign(id, res.Clone());
    }
    nodes = candidates(onlineNodes);
  }
  return scheduler::NewLegacyScheduler(scripts).ScheduleResources(ctx, resources, nodes);
}

void ClusterState::UpdateResourceMetrics(instrumentation::Metrics& metrics) {
  base::ReaderLock lk(mu_);
  // The summary is computed from registered node resources only; transitions and broken resources
  // are not counted.
  metrics.SetRegisteredResources(proto::GetTotalResourcesSummary(view().Nodes));
}

}  // namespace quorix::monitor::master
