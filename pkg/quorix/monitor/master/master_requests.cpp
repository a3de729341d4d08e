// The master's request path: one outbox message from validation to the one multi-key write that
// carries its outcome.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/quote.h"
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
      if (!refusal) {
        if (std::string down = moveTargetDown(msg, s); !down.empty()) refusal = base::NewError(std::move(down));
      }
      if (refusal) {
        return;
      }
      before = s;
      if (msg.Type == proto::OutboxMsgNodeLeave) {
        if (auto node = s.Nodes.find(msg.Data.NodeLeave->NodeId); node != s.Nodes.end()) {
          leaving = node->second.Clone();
        }
      }
      failure = proto::outbox::Process(msg, sender, s, log_, clock_,
                                       [this](const std::string& node, const std::string& id, uint64_t generation) {
                                         return changedAfter(node, id, generation);
                                       });
    });
  }
  if (refusal) {
    // A refusal names the request's type and its sender; a malformed request also its id, the
    // resource it names and why.
    logging::Entry record = log_.WithFields({{"msg_type", msg.Type}, {"node_id", sender}});
    if (const auto* malformed = refusal.As<proto::outbox::Malformed>()) {
      record = record.WithField("msg_id", ev->Id);
      if (!malformed->ResourceId().empty()) record = record.WithField("resource_id", malformed->ResourceId());
      record = record.WithField("reason", malformed->Reason());
    }
    record.Warn(refusal.text());
    emptyRefused(*ev);
    return {};
  }
  if (failure) {
    // The state in memory may be changed already; the next loop reloads the stored one and gets
    // the request again, whose key was not emptied.
    return failure;
  }

  // The broadcast's messages may go ahead of the rest in writes of their own; the relocate
  // requests go with the state they belong to.
  Items ahead, together;
  base::Error err;
  const auto follow = [&](base::Result<Items> r, Items& into) {
    if (r) {
      into = std::move(*r);
    } else {
      err = r.error();
    }
  };
  const proto::OutboxData& d = msg.Data;
  if (msg.Type == proto::OutboxMsgNodeJoin) {
    follow(prepareBroadcast(sender, d.NodeJoin->NodeAddress, kEventNodeJoin), ahead);
  } else if (msg.Type == proto::OutboxMsgNodeLeave) {
    follow(prepareBroadcast(d.NodeLeave->NodeId, leaving ? leaving->Address : "", kEventNodeLeave), ahead);
  } else if (msg.Type == proto::OutboxMsgCleanupBroken) {
    if (d.CleanupBroken->WithoutRelocation) {
      logging::Entry().Info("cleanup broken resources without relocation");
      s_->Modify([](proto::ClusterState& s) { s.Broken.clear(); });
    } else {
      follow(relocateBroken(*d.CleanupBroken), together);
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

  base::Result<kvclient::cluster::PreparedState> state = s_->SerializeSized();
  if (!state) {
    return state.error();
  }
  const keyvalue::KeyValue emptied = kvclient::mailbox::PrepareTrimmedOutboxMessage(sender, ev->Id);
  together.push_back(state->Item);
  together.push_back(emptied);
  const bool placing = msg.Type == proto::OutboxMsgCleanupBroken && !d.CleanupBroken->WithoutRelocation;
  if (placing && (!measure(together).Fits() || !kvclient::cluster::CheckReadable(*state, readers_).ok())) {
    // What does not fit stays broken, as in an evacuation; the rest is placed.
    base::Result<std::optional<placement>> fitted = placeWhatFits(*before, emptied);
    if (!fitted) {
      return fitted.error();
    }
    if (*fitted) {
      together = std::move((*fitted)->items);
      state = std::move((*fitted)->state);
    }
  }
  // An outcome larger than one store message would fail in every loop that tries it again.
  keyvalue::BatchSize size = measure(together);
  for (const keyvalue::KeyValue& item : ahead) {
    if (!size.Fits()) break;
    size = measure({item});
  }
  if (!size.Fits()) {
    refuseApplied(*ev, std::move(*before), log_.WithFields({{"size", size.Size}, {"limit", size.Limit}}),
                  "request refused: its outcome does not fit into one store message");
    return {};
  }
  // A request that makes the state or the room kept for crash handling grow must leave that room:
  // the writes of crash handling carry the state and more. The room grows with the largest node's
  // crash, though the state may stay as large as it was: a move makes its target's crash larger,
  // and so do a longer path or id, a longer resource list, a joining node and more capabilities
  // (a "pr" capability adds problem-report requests to a crash). Not so for a relocation reply, a
  // leave or the placing of the broken resources: a reply and the placing only move resources the
  // state holds already, out of a transition (a failed relocation makes them broken, growth the
  // room is kept for) or out of the broken map, and a leave only takes a node out; refused, those
  // resources would stay in transition for good, or broken after the very crash the room was kept
  // for, and a node could not leave.
  const bool mayGrow = msg.Type == proto::OutboxMsgRelocationReply || msg.Type == proto::OutboxMsgNodeLeave ||
                       msg.Type == proto::OutboxMsgCleanupBroken;
  std::optional<uint64_t> headroomAfter;  // crashHeadroom of the state written, when known
  if (const keyvalue::BatchSize alone = measure({state->Item}); !mayGrow && alone.Limit > 0) {
    base::Result<uint64_t> headroom = crashHeadroom();
    if (!headroom) {
      return headroom.error();
    }
    headroomAfter = *headroom;
    bool grows = alone.Size > stored_.message;
    if (!grows && alone.Size + *headroom > alone.Limit) {
      // Measured now, under the same configuration: a request that makes nothing larger is never
      // refused, so that one which frees room always can.
      base::Result<uint64_t> was = crashHeadroom(&*before);
      if (!was) {
        return was.error();
      }
      grows = *headroom > *was;
    }
    if (grows && alone.Size + *headroom > alone.Limit) {
      refuseApplied(*ev, std::move(*before),
                    log_.WithFields({{"size", alone.Size}, {"limit", alone.Limit}, {"headroom", *headroom}}),
                    "request refused: the cluster state would leave too little room for crash handling");
      return {};
    }
  }
  // Likewise an eighth of what its readers decode.
  if (!mayGrow && state->Inflated > stored_.inflated) {
    if (base::Error tight = kvclient::cluster::CheckReadable(*state, readers_.Share(7, 8))) {
      refuseApplied(*ev, std::move(*before), log_.WithError(tight),
                    "request refused: the cluster state would come too close to what its readers decode");
      return {};
    }
  }

  if (msg.Type == proto::OutboxMsgNodeLeave) {
    forgetLost(d.NodeLeave->NodeId);
  } else if (msg.Type == proto::OutboxMsgNodeSuspend) {
    forgetLost(d.NodeSuspend->NodeId);
  } else if (msg.Type == proto::OutboxMsgNodeResume) {
    std::string status;
    s_->ReadNode(d.NodeResume->NodeId, [&](const proto::ClusterNode& n) { status = n.Status; });
    if (status == proto::NodeStatusOK) followResumedHeartbeat(d.NodeResume->NodeId);
  } else if (msg.Type == proto::OutboxMsgRelocationReply) {
    const std::string& source = d.RelocationReply->SourceNodeId;
    if (s_->TransitionComplete(source)) {
      log_.WithField("node_id", source).Info("all resources had been evacuated from node");
    }
  }
  // The left node's reboot requests go with it, as written before the leave.
  Items reboots;
  if (msg.Type == proto::OutboxMsgNodeLeave) {
    base::Result<Items> stale = rebootRequestsOf(d.NodeLeave->NodeId);
    if (!stale) {
      return stale.error();
    }
    reboots = std::move(*stale);
  }
  if (base::Error werr = write("request", std::move(ahead), std::move(together), &*state)) {
    return werr;
  }
  if (msg.Type == proto::OutboxMsgNodeLeave) {
    deleteRebootRequests(d.NodeLeave->NodeId, reboots);
  }
  stored_.headroom = headroomAfter;
  if (msg.Type != proto::OutboxMsgNodeSetAnnotations) {
    s_->UpdateResourceMetrics();
  }
  return {};
}

base::Result<std::optional<MasterLoop::placement>> MasterLoop::placeWhatFits(const proto::ClusterState& before,
                                                                           const keyvalue::KeyValue& emptied) {
  proto::ClusterState applied;
  s_->Read([&](const proto::ClusterState& s) { applied = s; });
  // The resources placed now, by target: those in transition from "broken" that were broken
  // before the request (the others were placed by an earlier one).
  std::vector<std::pair<std::string, std::string>> moved;
  for (const auto& [target, sources] : applied.Transition) {
    if (auto b = sources.find(proto::TransitionSourceBroken); b != sources.end()) {
      for (const auto& [id, res] : b->second) {
        if (before.Broken.contains(id)) moved.emplace_back(target, id);
      }
    }
  }
  // The first n placed, the others broken again as they were before the request, with the
  // reason for it.
  const auto place = [&](size_t n) -> base::Result<std::optional<placement>> {
    placement p;
    p.held = applied;
    std::map<std::string, proto::Resources> requests;
    for (size_t i = 0; i < moved.size(); ++i) {
      const auto& [target, id] = moved[i];
      auto& sources = p.held.Transition.at(target);
      auto& fromBroken = sources.at(proto::TransitionSourceBroken);
      if (i < n) {
        requests[target].emplace(id, fromBroken.at(id));
        continue;
      }
      fromBroken.erase(id);
      if (fromBroken.empty()) sources.erase(proto::TransitionSourceBroken);
      if (sources.empty()) p.held.Transition.erase(target);
      proto::ClusterResource res = before.Broken.at(id);
      res.SetBroken(kRequestTooLarge, clock_);
      p.held.Broken.insert_or_assign(id, std::move(res));
    }
    for (const auto& [target, resources] : requests) {
      base::Result<keyvalue::KeyValue> item = relocateRequest(proto::TransitionSourceBroken, target, resources);
      if (!item) {
        return base::Fail(item.error());
      }
      p.items.push_back(std::move(*item));
    }
    base::Result<kvclient::cluster::PreparedState> state = kvclient::cluster::PrepareSizedState(p.held);
    if (!state) {
      return base::Fail(state.error());
    }
    p.state = std::move(*state);
    p.items.push_back(p.state.Item);
    p.items.push_back(emptied);
    if (!measure(p.items).Fits() || !kvclient::cluster::CheckReadable(p.state, readers_).ok()) {
      return std::optional<placement>();
    }
    return std::optional<placement>(std::move(p));
  };
  // The most that fit, found by halving: all of them do not.
  base::Result<std::optional<placement>> best = place(0);
  if (!best || !*best) {
    return best;
  }
  size_t fits = 0, fails = moved.size();
  while (fails - fits > 1) {
    const size_t n = fits + (fails - fits) / 2;
    base::Result<std::optional<placement>> p = place(n);
    if (!p) {
      return p;
    }
    if (*p) {
      fits = n;
      best = std::move(p);
    } else {
      fails = n;
    }
  }
  for (size_t i = fits; i < moved.size(); ++i) {
    log_.WithFields({{"resource_id", moved[i].second}, {"target_node_id", moved[i].first}}).Warn(kRequestTooLarge);
  }
  s_->Modify([&](proto::ClusterState& s) { s = (*best)->held; });
  return best;
}

std::string MasterLoop::moveTargetDown(const proto::OutboxMessage& msg, const proto::ClusterState& s) const {
  const std::optional<proto::ResourceModify>& m = msg.Data.ResourceModify;
  if (msg.Type != proto::OutboxMsgResourceModify || !m || m->Operation != proto::ResourceOperationMove) {
    return {};
  }
  // As the candidates of an evacuation and of "cleanup_broken": only a node that is up.
  const auto target = s.Nodes.find(m->Target);
  const NodeDown d = records_->Down(m->Target, target != s.Nodes.end() ? &target->second : nullptr);
  if (!d.down) {
    return {};
  }
  return fmt::format("resource {} is not moved to node {}: the node is down ({})", base::Quote(m->Name),
                     base::Quote(m->Target),
                     d.expiredInUse                         ? "its storage client in use expired"
                     : d.heartbeat == heartbeat::Status::Lost ? "its storage heartbeat is lost"
                                                              : "it has no storage heartbeat");
}

void MasterLoop::followResumedHeartbeat(const std::string& nodeId) {
  // Its heartbeat events were not followed while it was suspended.
  const NodeDown d = nodeDown(nodeId);
  if (!d.down) {
    return;
  }
  log_.WithFields({{"node_id", nodeId}, {"client_id", d.clientId()}}).Info("heartbeat of resumed node is lost");
  countLost(nodeId, d.clientId());
}

void MasterLoop::noteResourceChanges() {
  const uint64_t generation = s_->Generation();
  if (generation == changes_.noted) {
    return;
  }
  const auto note = [&](const std::string& nodeId, const std::string& id) {
    auto [it, fresh] = changes_.at[nodeId].insert_or_assign(id, generation);
    changes_.count += fresh;
  };
  // One walk over both in id order; only the nodes that changed are copied.
  s_->Read([&](const proto::ClusterState& s) {
    for (auto gone = changes_.last.begin(); gone != changes_.last.end();) {
      if (s.Nodes.contains(gone->first)) {
        ++gone;
        continue;
      }
      for (const auto& [id, res] : gone->second) note(gone->first, id);
      gone = changes_.last.erase(gone);
    }
    for (const auto& [nodeId, node] : s.Nodes) {
      proto::Resources& last = changes_.last[nodeId];
      const proto::Resources& now = node.Resources;
      bool changed = false;
      auto a = last.begin();
      auto b = now.begin();
      while (a != last.end() || b != now.end()) {
        if (b == now.end() || (a != last.end() && a->first < b->first)) {
          note(nodeId, (a++)->first);
          changed = true;
        } else if (a == last.end() || b->first < a->first) {
          note(nodeId, (b++)->first);
          changed = true;
        } else {
          if (!a->second.IsEqual(b->second)) {
            note(nodeId, a->first);
            changed = true;
          }
          ++a;
          ++b;
        }
      }
      if (changed) last = now;
    }
  });
  changes_.noted = generation;
  if (changes_.count > kChangesKept) {
    // Forgotten: every list made before this write is left alone.
    changes_.at.clear();
    changes_.count = 0;
    changes_.known = generation;
  }
}

bool MasterLoop::changedAfter(const std::string& nodeId, const std::string& id, uint64_t generation) const {
  if (generation < changes_.known) {
    return true;
  }
  auto node = changes_.at.find(nodeId);
  if (node == changes_.at.end()) {
    return false;
  }
  auto at = node->second.find(id);
  return at != node->second.end() && at->second > generation;
}

void MasterLoop::refuseApplied(const proto::OutboxEvent& ev, proto::ClusterState before, const logging::Entry& why,
                               std::string_view text) {
  s_->Modify([&](proto::ClusterState& s) { s = std::move(before); });
  why.Error(text);
  emptyRefused(ev);
}

void MasterLoop::emptyRefused(const proto::OutboxEvent& ev) {
  // A failed write leaves the key to the next loop's watcher.
  const keyvalue::KeyValue emptied = kvclient::mailbox::PrepareTrimmedOutboxMessage(ev.NodeId, ev.Id);
  static_cast<void>(store_->Put(ctx(), emptied.Key, emptied.Value));
}

}  // namespace quorix::monitor::master
