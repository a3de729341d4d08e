/*
 * Builds the cluster picture that the stat command prints. ProduceAggregatedState reads the stored
 * cluster state, the heartbeat keys, the boot and client records and the store's leader.
 * makeAggregatedState combines them into an AggregatedState whose node entries point into a shared
 * copy of the state record. The picture is printed as an aligned table (ToString) or as JSON
 * (ToJSON), and its resources can be grouped by kind and filtered. A read failure is passed
 * through HandleKVError, while a failed leader query only logs and leaves the master empty.
 */
#include "pkg/quorix/commandline/stat/aggregated.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/tabwriter.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/proto/resource_kinds.h"

namespace quorix::commandline::stat {

namespace {

// Writes a JSON object keyed by the map's keys, in the map's iteration order, with each value
// writing itself.
template <class Map>
void writeRecordMap(base::json::Writer& w, const Map& m) {
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    value.WriteJSON(w);
  }
  w.EndObject();
}

}  // namespace

// ---- nodes and the cluster ----

std::string displayStatus(const proto::NodeStatus& status, heartbeat::Status hb) {
  // Pending and suspended come from the record whatever the heartbeat. Otherwise only an Ok
  // heartbeat shows active; any other status, including NotFound for a node without keys, shows
  // inactive.
  if (status == proto::NodeStatusPending) {
    return NodeStatusPending;
  }
  if (status == proto::NodeStatusSuspended) {
    return NodeStatusSuspended;
  }
  return hb == heartbeat::Status::Ok ? NodeStatusActive : NodeStatusInactive;
}

// Empty when the roles annotation is absent or empty. When roles are disabled the text gets a "! "
// prefix, e.g. roles "x" become "! x".
std::string rolesText(const proto::Annotations& annotations) {
  auto it = annotations.find(proto::AnnotationNodeRoles);
  if (it == annotations.end() || it->second.empty()) {
    return "";
  }
  return annotations.AreRolesDisabled() ? "! " + it->second : it->second;
}

// Counts resources per kind, taken from each id's prefix; ids without a kind are skipped. The
// std::map keeps the kinds sorted.
std::map<std::string, uint64_t> GetResourcesSummary(const proto::Resources& resources) {
  std::map<std::string, uint64_t> counts;
  for (const auto& [id, res] : resources) {
    auto [kind, rest] = proto::SplitResourceId(id);
    if (!kind.empty()) {
      ++counts[kind];
    }
  }
  return counts;
}

// Joins the sorted counts, e.g. two resources of kind a and one of kind b give "2 a, 1 b"; no
// resources give "".
std::string summaryText(const proto::Resources& resources) {
  std::string out;
  for (const auto& [kind, count] : GetResourcesSummary(resources)) {
    if (!out.empty()) {
      out += ", ";
    }
    out += fmt::format("{} {}", count, kind);
  }
  return out;
}

// Leaves out empty fields. Status is always written; lost is written only when the node is counted
// as lost.
void NodeState::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  if (!Resources().empty()) {
    w.Key("resources");
    writeRecordMap(w, Resources());
  }
  if (!Annotations().empty()) {
    w.Key("annotations");
    Annotations().WriteJSON(w);
  }
  if (!Address().empty()) {
    w.Key("address").String(Address());
  }
  w.Key("status").String(Status);
  if (Lost != node_down::Counted::No) {
    w.Key("lost").String(node_down::String(Lost));
  }
  if (!SuspendTokens().empty()) {
    w.Key("suspend_tokens").BeginArray();
    for (const auto& t : SuspendTokens()) {
      t.WriteJSON(w);
    }
    w.EndArray();
  }
  w.EndObject();
}

// Broken and Transition are pointers into the record: null or empty ones are left out. A lockout
// is written whenever one is present.
void clusterState::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  if (!Nodes.empty()) {
    w.Key("nodes");
    writeRecordMap(w, Nodes);
  }
  if (Broken != nullptr && !Broken->empty()) {
    w.Key("broken");
    writeRecordMap(w, *Broken);
  }
  if (Transition != nullptr && !Transition->empty()) {
    w.Key("transition");
    Transition->WriteJSON(w);
  }
  if (Lockout != nullptr) {
    w.Key("lockout");
    Lockout->WriteJSON(w);
  }
  w.EndObject();
}

