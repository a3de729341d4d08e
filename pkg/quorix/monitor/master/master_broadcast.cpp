// The master's cluster event broadcast: every node with a live heartbeat hears of a node that
// joined, left or crashed through a "notify" request in its inbox.
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/master_loop.h"

namespace quorix::monitor::master {

namespace detail {

// Picks the inbox format for a node from its capabilities annotation; a node that is not
// registered, or lacks the annotation, gets the default capabilities, so every online node can
// still be sent a message.
proto::Capabilities inboxCapabilities(const proto::ClusterState& state, const std::string& nodeId) {
  if (auto node = state.Nodes.find(nodeId); node != state.Nodes.end()) {
    if (auto caps = node->second.Annotations.find(proto::AnnotationNodeCapabilities);
        caps != node->second.Annotations.end()) {
      return proto::NewCapabilitiesFromString(caps->second);
    }
  }
  return proto::DefaultCapabilities();
}

}  // namespace detail

// Only heartbeat entries with status Ok count; without a heartbeat watcher the list is empty and a
// broadcast reaches nobody.
std::vector<std::string> MasterLoop::getOnlineNodes() {
  std::vector<std::string> ids;
  if (hbWatcher_) {
    for (const auto& [id, entry] : hbWatcher_->GetCache()) {
      if (entry.Status == heartbeat::Status::Ok) ids.push_back(id);
    }
  }
  log_.WithField("online_node_ids", ids).Debug("online nodes");
  return ids;
}

base::Result<Items> MasterLoop::prepareBroadcast(const std::string& nodeId, const std::string& address,
                                                 std::string_view event) {
  std::vector<std::pair<std::string, proto::Capabilities>> targets;
  // Lock order: the state holder's lock, then (in getOnlineNodes) the heartbeat cache's.
  s_->Read([&](const proto::ClusterState& s) {
    // Each id is moved out of the returned vector, which lives until this loop ends.
    for (std::string& id : getOnlineNodes()) {
      proto::Capabilities caps = detail::inboxCapabilities(s, id);
      targets.emplace_back(std::move(id), std::move(caps));
    }
  });
  // One event id and name are shared by every message of the broadcast, so receivers can tell its
  // copies from a later event; "node_join" becomes EVENT=NODE_JOIN.
  const std::string eventId = base::NewUUID();
  const std::string name = base::ToUpper(event);
  Items items;
  items.reserve(targets.size());
  for (const auto& [id, caps] : targets) {
    proto::InboxMessage msg = proto::NewInboxMessage(caps);
    msg.Type = proto::InboxMsgExecuteRequest;
    msg.Data.ExecuteRequest = proto::ExecuteRequest{
        "notify", {"EVENT_ID=" + eventId, "EVENT=" + name, "SRC_NODE_ID=" + nodeId, "SRC_NODE_IP=" + address}};
    // One message that cannot be prepared fails the whole broadcast, with no partial item list
    // returned.
    base::Result<keyvalue::KeyValue> item = kvclient::mailbox::PrepareInboxMessage(msg, id);
    if (!item) {
      return base::Fail(item.error());
    }
    items.push_back(std::move(*item));
  }
  return items;
}

base::Error MasterLoop::notifyBroadcast(const std::string& nodeId, std::string_view event) {
  std::string address;
  // An unregistered node leaves address empty, so SRC_NODE_IP= is sent with no value.
  s_->ReadNode(nodeId, [&](const proto::ClusterNode& n) { address = n.Address; });
  base::Result<Items> items = prepareBroadcast(nodeId, address, event);
  if (!items) {
    return base::MakeError<NodeFailure>("broadcast", items.error());
  }
  // With no node online nothing is written, and the broadcast succeeds.
  if (items->empty()) {
    return {};
  }
  base::Error err = write("broadcast", std::move(*items), {});
  // A write too large for the store becomes a NodeFailure of step "broadcast", counted against the
  // crashed node's handling; other store errors pass through unchanged.
  return err.As<TooLarge>() != nullptr ? base::MakeError<NodeFailure>("broadcast", err) : err;
}

}  // namespace quorix::monitor::master
