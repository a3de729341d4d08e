// The run's driver (chaos_run.h): the cluster's set-up, the steps, the heal, the checks of the
// invariants and the helpers that the families of faults share.
#include "tests/e2e/chaos_run.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/quote.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::e2e::chaos {

// Drives one randomized chaos run against a test cluster, with every choice drawn from rng_. Do
// builds a cluster of three to five nodes and gives each node its own shuffled schedule script. It
// joins the nodes, adds resources, applies a drawn number of faults from a weighted table, then
// heals every node and waits for the cluster to settle. Per-node flags (down_, cut_, left_,
// indexed from 1), master_, the saved script bodies in bodies_ and the expected resources are
// shared by all the helpers. check() runs inside every wait loop: it handles reboots the scripts
// asked for, reads new log lines, samples the cluster state and feeds inv_, adding each new
// finding to faults_ once. c_ points at the cluster only between Do's start and finish().
std::atomic<bool> interrupted{false};

// Builds an awk program for the "schedule" hook. For each resource id (the first of every three
// lines), it picks the first node in the given order that appears in the node list and is not the
// node the memory file last recorded for that resource; if only the remembered node qualifies,
// that node is reused. Example: with order node2 node1, both listed, and res-1 last on node2, it
// prints "move node1 res-1" and appends "res-1 node1" to the memory file.
std::string ScheduleAway(const std::vector<const Node*>& order, const std::string& memory) {
  // The resource list holds three lines per resource (id, priority, path); the node list one line
  // per candidate ("<address> <node id> <roles>"); the memory one line per choice ("<id> <node>").
  std::string ids;
  // The node ids are joined by single spaces with no leading space, so awk's split on " " gives
  // them back in preference order.
  for (const auto* t : order) ids += (ids.empty() ? "" : " ") + t->id();
  // Doubled braces are fmt escapes for awk's own braces. The memory file is read fully and closed
  // in BEGIN before the main rule appends to the same file name.
  return fmt::format(
      "awk -v ids='{}' -v nodes=\"$NODE_LIST_FILE\" -v mem={} '\n"
      "BEGIN {{\n"
      "  while ((getline l < nodes) > 0) {{ split(l, f, \" \"); cand[f[2]] = 1 }}\n"
      "  while ((getline l < mem) > 0) {{ split(l, f, \" \"); last[f[1]] = f[2] }}\n"
      "  close(mem)\n"
      "  n = split(ids, pref, \" \")\n"
      "}}\n"
      "NR % 3 == 1 {{\n"
      "  t = \"\"; again = \"\"\n"
      "  for (i = 1; i <= n && t == \"\"; i++) {{\n"
      "    if (!(pref[i] in cand)) continue\n"
      "    if (pref[i] != last[$0]) t = pref[i]; else again = pref[i]\n"
      "  }}\n"
      "  if (t == \"\") t = again\n"
      "  if (t == \"\") {{ print \"broken no \" $0; next }}\n"
      "  print \"move \" t \" \" $0\n"
      "  print $0 \" \" t >> mem\n"
      "}}' \"$RESOURCE_LIST_FILE\"\n",
      ids, base::ShellQuote(memory));
}

// Emits a shell loop that polls every 0.1 s while the file exists, for at most seconds*10 rounds.
// For example, 3 seconds gives 30 rounds of about 3 s in all. On timeout it simply ends, with no
// error status.
std::string WaitWhile(const std::string& file, int seconds) {
  return fmt::format("i=0; while [ -e {0} ] && [ $i -lt {1} ]; do sleep 0.1; i=$((i+1)); done\n", base::ShellQuote(file),
                     seconds * 10);
}
// Mirror of WaitWhile: polls until the file appears, giving up silently after seconds*10 rounds.
std::string WaitUntil(const std::string& file, int seconds) {
  return fmt::format("i=0; while [ ! -e {0} ] && [ $i -lt {1} ]; do sleep 0.1; i=$((i+1)); done\n", base::ShellQuote(file),
                     seconds * 10);
}

// Only a run that finds no `once` marker creates it and then waits up to 60 s for `go`; every
// later run skips the wait. The marker is written before the wait starts, so a second run during
// that wait does not wait as well.
std::string FirstRunWaits(const std::string& once, const std::string& go) {
  return fmt::format("if [ ! -e {0} ]; then : > {0}; {1}fi\n", base::ShellQuote(once), WaitUntil(go, 60));
}

// Creates the file, or truncates it if it already exists, leaving it empty.
void Touch(const std::string& path) { std::ofstream(path).close(); }

