// The aggregated picture of the cluster that the tool shows to operators: the cluster state
// record, the nodes' heartbeats and the MDS master combined into display statuses, marks, resource
// groups and tables, with its text, JSON and XML renderings.
//
// A picture shares the data of the cluster state record it was built from (resources,
// annotations, suspend tokens, broken resources, transitions and lockout are not copied): it holds
// the record through a shared reference, and both are read-only once built, so pictures may be
// read from several tasks at once. A GroupedResources is reordered by FilteredTable and is used by
// one task at a time; GroupResources makes a new one at every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_writer.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/node-down/node_down.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::commandline::stat {

// Display statuses of a node.
inline constexpr char NodeStatusPending[] = "Pending";
inline constexpr char NodeStatusSuspended[] = "Suspended";
inline constexpr char NodeStatusActive[] = "Active";
inline constexpr char NodeStatusInactive[] = "Inactive";

// Heartbeat status per node id; a node without an entry counts as NotFound.
using HeartbeatMap = std::map<std::string, heartbeat::Status>;
// Why the master counts a node as lost, per node id; a node without an entry is not counted.
using LostMap = std::map<std::string, node_down::Counted>;

// A node of the picture: the record's node with its display status.
struct NodeState {
  const proto::ClusterNode* node = nullptr;  // in the picture's record
  std::string Status;                        // "Pending", "Suspended", "Active" or "Inactive"
  // Why the master counts the node as lost (towards LOCKOUT_THRESHOLD); No when it does not.
  node_down::Counted Lost = node_down::Counted::No;

  const proto::Resources& Resources() const { return node->Resources; }
  const proto::Annotations& Annotations() const { return node->Annotations; }
  const std::string& Address() const { return node->Address; }
  const std::vector<proto::NodeSuspendToken>& SuspendTokens() const { return node->SuspendTokens; }

  // "resources", "annotations", "address" (each omitted when empty), "status", "lost" (why the
  // master counts the node as lost: "pending", "down", "handled", "revoked_client" or
  // "expired_client"; omitted when it does not), "suspend_tokens" (omitted when empty).
  void WriteJSON(base::json::Writer& w) const;
};

// The cluster part of the picture; Broken, Transition and Lockout are the record's own.
struct clusterState {
  std::map<std::string, NodeState> Nodes;
  const std::map<std::string, proto::ClusterResource>* Broken = nullptr;
  const proto::Transition* Transition = nullptr;
  const proto::LockoutState* Lockout = nullptr;  // null when the record has none

  // "nodes", "broken", "transition" (each omitted when empty), "lockout" (omitted when absent).
  void WriteJSON(base::json::Writer& w) const;
};

// Where a resource was found; a bit set.
using ResourceFlags = uint32_t;
inline constexpr ResourceFlags ResourceActive = 1;        // registered on a node
inline constexpr ResourceFlags ResourceBroken = 2;        // broken, or in transition with a broken mark
inline constexpr ResourceFlags ResourceTransitioned = 4;  // in transition to a node
inline constexpr ResourceFlags ResourceAll = 7;

// One row of the resource tables.
struct Resource {
  std::string Id;           // the resource id without its kind: the text after the first "-"
  std::string NodeAddress;  // of the owning or target node; empty for broken resources
  std::string NodeId;       // the owning or target node; empty for broken resources
  int64_t Priority = 0;
  ResourceFlags Flags = 0;

  // "B" when broken, else a space; then "T" when in transition, else a space.
  std::string Marks() const;
};

// Table rows: six texts each.
using Row = std::array<std::string, 6>;
inline constexpr size_t NodeColumnMarks = 0;
inline constexpr size_t NodeColumnAddress = 1;
inline constexpr size_t NodeColumnStatus = 2;
inline constexpr size_t NodeColumnId = 3;
inline constexpr size_t NodeColumnRoles = 4;
inline constexpr size_t NodeColumnResources = 5;
inline constexpr size_t ResourceColumnKind = 0;
inline constexpr size_t ResourceColumnMarks = 1;
inline constexpr size_t ResourceColumnId = 2;
inline constexpr size_t ResourceColumnNodeAddress = 3;
inline constexpr size_t ResourceColumnNodeId = 4;
inline constexpr size_t ResourceColumnPriority = 5;

