// Faults in the middle of a crash handling (family "evacuation", chaos_run.h): orderly stops
// (SIGTERM) of a daemon, started again as the service manager restarts it, while the node's
// scripts of an evacuation hang (the HA master's while its "unregister" scripts run, an agent's
// while its "relocate" scripts run); a crashed node whose handling keeps failing (the HA master's
// "schedule" of its resources, or its "revoke") while another node crashes, which must be handled
// all the same; the HA master's write of an evacuation delayed in the store until its loop has
// ended, so that the write lands after the next loop did the evacuation again; a node cut off from
// the store with its daemon running whose "revoke" and "fence" keep failing for longer than five
// attempts of the master's crash handling take; a "schedule" script that leaves one of a crashed
// node's resources out; an agent's reads of the cluster state answered with errors while a
// relocation onto its node runs; a cluster filled with resources until the master refuses
// one, then a crash; and a lockout that begins while a released node's handling goes on.
#include <algorithm>
#include <filesystem>

#include <fmt/core.h>

#include "pkg/base/quote.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/master/store_deadline.h"
#include "tests/e2e/chaos_run.h"

namespace quorix::e2e::chaos {

// A node crashes whose handling keeps failing from then on: the HA master's "schedule" fails for
// any list holding one of its resources, or its "revoke" fails for its storage client, on every
// node (the master may move). Once the first attempt has failed another node crashes, which
// must be handled all the same; the failing node stays "pending" or its resources become broken.
// The script is mended at the heal. Once per run, while the cluster is calm.
void run::failingHandling() {
  Cluster& c = *c_;
  if (failing_ || !calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.size() < 2) return;
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  Node& a = c.node(nodes[0]);
  Node& b = c.node(nodes[1]);
  const std::set<std::string> heldA = holding(a), heldB = holding(b);
  if (heldA.empty() || heldB.empty() || !allowTwoLost()) return;
  if (masterSeeingAll({&a, &b}) == nullptr) return;
  const bool schedule = rng_() % 2 == 0;
  failing f{a.index(), schedule ? "schedule" : "revoke", {}};
  std::string prefix;
  if (schedule) {
    prefix = "if grep -qxF";
    for (const auto& id : heldA) prefix += " -e " + base::ShellQuote(id);
    prefix += " \"$RESOURCE_LIST_FILE\"; then echo \"no place for these resources\" >&2; exit 1; fi\n";
  } else {
    prefix = fmt::format("if [ \"$CLIENT_ID\" = {} ]; then echo \"cannot revoke\" >&2; exit 1; fi\n", a.clientId());
  }
  for (Node* n : c.nodes()) {
    std::string& body = bodies_[n->index()][f.script];
    f.saved[n->index()] = body;
    body = prefix + body;
    n->WriteScript(f.script, body);
  }
  failing_ = f;
  note("failing crash handling", fmt::format("{}'s {} fails from now on", a.hostname(), f.script));
  const size_t from = c.ScriptStarts().size();
  inv_->Hold(a.hostname());
  crash(a);
  // The first attempt fails.
  const bool ran = until([&] { return startedSince(from, [&](const auto& s) { return s.name == f.script; }).has_value(); },
                         30 * base::Second);
  if (!ran) {
    faults_.push_back(fmt::format("{}{}'s {} did not run within 30 s of its crash", after(), a.hostname(), f.script));
    return;
  }
  crash(b);
  nlohmann::json st;
  if (!until([&] { return handled(st = State(c), b, heldB); }, 45 * base::Second)) {
    faults_.push_back(fmt::format("{}{}, crashed while {}'s {} keeps failing, was not handled within 45 s", after(),
                                  b.hostname(), a.hostname(), f.script));
    return;
  }
  // The failing node waits for its next attempt, or its resources have become broken.
  if (nodeStatus(st, a) != "pending") {
    for (const auto& id : heldA) {
      if (!st.contains("broken") || !st["broken"].contains(id)) {
        faults_.push_back(fmt::format("{}{}, whose {} keeps failing, is \"{}\" and its resource {} is not broken", after(),
                                      a.hostname(), f.script, nodeStatus(st, a), id));
      }
    }
  }
}

// The failing script of failingHandling is mended on every node.
void run::mend() {
  for (Node* n : c_->nodes()) {
    bodies_[n->index()][failing_->script] = failing_->saved[n->index()];
    n->WriteScript(failing_->script, failing_->saved[n->index()]);
  }
  // The master's next attempt may be a retry's wait away.
  inv_->Release(c_->node(failing_->node).hostname(), base::Time::Now(), kCrashRetry);
  note("", failing_->script + " mended");
}

// A node crashes and the HA master's write of its evacuation is delayed in the store until the
// master loop that sent it has ended: the master's daemon is killed (and started again by its
// supervisor) while the write is on its way, or the write is held past the master's deadline
// for a store request, at which the loop gives it up and ends, while another node that crashed
// together with it has its crash broadcast refused by the store (then two nodes are lost at
// once). The refusal alone could not end the loop in time: its failure reaches the loop's main
// task only once that task's write has been answered. The delayed write lands after the next
// loop has done the evacuation again (its schedule picks another target, "unregister" runs
// again): it must fail as a whole. Each resource must still be relocated on one node only and
// the stored state must keep every resource once. The run holds the crashed nodes' failover
// (invariants.h, 3) while their scripts wait, but b's "unregister" is due as any crash
// handling's. While the cluster is calm; the broadcast needs four nodes or more (with three,
// both loops could only pick the same target).
void run::lateWrite() {
  Cluster& c = *c_;
  if (!calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  const bool broadcast = c.nodes().size() >= 4 && nodes.size() >= 2 && rng_() % 2 == 0;
  Node& b = c.node(nodes[0]);
  Node* a = broadcast ? &c.node(nodes[1]) : nullptr;
  const std::set<std::string> heldB = holding(b);
  if (heldB.empty() || (a && !allowTwoLost())) return;
  const std::set<std::string> heldA = a ? ResourcesOf(State(c), *a) : std::set<std::string>{};
  std::vector<const Node*> crashing = {&b};
  if (a) crashing.push_back(a);
  Node* m = masterSeeingAll(crashing);
  if (m == nullptr) return;
  // b's "unregister" waits until the delay is in place, a's "revoke" until the write is on its
  // way (then a's broadcast follows).
  const std::string hold = newFile("hold"), go = newFile("go"), once = newFile("once");
  Touch(hold);
  for (Node* n : c.nodes()) {
    n->WriteScript("unregister", fmt::format("if [ \"$SRC_NODE\" = {} ]; then {}fi\n", b.id(), WaitWhile(hold, 30)) +
                                     bodies_[n->index()]["unregister"]);
    if (a) {
      n->WriteScript("revoke", fmt::format("if [ \"$CLIENT_ID\" = {0} ] && [ ! -e {1} ]; then : > {1}; {2}fi\n",
                                           a->clientId(), base::ShellQuote(once), WaitUntil(go, 30)) +
                                   bodies_[n->index()]["revoke"]);
    }
  }
  const size_t from = c.ScriptStarts().size();
  // The hold covers the waits of the scripts only: the handling that reaches them is due.
  const base::Duration due = dueWithin();
  for (const Node* n : crashing) inv_->Hold(n->hostname());
  if (a) crash(*a);
  crash(b);
  const bool unregistering = until(
      [&] {
        const auto s = startedSince(from, [&](const auto& s) { return s.name == "unregister" && heldB.contains(s.resource); });
        return s.has_value();
      },
      due);
  if (!unregistering) {
    faults_.push_back(fmt::format("{}no unregister of {}'s resources ran within {:.0f} s of its crash", after(),
                                  b.hostname(), std::chrono::duration<double>(due).count()));
  }
  // The master's next write that starts with an inbox item is b's evacuation: the crash batch
  // and b's broadcast are written, a's broadcast waits for its revoke. The write lands once the
  // next loop (after the kill, the restarted daemon's) had time to evacuate b again.
  const std::string sender = "from=" + m->address(), key = std::string("key=") + kvclient::InboxPrefix + "/";
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(monitor::master::kStoreRequestTimeout);
  const int ms = (a ? static_cast<int>(deadline.count()) + 6000 : 5000) + static_cast<int>(rng_() % 3000);
  bool delayed = false;
  if (unregistering) {
    auto r = c.Ctl({"log", "clear"});
    if (r) r = c.Ctl({"delay", std::to_string(ms), "op=put", sender, key, "count=1"});
    if (!r) faults_.push_back(after() + r.error().text());
    delayed = static_cast<bool>(r);
  }
  std::filesystem::remove(hold);
  // The request log's line of the delayed write ("seq=<n> ...").
  std::string seq;
  if (delayed) {
    if (auto r = c.Ctl({"wait", "op=put", sender, key, "timeout=30000"})) seq = r->substr(0, r->find(' ')) + " ";
  }
  if (seq.empty()) {
    // The crash went another way (another master, a hanging script): nothing is left of the delay.
    if (delayed) (void)c.Ctl({"clear-faults"});
    note("", fmt::format("no evacuation write of {} seen", b.hostname()));
  } else if (a) {
    if (auto r = c.Ctl({"inject", "5", "op=put", sender, key, "count=1"}); !r) faults_.push_back(after() + r.error().text());
    note("late write", fmt::format("{}'s evacuation write delayed {} ms, past the master's deadline, while {}'s crash "
                                   "broadcast is refused",
                                   b.hostname(), ms, a->hostname()));
  } else {
    restart(*m, true);
    note("late write", fmt::format("{}'s evacuation write delayed {} ms while {}'s daemon is killed", b.hostname(), ms,
                                   m->hostname()));
  }
  Touch(go);
  // The delayed write is carried out, late.
  if (!seq.empty() && !until(
                          [&] {
                            const auto log = c.Ctl({"log"});
                            const size_t at = log ? log->find(seq) : std::string::npos;
                            return at != std::string::npos &&
                                   !log->substr(at, log->find('\n', at) - at).ends_with("status=pending");
                          },
                          std::chrono::milliseconds(ms) + 10 * base::Second)) {
    faults_.push_back(fmt::format("{}the delayed write was not carried out within {} ms", after(), ms + 10000));
  }
  // The crashed nodes are handled, and every node that is up has done what its inbox asked.
  if (!until(
          [&] {
            const nlohmann::json st = State(c);
            if (!handled(st, b, heldB) || (a && !handled(st, *a, heldA))) return false;
            return nodesWhere([&](int i) { return !down_[i] && !Inbox(c, c.node(i)).empty(); }).empty();
          },
          60 * base::Second)) {
    faults_.push_back(fmt::format("{}{} not handled within 60 s", after(), a ? a->hostname() + " and " + b.hostname() : b.hostname()));
  }
  for (Node* n : c.nodes()) {
    n->WriteScript("unregister", bodies_[n->index()]["unregister"]);
    if (a) n->WriteScript("revoke", bodies_[n->index()]["revoke"]);
  }
  for (const Node* n : crashing) inv_->Release(n->hostname(), base::Time::Now());
}

// A node is cut off from the store while its daemon runs on, and neither the HA master's
// "revoke" of its storage client nor its own "fence" succeeds for longer than the five attempts
// of the master's crash handling take (about a minute) after which it gives up a node whose
// handling keeps failing. Nothing has cut the node off, so it may still run its resources: they
// must stay where they are, and `cleanup-broken` must not place them elsewhere (the run holds its
// failover meanwhile, invariants.h, 3). The scripts are mended afterwards; the node stays cut off
// until it is let in again, and as any node cut off it must be failed over, now within the bound
// of the mend plus the master's longest wait before its next attempt. Once per run, while the
// cluster is calm; it costs about a minute.
void run::cutOffUnfenced() {
  Cluster& c = *c_;
  if (unfenced_ || !calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  Node& n = c.node(pick(nodes));
  const std::set<std::string> held = holding(n);
  if (held.empty() || masterSeeingAll({&n}) == nullptr) return;
  unfenced_ = true;
  const std::string revoke =
      fmt::format("if [ \"$CLIENT_ID\" = {} ]; then echo \"cannot revoke\" >&2; exit 1; fi\n", n.clientId());
  for (Node* m : c.nodes()) m->WriteScript("revoke", revoke + bodies_[m->index()]["revoke"]);
  fenceFails(n);
  const base::Time from = base::Time::Now();
  // Down for the master, it is not failed over while its revoke fails (invariants.h, 3).
  inv_->Hold(n.hostname());
  cut(n);
  note("cut-off node neither revoked nor fenced",
       fmt::format("{} cut off with its daemon running, its revoke and fence failing", n.hostname()));
  // One "revoke" per attempt of the master.
  const auto attempts = [&] {
    int failed = 0;
    for (const harness::ScriptRecord& r : c.ScriptRecords()) {
      failed += r.kind == harness::ScriptRecord::Kind::End && r.name == "revoke" && r.client == n.clientId() &&
                r.status != 0 && !r.at.Before(from);
    }
    return failed;
  };
  nlohmann::json st;
  const auto stays = [&] {
    st = State(c);
    const std::set<std::string> now = ResourcesOf(st, n);
    return nodeStatus(st, n) == "pending" && std::includes(now.begin(), now.end(), held.begin(), held.end());
  };
  if (!until([&] { return attempts() >= kGiveUpAttempts; }, 120 * base::Second)) {
    faults_.push_back(fmt::format("{}the crash handling of {} was tried {} times within 120 s of its cut", after(),
                                  n.hostname(), attempts()));
  } else if (until([&] { return !stays(); }, 10 * base::Second)) {
    // Given up on, the node would be "ok" at once, its resources broken.
    faults_.push_back(fmt::format("{}{}, cut off with its daemon running and neither revoked nor fenced, is \"{}\" with "
                                  "resources [{}] after {} failed attempts (it held {})",
                                  after(), n.hostname(), nodeStatus(st, n), joined(ResourcesOf(st, n)),
                                  attempts(), joined(held)));
  } else {
    note("", fmt::format("{} is still \"pending\" with its resources after {} failed attempts", n.hostname(), attempts()));
  }
  // The operator places the broken resources: none of the node's may go anywhere.
  if (st.contains("broken") && !st["broken"].empty()) {
    if (auto err = tool(c.node(master_), {"cleanup-broken"}, [&] { return noneBroken(); });
        !err.empty()) {
      faults_.push_back(after() + err);
    } else {
      note("", "cleanup-broken");
      until([&] { return State(c).value("transition", nlohmann::json::object()).empty(); }, 30 * base::Second);
    }
  }
  for (Node* m : c.nodes()) m->WriteScript("revoke", bodies_[m->index()]["revoke"]);
  fenceMended(n);
  // The master tries its handling again at the longest wait: then its resources move.
  inv_->Release(n.hostname(), base::Time::Now(), kCrashRetry);
  note("", n.hostname() + "'s revoke and fence mended");
}

// A node crashes while the "schedule" script (on every node) leaves one of its resources out:
// named neither for a move nor as broken. The resource must become broken, not leave the
// cluster state; with the script mended, `cleanup-broken` places it. While the cluster is calm.
void run::scheduleLeavesOneOut() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  const std::set<std::string>& held = v->held;
  const std::string left = *std::next(held.begin(), static_cast<long>(rng_() % held.size()));
  // Its lines ("move <node> <id>", "broken no <id>") are dropped from what the script prints.
  for (Node* m : c.nodes()) {
    m->WriteScript("schedule", "(\n" + bodies_[m->index()]["schedule"] + ") | awk -v id=" + base::ShellQuote(left) +
                                   " '$3 != id'\n");
  }
  crash(n);
  note("schedule leaving a resource out", fmt::format("the schedule leaves out {} of {}", left, n.hostname()));
  std::optional<proto::ClusterState> st;
  const bool handledInTime = until([&] { return handled(State(c), n, held); }, 60 * base::Second);
  for (Node* m : c.nodes()) m->WriteScript("schedule", bodies_[m->index()]["schedule"]);
  note("", "schedule mended");
  if (!handledInTime) {
    faults_.push_back(fmt::format("{}{} was not handled within 60 s", after(), n.hostname()));
    return;
  }
  if (!(st = loadState())) return;
  const auto broken = st->Broken.find(left);
  if (broken == st->Broken.end() || !broken->second.Broken ||
      broken->second.Broken->Msg.find("did not name") == std::string::npos) {
    faults_.push_back(fmt::format("{}{}, left out by the schedule, is not broken for it", after(), left));
    return;
  }
  if (auto err = tool(c.node(master_), {"cleanup-broken"}, [&] { return noneBroken(); });
        !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  note("", "cleanup-broken");
  // Placed on a node, or broken again for another reason (its relocation failed, no candidate).
  const bool placed = until(
      [&] {
        st = loadState();
        if (!st) return true;
        for (const auto& [id, node] : st->Nodes) {
          if (node.Resources.contains(left)) return true;
        }
        const auto b = st->Broken.find(left);
        return b != st->Broken.end() && b->second.Broken && b->second.Broken->Msg.find("did not name") == std::string::npos;
      },
      60 * base::Second);
  if (!placed) {
    faults_.push_back(fmt::format("{}{} was not placed by cleanup-broken within 60 s", after(), left));
  }
}

// A node's agent has its reads of the cluster state answered with errors while a relocation
// onto the node runs. A node crashes and every "schedule" sends its resources to t, whose first
// "relocate" waits until the run lets it go; once it runs, the store answers t's next 3 to 6
// reads of the cluster state with an error that needs no new client (ErrUnavail). Drawn: the
// errors meet the reads for that request's reply once its "relocate" goes on, or the read before
// the relocation of a second request to t, that of another node that crashes while the first
// "relocate" still waits (which goes on once the second request's resources arrived). Every
// resource must arrive on t, relocated there once, and no "relocate" on t may be ended by
// another request's read (each run ends by itself, with success). Pending faults of the store
// are cleared first, so that nothing else makes t's daemon start anew. While the cluster is calm.
void run::agentReadsFail() {
  Cluster& c = *c_;
  if (!calm()) return;
  const std::vector<int> targets = relocationTargets();
  if (targets.empty()) return;
  Node& t = c.node(pick(targets));
  std::vector<int> nodes = followers();
  std::erase(nodes, t.index());
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  const bool second = nodes.size() >= 2 && rng_() % 2 == 0;
  if (nodes.empty() || (second && !allowTwoLost())) return;
  Node& a = c.node(nodes[0]);
  Node* b = second ? &c.node(nodes[1]) : nullptr;
  const std::set<std::string> heldA = holding(a);
  const std::set<std::string> heldB = b ? holding(*b) : std::set<std::string>{};
  if (heldA.empty() || (b && heldB.empty())) return;
  std::vector<const Node*> crashing = {&a};
  if (b) crashing.push_back(b);
  if (masterSeeingAll(crashing) == nullptr) return;
  if (!ctl({"clear-faults"})) return;
  scheduleTo(t);
  const std::string go = newFile("go"), once = newFile("once");
  t.WriteScript("relocate", FirstRunWaits(once, go) + bodies_[t.index()]["relocate"]);
  const size_t from = c.ScriptRecords().size(), retries = logged(t, "read of an inbox request failed, trying again");
  const base::Duration due = dueWithin();
  crash(a);
  const bool waiting = until(
      [&] {
        const std::vector<harness::ScriptRecord> records = c.ScriptRecords();
        return std::any_of(records.begin() + static_cast<long>(from), records.end(), [&](const harness::ScriptRecord& r) {
          return r.kind == harness::ScriptRecord::Kind::Start && r.name == "relocate" && r.node == t.hostname();
        });
      },
      due);
  const int errors = 3 + static_cast<int>(rng_() % 4);
  if (waiting) {
    const std::vector<std::string> inject = {"inject", "34", "op=get", std::string("key=") + kvclient::StateKey,
                                             "from=" + t.address(), "count=" + std::to_string(errors)};
    if (auto r = c.Ctl(inject); !r) faults_.push_back(after() + r.error().text());
  }
  std::set<std::string> all = heldA;
  if (b) {
    crash(*b);
    all.insert(heldB.begin(), heldB.end());
    if (waiting && !until([&] { return arrived(State(c), t, heldB); }, 60 * base::Second)) {
      faults_.push_back(fmt::format("{}{}'s resources [{}] did not arrive on {} within 60 s while its reads of the "
                                    "cluster state failed",
                                    after(), b->hostname(), joined(heldB), t.hostname()));
    }
  }
  Touch(go);
  const bool allArrived = until([&] { return arrived(State(c), t, all); }, 60 * base::Second);
  const size_t failedReads = logged(t, "read of an inbox request failed, trying again") - retries;
  note(waiting ? "agent reads failing while a relocation runs" : "",
       fmt::format("{}'s reads of the cluster state fail {} times while its relocate of {}'s resources {}: {} "
                   "retried",
                   t.hostname(), errors, a.hostname(), b ? "waits and " + b->hostname() + " crashes" : "goes on",
                   failedReads));
  (void)c.Ctl({"clear-faults"});
  restoreSchedule();
  t.WriteScript("relocate", bodies_[t.index()]["relocate"]);
  if (!waiting) {
    faults_.push_back(fmt::format("{}no relocate ran on {} within {:.0f} s of {}'s crash", after(), t.hostname(),
                                  std::chrono::duration<double>(due).count(), a.hostname()));
    return;
  }
  if (!allArrived) {
    const nlohmann::json st = State(c);
    faults_.push_back(fmt::format("{}resources [{}] did not arrive on {} within 60 s (it holds [{}])", after(), joined(all),
                                  t.hostname(), joined(ResourcesOf(st, t))));
    return;
  }
  // Each resource relocated once on t, by a run that ended by itself with success.
  const std::vector<harness::ScriptRecord> records = c.ScriptRecords();
  std::map<std::string, int> runs;
  for (size_t i = from; i < records.size(); ++i) {
    const harness::ScriptRecord& r = records[i];
    if (r.kind != harness::ScriptRecord::Kind::Start || r.name != "relocate" || r.node != t.hostname()) continue;
    ++runs[r.resource];
    const bool ended = std::any_of(records.begin() + static_cast<long>(i), records.end(), [&](const harness::ScriptRecord& e) {
      return e.kind == harness::ScriptRecord::Kind::End && e.node == r.node && e.pid == r.pid && e.status == 0;
    });
    if (!ended) {
      faults_.push_back(fmt::format("{}the relocate of {} on {} did not end by itself with success (killed, or failed)",
                                    after(), r.resource, t.hostname()));
    }
  }
  for (const auto& id : all) {
    if (runs[id] != 1) {
      faults_.push_back(fmt::format("{}{} was relocated on {} {} times", after(), id, t.hostname(), runs[id]));
    }
  }
}

// Fills the cluster with new resources (paths of 1,000 to 2,000 characters, on random nodes)
// until the HA master refuses one, then crashes a node that holds resources: it must be handled.
void run::fillThenCrash() {
  Cluster& c = *c_;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int accepted = 0;
  for (bool refused = false; !refused;) {
    std::string path = "/data/";
    for (size_t i = 0, n = 1000 + rng_() % 1000; i < n; ++i) path += kChars[rng_() % (sizeof kChars - 1)];
    const Node& n = c.node(1 + static_cast<int>(rng_() % c.nodes().size()));
    const std::string id = fmt::format("res-{}", added_ + 1);
    const base::Time at = base::Time::Now();
    const harness::CommandResult r = n.Tool({"add", id, "--path", path});
    refused = r.status == 11;
    if (r.status == 0 && accepted < 1000) {
      expected_.insert(id);
      inv_->Added(id, n.hostname(), at);
      ++added_;
      ++accepted;
    } else if (!refused) {
      faults_.push_back(fmt::format("filling the cluster: {} on {} ended with status {} after {} resources were added: {}{}",
                                    CommandText({"add", id}), n.hostname(), r.status, accepted, r.out, r.err));
      return;
    }
  }
  std::vector<int> nodes = followers();
  const nlohmann::json st = State(c);
  std::erase_if(nodes, [&](int i) { return ResourcesOf(st, c.node(i)).empty(); });
  if (nodes.empty()) return;
  Node& n = c.node(pick(nodes));
  const std::set<std::string> held = ResourcesOf(st, n);
  if (masterSeeingAll({&n}) == nullptr) return;
  note("cluster filled, then a crash", fmt::format("{} resources added until the next was refused", accepted));
  crash(n);
  if (!until([&] { return handled(State(c), n, held); }, 45 * base::Second)) {
    faults_.push_back(fmt::format("{}{} was not handled within 45 s", after(), n.hostname()));
  }
}

// A node that holds resources crashes while the script hangs on every other node. The first
// node that runs it (the HA master for "unregister", the target of the evacuation for
// "relocate") has its daemon stopped with SIGTERM while the script hangs, and started again, as
// the service manager restarts a service; the other nodes get their script back as it was. Only
// while every node is up and connected: the master would lock out a second crashed node. The
// script is due: one that does not run within dueWithin() of the crash is a fault.
void run::stopWhileRunning(const std::string& script, const std::string& kind) {
  Cluster& c = *c_;
  if (!nodesWhere([&](int i) { return down_[i] || cut_[i]; }).empty()) return;
  const nlohmann::json st = State(c);
  if (st.contains("lockout") && st["lockout"].value("type", "none") != "none") return;
  const auto holders = nodesWhere([&](int i) { return i != master_ && !ResourcesOf(st, c.node(i)).empty(); });
  if (holders.empty()) return;
  Node& crashed = c.node(pick(holders));
  Node* master = nullptr;
  if (!until([&] { return (master = masterSeeing(crashed)) != nullptr && master != &crashed; }, 30 * base::Second)) return;
  std::vector<Node*> armed;
  for (Node* n : c.nodes()) {
    if (n != &crashed) armed.push_back(n);
  }
  const base::Duration due = dueWithin();
  const int seconds = 5 + static_cast<int>(rng_() % 11);
  for (Node* n : armed) hang(*n, script, seconds);
  const size_t before = c.ScriptStarts().size();
  crash(crashed);
  Node* runner = nullptr;
  until(
      [&] {
        const auto starts = c.ScriptStarts();
        for (size_t i = before; i < starts.size() && !runner; ++i) {
          for (Node* n : armed) {
            if (starts[i].name == script && starts[i].node == n->hostname()) runner = n;
          }
        }
        return runner != nullptr;
      },
      due);
  for (Node* n : armed) {
    if (n == runner) continue;
    n->WriteScript(script, bodies_[n->index()][script]);
    inv_->Unhang(n->hostname(), script, base::Time::Now());
  }
  if (runner == nullptr) {
    faults_.push_back(fmt::format("{}no {} of {}'s resources ran within {:.0f} s of its crash", after(), script,
                                  crashed.hostname(), std::chrono::duration<double>(due).count()));
    return;
  }
  inv_->Stopped(runner->hostname(), base::Time::Now());
  const int status = runner->StopDaemon();
  if (status < 0) {
    faults_.push_back(fmt::format("after [{} crashes]: {}'s daemon did not end within 30 s of SIGTERM", crashed.hostname(),
                                  runner->hostname()));
  }
  runner->StartDaemon();
  inv_->Started(runner->hostname(), base::Time::Now());
  note(kind, fmt::format("{} stopped while {} runs (exit status {}) and started again", runner->hostname(), script, status));
}

// A node that holds resources crashes while "node_crash" hangs for a while (10 to 15 s) on the
// node of the HA master that has seen it; once the master has released it (its "node_crash" has
// begun), another node crashes, and with the first one still down the master counts two: a
// lockout (LOCKOUT_THRESHOLD 2). The first node's crash handling goes on through the lockout: it
// must be failed over within the bound (the hang counted), while the second waits for the
// lockout to end (invariants.h, 3). Then both return. While the cluster is calm and the
// threshold is 2.
void run::lockoutAfterRelease() {
  Cluster& c = *c_;
  if (threshold_ != 2 || !calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.size() < 2) return;
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  Node& a = c.node(nodes[0]);
  Node& b = c.node(nodes[1]);
  const std::set<std::string> held = holding(a);
  Node* m = held.empty() ? nullptr : masterSeeingAll({&a, &b});
  if (m == nullptr) return;
  const int seconds = 10 + static_cast<int>(rng_() % 6);
  const size_t from = c.ScriptStarts().size();
  const base::Duration due = dueWithin();
  hang(*m, "node_crash", seconds);
  crash(a);
  const bool released = until(
      [&] {
        return startedSince(from, [&](const auto& s) { return s.name == "node_crash" && s.node == m->hostname(); })
            .has_value();
      },
      due);
  if (!released) {
    faults_.push_back(fmt::format("{}no node_crash of {}'s crash handling ran on {} within {:.0f} s of its crash", after(),
                                  a.hostname(), m->hostname(), std::chrono::duration<double>(due).count()));
    return;
  }
  crash(b);
  note("lockout after a release",
       fmt::format("{} crashes while its node_crash hangs {} s on {}, then {} crashes: a lockout", a.hostname(), seconds,
                   m->hostname(), b.hostname()));
  failedOver({a.index()});
  returns(b);
  returns(a);
}

}  // namespace quorix::e2e::chaos