// All random choices are drawn from rng_ in a fixed order. Adding, removing or reordering a draw
// changes what a given generator state produces in every later step.
runResult run::Do() {
  const auto start = Clock::now();
  Cluster::Options o;
  // Between three and five nodes.
  o.nodes = 3 + static_cast<int>(rng_() % 3);
  o.programs = BuildPrograms();
  // One run in four has a small store message limit, which the cluster is filled up to.
  small_ = rng_() % 4 == 0;
  if (small_) o.clusterFileExtra = fmt::format("max_msg_size = {}\n", kSmallMessageLimit);
  Cluster c(o);
  // c_ points at a Cluster that lives on this stack frame, so it is valid only until Do returns.
  // finish() clears it.
  c_ = &c;
  std::vector<Invariants::Node> names;
  for (const Node* n : c.nodes()) names.push_back({n->hostname(), n->id(), n->clientId()});
  // The run takes each step's moment a little after the step: a second less than the settling time.
  inv_.emplace(base::Time::Now(), names, kSettling - base::Second, kSoftLockout * base::Second);
  // The flag vectors have nodes+1 slots so node indexes 1..nodes can be used directly. Slot 0 is
  // unused, and nodesWhere starts at 1.
  down_.assign(o.nodes + 1, false);
  cut_.assign(o.nodes + 1, false);
  left_.assign(o.nodes + 1, false);
  // Matches the wait below, which expects node1 to become the HA master.
  master_ = 1;
  std::vector<const Node*> all;
  for (Node* n : c.nodes()) all.push_back(n);
  for (Node* n : c.nodes()) {
    // A new HA master takes over one second after the storage master moved.
    n->WriteDefaultConfig(R"("master_change_event_delay":1)");
    // Each node shuffles the full node list on its own, so different nodes may prefer different
    // targets for the same resource.
    std::vector<const Node*> order = all;
    std::shuffle(order.begin(), order.end(), rng_);
    // The bodies are kept so that faults can prepend to them, and restoreSchedule and the heal can
    // write them back. A script with no entry here has an empty body.
    bodies_[n->index()]["schedule"] = ScheduleAway(order, c.dir() + "/schedule-memory");
    n->WriteScript("schedule", bodies_[n->index()]["schedule"]);
    // The other scripts do nothing but what their recorder does (it records their start and
    // their end), unless a fault says otherwise.
    if (rng_() % 6 == 0) {
      // relocationTargets() skips any node whose relocate body is non-empty, so this node is never
      // picked as a relocation target.
      bodies_[n->index()]["relocate"] = "exit 1\n";
      note("failing script", n->hostname() + ": relocate fails");
    }
    n->WriteScript("relocate", bodies_[n->index()]["relocate"]);
    n->HeartbeatStart(kTTL);
    n->StartDaemon();
  }
  // The run aborts if node1 does not report itself HA master within 60 s.
  if (!Eventually([&] { return c.node(1).Metric("quorix_is_master") == 1; }, 60 * base::Second)) {
    return finish(start, "node1 did not become the HA master");
  }
  for (Node* n : c.nodes()) {
    // The first failed join ends the run, with the tool's message as its fault.
    if (auto err = Tool(*n, {"join", "--cluster", o.name}); !err.empty()) return finish(start, err);
  }
  if (auto err = Tool(c.node(1), {"set-config", fmt::format("SOFT_LOCKOUT_PERIOD={}", kSoftLockout)}); !err.empty()) {
    return finish(start, err);
  }
  // Between four and eleven resources, each added through a randomly chosen node.
  const int resources = 4 + static_cast<int>(rng_() % 8);
  for (int i = 1; i <= resources; ++i) {
    if (auto err = add(c.node(1 + static_cast<int>(rng_() % o.nodes))); !err.empty()) return finish(start, err);
  }

  // Only runs with the small message limit fill the store; an interrupted run skips this.
  if (small_ && !interrupted) fillThenCrash();
  // Between three and eight fault steps, stopped early once interrupted is set.
  const int steps = 3 + static_cast<int>(rng_() % 6);
  for (int i = 0; i < steps && !interrupted; ++i) {
    fault();
    // Some time for the cluster to react, or none, as the seed says.
    const auto pause = std::chrono::milliseconds(rng_() % 4000);
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
      check();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    check();
  }

  // Heal: every node back and connected, once each node that is down (crashed, or cut off) has
  // been failed over or has had the time for it.
  failedOver(nodesWhere([&](int i) { return down_[i] || cut_[i]; }));
  for (Node* n : c.nodes()) {
    // A node that rebooted while cut off is both cut and down: it is healed first and then brought
    // back by returns().
    if (cut_[n->index()]) heal(*n);
    if (down_[n->index()]) returns(*n);
  }
  // A failed clear-faults ends the run, with the Ctl error as its fault.
  if (auto r = c.Ctl({"clear-faults"}); !r) return finish(start, r.error().text());
  // A node whose crash handling kept failing may wait for the master's next attempt, up to about
  // a minute away, once its script is mended.
  base::Duration bound = 120 * base::Second;
  const nlohmann::json before = State(c);
  // Adds kCrashRetry to the settle bound when any registered node is still "pending" at this
  // point.
  if (!nodesWhere([&](int i) { return nodeStatus(before, c.node(i)) == "pending"; }).empty()) bound += kCrashRetry;
  if (failing_) mend();
  for (Node* n : c.nodes()) {
    // Nodes that left, or whose earlier rejoin was refused, join again; joinAgain records any
    // failure as a fault.
    if (left_[n->index()]) joinAgain(*n, "after the heal: ");
  }
  note("", "healed");
  // settle() has already recorded why the cluster did not settle, so finish gets no extra fault.
  if (!settle(bound)) return finish(start, "");
  auto st = State(c);
  if (st.contains("broken")) broken_ = st["broken"].size();
  // The broken resources get a place again, once their scripts are mended.
  if (broken_ > 0) {
    // The request goes to the node tracked as storage master. The noneBroken callback counts it as
    // done even when the tool exits non-zero.
    if (auto err = tool(c.node(master_), {"cleanup-broken"}, [&] { return noneBroken(); });
        !err.empty()) {
      faults_.push_back("after the heal: " + err);
    } else {
      note("", "cleanup-broken");
      // Whatever stays unsettled here is already recorded by settle as a fault.
      settle(60 * base::Second);
    }
  }
  return finish(start, "");
}

// Longest time a lost node may keep its resources. It is the settling time, plus the TTL (given in
// seconds), plus script time of 5 s and 100 ms per expected resource, plus the master start, plus
// 10 s, plus the extra time inv_ derives from the script records. For example, 10 resources give 6
// s of script time.
base::Duration run::bound() const {
  const base::Duration scripts = 5 * base::Second + 100 * base::Millisecond * static_cast<int64_t>(expected_.size());
  return kSettling + kTTL * base::Second + scripts + Invariants::kMasterStart + 10 * base::Second + inv_->Added(records_);
}

