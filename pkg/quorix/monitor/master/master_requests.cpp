// The master's request path: one outbox message from validation to the one multi-key write that
// carries its outcome.
#include <optional>
#include <utility>

#include "pkg/keyvalue/client/client.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::monitor::master {

base::Error MasterLoop::handleRequest(const std::shared_ptr<const proto::OutboxEvent>& ev) {
  if (!ev) {
    return base::NewError(kOutboxWatcherError);
  }
  const proto::OutboxMessage& msg = ev->Msg;
  const std::string& sender = ev->NodeId;
  log_.WithFields({{"msg_type", msg.Type}, {"node_id", sender}, {"msg_id", ev->Id}}).Info("receive outbox message");
  log_.WithField("message", logging::Value(msg)).Debug("message contents");

  base::Error refusal = proto::outbox::Validate(msg);
  base::Error failure;
  std::optional<proto::ClusterNode> leaving;  // the leaving node as it was registered
  std::optional<proto::ClusterState> before;  // the state before the request was applied
  if (!refusal) {
    // Require and Process under one lock: no other task sees a half-applied request.
    s_->Modify([&](proto::ClusterState& s) {
      refusal = proto::outbox::Require(msg, sender, s);
      if (refusal) {
        return;
      }
      before = s;
      if (msg.Type == proto::OutboxMsgNodeLeave) {
        if (auto node = s.Nodes.find(msg.Data.NodeLeave->NodeId); node != s.Nodes.end()) {
          leaving = node->second.Clone();
        }
      }
      failure = proto::outbox::Process(msg, sender, s, log_, clock_);
    });
  }
  if (refusal) {
    log_.Warn(refusal.text());
    // A failed delete leaves the key to the next loop's watcher.
    static_cast<void>(kvclient::mailbox::DeleteOutboxMessage(ctx(), *client_, sender, ev->Id));
    return {};
  }
  if (failure) {
    // The state in memory may be changed already; the next loop reloads the stored one and gets
    // the request again, whose key was not emptied.
    return failure;
  }

  Items items;
  base::Error err;
  const auto follow = [&](base::Result<Items> r) {
    if (r) {
      items = std::move(*r);
    } else {
      err = r.error();
    }
  };
  const proto::OutboxData& d = msg.Data;
  if (msg.Type == proto::OutboxMsgNodeJoin) {
    follow(prepareBroadcast(sender, d.NodeJoin->NodeAddress, kEventNodeJoin));
  } else if (msg.Type == proto::OutboxMsgNodeLeave) {
    follow(prepareBroadcast(d.NodeLeave->NodeId, leaving ? leaving->Address : "", kEventNodeLeave));
  } else if (msg.Type == proto::OutboxMsgCleanupBroken) {
    if (d.CleanupBroken->WithoutRelocation) {
      logging::Entry().Info("cleanup broken resources without relocation");
      s_->Modify([](proto::ClusterState& s) { s.Broken.clear(); });
    } else {
      follow(relocateBroken(*d.CleanupBroken));
    }
  }
  if (const auto* unschedulable = err.As<ScheduleFailed>()) {
    refuseApplied(*ev, std::move(*before),
                  log_.WithError(unschedulable->cause()), "request refused: the broken resources cannot be scheduled");
    return {};
  }
  if (err) {
    return err;
  }

  base::Result<keyvalue::KeyValue> state = s_->Serialize();
  if (!state) {
    return state.error();
  }
  items.push_back(std::move(*state));
  items.push_back(kvclient::mailbox::PrepareTrimmedOutboxMessage(sender, ev->Id));
  // An outcome larger than one store message would fail in every loop that tries it again.
  if (const keyvalue::BatchSize size = keyvalue::client::MeasurePutMultiple(*client_, items); !size.Fits()) {
    refuseApplied(*ev, std::move(*before), log_.WithFields({{"size", size.Size}, {"limit", size.Limit}}),
                  "request refused: its outcome does not fit into one store message");
    return {};
  }

  if (msg.Type == proto::OutboxMsgNodeLeave) {
    crashProcessor_->DeleteNodeForcefully(d.NodeLeave->NodeId);
  } else if (msg.Type == proto::OutboxMsgNodeSuspend) {
    crashProcessor_->DeleteNodeForcefully(d.NodeSuspend->NodeId);
  } else if (msg.Type == proto::OutboxMsgRelocationReply) {
    const std::string& source = d.RelocationReply->SourceNodeId;
    if (s_->TransitionComplete(source)) {
      log_.WithField("node_id", source).Info("all resources had been evacuated from node");
    }
  }
  if (base::Error werr = keyvalue::client::PutMultiple(ctx(), *client_, items)) {
    return werr;
  }
  if (msg.Type != proto::OutboxMsgNodeSetAnnotations) {
    s_->UpdateResourceMetrics();
  }
  return {};
}

void MasterLoop::refuseApplied(const proto::OutboxEvent& ev, proto::ClusterState before, const logging::Entry& why,
                               std::string_view text) {
  s_->Modify([&](proto::ClusterState& s) { s = std::move(before); });
  why.Error(text);
  // As for any refusal: a failed delete leaves the key to the next loop's watcher.
  static_cast<void>(kvclient::mailbox::DeleteOutboxMessage(ctx(), *client_, ev.NodeId, ev.Id));
}

}  // namespace quorix::monitor::master
