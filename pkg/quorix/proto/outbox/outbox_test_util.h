// Message and state builders shared by the request rule tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::proto::outbox::fixtures {

// Each message carries only the basic capability; the builders below set the payload member that
// matches the type and leave the others empty.
inline OutboxMessage Msg(const std::string& type) {
  OutboxMessage m;
  m.Capabilities = Capabilities{"basic"};
  m.Type = type;
  return m;
}

// The joining node's id is not in the message; it is the sender passed to Require, Process or
// Expect.
inline OutboxMessage Join(const std::string& address, Annotations annotations = {},
                          Resources resources = {}) {
  OutboxMessage m = Msg(OutboxMsgNodeJoin);
  m.Data.NodeJoin = NodeJoin{std::move(resources), std::move(annotations), address};
  return m;
}

inline OutboxMessage Leave(const std::string& node) {
  OutboxMessage m = Msg(OutboxMsgNodeLeave);
  m.Data.NodeLeave = NodeLeave{node};
  return m;
}

inline OutboxMessage Suspend(const std::string& node, std::vector<SuspendToken> tokens = {}) {
  OutboxMessage m = Msg(OutboxMsgNodeSuspend);
  m.Data.NodeSuspend = NodeSuspend{node, std::move(tokens)};
  return m;
}

inline OutboxMessage Resume(const std::string& node, std::vector<std::string> tokens = {}) {
  OutboxMessage m = Msg(OutboxMsgNodeResume);
  m.Data.NodeResume = NodeResume{node, std::move(tokens)};
  return m;
}

inline OutboxMessage List(Resources resources) {
  OutboxMessage m = Msg(OutboxMsgResourceList);
  m.Data.ResourceList = ResourceList{std::move(resources)};
  return m;
}

inline OutboxMessage Cleanup() {
  OutboxMessage m = Msg(OutboxMsgCleanupBroken);
  m.Data.CleanupBroken.emplace();
  return m;
}

// Parameters come in the order op, name, source, target; the resource stays absent unless given,
// as the add and set cases need it.
inline OutboxMessage Modify(const std::string& op, const std::string& name,
                            const std::string& source = "", const std::string& target = "",
                            std::optional<ClusterResource> res = std::nullopt) {
  OutboxMessage m = Msg(OutboxMsgResourceModify);
  m.Data.ResourceModify = ResourceModify{name, std::move(res), op, source, target};
  return m;
}

inline OutboxMessage Reply(const std::string& source,
                           std::map<std::string, RelocationResult> results) {
  OutboxMessage m = Msg(OutboxMsgRelocationReply);
  m.Data.RelocationReply = RelocationReply{source, std::move(results)};
  return m;
}

// An empty guard makes Process replace the whole map and Expect compare whole maps; a non-empty
// one makes both treat the request as a patch.
inline OutboxMessage SetAnnotations(const std::string& node, Annotations annotations,
                                    Annotations guard = {}) {
  OutboxMessage m = Msg(OutboxMsgNodeSetAnnotations);
  m.Data.NodeSetAnnotations = NodeSetAnnotations{std::move(annotations), std::move(guard), node};
  return m;
}

// No broken mark, and the default priority of 0 does not appear in the JSON the tests compare
// against.
inline ClusterResource Res(const std::string& path, int64_t priority = 0) {
  return ClusterResource{priority, path, std::nullopt};
}

// Adds a node-capabilities annotation unless caps is empty; the address is always "addr".
inline ClusterNode Node(const std::string& status, Resources resources = {},
                        const std::string& caps = "basic,pr") {
  ClusterNode n = NewClusterNode("addr", {}, std::move(resources));
  n.Status = status;
  if (!caps.empty()) n.Annotations["node-capabilities"] = caps;
  return n;
}

// Description and timestamp keep their defaults; Expect looks at the id only.
inline NodeSuspendToken Token(const std::string& id) {
  NodeSuspendToken t;
  t.Id = id;
  return t;
}

}  // namespace quorix::proto::outbox::fixtures
