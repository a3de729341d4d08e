/*
 * Applies an outbox message that Validate and Require already accepted to the cluster state, in
 * place. Process first checks that the payload member for the type is present, then hands it to
 * one helper per type. The sender is the node whose resources a resource list, add, set, delete or
 * rename changes, and the target of a relocation reply. Helpers fetch nodes through MustNode,
 * which panics rather than returning an error. Join, leave and annotation changes end with
 * UpdateCapabilities, so the cluster capabilities follow the nodes.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/quote.h"
#include "pkg/quorix/annotations/annotations.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::proto::outbox {

using base::Quote;

namespace {

// A node that Require verified. Its absence means Process was called against its contract.
ClusterNode& MustNode(ClusterState& state, const std::string& node_id) {
  auto it = state.Nodes.find(node_id);
  if (it == state.Nodes.end()) {
    base::Panic(fmt::format("outbox: node {} is not registered; request was not checked",
                            Quote(node_id)));
  }
  return it->second;
}

void processSuspend(const NodeSuspend& req, ClusterState& state, const base::Clock& clock) {
  ClusterNode& node = MustNode(state, req.NodeId);
  // The status changes even when the request brings no tokens. Ids are not deduplicated, so a
  // repeated id becomes two tokens.
  node.Status = NodeStatusSuspended;
  // All tokens of one request share this one timestamp.
  const base::Time now = clock.Now();
  for (const auto& token : req.Tokens) {
    NodeSuspendToken t;
    t.Id = token.Id;
    t.Description = token.Description;
    t.Timestamp = now;
    node.SuspendTokens.push_back(std::move(t));
  }
}

void processResume(const NodeResume& req, ClusterState& state) {
  ClusterNode& node = MustNode(state, req.NodeId);
  // Each requested id removes only the first token with that id, and an id not held is skipped.
  // E.g. tokens a, b, b with request b, a leave the second b.
  for (const auto& id : req.Tokens) {
    auto it = std::find_if(node.SuspendTokens.begin(), node.SuspendTokens.end(),
                           [&](const NodeSuspendToken& t) { return t.Id == id; });
    if (it != node.SuspendTokens.end()) node.SuspendTokens.erase(it);
  }
  // A request with no ids for a node without tokens therefore resumes it at once.
  if (node.SuspendTokens.empty()) node.Status = NodeStatusOK;
}

// Makes the sender's resources equal to the list, logging every difference; but an id new to
// the sender that is registered elsewhere stays where it is, and so does every id that changed on
// the sender after the state the list was made from.
void processResourceList(const ResourceList& req, const std::string& sender, ClusterState& state,
                         const logging::Entry& log, const ChangedAfter& changed) {
  ClusterNode& node = MustNode(state, sender);
  std::set<std::string> alone;
  // Without a generation (0) or a `changed` callback, nothing is left alone and the list is
  // applied whole.
  if (changed && req.Generation != 0) {
    for (const auto& [id, listed] : req.Resources) {
      if (changed(sender, id, req.Generation)) alone.insert(id);
    }
    // Held ids are asked too, so a resource that came onto the node after the list was made is not
    // removed as absent.
    for (const auto& [id, held] : node.Resources) {
      if (changed(sender, id, req.Generation)) alone.insert(id);
    }
  }
  if (!alone.empty()) {
    log.WithFields({{"resource_ids", std::vector<std::string>(alone.begin(), alone.end())}, {"generation", req.Generation}})
        .Info("resources that changed on the node after the list was made are left as they are");
  }
  std::set<std::string> elsewhere;
  std::vector<std::string> where;
  for (const auto& [id, listed] : req.Resources) {
    // Ids the sender already holds are skipped, because AssertUniqueResource refuses an id that
    // any node holds, the sender included.
    if (node.Resources.contains(id) || alone.contains(id)) continue;
    if (base::Error e = AssertUniqueResource(state, id)) {
      elsewhere.insert(id);
      where.push_back(e.text());
    }
  }
  if (!elsewhere.empty()) {
    log.WithFields({{"resource_ids", std::vector<std::string>(elsewhere.begin(), elsewhere.end())}, {"reasons", where}})
        .Warn("listed resources that are registered elsewhere are left out");
  }
  for (const auto& [id, listed] : req.Resources) {
    if (elsewhere.contains(id) || alone.contains(id)) continue;
    auto held = node.Resources.find(id);
    if (held != node.Resources.end()) {
      // IsEqual treats copies that differ only in the broken mark as equal, per the tests, so a
      // stored mark survives an unchanged list entry.
      if (held->second.IsEqual(listed)) continue;
      log.WithFields({{"mod_resource", listed}, {"orig_resource", held->second}})
          .Warn("existing resource contents differ");
      held->second = listed.Clone();
    } else {
      log.WithField("resource", listed).Warn("detect new resource");
      node.Resources[id] = listed.Clone();
    }
  }
  // erase returns the next iterator, which keeps the loop valid while it removes held ids that are
  // neither listed nor left alone. E.g. held {a, b} and listed {b} remove a, unless a is in
  // `alone`.
  for (auto it = node.Resources.begin(); it != node.Resources.end();) {
    if (req.Resources.contains(it->first) || alone.contains(it->first)) {
      ++it;
      continue;
    }
    log.WithField("resource", it->second).Warn("detect resource absence");
    it = node.Resources.erase(it);
  }
}

base::Error processModify(const ResourceModify& req, const std::string& sender,
                          ClusterState& state) {
  const std::string& op = req.Operation;
  if (op == ResourceOperationAdd || op == ResourceOperationSet) {
    // Add and set both overwrite whatever is stored under the name; a payload without a resource
    // stores a default one.
    MustNode(state, sender).Resources[req.Name] = req.Resource.value_or(ClusterResource());
  } else if (op == ResourceOperationMove) {
    // Both nodes are fetched before anything changes, and a resource absent from the source moves
    // nothing and is no error.
    ClusterNode& source = MustNode(state, req.Source);
    ClusterNode& target = MustNode(state, req.Target);
    auto it = source.Resources.find(req.Name);
    if (it == source.Resources.end()) return {};
    ClusterResource res = std::move(it->second);
    source.Resources.erase(it);
    target.Resources[req.Name] = std::move(res);
  } else if (op == ResourceOperationDelete) {
    MustNode(state, sender).Resources.erase(req.Name);
  } else if (op == ResourceOperationRename) {
    ClusterNode& node = MustNode(state, sender);
    auto it = node.Resources.find(req.Name);
    // An old name that is not held is no error; a resource already stored under the new name is
    // overwritten.
    if (it == node.Resources.end()) return {};
    ClusterResource res = std::move(it->second);
    node.Resources.erase(it);
    node.Resources[req.Target] = std::move(res);
  } else {
    // Returned before any change, so an unknown operation leaves the state as it was.
    return base::Errorf("unknown resource operation type {}", Quote(op));
  }
  return {};
}

// A resource that cannot reach its target becomes broken with `msg`, unless its broken mark
// asks for it to be dropped. Gives whether it was kept.
bool failRelocation(const std::string& res_id, ClusterResource res, const std::string& msg, ClusterState& state,
                    const base::Clock& clock) {
  // The resource is then stored nowhere; the caller has already removed it from the transition, so
  // it leaves the state entirely.
  if (res.Broken && res.Broken->DeleteOnRelocationFailure) {
    return false;
  }
  res.SetBroken(msg, clock);
  state.Broken[res_id] = std::move(res);
  return true;
}

// Applies each result to the transition from the reply's source to the sender.
void processRelocationReply(const RelocationReply& req, const std::string& target,
                            ClusterState& state, const logging::Entry& log,
                            const base::Clock& clock) {
  // The source is never looked up as a node, so a reply still settles its transition when the
  // source is the broken list or a node that has left.
  const std::string& source = req.SourceNodeId;
  for (const auto& [res_id, result] : req.Results) {
    // Only an entry under exactly this id, source and target counts; an id on its way to another
    // target is logged as missing.
    const ClusterResource* in_transition = state.Transition.GetResource(res_id, source, target);
    if (in_transition == nullptr) {
      log.WithFields({{"resource_id", res_id}, {"reply", req}})
          .Warn("received relocation reply for missing resource");
      continue;
    }
    // Copied before Delete, which removes the entry that in_transition points to.
    ClusterResource res = *in_transition;
    state.Transition.Delete(res_id, source, target);
    // Any status other than RelocationOK is treated as a failure.
    if (result.Status == RelocationOK) {
      log.WithFields({{"resource_id", res_id}, {"node_id", target}})
          .Info("relocated resource to node");
      if (res.Broken) {
        log.WithField("resource_id", res_id).Debug("clear broken status for resource");
        res.Broken.reset();
      }
      // An arrived resource overwrites anything the target holds under the same id.
      MustNode(state, target).Resources[res_id] = std::move(res);
      continue;
    }
    log.WithFields({{"resource_id", res_id}, {"node_id", target}, {"relocation_result", result}})
        .Warn("failed to relocate resource to node");
    failRelocation(res_id, std::move(res), result.Msg, state, clock);
  }
}

// The node leaves with its resources. Require has made sure that nothing is on its way to it.
void processLeave(const std::string& node_id, ClusterState& state) {
  // Erasing an unknown id does nothing; entries on their way from this node to others stay in the
  // transition.
  state.Nodes.erase(node_id);
  state.UpdateCapabilities();
}

void processSetAnnotations(const NodeSetAnnotations& req, ClusterState& state,
                           const logging::Entry& log) {
  ClusterNode& node = MustNode(state, req.NodeId);
  if (req.Guard.IsEmpty()) {
    // Keys the request lacks are dropped, e.g. a stored hostname.
    node.Annotations = req.Annotations.Clone();
  } else if (!annotations::Patch(node.Annotations, req.Guard, req.Annotations)) {
    log.WithFields({{"orig_annotations", node.Annotations},
                    {"new_annotations", req.Annotations},
                    {"guard_annotations", req.Guard}})
        .Warn("annotations patch cannot be applied");
  }
  // Runs even after a refused patch, so stale cluster capabilities are recomputed from the nodes
  // either way.
  state.UpdateCapabilities();
}

}  // namespace

base::Error Process(const OutboxMessage& msg, const std::string& sender, ClusterState& state,
                    const logging::Entry& log, const base::Clock& clock, const ChangedAfter& changed) {
  const OutboxData& d = msg.Data;
  const std::string& t = msg.Type;
  // A plain error, not Validate's Malformed.
  const auto malformed = [&] { return base::Errorf("malformed {} message", Quote(t)); };
  if (t == OutboxMsgNodeJoin) {
    if (!d.NodeJoin) return malformed();
    // Overwrites any node already stored under the sender's id.
    state.Nodes[sender] =
        NewClusterNode(d.NodeJoin->NodeAddress, d.NodeJoin->Annotations, d.NodeJoin->Resources);
    state.UpdateCapabilities();
  } else if (t == OutboxMsgNodeLeave) {
    if (!d.NodeLeave) return malformed();
    processLeave(d.NodeLeave->NodeId, state);
  } else if (t == OutboxMsgNodeSuspend) {
    if (!d.NodeSuspend) return malformed();
    processSuspend(*d.NodeSuspend, state, clock);
  } else if (t == OutboxMsgNodeResume) {
    if (!d.NodeResume) return malformed();
    processResume(*d.NodeResume, state);
  } else if (t == OutboxMsgResourceList) {
    if (!d.ResourceList) return malformed();
    processResourceList(*d.ResourceList, sender, state, log, changed);
  } else if (t == OutboxMsgCleanupBroken) {
    // Nothing here: the master moves the broken resources itself.
  } else if (t == OutboxMsgResourceModify) {
    if (!d.ResourceModify) return malformed();
    // Only resource_modify can fail after the payload check, through its unknown-operation branch.
    return processModify(*d.ResourceModify, sender, state);
  } else if (t == OutboxMsgRelocationReply) {
    if (!d.RelocationReply) return malformed();
    processRelocationReply(*d.RelocationReply, sender, state, log, clock);
  } else if (t == OutboxMsgNodeSetAnnotations) {
    if (!d.NodeSetAnnotations) return malformed();
    processSetAnnotations(*d.NodeSetAnnotations, state, log);
  } else {
    return base::Errorf("unknown message type {}", Quote(t));
  }
  return {};
}

}  // namespace quorix::proto::outbox
