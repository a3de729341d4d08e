#include "tests/e2e/invariants.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "pkg/base/strings.h"

namespace quorix::e2e {

using harness::ScriptRecord;

Invariants::Invariants(base::Time start, const std::vector<Node>& nodes, base::Duration settle, base::Duration soft)
    : start_(start),
      settle_(settle),
      soft_(soft),
      unsettled_(start),
      lockoutUntil_(start),
      thresholds_{{start, threshold_}} {
  for (const Node& n : nodes) {
    hostOfId_[n.id] = n.hostname;
    hostOfClient_[n.client] = n.hostname;
    idOfHost_[n.hostname] = n.id;
    lives_[n.hostname].clients.push_back({n.client, start, std::nullopt, {}, false, start});
  }
}

void Invariants::Added(const std::string& resource, const std::string& node, base::Time at) {
  added_[resource].emplace_back(node, at);
}

namespace {

base::Time later(base::Time a, base::Time b) { return a.Before(b) ? b : a; }

}  // namespace

void Invariants::NewClient(const std::string& node, const std::string& client, base::Time at) {
  hostOfClient_[client] = node;
  life& l = lives_[node];
  // The old clients' heartbeats end for good (an open span, if one was lost, never closes).
  for (auto& c : l.clients) {
    if (c.until) continue;
    if (live(c)) c.ended.push_back({at, std::nullopt});
    c.until = at;
  }
  l.clients.push_back({client, at, std::nullopt, {}, false, at});
}

void Invariants::Remounted(const std::string& node, const std::string& client, base::Time at) {
  hostOfClient_[client] = node;
  life& l = lives_[node];
  Invariants::client& old = current(l);
  if (live(old)) old.ended.push_back({at, std::nullopt});
  old.until = at;
  old.deleted = true;
  l.clients.push_back({client, at, std::nullopt, {}, false, at});
}

void Invariants::SecondClient(const std::string& node, const std::string& client, base::Time at) {
  hostOfClient_[client] = node;
  lives_[node].clients.push_back({client, at, std::nullopt, {}, true, std::nullopt});
}

void Invariants::ClientEnded(const std::string& node, const std::string& client, base::Time at, Ending how) {
  life& l = lives_[node];
  Invariants::client* c = nullptr;
  for (auto& each : l.clients) {
    if (each.id == client && !each.until) c = &each;
  }
  if (c == nullptr) return;
  const bool inUse = c == &current(l);
  if (inUse && how == Ending::Expired) return HeartbeatLost(node, at);
  if (live(*c)) c->ended.push_back({at, std::nullopt});
  if (how == Ending::Deleted) {
    c->until = at;
    c->deleted = true;
  }
  if (!inUse) return;
  // The key in use deleted: a live second client takes its place, or the node is without one.
  for (auto& s : l.clients) {
    if (s.second && !s.inUse && live(s)) {
      s.inUse = at;
      return unsettle(at);
    }
  }
  HeartbeatLost(node, at);
}

void Invariants::ClientBack(const std::string& node, const std::string& client, base::Time at) {
  for (auto& c : lives_[node].clients) {
    if (c.id == client && !c.until && !c.ended.empty() && !c.ended.back().until) c.ended.back().until = at;
  }
  unsettle(at);
}

Invariants::client& Invariants::current(life& l) {
  client* in = &l.clients.front();  // a node always has the one it started with
  for (auto& c : l.clients) {
    if (c.inUse && !c.inUse->Before(*in->inUse)) in = &c;
  }
  return *in;
}

const Invariants::client* Invariants::findClient(const life& l, const std::string& id) {
  for (const auto& c : l.clients) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool Invariants::revokedSecondsOnly(const life& l) {
  bool any = false;
  for (const auto& c : l.clients) {
    if (!c.second || c.inUse || !live(c)) continue;
    if (!l.crashClients.contains(c.id)) return false;
    any = true;
  }
  return any;
}

std::string Invariants::clientAt(const std::string& node, base::Time at) const {
  const auto it = lives_.find(node);
  std::string client;
  if (it == lives_.end()) return client;
  std::optional<base::Time> since;
  for (const auto& c : it->second.clients) {
    if (c.inUse && !at.Before(*c.inUse) && (!since || !c.inUse->Before(*since))) {
      client = c.id;
      since = c.inUse;
    }
  }
  return client;
}

std::vector<std::string> Invariants::runsWith(const std::string& node, base::Time at) const {
  std::vector<std::string> out;
  const auto it = lives_.find(node);
  if (it == lives_.end()) return out;
  for (const auto& c : it->second.clients) {
    if (!at.Before(c.from) && (!c.until || at.Before(*c.until))) out.push_back(c.id);
  }
  return out;
}

std::optional<base::Time> Invariants::endedAt(const life& l, const std::string& client, base::Time at) const {
  for (const auto& c : l.clients) {
    if (c.id != client) continue;
    for (const span& s : c.ended) {
      if (!at.Before(s.from) && (!s.until || !s.until->Before(at))) return s.from;
    }
  }
  return std::nullopt;
}

void Invariants::Killed(const std::string& node, base::Time at) {
  ends_[node].push_back(at);
  Stopped(node, at);
}

void Invariants::changed(const std::string& node, base::Time at, const std::function<void(life&)>& change) {
  life& l = lives_[node];
  const bool wasLost = l.lost.has_value();
  change(l);
  if (l.lost && !wasLost) {
    if (live(current(l))) current(l).ended.push_back({at, std::nullopt});
    l.losses.push_back({at, std::nullopt});
    l.released.reset();
    l.counted.reset();
  }
  if (!l.lost && wasLost) {
    // The client it runs with is back (a client replaced meanwhile stays ended).
    std::vector<span>& ended = current(l).ended;
    if (!ended.empty() && !ended.back().until) ended.back().until = at;
    l.losses.back().until = at;
    if (!l.handledAt.empty() && !l.handledAt.back().during.until) l.handledAt.back().during.until = at;
    l.back = at;
  }
  if (lockedOut() && !lockoutFrom_) lockoutFrom_ = at;
  unsettle(at);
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
  // A daemon started again on a node that stayed up may start a new master; one that comes back
  // with its node does not (a node that was down holds no master: the storage master moved away).
  const life& l = lives_[node];
  const bool stayedUp = !l.lost && (!l.stopped || l.losses.empty() || !l.losses.back().until ||
                                    l.losses.back().until->Before(*l.stopped));
  changed(node, at, [](life& l) { l.stopped.reset(); });
  if (stayedUp) restarted_ = restarted_ ? later(*restarted_, at) : at;
}

void Invariants::unsettle(base::Time at) { unsettled_ = later(unsettled_, at); }

void Invariants::Unsettled(base::Time at) {
  unsettle(at);
  restarted_ = restarted_ ? later(*restarted_, at) : at;
}

void Invariants::LockoutThreshold(int threshold, base::Time at) {
  threshold_ = threshold;
  thresholds_.emplace_back(at, threshold);
  unsettle(at);
}

void Invariants::MasterEnded(base::Time at, const std::string& error) {
  // The stand-in's texts of what it answers in place of a request ("tqs error <code>: ..."), and
  // the master's of a watcher whose watch failed.
  static const std::set<std::string> watchers = {
      "error in heartbeat watcher", "detected error in the outbox watcher",
      "detected error in the boot timestamp watcher", "detected error in the client record watcher"};
  if (error.find("tqs error ") != std::string::npos || watchers.contains(error)) Unsettled(at);
}

void Invariants::Released(const std::string& node, base::Time at) {
  life& l = lives_[node];
  l.releases.push_back(at);
  if (l.lost && !at.Before(*l.lost) && !l.released) l.released = at;
  unjudged_.emplace_back(node, at);
}

void Invariants::Counted(const std::string& node, base::Time at) {
  life& l = lives_[node];
  // The run takes the moment of a loss once its step has returned: the master may have seen the
  // loss a moment before; a record before its last return is of a loss before.
  if (l.lost && !at.Before(l.lost->Add(-base::Second)) && (!l.back || l.back->Before(at)) && !l.counted) {
    l.counted = at;
  }
}

std::vector<std::string> Invariants::Batch(const std::vector<std::string>& nodes, base::Time at) {
  // The nodes the master had counted lost a second before, registered, not suspended: those it
  // released before count as long as they are down, as the master counts them.
  std::vector<std::string> counted;
  for (const auto& [host, l] : lives_) {
    if (l.lost && l.counted && !at.Add(-base::Second).Before(*l.counted) && !l.status.empty() &&
        l.status != "suspended") {
      counted.push_back(host);
    }
  }
  std::vector<std::string> faults;
  if (static_cast<int>(counted.size()) < threshold_) return faults;
  for (const std::string& n : nodes) {
    const auto it = lives_.find(n);
    if (std::find(counted.begin(), counted.end(), n) == counted.end() ||
        (it->second.released && it->second.released->Before(at))) {
      continue;
    }
    faults.push_back(fmt::format("{} released by a batch at {}, though the master had counted {} lost at once "
                                 "(LOCKOUT_THRESHOLD {}): a lockout was due",
                                 n, since(at), base::Join(counted, ", "), threshold_));
  }
  return faults;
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
  std::map<std::string, std::vector<base::Time>> revoked;  // by client: the ends of its revokes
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
      revoked[r.client].push_back(r.at);
    } else if (r.name == "fence" && r.event == "FENCE") {
      ends[r.node].push_back(r.at);
    }
  }
  // Whether the client's revoke ended between `since` and `e`.
  const auto revokedSince = [&](const std::string& client, base::Time since, base::Time e) {
    const auto it = revoked.find(client);
    return it != revoked.end() && std::any_of(it->second.begin(), it->second.end(), [&](base::Time r) {
             return since.Before(r) && !e.Before(r);
           });
  };
  std::vector<std::string> faults;
  for (const ScriptRecord* s : relocations) {
    const auto it = copies.find(s->resource);
    if (it == copies.end()) continue;
    for (const copy& c : it->second) {
      if (c.node == s->node || !c.since.Before(s->at)) continue;
      const auto& cut = ends[c.node];
      bool cutOff =
          std::any_of(cut.begin(), cut.end(), [&](base::Time e) { return c.since.Before(e) && !s->at.Before(e); });
      // Or a revoke ended meanwhile, by which every client the node ran with then was revoked since
      // (a node whose every client ended, in order or by a new one, runs with none: a revoke of any
      // of its clients is its cut).
      for (const auto& [client, at] : revoked) {
        if (cutOff || hostOfClient_.at(client) != c.node) continue;
        for (base::Time e : at) {
          if (!c.since.Before(e) || s->at.Before(e)) continue;
          const std::vector<std::string> with = runsWith(c.node, e);
          if (!with.empty() && std::find(with.begin(), with.end(), client) == with.end()) continue;
          if (std::all_of(with.begin(), with.end(), [&](const std::string& w) { return revokedSince(w, c.since, e); })) {
            cutOff = true;
            break;
          }
        }
      }
      if (cutOff) continue;
      faults.push_back(fmt::format(
          "resource {} relocated on {} (at {}) while it may still run on {}, {} there at {}: {} was not cut off since "
          "(neither its daemon killed, nor each storage client it runs with ({}) revoked, nor fenced)",
          s->resource, s->node, since(s->at), c.node, c.how, since(c.since), c.node,
          base::Join(runsWith(c.node, s->at), ", ")));
    }
  }
  return faults;
}

