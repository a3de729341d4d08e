// The seeded fault runs of scripts/chaos. Each run makes a cluster of 3 to 5 nodes on this machine
// (tests/harness) with short timings, joins the nodes with the tool, adds resources on random
// nodes, and then applies a random sequence of faults drawn from its seed. The run's driver is
// chaos_run.{h,cpp}; the faults are in one file per family beside it (chaos_basic.cpp,
// chaos_evacuation.cpp, chaos_membership.cpp, chaos_master.cpp: chaos_run.h lists them, each file
// says what its faults do). One run in four uses a store message limit of 64 KiB and starts its
// faults by filling the cluster with `add` until the HA master refuses one, then crashes a node,
// which must be handled; there a request that makes the cluster state larger (a join, a suspend)
// may be refused later for the room the master keeps for crash handling, and the run accepts that
// refusal (the tool's status 11 and the master's record of it) and goes on knowing it.
//
// Throughout, the six invariants of tests/e2e/invariants.h must hold: at every sample of the stored
// state each resource is in one place (on one node, on its way in one transition, or broken) and
// none is lost; by the recorder scripts' records of every script run (its node, client id,
// resource, outcome and time) and the run's own steps, no "relocate" of a resource starts on a node
// while another node that may still run it has not been cut off since (its daemon killed, the
// storage client it runs with at that moment revoked, or its own fence run; a revoke of a client
// the node ran with earlier, and a leave, cut nothing off); a node that stays down (crashed, or cut
// off from the store with its daemon running: its heartbeat ended either way) has its resources
// moved off it or broken within a bound of the last moment the HA master could have been held back
// from it (run::bound() says what it is made of: only the hangs that ran count, and the store
// errors that ended a master loop, by the master's records), unless a lockout holds (for a node the
// master released before it began, none does), it is suspended, or the run holds its handling back
// on purpose (a "revoke" made to fail: the bound then counts from the mend plus the wait before the
// master's next try), checked before the node returns or is let in again (the heal waits for it);
// no storage client is revoked (nor a node fenced, for the client it runs with) unless its
// heartbeat had ended at least the settling time before, less a second, or the master released its
// node while it was ended (a false crash: a node comes back from a crash with a new client, from a
// cut with the one it had); as many nodes lost for certain as LOCKOUT_THRESHOLD (none released
// before, or up with nothing but revoked second clients) are locked out (a sample shows it by the
// lockout's deadline, run::lockoutBound() from the moment as many were lost, and the run keeps them
// down until then; nothing is released once the master counted as many lost, by its records),
// nothing is released while a lockout is stored, and a lockout begins only for as many nodes lost
// together for the settling time since the last lockout shown, and a lockout stored ends once fewer
// nodes are lost than the threshold (soft) or none (any, with a threshold above 0); and a node that
// stays down, once a sample shows it handled ("ok" with its crash clients), is not handled again
// (no revoke of those clients, no second release) until it is back. Besides, a crashed node's
// resources may be relocated only after an "unregister" of them has ended, no resource may be on
// its way to a node that is not registered, and a script that a fault makes due (an "unregister" or
// "relocate" of a crashed node's resources) must run within the failover's bound of the crash plus
// the hangs armed before it. A node that left and is joined again with the tool may have been
// registered by its daemon's own post-upgrade join first (tried again while its marker stays): the
// tool's status 14 is accepted when the node is registered. At the end the cluster is healed
// (failing scripts mended, nodes that left joined again) and must settle: every resource registered
// on exactly one node or broken, no node "pending", no lockout, every request in every mailbox
// answered; broken resources are then given to `quorix cleanup-broken` and the cluster must settle
// again.
//
//   quorix-chaos [--runs N] [--seed S] [--keep]
//
// Runs seeds S, S+1, ... S+N-1 (S defaults to the time). A failing run prints its seed, its faults
// and the command that replays it; the exit status is 1 when any run failed. --keep keeps the
// cluster's directory of a failing run (its logs and script records). Needs root: without it
// the exit status is 77 (the test runner's "skipped").
//
// QUORIX_CHAOS_FAVOUR=name[,name...], each a family (basic, evacuation, membership, master) or a
// fault (the names of chaos_run.cpp's table, such as remount or hangingJoin), makes three steps in
// four draw from those alone, so that a few dozen seeds draw them often: for checking that a fault
// planted in the daemon is caught. The same seed draws other faults with it than without; a
// replay needs the same value (the replay line says it).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "pkg/base/strings.h"
#include "platform/fendrake/tqs_io.h"
#include "tests/e2e/chaos_run.h"

namespace quorix::e2e::chaos {
namespace {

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
  // The favoured families, and the environment a replay needs.
  std::set<std::string> favour;
  std::string replayEnv;
  if (const char* f = std::getenv("QUORIX_CHAOS_FAVOUR"); f != nullptr && *f != '\0') {
    for (const std::string& family : base::Split(f, ",")) {
      if (!run::Favourable(family)) {
        std::fprintf(stderr, "QUORIX_CHAOS_FAVOUR: %s is no family or fault of the runs\n", family.c_str());
        return 2;
      }
      favour.insert(family);
    }
    replayEnv = fmt::format("QUORIX_CHAOS_FAVOUR={} ", f);
  }
  int failed = 0, done = 0;
  size_t faultsApplied = 0, broken = 0;
  std::map<std::string, int> kinds;
  const auto start = Clock::now();
  for (int i = 0; i < runs && !interrupted; ++i, ++done) {
    const uint64_t s = seed + static_cast<uint64_t>(i);
    run r(s, favour);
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
      fmt::print("  replay: {}scripts/chaos --seed {} --runs 1 --keep\n", replayEnv, s);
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
}  // namespace quorix::e2e::chaos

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
    quorix::e2e::chaos::interrupted = true;
  }).detach();
  tqs_set_log_handler([](int, const char*, size_t) {});
  return quorix::e2e::chaos::chaos(argc, argv);
}
