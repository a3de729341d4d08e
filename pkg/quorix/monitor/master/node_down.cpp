/*
 * Tracks each node's latest boot timestamp and client record, filled by Start's reads and then by
 * the watcher events the main task passes to Take. It combines them with the heartbeat watcher's
 * view and a trimmed copy of the node from the cluster state, and applies node_down::NodeDownOf to
 * the result. Both record maps sit behind mu_, which is taken only after the heartbeat watcher has
 * been queried. DownNow checks a node that looks down a second time, against the heartbeat keys
 * the store holds live now.
 */
#include "pkg/quorix/monitor/master/node_down.h"

#include <algorithm>
#include <utility>

#include "pkg/quorix/monitor/master/cluster_state.h"

namespace quorix::monitor::master {

namespace {

// Reduces a stored event to the client id and generation that the rule compares; nullopt when the
// node has no record of this kind.
std::optional<node_down::NodeRecord> recordOf(const std::map<std::string, kvclient::boot::TimestampEvent>& records,
                                              const std::string& nodeId) {
  auto r = records.find(nodeId);
  return r != records.end() ? std::optional(node_down::NodeRecord{r->second.ClientId, r->second.Generation})
                            : std::nullopt;
}

// What the rule reads of the node, without its resources.
std::optional<proto::ClusterNode> ruleView(ClusterState& state, const std::string& nodeId) {
  // Stays empty unless ReadNode calls back with the node; callers pass that on as null, meaning
  // not registered.
  std::optional<proto::ClusterNode> node;
  state.ReadNode(nodeId, [&](const proto::ClusterNode& n) {
    node.emplace();
    node->Status = n.Status;
    node->ClientIds = n.ClientIds;
    node->CrashClientIds = n.CrashClientIds;
    node->EndedClientId = n.EndedClientId;
    node->BackGeneration = n.BackGeneration;
    node->ExpiredClientId = n.ExpiredClientId;
    node->ExpiredGeneration = n.ExpiredGeneration;
  });
  return node;
}

}  // namespace

NodeRecords::NodeRecords(std::shared_ptr<heartbeat::Watcher> hbWatcher, ClusterState& state)
    : hbWatcher_(std::move(hbWatcher)), state_(state) {}

NodeRecords::~NodeRecords() { Close(); }

base::Error NodeRecords::Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) {
  client_ = client;
  // Watching starts before the reads. Take keeps whichever of a read or an event has the higher
  // generation, so the order in which they arrive does not matter.
  boots_ = kvclient::boot::NewTimestampWatcher(ctx, client, kvclient::boot::kBootRecords);
  clients_ = kvclient::boot::NewTimestampWatcher(ctx, client, kvclient::boot::kClientRecords);
  base::Error err = boots_->WatchAll();
  if (!err) err = clients_->WatchAll();
  for (const kvclient::boot::RecordKind* kind : {&kvclient::boot::kBootRecords, &kvclient::boot::kClientRecords}) {
    // Checked at the top of the loop, so a failed WatchAll skips both reads.
    if (err) break;
    base::Result<std::map<std::string, kvclient::boot::TimestampEvent>> read = kvclient::boot::ReadAll(ctx, *client, *kind);
    if (!read) {
      err = read.error();
      break;
    }
    for (const auto& [id, ev] : *read) Take(*kind, ev);
  }
  // Close checks each watcher for null, so it also works when only one watcher was made.
  if (err) {
    Close();
  }
  return err;
}

void NodeRecords::Close() {
  if (boots_) boots_->Close();
  if (clients_) clients_->Close();
}

base::Chan<kvclient::boot::TimestampWatcher::EventPtr> NodeRecords::Boots() const {
  return boots_ ? boots_->Chan() : base::Chan<kvclient::boot::TimestampWatcher::EventPtr>();
}

base::Chan<kvclient::boot::TimestampWatcher::EventPtr> NodeRecords::Clients() const {
  return clients_ ? clients_->Chan() : base::Chan<kvclient::boot::TimestampWatcher::EventPtr>();
}

