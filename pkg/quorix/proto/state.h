// The cluster state record stored at "/ha/quorix/master/state" and its parts: nodes, resources,
// broken marks, suspend tokens, resources in transition and the lockout.
//
// JSON form of every record stored under "/ha/quorix/" (WriteJSON / DecodeJSON):
// - members in the order of the fields below, embedded records' members in their place; map
//   members in ascending byte order of their keys;
// - members marked "omitted when empty" are left out for empty text, 0, false, an absent
//   reference and an empty list or map; other members are always written (an absent list as
//   null); times are always written, as RFC 3339 with their offset;
// - compact, with '<' '>' '&' escaped;
// - readers match member names in any letter case (an exact match first), ignore unknown
//   members, and leave a field as it is for a missing member or null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/time.h"
#include "pkg/quorix/proto/annotations.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/lockout_types.h"

namespace quorix::proto {

// "ok", "suspended" or "pending".
using NodeStatus = std::string;
inline constexpr char NodeStatusOK[] = "ok";
inline constexpr char NodeStatusSuspended[] = "suspended";
inline constexpr char NodeStatusPending[] = "pending";

// The transition source of resources taken from the broken list.
inline constexpr char TransitionSourceBroken[] = "broken";

// Why and when a resource was marked broken.
struct BrokenEntry {
  std::string Msg;          // "msg", omitted when empty
  base::Time Timestamp;     // "timestamp", always written

  // Same message, and both times denote the same instant (offsets may differ).
  bool IsEqual(const BrokenEntry& other) const;
};

// A broken mark: BrokenEntry's members followed by the flag.
struct Broken : BrokenEntry {
  // "delete_on_relocation_failure", omitted when false: the resource is dropped instead of being
  // marked broken again when its next relocation fails.
  bool DeleteOnRelocationFailure = false;

  bool IsEqual(const Broken& other) const;
  Broken Clone() const { return *this; }
  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, Broken& out);

struct ClusterResource {
  int64_t Priority = 0;                 // "priority", omitted when 0
  std::string Path;                     // "path", omitted when empty
  std::optional<proto::Broken> Broken;  // "broken", omitted when absent

  // Same path and priority; the broken mark is not compared.
  bool IsEqual(const ClusterResource& other) const;
  ClusterResource Clone() const { return *this; }
  // Creates the mark when absent (flag false), then sets its message and its time to now; an
  // existing flag is kept.
  void SetBroken(std::string msg, const base::Clock& clock = base::RealClock());
  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ClusterResource& out);

// Resource id to resource.
using Resources = std::map<std::string, ClusterResource>;

struct SuspendToken {
  std::string Id;           // "id", omitted when empty ("" is an ordinary id)
  std::string Description;  // "description", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, SuspendToken& out);

// A token held by a node: SuspendToken's members followed by the time it was added.
struct NodeSuspendToken : SuspendToken {
  base::Time Timestamp;  // "timestamp", always written

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NodeSuspendToken& out);

struct ClusterNode {
  proto::Resources Resources;                 // "resources", omitted when empty
  proto::Annotations Annotations;             // "annotations", omitted when empty
  std::string Address;                        // "address", omitted when empty
  NodeStatus Status;                          // "status", omitted when empty
  std::string PendingClientId;                // "pending_client_id", omitted when empty
  std::vector<NodeSuspendToken> SuspendTokens;  // "suspend_tokens", omitted when empty
  // "client_ids", omitted when empty: the storage clients whose heartbeat a master saw for the
  // node that it may still run with, in the order a master took them up: each live one, and each
  // whose key expired (it may still hang with what it ran) until a crash handling of the node
  // revoked it and the node is back with a client its daemon recorded. One whose key was deleted
  // ended in order and leaves at once. A state written before the list holds "client_id" (the
  // client a master last saw live), read as that one client.
  std::vector<std::string> ClientIds;
  // "crash_client_ids", omitted when empty: the storage clients of the node's last crash: while
  // the node is "pending" those its handling cuts off (PendingClientId is the first of them), once
  // the handling ended those it revoked. Cleared once the node is back with a client its daemon
  // recorded, replaced at its next release.
  std::vector<std::string> CrashClientIds;
  // "ended_client_id", omitted when empty: the node's last recorded client, when the master that
  // released the node saw its key deleted (it ended in order: nothing to revoke), so that a later
  // master, which did not see it end, does not take it for a client the node may still run with.
  // Cleared and replaced with "crash_client_ids".
  std::string EndedClientId;
  // "back_generation", omitted when 0: the item generation of the record (boot timestamp or
  // client record) that named the client with which the node was last back from a crash; a
  // client whose key expired before it was revoked by that crash's handling, and is not taken up
  // again.
  uint64_t BackGeneration = 0;
  // "expired_client_id" and "expired_generation", omitted when empty and 0: the storage client of
  // the node's key in use whose key expired while a client of the node was live, and the item
  // generation of its end: the node counts as lost until a record of it names a live client or,
  // written after that end, another client, or until a crash handling revoked it.
  std::string ExpiredClientId;
  uint64_t ExpiredGeneration = 0;