// The same sum as bound() without the per-resource script time and the master start.
base::Duration run::lockoutBound() const {
  return kSettling + kTTL * base::Second + 5 * base::Second + inv_->Added(records_);
}

// Waits until every lockout and lockout-end deadline inv_ knows of is more than a second past, or
// until no deadline is set. This lets check() see each deadline's outcome before a node comes
// back.
void run::lockoutShownOrOverdue() {
  until(
      [&] {
        // A sample after each deadline has passed, for check() to see it.
        for (const std::optional<base::Time>& due : {inv_->LockoutDue(), inv_->LockoutEndDue()}) {
          if (due && !base::Time::Now().After(due->Add(base::Second))) return false;
        }
        return true;
      },
      lockoutBound() + Invariants::kMasterStart + 10 * base::Second);
}

// Each poll runs check() before asking settled(). On timeout, settled() is asked once more, and
// each reason it gives is recorded as a separate fault.
bool run::settle(base::Duration bound) {
  if (Eventually(
          [&] {
            check();
            return settled().empty();
          },
          bound)) {
    return true;
  }
  for (const auto& f : settled()) faults_.push_back("not settled: " + f);
  return false;
}

// Every note goes into applied_; kinds_ counts only notes that name a kind.
void run::note(const std::string& kind, const std::string& what) {
  applied_.push_back(what);
  if (!kind.empty()) ++kinds_[kind];
}

// After this call c_ is null, so nothing that uses the cluster may run after finish().
runResult run::finish(Clock::time_point start, const std::string& fault) {
  check();  // the records written since the last check
  if (!fault.empty()) faults_.push_back(fault);
  runResult r{faults_, applied_, kinds_, std::chrono::duration<double>(Clock::now() - start).count(), broken_,
              c_->dir()};
  // Read by the cluster's destructor, at the end of this run.
  if (!faults_.empty() && keep_) ::setenv("QUORIX_HARNESS_KEEP", "1", 1);
  c_ = nullptr;
  return r;
}

// Returns the matching node indexes 1..n in ascending order.
std::vector<int> run::nodesWhere(const std::function<bool(int)>& pred) {
  std::vector<int> out;
  for (int i = 1; i < static_cast<int>(down_.size()); ++i) {
    if (pred(i)) out.push_back(i);
  }
  return out;
}

// Picks a random node that is up, not cut off, not the current master and not `avoid`. If there is
// none, it does nothing and notes nothing.
void run::moveMasterAvoiding(int avoid) {
  auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && i != master_ && i != avoid; });
  if (up.empty()) return;
  master_ = pick(up);
  c_->MakeMaster(c_->node(master_));
  inv_->Unsettled(base::Time::Now());
  note("storage master move", "storage master -> node" + std::to_string(master_));
}

// Old heartbeats are stopped before the new client starts, and a key is expired only when its stop
// succeeded, so no stale key keeps the node looking alive. inv_ learns of the new client, the
// heartbeat and the start in that order, all timestamped now.
void run::comeBack(Node& n) {
  ClearRuntime(n);
  // A reboot ends the storage clients it ran with, whose heartbeats may still be kept (rebooted as
  // asked, or let in again after a cut; a second client beside the first): their keys go at once.
  for (const std::string& client : seconds_) {
    if (c_->Ctl({"heartbeat-stop", n.id(), client})) (void)c_->Ctl({"expire", HeartbeatKeyOf(n, client)});
  }
  if (c_->Ctl({"heartbeat-stop", n.id(), n.clientId()})) (void)c_->Ctl({"expire", HeartbeatKeyOf(n, n.clientId())});
  inv_->NewClient(n.hostname(), n.NewClient(), base::Time::Now());
  n.HeartbeatStart(kTTL);
  n.StartDaemon();
  inv_->HeartbeatBack(n.hostname(), base::Time::Now());
  inv_->Started(n.hostname(), base::Time::Now());
  down_[n.index()] = false;
  note("", n.hostname() + " returns");
}

// Unlike comeBack, it first samples and waits out pending lockout deadlines, so the invariants see
// the lockout before the node returns.
void run::returns(Node& n) {
  check();
  lockoutShownOrOverdue();
  comeBack(n);
}

// The heartbeat loss is recorded at the moment of the cut, and the node stays marked cut until
// heal().
void run::cut(Node& n) {
  n.Cut();
  inv_->HeartbeatLost(n.hostname(), base::Time::Now());
  cut_[n.index()] = true;
}

// Samples first and waits out pending lockout deadlines, then reconnects the node and records its
// heartbeat as back.
void run::heal(Node& n) {
  check();
  lockoutShownOrOverdue();
  n.Heal();
  inv_->HeartbeatBack(n.hostname(), base::Time::Now());
  cut_[n.index()] = false;
}

// Stopped and Started are recorded in both branches. With kill, the exit count is taken before the
// signal, and ending means one more exit within 30 s. A daemon that did not end is recorded as a
// fault, and the run goes on.
void run::restart(Node& n, bool kill) {
  inv_->Stopped(n.hostname(), base::Time::Now());
  bool ended = true;
  if (kill) {
    const size_t exits = n.Exits().size();
    ended = n.Signal(SIGKILL) && n.WaitForExits(exits + 1, 30 * base::Second);
  } else {
    ended = n.StopDaemon() >= 0;
    n.StartDaemon();
  }
  inv_->Started(n.hostname(), base::Time::Now());
  if (!ended) {
    faults_.push_back(
        fmt::format("{}{}'s daemon did not end within 30 s of {}", after(), n.hostname(), kill ? "SIGKILL" : "SIGTERM"));
  }
}

