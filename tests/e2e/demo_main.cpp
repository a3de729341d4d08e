// The walk-through of scripts/demo: a three-node cluster on this machine (tests/harness) around
// the storage cluster's stand-in; the nodes join, resources are added on one node, that node
// crashes, and the master moves its resources to another node. Every process, mount and
// directory it made is gone when it ends, also after Ctrl-C. Needs root.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "pkg/base/io.h"
#include "platform/fendrake/tqs_io.h"
#include "tests/e2e/e2e.h"

namespace quorix::e2e {
namespace {

using harness::Cluster;
using harness::Node;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

struct Interrupted {};

// Waits for pred like harness::Eventually, but gives up at once on Ctrl-C.
bool waitFor(const std::function<bool()>& pred, base::Duration timeout) {
  bool ok = harness::Eventually([&] { return interrupted || pred(); }, timeout);
  if (interrupted) throw Interrupted{};
  return ok;
}

[[noreturn]] void failed(const std::string& what, const std::string& detail) {
  fmt::print(stderr, "\nFAILED: {}\n{}\n", what, detail);
  throw std::runtime_error(what);
}

// The last lines of a text.
std::string tail(const std::string& text, int lines) {
  size_t pos = text.size();
  for (int i = 0; i <= lines && pos != std::string::npos && pos > 0; ++i) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// Why a node's daemon is not up: its own output and the end of its log.
std::string daemonTrouble(const Node& n) {
  return fmt::format("quorix-monitor on {} wrote:\n{}\nthe end of its log:\n{}", n.hostname(),
                     tail(base::ReadFile(n.dir() + "/daemon.out").value_or("(nothing)"), 20), tail(n.LogText(), 10));
}

void tool(const Node& n, const std::vector<std::string>& args) {
  fmt::print("  {}$ {}\n", n.hostname(), CommandText(args));
  std::fflush(stdout);
  const harness::CommandResult r = n.Tool(args);
  if (!r.out.empty()) fmt::print("{}", r.out);
  if (r.status != 0) failed(CommandText(args) + " failed on " + n.hostname(), r.out + r.err);
  if (interrupted) throw Interrupted{};
}

// A step's heading; Ctrl-C ends the walk-through between steps.
void step(const std::string& title) {
  if (interrupted) throw Interrupted{};
  fmt::print("\n== {}\n", title);
  std::fflush(stdout);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int demo() {
  fmt::print("== Starting the storage cluster's stand-in (fendrake-mds) and three nodes, each in its own namespace\n");
  std::fflush(stdout);
  Cluster::Options o;
  o.programs = BuildPrograms();
  Cluster c(o);
  Node& master = c.node(1);
  Node& target = c.node(2);
  Node& victim = c.node(3);
  for (Node* n : c.nodes()) {
    fmt::print("  {}: id {}, address {}\n", n->hostname(), n->id(), n->address());
  }
  // The administrator's schedule script on the master: every resource of a crashed node goes to
  // node2 (or node1 when node2 is gone).
  for (Node* n : c.nodes()) n->WriteScript("schedule", ScheduleToFirstOf({&target, &master}));

  step("Starting quorix-monitor on every node (the HA master runs where the storage master is: node1)");
  for (Node* n : c.nodes()) {
    n->HeartbeatStart();
    n->StartDaemon();
  }
  for (Node* n : c.nodes()) {
    if (!waitFor([&] { return !n->Notifications().empty(); }, 30 * base::Second)) {
      failed("quorix-monitor did not become ready on " + n->hostname(), daemonTrouble(*n));
    }
  }
  if (!waitFor([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second)) {
    failed("node1 did not become the HA master", daemonTrouble(master));
  }
  fmt::print("  all three daemons are ready; node1 is the HA master\n");

  step("Joining the nodes to the HA cluster");
  for (Node* n : c.nodes()) tool(*n, {"join", "--cluster", o.name});

  step("Adding five resources on node3");
  std::set<std::string> added;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = fmt::format("vm-{}", i);
    tool(victim, {"add", id, "--path", fmt::format("/vms/{}", i)});
    added.insert(id);
  }
  step("The cluster as `quorix stat` shows it (on node2)");
  tool(target, {"stat"});

  step("Crashing node3: its daemon is killed (SIGKILL) and its storage client's heartbeat ends");
  const auto crash = Clock::now();
  victim.HeartbeatExpire();
  victim.KillDaemon();
  fmt::print("  {:6.2f} s  node3 crashed\n", 0.0);
  if (!waitFor([&] { return State(c)["nodes"][victim.id()].value("status", "") == "pending"; }, 60 * base::Second)) {
    failed("the master did not handle the crash", daemonTrouble(master));
  }
  fmt::print("  {:6.2f} s  the master declared node3 crashed after the grace period (3.3 s) and asked it to reboot\n",
             since(crash));
  size_t last = 0;
  if (!waitFor(
          [&] {
            const auto st = State(c);
            const size_t n = ResourcesOf(st, target).size();
            if (n != last) {
              fmt::print("  {:6.2f} s  {} of 5 resources registered on node2\n", since(crash), n);
              std::fflush(stdout);
              last = n;
            }
            return ResourcesOf(st, target) == added && CheckSettled(st, added).empty();
          },
          60 * base::Second)) {
    failed("the resources did not reach node2", daemonTrouble(master));
  }
  fmt::print("  {:6.2f} s  failover done: every resource runs on node2, once\n", since(crash));

  step("What the scripts saw");
  for (Node* n : c.nodes()) {
    std::string names;
    for (const auto& r : n->Scripts()) {
      if (r.name != "notify") names += " " + r.name;
    }
    fmt::print("  {}:{}\n", n->hostname(), names.empty() ? " (none)" : names);
  }
  fmt::print("  node3 has one reboot request waiting in its inbox: {}\n", Inbox(c, victim).size() == 1 ? "yes" : "no");

  step("The cluster as `quorix stat` shows it now (on node2): node3 is inactive, its resources run on node2");
  tool(target, {"stat"});
  step("Cleaning up: daemons, namespaces, mounts and the stand-in");
  return 0;
}

}  // namespace
}  // namespace quorix::e2e

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "quorix-demo needs root: it makes a mount namespace per node\n");
    return 2;
  }
  // Ctrl-C and termination are taken by a thread of their own, so that the demo unwinds and
  // cleans up instead of dying.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::fprintf(stderr, "\ninterrupted: cleaning up\n");
    quorix::e2e::interrupted = true;
  }).detach();
  // The harness's own storage client would tell of every connection it makes; the nodes' daemons
  // log theirs in their own logs.
  tqs_set_log_handler([](int, const char*, size_t) {});
  int code = 1;
  try {
    code = quorix::e2e::demo();
  } catch (const quorix::e2e::Interrupted&) {
    code = 130;
  } catch (const std::exception&) {
    code = 1;
  }
  std::printf(code == 0 ? "  done\n" : "  cleaned up\n");
  return code;
}