std::optional<base::Time> Invariants::Due(const std::string& node, base::Duration bound) const {
  const auto it = lives_.find(node);
  if (it == lives_.end()) return std::nullopt;
  const life& l = it->second;
  // Lost, whatever second clients of it are live: the key in use expired beside one that no record
  // names leaves the node lost, and every client of it is cut off.
  if (!l.lost || l.held || l.suspended) return std::nullopt;
  // Released before the lockout began, its crash handling goes on through it.
  const bool goesOn = l.released && lockoutFrom_ && l.released->Before(*lockoutFrom_);
  if (lockedOut() && !goesOn) return std::nullopt;
  // Cut off with its daemon running, a node is as down for the master as a crashed one.
  base::Time from = later(l.stopped ? later(*l.lost, *l.stopped) : *l.lost, unsettled_);
  if (!goesOn) from = later(from, lockoutUntil_);
  if (l.from) from = later(from, *l.from);
  return from.Add(bound);
}

std::optional<base::Time> Invariants::LockoutDue() const {
  if (!lockoutDue_ || lockoutDue_->shown || lockoutDue_->reported) return std::nullopt;
  return lockoutDue_->deadline;
}

std::optional<base::Time> Invariants::LockoutEndDue() const { return endReported_ ? std::nullopt : endDeadline_; }