// A fault that appears twice is drawn twice as often.
const std::vector<run::entry>& run::faults() {
  // The table has 41 entries, so crashOne, listed twice, is drawn with probability 2/41 in an
  // unfavoured step. Lambdas wrap the faults that need arguments.
  static const std::vector<entry> kFaults = {
      {"basic", "crashOne", &run::crashOne},
      {"basic", "crashOne", &run::crashOne},
      {"basic", "returnOne", &run::returnOne},
      {"basic", "killMaster", &run::killMaster},
      {"basic", "moveMaster", &run::moveMaster},
      {"basic", "cutOrHeal", &run::cutOrHeal},
      {"basic", "hangScript", &run::hangScript},
      {"basic", "storeFault", &run::storeFault},
      {"evacuation", "stopInUnregister", [](run& r) { r.stopWhileRunning("unregister", "master stop in unregister"); }},
      {"evacuation", "stopInRelocate", [](run& r) { r.stopWhileRunning("relocate", "agent stop in relocate"); }},
      {"evacuation", "failingHandling", &run::failingHandling},
      {"evacuation", "lateWrite", &run::lateWrite},
      {"evacuation", "cutOffUnfenced", &run::cutOffUnfenced},
      {"evacuation", "scheduleLeavesOneOut", &run::scheduleLeavesOneOut},
      {"evacuation", "agentReadsFail", &run::agentReadsFail},
      {"evacuation", "lockoutAfterRelease", &run::lockoutAfterRelease},
      {"membership", "leaveTarget", &run::leaveTarget},
      {"membership", "rejoinListingOthers", &run::rejoinListingOthers},
      {"membership", "listOthers", &run::listOthers},
      {"membership", "staleList", &run::staleList},
      {"membership", "upgradeWithFaultyEnumerate", &run::upgradeWithFaultyEnumerate},
      {"membership", "hangingJoin", &run::hangingJoin},
      {"membership", "joinWhileMasterStopped", &run::joinWhileMasterStopped},
      {"master", "backWhilePending", &run::backWhilePending},
      {"master", "suspendedDies", [](run& r) { r.suspendedDies(); }},
      {"master", "diesThenSuspended", &run::diesThenSuspended},
      {"master", "masterRestartAfterLoss", &run::masterRestartAfterLoss},
      {"master", "suspendedDiesMasterRestart", [](run& r) { r.suspendedDies(true); }},
      {"master", "watcherFailsAfterLoss", &run::watcherFailsAfterLoss},
      {"master", "remount", &run::remount},
      {"master", "undecodableRecord", &run::undecodableRecord},
      {"master", "twoClients", &run::twoClients},
      {"master", "remountUnsuspended", &run::remountUnsuspended},
      {"master", "backBeforeBatch", &run::backBeforeBatch},
      {"master", "revokedClientBack", &run::revokedClientBack},
      {"master", "handledMasterRestart", &run::handledMasterRestart},
      {"master", "unrecordedBackThenDown", &run::unrecordedBackThenDown},
      {"master", "unreadableState", &run::unreadableState},
      {"master", "secondClientLive", &run::secondClientLive},
      {"master", "expiredThenMany", &run::expiredThenMany},
      {"master", "thresholdInLockout", &run::thresholdInLockout},
  };
  return kFaults;
}

bool run::Favourable(const std::string& name) {
  const auto& all = faults();
  // Accepts either a family name or a single fault name.
  return std::any_of(all.begin(), all.end(), [&](const entry& e) { return name == e.family || name == e.name; });
}

// A run with favoured families or faults (favour_) draws three steps in four from them alone.
void run::fault() {
  // Example: with favour_ holding only "membership", three steps in four pick uniformly among its
  // seven entries. Note that the extra rng_ draw happens only when favour_ is non-empty.
  const std::vector<entry>& kFaults = faults();
  std::vector<const entry*> from;
  if (!favour_.empty() && rng_() % 4 != 0) {
    for (const entry& e : kFaults) {
      if (favour_.contains(e.family) || favour_.contains(e.name)) from.push_back(&e);
    }
  }
  if (from.empty()) {
    for (const entry& e : kFaults) from.push_back(&e);
  }
  from[rng_() % from.size()]->apply(*this);
}

// Returns "" when the state is not an object or the node is not registered, so callers can use
// empty() to mean "not registered".
std::string run::nodeStatus(const nlohmann::json& st, const Node& n) {
  if (!st.is_object() || !st.contains("nodes") || !st["nodes"].contains(n.id())) return "";
  return st["nodes"][n.id()].value("status", "");
}

// Counts matching log lines on all nodes. growing() compares the counts from before and after one
// request.
size_t run::roomRefusals() {
  size_t k = 0;
  for (const Node* n : c_->nodes()) {
    k += logged(*n, "request refused: the cluster state would leave too little room for crash handling");
  }
  return k;
}

// Retries for up to 30 s while the output contains "tqs error ". It stops on success, on a failure
// without that text, or when done() shows the effect is already there. A failed status is then
// reported as 0 if done() holds.
harness::CommandResult run::command(const Node& n, const std::vector<std::string>& args,
                                   const std::function<bool()>& done) {
  harness::CommandResult r;
  Eventually(
      [&] {
        r = n.Tool(args);
        return r.status == 0 || (r.out + r.err).find("tqs error ") == std::string::npos || (done && done());
      },
      30 * base::Second);
  if (r.status != 0 && done && done()) r.status = 0;
  return r;
}

