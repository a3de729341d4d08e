/*
 * Helpers that the end-to-end tests and the demo share, for driving nodes through the tool and
 * reading the key-value store from outside. They build the shell body of a schedule script, and
 * read the stored cluster state, a node's mailboxes and its client record. They also check a
 * parsed state for being settled. JSON is parsed without exceptions, so an unreadable value comes
 * back as a discarded value instead of a throw; callers test is_object or use value() on it. No
 * helper keeps state of its own.
 */
#include "tests/e2e/e2e.h"

#include <filesystem>

#include <fmt/core.h>

#include "pkg/base/strings.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::e2e {

harness::Programs BuildPrograms() {
  return {QUORIX_MONITOR_PROGRAM, QUORIX_TOOL_PROGRAM, FENDRAKE_MDS_PROGRAM, FENDRAKE_MDSCTL_PROGRAM};
}

std::string CommandText(const std::vector<std::string>& args) { return "quorix " + base::Join(args, " "); }

// Success gives an empty text so that callers can write ASSERT_EQ(Tool(...), "") and see the
// tool's output and status when it fails.
std::string Tool(const harness::Node& n, const std::vector<std::string>& args) {
  const harness::CommandResult r = n.Tool(args);
  if (r.status == 0) return "";
  return fmt::format("{} on {} ended with status {}: {}{}", CommandText(args), n.hostname(), r.status, r.out, r.err);
}

std::string ScheduleToFirstOf(const std::vector<const harness::Node*>& targets) {
  // The resource list holds three lines per resource (id, priority, path); the node list one line
  // per candidate ("<address> <node id> <roles>").
  std::string ids;
  for (const auto* t : targets) ids += (ids.empty() ? "" : " ") + t->id();
  return "target=\n"
         "for id in " + ids + "; do\n"
         "  if [ -z \"$target\" ] && cut -d' ' -f2 \"$NODE_LIST_FILE\" | grep -qx \"$id\"; then target=$id; fi\n"
         "done\n"
         "awk -v t=\"$target\" 'NR % 3 == 1 { if (t == \"\") print \"broken no \" $0; else print \"move \" t \" \" $0 }' "
         "\"$RESOURCE_LIST_FILE\"\n";
}

void ClearRuntime(const harness::Node& n) {
  // Removes each entry under run but keeps the run directory itself.
  for (const auto& e : std::filesystem::directory_iterator(n.dir() + "/run")) std::filesystem::remove_all(e.path());
}

std::string HeartbeatKeyOf(const harness::Node& n, const std::string& client) {
  return std::string(kvclient::HeartbeatPrefix) + "/" + n.id() + "/" + client + "/heartbeat";
}

nlohmann::json State(harness::Cluster& c) {
  auto keys = c.Keys(kvclient::StateKey);
  // Keys takes a prefix and may return longer keys too; find picks the state key itself.
  auto it = keys.find(kvclient::StateKey);
  if (it == keys.end()) return nlohmann::json::object();
  // A value that does not parse gives a discarded value, not an object; CheckSettled reports that
  // as "no readable cluster state".
  return nlohmann::json::parse(it->second, nullptr, false);
}

namespace {

std::vector<nlohmann::json> messages(harness::Cluster& c, const std::string& prefix) {
  std::vector<nlohmann::json> out;
  for (const auto& [key, value] : c.Keys(prefix)) {
    // Processed messages keep their key with an empty value and are skipped here; the map's order
    // gives key order.
    if (!value.empty()) out.push_back(nlohmann::json::parse(value, nullptr, false));
  }
  return out;
}

}  // namespace

std::vector<nlohmann::json> Inbox(harness::Cluster& c, const harness::Node& n) {
  // The trailing slash keeps one node's prefix from matching another node id that starts with the
  // same text.
  return messages(c, std::string(kvclient::InboxPrefix) + "/" + n.id() + "/");
}