AggregatedState makeAggregatedState(keyvalue::Interface& client, const std::string& master,
                                    std::shared_ptr<const proto::ClusterState> record,
                                    const HeartbeatMap& heartbeats, const LostMap& lost) {
  AggregatedState s;
  s.Name = client.Config().ClusterId();
  s.Current = client.GetNodeId();
  s.Master = master;
  for (const auto& [id, node] : record->Nodes) {
    auto hb = heartbeats.find(id);
    const heartbeat::Status status = hb == heartbeats.end() ? heartbeat::Status::NotFound : hb->second;
    auto counted = lost.find(id);
    s.State.Nodes.emplace(id, NodeState{&node, displayStatus(node.Status, status),
                                        counted == lost.end() ? node_down::Counted::No : counted->second});
  }
  s.State.Broken = &record->Broken;
  s.State.Transition = &record->Transition;
  s.State.Lockout = record->Lockout ? &*record->Lockout : nullptr;
  s.Record = std::move(record);
  return s;
}

// For each node, gathers facts from its heartbeat keys (an empty list when it has none) and from
// its boot and client records. Only nodes whose verdict is not No enter the map.
LostMap countedAsLost(const proto::ClusterState& record,
                      const std::map<std::string, std::vector<heartbeat::KeyEntry>>& keys,
                      const std::map<std::string, kvclient::boot::TimestampEvent>& boots,
                      const std::map<std::string, kvclient::boot::TimestampEvent>& clientRecords) {
  LostMap out;
  for (const auto& [id, node] : record.Nodes) {
    const auto k = keys.find(id);
    node_down::Facts f = node_down::FromStore(k != keys.end() ? k->second : std::vector<heartbeat::KeyEntry>{}, &node);
    // A node's entry in the given records becomes its client id and generation, or nullopt when
    // the node has none.
    const auto recorded = [&](const std::map<std::string, kvclient::boot::TimestampEvent>& records) {
      auto r = records.find(id);
      return r != records.end() ? std::optional(node_down::NodeRecord{r->second.ClientId, r->second.Generation})
                                : std::nullopt;
    };
    f.boot = recorded(boots);
    f.client = recorded(clientRecords);
    const node_down::NodeDown d = node_down::NodeDownOf(f);
    if (const node_down::Counted c = node_down::CountedAs(node, d, node_down::Recorded(f, d.clientId()));
        c != node_down::Counted::No) {
      out.emplace(id, c);
    }
  }
  return out;
}

// No maps to "". ToString prints a Lost line only for nodes not counted No, so that text is never
// shown.
std::string_view lostText(node_down::Counted c) {
  switch (c) {
    case node_down::Counted::Pending:
      return "pending: its crash handling has not ended";
    case node_down::Counted::Down:
      return "down";
    case node_down::Counted::Handled:
      return "handled and still down";
    case node_down::Counted::RevokedClient:
      return "up with a client its crash handling revoked and its daemon has not recorded";
    case node_down::Counted::ExpiredClient:
      return "up with a client its daemon has not recorded, but its client in use expired meanwhile";
    case node_down::Counted::No:
      break;
  }
  return "";
}