// Returns "" on success, otherwise a message with the command, the node, the status and the tool's
// output.
std::string run::tool(const Node& n, const std::vector<std::string>& args, const std::function<bool()>& done) {
  const harness::CommandResult r = command(n, args, done);
  if (r.status == 0) return "";
  return fmt::format("{} on {} ended with status {}: {}{}", CommandText(args), n.hostname(), r.status, r.out, r.err);
}

// A request counts as refused only in small runs, with status 11, and when a new room-refusal log
// line appeared during it. A refusal returns "" so callers can handle it apart from real failures.
std::string run::growing(const Node& n, const std::vector<std::string>& args, bool& refused, int* status,
                         const std::function<bool()>& done) {
  const size_t before = small_ ? roomRefusals() : 0;
  const harness::CommandResult r = command(n, args, done);
  refused = small_ && r.status == 11 && roomRefusals() > before;
  if (status != nullptr) *status = r.status;
  if (r.status == 0 || refused) return "";
  return fmt::format("{} on {} ended with status {}: {}{}", CommandText(args), n.hostname(), r.status, r.out, r.err);
}

void run::joinAgain(const Node& n, const std::string& prefix) {
  bool refused = false;
  int status = 0;
  const std::string err = growing(n, {"join", "--cluster", c_->options().name}, refused, &status,
                                  [&] { return !nodeStatus(State(*c_), n).empty(); });
  // Status 14 together with the node now being registered means the daemon's own join won the
  // race; this is accepted as success.
  const bool byItself = status == 14 && !nodeStatus(State(*c_), n).empty();
  if (!err.empty() && !byItself) {
    faults_.push_back(prefix + err);
    return;
  }
  // A refused node stays marked as left, so the heal tries the join again.
  if (refused) {
    note("", n.hostname() + "'s join refused: too little room for crash handling");
    return;
  }
  left_[n.index()] = false;
  note("", n.hostname() + (byItself ? " was registered by its daemon's own join first (the tool's: status 14)"
                                    : " joins again"));
}

// The counter grows even when the add fails, so a failed add leaves a gap in the res-N numbering.
// The time is taken before the request, so inv_ measures from when it was sent.
std::string run::add(const Node& n) {
  const std::string id = fmt::format("res-{}", ++added_);
  const base::Time at = base::Time::Now();
  const std::string err = tool(n, {"add", id, "--path", "/res/" + std::to_string(added_)},
                               [&] { return ResourcesOf(State(*c_), n).contains(id); });
  if (err.empty()) {
    expected_.insert(id);
    inv_->Added(id, n.hostname(), at);
  }
  return err;
}

// Adds a resource to a node that holds none, except in small runs, where the store is already
// filled up to its limit.
std::set<std::string> run::holding(const Node& n) {
  std::set<std::string> held = ResourcesOf(State(*c_), n);
  if (!held.empty() || small_) return held;
  if (auto err = add(n); !err.empty()) {
    faults_.push_back(after() + err);
    return {};
  }
  return ResourcesOf(State(*c_), n);
}

// True only when the node is "ok" again and none of the resources it held before is still on it.
bool run::handled(const nlohmann::json& st, const Node& n, const std::set<std::string>& held) {
  if (nodeStatus(st, n) != "ok") return false;
  const std::set<std::string> now = ResourcesOf(st, n);
  return std::none_of(held.begin(), held.end(), [&](const std::string& id) { return now.contains(id); });
}

bool run::holds(const nlohmann::json& st, const Node& n) {
  // A node also holds something while it is the target of a transition.
  return !ResourcesOf(st, n).empty() || (st.contains("transition") && st["transition"].contains(n.id()));
}

// A node is evacuated when it holds nothing and is not a source under any transition target
// either.
bool run::evacuated(const nlohmann::json& st, const Node& n) {
  if (holds(st, n)) return false;
  if (!st.contains("transition")) return true;
  for (const auto& [target, sources] : st["transition"].items()) {
    if (sources.contains(n.id())) return false;
  }
  return true;
}

// Polls until no listed node holds anything, or until each node still holding has no due time or
// is more than a second past it. The result is true only if no listed node holds anything.
bool run::failedOver(const std::vector<int>& nodes) {
  bool done = false;
  until(
      [&] {
        const nlohmann::json st = State(*c_);
        done = true;
        for (int i : nodes) {
          const Node& n = c_->node(i);
          if (!holds(st, n)) continue;
          done = false;
          const std::optional<base::Time> due = inv_->Due(n.hostname(), bound());
          // A sample after the bound has passed, for check() to see it.
          if (due && !base::Time::Now().After(due->Add(base::Second))) return false;
        }
        return true;
      },
      bound() + 10 * base::Second);
  lockoutShownOrOverdue();
  return done;
}

// Fails at once when a script is failing or any node is down or cut. Otherwise it waits up to 20 s
// for no transition, no lockout, and every non-left node "ok".
bool run::calm() {
  if (failing_ || !nodesWhere([&](int i) { return down_[i] || cut_[i]; }).empty()) return false;
  return until(
      [&] {
        const nlohmann::json st = State(*c_);
        if (st.contains("transition") && !st["transition"].empty()) return false;
        if (st.contains("lockout") && st["lockout"].value("type", "none") != "none") return false;
        return nodesWhere([&](int i) { return !left_[i] && nodeStatus(st, c_->node(i)) != "ok"; }).empty();
      },
      20 * base::Second);
}

// Excludes both the tracked storage master and any node whose metric says it is the HA master.
std::vector<int> run::followers() {
  return nodesWhere([&](int i) { return i != master_ && !left_[i] && c_->node(i).Metric("quorix_is_master") != 1; });
}

