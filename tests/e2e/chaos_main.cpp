// The seeded fault runs of scripts/chaos. Each run makes a cluster of 3 to 5 nodes on this machine
// (tests/harness) with short timings, joins the nodes with the tool, adds resources on random
// nodes, and then applies a random sequence of faults drawn from its seed: node crashes (daemon
// killed, storage heartbeat expired) and returns, kills of the HA master's daemon, moves of the
// storage master, network cuts and heals, failing "relocate" scripts, scripts that hang for a while
// (the system has no time-out of its own for a script: they end by themselves), faults of the
// stand-in's requests (errors answered in place of the store and delayed requests, each for a few
// matching requests), orderly stops (SIGTERM) of a daemon, started again as the service manager
// restarts it, while the node's scripts of an evacuation hang: the HA master's while its
// "unregister" scripts run, an agent's while its "relocate" scripts run; a crashed node whose
// handling keeps failing (the HA master's "schedule" of its resources, or its "revoke") while
// another node crashes, which must be handled all the same; the HA master's write of an
// evacuation delayed in the store until its loop has ended (the master's daemon is killed, or the
// write is held past the master's deadline for a store request while another crashed node's
// broadcast is refused by the store), so that the write lands after the next loop did the
// evacuation again; `quorix leave -N` of a node to which resources are on their way, while its
// daemon is down or its "relocate" runs, then `cleanup-broken` (the leave must be refused and the
// resources must arrive there); a node cut off from the store with its daemon running whose
// "revoke" and "fence" keep failing for longer than five attempts of the master's crash handling
// take (then `cleanup-broken`); a node that leaves and joins again (with the tool, or by its
// daemon's join after an upgrade) while its "enumerate" lists resources that are elsewhere now; a
// node's resource list (what its resource syncer sends) naming such resources; a crashed node
// whose "revoke" fails until it is back with a new storage client while it is "pending" (its
// daemon started at once, or only once its crash handling has ended), then the crash of another
// node, which must be handled without a lockout, while the first is not handled again; a node
// whose daemon starts with the upgrade marker and a faulty "enumerate" (an id listed twice, or a
// non-zero exit), registered or after a leave, which must start its resource syncer after its
// join, then another node's crash, which must be failed over also when the faulty node runs the HA
// master, while a relocation onto the faulty node must arrive; an agent's reads of the cluster
// state answered with errors while a relocation onto its node runs (for that request's reply, or
// for a second request's relocation), which must arrive with each resource relocated once and no
// "relocate" killed; a "schedule" script that leaves one of a crashed node's resources out, which
// must become broken and then be placed by `cleanup-broken`;
// a node suspended, killed and resumed, also with the daemon of the HA master's node killed or
// stopped and started again between the loss and the resume, and a node killed and suspended
// within the HA master's settling time after its loss, then resumed (each must be failed over); a
// node's resource list made before a relocation onto the node and applied after it (with the
// generation of the state it was made from, as the syncer sends it); the daemon of the HA
// master's node killed or stopped in order (SIGTERM) and started again after the master has seen
// a node's loss, within its settling time or while the lockout of two lost nodes is stored (then
// one of them returns); and the HA master's heartbeat watcher failing right after it has seen a
// node's loss (the stand-in answers its next watch request with an error that ends the watch).
// The new master, or the new watcher, never saw those nodes' heartbeats: the nodes must be failed
// over all the same.
// One run in four uses a store message limit of 64 KiB and starts its faults by filling the
// cluster with `add` until the HA master refuses one, then crashes a node, which must be handled.
// There a request that makes the cluster state larger (a join, a suspend) may be refused later
// for the room the master keeps for crash handling, which failovers that gather resources on one
// node make larger than what is left: the run accepts that refusal (the tool's status 11 and the
// master's record of it) and goes on knowing it.
//
// Throughout, the four invariants of tests/e2e/invariants.h must hold: at every sample of the
// stored state each resource is in one place (on one node, on its way in one transition, or
// broken) and none is lost; by the recorder scripts' records of every script run (its node, client
// id, resource, outcome and time) and the run's own steps, no "relocate" of a resource starts on a
// node while another node that may still run it has not been cut off since (its daemon killed, its
// storage client revoked or its own fence run; a leave cuts nothing off); a node that stays down
// (its daemon killed, its heartbeat expired) has its resources moved off it or broken within a
// bound of the last moment the HA master could have been held back from it (bound() says what
// it is made of), unless a lockout holds, checked before the node returns (the heal waits for
// it); and no node that the run did not crash, cut off or stop is revoked or fenced (a false
// crash). Besides, a crashed node's resources may be relocated only after an "unregister" of them
// has ended, and no resource may be on its way to a node that is not registered. At the end the
// cluster is healed (failing scripts mended, nodes that left joined again) and must settle: every
// resource registered on exactly one node or broken, no node "pending", no lockout, every request
// in every mailbox answered; broken resources are then given to `quorix cleanup-broken` and the
// cluster must settle again.
//
//   quorix-chaos [--runs N] [--seed S] [--keep]
//
// Runs seeds S, S+1, ... S+N-1 (S defaults to the time). A failing run prints its seed, its faults
// and the command that replays it; the exit status is 1 when any run failed. --keep keeps the
// cluster's directory of a failing run (its logs and script records). Needs root: without it
// the exit status is 77 (the test runner's "skipped").
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/context.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/store_deadline.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"
#include "platform/fendrake/tqs_io.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/invariants.h"

