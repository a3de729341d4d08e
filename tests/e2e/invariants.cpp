#include "tests/e2e/invariants.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "pkg/base/strings.h"

namespace quorix::e2e {

using harness::ScriptRecord;

Invariants::Invariants(base::Time start, const std::vector<Node>& nodes) : start_(start) {
  for (const Node& n : nodes) {
    hostOfId_[n.id] = n.hostname;
    hostOfClient_[n.client] = n.hostname;
  }
}

void Invariants::Added(const std::string& resource, const std::string& node, base::Time at) {
  added_[resource].emplace_back(node, at);
}

void Invariants::Killed(const std::string& node, base::Time at) { ends_[node].push_back(at); }

std::string Invariants::since(base::Time t) const {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(t.Sub(start_)).count());
}

std::string Invariants::hostOf(const std::string& id) const {
  const auto it = hostOfId_.find(id);
  return it != hostOfId_.end() ? it->second : id;
}

std::vector<std::string> Invariants::PlacedOnce(const nlohmann::json& state, const std::set<std::string>& expected) const {
  if (!state.is_object()) return {"no readable cluster state"};
  std::map<std::string, std::vector<std::string>> where;  // resource -> its places
  if (state.contains("nodes")) {
    for (const auto& [nodeId, node] : state["nodes"].items()) {
      if (!node.contains("resources")) continue;
      for (const auto& [id, res] : node["resources"].items()) where[id].push_back(hostOf(nodeId));
    }
  }
  if (state.contains("broken")) {
    for (const auto& [id, res] : state["broken"].items()) where[id].push_back("broken");
  }
  if (state.contains("transition")) {
    for (const auto& [targetId, sources] : state["transition"].items()) {
      for (const auto& [sourceId, resources] : sources.items()) {
        for (const auto& [id, res] : resources.items()) {
          where[id].push_back("on its way " + hostOf(sourceId) + " -> " + hostOf(targetId));
        }
      }
    }
  }
  std::vector<std::string> faults;
  for (const auto& id : expected) {
    if (!where.contains(id)) faults.push_back("resource " + id + " is lost");
  }
  for (const auto& [id, places] : where) {
    if (places.size() > 1) faults.push_back("resource " + id + " is at once " + base::Join(places, " and "));
  }
  return faults;
}

std::vector<std::string> Invariants::StartedAfterCutOff(const std::vector<ScriptRecord>& records) const {
  // Where each resource may run: the node, since when, and how it got there.
  struct copy {
    std::string node;
    base::Time since;
    std::string how;
  };
  std::map<std::string, std::vector<copy>> copies;
  for (const auto& [id, nodes] : added_) {
    for (const auto& [node, at] : nodes) copies[id].push_back({node, at, "added"});
  }
  std::map<std::string, std::vector<base::Time>> ends = ends_;
  // The start of each run still going, by node and process.
  std::map<std::pair<std::string, int>, const ScriptRecord*> running;
  std::vector<const ScriptRecord*> relocations;
  for (const ScriptRecord& r : records) {
    if (r.kind == ScriptRecord::Kind::Start) {
      running[{r.node, r.pid}] = &r;
      if (r.name == "relocate") relocations.push_back(&r);
      continue;
    }
    if (r.kind != ScriptRecord::Kind::End) continue;
    const auto it = running.find({r.node, r.pid});
    if (it == running.end() || it->second->name != r.name) continue;
    const ScriptRecord& began = *it->second;
    running.erase(it);
    if (r.status != 0) continue;
    if (r.name == "relocate") {
      copies[r.resource].push_back({r.node, began.at, "relocated"});
    } else if (r.name == "revoke" && hostOfClient_.contains(r.client)) {
      ends[hostOfClient_.at(r.client)].push_back(r.at);
    } else if (r.name == "fence" && r.event == "FENCE") {
      ends[r.node].push_back(r.at);
    }
  }
  std::vector<std::string> faults;
  for (const ScriptRecord* s : relocations) {
    const auto it = copies.find(s->resource);
    if (it == copies.end()) continue;
    for (const copy& c : it->second) {
      if (c.node == s->node || !c.since.Before(s->at)) continue;
      const auto& cut = ends[c.node];
      const bool cutOff =
          std::any_of(cut.begin(), cut.end(), [&](base::Time e) { return c.since.Before(e) && !s->at.Before(e); });
      if (cutOff) continue;
      faults.push_back(fmt::format(
          "resource {} relocated on {} (at {}) while it may still run on {}, {} there at {}: {} was not cut off since "
          "(neither its daemon killed, nor its client revoked, nor fenced)",
          s->resource, s->node, since(s->at), c.node, c.how, since(c.since), c.node));
    }
  }
  return faults;
}

}  // namespace quorix::e2e
