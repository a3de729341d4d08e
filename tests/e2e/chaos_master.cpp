// Faults of what a master knows of a node (family "master", chaos_run.h): a crashed node whose
// "revoke" fails until it is back with a new storage client while it is "pending"; a node
// suspended, killed and resumed (also with the daemon of the HA master's node restarted between);
// a node killed and suspended within the master's settling time, then resumed; the daemon of the
// HA master's node restarted after the master saw a node's loss (within the settling time, or in a
// lockout); the HA master's heartbeat watcher failing right after it saw a node's loss; and a
// node's storage mounted anew without a reboot under a suspension (a new storage client), later
// crashed or cut off while the master node's daemon restarts. The new master, or the new watcher,
// never saw those nodes' heartbeats (or the client they run with): the nodes must be failed over
// all the same, with the client they run with cut off first. Then the client record of the
// master's node written over with a value that does not decode, then a crash; a node with a
// second storage client cut off, that client's key expired first; a node's storage mounted anew
// without a suspension, the new heartbeat before the mount shows its client, then another
// node's crash; a node cut off and let in again while its batch waits for the master's busy main
// task; a crashed node handled with its second storage client, back with that revoked client
// alone, then another node's crash (a lockout); a handled node kept down while the master
// node's daemon restarts; the cluster state written over with a value that does not decode while
// the master runs; a node's key in use that expires beside a live second client (lost) or ends in
// order (up), then another node's crash; an expired second client followed by nine that end in
// order, then a cut; and LOCKOUT_THRESHOLD changed during a soft or a hard lockout.
#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "pkg/base/quote.h"
#include "pkg/quorix/kvclient/keys.h"
#include "tests/e2e/chaos_run.h"