namespace quorix::e2e {
namespace {

using harness::Cluster;
using harness::Eventually;
using harness::Node;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

// The body of a "schedule" script that sends each resource to the first node of `order` that is a
// candidate and is not the node that a schedule sent the resource to last (that one only when no
// other is a candidate), and makes it broken when no node is a candidate. Where each resource was
// sent is kept in `memory`, a file that the nodes share: a schedule run again for the same
// resources (a new HA master, a new master loop) picks another target, so that a relocation that
// is carried out twice shows on two nodes.
std::string ScheduleAway(const std::vector<const Node*>& order, const std::string& memory) {
  // The resource list holds three lines per resource (id, priority, path); the node list one line
  // per candidate ("<address> <node id> <roles>"); the memory one line per choice ("<id> <node>").
  std::string ids;
  for (const auto* t : order) ids += (ids.empty() ? "" : " ") + t->id();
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

// A line of shell that waits while (or until) a file exists, for at most `seconds`.
std::string WaitWhile(const std::string& file, int seconds) {
  return fmt::format("i=0; while [ -e {0} ] && [ $i -lt {1} ]; do sleep 0.1; i=$((i+1)); done\n", base::ShellQuote(file),
                     seconds * 10);
}
std::string WaitUntil(const std::string& file, int seconds) {
  return fmt::format("i=0; while [ ! -e {0} ] && [ $i -lt {1} ]; do sleep 0.1; i=$((i+1)); done\n", base::ShellQuote(file),
                     seconds * 10);
}

// A line of shell that, in the first run of the script that gets there (`once` marks it), waits
// until `go` exists, for at most a minute; later runs go on at once.
std::string FirstRunWaits(const std::string& once, const std::string& go) {
  return fmt::format("if [ ! -e {0} ]; then : > {0}; {1}fi\n", base::ShellQuote(once), WaitUntil(go, 60));
}

void Touch(const std::string& path) { std::ofstream(path).close(); }

struct runResult {
  std::vector<std::string> faults;   // what went wrong (empty: the run passed)
  std::vector<std::string> applied;  // the faults applied, in order
  std::map<std::string, int> kinds;  // the number of faults applied, by kind
  double seconds = 0;
  size_t broken = 0;
  std::string dir;  // the cluster's directory (kept after a failure with --keep)
};

class run {
 public:
  explicit run(uint64_t seed) : rng_(seed) {}

  runResult Do() {
    const auto start = Clock::now();
    Cluster::Options o;
    o.nodes = 3 + static_cast<int>(rng_() % 3);
    o.programs = BuildPrograms();
    // One run in four has a small store message limit, which the cluster is filled up to.
    small_ = rng_() % 4 == 0;
    if (small_) o.clusterFileExtra = fmt::format("max_msg_size = {}\n", kSmallMessageLimit);
    Cluster c(o);
    c_ = &c;
    std::vector<Invariants::Node> names;
    for (const Node* n : c.nodes()) names.push_back({n->hostname(), n->id(), n->clientId()});
    inv_.emplace(base::Time::Now(), names);
    down_.assign(o.nodes + 1, false);
    cut_.assign(o.nodes + 1, false);
    left_.assign(o.nodes + 1, false);
    master_ = 1;
    std::vector<const Node*> all;
    for (Node* n : c.nodes()) all.push_back(n);
    for (Node* n : c.nodes()) {
      // A new HA master takes over one second after the storage master moved.
      n->WriteDefaultConfig(R"("master_change_event_delay":1)");
      std::vector<const Node*> order = all;
      std::shuffle(order.begin(), order.end(), rng_);
      bodies_[n->index()]["schedule"] = ScheduleAway(order, c.dir() + "/schedule-memory");
      n->WriteScript("schedule", bodies_[n->index()]["schedule"]);
      // The other scripts do nothing but what their recorder does (it records their start and
      // their end), unless a fault says otherwise.
      if (rng_() % 6 == 0) {
        bodies_[n->index()]["relocate"] = "exit 1\n";
        note("failing script", n->hostname() + ": relocate fails");
      }
      n->WriteScript("relocate", bodies_[n->index()]["relocate"]);
      n->HeartbeatStart(kTTL);
      n->StartDaemon();
    }
    if (!Eventually([&] { return c.node(1).Metric("quorix_is_master") == 1; }, 60 * base::Second)) {
      return finish(start, "node1 did not become the HA master");
    }
    for (Node* n : c.nodes()) {
      if (auto err = Tool(*n, {"join", "--cluster", o.name}); !err.empty()) return finish(start, err);
    }
    if (auto err = Tool(c.node(1), {"set-config", "SOFT_LOCKOUT_PERIOD=3"}); !err.empty()) return finish(start, err);
    const int resources = 4 + static_cast<int>(rng_() % 8);
    for (int i = 1; i <= resources; ++i) {
      if (auto err = add(c.node(1 + static_cast<int>(rng_() % o.nodes))); !err.empty()) return finish(start, err);
    }

    if (small_ && !interrupted) fillThenCrash();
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

    // Heal: every node back and connected, once each node that is down has been failed over or
    // has had the time for it.
    failedOver(nodesWhere([&](int i) { return down_[i]; }));
    for (Node* n : c.nodes()) {
      if (cut_[n->index()]) heal(*n);
      if (down_[n->index()]) returns(*n);
    }
    if (auto r = c.Ctl({"clear-faults"}); !r) return finish(start, r.error().text());
    // A node whose crash handling kept failing may wait for the master's next attempt, up to about
    // a minute away, once its script is mended.
    base::Duration bound = 120 * base::Second;
    const nlohmann::json before = State(c);
    if (!nodesWhere([&](int i) { return nodeStatus(before, c.node(i)) == "pending"; }).empty()) bound += kCrashRetry;
    if (failing_) mend();
    for (Node* n : c.nodes()) {
      if (!left_[n->index()]) continue;
      bool refused = false;
      if (auto err = growing(*n, {"join", "--cluster", o.name}, refused); !err.empty()) {
        faults_.push_back("after the heal: " + err);
      } else if (refused) {
        note("", n->hostname() + "'s join refused: too little room for crash handling");
        continue;
      }
      left_[n->index()] = false;
      note("", n->hostname() + " joins again");
    }
    note("", "healed");
    if (!settle(bound)) return finish(start, "");
    auto st = State(c);
    if (st.contains("broken")) broken_ = st["broken"].size();
    // The broken resources get a place again, once their scripts are mended.
    if (broken_ > 0) {
      if (auto err = Tool(c.node(master_), {"cleanup-broken"}); !err.empty()) {
        faults_.push_back("after the heal: " + err);
      } else {
        note("", "cleanup-broken");
        settle(60 * base::Second);
      }
    }
    return finish(start, "");
  }

 private:
  static constexpr int kTTL = 3;  // seconds of a storage client's heartbeat
  // The store message limit of a small run: small enough that filling the cluster is quick.
  static constexpr int kSmallMessageLimit = 65536;
  // The longest wait of the HA master before it tries a failing crash handling again.
  static constexpr base::Duration kCrashRetry = 60 * base::Second;
  // The failed attempts of a node's crash handling after which the HA master gives the node up
  // and breaks its resources (which it may do only once the node was cut off).
  static constexpr int kGiveUpAttempts = 5;
  // The HA master's settling time: how long the set of lost nodes must stay unchanged before it
  // takes them for crashed; its first wait before it tries a failed crash handling again.
  static constexpr base::Duration kSettling = std::chrono::nanoseconds(3333333333);

  // How long a node that stays down may keep its resources after the last moment at which the HA
  // master could have been held back from it (invariants.h, 3), as the faults drawn so far make
  // it. What a failover takes when nothing goes wrong: the settling time; a heartbeat TTL, since a
  // node cut off is lost (which starts the settling time again) up to a TTL after its cut; the
  // master's scripts ("revoke", "notify", "node_crash", "schedule", "unregister": recorders that
  // take milliseconds, allowed a second each and a tenth of a second more per resource of the
  // cluster, run on loaded processors); and a new master's start, which a master daemon killed or
  // stopped or a new storage master brings (its daemon's start and first reads, the storage
  // master's change delay of 1 s: allowed 10 s). Then a margin of 10 s for two loaded processors
  // (CI's), and what the faults drawn add: the scripts made to hang (the whole time of each, on
  // whatever node it falls), the requests delayed (each delay), and each error the store answered
  // in place of a request, which may fail one attempt of a crash handling, tried again after the
  // settling time, doubling up to kCrashRetry. So a healthy run never comes near it, and a node
  // that is never failed over is found within a minute or two of its loss.
  base::Duration bound() const {
    base::Duration retries{0};
    for (int i = 0; i < storeErrors_; ++i) retries += std::min(kSettling * (int64_t{1} << std::min(i, 8)), kCrashRetry);
    const base::Duration scripts = 5 * base::Second + 100 * base::Millisecond * static_cast<int64_t>(expected_.size());
    return kSettling + kTTL * base::Second + scripts + 10 * base::Second + 10 * base::Second + hung_ + delayed_ + retries;
  }

  // Waits (at most `bound`) until the cluster is settled, checking the invariants meanwhile; a
  // cluster that does not settle adds what keeps it from settling to the run's faults.
  bool settle(base::Duration bound) {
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

  // A fault applied (of the kind; no kind: a step that is no fault, such as a reboot asked for).
  void note(const std::string& kind, const std::string& what) {
    applied_.push_back(what);
    if (!kind.empty()) ++kinds_[kind];
  }

  runResult finish(Clock::time_point start, const std::string& fault) {
    check();  // the records written since the last check
    if (!fault.empty()) faults_.push_back(fault);
    runResult r{faults_, applied_, kinds_, std::chrono::duration<double>(Clock::now() - start).count(), broken_,
                c_->dir()};
    // Read by the cluster's destructor, at the end of this run.
    if (!faults_.empty() && keep_) ::setenv("QUORIX_HARNESS_KEEP", "1", 1);
    c_ = nullptr;
    return r;
  }

  std::vector<int> nodesWhere(const std::function<bool(int)>& pred) {
    std::vector<int> out;
    for (int i = 1; i < static_cast<int>(down_.size()); ++i) {
      if (pred(i)) out.push_back(i);
    }
    return out;
  }

  int pick(const std::vector<int>& from) { return from[rng_() % from.size()]; }

  // Moves the storage master to a node that is up and connected, when there is one.
  void moveMaster() {
    auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && i != master_; });
    if (up.empty()) return;
    master_ = pick(up);
    c_->MakeMaster(c_->node(master_));
    inv_->Unsettled(base::Time::Now());
    note("storage master move", "storage master -> node" + std::to_string(master_));
  }

  // A crashed node comes back after a reboot.
  void comeBack(Node& n) {
    ClearRuntime(n);
    n.HeartbeatStart(kTTL);
    n.StartDaemon();
    inv_->HeartbeatBack(n.hostname(), base::Time::Now());
    inv_->Started(n.hostname(), base::Time::Now());
    down_[n.index()] = false;
    note("", n.hostname() + " returns");
  }

  // A crashed node comes back, once the invariants have been checked: its return would end what
  // it has not been failed over from.
  void returns(Node& n) {
    check();
    comeBack(n);
  }

  // The node is cut off from the store (its storage client with it), its daemon running on.
  void cut(Node& n) {
    n.Cut();
    inv_->HeartbeatLost(n.hostname(), base::Time::Now());
    cut_[n.index()] = true;
  }

  // A node cut off from the store is let in again.
  void heal(Node& n) {
    n.Heal();
    inv_->HeartbeatBack(n.hostname(), base::Time::Now());
    cut_[n.index()] = false;
  }

  // The node's daemon is killed (its supervisor starts it again at once) or stopped in order with
  // SIGTERM and started again, as the service manager restarts a service; its storage client
  // lives on. A daemon that does not end within 30 s is a fault of the run.
  void restart(Node& n, bool kill) {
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

  void fault() {
    Cluster& c = *c_;
    switch (rng_() % 26) {
      case 0:
      case 1: {  // a node crashes; when it held the storage master, that moves
        auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i]; });
        if (up.size() < 2) break;
        Node& n = c.node(pick(up));
        crash(n);
        if (n.index() == master_) moveMaster();
        break;
      }
      case 2: {  // a crashed node returns
        auto down = nodesWhere([&](int i) { return down_[i] && !cut_[i]; });
        if (down.empty()) break;
        returns(c.node(pick(down)));
        break;
      }
      case 3:  // the HA master's daemon is killed; its supervisor starts it again
        if (!down_[master_] && c.node(master_).Running()) {
          restart(c.node(master_), true);
          note("master daemon kill", "node" + std::to_string(master_) + " master daemon killed");
        }
        break;
      case 4:
        moveMaster();
        break;
      case 5: {  // a node is cut off from the store, or a cut node is let in again
        auto cutOff = nodesWhere([&](int i) { return cut_[i]; });
        if (!cutOff.empty() && rng_() % 2 == 0) {
          Node& n = c.node(pick(cutOff));
          heal(n);
          note("", n.hostname() + " healed");
          break;
        }
        auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && i != master_; });
        if (up.size() < 1) break;
        Node& n = c.node(pick(up));
        cut(n);
        note("network cut", n.hostname() + " cut off");
        break;
      }
      case 6: {  // a script of a node hangs for a while, the next time it runs
        static constexpr const char* kNames[] = {"relocate", "schedule", "unregister", "revoke", "node_crash", "notify"};
        Node& n = c.node(1 + static_cast<int>(rng_() % c.nodes().size()));
        const std::string name = kNames[rng_() % std::size(kNames)];
        const int seconds = 5 + static_cast<int>(rng_() % 11);
        hang(n, name, seconds);
        note("hanging script", fmt::format("{}: {} hangs {} s", n.hostname(), name, seconds));
        break;
      }
      case 7: {  // the stand-in answers a few requests with an error, or delays them
        static constexpr const char* kOps[] = {"put", "get", "range", "watch", "delete"};
        static constexpr int kCodes[] = {4, 5, 10, 13, 200};
        std::vector<std::string> args;
        if (rng_() % 2 == 0) {
          args = {"inject", std::to_string(kCodes[rng_() % std::size(kCodes)])};
        } else {
          args = {"delay", std::to_string(100 + rng_() % 2900)};
        }
        args.push_back(std::string("op=") + kOps[rng_() % std::size(kOps)]);
        if (rng_() % 2 == 0) args.push_back("from=" + c.node(1 + static_cast<int>(rng_() % c.nodes().size())).address());
        args.push_back("count=" + std::to_string(1 + rng_() % 3));
        if (auto r = c.Ctl(args); !r) {
          faults_.push_back(r.error().text());
          break;
        }
        const int count = std::stoi(args.back().substr(std::string("count=").size()));
        if (args[0] == "inject") {
          storeErrors_ += count;
        } else {
          delayed_ += count * std::chrono::milliseconds(std::stoi(args[1]));
        }
        note(args[0] == "inject" ? "request error" : "request delay", "stand-in " + base::Join(args, " "));
        break;
      }
      case 8:  // the HA master's daemon stops in order while it unregisters a crashed node's resources
        stopWhileRunning("unregister", "master stop in unregister");
        break;
      case 9:  // an agent's daemon stops in order while it relocates a crashed node's resources
        stopWhileRunning("relocate", "agent stop in relocate");
        break;
      case 10:  // a crashed node's handling keeps failing while another node crashes
        failingHandling();
        break;
      case 11:  // the HA master's write of an evacuation lands after its loop has ended
        lateWrite();
        break;
      case 12:  // a node to which resources are on their way is asked to leave
        leaveTarget();
        break;
      case 13:  // a node cut off from the store whose revoke and fence keep failing
        cutOffUnfenced();
        break;
      case 14:  // a node leaves and joins again listing resources that are elsewhere now
        rejoinListingOthers();
        break;
      case 15:  // a node's resource list names resources that are elsewhere
        listOthers();
        break;
      case 16:  // a node whose revoke fails comes back while "pending", then another node crashes
        backWhilePending();
        break;
      case 17:  // the "schedule" script leaves a crashed node's resource out
        scheduleLeavesOneOut();
        break;
      case 18:  // a node is suspended, dies and is resumed
        suspendedDies();
        break;
      case 19:  // a node dies and is suspended within the master's settling time, then resumed
        diesThenSuspended();
        break;
      case 20:  // a resource list made before a relocation onto its node reaches the master after it
        staleList();
        break;
      case 21:  // the master node's daemon restarts while a loss settles, or in a lockout
        masterRestartAfterLoss();
        break;
      case 22:  // a node is suspended and dies, the master node's daemon restarts, the node is resumed
        suspendedDies(true);
        break;
      case 23:  // the master's heartbeat watcher fails while a loss settles
        watcherFailsAfterLoss();
        break;
      case 24:  // a node's daemon starts with the upgrade marker and a faulty "enumerate", then a crash
        upgradeWithFaultyEnumerate();
        break;
      case 25:  // an agent's reads of the cluster state fail while a relocation onto its node runs
        agentReadsFail();
        break;
    }
  }

  // The node's status in the state ("ok", "pending", "suspended"), or empty when it is not
  // registered.
  static std::string nodeStatus(const nlohmann::json& st, const Node& n) {
    if (!st.is_object() || !st.contains("nodes") || !st["nodes"].contains(n.id())) return "";
    return st["nodes"][n.id()].value("status", "");
  }

  // How many requests the HA master refused so far for the room it keeps for crash handling, by
  // the logs of every node's daemon.
  size_t roomRefusals() {
    size_t k = 0;
    for (const Node* n : c_->nodes()) {
      k += logged(*n, "request refused: the cluster state would leave too little room for crash handling");
    }
    return k;
  }

  // Runs a request of the tool on the node that makes the cluster state larger (a join, a suspend).
  // In a filled cluster the HA master may refuse it for the room it keeps for crash handling,
  // which failovers that gather resources on one node make larger than what is left: the tool
  // ends with status 11 and the master logs the refusal. The run accepts that there and goes on
  // knowing it (`refused`). Otherwise as Tool: an empty text, or the failure.
  std::string growing(const Node& n, const std::vector<std::string>& args, bool& refused) {
    const size_t before = small_ ? roomRefusals() : 0;
    const harness::CommandResult r = n.Tool(args);
    refused = small_ && r.status == 11 && roomRefusals() > before;
    if (r.status == 0 || refused) return "";
    return fmt::format("{} on {} ended with status {}: {}{}", CommandText(args), n.hostname(), r.status, r.out, r.err);
  }

  // Adds a new resource on the node with the tool; an empty text, or the failure.
  std::string add(const Node& n) {
    const std::string id = fmt::format("res-{}", ++added_);
    const base::Time at = base::Time::Now();
    const std::string err = Tool(n, {"add", id, "--path", "/res/" + std::to_string(added_)});
    if (err.empty()) {
      expected_.insert(id);
      inv_->Added(id, n.hostname(), at);
    }
    return err;
  }

  // The resources registered on the node, after a new one was added when it had none (empty when
  // that failed, a fault of the run, or when the cluster was filled up).
  std::set<std::string> holding(const Node& n) {
    std::set<std::string> held = ResourcesOf(State(*c_), n);
    if (!held.empty() || small_) return held;
    if (auto err = add(n); !err.empty()) {
      faults_.push_back(after() + err);
      return {};
    }
    return ResourcesOf(State(*c_), n);
  }

  // Whether the crashed node has been handled: none of the resources it held is registered on it
  // any more and its status is "ok" again.
  bool handled(const nlohmann::json& st, const Node& n, const std::set<std::string>& held) {
    if (nodeStatus(st, n) != "ok") return false;
    const std::set<std::string> now = ResourcesOf(st, n);
    return std::none_of(held.begin(), held.end(), [&](const std::string& id) { return now.contains(id); });
  }

  // Whether resources are registered on the node or on their way to it.
  static bool holds(const nlohmann::json& st, const Node& n) {
    return !ResourcesOf(st, n).empty() || (st.contains("transition") && st["transition"].contains(n.id()));
  }

  // Waits until none of the nodes holds a resource, or until each that still does may no longer
  // be waited for: the bound of its failover has passed (check() reports it then), or no failover
  // of it is due (a lockout holds, it is held or suspended). Whether none holds a resource.
  bool failedOver(const std::vector<int>& nodes) {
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
    return done;
  }

  // Waits (at most 20 s) until the cluster is calm: every node up, connected and, unless it left,
  // registered with status "ok", no resource on its way and no lockout. Whether it became so (never
  // while a node's crash handling keeps failing).
  bool calm() {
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

  // The registered nodes that hold neither the storage master nor the HA master's daemon.
  std::vector<int> followers() {
    return nodesWhere([&](int i) { return i != master_ && !left_[i] && c_->node(i).Metric("quorix_is_master") != 1; });
  }

  // Two nodes may be lost at once without a lockout from now on (the third starts one).
  bool allowTwoLost() {
    if (threshold_ >= 3) return true;
    const std::vector<int> members = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && !left_[i]; });
    if (members.empty()) return false;
    if (auto err = Tool(c_->node(members.front()), {"set-config", "LOCKOUT_THRESHOLD=3"}); !err.empty()) {
      faults_.push_back(after() + err);
      return false;
    }
    threshold_ = 3;
    inv_->LockoutThreshold(threshold_, base::Time::Now());
    note("", "LOCKOUT_THRESHOLD=3");
    return true;
  }

  // The HA master that has seen the heartbeats of all the nodes (waiting at most 30 s for one), or
  // none.
  Node* masterSeeingAll(const std::vector<const Node*>& nodes) {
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

  // While the cluster is calm: a follower drawn from the seed that holds resources, what it holds,
  // and the HA master that has seen its heartbeat; none when there is no such node.
  struct victim {
    Node& node;
    std::set<std::string> held;
    Node& master;
  };
  std::optional<victim> calmFollowerWithResources() {
    if (!calm()) return std::nullopt;
    const std::vector<int> nodes = followers();
    if (nodes.empty()) return std::nullopt;
    Node& n = c_->node(pick(nodes));
    std::set<std::string> held = holding(n);
    Node* m = held.empty() ? nullptr : masterSeeingAll({&n});
    if (m == nullptr) return std::nullopt;
    return victim{n, std::move(held), *m};
  }

  // A new file of the cluster's directory (which the nodes see at the same path) for scripts to
  // wait on.
  std::string newFile(const std::string& what) { return fmt::format("{}/chaos-{}-{}", c_->dir(), what, ++files_); }

  // The first script start at or after `from` in the list of script starts that pred accepts.
  std::optional<harness::ScriptStart> startedSince(size_t from, const std::function<bool(const harness::ScriptStart&)>& pred) {
    const std::vector<harness::ScriptStart> starts = c_->ScriptStarts();
    for (size_t i = from; i < starts.size(); ++i) {
      if (pred(starts[i])) return starts[i];
    }
    return std::nullopt;
  }

  static std::string joined(const std::set<std::string>& ids) { return base::Join({ids.begin(), ids.end()}, ", "); }

  // The text of the last fault applied, for the run's faults.
  std::string after() const { return "after [" + (applied_.empty() ? "" : applied_.back()) + "]: "; }

  // A node crashes whose handling keeps failing from then on: the HA master's "schedule" fails for
  // any list holding one of its resources, or its "revoke" fails for its storage client, on every
  // node (the master may move). Once the first attempt has failed another node crashes, which
  // must be handled all the same; the failing node stays "pending" or its resources become broken.
  // The script is mended at the heal. Once per run, while the cluster is calm.
  void failingHandling() {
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
  void mend() {
    for (Node* n : c_->nodes()) {
      bodies_[n->index()][failing_->script] = failing_->saved[n->index()];
      n->WriteScript(failing_->script, failing_->saved[n->index()]);
    }
    inv_->Release(c_->node(failing_->node).hostname(), base::Time::Now());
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
  // the stored state must keep every resource once. While the cluster is calm; the broadcast
  // needs four nodes or more (with three, both loops could only pick the same target).
  void lateWrite() {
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
    for (const Node* n : crashing) inv_->Hold(n->hostname());
    if (a) crash(*a);
    crash(b);
    const bool unregistering = until(
        [&] {
          const auto s = startedSince(from, [&](const auto& s) { return s.name == "unregister" && heldB.contains(s.resource); });
          return s.has_value();
        },
        30 * base::Second);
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

  // A node crashes while "relocate" hangs on every other node; the first node that runs it, the
  // target of the evacuation, is asked to leave (`quorix leave -N` on another node) while the
  // resources are on their way to it: with its daemon killed while "relocate" ran (its storage
  // client lives on, so the relocate request waits in its inbox) or with its "relocate" still
  // running. The leave must be refused, naming them; `cleanup-broken` follows, which must find
  // nothing of them to place. Then "relocate" goes on (the daemon is started again) and the
  // resources must arrive on the target, each in one place. While the cluster is calm.
  void leaveTarget() {
    Cluster& c = *c_;
    if (!calm()) return;
    std::vector<int> nodes = followers();
    if (nodes.empty()) return;
    Node& b = c.node(pick(nodes));
    const std::set<std::string> heldB = holding(b);
    if (heldB.empty()) return;
    if (masterSeeingAll({&b}) == nullptr) return;
    std::vector<Node*> armed;
    for (Node* n : c.nodes()) {
      if (n != &b && !left_[n->index()]) armed.push_back(n);
    }
    const std::string go = newFile("go"), once = newFile("once");
    for (Node* n : armed) {
      n->WriteScript("relocate", FirstRunWaits(once, go) + bodies_[n->index()]["relocate"]);
    }
    const size_t from = c.ScriptStarts().size();
    crash(b);
    Node* target = nullptr;
    until(
        [&] {
          const auto s = startedSince(from, [](const auto& s) { return s.name == "relocate"; });
          for (Node* n : armed) {
            if (s && s->node == n->hostname()) target = n;
          }
          return target != nullptr;
        },
        30 * base::Second);
    for (Node* n : armed) {
      if (n != target) n->WriteScript("relocate", bodies_[n->index()]["relocate"]);
    }
    const std::vector<int> askers = nodesWhere([&](int i) {
      return (target == nullptr || i != target->index()) && !down_[i] && !cut_[i] && !left_[i];
    });
    if (target == nullptr || askers.empty()) {
      Touch(go);
      note("", fmt::format("no relocate of {}'s resources ran within 30 s", b.hostname()));
      return;
    }
    // The daemon of the HA master's node stays up: without it nobody would answer the requests.
    const bool down = rng_() % 2 == 0 && target->index() != master_ && target->Metric("quorix_is_master") != 1;
    if (down) {
      target->KillDaemon();
      inv_->Stopped(target->hostname(), base::Time::Now());
    }
    Node& asker = c.node(pick(askers));
    const std::set<std::string> own = ResourcesOf(State(c), *target);
    const std::vector<std::string> leave = {"leave", "-N", target->id()};
    const harness::CommandResult r = asker.Tool(leave);
    const bool gone = nodeStatus(State(c), *target).empty();
    const bool refused = r.status == 1 && !gone &&
                         r.err.find("cannot leave while resources are on their way to it") != std::string::npos;
    note("leave of a relocation target",
         fmt::format("{} asked to leave while {}'s resources are on their way to it and {}: {}", target->hostname(),
                     b.hostname(), down ? "its daemon is down" : "its relocate runs",
                     refused ? "refused" : fmt::format("status {}", r.status)));
    if (!refused) {
      faults_.push_back(fmt::format("{}{} on {} ended with status {} ({}) and {} is {}", after(), CommandText(leave),
                                    asker.hostname(), r.status, base::TrimSpace(r.err), target->hostname(),
                                    gone ? "not registered" : "registered"));
    }
    if (gone) {
      left_[target->index()] = true;
      for (const auto& id : own) expected_.erase(id);
    }
    const harness::CommandResult cleanup = asker.Tool({"cleanup-broken"});
    note("", fmt::format("cleanup-broken: status {}", cleanup.status));
    Touch(go);
    target->WriteScript("relocate", bodies_[target->index()]["relocate"]);
    if (down) {
      target->StartDaemon();
      inv_->Started(target->hostname(), base::Time::Now());
    }
    // The resources arrive on the target.
    if (!until(
            [&] {
              const nlohmann::json st = State(c);
              return !st.contains("transition") || !st["transition"].contains(target->id());
            },
            60 * base::Second)) {
      faults_.push_back(fmt::format("{}resources are still on their way to {} 60 s after its relocate went on", after(),
                                    target->hostname()));
    }
  }

  // A node is cut off from the store while its daemon runs on, and neither the HA master's
  // "revoke" of its storage client nor its own "fence" succeeds for longer than the five attempts
  // of the master's crash handling take (about a minute) after which it gives up a node whose
  // handling keeps failing. Nothing has cut the node off, so it may still run its resources: they
  // must stay where they are, and `cleanup-broken` must not place them elsewhere. The scripts are
  // mended afterwards; the node stays cut off until it is let in again. Once per run, while the
  // cluster is calm; it costs about a minute.
  void cutOffUnfenced() {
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
    n.WriteScript("fence", "if [ \"$EVENT\" = FENCE ]; then echo \"cannot fence\" >&2; exit 1; fi\n" + bodies_[n.index()]["fence"]);
    const base::Time from = base::Time::Now();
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
      if (auto err = Tool(c.node(master_), {"cleanup-broken"}); !err.empty()) {
        faults_.push_back(after() + err);
      } else {
        note("", "cleanup-broken");
        until([&] { return State(c).value("transition", nlohmann::json::object()).empty(); }, 30 * base::Second);
      }
    }
    for (Node* m : c.nodes()) m->WriteScript("revoke", bodies_[m->index()]["revoke"]);
    n.WriteScript("fence", bodies_[n.index()]["fence"]);
    note("", n.hostname() + "'s revoke and fence mended");
  }

  // A node crashes whose "revoke" fails (on every node, for its storage client) until it is back
  // with a new storage client while it is "pending", as after a reboot: the client that "revoke"
  // cuts off is the old one, which a reboot does not bring back. Drawn: its daemon runs again at
  // once (its boot recorded with the new client), or only after its crash handling has ended, so
  // that the master's look-up at that end finds a live heartbeat of another client than the one
  // revoked and no boot record that names it. With "revoke" mended, the node is evacuated and
  // "ok", and then counts as crashed no more: it is not handled a second time ("revoke" of none
  // of its clients starts again), and another node that crashes alone must be handled, with
  // LOCKOUT_THRESHOLD 2, not locked out. While the cluster is calm and the threshold is 2.
  void backWhilePending() {
    Cluster& c = *c_;
    if (threshold_ != 2 || !calm()) return;
    std::vector<int> nodes = followers();
    if (nodes.size() < 2) return;
    std::shuffle(nodes.begin(), nodes.end(), rng_);
    Node& a = c.node(nodes[0]);
    Node& b = c.node(nodes[1]);
    const std::set<std::string> heldA = holding(a), heldB = holding(b);
    if (heldA.empty() || heldB.empty() || masterSeeingAll({&a, &b}) == nullptr) return;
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
      inv_->NewClient(a.hostname(), a.NewClient());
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

  // A node crashes while the "schedule" script (on every node) leaves one of its resources out:
  // named neither for a move nor as broken. The resource must become broken, not leave the
  // cluster state; with the script mended, `cleanup-broken` places it. While the cluster is calm.
  void scheduleLeavesOneOut() {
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
    if (auto err = Tool(c.node(master_), {"cleanup-broken"}); !err.empty()) {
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

  // Up to two resources that are registered on other nodes than n or broken, as an "enumerate"
  // lists them (priority and path), and where each is.
  std::pair<proto::Resources, std::vector<std::string>> elsewhere(const proto::ClusterState& st, const Node& n) {
    std::vector<std::tuple<std::string, proto::ClusterResource, std::string>> all;
    for (const auto& [nodeId, node] : st.Nodes) {
      if (nodeId == n.id()) continue;
      for (const auto& [id, res] : node.Resources) all.emplace_back(id, res.Clone(), hostnameOf(nodeId));
    }
    for (const auto& [id, res] : st.Broken) all.emplace_back(id, res.Clone(), "broken");
    std::shuffle(all.begin(), all.end(), rng_);
    proto::Resources listed;
    std::vector<std::string> where;
    for (size_t i = 0; i < all.size() && i < 2; ++i) {
      const auto& [id, res, place] = all[i];
      listed[id] = proto::ClusterResource{res.Priority, res.Path, std::nullopt};
      where.push_back(fmt::format("{} ({})", id, place));
    }
    return {std::move(listed), std::move(where)};
  }

  // Runs a store request of the run's own (on the harness's client) until it succeeds, for at most
  // 30 s, as the harness's reads do: an error the run has the stand-in answer for any client may
  // meet it, as it meets the nodes' requests. Its last error, or none.
  static base::Error ownRequest(const std::function<base::Error()>& request) {
    base::Error err;
    Eventually([&] { return !(err = request()); }, 30 * base::Second);
    return err;
  }

  // The stored state as the programs read it, or a fault of the run.
  std::optional<proto::ClusterState> loadState() {
    base::Result<proto::ClusterState> st;
    if (base::Error err = ownRequest([&] {
          st = kvclient::cluster::LoadState(base::Context::Background(), c_->Client());
          return st ? base::Error() : st.error();
        })) {
      faults_.push_back(after() + "reading the cluster state: " + err.text());
      return std::nullopt;
    }
    return std::move(*st);
  }

  // Writes the message into the node's outbox, as the node's daemon or tool does; empty, or the
  // failure as a fault of the run.
  std::string putOutbox(const Node& n, const proto::OutboxMessage& msg) {
    if (base::Error err = ownRequest([&] {
          return kvclient::mailbox::PutNodeOutbox(base::Context::Background(), c_->Client(), n.id(), msg).second;
        })) {
      return fmt::format("{}writing a {} message into {}'s outbox: {}", after(), msg.Type, n.hostname(), err.text());
    }
    return "";
  }

  // A node leaves and joins again while its "enumerate" still lists resources that are
  // registered elsewhere now (on other nodes, or broken), as a node whose list nobody brought up
  // to date would: with the tool (`quorix join`), or as after an upgrade, by its daemon's own
  // join at its start. No road may register an id a second time. A node whose join was refused
  // joins again without them. While the cluster is calm.
  void rejoinListingOthers() {
    Cluster& c = *c_;
    if (!calm()) return;
    const std::vector<int> nodes = followers();
    if (nodes.empty()) return;
    Node& n = c.node(pick(nodes));
    const std::optional<proto::ClusterState> st = loadState();
    if (!st) return;
    const auto [listed, where] = elsewhere(*st, n);
    if (listed.empty()) return;
    const std::set<std::string> own = ResourcesOf(State(c), n);
    const bool tool = rng_() % 2 == 0;
    // Before its daemon's join the node is removed from another node, as an operator does, so
    // that its local configuration keeps naming the cluster: its own `leave` would clear that,
    // and only the tool's join writes it again.
    const std::vector<std::string> leave =
        tool ? std::vector<std::string>{"leave"} : std::vector<std::string>{"leave", "--node-id", n.id()};
    if (auto err = Tool(tool ? n : c.node(master_), leave); !err.empty()) {
      faults_.push_back(after() + err);
      return;
    }
    left_[n.index()] = true;
    for (const auto& id : own) expected_.erase(id);
    std::string list;
    for (const auto& [id, res] : listed) {
      list += fmt::format("printf '%s\\n%s\\n%s\\n' {} {} {}\n", res.Priority, base::ShellQuote(id), base::ShellQuote(res.Path));
    }
    n.WriteScript("enumerate", list + bodies_[n.index()]["enumerate"]);
    const std::string& cluster = c.options().name;
    note("join listing resources that are elsewhere",
         fmt::format("{} leaves and {} again listing {}", n.hostname(), tool ? "joins" : "its daemon joins", base::Join(where, ", ")));
    std::string outcome;
    if (tool) {
      const harness::CommandResult r = n.Tool({"join", "--cluster", cluster});
      outcome = r.status == 0 ? "joined" : fmt::format("refused (status {}: {})", r.status, base::TrimSpace(r.err));
    } else {
      // As after an upgrade: the daemon joins at its start, with what "enumerate" lists. A join
      // that the master refuses leaves the marker for the next try.
      const std::string marker = n.dir() + "/etc-quorix/quorix.conf.upgrade";
      Touch(marker);
      const size_t refusals = small_ ? roomRefusals() : 0;
      restart(n, false);
      if (!until(
              [&] {
                return Outbox(c, n).empty() &&
                       (!std::filesystem::exists(marker) || (small_ && roomRefusals() > refusals));
              },
              60 * base::Second)) {
        faults_.push_back(fmt::format("{}{}'s daemon did not join again within 60 s of its start", after(), n.hostname()));
      }
      outcome = nodeStatus(State(c), n).empty() ? "refused" : "joined";
    }
    note("", n.hostname() + "'s join: " + outcome);
    n.WriteScript("enumerate", bodies_[n.index()]["enumerate"]);
    if (outcome != "joined") {
      bool refused = false;
      if (auto err = growing(n, {"join", "--cluster", cluster}, refused); !err.empty()) {
        faults_.push_back(after() + err);
        return;
      }
      if (refused) {
        note("", n.hostname() + "'s join without them refused: too little room for crash handling");
        return;
      }
      note("", n.hostname() + " joins without them");
    }
    left_[n.index()] = false;
  }

  // A node's resource list (what its resource syncer sends from time to time: the resources its
  // "enumerate" lists) names, besides the node's own resources, resources that are registered
  // elsewhere now (on other nodes, or broken). No id may be registered a second time. The run
  // sends the list itself, as the node's syncer does: the syncer's first report comes 1 to 10
  // minutes after it starts, later than most runs end. While the cluster is calm.
  void listOthers() {
    Cluster& c = *c_;
    if (!calm()) return;
    const std::vector<int> nodes = followers();
    if (nodes.empty()) return;
    Node& n = c.node(pick(nodes));
    const std::optional<proto::ClusterState> st = loadState();
    if (!st || !st->Nodes.contains(n.id())) return;
    auto [listed, where] = elsewhere(*st, n);
    if (listed.empty()) return;
    for (const auto& [id, res] : st->Nodes.at(n.id()).Resources) listed[id] = res.Clone();
    proto::OutboxMessage msg;
    msg.Capabilities = proto::CurrentCapabilities().Intersection(st->Capabilities);
    msg.Type = proto::OutboxMsgResourceList;
    msg.Data.ResourceList = proto::ResourceList{std::move(listed)};
    if (auto err = putOutbox(n, msg); !err.empty()) {
      faults_.push_back(err);
      return;
    }
    note("resource list naming resources that are elsewhere",
         fmt::format("{}'s resource list names {}", n.hostname(), base::Join(where, ", ")));
    if (!until([&] { return Outbox(c, n).empty(); }, 30 * base::Second)) {
      faults_.push_back(fmt::format("{}{}'s resource list was not answered within 30 s", after(), n.hostname()));
    }
  }

  // How many records with the message the node's daemon has logged (about the node `about`, when
  // given).
  static size_t logged(const Node& m, const std::string& msg, const Node* about = nullptr) {
    size_t k = 0;
    for (const auto& r : m.Log()) {
      k += r.is_object() && r.value("msg", "") == msg && (about == nullptr || r.value("node_id", "") == about->id());
    }
    return k;
  }

  // The node is resumed (its token "chaos" taken back) with the tool on the storage master's node,
  // and must then be failed over: it is down, and neither the suspend nor the resume may leave its
  // resources on it.
  void resumeDown(Node& n, const std::set<std::string>& held) {
    Cluster& c = *c_;
    if (auto err = Tool(c.node(master_), {"resume", "--node-id", n.id(), "--token", "chaos"}); !err.empty()) {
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
  void suspendedDies(bool restartMaster = false) {
    Cluster& c = *c_;
    const std::optional<victim> v = calmFollowerWithResources();
    if (!v) return;
    Node& n = v->node;
    const std::set<std::string>& held = v->held;
    Node* m = &v->master;
    bool refused = false;
    if (auto err = growing(c.node(master_), {"suspend", "--node-id", n.id(), "--token", "chaos"}, refused); !err.empty()) {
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
  void diesThenSuspended() {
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

  // Waits (at most 30 s) until the node's daemon, started again, runs the HA master.
  void masterAgain(const Node& m) {
    if (!until([&] { return m.Metric("quorix_is_master") == 1; }, 30 * base::Second)) {
      note("", fmt::format("{} was not the HA master again within 30 s of its daemon's start", m.hostname()));
    }
  }

  // A node that holds resources crashes, and the daemon of the HA master's node is killed (its
  // supervisor starts it again) or stopped in order with SIGTERM and started again, as the service
  // manager restarts it, after the master has seen the loss and before it took the node for
  // crashed: within the settling time, or, in a lockout (two nodes crashed while
  // LOCKOUT_THRESHOLD is 2), once the lockout is stored. The master that starts then has never
  // seen the node's heartbeat, which is gone: it must take the loss for one all the same, within
  // the lockout while that holds. In a lockout, the other node returns once the master runs
  // again. The node must be failed over (invariant 3 decides when). While the cluster is calm.
  void masterRestartAfterLoss() {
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
    const bool seen = lockout ? until(
                                    [&] {
                                      const nlohmann::json st = State(c);
                                      return st.contains("lockout") && st["lockout"].value("type", "none") != "none";
                                    },
                                    15 * base::Second)
                              : until([&] { return logged(*m, "heartbeat expired", &n) > losses; }, 10 * base::Second);
    if (!seen) {
      note("", lockout ? "no lockout stored within 15 s"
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
  void watcherFailsAfterLoss() {
    Cluster& c = *c_;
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
    if (auto r = c.Ctl(inject); !r) {
      faults_.push_back(after() + r.error().text());
      return;
    }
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

  // The nodes that are up, connected and registered, whose "relocate" succeeds (a relocation onto
  // them arrives).
  std::vector<int> relocationTargets() {
    return nodesWhere([&](int i) { return !down_[i] && !cut_[i] && !left_[i] && bodies_[i]["relocate"].empty(); });
  }

  // Every "schedule" sends all resources to the node, until restored.
  void scheduleTo(const Node& t) {
    for (Node* n : c_->nodes()) n->WriteScript("schedule", ScheduleToFirstOf({&t}));
  }
  void restoreSchedule() {
    for (Node* n : c_->nodes()) n->WriteScript("schedule", bodies_[n->index()]["schedule"]);
  }

  // Whether the resources have arrived on the node: all are registered there.
  static bool arrived(const nlohmann::json& st, const Node& t, const std::set<std::string>& ids) {
    const std::set<std::string> now = ResourcesOf(st, t);
    return std::includes(now.begin(), now.end(), ids.begin(), ids.end());
  }

  // A node is given the upgrade marker while its "enumerate" is faulty (it lists an id twice, or
  // exits with status 3), and its daemon is restarted (killed or stopped in order): the daemon
  // runs the post-upgrade join at its start. Drawn: the node is registered (it only removes the
  // marker, whatever "enumerate" says) or was made to leave first (its join fails, and the marker
  // stays). Either way the node must go on as any other: its idle loop starts its resource syncer
  // after the join, as after any appearance of its heartbeat; drawn to be the HA master's node, its
  // master must fail over the node that crashes next; registered, it is where every "schedule"
  // sends the crashed node's resources, and their relocation (a "relocate" that takes 2 s, as a
  // real one takes a while) must arrive. Then "enumerate" is mended, and a node that left joins
  // again. While the cluster is calm.
  void upgradeWithFaultyEnumerate() {
    Cluster& c = *c_;
    if (!calm()) return;
    const bool registered = rng_() % 2 == 0;
    const bool onMaster = rng_() % 2 == 0;
    const bool duplicate = rng_() % 2 == 0;
    const bool kill = rng_() % 2 == 0;
    std::vector<int> nodes = followers();
    std::vector<int> targets = registered ? relocationTargets() : nodesWhere([&](int i) { return !left_[i]; });
    Node* f = nullptr;
    if (onMaster) {
      if (c.node(master_).Metric("quorix_is_master") == 1 &&
          std::find(targets.begin(), targets.end(), master_) != targets.end()) {
        f = &c.node(master_);
      }
    } else {
      std::erase_if(targets, [&](int i) { return std::find(nodes.begin(), nodes.end(), i) == nodes.end(); });
      if (!targets.empty()) f = &c.node(pick(targets));
    }
    std::erase_if(nodes, [&](int i) { return f != nullptr && i == f->index(); });
    if (f == nullptr || nodes.empty()) return;
    Node& n = c.node(pick(nodes));
    const std::set<std::string> held = holding(n);
    if (held.empty()) return;
    if (!registered) {
      const std::set<std::string> own = ResourcesOf(State(c), *f);
      if (auto err = Tool(n, {"leave", "--node-id", f->id()}); !err.empty()) {
        faults_.push_back(after() + err);
        return;
      }
      left_[f->index()] = true;
      for (const auto& id : own) expected_.erase(id);
    }
    const std::string enumerate =
        duplicate ? "printf '0\\nupgrade-res\\n/res/u\\n0\\nupgrade-res\\n/res/u\\n'\n" : "echo \"cannot list\" >&2; exit 3\n";
    f->WriteScript("enumerate", enumerate + bodies_[f->index()]["enumerate"]);
    const std::string marker = f->dir() + "/etc-quorix/quorix.conf.upgrade";
    Touch(marker);
    const size_t actions = logged(*f, "execute post-upgrade actions");
    restart(*f, kill);
    const bool ran = until([&] { return logged(*f, "execute post-upgrade actions") > actions; }, 30 * base::Second);
    note("upgrade marker with a faulty enumerate",
         fmt::format("{}{}'s daemon {} with the upgrade marker and an enumerate that {}{}", registered ? "" : "after a leave, ",
                     f->hostname(), kill ? "killed" : "stopped and started", duplicate ? "lists an id twice" : "exits 3",
                     ran ? "" : " (its post-upgrade join did not run within 30 s)"));
    // However the join went, the node goes on: its idle loop starts the resource syncer after it.
    const bool goesOn = ran && until(
                                   [&] {
                                     const std::vector<nlohmann::json> log = f->Log();
                                     bool after = false;
                                     for (const auto& r : log) {
                                       const std::string msg = r.is_object() ? r.value("msg", "") : "";
                                       if (msg == "execute post-upgrade actions") after = false;
                                       if (msg == "start periodic resource syncer") after = true;
                                     }
                                     return after;
                                   },
                                   30 * base::Second);
    if (ran && !goesOn) {
      faults_.push_back(fmt::format("{}{}'s daemon did not start its resource syncer within 30 s of its post-upgrade join",
                                    after(), f->hostname()));
    }
    if (f->index() == master_) masterAgain(*f);
    if (registered) {
      scheduleTo(*f);
      f->WriteScript("relocate", "sleep 2\n" + bodies_[f->index()]["relocate"]);
    }
    // A master that never saw the node's heartbeat takes it for down at its start all the same.
    if (masterSeeingAll({&n}) == nullptr) note("", fmt::format("no master saw {}'s heartbeat within 30 s", n.hostname()));
    crash(n);
    if (!until([&] { return handled(State(c), n, held); }, 45 * base::Second)) {
      const nlohmann::json st = State(c);
      faults_.push_back(fmt::format("{}{}, crashed after {}'s daemon started with the upgrade marker and a faulty "
                                    "enumerate, is \"{}\" with resources [{}] 45 s later",
                                    after(), n.hostname(), f->hostname(), nodeStatus(st, n), joined(ResourcesOf(st, n))));
    } else if (registered && !until([&] { return arrived(State(c), *f, held); }, 60 * base::Second)) {
      const nlohmann::json st = State(c);
      faults_.push_back(fmt::format("{}{}'s resources [{}] did not arrive on {} within 60 s of its failover (it holds [{}])",
                                    after(), n.hostname(), joined(held), f->hostname(), joined(ResourcesOf(st, *f))));
    }
    restoreSchedule();
    f->WriteScript("relocate", bodies_[f->index()]["relocate"]);
    f->WriteScript("enumerate", bodies_[f->index()]["enumerate"]);
    note("", "enumerate mended");
    if (!registered) {
      bool refused = false;
      if (auto err = growing(*f, {"join", "--cluster", c.options().name}, refused); !err.empty()) {
        faults_.push_back(after() + err);
      } else if (refused) {
        note("", f->hostname() + "'s join refused: too little room for crash handling");
      } else {
        left_[f->index()] = false;
        note("", f->hostname() + " joins again");
      }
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
  void agentReadsFail() {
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
    if (auto r = c.Ctl({"clear-faults"}); !r) {
      faults_.push_back(after() + r.error().text());
      return;
    }
    scheduleTo(t);
    const std::string go = newFile("go"), once = newFile("once");
    t.WriteScript("relocate", FirstRunWaits(once, go) + bodies_[t.index()]["relocate"]);
    const size_t from = c.ScriptRecords().size(), retries = logged(t, "read of an inbox request failed, trying again");
    crash(a);
    const bool waiting = until(
        [&] {
          const std::vector<harness::ScriptRecord> records = c.ScriptRecords();
          return std::any_of(records.begin() + static_cast<long>(from), records.end(), [&](const harness::ScriptRecord& r) {
            return r.kind == harness::ScriptRecord::Kind::Start && r.name == "relocate" && r.node == t.hostname();
          });
        },
        30 * base::Second);
    const int errors = 3 + static_cast<int>(rng_() % 4);
    if (waiting) {
      const std::vector<std::string> inject = {"inject", "34", "op=get", std::string("key=") + kvclient::StateKey,
                                               "from=" + t.address(), "count=" + std::to_string(errors)};
      if (auto r = c.Ctl(inject); !r) faults_.push_back(after() + r.error().text());
      storeErrors_ += errors;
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
      note("", fmt::format("no relocate ran on {} within 30 s of {}'s crash", t.hostname(), a.hostname()));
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

  // A node's resource list (as its resource syncer sends it: the resources its "enumerate" lists,
  // with the generation of the state it read first) is made before a crash relocates resources
  // onto the node, and reaches the master after the relocation: it must not drop what arrived.
  // While the cluster is calm.
  void staleList() {
    Cluster& c = *c_;
    const std::optional<victim> picked = calmFollowerWithResources();
    if (!picked) return;
    Node& v = picked->node;
    const std::set<std::string>& held = picked->held;
    base::Result<kvclient::cluster::StoredState> made;
    if (base::Error err = ownRequest([&] {
          made = kvclient::cluster::LoadStoredState(base::Context::Background(), c.Client());
          return made ? base::Error() : made.error();
        })) {
      faults_.push_back(after() + "reading the cluster state: " + err.text());
      return;
    }
    crash(v);
    nlohmann::json st;
    if (!until(
            [&] {
              st = State(c);
              return handled(st, v, held) && st.value("transition", nlohmann::json::object()).empty();
            },
            45 * base::Second)) {
      faults_.push_back(fmt::format("{}{} was not handled within 45 s", after(), v.hostname()));
      return;
    }
    // A node that took some of them, and what it held when the list was made.
    std::vector<std::pair<Node*, std::set<std::string>>> targets;
    for (Node* t : c.nodes()) {
      if (t == &v || !made->State.Nodes.contains(t->id())) continue;
      std::set<std::string> arrived;
      for (const auto& id : ResourcesOf(st, *t)) {
        if (held.contains(id)) arrived.insert(id);
      }
      if (!arrived.empty()) targets.emplace_back(t, std::move(arrived));
    }
    if (targets.empty()) {
      note("", fmt::format("{}'s resources went to no node", v.hostname()));
      return;
    }
    auto& [t, arrived] = targets[rng_() % targets.size()];
    proto::OutboxMessage msg;
    msg.Capabilities = proto::CurrentCapabilities().Intersection(made->State.Capabilities);
    msg.Type = proto::OutboxMsgResourceList;
    msg.Data.ResourceList = proto::ResourceList{{}, made->Generation};
    for (const auto& [id, res] : made->State.Nodes.at(t->id()).Resources) {
      msg.Data.ResourceList->Resources[id] = proto::ClusterResource{res.Priority, res.Path, std::nullopt};
    }
    if (auto err = putOutbox(*t, msg); !err.empty()) {
      faults_.push_back(err);
      return;
    }
    note("resource list made before a relocation onto its node",
         fmt::format("{}'s resource list made before {} moved onto it", t->hostname(), joined(arrived)));
    if (!until([&] { return Outbox(c, *t).empty(); }, 30 * base::Second)) {
      faults_.push_back(fmt::format("{}{}'s resource list was not answered within 30 s", after(), t->hostname()));
      return;
    }
    const std::set<std::string> now = ResourcesOf(State(c), *t);
    for (const auto& id : arrived) {
      if (!now.contains(id)) {
        faults_.push_back(fmt::format("{}{}'s resource list made before {} arrived dropped it", after(), t->hostname(), id));
      }
    }
  }

  // Fills the cluster with new resources (paths of 1,000 to 2,000 characters, on random nodes)
  // until the HA master refuses one, then crashes a node that holds resources: it must be handled.
  void fillThenCrash() {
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

  // The node crashes: its daemon is killed and its storage heartbeat ends. The resources registered
  // on it may be relocated only after an "unregister" of them has ended.
  void crash(Node& n) {
    const base::Time from = base::Time::Now();
    const std::set<std::string> held = ResourcesOf(State(*c_), n);
    n.HeartbeatExpire();
    n.KillDaemon();
    inv_->HeartbeatLost(n.hostname(), base::Time::Now());
    inv_->Killed(n.hostname(), base::Time::Now());
    down_[n.index()] = true;
    note("node crash", n.hostname() + " crashes");
    for (const auto& id : held) unregisterDue_.emplace(id, unregisterDue{from, n.hostname()});
  }

  // Makes the node's script hang for a while the next time it runs (once).
  void hang(const Node& n, const std::string& name, int seconds) {
    hung_ += seconds * base::Second;
    const std::string mark = fmt::format("/tmp/hang-{}-{}", name, ++hangs_);
    n.WriteScript(name, fmt::format("if [ ! -e {0} ]; then : > {0}; sleep {1}; fi\n", mark, seconds) + bodies_[n.index()][name]);
  }

  // Waits (at most `bound`) until pred holds, checking the invariants meanwhile; whether it held.
  bool until(const std::function<bool()>& pred, base::Duration bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
      check();
      if (pred()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The node whose daemon runs the HA master, when the master's heartbeat watcher (the one its
  // active loop made last) has found the node's heartbeat key: the master takes only the loss of a
  // heartbeat it has seen for a crash.
  Node* masterSeeing(const Node& n) {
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

  // A node that holds resources crashes while the script hangs on every other node. The first
  // node that runs it (the HA master for "unregister", the target of the evacuation for
  // "relocate") has its daemon stopped with SIGTERM while the script hangs, and started again, as
  // the service manager restarts a service; the other nodes get their script back as it was. Only
  // while every node is up and connected: the master would lock out a second crashed node.
  void stopWhileRunning(const std::string& script, const std::string& kind) {
    Cluster& c = *c_;
    if (!nodesWhere([&](int i) { return down_[i] || cut_[i]; }).empty()) return;
    const nlohmann::json st = State(c);
    const auto holders = nodesWhere([&](int i) { return i != master_ && !ResourcesOf(st, c.node(i)).empty(); });
    if (holders.empty()) return;
    Node& crashed = c.node(pick(holders));
    Node* master = nullptr;
    if (!until([&] { return (master = masterSeeing(crashed)) != nullptr && master != &crashed; }, 30 * base::Second)) return;
    std::vector<Node*> armed;
    for (Node* n : c.nodes()) {
      if (n != &crashed) armed.push_back(n);
    }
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
        30 * base::Second);
    for (Node* n : armed) {
      if (n != runner) n->WriteScript(script, bodies_[n->index()][script]);
    }
    if (runner == nullptr) {
      note("", fmt::format("no {} script ran within 30 s of the crash", script));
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

  // The invariants (tests/e2e/invariants.h) and the rules of this program, on a new sample of the
  // state and the records so far; each fault found is added once. Also plays the machine's part
  // when a node's daemon runs its "reboot" scripts (asked by the master after the node was cut
  // off): the node reboots.
  void check() {
    for (Node* n : c_->nodes()) {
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
    const nlohmann::json st = State(*c_);
    std::vector<std::string> found = inv_->PlacedOnce(st, expected_);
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
    const std::vector<harness::ScriptRecord> records = c_->ScriptRecords();
    for (auto& f : inv_->StartedAfterCutOff(records)) found.push_back(std::move(f));
    for (auto& f : inv_->FailedOver(st, base::Time::Now(), bound())) found.push_back(std::move(f));
    // A node whose handling was retried may be revoked again up to a retry's wait after the
    // failover's bound.
    for (auto& f : inv_->NoFalseCrash(records, bound() + kCrashRetry)) found.push_back(std::move(f));
    // The first relocation of a crashed node's resource after the crash needs an "unregister" of
    // it that ended after its last relocation before (or at all, when it never moved).
    for (auto it = unregisterDue_.begin(); it != unregisterDue_.end();) {
      const std::string& id = it->first;
      std::optional<size_t> relocated, unregistered;
      bool seen = false;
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
      it = seen ? unregisterDue_.erase(it) : std::next(it);
    }
    for (const auto& f : found) {
      if (reported_.insert(f).second) faults_.push_back(after() + f);
    }
  }

  // What keeps the healed cluster from being settled (empty: settled).
  std::vector<std::string> settled() {
    auto st = State(*c_);
    std::vector<std::string> out = CheckSettled(st, expected_);
    if (st["lockout"].value("type", "none") != "none") out.push_back("lockout " + st["lockout"].value("type", ""));
    for (Node* n : c_->nodes()) {
      if (!Outbox(*c_, *n).empty()) out.push_back(n->hostname() + " has unanswered requests in its outbox");
      if (!Inbox(*c_, *n).empty()) out.push_back(n->hostname() + " has unhandled requests in its inbox");
    }
    return out;
  }

  // The host name of the node with the id (the id itself when no node has it).
  std::string hostnameOf(const std::string& id) {
    for (Node* n : c_->nodes()) {
      if (n->id() == id) return n->hostname();
    }
    return id;
  }

  std::mt19937_64 rng_;
  Cluster* c_ = nullptr;
  int master_ = 1;
  bool small_ = false;  // the store's messages are limited to kSmallMessageLimit
  int threshold_ = 2;   // LOCKOUT_THRESHOLD
  int added_ = 0;       // resources added ("res-1" ... )
  int files_ = 0;       // files made by newFile
  std::vector<bool> down_, cut_, left_;
  // The crashed node whose handling keeps failing (failingHandling) until the heal mends the
  // script: the node, the script and its bodies before, by node.
  struct failing {
    int node;
    std::string script;
    std::map<int, std::string> saved;
  };
  std::optional<failing> failing_;
  bool unfenced_ = false;  // cutOffUnfenced ran
  std::optional<Invariants> inv_;
  std::set<std::string> reported_;  // the faults that check() found so far
  std::map<int, size_t> reboots_;  // "reboot" script runs seen, by node
  std::map<int, std::map<std::string, std::string>> bodies_;  // the scripts' bodies after the recorder, by node
  std::map<std::string, int> kinds_;
  int hangs_ = 0;
  // What the faults drawn add to the bound of a failover: the time of the scripts made to hang,
  // the errors the store answered in place of requests, the time requests were delayed.
  base::Duration hung_{0};
  int storeErrors_ = 0;
  base::Duration delayed_{0};
  std::set<std::string> expected_;
  // The resources of crashed nodes whose first relocation since the crash is still to come: the
  // time of the crash, and the node.
  struct unregisterDue {
    base::Time from;
    std::string node;
  };
  std::map<std::string, unregisterDue> unregisterDue_;
  std::vector<std::string> faults_, applied_;
  size_t broken_ = 0;

 public:
  bool keep_ = false;
};

int chaos(int argc, char** argv) {
  int runs = 1;
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count() / 1000000);
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: quorix-chaos [--runs N] [--seed S] [--keep]\n");
      return 2;
    }
  }
  int failed = 0, done = 0;
  size_t faultsApplied = 0, broken = 0;
  std::map<std::string, int> kinds;
  const auto start = Clock::now();
  for (int i = 0; i < runs && !interrupted; ++i, ++done) {
    const uint64_t s = seed + static_cast<uint64_t>(i);
    run r(s);
    r.keep_ = keep;
    const runResult res = r.Do();
    ::unsetenv("QUORIX_HARNESS_KEEP");
    for (const auto& [kind, n] : res.kinds) {
      kinds[kind] += n;
      faultsApplied += static_cast<size_t>(n);
    }
    broken += res.broken;
    if (res.faults.empty()) {
      fmt::print("seed {}: ok in {:.1f} s, {} broken: {}\n", s, res.seconds, res.broken, base::Join(res.applied, ", "));
    } else {
      ++failed;
      fmt::print("seed {}: FAILED in {:.1f} s\n  faults applied: {}\n", s, res.seconds, base::Join(res.applied, ", "));
      for (const auto& f : res.faults) fmt::print("  {}\n", f);
      if (keep) fmt::print("  kept: {}\n", res.dir);
      fmt::print("  replay: scripts/chaos --seed {} --runs 1 --keep\n", s);
    }
    std::fflush(stdout);
  }
  std::string perKind;
  for (const auto& [kind, n] : kinds) perKind += fmt::format("{}{} {}", perKind.empty() ? "" : ", ", n, kind);
  fmt::print("{} runs, {} failed, {} faults applied ({}), {} resources broken by failing scripts, {:.0f} s\n", done,
             failed, faultsApplied, perKind, broken, std::chrono::duration<double>(Clock::now() - start).count());
  return failed == 0 && !interrupted ? 0 : 1;
}

}  // namespace
}  // namespace quorix::e2e

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "quorix-chaos needs root: it makes a mount namespace per node\n");
    return 77;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::fprintf(stderr, "\ninterrupted: ending after this run\n");
    quorix::e2e::interrupted = true;
  }).detach();
  tqs_set_log_handler([](int, const char*, size_t) {});
  return quorix::e2e::chaos(argc, argv);
}
