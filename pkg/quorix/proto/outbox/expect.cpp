/*
 * Checks, with one rule per message type, whether a cluster state read after the master consumed
 * an outbox message shows that message applied. Expect dispatches on the type and passes resource
 * operations on to expectModify. It gives false for any type that has no rule. Node lookups go
 * through node(), which gives null for an unregistered id, so each rule that needs a node turns
 * its absence into false. Suspend tokens count only when the state's capabilities contain
 * CapSuspendTokens; otherwise the node status alone decides.
 */
#include <algorithm>

#include "pkg/quorix/annotations/annotations.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::proto::outbox {

namespace {

const ClusterNode* node(const ClusterState& state, const std::string& id) {
  auto it = state.Nodes.find(id);
  return it == state.Nodes.end() ? nullptr : &it->second;
}

// Matches by id alone, so any one of several tokens sharing the id counts.
bool hasToken(const ClusterNode& n, const std::string& id) {
  return std::any_of(n.SuspendTokens.begin(), n.SuspendTokens.end(),
                     [&](const NodeSuspendToken& t) { return t.Id == id; });
}

bool hasResource(const ClusterNode* n, const std::string& name) {
  return n != nullptr && n->Resources.contains(name);
}

// Add and set need the sender's stored copy to equal the payload. Move looks only at Target,
// rename only at the new id on the sender, and delete only at the sender. Old names and move
// sources are not checked.
bool expectModify(const ResourceModify& m, const std::string& sender, const ClusterState& state) {
  const ClusterNode* local = node(state, sender);
  if (m.Operation == ResourceOperationAdd || m.Operation == ResourceOperationSet) {
    if (local == nullptr || !m.Resource) return false;
    auto it = local->Resources.find(m.Name);
    return it != local->Resources.end() && it->second.IsEqual(*m.Resource);
  }
  if (m.Operation == ResourceOperationMove) {
    return hasResource(node(state, m.Target), m.Name);
  }
  if (m.Operation == ResourceOperationDelete) {
    return local != nullptr && !local->Resources.contains(m.Name);
  }
  if (m.Operation == ResourceOperationRename) {
    return hasResource(local, m.Target);
  }
  return false;
}

}  // namespace

bool Expect(const OutboxMessage& msg, const std::string& sender, const ClusterState& state) {
  const OutboxData& d = msg.Data;
  const bool tokens = state.Capabilities.Contain(CapSuspendTokens);
  if (msg.Type == OutboxMsgNodeJoin) {
    return node(state, sender) != nullptr;
  }
  if (msg.Type == OutboxMsgNodeLeave) {
    return d.NodeLeave && node(state, d.NodeLeave->NodeId) == nullptr;
  }
  if (msg.Type == OutboxMsgNodeSuspend) {
    if (!d.NodeSuspend) return false;
    const ClusterNode* n = node(state, d.NodeSuspend->NodeId);
    if (n == nullptr || n->Status != NodeStatusSuspended) return false;
    // Each requested id must be on the node; stored tokens from other suspends do not matter.
    return !tokens || std::all_of(d.NodeSuspend->Tokens.begin(), d.NodeSuspend->Tokens.end(),
                                  [&](const SuspendToken& t) { return hasToken(*n, t.Id); });
  }
  if (msg.Type == OutboxMsgNodeResume) {
    if (!d.NodeResume) return false;
    const ClusterNode* n = node(state, d.NodeResume->NodeId);
    if (n == nullptr) return false;
    if (!tokens) return n->Status == NodeStatusOK;
    for (const std::string& id : d.NodeResume->Tokens) {
      if (hasToken(*n, id)) return false;
    }
    // With tokens left the node must still be suspended, and with none it must be OK; e.g.
    // resuming t1 while t2 remains expects suspended.
    return n->Status == (n->SuspendTokens.empty() ? NodeStatusOK : NodeStatusSuspended);
  }
  if (msg.Type == OutboxMsgResourceList) {
    const ClusterNode* local = node(state, sender);
    if (!d.ResourceList || local == nullptr) return false;
    const Resources& want = d.ResourceList->Resources;
    // Equal sizes, plus every listed entry matching, mean that no stored resource is missing from
    // the list.
    if (want.size() != local->Resources.size()) return false;
    return std::all_of(want.begin(), want.end(), [&](const auto& kv) {
      auto it = local->Resources.find(kv.first);
      return it != local->Resources.end() && it->second.IsEqual(kv.second);
    });
  }
  if (msg.Type == OutboxMsgCleanupBroken) {
    return state.Broken.empty();
  }
  if (msg.Type == OutboxMsgResourceModify) {
    return d.ResourceModify && expectModify(*d.ResourceModify, sender, state);
  }
  if (msg.Type == OutboxMsgRelocationReply) {
    if (!d.RelocationReply) return false;
    const ClusterNode* local = node(state, sender);
    for (const auto& [id, result] : d.RelocationReply->Results) {
      // The sender is the relocation target: a success must sit on it, and any other status must
      // be in the broken list.
      const bool ok = result.Status == RelocationOK ? hasResource(local, id) : state.Broken.contains(id);
      if (!ok) return false;
    }
    return true;
  }
  if (msg.Type == OutboxMsgNodeSetAnnotations) {
    if (!d.NodeSetAnnotations) return false;
    const NodeSetAnnotations& p = *d.NodeSetAnnotations;
    const ClusterNode* n = node(state, p.NodeId);
    if (n == nullptr) return false;
    if (p.Guard.IsEmpty()) {
      return annotations::Equal(n->Annotations, p.Annotations);
    }
    // Overlaying the requested values on a copy and finding it unchanged shows that every
    // requested key is already stored with that value; other stored keys are ignored.
    Annotations patched = n->Annotations.Clone();
    for (const auto& [key, value] : p.Annotations) patched[key] = value;
    return annotations::Equal(patched, n->Annotations);
  }
  return false;
}

}  // namespace quorix::proto::outbox