// Raises the lockout threshold to 3 at most once per run, through the first healthy member, and
// tells inv_. It returns false when no member is available or the request fails.
bool run::allowTwoLost() {
  if (threshold_ >= 3) return true;
  const std::vector<int> members = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && !left_[i]; });
  if (members.empty()) return false;
  if (auto err = tool(c_->node(members.front()), {"set-config", "LOCKOUT_THRESHOLD=3"}); !err.empty()) {
    faults_.push_back(after() + err);
    return false;
  }
  threshold_ = 3;
  inv_->LockoutThreshold(threshold_, base::Time::Now());
  note("", "LOCKOUT_THRESHOLD=3");
  return true;
}

// Succeeds only when one master sees the heartbeat of every given node, within 30 s. An empty list
// yields nullptr.
Node* run::masterSeeingAll(const std::vector<const Node*>& nodes) {
  Node* m = nullptr;
  const bool seen = until(
      [&] {
        m = nullptr;
        for (const Node* n : nodes) {
          Node* seeing = masterSeeing(*n);
          if (seeing == nullptr || (m != nullptr && seeing != m)) return false;
          m = seeing;
        }
        return true;
      },
      30 * base::Second);
  return seen ? m : nullptr;
}

std::optional<run::victim> run::calmFollowerWithResources() {
  // A victim needs a calm cluster, a follower with resources (added if needed outside small runs),
  // and a master seeing it.
  if (!calm()) return std::nullopt;
  const std::vector<int> nodes = followers();
  if (nodes.empty()) return std::nullopt;
  Node& n = c_->node(pick(nodes));
  std::set<std::string> held = holding(n);
  Node* m = held.empty() ? nullptr : masterSeeingAll({&n});
  if (m == nullptr) return std::nullopt;
  return victim{n, std::move(held), *m};
}

std::optional<run::victims> run::calmFollowerPairWithResources() {
  // Only while the threshold is still 2, and only with two distinct followers that both hold
  // resources and are seen by the same master.
  if (threshold_ != 2 || !calm()) return std::nullopt;
  std::vector<int> nodes = followers();
  if (nodes.size() < 2) return std::nullopt;
  std::shuffle(nodes.begin(), nodes.end(), rng_);
  Node& a = c_->node(nodes[0]);
  Node& b = c_->node(nodes[1]);
  std::set<std::string> heldA = holding(a), heldB = holding(b);
  if (heldA.empty() || heldB.empty() || masterSeeingAll({&a, &b}) == nullptr) return std::nullopt;
  return victims{a, b, std::move(heldA), std::move(heldB)};
}

// `from` is a count of script starts taken earlier, so only starts recorded since then are
// searched, in order.
std::optional<harness::ScriptStart> run::startedSince(size_t from, const std::function<bool(const harness::ScriptStart&)>& pred) {
  const std::vector<harness::ScriptStart> starts = c_->ScriptStarts();
  for (size_t i = from; i < starts.size(); ++i) {
    if (pred(starts[i])) return starts[i];
  }
  return std::nullopt;
}

// Retries for up to 30 s until the request returns no error, and returns the last error seen.
base::Error run::ownRequest(const std::function<base::Error()>& request) {
  base::Error err;
  Eventually([&] { return !(err = request()); }, 30 * base::Second);
  return err;
}

std::optional<proto::ClusterState> run::loadState() {
  base::Result<proto::ClusterState> st;
  if (base::Error err = ownRequest([&] {
        st = kvclient::cluster::LoadState(base::Context::Background(), c_->Client());
        return st ? base::Error() : st.error();
      })) {
    // A read that still fails after the retries is recorded as a fault, and the caller gets
    // nothing.
    faults_.push_back(after() + "reading the cluster state: " + err.text());
    return std::nullopt;
  }
  return std::move(*st);
}

std::string run::putOutbox(const Node& n, const proto::OutboxMessage& msg) {
  if (base::Error err = ownRequest([&] {
        return kvclient::mailbox::PutNodeOutbox(base::Context::Background(), c_->Client(), n.id(), msg).second;
      })) {
    return fmt::format("{}writing a {} message into {}'s outbox: {}", after(), msg.Type, n.hostname(), err.text());
  }
  return "";
}

// Counts records whose msg matches exactly; with `about`, the record's node_id must match that
// node's id too.
size_t run::logged(const Node& m, const std::string& msg, const Node* about) {
  size_t k = 0;
  for (const auto& r : m.Log()) {
    k += r.is_object() && r.value("msg", "") == msg && (about == nullptr || r.value("node_id", "") == about->id());
  }
  return k;
}

void run::masterAgain(const Node& m) {
  // Not becoming master again is only noted, not counted as a fault.
  if (!until([&] { return m.Metric("quorix_is_master") == 1; }, 30 * base::Second)) {
    note("", fmt::format("{} was not the HA master again within 30 s of its daemon's start", m.hostname()));
  }
}

// A node can be a target only if it is up, connected, a member and has an empty relocate body.
std::vector<int> run::relocationTargets() {
  return nodesWhere([&](int i) { return !down_[i] && !cut_[i] && !left_[i] && bodies_[i]["relocate"].empty(); });
}

void run::scheduleTo(const Node& t) {
  // Every node's schedule now sends resources to t until restoreSchedule writes back the saved
  // bodies.
  for (Node* n : c_->nodes()) n->WriteScript("schedule", ScheduleToFirstOf({&t}));
}

void run::restoreSchedule() {
  for (Node* n : c_->nodes()) n->WriteScript("schedule", bodies_[n->index()]["schedule"]);
}

