/*
 * Checks outbox messages in two stages. Validate looks at a message alone: its capabilities, a
 * known type, the payload of that type, the fields each type or resource operation needs, and then
 * every name it carries, which must hold no control character. Require then weighs a message
 * against the ClusterState and the sender: node existence and status, resource uniqueness, suspend
 * tokens, capabilities and resources in transition. An empty base::Error means the message is
 * accepted. AssertUniqueResource is shared by the join, add and rename checks.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/quorix/proto/names.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::proto::outbox {

using base::Quote;

// Builds an error of the outbox Error kind, so the ErrorCode travels with the text.
base::Error NewError(ErrorCode code, std::string text) {
  return base::MakeError<Error>(std::move(text), code);
}

namespace {

// The id of the resource that a request names, where it names one.
std::string resourceOf(const OutboxMessage& msg) {
  // Yields a name only for a ResourceModify message whose payload is present; any other type, or a
  // missing payload, gives an empty string.
  return msg.Type == OutboxMsgResourceModify && msg.Data.ResourceModify ? msg.Data.ResourceModify->Name : "";
}

// The reason is always stored in the Malformed error; reasonInText only decides whether it is also
// appended to the text. Validate passes false for missing fields, so its text is just "malformed
// <quoted type> message"; checkNames passes true.
base::Error malformed(const OutboxMessage& msg, std::string reason, bool reasonInText) {
  std::string text = fmt::format("malformed {} message", Quote(msg.Type));
  if (reasonInText) text += ": " + reason;
  return base::MakeError<Malformed>(std::move(text), msg.Type, std::move(reason), resourceOf(msg));
}

// Keeps the first name of a request that holds a control character, as the request's refusal.
class nameCheck {
 public:
  // Once reason_ is set, later calls change nothing, so the first offending name wins. If a join's
  // address is fine but a resource path and the host name both hold control characters, the path
  // is reported. Returning *this lets checks chain.
  nameCheck& name(std::string_view what, const std::string& text) {
    if (reason_.empty() && HasControlCharacter(text)) {
      reason_ = fmt::format("{} {} holds a control character", what, Quote(text));
    }
    return *this;
  }
  nameCheck& resources(const Resources& resources) {
    // Within each resource the id is checked before the path, so a resource failing on both
    // reports its id.
    for (const auto& [id, res] : resources) name("resource id", id).name("resource path", res.Path);
    return *this;
  }
  // The annotations that views show: the role list and the host name.
  nameCheck& annotations(const Annotations& annotations) {
    // The role list is looked up before the host name; absent keys are skipped, not refused.
    if (auto it = annotations.find(AnnotationNodeRoles); it != annotations.end()) name("role list", it->second);
    if (auto it = annotations.find(AnnotationNodeHostname); it != annotations.end()) name("host name", it->second);
    return *this;
  }
  // Why the name found is refused; empty when there is none.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Every id, path, address, role list, host name and token id and description that a well-formed
// message names.
base::Error checkNames(const OutboxMessage& msg) {
  // The payload optionals are dereferenced without a check, because Validate calls this only after
  // it has confirmed the payload of the type is present. Types with no names, such as
  // CleanupBroken, match no branch and pass.
  const OutboxData& d = msg.Data;
  const std::string& t = msg.Type;
  nameCheck check;
  if (t == OutboxMsgNodeJoin) {
    check.name("node address", d.NodeJoin->NodeAddress)
        .annotations(d.NodeJoin->Annotations)
        .resources(d.NodeJoin->Resources);
  } else if (t == OutboxMsgNodeLeave) {
    check.name("node id", d.NodeLeave->NodeId);
  } else if (t == OutboxMsgNodeSuspend) {
    check.name("node id", d.NodeSuspend->NodeId);
    for (const SuspendToken& token : d.NodeSuspend->Tokens) {
      check.name("token id", token.Id).name("token description", token.Description);
    }
  } else if (t == OutboxMsgNodeResume) {
    check.name("node id", d.NodeResume->NodeId);
    for (const std::string& id : d.NodeResume->Tokens) check.name("token id", id);
  } else if (t == OutboxMsgResourceList) {
    check.resources(d.ResourceList->Resources);
  } else if (t == OutboxMsgResourceModify) {
    const ResourceModify& m = *d.ResourceModify;
    check.name("resource id", m.Name);
    if (m.Resource) check.name("resource path", m.Resource->Path);
    check.name("node id", m.Source);
    // The label for Target follows the operation: for a rename it is the new resource id, for any
    // other operation it is reported as a node id.
    check.name(m.Operation == ResourceOperationRename ? "resource id" : "node id", m.Target);
  } else if (t == OutboxMsgRelocationReply) {
    check.name("node id", d.RelocationReply->SourceNodeId);
    for (const auto& [id, result] : d.RelocationReply->Results) check.name("resource id", id);
  } else if (t == OutboxMsgNodeSetAnnotations) {
    check.name("node id", d.NodeSetAnnotations->NodeId).annotations(d.NodeSetAnnotations->Annotations);
  }
  // An empty Error means no name was refused.
  return check.reason().empty() ? base::Error() : malformed(msg, check.reason(), true);
}

// Why a resource modification lacks what its operation needs: empty when it lacks nothing; none
// for an operation that does not exist.
std::optional<std::string> modifyLacks(const ResourceModify& m) {
  // Within each branch the first missing field wins: an add with an empty id and no record reports
  // the id. Returning std::nullopt rather than a reason lets Validate report an unknown operation
  // apart from a malformed message.
  const std::string& op = m.Operation;
  if (op == ResourceOperationAdd || op == ResourceOperationSet) {
    if (m.Name.empty()) return "the resource id is empty";
    if (!m.Resource) return "the resource has no record";
    if (m.Resource->Path.empty()) return "the resource path is empty";
  } else if (op == ResourceOperationMove) {
    if (m.Name.empty()) return "the resource id is empty";
    if (m.Source.empty()) return "the source node id is empty";
    if (m.Target.empty()) return "the target node id is empty";
  } else if (op == ResourceOperationDelete) {
    if (m.Name.empty()) return "the resource id is empty";
  } else if (op == ResourceOperationRename) {
    if (m.Name.empty()) return "the resource id is empty";
    if (m.Target.empty()) return "the new resource id is empty";
  } else {
    return std::nullopt;
  }
  // An empty string, not std::nullopt, marks a known operation that lacks nothing.
  return std::string();
}

}  // namespace

base::Error Validate(const OutboxMessage& msg) {
  // Capabilities are checked before the type, so a message with unsupported capabilities is
  // refused even when its type is unknown.
  if (!CurrentCapabilities().Include(msg.Capabilities)) {
    return base::NewError("message has unsupported capabilities");
  }
  const OutboxData& d = msg.Data;
  const std::string& t = msg.Type;
  // Why the message is not well formed; empty when it is.
  std::string lacks;
  // Records the missing payload and returns whether it is present, so the field checks that follow
  // run only on a present payload.
  const auto payload = [&](bool present) {
    if (!present) lacks = fmt::format("the message has no {} payload", Quote(t));
    return present;
  };
  // The default text covers the types whose only required field is a node id: leave, suspend,
  // resume and set-annotations.
  const auto notEmpty = [&](const std::string& value, const char* what = "the node id is empty") {
    if (value.empty()) lacks = what;
  };
  if (t == OutboxMsgNodeJoin) {
    if (payload(d.NodeJoin.has_value())) notEmpty(d.NodeJoin->NodeAddress, "the node address is empty");
  } else if (t == OutboxMsgNodeLeave) {
    if (payload(d.NodeLeave.has_value())) notEmpty(d.NodeLeave->NodeId);
  } else if (t == OutboxMsgNodeSuspend) {
    if (payload(d.NodeSuspend.has_value())) notEmpty(d.NodeSuspend->NodeId);
  } else if (t == OutboxMsgNodeResume) {
    if (payload(d.NodeResume.has_value())) notEmpty(d.NodeResume->NodeId);
  } else if (t == OutboxMsgResourceList) {
    payload(d.ResourceList.has_value());
  } else if (t == OutboxMsgCleanupBroken) {
    payload(d.CleanupBroken.has_value());
  } else if (t == OutboxMsgResourceModify) {
    if (payload(d.ResourceModify.has_value())) {
      const std::optional<std::string> why = modifyLacks(*d.ResourceModify);
      // An unknown operation is a plain error, not a Malformed one, and skips the name check.
      if (!why) return base::Errorf("unknown resource operation type {}", Quote(d.ResourceModify->Operation));
      // Assigns an empty string when nothing is missing, leaving lacks empty.
      lacks = *why;
    }
  } else if (t == OutboxMsgRelocationReply) {
    if (payload(d.RelocationReply.has_value())) notEmpty(d.RelocationReply->SourceNodeId, "the source node id is empty");
  } else if (t == OutboxMsgNodeSetAnnotations) {
    if (payload(d.NodeSetAnnotations.has_value())) notEmpty(d.NodeSetAnnotations->NodeId);
  } else {
    return base::Errorf("unknown message type {}", Quote(t));
  }
  // The name check runs only once the message is complete, which keeps its dereferences valid.
  if (!lacks.empty()) return malformed(msg, std::move(lacks), false);
  return checkNames(msg);
}

namespace {

base::Error assertNodeExists(const ClusterState& state, const std::string& node_id) {
  if (!state.Nodes.contains(node_id)) {
    return NewError(ErrNodeNotRegistered, fmt::format("node {} is not registered", Quote(node_id)));
  }
  return {};
}

base::Error assertNodeStatus(const ClusterState& state, const std::string& node_id,
                             const std::vector<std::string>& allowed) {
  auto it = state.Nodes.find(node_id);
  // A node that is absent is reported as not registered rather than as in the wrong state.
  if (it == state.Nodes.end()) return assertNodeExists(state, node_id);
  const NodeStatus& status = it->second.Status;
  // The status must be one of the allowed list; resume allows only NodeStatusSuspended, so a
  // resume for a node in NodeStatusOK gets ErrNodeStateUnexpected.
  if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
    return NewError(ErrNodeStateUnexpected,
                    fmt::format("node {} is in unexpected state (actual {}, expected {})",
                                Quote(node_id), Quote(status), base::QuoteList(allowed)));
  }
  return {};
}

base::Error assertNodeStatusOK(const ClusterState& state, const std::string& node_id) {
  // Here a node counts as usable when it is OK or suspended, so a suspended node can still leave,
  // list, or modify resources.
  return assertNodeStatus(state, node_id, {NodeStatusOK, NodeStatusSuspended});
}

// where is appended right after "registered", so callers start it with a space.
base::Error resourceInUse(const std::string& res_id, std::string_view where) {
  return NewError(ErrResourceAlreadyRegistered,
                  fmt::format("resource {} is already registered{}", Quote(res_id), where));
}

// Only called after a status check of the node, so the node is registered.
base::Error assertResourceRegistered(const ClusterState& state, const std::string& node_id,
                                     const std::string& res_id) {
  // at() would throw for an absent node, which is why a status check must come first.
  if (!state.Nodes.at(node_id).Resources.contains(res_id)) {
    return NewError(ErrResourceNotRegistered,
                    fmt::format("resource {} is not registered on node {}", Quote(res_id),
                                Quote(node_id)));
  }
  return {};
}

base::Error assertResourceNotRegistered(const ClusterState& state, const std::string& node_id,
                                        const std::string& res_id) {
  // Same precondition as above: the node must already be known to exist.
  if (state.Nodes.at(node_id).Resources.contains(res_id)) {
    return resourceInUse(res_id, " on node " + node_id);
  }
  return {};
}

// The capabilities that the request announces, when it announces any, must include every
// capability of the cluster.
base::Error assertCapabilities(const Annotations& annotations, const std::string& sender,
                               std::string_view word, const ClusterState& state) {
  // A request that announces no capabilities is not compared with the cluster's.
  const Capabilities caps = annotations.GetCapabilities();
  if (caps.IsEmpty()) return {};
  if (!caps.Include(state.Capabilities)) {
    return NewError(ErrInsufficientCapabilities,
                    fmt::format("node {} has insufficient capabilities to {} the cluster",
                                Quote(sender), word));
  }
  return {};
}

base::Error tokensRequired() {
  return NewError(ErrInsufficientCapabilities,
                  "cluster capabilities prohibit usage of suspend requests without tokens");
}

base::Error tokensNotSupported() {
  return NewError(ErrInsufficientCapabilities,
                  "suspend tokens are not supported by cluster capabilities");
}

bool holdsToken(const ClusterNode& node, const std::string& id) {
  return std::any_of(node.SuspendTokens.begin(), node.SuspendTokens.end(),
                     [&](const NodeSuspendToken& t) { return t.Id == id; });
}

base::Error requireSuspend(const NodeSuspend& req, const ClusterState& state) {
  if (base::Error e = assertNodeStatusOK(state, req.NodeId)) return e;
  // The cluster capability decides both ways: with CapSuspendTokens every suspend must carry
  // tokens, without it none may.
  const bool tokens_cap = state.Capabilities.Contain(CapSuspendTokens);
  if (tokens_cap && req.Tokens.empty()) return tokensRequired();
  if (!tokens_cap && !req.Tokens.empty()) return tokensNotSupported();
  const ClusterNode& node = state.Nodes.at(req.NodeId);
  // Each requested token id must be new to the node; the first id already held is reported.
  for (const auto& token : req.Tokens) {
    if (holdsToken(node, token.Id)) return base::Errorf("token {} already present", Quote(token.Id));
  }
  return {};
}

base::Error requireResume(const NodeResume& req, const ClusterState& state) {
  // Only a suspended node can be resumed, and its existence is checked before the at() below.
  if (base::Error e = assertNodeStatus(state, req.NodeId, {NodeStatusSuspended})) return e;
  const ClusterNode& node = state.Nodes.at(req.NodeId);
  if (!state.Capabilities.Contain(CapSuspendTokens)) {
    if (!req.Tokens.empty()) return tokensNotSupported();
    return {};
  }
  if (req.Tokens.empty()) return tokensRequired();
  // A node suspended without tokens is resumed by one empty id.
  if (node.SuspendTokens.empty() && req.Tokens.size() == 1 && req.Tokens[0].empty()) return {};
  // Otherwise every id in the request must be held by the node.
  for (const auto& id : req.Tokens) {
    if (!holdsToken(node, id)) {
      return base::Errorf("token {} is not present in the node state", Quote(id));
    }
  }
  return {};
}

base::Error requireModify(const ResourceModify& req, const std::string& sender,
                          const ClusterState& state) {
  // Add and rename act on the sender's node, while move uses Source and Target and ignores the
  // sender. Checks run in order and the first failure is returned, so for a move the source node
  // and resource are reported before any problem with the target.
  const std::string& op = req.Operation;
  if (op == ResourceOperationAdd) {
    if (base::Error e = assertNodeStatusOK(state, sender)) return e;
    // A new id must be unused anywhere in the cluster, not just on the sender.
    return AssertUniqueResource(state, req.Name);
  }
  if (op == ResourceOperationSet || op == ResourceOperationDelete) {
    if (base::Error e = assertNodeStatusOK(state, sender)) return e;
    return assertResourceRegistered(state, sender, req.Name);
  }
  if (op == ResourceOperationMove) {
    if (base::Error e = assertNodeStatusOK(state, req.Source)) return e;
    if (base::Error e = assertResourceRegistered(state, req.Source, req.Name)) return e;
    if (base::Error e = assertNodeStatusOK(state, req.Target)) return e;
    return assertResourceNotRegistered(state, req.Target, req.Name);
  }
  if (op == ResourceOperationRename) {
    if (base::Error e = assertNodeStatusOK(state, sender)) return e;
    if (base::Error e = assertResourceRegistered(state, sender, req.Name)) return e;
    // The new id must be unused on every node, in transition and among broken resources.
    return AssertUniqueResource(state, req.Target);
  }
  // Validate refuses unknown operations earlier; this covers a call made without it.
  return base::Errorf("unknown resource operation type {}", Quote(op));
}

// A node leaves with what is registered on it; what is on its way to it would be stranded, or
// started there by a relocate request that its agent still holds (its daemon down, or its
// "relocate" still running). So the node stays until they have arrived, or until crash handling
// has cut it off and placed them elsewhere.
base::Error assertNothingOnItsWay(const ClusterState& state, const std::string& node_id) {
  // Transition is looked up by the leaving node as target, then grouped by source node.
  auto to = state.Transition.find(node_id);
  if (to == state.Transition.end()) return {};
  // A set removes duplicate ids seen under several sources and sorts them for the message.
  std::set<std::string> ids;
  for (const auto& [source, resources] : to->second) {
    for (const auto& [id, res] : resources) ids.insert(id);
  }
  // A target entry whose source maps are all empty does not block the leave.
  if (ids.empty()) return {};
  return base::Errorf(
      "node {} cannot leave while resources are on their way to it ({}): wait until they arrive; if its daemon is "
      "down, start it; if the node is gone, stop its storage client, so that crash handling cuts it off and places "
      "them elsewhere",
      Quote(node_id), base::QuoteList({ids.begin(), ids.end()}));
}

base::Error requireRelocationReply(const RelocationReply& req, const std::string& sender,
                                   const ClusterState& state) {
  if (base::Error e = assertNodeStatusOK(state, sender)) return e;
  const std::string& source = req.SourceNodeId;
  // The broken-transition source and any registered source are accepted at once.
  if (source == TransitionSourceBroken || state.Nodes.contains(source)) return {};
  // The source may have been removed after its resources were moved away (a crashed node that
  // an operator removed before the targets answered): the reply is still taken while the
  // transition holds its resources, so they do not stay in transition for ever.
  auto target = state.Transition.find(sender);
  if (target != state.Transition.end()) {
    auto entries = target->second.find(source);
    // Only a non-empty entry from that source to the sender keeps a reply from a removed source
    // acceptable.
    if (entries != target->second.end() && !entries->second.empty()) return {};
  }
  // Otherwise the reply is refused because the source node is not registered.
  return assertNodeExists(state, source);
}

}  // namespace

// Visits the nodes first, then the transition, then the broken resources.
base::Error AssertUniqueResource(const ClusterState& state, const std::string& res_id) {
  // The order decides which message is reported when an id appears in several places.
  for (const auto& [node_id, node] : state.Nodes) {
    if (node.Resources.contains(res_id)) return resourceInUse(res_id, " on node " + node_id);
  }
  if (state.Transition.ResourceExists(res_id)) {
    return resourceInUse(res_id, " and is being transitioned");
  }
  if (state.Broken.contains(res_id)) return resourceInUse(res_id, " and is in broken state");
  return {};
}

base::Error Require(const OutboxMessage& msg, const std::string& sender,
                    const ClusterState& state) {
  const OutboxData& d = msg.Data;
  const std::string& t = msg.Type;
  // Require follows Validate, which makes sure that the payload of the type is present; a
  // message without it is refused as malformed rather than read.
  const auto malformed = [&] { return base::Errorf("malformed {} message", Quote(t)); };
  if (t == OutboxMsgNodeJoin) {
    // Each payload is checked again so that a call without Validate is refused instead of
    // dereferencing an empty optional.
    if (!d.NodeJoin) return malformed();
    // The sender's id becomes a node id of the state.
    if (HasControlCharacter(sender)) return base::Errorf("node id {} holds a control character", Quote(sender));
    if (state.Nodes.contains(sender)) {
      return NewError(ErrNodeAlreadyRegistered,
                      fmt::format("node {} is already registered", Quote(sender)));
    }
    // Capabilities are checked before the resources, and each joining resource must be unused
    // anywhere in the cluster.
    if (base::Error e = assertCapabilities(d.NodeJoin->Annotations, sender, "join", state)) return e;
    for (const auto& [id, res] : d.NodeJoin->Resources) {
      if (base::Error e = AssertUniqueResource(state, id)) return e;
    }
    return {};
  }
  if (t == OutboxMsgNodeLeave) {
    if (!d.NodeLeave) return malformed();
    if (base::Error e = assertNodeStatusOK(state, d.NodeLeave->NodeId)) return e;
    // The node must exist and be OK or suspended before its incoming transitions are looked at.
    return assertNothingOnItsWay(state, d.NodeLeave->NodeId);
  }
  if (t == OutboxMsgNodeSuspend) {
    if (!d.NodeSuspend) return malformed();
    return requireSuspend(*d.NodeSuspend, state);
  }
  if (t == OutboxMsgNodeResume) {
    if (!d.NodeResume) return malformed();
    return requireResume(*d.NodeResume, state);
  }
  // A resource list needs only the sender's node to be registered and OK or suspended.
  if (t == OutboxMsgResourceList) return assertNodeStatusOK(state, sender);
  if (t == OutboxMsgCleanupBroken) {
    // Cleanup is refused when there is nothing broken to clean; the sender is not checked.
    if (state.Broken.empty()) return base::NewError("there are no broken resources in the cluster");
    return {};
  }
  if (t == OutboxMsgResourceModify) {
    if (!d.ResourceModify) return malformed();
    return requireModify(*d.ResourceModify, sender, state);
  }
  if (t == OutboxMsgRelocationReply) {
    if (!d.RelocationReply) return malformed();
    return requireRelocationReply(*d.RelocationReply, sender, state);
  }
  if (t == OutboxMsgNodeSetAnnotations) {
    if (!d.NodeSetAnnotations) return malformed();
    const NodeSetAnnotations& req = *d.NodeSetAnnotations;
    if (base::Error e = assertNodeStatusOK(state, req.NodeId)) return e;
    // The node checked for status is req.NodeId, while the capability error names the sender; the
    // word makes the text read "to stay in the cluster".
    return assertCapabilities(req.Annotations, sender, "stay in", state);
  }
  // An unknown type is refused here as in Validate, so Require stands on its own.
  return base::Errorf("unknown message type {}", Quote(t));
}

}  // namespace quorix::proto::outbox
