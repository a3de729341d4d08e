#include "pkg/quorix/monitor/master/node_down.h"

#include <algorithm>
#include <utility>

#include "pkg/quorix/monitor/master/cluster_state.h"

namespace quorix::monitor::master {

namespace detail {

namespace {

void addDistinct(std::vector<std::string>& ids, const std::string& id) {
  if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

bool Handled(const proto::ClusterNode& node, const std::vector<std::string>& clientIds) {
  const std::vector<std::string>& crash = node.CrashClientIds;
  return node.Status == proto::NodeStatusOK && !crash.empty() &&
         std::all_of(clientIds.begin(), clientIds.end(),
                     [&](const std::string& id) { return std::find(crash.begin(), crash.end(), id) != crash.end(); });
}

NodeDown NodeDownOf(const std::optional<heartbeat::CacheEntry>& beat, const std::optional<std::string>& lastRecorded,
                    const proto::ClusterNode* node) {
  NodeDown d;
  d.heartbeat = beat ? beat->Status : heartbeat::Status::NotFound;
  const std::string seen = node != nullptr ? node->ClientId : std::string();
  switch (d.heartbeat) {
    case heartbeat::Status::Ok:
      d.clientIds = {beat->ClientId};
      return d;
    case heartbeat::Status::Lost:
      d.down = true;
      addDistinct(d.clientIds, beat->ClientId);
      if (beat->Secondary) addDistinct(d.clientIds, beat->Secondary->ClientId);
      addDistinct(d.clientIds, seen);
      addDistinct(d.clientIds, lastRecorded.value_or(""));
      break;
    default:
      d.down = true;
      addDistinct(d.clientIds, lastRecorded.value_or(""));
      addDistinct(d.clientIds, seen);
      break;
  }
  d.handled = node != nullptr && Handled(*node, d.clientIds);
  return d;
}

}  // namespace detail

NodeRecords::NodeRecords(std::shared_ptr<heartbeat::Watcher> hbWatcher, ClusterState& state)
    : hbWatcher_(std::move(hbWatcher)), state_(state) {}

NodeRecords::~NodeRecords() { Close(); }

base::Error NodeRecords::Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) {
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
  std::map<std::string, NodeRecord>& records = kind.prefix == kvclient::boot::kClientRecords.prefix ? client_ : boot_;
  NodeRecord& r = records[ev.NodeId];
  // The start's read and the watcher's first read may come in either order: the newer stands.
  if (ev.Generation >= r.generation) r = NodeRecord{ev.ClientId, ev.Generation};
}

std::optional<std::string> NodeRecords::LastRecorded(const std::string& nodeId) const {
  base::MutexLock lk(mu_);
  const auto boot = boot_.find(nodeId);
  const auto client = client_.find(nodeId);
  if (client != client_.end() && (boot == boot_.end() || client->second.generation > boot->second.generation)) {
    return client->second.clientId;
  }
  if (boot != boot_.end()) {
    return boot->second.clientId;
  }
  return std::nullopt;
}

bool NodeRecords::Recorded(const std::string& nodeId, const std::string& clientId) const {
  base::MutexLock lk(mu_);
  for (const std::map<std::string, NodeRecord>* records : {&boot_, &client_}) {
    if (auto r = records->find(nodeId); r != records->end() && r->second.clientId == clientId) return true;
  }
  return false;
}

NodeDown NodeRecords::Down(const std::string& nodeId, const proto::ClusterNode* node) const {
  return detail::NodeDownOf(hbWatcher_->GetCacheEntry(nodeId), LastRecorded(nodeId), node);
}

NodeDown NodeRecords::Down(const std::string& nodeId) const {
  // What the rule reads of the node, without its resources.
  std::optional<proto::ClusterNode> node;
  state_.ReadNode(nodeId, [&](const proto::ClusterNode& n) {
    node.emplace();
    node->Status = n.Status;
    node->ClientId = n.ClientId;
    node->CrashClientIds = n.CrashClientIds;
  });
  return Down(nodeId, node ? &*node : nullptr);
}

}  // namespace quorix::monitor::master