bool run::arrived(const nlohmann::json& st, const Node& t, const std::set<std::string>& ids) {
  const std::set<std::string> now = ResourcesOf(st, t);
  // std::includes needs sorted ranges, which std::set provides.
  return std::includes(now.begin(), now.end(), ids.begin(), ids.end());
}

void run::crash(Node& n) {
  // The time and the held resources are taken before the heartbeat expires, so unregisterDue_
  // judges relocations against the moment of the crash.
  const base::Time from = base::Time::Now();
  const std::set<std::string> held = ResourcesOf(State(*c_), n);
  n.HeartbeatExpire();
  // Taken as it happens: a revoke that starts sooner after it than the settling time is false.
  inv_->HeartbeatLost(n.hostname(), base::Time::Now());
  n.KillDaemon();
  inv_->Killed(n.hostname(), base::Time::Now());
  down_[n.index()] = true;
  note("node crash", n.hostname() + " crashes");
  for (const auto& id : held) unregisterDue_.emplace(id, unregisterDue{from, n.hostname()});
}

bool run::ctl(const std::vector<std::string>& args) {
  if (auto r = c_->Ctl(args); !r) {
    faults_.push_back(after() + r.error().text());
    return false;
  }
  return true;
}

void run::fenceFails(const Node& n) {
  // Only the FENCE event fails; other events fall through to the node's saved fence body.
  n.WriteScript("fence",
                "if [ \"$EVENT\" = FENCE ]; then echo \"cannot fence\" >&2; exit 1; fi\n" + bodies_[n.index()]["fence"]);
}

void run::evacuatedThenFenceMended(const Node& n) {
  // Waits at most bound() for the evacuation, and mends the fence even if the node is still not
  // evacuated.
  until([&] { return evacuated(State(*c_), n); }, bound());
  fenceMended(n);
  note("", n.hostname() + "'s fence mended");
}

void run::hang(const Node& n, const std::string& name, int seconds) {
  const std::string mark = newFile("hang");
  inv_->Hang(n.hostname(), name, seconds * base::Second, base::Time::Now());
  // The mark file makes only the first run of the script sleep; later runs go straight to the
  // saved body.
  n.WriteScript(name, fmt::format("if [ ! -e {0} ]; then : > {0}; sleep {1}; fi\n", base::ShellQuote(mark), seconds) +
                          bodies_[n.index()][name]);
}