std::vector<std::string> Invariants::FailedOver(const nlohmann::json& state, base::Time now, base::Duration bound,
                                                std::optional<base::Duration> lockoutBound) {
  const base::Duration lb = lockoutBound.value_or(bound);
  if (!state.is_object()) return {};
  static const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& nodes = state.contains("nodes") ? state["nodes"] : none;
  const nlohmann::json& transitions = state.contains("transition") ? state["transition"] : none;
  const auto statusOf = [&](const std::string& host) {
    const std::string& id = idOfHost_.at(host);
    return nodes.contains(id) ? nodes[id].value("status", "") : std::string();
  };
  std::vector<std::string> faults;
  // A lockout ends no sooner than the first sample that shows none.
  const bool stored = state.contains("lockout") && state["lockout"].value("type", "none") != "none";
  if (stored || lockedOut()) lockoutUntil_ = now;
  const bool wasLockout = lockout_;
  lockout_ = stored;
  if (stored && !wasLockout) {
    lockoutsBegan_.push_back({samples_.empty() ? start_ : samples_.back().first, now, lb, lastShown_});
  }
  if (stored) lastShown_ = now;
  if (lockedOut()) {
    if (!lockoutFrom_) lockoutFrom_ = now;
  } else if (!wasLockout) {
    lockoutFrom_.reset();
  }
  samples_.emplace_back(now, stored);

  // What the sample tells of each node: suspended, released ("pending"), handled.
  for (auto& [host, l] : lives_) {
    const std::string status = statusOf(host);
    l.status = status;
    const bool suspended = status == "suspended";
    if (suspended || l.suspended) l.from = now;
    l.suspended = suspended;
    if (status == "pending") {
      // A run of samples that show it "pending" is one span.
      if (!l.pending.empty() && samples_.size() > 1 && l.pending.back().until->Equal(samples_.end()[-2].first)) {
        l.pending.back().until = now;
      } else {
        l.pending.push_back({now, now});
      }
      if (l.lost && !l.released) l.released = now;
    }
    const std::string id = idOfHost_.at(host);
    l.crashClients.clear();
    if (!status.empty() && nodes[id].contains("crash_client_ids") && nodes[id]["crash_client_ids"].is_array()) {
      for (const auto& c : nodes[id]["crash_client_ids"]) {
        if (c.is_string()) l.crashClients.insert(c.get<std::string>());
      }
    }
    if (status == "ok" && l.lost && l.released && nodes[id].contains("crash_client_ids") &&
        (l.handledAt.empty() || l.handledAt.back().during.until)) {
      std::set<std::string> clients;
      for (const auto& c : nodes[id]["crash_client_ids"]) clients.insert(c.get<std::string>());
      if (clients.contains(clientAt(host, now))) l.handledAt.push_back({{now, std::nullopt}, std::move(clients)});
    }
  }

  // 5: a lockout stored ends once fewer nodes are lost than LOCKOUT_THRESHOLD (a soft one) or
  // none (any, with a threshold above 0), by the lockout bound of the last step that could change
  // that: a return, a new threshold, a new master's start (while a daemon of a node that is up is
  // stopped, no master may run).
  const std::string type = stored ? state["lockout"].value("type", "") : "";
  int counted = 0;
  bool stopped = false;
  for (const auto& [host, l] : lives_) {
    stopped = stopped || (l.stopped && !l.lost);
    if (l.status.empty() || l.status == "suspended") continue;
    counted += l.lost || l.status == "pending" || l.crashClients.contains(clientAt(host, now));
  }
  endDeadline_.reset();
  if (!stored || !((type == "soft" && counted < threshold_) || (counted == 0 && threshold_ > 0))) {
    endDue_.reset();
    if (!stored) endReported_ = false;
  } else if (!endDue_ || stopped) {
    endDue_ = now;
  }
  if (endDue_ && !endReported_) {
    base::Time from = later(*endDue_, unsettled_);
    if (restarted_) from = later(from, restarted_->Add(kMasterStart));
    endDeadline_ = from.Add(lb);
    if (now.After(*endDeadline_)) {
      endReported_ = true;
      faults.push_back(fmt::format(
          "a {} lockout still stored at {} though {} of the nodes were lost (LOCKOUT_THRESHOLD {}) from {} on: it was due "
          "to end {:.1f} s after {}, the last step that could change it",
          type, since(now), counted, threshold_, since(*endDue_), std::chrono::duration<double>(lb).count(),
          since(from)));
    }
  }

  // 5: the releases between two samples that show a lockout, once the second has come.
  std::vector<std::pair<std::string, base::Time>> waiting;
  for (const auto& [host, at] : unjudged_) {
    const auto after = std::upper_bound(samples_.begin(), samples_.end(), at,
                                        [](base::Time t, const auto& sample) { return t.Before(sample.first); });
    if (after == samples_.end()) {
      waiting.emplace_back(host, at);
      continue;
    }
    if (after == samples_.begin()) continue;
    const auto& before = after[-1];
    // Apart by less than the settling time, they show one lockout: a new one takes that long.
    if (before.second && after->second && after->first.Sub(before.first) < settle_) {
      faults.push_back(fmt::format("{} released at {} while a lockout was stored (the samples at {} and {} show it)", host,
                                   since(at), since(before.first), since(after->first)));
    }
  }
  unjudged_ = std::move(waiting);

  // 5: as many nodes lost for certain as the threshold, none released before them (but those up
  // with nothing but revoked second clients, which the master counts whatever released them): a
  // lockout is due by its deadline.
  std::set<std::string> lostNow;
  bool releasedBefore = false;
  base::Time from = unsettled_;
  for (const auto& [host, l] : lives_) {
    const std::string status = statusOf(host);
    if (!l.lost || status.empty() || status == "suspended") continue;
    lostNow.insert(host);
    releasedBefore = releasedBefore || (!revokedSecondsOnly(l) && l.released.has_value());
    from = later(from, l.from ? later(*l.lost, *l.from) : *l.lost);
  }
  if (lostNow.empty() || static_cast<int>(lostNow.size()) < threshold_) {
    lockoutDue_.reset();
  } else if (!lockoutDue_ && !releasedBefore) {
    lockoutDue_ = lockoutDue{lostNow, now};
  }
  if (lockoutDue_) {
    lockoutDue_->nodes.insert(lostNow.begin(), lostNow.end());
    lockoutDue_->shown = lockoutDue_->shown || stored;
    const bool afterStart = restarted_ && from.Before(restarted_->Add(kMasterStart));
    if (afterStart) from = restarted_->Add(kMasterStart);
    lockoutDue_->deadline = from.Add(lb);
    if (!lockoutDue_->shown && !lockoutDue_->reported && now.After(lockoutDue_->deadline)) {
      lockoutDue_->reported = true;
      faults.push_back(fmt::format(
          "no lockout: {} were lost at once (LOCKOUT_THRESHOLD {}), none of them released before, and no sample showed "
          "a lockout stored by {}, more than {:.1f} s after {}, {}",
          base::Join({lockoutDue_->nodes.begin(), lockoutDue_->nodes.end()}, ", "), threshold_, since(now),
          std::chrono::duration<double>(lb).count(), since(from),
          afterStart ? fmt::format("the time a new master's start may take after {}", since(*restarted_))
                     : "the moment as many were lost (or the last step that started the master's settling anew)"));
    }
  }

  // 3.
  for (auto& [host, l] : lives_) {
    const std::string& id = idOfHost_.at(host);
    if (!nodes.contains(id)) continue;  // not registered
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
        "than {:.1f} s after {}, the last moment the master could have been held back from it ({})",
        host, since(down), l.stopped ? "not running" : "running: cut off", statusOf(host),
        held.empty() ? "" : " with " + base::Join(held, ", "),
        coming.empty() ? "" : fmt::format(" ({} on their way to it)", base::Join(coming, ", ")), since(now),
        std::chrono::duration<double>(bound).count(), since(due->Add(-bound)),
        lockedOut() ? "released before the lockout began, its handling goes on" : "no lockout, not suspended, not held"));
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

