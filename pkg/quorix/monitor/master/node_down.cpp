#include "pkg/quorix/monitor/master/node_down.h"

#include <algorithm>
#include <utility>

#include "pkg/quorix/monitor/master/cluster_state.h"

namespace quorix::monitor::master {

NodeRecords::NodeRecords(std::shared_ptr<heartbeat::Watcher> hbWatcher, ClusterState& state)
    : hbWatcher_(std::move(hbWatcher)), state_(state) {}

NodeRecords::~NodeRecords() { Close(); }

base::Error NodeRecords::Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) {
  client_ = client;
  boots_ = kvclient::boot::NewTimestampWatcher(ctx, client, kvclient::boot::kBootRecords);
  clients_ = kvclient::boot::NewTimestampWatcher(ctx, client, kvclient::boot::kClientRecords);
  base::Error err = boots_->WatchAll();
  if (!err) err = clients_->WatchAll();
  for (const kvclient::boot::RecordKind* kind : {&kvclient::boot::kBootRecords, &kvclient::boot::kClientRecords}) {
    if (err) break;
    base::Result<std::map<std::string, kvclient::boot::TimestampEvent>> read = kvclient::boot::ReadAll(ctx, *client, *kind);
    if (!read) {
      err = read.error();
      break;
    }
    for (const auto& [id, ev] : *read) Take(*kind, ev);
  }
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
  std::map<std::string, kvclient::boot::TimestampEvent>& records =
      kind.prefix == kvclient::boot::kClientRecords.prefix ? client_records_ : boot_;
  auto [r, fresh] = records.try_emplace(ev.NodeId, ev);
  // The start's read and the watcher's first read may come in either order: the newer stands.
  if (!fresh && ev.Generation >= r->second.Generation) r->second = ev;
}

std::optional<std::string> NodeRecords::LastRecorded(const std::string& nodeId) const {
  base::MutexLock lk(mu_);
  const auto record = [&](const std::map<std::string, kvclient::boot::TimestampEvent>& records) {
    auto r = records.find(nodeId);
    return r != records.end() ? std::optional(heartbeat::NodeRecord{r->second.ClientId, r->second.Generation})
                              : std::nullopt;
  };
  return heartbeat::LastRecorded(record(boot_), record(client_records_));
}

std::optional<kvclient::boot::TimestampEvent> NodeRecords::Boot(const std::string& nodeId) const {
  base::MutexLock lk(mu_);
  const auto boot = boot_.find(nodeId);
  return boot != boot_.end() ? std::optional(boot->second) : std::nullopt;
}

bool NodeRecords::Recorded(const std::string& nodeId, const std::string& clientId) const {
  base::MutexLock lk(mu_);
  for (const auto* records : {&boot_, &client_records_}) {
    if (auto r = records->find(nodeId); r != records->end() && r->second.ClientId == clientId) return true;
  }
  return false;
}

std::vector<std::string> NodeRecords::Seen(const std::string& nodeId) const {
  const std::vector<heartbeat::KeyEntry> clients = hbWatcher_->GetClients(nodeId);
  uint64_t recorded = 0;
  {
    base::MutexLock lk(mu_);
    for (const auto* records : {&boot_, &client_records_}) {
      if (auto r = records->find(nodeId); r != records->end()) recorded = std::max(recorded, r->second.Generation);
    }
  }
  std::vector<std::string> out;
  for (const heartbeat::KeyEntry& c : clients) {
    if (c.Status == heartbeat::Status::Ok || c.LastSeenGeneration > recorded) out.push_back(c.ClientId);
  }
  return out;
}

NodeDown NodeRecords::Down(const std::string& nodeId, const proto::ClusterNode* node) const {
  return heartbeat::NodeDownOf(hbWatcher_->GetCacheEntry(nodeId), Seen(nodeId), LastRecorded(nodeId), node);
}

NodeDown NodeRecords::Down(const std::string& nodeId) const {
  // What the rule reads of the node, without its resources.
  std::optional<proto::ClusterNode> node;
  state_.ReadNode(nodeId, [&](const proto::ClusterNode& n) {
    node.emplace();
    node->Status = n.Status;
    node->ClientIds = n.ClientIds;
    node->CrashClientIds = n.CrashClientIds;
  });
  return Down(nodeId, node ? &*node : nullptr);
}

base::Result<NodeDown> NodeRecords::DownNow(const base::Context& ctx, const std::string& nodeId) const {
  NodeDown d = Down(nodeId);
  if (!d.down) {
    return d;
  }
  const std::shared_ptr<const heartbeat::Locator> locator = heartbeat::newNodeLocator(nodeId);
  base::Result<keyvalue::RangeResult> keys = client_->Get(ctx, locator->Prefix() + "/", {keyvalue::WithPrefix()});
  if (!keys) {
    return base::Fail(keys.error());
  }
  keys->Sort();
  for (const keyvalue::KeyValue& kv : keys->Kvs) {
    if (heartbeat::ParsedKey p = locator->Parse(kv.Key, kv.Value); p.IsHeartbeat) {
      NodeDown up;
      up.heartbeat = heartbeat::Status::Ok;
      up.clientIds = {p.ClientId};
      return up;
    }
  }
  return d;
}

}  // namespace quorix::monitor::master