void NodeRecords::Take(const kvclient::boot::RecordKind& kind, const kvclient::boot::TimestampEvent& ev) {
  base::MutexLock lk(mu_);
  // Only a client-records prefix selects client_records_; any other kind is stored as a boot
  // record.
  std::map<std::string, kvclient::boot::TimestampEvent>& records =
      kind.prefix == kvclient::boot::kClientRecords.prefix ? client_records_ : boot_;
  auto [r, fresh] = records.try_emplace(ev.NodeId, ev);
  // The start's read and the watcher's first read may come in either order: the newer stands.
  if (!fresh && ev.Generation >= r->second.Generation) r->second = ev;
}

std::optional<std::string> NodeRecords::LastRecorded(const std::string& nodeId) const {
  base::MutexLock lk(mu_);
  return node_down::LastRecorded(recordOf(boot_, nodeId), recordOf(client_records_, nodeId));
}

std::optional<kvclient::boot::TimestampEvent> NodeRecords::Boot(const std::string& nodeId) const {
  base::MutexLock lk(mu_);
  const auto boot = boot_.find(nodeId);
  return boot != boot_.end() ? std::optional(boot->second) : std::nullopt;
}

bool NodeRecords::Recorded(const std::string& nodeId, const std::string& clientId) const {
  return RecordGeneration(nodeId, clientId) > 0;
}

uint64_t NodeRecords::RecordGeneration(const std::string& nodeId, const std::string& clientId) const {
  base::MutexLock lk(mu_);
  uint64_t generation = 0;
  for (const auto* records : {&boot_, &client_records_}) {
    if (auto r = records->find(nodeId); r != records->end() && r->second.ClientId == clientId) {
      // The floor of 1 lets a matching record of generation 0 still make Recorded true. Example:
      // the boot record names "2" at 4 and the client record names "2" at 9, so the result is 9.
      generation = std::max(generation, std::max<uint64_t>(r->second.Generation, 1));
    }
  }
  return generation;
}

node_down::Facts NodeRecords::FactsOf(const std::string& nodeId, const proto::ClusterNode* node) const {
  // The heartbeat watcher is asked before mu_ is locked, which keeps mu_ last in the lock order.
  node_down::Facts f =
      node_down::FromWatcher(hbWatcher_->GetCacheEntry(nodeId), hbWatcher_->GetClients(nodeId), node);
  base::MutexLock lk(mu_);
  f.boot = recordOf(boot_, nodeId);
  f.client = recordOf(client_records_, nodeId);
  return f;
}

NodeDown NodeRecords::Down(const std::string& nodeId, const proto::ClusterNode* node) const {
  return node_down::NodeDownOf(FactsOf(nodeId, node));
}

NodeDown NodeRecords::Down(const std::string& nodeId) const {
  const std::optional<proto::ClusterNode> node = ruleView(state_, nodeId);
  return Down(nodeId, node ? &*node : nullptr);
}

base::Result<NodeDown> NodeRecords::DownNow(const base::Context& ctx, const std::string& nodeId) const {
  const std::optional<proto::ClusterNode> node = ruleView(state_, nodeId);
  node_down::Facts f = FactsOf(nodeId, node ? &*node : nullptr);
  NodeDown d = node_down::NodeDownOf(f);
  // Only a node that looks down costs a store read.
  if (!d.down) {
    return d;
  }
  const std::shared_ptr<const heartbeat::Locator> locator = heartbeat::newNodeLocator(nodeId);
  base::Result<keyvalue::RangeResult> keys = client_->Get(ctx, locator->Prefix() + "/", {keyvalue::WithPrefix()});
  if (!keys) {
    return base::Fail(keys.error());
  }
  keys->Sort();
  std::vector<heartbeat::KeyEntry> live;
  for (const keyvalue::KeyValue& kv : keys->Kvs) {
    // Only keys the locator parses as heartbeat keys count, each one taken as Ok with its item
    // generation.
    if (heartbeat::ParsedKey p = locator->Parse(kv.Key, kv.Value); p.IsHeartbeat) {
      live.push_back(heartbeat::KeyEntry{kv.Key, heartbeat::Status::Ok, p.ClientId, kv.Generation});
    }
  }
  // With no live key in the store, the verdict from the cache stands unchanged.
  if (live.empty()) {
    return d;
  }
  // The store's live keys, oldest first, stand for the cache's; what the watcher saw end stays.
  f.live = std::move(live);
  return node_down::NodeDownOf(f);
}

}  // namespace quorix::monitor::master