// check() runs before every evaluation, and the deadline is tested after pred, so pred runs at
// least once even with a zero bound.
bool run::until(const std::function<bool()>& pred, base::Duration bound) {
  const auto end = Clock::now() + bound;
  for (;;) {
    check();
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Looks at each up node that reports itself master. Each new heartbeat_watcher init under
// active_loop resets `seen`, so only the latest watcher's log lines for node n count.
Node* run::masterSeeing(const Node& n) {
  for (int i : nodesWhere([&](int i) { return !down_[i] && !cut_[i]; })) {
    Node& m = c_->node(i);
    if (m.Metric("quorix_is_master") != 1) continue;
    std::string watcher;
    bool seen = false;
    for (const auto& r : m.Log()) {
      if (!r.is_object() || r.value("component", "") != "heartbeat_watcher") continue;
      const std::string msg = r.value("msg", "");
      if (msg == "init" && r.value("parent", "") == "active_loop") {
        watcher = r.value("instance_id", "");
        seen = false;
      } else if ((msg == "found primary heartbeat key" || msg == "using key as a heartbeat key") &&
                 r.value("instance_id", "") == watcher && r.value("node_id", "") == n.id()) {
        seen = true;
      }
    }
    if (seen) return &m;
  }
  return nullptr;
}

void run::check() {
  for (Node* n : c_->nodes()) {
    // A reboot script start that has not been seen yet means the node asked to reboot: its daemon
    // is killed and the node marked down.
    const size_t reboots = n->Scripts("reboot").size();
    if (reboots > reboots_[n->index()]) {
      reboots_[n->index()] = reboots;
      n->KillDaemon();
      inv_->Killed(n->hostname(), base::Time::Now());
      note("", n->hostname() + " reboots as asked");
      down_[n->index()] = true;
      // Cut off again meanwhile, it comes back when healed.
      if (!cut_[n->index()]) comeBack(*n);
    }
  }
  // Before the sample: each release read is judged against the samples around it.
  std::vector<std::string> found = readLogs();
  const nlohmann::json st = State(*c_);
  const base::Time sampled = base::Time::Now();
  // PlacedOnce is fed the state sampled here, after readLogs.
  for (auto& f : inv_->PlacedOnce(st, expected_)) found.push_back(std::move(f));
  // Resources on their way to a node that is no longer registered would stay there for good.
  if (st.contains("transition")) {
    for (const auto& [target, sources] : st["transition"].items()) {
      if (st.contains("nodes") && st["nodes"].contains(target)) continue;
      std::vector<std::string> ids;
      for (const auto& [source, resources] : sources.items()) {
        for (const auto& [id, res] : resources.items()) ids.push_back(id);
      }
      found.push_back(fmt::format("resources {} are on their way to {}, which is not registered", base::Join(ids, ", "),
                                  hostnameOf(target)));
    }
  }
  // wrongState_ holds the generation of the undecodable value. Once the key is gone or has a new
  // generation, the finding is recorded and the tracking is dropped.
  if (wrongState_) {
    const base::Result<keyvalue::RangeResult> item =
        c_->Client().Get(base::Context::Background(), kvclient::StateKey);
    if (item && (item->Kvs.empty() || item->Kvs.front().Generation != *wrongState_)) {
      found.push_back("the cluster state was written while its key held a value that does not decode");
      wrongState_.reset();
    }
  }
  // Kept in records_ so that bound() and lockoutBound() use the latest records.
  records_ = c_->ScriptRecords();
  const std::vector<harness::ScriptRecord>& records = records_;
  for (auto& f : inv_->StartedAfterCutOff(records)) found.push_back(std::move(f));
  for (auto& f : inv_->FailedOver(st, sampled, bound(), lockoutBound())) found.push_back(std::move(f));
  for (auto& f : inv_->NoFalseCrash(records)) found.push_back(std::move(f));
  for (auto& f : inv_->NoFalseLockout(records)) found.push_back(std::move(f));
  for (auto& f : inv_->HandledOnce(records)) found.push_back(std::move(f));
  // The first relocation of a crashed node's resource after the crash needs an "unregister" of
  // it that ended after its last relocation before (or at all, when it never moved).
  for (auto it = unregisterDue_.begin(); it != unregisterDue_.end();) {
    const std::string& id = it->first;
    std::optional<size_t> relocated, unregistered;
    bool seen = false;
    // Example: records of a relocate start before the crash (0), a successful unregister end (1)
    // and a relocate start after the crash (2) pass. Records of an unregister end (0), a relocate
    // start before the crash (1) and a relocate start after the crash (2) fail, because 0 < 1.
    for (size_t i = 0; i < records.size() && !seen; ++i) {
      const harness::ScriptRecord& r = records[i];
      if (r.resource != id) continue;
      if (r.kind == harness::ScriptRecord::Kind::End && r.name == "unregister" && r.status == 0) {
        unregistered = i;
      } else if (r.kind != harness::ScriptRecord::Kind::Start || r.name != "relocate") {
        continue;
      } else if (r.at.Before(it->second.from)) {
        relocated = i;
      } else {
        seen = true;
        if (!unregistered || (relocated && *unregistered < *relocated)) {
          found.push_back(fmt::format("resource {} of crashed {} relocated on {} before an unregister of it ended", id,
                                      it->second.node, r.node));
        }
      }
    }
    // A resource is judged once, at its first relocation after the crash; until then it stays for
    // later checks.
    it = seen ? unregisterDue_.erase(it) : std::next(it);
  }
  for (const auto& f : found) {
    // reported_ keeps each finding from being reported twice across checks.
    if (reported_.insert(f).second) faults_.push_back(after() + f);
  }
}

// Each node's log is read from its saved offset. The offset grows by the line length plus one for
// the newline.
std::vector<std::string> run::readLogs() {
  // The master's records of a loss it counts.
  static const std::set<std::string> counted = {"heartbeat expired", "heartbeat key deleted",
                                                "node is down at the start of the master",
                                                "heartbeat of resumed node is lost"};
  std::vector<std::string> found;
  for (Node* n : c_->nodes()) {
    logTail& tail = logs_[n->index()];
    std::ifstream in(n->dir() + "/log/quorix-monitor.log", std::ios::binary);
    if (!in || !in.seekg(tail.at)) continue;
    std::string line;
    // Complete lines only: a line still being written is read whole next time.
    while (std::getline(in, line) && !in.eof()) {
      tail.at += static_cast<std::streamoff>(line.size()) + 1;
      // Parsing does not throw: lines that are not JSON objects, or that lack a parsable time, are
      // skipped but still consumed.
      const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
      if (!r.is_object()) continue;
      const std::string msg = r.value("msg", ""), component = r.value("component", "");
      const base::Result<base::Time> at = base::Time::ParseRFC3339(r.value("time", ""));
      if (!at) continue;
      // A guard init under active_loop marks a master guard; any other init with that id removes
      // it again.
      if (component == "loop_guard" && msg == "init") {
        // Its id is its address: a later daemon's guard of another loop may have it.
        if (r.value("parent", "") == "active_loop") {
          tail.masterGuards.insert(r.value("instance_id", ""));
        } else {
          tail.masterGuards.erase(r.value("instance_id", ""));
        }
      } else if (component == "loop_guard" && msg == "detected error in the guarded loop" &&
                 tail.masterGuards.contains(r.value("instance_id", ""))) {
        // Only errors from master loop guards count as a master ending.
        inv_->MasterEnded(*at, r.value("error", ""));
      } else if (component == "master_loop" && msg == "node crash") {
        inv_->Released(hostnameOf(r.value("node_id", "")), *at);
      } else if (component == "master_loop" && counted.contains(msg)) {
        inv_->Counted(hostnameOf(r.value("node_id", "")), *at);
      } else if (component == "crash_processor" && msg == "send crash event" && r.contains("crash_event") &&
                 r["crash_event"].is_array()) {
        std::vector<std::string> batch;
        for (const auto& ev : r["crash_event"]) batch.push_back(hostnameOf(ev.value("NodeId", "")));
        for (auto& f : inv_->Batch(batch, *at)) found.push_back(std::move(f));
      }
    }
  }
  return found;
}

// Returns the reasons the cluster is not settled; an empty list means settled.
std::vector<std::string> run::settled() {
  auto st = State(*c_);
  std::vector<std::string> out = CheckSettled(st, expected_);
  if (st["lockout"].value("type", "none") != "none") out.push_back("lockout " + st["lockout"].value("type", ""));
  for (Node* n : c_->nodes()) {
    if (!Outbox(*c_, *n).empty()) out.push_back(n->hostname() + " has unanswered requests in its outbox");
    if (!Inbox(*c_, *n).empty()) out.push_back(n->hostname() + " has unhandled requests in its inbox");
  }
  return out;
}

// Falls back to the id itself when no node has it.
std::string run::hostnameOf(const std::string& id) {
  for (Node* n : c_->nodes()) {
    if (n->id() == id) return n->hostname();
  }
  return id;
}

}  // namespace quorix::e2e::chaos