std::vector<nlohmann::json> Outbox(harness::Cluster& c, const harness::Node& n) {
  return messages(c, std::string(kvclient::OutboxPrefix) + "/" + n.id() + "/");
}

std::map<std::string, std::string> InboxKeys(harness::Cluster& c, const harness::Node& n) {
  return c.Keys(std::string(kvclient::InboxPrefix) + "/" + n.id() + "/");
}

std::string RecordedClient(harness::Cluster& c, const harness::Node& n) {
  const std::string key = kvclient::KeyGen{n.id()}.ClientKey();
  const auto keys = c.Keys(key);
  const auto it = keys.find(key);
  if (it == keys.end()) return "";
  const nlohmann::json record = nlohmann::json::parse(it->second, nullptr, false);
  // A value that is not an object, including one that did not parse, reads as no client.
  return record.is_object() ? record.value("client_id", "") : "";
}

std::set<std::string> StoredClients(harness::Cluster& c, const harness::Node& n) {
  const nlohmann::json st = State(c);
  std::set<std::string> out;
  if (!st.is_object() || !st.contains("nodes") || !st["nodes"].contains(n.id())) return out;
  // A node without client_ids yields an empty set; entries that are not strings are skipped.
  for (const auto& id : st["nodes"][n.id()].value("client_ids", nlohmann::json::array())) {
    if (id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

std::set<std::string> ResourcesOf(const nlohmann::json& state, const harness::Node& n) {
  std::set<std::string> out;
  if (!state.is_object() || !state.contains("nodes") || !state["nodes"].contains(n.id())) return out;
  const auto& node = state["nodes"][n.id()];
  if (!node.contains("resources")) return out;
  for (const auto& [id, res] : node["resources"].items()) out.insert(id);
  return out;
}

std::vector<std::string> CheckSettled(const nlohmann::json& state, const std::set<std::string>& expected) {
  std::vector<std::string> faults;
  if (!state.is_object()) return {"no readable cluster state"};
  // A resource listed under two nodes, or under a node and "broken", gets two holders. For
  // example, {"node2", "broken"} is reported as "on node2 and broken".
  std::map<std::string, std::vector<std::string>> where;  // resource -> nodes (and "broken")
  if (state.contains("nodes")) {
    for (const auto& [nodeId, node] : state["nodes"].items()) {
      if (node.value("status", "") == "pending") faults.push_back("node " + nodeId + " is pending");
      if (!node.contains("resources")) continue;
      for (const auto& [id, res] : node["resources"].items()) where[id].push_back(nodeId);
    }
  }
  if (state.contains("broken")) {
    for (const auto& [id, res] : state["broken"].items()) where[id].push_back("broken");
  }
  if (state.contains("transition") && !state["transition"].empty()) {
    // By source and target, the ids only (paths can be long).
    std::vector<std::string> moves;
    // transition is keyed by target, then by source, then by resource id.
    for (const auto& [targetId, sources] : state["transition"].items()) {
      for (const auto& [sourceId, resources] : sources.items()) {
        std::vector<std::string> ids;
        for (const auto& [id, res] : resources.items()) ids.push_back(id);
        moves.push_back(sourceId + " -> " + targetId + ": " + base::Join(ids, ", "));
      }
    }
    faults.push_back("resources in transition " + base::Join(moves, "; "));
  }
  for (const auto& id : expected) {
    auto it = where.find(id);
    if (it == where.end()) {
      faults.push_back("resource " + id + " is lost");
    } else if (it->second.size() != 1) {
      faults.push_back("resource " + id + " is on " + base::Join(it->second, " and "));
    }
  }
  // Any held or broken resource that was not expected is reported with every holder.
  for (const auto& [id, nodes] : where) {
    if (!expected.contains(id)) faults.push_back("unexpected resource " + id + " on " + base::Join(nodes, " and "));
  }
  return faults;
}

}  // namespace quorix::e2e
