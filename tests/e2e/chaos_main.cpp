// The seeded fault runs of scripts/chaos. Each run makes a cluster of 3 to 5 nodes on this machine
// (tests/harness) with short timings, joins the nodes with the tool, adds resources on random
// nodes, and then applies a random sequence of faults drawn from its seed: node crashes (daemon
// killed, storage heartbeat expired) and returns, kills of the HA master's daemon, moves of the
// storage master, network cuts and heals, failing "relocate" scripts, scripts that hang for a while
// (the system has no time-out of its own for a script: they end by themselves), faults of the
// stand-in's requests (errors answered in place of the store and delayed requests, each for a few
// matching requests), and orderly stops (SIGTERM) of a daemon, started again as the service
// manager restarts it, while the node's scripts of an evacuation hang: the HA master's while its
// "unregister" scripts run, an agent's while its "relocate" scripts run. After every fault the
// stored state must hold every resource exactly once (on a node, broken or on its way), and a
// crashed node's resources may be relocated only after an "unregister" of them has ended. At the end
// the cluster is healed and must settle: every resource registered on exactly one node or broken,
// no node "pending", no lockout, every request in every mailbox answered.
//
//   quorix-chaos [--runs N] [--seed S] [--keep]
//
// Runs seeds S, S+1, ... S+N-1 (S defaults to the time). A failing run prints its seed, its faults
// and the command that replays it; the exit status is 1 when any run failed. --keep keeps the
// cluster's directory of a failing run (its logs and script records). Needs root: without it
// the exit status is 77 (the test runner's "skipped").
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "platform/fendrake/tqs_io.h"
#include "tests/e2e/e2e.h"

namespace quorix::e2e {
namespace {

using harness::Cluster;
using harness::Eventually;
using harness::Node;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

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
    Cluster c(o);
    c_ = &c;
    down_.assign(o.nodes + 1, false);
    cut_.assign(o.nodes + 1, false);
    master_ = 1;
    std::vector<const Node*> all;
    for (Node* n : c.nodes()) all.push_back(n);
    for (Node* n : c.nodes()) {
      // A new HA master takes over one second after the storage master moved.
      n->WriteDefaultConfig(R"("master_change_event_delay":1)");
      std::vector<const Node*> order = all;
      std::shuffle(order.begin(), order.end(), rng_);
      bodies_[n->index()]["schedule"] = ScheduleToFirstOf(order);
      n->WriteScript("schedule", bodies_[n->index()]["schedule"]);
      // "unregister" marks its end in the list of script starts.
      bodies_[n->index()]["unregister"] = fmt::format("printf '%s unregistered - %s\\n' {} \"$RESOURCE\" >> {}\n", n->hostname(),
                                                      base::ShellQuote(c.ScriptStartsFile()));
      n->WriteScript("unregister", bodies_[n->index()]["unregister"]);
      if (rng_() % 6 == 0) {
        bodies_[n->index()]["relocate"] = "exit 1\n";
        n->WriteScript("relocate", "exit 1\n");
        note("failing script", n->hostname() + ": relocate fails");
      }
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
      const std::string id = fmt::format("res-{}", i);
      Node& n = c.node(1 + static_cast<int>(rng_() % o.nodes));
      if (auto err = Tool(n, {"add", id, "--path", "/res/" + std::to_string(i)}); !err.empty()) return finish(start, err);
      expected_.insert(id);
    }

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

    // Heal: every node back and connected.
    for (Node* n : c.nodes()) {
      if (cut_[n->index()]) {
        n->Heal();
        cut_[n->index()] = false;
      }
      if (down_[n->index()]) comeBack(*n);
    }
    if (auto r = c.Ctl({"clear-faults"}); !r) return finish(start, r.error().text());
    note("", "healed");
    if (!Eventually(
            [&] {
              check();
              return settled().empty();
            },
            120 * base::Second)) {
      for (const auto& f : settled()) faults_.push_back("not settled: " + f);
    }
    auto st = State(c);
    if (st.contains("broken")) broken_ = st["broken"].size();
    return finish(start, "");
  }

 private:
  static constexpr int kTTL = 3;  // seconds of a storage client's heartbeat

  // A fault applied (of the kind; no kind: a step that is no fault, such as a reboot asked for).
  void note(const std::string& kind, const std::string& what) {
    applied_.push_back(what);
    if (!kind.empty()) ++kinds_[kind];
  }

  runResult finish(Clock::time_point start, const std::string& fault) {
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
    note("storage master move", "storage master -> node" + std::to_string(master_));
  }

  // A crashed node comes back after a reboot.
  void comeBack(Node& n) {
    ClearRuntime(n);
    n.HeartbeatStart(kTTL);
    n.StartDaemon();
    down_[n.index()] = false;
    note("", n.hostname() + " returns");
  }