base::Result<AggregatedState> ProduceAggregatedState(const base::Context& ctx, keyvalue::Interface& client) {
  // The reads run in order: state, heartbeat keys, boot records, client records. The first failure
  // ends the call through HandleKVError.
  base::Result<proto::ClusterState> record = kvclient::cluster::LoadState(ctx, client);
  if (!record) {
    return base::Fail(HandleKVError(record.error()));
  }
  base::Result<std::map<std::string, std::vector<heartbeat::KeyEntry>>> keys = heartbeat::ListKeys(ctx, client);
  if (!keys) {
    return base::Fail(HandleKVError(keys.error()));
  }
  HeartbeatMap heartbeats;
  // Only a key's presence is used: every node with keys gets Ok, and nodes without keys are later
  // seen as NotFound.
  for (const auto& [id, entries] : *keys) heartbeats[id] = heartbeat::Status::Ok;
  // Index 0 holds the boot records and index 1 the client records, matching the arguments of
  // countedAsLost.
  std::map<std::string, kvclient::boot::TimestampEvent> records[2];
  for (int i = 0; i < 2; ++i) {
    base::Result<std::map<std::string, kvclient::boot::TimestampEvent>> read =
        kvclient::boot::ReadAll(ctx, client, i == 0 ? kvclient::boot::kBootRecords : kvclient::boot::kClientRecords);
    if (!read) {
      return base::Fail(HandleKVError(read.error()));
    }
    records[i] = std::move(*read);
  }
  const LostMap lost = countedAsLost(*record, *keys, records[0], records[1]);
  std::string master;
  // A failed leader query is not fatal: the picture is still produced, with no node marked M.
  if (base::Result<keyvalue::ClusterStatus> st = client.ClusterStatus(ctx)) {
    master = st->LeaderId;
  } else {
    logging::Entry().Errorf("cannot obtain master node identifier: {}", st.error());
  }
  return makeAggregatedState(client, master, std::make_shared<const proto::ClusterState>(std::move(*record)),
                             heartbeats, lost);
}

// ---- resources ----

std::string Resource::Marks() const {
  // Two fixed columns: 'B' for broken, 'T' for transitioned, so both give "BT" and neither gives
  // two spaces.
  std::string m = "  ";
  if (Flags & ResourceBroken) m[0] = 'B';
  if (Flags & ResourceTransitioned) m[1] = 'T';
  return m;
}

size_t GroupedResources::Total() const {
  size_t n = 0;
  for (const auto& [kind, list] : *this) {
    n += list.size();
  }
  return n;
}

// Sorts each kind's list by id in place, which is why this method is not const. The sort is
// stable, so entries with equal ids keep the order GroupResources added them (active, broken,
// transitioned). A row is kept when it shares any flag bit with the filter.
std::vector<Row> GroupedResources::FilteredTable(ResourceFlags filter) {
  std::vector<Row> rows;
  for (auto& [kind, list] : *this) {
    std::stable_sort(list.begin(), list.end(), [](const Resource& a, const Resource& b) { return a.Id < b.Id; });
    for (const Resource& r : list) {
      if ((r.Flags & filter) == 0) {
        continue;
      }
      rows.push_back(Row{kind, r.Marks(), r.Id, r.NodeAddress, r.NodeId, std::to_string(r.Priority)});
    }
  }
  return rows;
}

// ---- the picture ----

std::string AggregatedState::GetNodeMarks(const std::string& node_id) const {
  // E.g. the current node that is also master gets "*M"; any other node gets "  ".
  std::string m = "  ";
  if (node_id == Current) m[0] = '*';
  if (node_id == Master) m[1] = 'M';
  return m;
}

// Splits each id into its kind and the rest, drops kind-less ids and stores the rest as the id.
// Active resources carry their node's address and id, and broken ones carry no owner. Transitioned
// ones go under their target node, with an empty address when the target is not a known node, and
// also get the Broken flag when marked broken.
GroupedResources AggregatedState::GroupResources() const {
  GroupedResources g;
  auto add = [&g](const std::string& id, Resource r) {
    auto [kind, rest] = proto::SplitResourceId(id);
    if (kind.empty()) {
      return;
    }
    r.Id = std::move(rest);
    g[kind].push_back(std::move(r));
  };
  for (const auto& [node_id, node] : State.Nodes) {
    for (const auto& [id, res] : node.Resources()) {
      add(id, Resource{"", node.Address(), node_id, res.Priority, ResourceActive});
    }
  }
  if (State.Broken != nullptr) {
    for (const auto& [id, res] : *State.Broken) {
      add(id, Resource{"", "", "", res.Priority, ResourceBroken});
    }
  }
  if (State.Transition != nullptr) {
    for (const auto& [target, sources] : *State.Transition) {
      auto node = State.Nodes.find(target);
      const std::string address = node == State.Nodes.end() ? "" : node->second.Address();
      for (const auto& [source, resources] : sources) {
        for (const auto& [id, res] : resources) {
          const ResourceFlags flags = ResourceTransitioned | (res.Broken ? ResourceBroken : 0);
          add(id, Resource{"", address, target, res.Priority, flags});
        }
      }
    }
  }
  return g;
}