  // A copy of the resources, annotations, address, status, pending client id and the members of
  // its storage clients; the suspend tokens are not copied.
  ClusterNode Clone() const;
  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ClusterNode& out);

// Adds the client to the node's "client_ids" when it is not there (empty: nothing); true when it
// was added.
bool AddClientId(ClusterNode& node, const std::string& clientId);

// A node with these values, status "ok", no pending client id and no suspend tokens.
ClusterNode NewClusterNode(std::string address, proto::Annotations annotations,
                           proto::Resources resources);

// Resources on their way to a node: target node id -> source node id (or "broken") -> resource
// id -> resource.
class Transition
    : public std::map<std::string, std::map<std::string, std::map<std::string, ClusterResource>>> {
 public:
  using map::map;

  // Sets the map of (target, source) to resources, replacing any map that was there.
  void Add(const std::string& source, const std::string& target, proto::Resources resources);
  // Removes the resource, then the (target, source) map when it became empty and the target
  // when it became empty. Nothing happens when a level is missing.
  void Delete(const std::string& res_id, const std::string& source_node_id,
              const std::string& target_node_id);
  // The resource, or null.
  const ClusterResource* GetResource(const std::string& res_id, const std::string& source_node_id,
                                     const std::string& target_node_id) const;
  // The resource id occurs under any target and source.
  bool ResourceExists(const std::string& res_id) const;
  // No target holds a non-empty resource map for the source.
  bool Complete(const std::string& source_node_id) const;

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, Transition& out);

inline Transition NewTransition() { return Transition(); }

struct LockoutState {
  std::string Type;  // "type" (a lockout type), omitted when empty

  LockoutState Clone() const { return *this; }
  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, LockoutState& out);

// Type "none".
LockoutState NewLockoutState();

// The cluster state record.
struct ClusterState {
  // "capabilities", always written (absent as null): what all registered nodes have in common.
  proto::Capabilities Capabilities;
  std::map<std::string, ClusterNode> Nodes;     // "nodes", omitted when empty
  std::map<std::string, ClusterResource> Broken;  // "broken", omitted when empty
  proto::Transition Transition;                  // "transition", omitted when empty
  std::optional<LockoutState> Lockout;           // "lockout", omitted when absent

  // Recomputes Capabilities from the nodes: DefaultCapabilities without nodes, otherwise the
  // intersection of every node's "node-capabilities" annotation (in the first node's order).
  void UpdateCapabilities();
  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ClusterState& out);

// Capabilities DefaultCapabilities, no nodes, broken resources or transitions, lockout "none".
ClusterState NewClusterState();

// The compact JSON text of a record.
template <class T>
std::string ToJSON(const T& record) {
  base::json::Writer w;
  record.WriteJSON(w);
  return w.Take();
}

}  // namespace quorix::proto