  void fault() {
    Cluster& c = *c_;
    switch (rng_() % 10) {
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
        comeBack(c.node(pick(down)));
        break;
      }
      case 3:  // the HA master's daemon is killed; its supervisor starts it again
        if (!down_[master_] && c.node(master_).Signal(SIGKILL)) note("master daemon kill", "node" + std::to_string(master_) + " master daemon killed");
        break;
      case 4:
        moveMaster();
        break;
      case 5: {  // a node is cut off from the store, or a cut node is let in again
        auto cut = nodesWhere([&](int i) { return cut_[i]; });
        if (!cut.empty() && rng_() % 2 == 0) {
          Node& n = c.node(pick(cut));
          n.Heal();
          cut_[n.index()] = false;
          note("", n.hostname() + " healed");
          break;
        }
        auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && i != master_; });
        if (up.size() < 1) break;
        Node& n = c.node(pick(up));
        n.Cut();
        cut_[n.index()] = true;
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
        note(args[0] == "inject" ? "request error" : "request delay", "stand-in " + base::Join(args, " "));
        break;
      }
      case 8:  // the HA master's daemon stops in order while it unregisters a crashed node's resources
        stopWhileRunning("unregister", "master stop in unregister");
        break;
      case 9:  // an agent's daemon stops in order while it relocates a crashed node's resources
        stopWhileRunning("relocate", "agent stop in relocate");
        break;
    }
  }

  // The node crashes: its daemon is killed and its storage heartbeat ends. The resources registered
  // on it may be relocated only after an "unregister" of them has ended.
  void crash(Node& n) {
    const size_t from = c_->ScriptStarts().size();
    const std::set<std::string> held = ResourcesOf(State(*c_), n);
    n.HeartbeatExpire();
    n.KillDaemon();
    down_[n.index()] = true;
    note("node crash", n.hostname() + " crashes");
    for (const auto& id : held) unregisterDue_.emplace(id, unregisterDue{from, n.hostname()});
  }

  // Makes the node's script hang for a while the next time it runs (once).
  void hang(const Node& n, const std::string& name, int seconds) {
    const std::string mark = fmt::format("/tmp/hang-{}-{}", name, ++hangs_);
    n.WriteScript(name, fmt::format("if [ ! -e {0} ]; then : > {0}; sleep {1}; fi\n", mark, seconds) + bodies_[n.index()][name]);
  }

  // Waits (at most `bound`) until pred holds, checking the invariant meanwhile; whether it held.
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
    const int status = runner->StopDaemon();
    if (status < 0) {
      faults_.push_back(fmt::format("after [{} crashes]: {}'s daemon did not end within 30 s of SIGTERM", crashed.hostname(),
                                    runner->hostname()));
    }
    runner->StartDaemon();
    note(kind, fmt::format("{} stopped while {} runs (exit status {}) and started again", runner->hostname(), script, status));
  }

  // The invariant at any moment. Also plays the machine's part when a node's daemon runs its
  // "reboot" scripts (asked by the master after the node was cut off): the node reboots.
  void check() {
    for (Node* n : c_->nodes()) {
      const size_t reboots = n->Scripts("reboot").size();
      if (reboots > reboots_[n->index()]) {
        reboots_[n->index()] = reboots;
        n->KillDaemon();
        note("", n->hostname() + " reboots as asked");
        down_[n->index()] = true;
        // Cut off again meanwhile, it comes back when healed.
        if (!cut_[n->index()]) comeBack(*n);
      }
    }
    std::vector<std::string> found = CheckPlacedOnce(State(*c_), expected_);
    // The first relocation of a crashed node's resource after the crash needs an "unregister" of
    // it that ended after its last relocation before (or at all, when it never moved).
    if (!unregisterDue_.empty()) {
      const std::vector<harness::ScriptStart> starts = c_->ScriptStarts();
      for (auto it = unregisterDue_.begin(); it != unregisterDue_.end();) {
        const std::string& id = it->first;
        std::optional<size_t> relocated, unregistered;
        bool seen = false;
        for (size_t i = 0; i < starts.size() && !seen; ++i) {
          if (starts[i].resource != id) continue;
          if (starts[i].name == "unregistered") {
            unregistered = i;
          } else if (starts[i].name == "relocate" && i < it->second.from) {
            relocated = i;
          } else if (starts[i].name == "relocate") {
            seen = true;
            if (!unregistered || (relocated && *unregistered < *relocated)) {
              found.push_back(fmt::format("resource {} of crashed {} relocated on {} before an unregister of it ended", id,
                                          it->second.node, starts[i].node));
            }
          }
        }
        it = seen ? unregisterDue_.erase(it) : std::next(it);
      }
    }
    for (const auto& f : found) {
      const std::string fault = "after [" + (applied_.empty() ? "" : applied_.back()) + "]: " + f;
      if (faults_.empty() || faults_.back() != fault) faults_.push_back(fault);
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

  std::mt19937_64 rng_;
  Cluster* c_ = nullptr;
  int master_ = 1;
  std::vector<bool> down_, cut_;
  std::map<int, size_t> reboots_;  // "reboot" script runs seen, by node
  std::map<int, std::map<std::string, std::string>> bodies_;  // the scripts' bodies after the recorder, by node
  std::map<std::string, int> kinds_;
  int hangs_ = 0;
  std::set<std::string> expected_;
  // The resources of crashed nodes whose first relocation since the crash is still to come: the
  // length of the list of script starts at the crash, and the node.
  struct unregisterDue {
    size_t from;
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