std::vector<Row> AggregatedState::NodesTable() const {
  std::vector<Row> rows;
  rows.reserve(State.Nodes.size());
  for (const auto& [id, node] : State.Nodes) {
    // The columns follow the table header in ToString: marks, address, status, id, roles, resource
    // summary.
    rows.push_back(Row{GetNodeMarks(id), node.Address(), node.Status, id, rolesText(node.Annotations()),
                       summaryText(node.Resources())});
  }
  return rows;
}

std::string AggregatedState::ToString() const {
  // Names come from the store: each control character in them is printed as its escape, so that
  // none reaches the terminal, and none (a tab, a newline) can break the table.
  const auto shown = [](std::string_view s) { return base::EscapeControls(s); };
  GroupedResources groups = GroupResources();
  base::TabWriter w(base::TabWriter::Options{.MinWidth = 0, .Padding = 1, .PadChar = ' '});
  std::string text =
      fmt::format(" Cluster '{}'\n Nodes: {}\n Resources: {}\n", shown(Name), State.Nodes.size(), groups.Total());
  // A lockout of type None is not printed.
  if (State.Lockout != nullptr && State.Lockout->Type != proto::LockoutNone) {
    text += fmt::format(" Lockout: {}\n", shown(State.Lockout->Type));
  }
  for (const auto& [id, node] : State.Nodes) {
    if (node.Lost != node_down::Counted::No) text += fmt::format(" Lost: {} ({})\n", shown(id), lostText(node.Lost));
  }
  // The first, unnamed column holds the node marks.
  text += "\n \tNODE_IP\tSTATUS\tNODE_ID\tROLES\tRESOURCES\n";
  for (const Row& r : NodesTable()) {
    text += fmt::format(" {}\t{}\t{}\t{}\t{}\t{}\n", r[0], shown(r[1]), r[2], shown(r[3]), shown(r[4]), shown(r[5]));
  }
  // Points into the row vector returned by FilteredTable, which the range-for keeps alive for the
  // whole loop. Rows of one kind are contiguous, so a header is printed each time the kind
  // changes.
  const std::string* kind = nullptr;
  for (const Row& r : groups.FilteredTable(ResourceAll)) {
    if (kind == nullptr || *kind != r[ResourceColumnKind]) {
      text += fmt::format("\n \t{}_ID\tOWNER_IP\tOWNER_ID\tPRIORITY\n", shown(r[ResourceColumnKind]));
    }
    kind = &r[ResourceColumnKind];
    text += fmt::format(" {}\t{}\t{}\t{}\t{}\n", r[ResourceColumnMarks], shown(r[ResourceColumnId]),
                        shown(r[ResourceColumnNodeAddress]), shown(r[ResourceColumnNodeId]), r[ResourceColumnPriority]);
  }
  // TabWriter aligns the tab-separated cells of all rows into columns padded by one space.
  w.Write(text);
  return w.Flush();
}

// The node and resource details are nested under "status", and the master is "" when the leader
// query failed.
void AggregatedState::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  w.Key("status");
  State.WriteJSON(w);
  w.Key("master_node").String(Master);
  w.Key("current_node").String(Current);
  w.EndObject();
}

std::string AggregatedState::ToJSON() const {
  // Printed for operators: DEL and C1 controls are escaped too, as no terminal must take a name
  // for a control (C0 ones always are).
  base::json::Writer w;
  w.EscapeAllControls();
  WriteJSON(w);
  return w.Take();
}

base::Result<std::string> AggregatedState::ToXML() const { return base::Fail(base::NewError("not implemented yet")); }

}  // namespace quorix::commandline::stat
