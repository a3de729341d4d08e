#include "tests/e2e/invariants.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "pkg/base/strings.h"

namespace quorix::e2e {

using harness::ScriptRecord;

Invariants::Invariants(base::Time start, const std::vector<Node>& nodes) : start_(start), unsettled_(start) {
  for (const Node& n : nodes) {
    hostOfId_[n.id] = n.hostname;
    hostOfClient_[n.client] = n.hostname;
    idOfHost_[n.hostname] = n.id;
    lives_[n.hostname].clients.emplace_back(n.client, start);
  }
}

void Invariants::Added(const std::string& resource, const std::string& node, base::Time at) {
  added_[resource].emplace_back(node, at);
}

void Invariants::NewClient(const std::string& node, const std::string& client, base::Time at) {
  hostOfClient_[client] = node;
  life& l = lives_[node];
  l.clients.emplace_back(client, at);
  l.ended.emplace_back(at, at);  // the old client's heartbeat ends with it
}

std::string Invariants::clientAt(const std::string& node, base::Time at) const {
  const auto it = lives_.find(node);
  std::string client;
  if (it == lives_.end()) return client;
  for (const auto& [c, from] : it->second.clients) {
    if (!at.Before(from)) client = c;
  }
  return client;
}

void Invariants::Killed(const std::string& node, base::Time at) {
  ends_[node].push_back(at);
  Stopped(node, at);
}

namespace {

base::Time later(base::Time a, base::Time b) { return a.Before(b) ? b : a; }

}  // namespace

void Invariants::changed(const std::string& node, base::Time at, const std::function<void(life&)>& change) {
  life& l = lives_[node];
  const bool wasLost = l.lost.has_value();
  change(l);
  if (l.lost && !wasLost) l.ended.emplace_back(at, std::nullopt);
  if (!l.lost && wasLost) {
    // The open span (a new client may have added a closed one since).
    for (auto it = l.ended.rbegin(); it != l.ended.rend(); ++it) {
      if (!it->second) {
        it->second = at;
        break;
      }
    }
  }
  Unsettled(at);
}

void Invariants::HeartbeatLost(const std::string& node, base::Time at) {
  changed(node, at, [&](life& l) { l.lost = l.lost.value_or(at); });
}

void Invariants::HeartbeatBack(const std::string& node, base::Time at) {
  changed(node, at, [](life& l) { l.lost.reset(); });
}

void Invariants::Stopped(const std::string& node, base::Time at) {
  changed(node, at, [&](life& l) { l.stopped = l.stopped.value_or(at); });
}

void Invariants::Started(const std::string& node, base::Time at) {
  changed(node, at, [](life& l) { l.stopped.reset(); });
}

void Invariants::Unsettled(base::Time at) { unsettled_ = later(unsettled_, at); }

void Invariants::LockoutThreshold(int threshold, base::Time at) {
  threshold_ = threshold;
  Unsettled(at);
}

void Invariants::Hold(const std::string& node) { lives_[node].held = true; }

void Invariants::Release(const std::string& node, base::Time at, base::Duration nextTry) {
  life& l = lives_[node];
  l.held = false;
  l.from = at.Add(nextTry);
}

int Invariants::lost() const {
  return static_cast<int>(
      std::count_if(lives_.begin(), lives_.end(), [](const auto& l) { return l.second.lost.has_value(); }));
}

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
      // Only the client the node runs with when the revoke ends cuts it off.
      const std::string& node = hostOfClient_.at(r.client);
      if (clientAt(node, r.at) == r.client) ends[node].push_back(r.at);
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
          "(neither its daemon killed, nor the client it runs with ({}) revoked, nor fenced)",
          s->resource, s->node, since(s->at), c.node, c.how, since(c.since), c.node, clientAt(c.node, s->at)));
    }
  }
  return faults;
}

std::optional<base::Time> Invariants::Due(const std::string& node, base::Duration bound) const {
  const auto it = lives_.find(node);
  if (it == lives_.end()) return std::nullopt;
  const life& l = it->second;
  // Cut off with its daemon running, a node is as down for the master as a crashed one.
  if (!l.lost || l.held || l.suspended || lockout_ || lost() >= threshold_) return std::nullopt;
  base::Time from = later(l.stopped ? later(*l.lost, *l.stopped) : *l.lost, unsettled_);
  if (l.from) from = later(from, *l.from);
  return from.Add(bound);
}