// Resources by kind (the upper-cased text before the first "-" of the id); resources whose id has
// no kind are in no group.
class GroupedResources : public std::map<std::string, std::vector<Resource>> {
 public:
  // The number of resources of all kinds.
  size_t Total() const;
  // Kinds in byte order; each kind's list is first sorted stably by Id in byte order (in place);
  // every resource whose flags share a bit with the filter gives
  // [kind, marks, id, node address, node id, priority].
  std::vector<Row> FilteredTable(ResourceFlags filter);
};

// The picture.
struct AggregatedState {
  std::string Name;     // the storage cluster's name from the client's settings
  clusterState State;   // "status"
  std::string Master;   // "master_node": the MDS master's node id; empty when unknown
  std::string Current;  // "current_node": the local node's id

  // The record that State refers to.
  std::shared_ptr<const proto::ClusterState> Record;

  // "*" when the node is the local one, else a space; then "M" when it is the master, else a
  // space.
  std::string GetNodeMarks(const std::string& node_id) const;
  // Registered resources, then broken ones, then those in transition (with the target node).
  GroupedResources GroupResources() const;
  // Node ids in byte order: [marks, address, status, id, roles text, resource summary].
  std::vector<Row> NodesTable() const;

  // The tab-aligned report (see the command's description).
  std::string ToString() const;
  // Compact JSON: "name", "status", "master_node", "current_node".
  std::string ToJSON() const;
  // Not available: always fails with "not implemented yet" (the XML comes from getXMLStats).
  base::Result<std::string> ToXML() const;

  void WriteJSON(base::json::Writer& w) const;
};

// Builds the picture from the record, the heartbeats, the master's id and (when known) why the
// master counts nodes as lost; the cluster name and the local node's id come from the client.
AggregatedState makeAggregatedState(keyvalue::Interface& client, const std::string& master,
                                    std::shared_ptr<const proto::ClusterState> record,
                                    const HeartbeatMap& heartbeats, const LostMap& lost = {});

// Why the master counts each registered node as lost, by the rule it applies itself
// (node_down::NodeDownOf, node_down::CountedAs), from what is stored: the record, every node's
// live heartbeat keys (oldest first) and its boot timestamp and client record.
LostMap countedAsLost(const proto::ClusterState& record,
                      const std::map<std::string, std::vector<heartbeat::KeyEntry>>& keys,
                      const std::map<std::string, kvclient::boot::TimestampEvent>& boots,
                      const std::map<std::string, kvclient::boot::TimestampEvent>& clientRecords);

// How the text report names why a node is counted as lost.
std::string_view lostText(node_down::Counted c);

// Reads the record (LoadState), the heartbeats (heartbeat::ListKeys), the nodes' boot timestamps
// and client records and the master (ClusterStatus; a failure is logged and leaves the master
// empty) and builds the picture. Failures of the reads pass through HandleKVError.
base::Result<AggregatedState> ProduceAggregatedState(const base::Context& ctx, keyvalue::Interface& client);

// Resources per kind of a node's resource map; ids without a kind are not counted.
std::map<std::string, uint64_t> GetResourcesSummary(const proto::Resources& resources);

// The display status: "Pending" and "Suspended" from the record's status, otherwise "Active" for
// a live heartbeat and "Inactive" for anything else.
std::string displayStatus(const proto::NodeStatus& status, heartbeat::Status hb);

// The roles text: the "node-roles" annotation, prefixed with "! " when it is not empty and the
// node's roles are disabled.
std::string rolesText(const proto::Annotations& annotations);

// "%d %s" per kind of the summary, in byte order of the kinds, joined by ", ".
std::string summaryText(const proto::Resources& resources);

// The XML document of the picture.
std::string getXMLStats(const AggregatedState& state);

}  // namespace quorix::commandline::stat