namespace quorix::e2e::chaos {

// A node crashes whose "revoke" fails (on every node, for its storage client) until it is back
// with a new storage client while it is "pending", as after a reboot: the client that "revoke"
// cuts off is the old one, which a reboot does not bring back. Drawn: its daemon runs again at
// once (its boot recorded with the new client), or only after its crash handling has ended, so
// that the master's look-up at that end finds a live heartbeat of another client than the one
// revoked and no boot record that names it. With "revoke" mended, the node is evacuated and
// "ok", and then counts as crashed no more: it is not handled a second time ("revoke" of none
// of its clients starts again), and another node that crashes alone must be handled, with
// LOCKOUT_THRESHOLD 2, not locked out. While the cluster is calm and the threshold is 2.
void run::backWhilePending() {
  Cluster& c = *c_;
  const std::optional<victims> v = calmFollowerPairWithResources();
  if (!v) return;
  Node& a = v->a;
  Node& b = v->b;
  const std::set<std::string>& heldA = v->heldA;
  const std::set<std::string>& heldB = v->heldB;
  const bool daemonLater = rng_() % 2 == 0;
  const std::string oldClient = a.clientId();
  const std::string failing =
      fmt::format("if [ \"$CLIENT_ID\" = {} ]; then echo \"cannot revoke\" >&2; exit 1; fi\n", oldClient);
  for (Node* n : c.nodes()) n->WriteScript("revoke", failing + bodies_[n->index()]["revoke"]);
  const base::Time from = base::Time::Now();
  inv_->Hold(a.hostname());
  crash(a);
  note(daemonLater ? "back while pending, daemon later" : "back while pending",
       fmt::format("{}'s revoke fails until it is back{}", a.hostname(),
                   daemonLater ? " (its daemon started only once it is handled)" : ""));
  const bool failed = until(
      [&] {
        for (const harness::ScriptRecord& r : c.ScriptRecords()) {
          if (r.kind == harness::ScriptRecord::Kind::End && r.name == "revoke" && r.client == oldClient &&
              r.status != 0 && !r.at.Before(from)) {
            return true;
          }
        }
        return false;
      },
      30 * base::Second);
  if (failed) {
    // The node is back with a new storage client; the master sees its heartbeat while the node
    // is "pending".
    inv_->NewClient(a.hostname(), a.NewClient(), base::Time::Now());
    if (daemonLater) {
      ClearRuntime(a);
      a.HeartbeatStart(kTTL);
      inv_->HeartbeatBack(a.hostname(), base::Time::Now());
    } else {
      comeBack(a);
    }
    const bool seen = until(
        [&] {
          for (int i : nodesWhere([&](int i) { return !down_[i] && !cut_[i]; })) {
            for (const auto& r : c.node(i).Log()) {
              if (r.is_object() && r.value("msg", "") == "ignore heartbeat event for a node with a non OK status" &&
                  r.contains("event") && r["event"].value("NodeId", "") == a.id() &&
                  r["event"].value("Status", 0) == 1) {
                return true;
              }
            }
          }
          return false;
        },
        30 * base::Second);
    note("", fmt::format("{}'s new storage client is live{}", a.hostname(), seen ? " while it is pending" : ""));
  } else {
    faults_.push_back(fmt::format("{}{}'s revoke did not fail within 30 s of its crash", after(), a.hostname()));
  }
  for (Node* n : c.nodes()) n->WriteScript("revoke", bodies_[n->index()]["revoke"]);
  inv_->Release(a.hostname(), base::Time::Now());
  note("", "revoke mended");
  if (!failed) return;
  const bool handledA = until([&] { return handled(State(c), a, heldA); }, 60 * base::Second);
  const base::Time handledAt = base::Time::Now();
  if (daemonLater) {
    a.StartDaemon();
    inv_->Started(a.hostname(), base::Time::Now());
    down_[a.index()] = false;
    note("", a.hostname() + "'s daemon starts");
  }
  if (!handledA) {
    faults_.push_back(fmt::format("{}{} was not handled within 60 s of its revoke mended", after(), a.hostname()));
    return;
  }
  crash(b);
  nlohmann::json st;
  if (!until([&] { return handled(st = State(c), b, heldB); }, 45 * base::Second)) {
    faults_.push_back(fmt::format("{}{}, crashed alone after {} was handled with a new client live, was not handled "
                                  "within 45 s (lockout {})",
                                  after(), b.hostname(), a.hostname(),
                                  st.value("lockout", nlohmann::json::object()).value("type", "none")));
  }
  // Handled once: its crash handling revoked the old client, and nothing since.
  for (const harness::ScriptRecord& r : c.ScriptRecords()) {
    if (r.kind == harness::ScriptRecord::Kind::Start && r.name == "revoke" && r.at.After(handledAt) &&
        (r.client == oldClient || r.client == a.clientId())) {
      faults_.push_back(fmt::format("{}{}, handled with its new client {} live, is handled again: \"revoke\" of {} "
                                    "started on {}",
                                    after(), a.hostname(), a.clientId(), r.client, r.node));
      break;
    }
  }
}

// The node is resumed (its token "chaos" taken back) with the tool on the storage master's node,
// and must then be failed over: it is down, and neither the suspend nor the resume may leave its
// resources on it.
void run::resumeDown(Node& n, const std::set<std::string>& held) {
  Cluster& c = *c_;
  if (auto err = tool(c.node(master_), {"resume", "--node-id", n.id(), "--token", "chaos"},
                      [&] { return nodeStatus(State(c), n) != "suspended"; });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  if (!until([&] { return handled(State(c), n, held); }, 45 * base::Second)) {
    const nlohmann::json st = State(c);
    faults_.push_back(fmt::format("{}{}, down when it was resumed, is \"{}\" with resources [{}] 45 s later", after(),
                                  n.hostname(), nodeStatus(st, n), joined(ResourcesOf(st, n))));
  }
}

// A node that holds resources is suspended (as for maintenance), dies, and is resumed: it must
// be failed over as any crashed node. With `restartMaster`, the daemon of the HA master's node is
// killed or stopped and started again (drawn) between the loss and the resume: the master that
// resumes the node never saw its heartbeat. While the cluster is calm.
void run::suspendedDies(bool restartMaster) {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  const std::set<std::string>& held = v->held;
  Node* m = &v->master;
  bool refused = false;
  if (auto err = growing(c.node(master_), {"suspend", "--node-id", n.id(), "--token", "chaos"}, refused, nullptr,
                         [&] { return nodeStatus(State(c), n) == "suspended"; });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  if (refused) {
    note("", fmt::format("{}'s suspend refused: too little room for crash handling", n.hostname()));
    return;
  }
  crash(n);
  if (!restartMaster) note("suspended node dies", fmt::format("{} suspended, then crashes", n.hostname()));
  // The master has seen the loss (and left it alone, the node being suspended).
  until([&] { return logged(*m, "ignore heartbeat event for a node with a non OK status", &n) > 0 ||
                     !m->Running(); },
        10 * base::Second);
  if (restartMaster) {
    const bool kill = rng_() % 2 == 0;
    restart(*m, kill);
    note("suspended node dies, master restarted",
         fmt::format("{} suspended, then crashes; {}'s daemon {} before the resume", n.hostname(), m->hostname(),
                     kill ? "killed" : "stopped and started"));
    masterAgain(*m);
  }
  resumeDown(n, held);
}

// A node that holds resources dies, and is suspended as soon as the HA master has seen its loss,
// within the settling time before the master takes it for crashed; then it is resumed and must
// be failed over. The suspend request is written into the master node's outbox directly (the
// tool may take longer than the settling time). A node that the master took for crashed first
// is handled as such. While the cluster is calm.
void run::diesThenSuspended() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  const std::set<std::string>& held = v->held;
  Node* m = &v->master;
  const std::optional<proto::ClusterState> st = loadState();
  if (!st) return;
  const size_t before = logged(*m, "heartbeat expired", &n);
  crash(n);
  if (!until([&] { return logged(*m, "heartbeat expired", &n) > before; }, 10 * base::Second)) {
    note("", fmt::format("{}'s crash: the master did not log the loss within 10 s", n.hostname()));
    return;
  }
  const size_t refusals = small_ ? roomRefusals() : 0;
  proto::OutboxMessage msg;
  msg.Capabilities = proto::CurrentCapabilities().Intersection(st->Capabilities);
  msg.Type = proto::OutboxMsgNodeSuspend;
  msg.Data.NodeSuspend = proto::NodeSuspend{n.id(), {proto::SuspendToken{"chaos", ""}}};
  if (auto err = putOutbox(*m, msg); !err.empty()) {
    faults_.push_back(err);
    return;
  }
  if (!until([&] { return Outbox(c, *m).empty(); }, 30 * base::Second)) {
    faults_.push_back(fmt::format("{}the suspend request of {} was not answered within 30 s", after(), n.hostname()));
    return;
  }
  if (nodeStatus(State(c), n) != "suspended") {
    note("", fmt::format("{} crashes; its suspend {}", n.hostname(),
                         small_ && roomRefusals() > refusals ? "was refused: too little room for crash handling"
                                                             : "came after the master took it for crashed"));
    return;
  }
  note("node suspended while its loss settles",
       fmt::format("{} crashes and is suspended within the settling time", n.hostname()));
  resumeDown(n, held);
}

// A node that holds resources crashes, and the daemon of the HA master's node is killed (its
// supervisor starts it again) or stopped in order with SIGTERM and started again, as the service
// manager restarts it, after the master has seen the loss and before it took the node for
// crashed: within the settling time, or, in a lockout (two nodes crashed while
// LOCKOUT_THRESHOLD is 2), once the lockout is stored. The master that starts then has never
// seen the node's heartbeat, which is gone: it must take the loss for one all the same, within
// the lockout while that holds. In a lockout, the other node returns once the master runs
// again. The node must be failed over (invariant 3 decides when). While the cluster is calm.
void run::masterRestartAfterLoss() {
  Cluster& c = *c_;
  if (!calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  const bool lockout = threshold_ == 2 && nodes.size() >= 2 && rng_() % 2 == 0;
  const bool kill = rng_() % 2 == 0;
  Node& n = c.node(nodes[0]);
  Node* other = lockout ? &c.node(nodes[1]) : nullptr;
  const std::set<std::string> held = holding(n);
  if (held.empty()) return;
  std::vector<const Node*> crashing = {&n};
  if (other) crashing.push_back(other);
  Node* m = masterSeeingAll(crashing);
  if (m == nullptr) return;
  const size_t losses = logged(*m, "heartbeat expired", &n), crashes = logged(*m, "node crash", &n);
  if (other) crash(*other);
  crash(n);
  // In a lockout: until a sample shows it stored, or its deadline has passed (check() reports it).
  const auto stored = [&] {
    const nlohmann::json st = State(c);
    return st.contains("lockout") && st["lockout"].value("type", "none") != "none";
  };
  if (lockout) lockoutShownOrOverdue();
  const bool seen = lockout ? stored()
                            : until([&] { return logged(*m, "heartbeat expired", &n) > losses; }, 10 * base::Second);
  if (!seen) {
    note("", lockout ? "no lockout stored by its deadline"
                     : fmt::format("{}'s loss not seen by the master within 10 s", n.hostname()));
  } else {
    restart(*m, kill);
    // Taken for crashed before the restart, the node shows nothing of a new master's start.
    const bool before = logged(*m, "node crash", &n) > crashes;
    const std::string when =
        lockout ? fmt::format("while {} and {} are locked out", n.hostname(), other->hostname())
                : fmt::format("while {}'s loss settles{}", n.hostname(), before ? " (too late: it was taken for crashed)" : "");
    note(lockout ? "master restart in a lockout" : "master restart while a loss settles",
         fmt::format("{}'s daemon {} {}", m->hostname(), kill ? "killed" : "stopped and started", when));
    masterAgain(*m);
  }
  if (other) returns(*other);
  failedOver({n.index()});
}

// A node that holds resources crashes, and the HA master's heartbeat watcher fails at once
// after it has seen the loss: the store answers its next watch request with an error that ends
// the watch (the stand-in's code 1). The master is started anew with a new watcher, which has
// never seen the node's heartbeat, and must fail the node over all the same (invariant 3). While
// the cluster is calm.
void run::watcherFailsAfterLoss() {
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  Node* m = &v->master;
  const size_t before = m->Log().size();
  // The watch of every node's heartbeat, not the one of the node's own.
  const std::string prefix = kvclient::HeartbeatPrefix;
  std::string end = prefix;
  ++end.back();
  const std::vector<std::string> inject = {"inject", "1", "op=watch", "key=" + prefix, "end=" + end, "from=" + m->address(),
                                           "count=1"};
  if (!ctl(inject)) return;
  crash(n);
  // The master loop is started anew with a new watcher; where its records stand against the loss
  // tells whether the watcher failed after it and before the node was taken for crashed.
  std::string outcome = "no watcher failure within 15 s";
  until(
      [&] {
        const std::vector<nlohmann::json> log = m->Log();
        bool lost = false, crashed = false;
        for (size_t i = before; i < log.size(); ++i) {
          const nlohmann::json& r = log[i];
          if (!r.is_object()) continue;
          const std::string msg = r.value("msg", "");
          const bool mine = r.value("node_id", "") == n.id();
          if (msg == "heartbeat expired" && mine) {
            lost = true;
          } else if (msg == "node crash" && mine) {
            crashed = true;
          } else if (msg == "restarting master loop with a new heartbeat watcher") {
            outcome = crashed ? "the watcher failed after the node was taken for crashed"
                      : lost  ? ""
                              : "the watcher failed before the loss";
            return true;
          }
        }
        return false;
      },
      15 * base::Second);
  note(outcome.empty() ? "master watcher failure while a loss settles" : "",
       fmt::format("{}'s heartbeat watcher fails {}", m->hostname(),
                   outcome.empty() ? fmt::format("while {}'s loss settles", n.hostname()) : "(" + outcome + ")"));
  failedOver({n.index()});
}

// A node that holds resources has its storage mounted anew without a reboot, as README advises
// for maintenance of the storage: it is suspended, its storage client ends in order (its
// heartbeat key deleted), a new client starts (the mount names it, its heartbeat is kept) and the
// node's daemon follows it, and the node is resumed. Later the daemon of the HA master's node
// stops (killed, or stopped in order), the node crashes or is cut off from the store (drawn; cut
// off, its daemon and resources go on and its own "fence" fails), and once its heartbeat key is
// gone the master node's daemon starts again: the new master never saw the new client's
// heartbeat, and the node's boot record still names the client of its boot. Whatever the master
// revokes, the node's resources may start elsewhere only once the client it runs with was cut
// off (invariant 2: a revoke of the old client cuts nothing off), and a crashed node must be
// failed over within the bound. While the cluster is calm.
void run::remount() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  Node& m = v->master;
  bool refused = false;
  if (auto err = growing(c.node(master_), {"suspend", "--node-id", n.id(), "--token", "chaos"}, refused, nullptr,
                         [&] { return nodeStatus(State(c), n) == "suspended"; });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  if (refused) {
    note("", fmt::format("{}'s suspend refused: too little room for crash handling", n.hostname()));
    return;
  }
  // The storage is unmounted: its client ends in order, its key deleted. Then it is mounted with
  // a new client, whose heartbeat the node's daemon follows.
  const std::string old = n.clientId();
  const auto key = [&](const std::string& client) { return HeartbeatKeyOf(n, client); };
  n.HeartbeatStop();
  if (!ctl({"delete", key(old)})) return;
  inv_->HeartbeatLost(n.hostname(), base::Time::Now());
  const size_t logAt = n.Log().size();
  const std::string client = n.NewClient();
  inv_->Remounted(n.hostname(), client, base::Time::Now());
  n.HeartbeatStart(kTTL);
  inv_->HeartbeatBack(n.hostname(), base::Time::Now());
  const bool follows = until(
      [&] {
        const std::vector<nlohmann::json> log = n.Log();
        for (size_t i = logAt; i < log.size(); ++i) {
          if (log[i].is_object() && log[i].value("msg", "") == "local node heartbeat status changed" &&
              log[i].value("heartbeat_status", "") == "Ok") {
            return true;
          }
        }
        return false;
      },
      30 * base::Second);
  if (auto err = tool(c.node(master_), {"resume", "--node-id", n.id(), "--token", "chaos"},
                      [&] { return nodeStatus(State(c), n) != "suspended"; });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  // The master sees the new client's heartbeat.
  const bool seen = until(
      [&] {
        for (const auto& r : m.Log()) {
          if (r.is_object() && r.value("msg", "") == "using key as a heartbeat key" && r.value("key", "") == key(client)) {
            return true;
          }
        }
        return false;
      },
      30 * base::Second);
  const bool kill = rng_() % 2 == 0, cutOff = rng_() % 2 == 0;
  note(cutOff ? "remount, then a cut while the master restarts" : "remount, then a crash while the master restarts",
       fmt::format("{}'s storage mounted anew under a suspension (client {} -> {}{}{}), then {} while {}'s daemon {}",
                   n.hostname(), old, client, follows ? "" : ", its daemon did not follow within 30 s",
                   seen ? "" : ", the master did not see it within 30 s",
                   cutOff ? "cut off, its fence failing" : "crashes", m.hostname(), kill ? "is killed" : "stops"));
  if (kill) {
    m.KillDaemon();
  } else if (m.StopDaemon() < 0) {
    faults_.push_back(fmt::format("{}{}'s daemon did not end within 30 s of SIGTERM", after(), m.hostname()));
  }
  inv_->Stopped(m.hostname(), base::Time::Now());
  if (cutOff) {
    fenceFails(n);
    cut(n);
  } else {
    crash(n);
  }
  // Its heartbeat key is gone before a new master starts.
  const bool gone = until(
      [&] {
        const auto dump = c.Ctl({"dump"});
        const std::string line = "key=\"" + key(client) + "\"";
        const size_t at = dump ? dump->find(line) : std::string::npos;
        return dump && (at == std::string::npos || dump->substr(at, dump->find('\n', at) - at).find("state=live") ==
                                                      std::string::npos);
      },
      30 * base::Second);
  if (!gone) note("", fmt::format("{}'s heartbeat key was still live 30 s later", n.hostname()));
  m.StartDaemon();
  inv_->Started(m.hostname(), base::Time::Now());
  masterAgain(m);
  if (!cutOff) {
    failedOver({n.index()});
    return;
  }
  // Cut off: its resources stay, or move (and arrive) once the client it runs with was revoked.
  evacuatedThenFenceMended(n);
}

// The client record of the HA master's node ("/ha/quorix/members/client/<node id>") is written
// over with a value that does not decode, with the tool (`quorix kvtool put` without `--encode`,
// as an operator's slip would), the daemon of that node is killed or stopped in order and started
// again (drawn), so that it reads its records anew, and then a node that holds resources crashes:
// it must be failed over within the usual bound (invariant 3), whatever the value does to the
// loops of the master's node: loops that it ends again and again hold nothing back. While the
// cluster is calm.
void run::undecodableRecord() {
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  Node& m = v->master;
  const std::string key = kvclient::KeyGen{m.id()}.ClientKey();
  if (auto err = tool(m, {"kvtool", "put", key, "not a record"}); !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  const bool kill = rng_() % 2 == 0;
  restart(m, kill);
  masterAgain(m);
  crash(n);
  note("undecodable client record, then a crash",
       fmt::format("{}'s client record written over with a value that does not decode, its daemon {}, then {} crashes",
                   m.hostname(), kill ? "killed" : "stopped and started", n.hostname()));
  failedOver({n.index()});
}


// A node that holds resources gets a second storage client beside the one it runs with (a second
// mount of the storage, or a new mount made before the old one ends), whose heartbeat the master
// sees and stores; then its second client ends first (the watcher drops it without an event):
// drawn, its key expires (it may still hang with what it ran) or is deleted (it ended in order), a
// moment later (drawn) the node is cut off from the store with its daemon and resources going on
// and its own "fence" failing. Its resources may start elsewhere only once every client it may
// run with was revoked, the expired second one too (invariant 2), and it must be failed over
// within the bound. While the cluster is calm.
void run::twoClients() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  const std::string second = std::to_string(std::stoll(n.clientId()) + 50);
  if (!seconds_.insert(second).second) return;
  if (!ctl({"heartbeat", n.id(), second, "ttl=" + std::to_string(kTTL)})) return;
  inv_->SecondClient(n.hostname(), second, base::Time::Now());
  const bool stored = until([&] { return StoredClients(c, n).contains(second); }, 30 * base::Second);
  if (!ctl({"heartbeat-stop", n.id(), second})) return;
  const bool deleted = rng_() % 3 == 0;
  if (!ctl({deleted ? "delete" : "expire", HeartbeatKeyOf(n, second)})) return;
  inv_->ClientEnded(n.hostname(), second, base::Time::Now(),
                    deleted ? Invariants::Ending::Deleted : Invariants::Ending::Expired);
  const int pause = static_cast<int>(rng_() % 3);
  note(deleted ? "two storage clients, the second ends in order first, then a cut"
               : "two storage clients, the second expires first, then a cut",
       fmt::format("{} runs with a second storage client {} beside {}{}, whose key {}; {} s later {} is cut off, "
                   "its fence failing",
                   n.hostname(), second, n.clientId(), stored ? "" : " (the master did not store it within 30 s)",
                   deleted ? "is deleted" : "expires", pause, n.hostname()));
  std::this_thread::sleep_for(std::chrono::seconds(pause));
  fenceFails(n);
  cut(n);
  // Its resources move (and arrive) once both clients were revoked.
  evacuatedThenFenceMended(n);
}

// A node that holds resources has its storage mounted anew without a suspension, and the new
// client's heartbeat comes before the mount shows it (drawn: the mount not listed yet, or listed
// without its client id), for up to 3 s; drawn too, the node's daemon is stopped through it all,
// so that nothing records the new client until it starts again. A few seconds after the new
// heartbeat another node that holds resources crashes: the remounted node is up and counts as
// lost for nothing, so the crash must be failed over within the bound, not locked out, and
// nothing of the remounted node released (invariants 3 to 5). A running daemon records its new
// client once the mount shows it. While the cluster is calm.
void run::remountUnsuspended() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  std::vector<int> others;
  for (int i : followers()) {
    if (i != n.index() && !holding(c.node(i)).empty()) others.push_back(i);
  }
  if (others.empty()) return;
  Node& x = c.node(pick(others));
  const bool unlisted = rng_() % 2 == 0, stopped = rng_() % 3 == 0;
  const int late = 500 + static_cast<int>(rng_() % 2500), crashAfter = 2 + static_cast<int>(rng_() % 7);
  if (stopped) {
    inv_->Stopped(n.hostname(), base::Time::Now());
    if (n.StopDaemon() < 0) {
      faults_.push_back(fmt::format("{}{}'s daemon did not end within 30 s of SIGTERM", after(), n.hostname()));
      return;
    }
  }
  const std::string old = n.clientId();
  n.HeartbeatStop();
  if (!ctl({"delete", HeartbeatKeyOf(n, old)})) return;
  inv_->HeartbeatLost(n.hostname(), base::Time::Now());
  if (unlisted) n.Unmount();
  const std::string client = n.NewClient(/*onMount=*/false);
  inv_->Remounted(n.hostname(), client, base::Time::Now());
  n.HeartbeatStart(kTTL);
  const base::Time beat = base::Time::Now();
  inv_->HeartbeatBack(n.hostname(), beat);
  note(stopped ? "remount without a suspension, daemon stopped, then a crash"
               : "remount without a suspension, then a crash",
       fmt::format("{}'s storage mounted anew without a suspension (client {} -> {}), its heartbeat {} ms before the "
                   "mount {}{}; {}'s crash {} s after the heartbeat",
                   n.hostname(), old, client, late, unlisted ? "is listed" : "shows its client",
                   stopped ? ", its daemon stopped" : "", x.hostname(), crashAfter));
  std::this_thread::sleep_for(std::chrono::milliseconds(late));
  n.ShowClientOnMount();
  const base::Time at = beat.Add(crashAfter * base::Second);
  until([&] { return !base::Time::Now().Before(at); }, (crashAfter + 1) * base::Second);
  crash(x);
  failedOver({x.index()});
  if (stopped) {
    n.StartDaemon();
    inv_->Started(n.hostname(), base::Time::Now());
    note("", n.hostname() + "'s daemon starts");
  }
  // Its daemon records the client it runs with.
  const auto recorded = [&] { return RecordedClient(c, n); };
  if (!until([&] { return recorded() == client; }, 30 * base::Second)) {
    faults_.push_back(fmt::format("{}{}'s daemon did not record its new storage client {} within 30 s{} (the record "
                                  "names {})",
                                  after(), n.hostname(), client,
                                  stopped ? " of its start" : " of the mount showing it",
                                  recorded()));
  }
}

// A node is cut off from the store, its loss taken by the HA master, and the master's main task
// becomes busy before the crash processor sends its batch: another node crashed just before, and
// the master's "revoke" of it waits 2 s, then its "schedule" on a file. The cut node is let in
// again, its heartbeat live, once its batch was sent and before the main task takes it: the master
// must find it back and release nothing of it (invariant 4: a revoke of its live client is
// false). With a third follower, that one is cut off for a moment first, so that the heartbeat
// watcher waits with its loss for the main task, and the node's return is not in its cache yet
// when the batch is taken: the master must ask the store. The crashed node must be failed over
// within the bound, the waits added. Two nodes may be lost at once. While the cluster is calm.
void run::backBeforeBatch() {
  Cluster& c = *c_;
  if (!calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.size() < 2) return;
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  Node& x = c.node(nodes[0]);
  Node& b = c.node(nodes[1]);
  Node* y = nodes.size() > 2 ? &c.node(nodes[2]) : nullptr;
  if (holding(x).empty()) return;
  Node* m = masterSeeingAll({&x, &b});
  if (m == nullptr || !allowTwoLost()) return;
  const std::string gate = newFile("gate");
  constexpr int kWait = 60;  // seconds at most
  hang(*m, "revoke", 2);
  inv_->Hang(m->hostname(), "schedule", kWait * base::Second, base::Time::Now());
  m->WriteScript("schedule", fmt::format("i=0; while [ ! -e {0} ] && [ $i -lt {1} ]; do sleep 0.1; i=$((i+1)); done\n",
                                         base::ShellQuote(gate), kWait * 10) +
                                 bodies_[m->index()]["schedule"]);
  const auto mend = [&] {
    std::ofstream(gate).close();
    for (const char* script : {"revoke", "schedule"}) {
      m->WriteScript(script, bodies_[m->index()][script]);
      inv_->Unhang(m->hostname(), script, base::Time::Now());
    }
  };
  const size_t starts = c.ScriptStarts().size();
  const auto started = [&](const char* script) {
    return startedSince(starts, [&](const harness::ScriptStart& s) {
             return s.node == m->hostname() && s.name == script;
           }).has_value();
  };
  crash(x);
  if (!until([&] { return started("revoke"); }, 30 * base::Second)) {
    note("", fmt::format("{}'s revoke did not start within 30 s of {}'s crash", m->hostname(), x.hostname()));
    mend();
    failedOver({x.index()});
    return;
  }
  const size_t logAt = m->Log().size();
  const std::string key = HeartbeatKeyOf(b, b.clientId());
  cut(b);
  (void)c.Ctl({"expire", key});
  bool busy = false;
  const bool sent = until(
      [&] {
        busy = busy || started("schedule");
        const std::vector<nlohmann::json> log = m->Log();
        for (size_t i = logAt; i < log.size(); ++i) {
          if (log[i].is_object() && log[i].value("msg", "") == "send crash event" &&
              log[i].dump().find(b.id()) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30 * base::Second);
  if (y != nullptr) {
    cut(*y);
    (void)c.Ctl({"expire", HeartbeatKeyOf(*y, y->clientId())});
    until([] { return false; }, base::Second);  // the watcher takes its loss
  }
  heal(b);
  const bool live = until([&] { return c.Keys(key).contains(key); }, 10 * base::Second);
  if (y != nullptr) heal(*y);
  note("node back before its batch",
       fmt::format("{} cut off while {} crashed, let in again {}{}{}{}", b.hostname(), x.hostname(),
                   sent ? "once its batch was sent" : "(its batch not sent within 30 s)",
                   sent && busy ? " while the master's schedule waits" : "",
                   y != nullptr ? fmt::format(", {} cut off a moment before", y->hostname()) : "",
                   live ? "" : ", its key not live within 10 s"));
  mend();
  failedOver({x.index()});
}

// A node that holds resources runs with a second storage client beside the one it runs with, whose
// heartbeat the master sees and stores; that client's key expires, then the node crashes, and its
// crash handling revokes both. Once a sample shows it handled, the second client heartbeats
// again, its daemon still down: the node is back with a client its crash handling revoked and
// that no record of it names, which leaves it cut off and counted as lost (it is not handled
// again: invariant 6). Then another node that holds resources crashes: with LOCKOUT_THRESHOLD 2,
// the two are locked out (invariant 5: a sample shows a lockout by its deadline), and nothing of
// the first is released again. The second client then ends in order and both nodes return. While
// the cluster is calm and the threshold is 2.
void run::revokedClientBack() {
  Cluster& c = *c_;
  const std::optional<victims> v = calmFollowerPairWithResources();
  if (!v) return;
  Node& n = v->a;
  Node& x = v->b;
  const std::set<std::string>& held = v->heldA;
  const std::string second = std::to_string(std::stoll(n.clientId()) + 50);
  if (!seconds_.insert(second).second) return;
  const std::string key = HeartbeatKeyOf(n, second);
  const std::string ttl = "ttl=" + std::to_string(kTTL);
  if (!ctl({"heartbeat", n.id(), second, ttl})) return;
  inv_->SecondClient(n.hostname(), second, base::Time::Now());
  const bool stored = until([&] { return StoredClients(c, n).contains(second); }, 30 * base::Second);
  if (!ctl({"heartbeat-stop", n.id(), second}) || !ctl({"expire", key})) return;
  inv_->ClientEnded(n.hostname(), second, base::Time::Now(), Invariants::Ending::Expired);
  crash(n);
  // Handled: its resources moved, "ok" with both clients among its crash clients.
  const auto handledWithBoth = [&] {
    const nlohmann::json st = State(c);
    if (!handled(st, n, held)) return false;
    const nlohmann::json& node = st["nodes"][n.id()];
    const nlohmann::json crashed = node.value("crash_client_ids", nlohmann::json::array());
    return std::find(crashed.begin(), crashed.end(), second) != crashed.end();
  };
  if (!until(handledWithBoth, dueWithin())) {
    note("", fmt::format("{} with a second storage client {} crashes; not handled with both within the bound{}",
                         n.hostname(), second, stored ? "" : " (the master did not store the second within 30 s)"));
    return;
  }
  if (!ctl({"heartbeat", n.id(), second, ttl})) return;
  inv_->ClientBack(n.hostname(), second, base::Time::Now());
  // The master takes the heartbeat in (its event) before the other crash.
  until([] { return false; }, base::Second);
  crash(x);
  note("back with a revoked client, then a crash",
       fmt::format("{} with a second storage client {} crashes and is handled; {} heartbeats again, {}'s daemon down; "
                   "then {} crashes: a lockout",
                   n.hostname(), second, second, n.hostname(), x.hostname()));
  lockoutShownOrOverdue();
  // The second client ends in order; both return.
  if (!ctl({"heartbeat-stop", n.id(), second}) || !ctl({"delete", key})) return;
  inv_->ClientEnded(n.hostname(), second, base::Time::Now(), Invariants::Ending::Deleted);
  returns(n);
  returns(x);
}

// A node that holds resources crashes and is handled (a sample shows it "ok" with its crash
// clients, its resources moved); it stays down while the daemon of the HA master's node is killed
// or stopped and started again (drawn), and nothing else is lost until the new master's crash
// processor has sent a batch (or the settling time and a margin have passed): the new master
// counts the node as handled and must not handle it again (invariant 6: no second revoke of its
// crash clients, no second release). While the cluster is calm.
void run::handledMasterRestart() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  Node& m = v->master;
  crash(n);
  if (!until([&] { return handled(State(c), n, v->held); }, dueWithin())) {
    note("", fmt::format("{} crashes; not handled within the bound", n.hostname()));
    return;
  }
  const bool kill = rng_() % 2 == 0;
  const size_t batches = logged(m, "send crash event");
  restart(m, kill);
  masterAgain(m);
  const bool batch = until([&] { return logged(m, "send crash event") > batches; }, kSettling + 10 * base::Second);
  note("handled node kept down while the master restarts",
       fmt::format("{} crashes and is handled; {}'s daemon {} while {} stays down{}", n.hostname(), m.hostname(),
                   kill ? "killed" : "stopped and started", n.hostname(),
                   batch ? "" : " (no batch of the new master within the settling time and 10 s)"));
}

// A node that holds resources crashes and is handled; while its daemon stays down, a new storage
// client of it heartbeats (its storage mounted anew by hand), which no record of the node names:
// the node is up, and a resource is added on it. Then that client ends in order (its key deleted)
// and the node stays down: it is lost again and must be failed over anew (invariant 3: the new
// resource moved off it), not taken for handled already by its first crash. While the cluster is
// calm.
void run::unrecordedBackThenDown() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  crash(n);
  if (!until([&] { return handled(State(c), n, v->held); }, dueWithin())) {
    note("", fmt::format("{} crashes; not handled within the bound", n.hostname()));
    return;
  }
  const std::string fresh = std::to_string(std::stoll(n.clientId()) + 70);
  if (!seconds_.insert(fresh).second) return;
  const std::string key = HeartbeatKeyOf(n, fresh);
  if (!ctl({"heartbeat", n.id(), fresh, "ttl=" + std::to_string(kTTL)})) return;
  // Back with a new client, as after a reboot: the one it ran with ended for good (revoked).
  inv_->NewClient(n.hostname(), fresh, base::Time::Now());
  inv_->HeartbeatBack(n.hostname(), base::Time::Now());
  const bool seen = until([&] { return StoredClients(c, n).contains(fresh); }, 30 * base::Second);
  const std::string err = add(n);
  if (!err.empty()) faults_.push_back(after() + err);
  if (!ctl({"heartbeat-stop", n.id(), fresh}) || !ctl({"delete", key})) return;
  inv_->ClientEnded(n.hostname(), fresh, base::Time::Now(), Invariants::Ending::Deleted);
  note("back with an unrecorded client after its handling, then down again",
       fmt::format("{} crashes and is handled; {} heartbeats, {}'s daemon down{}, a resource is added on it; then {} "
                   "ends in order",
                   n.hostname(), fresh, n.hostname(), seen ? "" : " (not stored within 30 s)", fresh));
}

// The cluster state written over while the HA master runs with a value that does not decode (its
// text without the encoding, as `quorix kvtool put` without `--encode` writes it); drawn, a node
// that holds resources crashes once the master should have stopped. The master must stop within
// the settling time (its record; 2 s more for sampling on loaded processors), write nothing while
// the key holds that value (check() compares the key's generation), and run again once the run
// writes the state anew as the README's mend says; the crashed node is failed over from the mend
// on (invariant 3), nothing lost or placed twice (invariant 1). While the cluster is calm.
void run::unreadableState() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  Node& m = v->master;
  const bool crashes = rng_() % 2 == 0;
  const std::string record = "the master does not run since the cluster state cannot be read";
  const auto starts = [&] {
    size_t k = 0;
    for (const auto& r : m.Log()) {
      k += r.is_object() && r.value("component", "") == "master_loop" && r.value("msg", "") == "start";
    }
    return k;
  };
  const size_t records = logged(m, record), started = starts();
  const std::string text = State(c).dump();
  if (auto err = tool(m, {"kvtool", "put", kvclient::StateKey, text}); !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  const base::Time wrote = base::Time::Now();
  base::Result<keyvalue::RangeResult> item;
  if (base::Error err = ownRequest([&] {
        item = c.Client().Get(base::Context::Background(), kvclient::StateKey);
        return item ? base::Error() : item.error();
      });
      err || item->Kvs.empty()) {
    // The state is mended all the same below; only the check of writes meanwhile is left out.
    faults_.push_back(after() + "reading the cluster state's generation: " + (err ? err.text() : "no such key"));
  } else {
    wrongState_ = item->Kvs.front().Generation;
  }
  note(crashes ? "cluster state that does not decode, then a crash" : "cluster state that does not decode",
       fmt::format("the cluster state written without its encoding while {} runs the master{}", m.hostname(),
                   crashes ? fmt::format(", then {} crashes", n.hostname()) : ""));
  // Its record within the settling time (and a margin for sampling); the crash comes only then,
  // so that a master that runs on is not stopped by the write its handling would make.
  if (!until([&] { return logged(m, record) > records; }, kSettling + 2 * base::Second)) {
    faults_.push_back(fmt::format("{}{}'s master did not stop within {:.1f} s of the cluster state written with a value "
                                  "that does not decode (no record \"{}\")",
                                  after(), m.hostname(),
                                  std::chrono::duration<double>(base::Time::Now().Sub(wrote)).count(), record));
  }
  if (crashes) {
    inv_->Hold(n.hostname());
    crash(n);
  }
  // Wrong for the settling time more: a master that ran on would take the crash meanwhile.
  until([] { return false; }, kSettling + 2 * base::Second);
  check();
  wrongState_.reset();
  if (auto err = tool(m, {"kvtool", "put", "--encode", kvclient::StateKey, text}); !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  const base::Time mended = base::Time::Now();
  inv_->Unsettled(mended);
  if (crashes) inv_->Release(n.hostname(), mended);
  note("", "the cluster state written anew with its encoding");
  if (!until([&] { return starts() > started && m.Metric("quorix_is_master") == 1; }, 30 * base::Second)) {
    faults_.push_back(fmt::format("{}{}'s master loop did not start again within 30 s of the cluster state written anew",
                                  after(), m.hostname()));
  }
  if (crashes) failedOver({n.index()});
}

// A node that holds resources runs with a second storage client beside the one it runs with (a
// second mount of the storage, which no record of the node names), whose heartbeat the master sees
// and stores. Drawn: the key in use expires (the mount it runs with hangs, its daemon runs on, its
// own fence failing): the node counts as lost and must be failed over within the bound, every
// client it may run with revoked first, the live one too (invariants 2 to 4), and it reboots as
// asked (or the run stops it, and it returns at the heal). Or a third client comes and goes in
// order (it took the place of the second as the watcher's other key once) and the key in use ends
// in order: the node is up with the second, and another node that holds resources crashes a moment
// later, which must be failed over alone, with no lockout and nothing of the first released
// (invariants 3 to 5); the node's storage is then mounted anew (its daemon records the new client)
// and the second ends in order. While the cluster is calm and the threshold is 2.
void run::secondClientLive() {
  Cluster& c = *c_;
  const std::optional<victims> v = calmFollowerPairWithResources();
  if (!v) return;
  Node& n = v->a;
  Node& x = v->b;
  const std::string first = n.clientId();
  const std::string second = std::to_string(std::stoll(first) + 50), third = std::to_string(std::stoll(first) + 60);
  if (seconds_.contains(second) || seconds_.contains(third)) return;
  seconds_.insert({second, third});
  const std::string ttl = "ttl=" + std::to_string(kTTL);
  const auto stored = [&](const std::string& client) {
    return until([&] { return StoredClients(c, n).contains(client); }, 30 * base::Second);
  };
  if (!ctl({"heartbeat", n.id(), second, ttl})) return;
  inv_->SecondClient(n.hostname(), second, base::Time::Now());
  const bool seen = stored(second);
  if (rng_() % 2 == 0) {
    // Its own fence fails: only the revokes of both clients cut it off.
    fenceFails(n);
    n.HeartbeatStop();
    if (!ctl({"expire", HeartbeatKeyOf(n, first)})) return;
    inv_->ClientEnded(n.hostname(), first, base::Time::Now(), Invariants::Ending::Expired);
    note("key in use expired beside a live second client",
         fmt::format("{} runs with a second storage client {} beside {}{}; the key of {} expires, {}'s daemon running",
                     n.hostname(), second, first, seen ? "" : " (the master did not store it within 30 s)", first,
                     n.hostname()));
    const size_t reboots = reboots_[n.index()];
    failedOver({n.index()});
    fenceMended(n);
    if (!until([&] { return reboots_[n.index()] > reboots; }, 30 * base::Second)) {
      n.KillDaemon();
      inv_->Killed(n.hostname(), base::Time::Now());
      down_[n.index()] = true;
      note("", n.hostname() + " did not reboot as asked within 30 s: the run stops it");
    }
    return;
  }
  if (!ctl({"heartbeat", n.id(), third, ttl})) return;
  inv_->SecondClient(n.hostname(), third, base::Time::Now());
  stored(third);
  if (!ctl({"heartbeat-stop", n.id(), third}) || !ctl({"delete", HeartbeatKeyOf(n, third)})) return;
  inv_->ClientEnded(n.hostname(), third, base::Time::Now(), Invariants::Ending::Deleted);
  n.HeartbeatStop();
  if (!ctl({"delete", HeartbeatKeyOf(n, first)})) return;
  inv_->ClientEnded(n.hostname(), first, base::Time::Now(), Invariants::Ending::Deleted);
  // The master takes the events in before the other crash.
  until([] { return false; }, base::Second);
  crash(x);
  note("key in use ended in order beside a live second client, then a crash",
       fmt::format("{} runs with a second storage client {} beside {}{}, a third {} comes and goes; {} ends in order, "
                   "{} is up with {}; then {} crashes",
                   n.hostname(), second, first, seen ? "" : " (the master did not store it within 30 s)", third, first,
                   n.hostname(), second, x.hostname()));
  failedOver({x.index()});
  // Its storage mounted anew; the second client ends in order.
  const std::string client = n.NewClient();
  inv_->Remounted(n.hostname(), client, base::Time::Now());
  n.HeartbeatStart(kTTL);
  inv_->HeartbeatBack(n.hostname(), base::Time::Now());
  if (!ctl({"heartbeat-stop", n.id(), second}) || !ctl({"delete", HeartbeatKeyOf(n, second)})) return;
  inv_->ClientEnded(n.hostname(), second, base::Time::Now(), Invariants::Ending::Deleted);
  note("", fmt::format("{}'s storage mounted anew (client {}), {} ends in order", n.hostname(), client, second));
}

// A node that holds resources gets a second storage client whose key expires (it may still hang
// with what it ran); then nine more clients of the node come and go in order (keys deleted: a
// third mount point mounted and unmounted), more than a node's list of clients once kept, and,
// drawn, the HA master changes among them (its daemon killed or stopped and started, or the
// storage master moved); then the node is cut off, its fence failing. Its resources may move only
// once every client it may run with was revoked, the expired one too (invariant 2), and it must
// be failed over within the bound. While the cluster is calm.
void run::expiredThenMany() {
  Cluster& c = *c_;
  const std::optional<victim> v = calmFollowerWithResources();
  if (!v) return;
  Node& n = v->node;
  Node& m = v->master;
  const std::string second = std::to_string(std::stoll(n.clientId()) + 50);
  if (!seconds_.insert(second).second) return;
  const std::string ttl = "ttl=" + std::to_string(kTTL);
  const auto stored = [&](const std::string& client) {
    return until([&] { return StoredClients(c, n).contains(client); }, 10 * base::Second);
  };
  if (!ctl({"heartbeat", n.id(), second, ttl})) return;
  inv_->SecondClient(n.hostname(), second, base::Time::Now());
  const bool seen = stored(second);
  if (!ctl({"heartbeat-stop", n.id(), second}) || !ctl({"expire", HeartbeatKeyOf(n, second)})) return;
  inv_->ClientEnded(n.hostname(), second, base::Time::Now(), Invariants::Ending::Expired);
  constexpr int kMany = 9;
  const int change = static_cast<int>(rng_() % (kMany + 3));  // none when past the last
  std::string changed, unseen;
  for (int k = 0; k < kMany; ++k) {
    if (k == change) {
      if (rng_() % 3 == 0) {
        moveMasterAvoiding(n.index());  // n is cut off below
        changed = "the storage master moved";
      } else {
        const bool kill = rng_() % 2 == 0;
        restart(m, kill);
        masterAgain(m);
        changed = fmt::format("{}'s daemon {}", m.hostname(), kill ? "killed" : "stopped and started");
      }
      changed = fmt::format(", {} after the {} of them", changed, k == 0 ? "none" : std::to_string(k));
    }
    const std::string client = std::to_string(std::stoll(n.clientId()) * 10 + k);
    if (!ctl({"heartbeat", n.id(), client, ttl})) return;
    inv_->SecondClient(n.hostname(), client, base::Time::Now());
    if (!stored(client)) unseen += (unseen.empty() ? "" : ", ") + client;
    if (!ctl({"heartbeat-stop", n.id(), client}) || !ctl({"delete", HeartbeatKeyOf(n, client)})) return;
    inv_->ClientEnded(n.hostname(), client, base::Time::Now(), Invariants::Ending::Deleted);
  }
  fenceFails(n);
  cut(n);
  note("an expired client, many ended in order, then a cut",
       fmt::format("{}'s second storage client {} expires{}, then {} more come and go in order{}{}; {} is cut off, its "
                   "fence failing",
                   n.hostname(), second, seen ? "" : " (the master did not store it within 10 s)", kMany, changed,
                   unseen.empty() ? "" : " (not stored within 10 s: " + unseen + ")", n.hostname()));
  evacuatedThenFenceMended(n);
}

// LOCKOUT_THRESHOLD changed during a lockout, which acts at once (invariant 5: a lockout stored
// ends once fewer nodes are lost than the threshold, a soft one, or none, any). Drawn: with a soft
// lockout period of a minute for the while, two followers that hold resources crash: a soft
// lockout; once a sample shows it, the threshold is raised to 3: the lockout ends and its batch is
// released, both failed over (invariant 3); then both return. Or: with the threshold 0, a
// follower that holds resources crashes: a lockout, hard once its soft period is over; the node
// returns (the hard lockout holds) and the threshold set back ends it. While the cluster is calm
// and the threshold is 2.
void run::thresholdInLockout() {
  Cluster& c = *c_;
  const std::optional<victims> v = calmFollowerPairWithResources();
  if (!v) return;
  Node& a = v->a;
  Node& b = v->b;
  const auto lockout = [&] { return State(c).value("lockout", nlohmann::json::object()).value("type", "none"); };
  const auto set = [&](const std::string& setting) {
    if (auto err = tool(c.node(master_), {"set-config", setting}); !err.empty()) {
      faults_.push_back(after() + err);
      return false;
    }
    return true;
  };
  const auto threshold = [&](int t) {
    if (!set(fmt::format("LOCKOUT_THRESHOLD={}", t))) return false;
    threshold_ = t;
    inv_->LockoutThreshold(t, base::Time::Now());
    return true;
  };
  if (rng_() % 2 == 0) {
    if (!set("SOFT_LOCKOUT_PERIOD=60")) return;
    crash(a);
    crash(b);
    lockoutShownOrOverdue();
    const std::string shown = lockout();
    if (shown == "soft" && threshold(3)) {
      note("threshold raised in a soft lockout",
           fmt::format("{} and {} crash: a soft lockout; LOCKOUT_THRESHOLD raised to 3", a.hostname(), b.hostname()));
      // Until a sample shows the lockout ended (or it is overdue), then until both are failed over.
      lockoutShownOrOverdue();
      failedOver({a.index(), b.index()});
    } else {
      note("", fmt::format("{} and {} crash: lockout {} (not soft), the threshold left alone", a.hostname(),
                           b.hostname(), shown));
    }
    set(fmt::format("SOFT_LOCKOUT_PERIOD={}", kSoftLockout));
    returns(a);
    returns(b);
    return;
  }
  const int before = threshold_;
  if (!threshold(0)) return;
  crash(a);
  const bool hard = until([&] { return lockout() == "hard"; }, lockoutBound() + Invariants::kMasterStart +
                                                                  (kSoftLockout + 10) * base::Second);
  returns(a);
  // The master's settling time after the return ends with the lockout still hard.
  until([] { return false; }, kSettling + base::Second);
  const std::string held = lockout();
  threshold(before);
  note("threshold set back in a hard lockout",
       fmt::format("LOCKOUT_THRESHOLD 0, {} crashes: a lockout{}; it returns (lockout {}), then LOCKOUT_THRESHOLD {}",
                   a.hostname(), hard ? ", hard" : " (not hard within its bound)", held, before));
  until([&] { return lockout() == "none"; }, lockoutBound() + Invariants::kMasterStart + 10 * base::Second);
}

}  // namespace quorix::e2e::chaos