std::vector<std::string> Invariants::FailedOver(const nlohmann::json& state, base::Time now, base::Duration bound) {
  if (!state.is_object()) return {};
  // A lockout ends no sooner than the first sample that shows none.
  const bool stored = state.contains("lockout") && state["lockout"].value("type", "none") != "none";
  if (stored || lockout_) Unsettled(now);
  lockout_ = stored;
  if (lost() >= threshold_) Unsettled(now);
  static const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& nodes = state.contains("nodes") ? state["nodes"] : none;
  const nlohmann::json& transitions = state.contains("transition") ? state["transition"] : none;
  std::vector<std::string> faults;
  for (auto& [host, l] : lives_) {
    const std::string& id = idOfHost_.at(host);
    if (!nodes.contains(id)) continue;  // not registered
    const std::string status = nodes[id].value("status", "");
    const bool suspended = status == "suspended";
    if (suspended || l.suspended) l.from = now;
    l.suspended = suspended;
    const std::optional<base::Time> due = Due(host, bound);
    if (!due || !now.After(*due)) continue;
    std::vector<std::string> held, coming;
    if (nodes[id].contains("resources")) {
      for (const auto& [rid, res] : nodes[id]["resources"].items()) held.push_back(rid);
    }
    if (transitions.contains(id)) {
      for (const auto& [source, resources] : transitions[id].items()) {
        for (const auto& [rid, res] : resources.items()) coming.push_back(rid);
      }
    }
    if (held.empty() && coming.empty()) continue;
    const base::Time down = l.stopped ? later(*l.lost, *l.stopped) : *l.lost;
    if (!overdue_.emplace(host, l.lost->UnixNanoseconds()).second) continue;
    faults.push_back(fmt::format(
        "{} was not failed over: down since {} (its heartbeat ended, its daemon {}), it is \"{}\"{}{} at {}, more "
        "than {:.1f} s after {}, the last moment the master could have been held back from it (no lockout, not "
        "suspended, not held)",
        host, since(down), l.stopped ? "not running" : "running: cut off", status,
        held.empty() ? "" : " with " + base::Join(held, ", "),
        coming.empty() ? "" : fmt::format(" ({} on their way to it)", base::Join(coming, ", ")), since(now),
        std::chrono::duration<double>(bound).count(), since(due->Add(-bound))));
  }
  return faults;
}

void Invariants::Hang(const std::string& node, const std::string& script, base::Duration d, base::Time at) {
  hangs_.push_back({node, script, d, at, std::nullopt});
}

void Invariants::Unhang(const std::string& node, const std::string& script, base::Time at) {
  for (hang& h : hangs_) {
    if (h.node == node && h.script == script && !h.until) h.until = at;
  }
}

void Invariants::StoreErrors(int count, bool master) {
  if (master) masterErrors_ += count;
}

void Invariants::Delayed(base::Duration d) { delayed_ += d; }

bool Invariants::began(const hang& h, const std::vector<ScriptRecord>& records) {
  return std::any_of(records.begin(), records.end(), [&](const ScriptRecord& r) {
    return r.kind == ScriptRecord::Kind::Start && r.node == h.node && r.name == h.script && !r.at.Before(h.from) &&
           (!h.until || r.at.Before(*h.until));
  });
}

base::Duration Invariants::Added(const std::vector<ScriptRecord>& records, base::Duration settling,
                                 base::Duration longest) const {
  base::Duration added = delayed_;
  for (const hang& h : hangs_) {
    if (began(h, records)) added += h.time;
  }
  base::Duration wait = settling;
  for (int i = 0; i < masterErrors_; ++i) {
    added += std::min(wait, longest);
    if (wait < longest) wait = wait * 2;
  }
  return added;
}

base::Duration Invariants::Armed(const std::vector<ScriptRecord>& records) const {
  base::Duration armed{0};
  for (const hang& h : hangs_) {
    if (!h.until && !began(h, records)) armed += h.time;
  }
  return armed;
}

std::vector<std::string> Invariants::NoFalseCrash(const std::vector<ScriptRecord>& records, base::Duration window,
                                                   base::Duration settle) const {
  std::vector<std::string> faults;
  for (const ScriptRecord& r : records) {
    if (r.kind != ScriptRecord::Kind::Start) continue;
    std::string node, what;
    if (r.name == "revoke" && hostOfClient_.contains(r.client)) {
      node = hostOfClient_.at(r.client);
      what = fmt::format("\"revoke\" of {}'s storage client {} started on {}", node, r.client, r.node);
    } else if (r.name == "fence" && r.event == "FENCE") {
      node = r.node;
      what = fmt::format("\"fence\" of {} started", node);
    } else {
      continue;
    }
    // A span of an ended heartbeat that began at least `settle` before the start and lasted into
    // the window before it.
    const auto it = lives_.find(node);
    const auto within = [&](const auto& span) {
      return !r.at.Add(-settle).Before(span.first) && (!span.second || !span.second->Before(r.at.Add(-window)));
    };
    if (it != lives_.end() && std::any_of(it->second.ended.begin(), it->second.ended.end(), within)) continue;
    // The text names no window (it grows with the faults drawn): one text per start.
    faults.push_back(fmt::format("{} at {}, though the run had not ended {}'s heartbeat (no crash, cut, expiry or new "
                                 "storage client) within the window before it and at least {:.1f} s before it: a "
                                 "false crash",
                                 what, since(r.at), node, std::chrono::duration<double>(settle).count()));
  }
  return faults;
}

}  // namespace quorix::e2e