void Invariants::Delayed(base::Duration d) { delayed_ += d; }

bool Invariants::began(const hang& h, const std::vector<ScriptRecord>& records) {
  return std::any_of(records.begin(), records.end(), [&](const ScriptRecord& r) {
    return r.kind == ScriptRecord::Kind::Start && r.node == h.node && r.name == h.script && !r.at.Before(h.from) &&
           (!h.until || r.at.Before(*h.until));
  });
}

base::Duration Invariants::Added(const std::vector<ScriptRecord>& records) const {
  base::Duration added = delayed_;
  for (const hang& h : hangs_) {
    if (began(h, records)) added += h.time;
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

bool Invariants::excused(const life& l, const std::string& client, base::Time at) const {
  const Invariants::client* c = findClient(l, client);
  // Ended in order, it runs nothing.
  if (c != nullptr && c->deleted && c->until && !at.Before(*c->until)) return true;
  // Its heartbeat ended at least the settling time before.
  if (const auto from = endedAt(l, client, at); from && !at.Add(-settle_).Before(*from)) return true;
  // The master released the node, up to `at`, while a client's heartbeat was ended: by its record,
  // or by a sample in which the node was "pending" (any moment of a run of them); with `inUse`,
  // only while the client was the one the node ran with.
  const auto inUseAt = [&](base::Time t) {
    const Invariants::client* in = nullptr;
    for (const auto& each : l.clients) {
      if (each.inUse && !t.Before(*each.inUse) && (in == nullptr || !each.inUse->Before(*in->inUse))) in = &each;
    }
    return in;
  };
  const auto releasedWhileEnded = [&](const Invariants::client& e, bool inUse) {
    for (const base::Time& r : l.releases) {
      if (!at.Before(r) && endedAt(l, e.id, r) && (!inUse || inUseAt(r) == &e)) return true;
    }
    for (const span& p : l.pending) {
      for (const span& x : e.ended) {
        const base::Time from = later(p.from, x.from);
        const base::Time until = x.until && x.until->Before(*p.until) ? *x.until : *p.until;
        if (!until.Before(from) && !at.Before(from) && (!inUse || inUseAt(from) == &e)) return true;
      }
    }
    return false;
  };
  if (c == nullptr) return false;
  if (releasedWhileEnded(*c, false)) return true;
  // A second client, which no record names, is cut off with the node when its key in use expired.
  if (c->second) {
    for (const auto& in : l.clients) {
      if (&in != c && in.inUse && releasedWhileEnded(in, true)) return true;
    }
  }
  return false;
}

std::vector<std::string> Invariants::NoFalseCrash(const std::vector<ScriptRecord>& records) const {
  std::vector<std::string> faults;
  for (const ScriptRecord& r : records) {
    if (r.kind != ScriptRecord::Kind::Start) continue;
    std::string node, client, what;
    if (r.name == "revoke" && hostOfClient_.contains(r.client)) {
      node = hostOfClient_.at(r.client);
      client = r.client;
      what = fmt::format("\"revoke\" of {}'s storage client {} started on {}", node, client, r.node);
    } else if (r.name == "fence" && r.event == "FENCE") {
      node = r.node;
      client = clientAt(node, r.at);
      what = fmt::format("\"fence\" of {} (running with storage client {}) started", node, client);
    } else {
      continue;
    }
    const auto it = lives_.find(node);
    if (it != lives_.end() && excused(it->second, client, r.at)) continue;
    faults.push_back(fmt::format("{} at {}, though {}'s heartbeat had not ended (lost and not back, or replaced) at least "
                                 "{:.1f} s before, nor had the master released {} while it was ended: a false crash",
                                 what, since(r.at), client, std::chrono::duration<double>(settle_).count(), node));
  }
  return faults;
}

std::vector<std::string> Invariants::countedAt(base::Time at,
                                                const std::map<std::string, std::vector<base::Time>>& revoked) const {
  const auto within = [&](const span& s) { return !at.Before(s.from) && (!s.until || at.Before(*s.until)); };
  std::vector<std::string> counted;
  for (const auto& [host, l] : lives_) {
    bool lost = std::any_of(l.losses.begin(), l.losses.end(), within) ||
                std::any_of(l.pending.begin(), l.pending.end(),
                            [&](const span& p) { return !at.Before(p.from) && !p.until->Before(at); });
    // Up with a client that a revoke cut off: a crash handling revoked it, and the node counts as
    // lost until a new client replaces it.
    if (const auto r = revoked.find(clientAt(host, at)); !lost && r != revoked.end()) {
      lost = std::any_of(r->second.begin(), r->second.end(), [&](base::Time e) { return !at.Before(e); });
    }
    if (lost) counted.push_back(host);
  }
  return counted;
}

std::vector<std::string> Invariants::NoFalseLockout(const std::vector<ScriptRecord>& records) const {
  std::map<std::string, std::vector<base::Time>> revoked;  // by client: the ends of its revokes that succeeded
  for (const ScriptRecord& r : records) {
    if (r.kind == ScriptRecord::Kind::End && r.name == "revoke" && r.status == 0) revoked[r.client].push_back(r.at);
  }
  std::vector<std::string> faults;
  for (const lockoutBegan& b : lockoutsBegan_) {
    // The window: after the last lockout shown before, within the lockout bound and the soft
    // lockout period of the first sample that shows this one.
    base::Time from = b.shown.Add(-(b.bound + soft_));
    if (b.after) from = later(from, *b.after);
    // The lowest threshold meanwhile, and the moments at which the count may change.
    int threshold = thresholds_.front().second;
    for (const auto& [t, value] : thresholds_) {
      if (!from.Before(t)) threshold = value;
    }
    for (const auto& [t, value] : thresholds_) {
      if (from.Before(t) && !b.shown.Before(t)) threshold = std::min(threshold, value);
    }
    std::vector<base::Time> moments = {from};
    const auto moment = [&](base::Time t) {
      if (from.Before(t) && !b.shown.Before(t)) moments.push_back(t);
    };
    for (const auto& [host, l] : lives_) {
      for (const span& s : l.losses) {
        moment(s.from);
        if (s.until) moment(*s.until);
      }
      for (const span& p : l.pending) {
        moment(p.from);
        moment(*p.until);
      }
      for (const auto& c : l.clients) {
        if (c.inUse) moment(*c.inUse);
      }
    }
    for (const auto& [client, ends] : revoked) {
      for (base::Time e : ends) moment(e);
    }
    std::sort(moments.begin(), moments.end(), [](base::Time x, base::Time y) { return x.Before(y); });
    // Nodes lost together from a moment on for the settling time, ending by the sample.
    std::vector<std::string> most;
    for (auto t = moments.begin(); t != moments.end() && !b.shown.Before(t->Add(settle_)); ++t) {
      std::vector<std::string> together = countedAt(*t, revoked);
      const auto keep = [&](base::Time u) {
        const std::vector<std::string> counted = countedAt(u, revoked);
        std::erase_if(together, [&](const std::string& n) {
          return std::find(counted.begin(), counted.end(), n) == counted.end();
        });
      };
      for (auto u = std::next(t); u != moments.end() && !t->Add(settle_).Before(*u); ++u) keep(*u);
      keep(t->Add(settle_));
      if (together.size() > most.size()) most = std::move(together);
    }
    if (static_cast<int>(most.size()) >= threshold) continue;
    faults.push_back(fmt::format(
        "a lockout without as many nodes lost: a sample at {} showed a lockout stored (none at {}), though from {} ({}) "
        "no more than {} of the nodes were lost together for {:.1f} s ({}: without a heartbeat, \"pending\", or up with a "
        "client a revoke cut off), fewer than LOCKOUT_THRESHOLD {}",
        since(b.shown), since(b.before), since(from),
        b.after && !b.after->Before(from) ? "the last sample that showed the lockout before"
                                          : fmt::format("{:.1f} s before", std::chrono::duration<double>(b.bound + soft_).count()),
        most.size(), std::chrono::duration<double>(settle_).count(), most.empty() ? "none" : base::Join(most, ", "),
        threshold));
  }
  return faults;
}

std::vector<std::string> Invariants::HandledOnce(const std::vector<ScriptRecord>& records) const {
  std::vector<std::string> faults;
  for (const auto& [host, l] : lives_) {
    for (const handled& h : l.handledAt) {
      const auto within = [&](base::Time t) {
        return t.After(h.during.from) && (!h.during.until || t.Before(*h.during.until));
      };
      const std::string shown =
          fmt::format("a sample at {} showed {} \"ok\" with its crash clients [{}], and the run kept it down",
                      since(h.during.from), host, base::Join({h.clients.begin(), h.clients.end()}, ", "));
      for (const ScriptRecord& r : records) {
        if (r.kind == ScriptRecord::Kind::Start && r.name == "revoke" && h.clients.contains(r.client) && within(r.at)) {
          faults.push_back(fmt::format("\"revoke\" of {}'s storage client {} started on {} at {}, though {}: handled again",
                                       host, r.client, r.node, since(r.at), shown));
        }
      }
      for (const base::Time& r : l.releases) {
        if (within(r)) {
          faults.push_back(fmt::format("{} released again at {} (a second reboot request), though {}: handled again", host,
                                       since(r), shown));
        }
      }
    }
  }
  return faults;
}

}  // namespace quorix::e2e
