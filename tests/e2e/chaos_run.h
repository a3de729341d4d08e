// One seeded fault run of scripts/chaos (quorix-chaos): the run's driver. It makes a cluster of
// 3 to 5 nodes on this machine (tests/harness) with short timings, joins the nodes with the tool,
// adds resources on random nodes, applies a random sequence of faults drawn from its seed, heals
// the cluster and waits for it to settle, checking the invariants of tests/e2e/invariants.h
// throughout (check()). The faults live in one file per family, beside this one:
//   chaos_basic.cpp       crashes and returns, kills of the HA master's daemon, storage master
//                         moves, network cuts, hanging scripts, store errors and delays;
//   chaos_evacuation.cpp  faults in the middle of a crash handling: daemons stopped while its
//                         scripts run, handlings that keep failing, late writes, a cut-off node
//                         neither revoked nor fenced, a schedule that leaves a resource out, an
//                         agent's failing reads, a filled cluster, a lockout while a released
//                         node's handling goes on;
//   chaos_membership.cpp  leaves, joins and resource lists: a leave of a relocation target,
//                         joins and lists naming resources that are elsewhere, stale lists, the
//                         post-upgrade join with a faulty or hanging "enumerate", or retried
//                         while no master answers (the tool's join beside it);
//   chaos_master.cpp      what a master knows of a node: nodes back while pending, suspended
//                         nodes that die, a master started anew or a watcher failing while a loss
//                         settles, a storage client replaced without a reboot (under a
//                         suspension, or without one while another node crashes), a record of
//                         the master's node that does not decode, a second storage client of a
//                         node cut off, a node back before the master takes its batch, a handled
//                         node back with a revoked second client, a handled node kept down while
//                         the master restarts, a cluster state written that does not decode, a
//                         key in use that ends beside a live second client, an expired client
//                         followed by many that end in order, LOCKOUT_THRESHOLD changed during a
//                         lockout.
// fault() draws one of them from faults(), the table of chaos_run.cpp; QUORIX_CHAOS_FAVOUR
// (chaos_main.cpp) weights families or single faults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/error.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/invariants.h"

namespace quorix::e2e::chaos {

using harness::Cluster;
using harness::Eventually;
using harness::Node;
using Clock = std::chrono::steady_clock;

// Set when the program is asked to end (SIGINT, SIGTERM): the run in progress ends early.
extern std::atomic<bool> interrupted;

// The body of a "schedule" script that sends each resource to the first node of `order` that is a
// candidate and is not the node that a schedule sent the resource to last (that one only when no
// other is a candidate), and makes it broken when no node is a candidate. Where each resource was
// sent is kept in `memory`, a file that the nodes share: a schedule run again for the same
// resources (a new HA master, a new master loop) picks another target, so that a relocation that
// is carried out twice shows on two nodes.
std::string ScheduleAway(const std::vector<const Node*>& order, const std::string& memory);

// A line of shell that waits while (or until) a file exists, for at most `seconds`.
std::string WaitWhile(const std::string& file, int seconds);
std::string WaitUntil(const std::string& file, int seconds);

// A line of shell that, in the first run of the script that gets there (`once` marks it), waits
// until `go` exists, for at most a minute; later runs go on at once.
std::string FirstRunWaits(const std::string& once, const std::string& go);

void Touch(const std::string& path);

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
  // A run of the seed; three steps in four draw from the favoured families and faults alone.
  run(uint64_t seed, std::set<std::string> favour) : rng_(seed), favour_(std::move(favour)) {}
  // Whether the name is that of a family of faults or of a fault (fault() lists them).
  static bool Favourable(const std::string& name);

  runResult Do();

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
  // SOFT_LOCKOUT_PERIOD, in seconds.
  static constexpr int kSoftLockout = 3;

  // How long a node that stays down may keep its resources after the last moment at which the HA
  // master could have been held back from it (invariants.h, 3), as the faults drawn so far make
  // it. What a failover takes when nothing goes wrong: the settling time; a heartbeat TTL, since a
  // node cut off is lost (which starts the settling time again) up to a TTL after its cut; the
  // master's scripts ("revoke", "notify", "node_crash", "schedule", "unregister": recorders that
  // take milliseconds, allowed a second each and a tenth of a second more per resource of the
  // cluster, run on loaded processors); and a new master's start, which a master daemon killed or
  // stopped or a new storage master brings (its daemon's start and first reads, the storage
  // master's change delay of 1 s: allowed 10 s). Then a margin of 10 s for two loaded processors
  // (CI's), and what the faults drawn add: the scripts made to hang whose hang began (the whole
  // time of each, on whatever node it fell; a hang armed on a script that never ran adds
  // nothing) and the requests delayed (each delay). An error the store answers in place of a
  // request counts only where it failed a step of the master's and ended its loop, which the
  // master's records tell (readLogs): the master starts anew then, as after a new master, and the
  // bound counts from there (Invariants::MasterEnded). So a healthy run never comes near it, and a
  // node that is never failed over is found within a minute or two of its loss.
  base::Duration bound() const;
  // How long after the moment as many nodes as LOCKOUT_THRESHOLD were lost a sample must show a
  // lockout stored (invariants.h, 5): the settling time, a heartbeat TTL (a node cut off is lost up
  // to a TTL after its cut), a margin of 5 s for sampling on loaded processors, and what the faults
  // drawn add as for bound() (a hang of a script that the master's main task runs holds back the
  // lockout's write; a delayed request may be that write). After a new master's start the
  // checker adds the time that start may take.
  base::Duration lockoutBound() const;
  // Waits while a lockout is due that no sample has shown, or a lockout stored is due to end
  // (invariants.h, 5): until a sample shows it or its deadline has passed, so that the lost nodes
  // stay down until then.
  void lockoutShownOrOverdue();

  // Waits (at most `bound`) until the cluster is settled, checking the invariants meanwhile; a
  // cluster that does not settle adds what keeps it from settling to the run's faults.
  bool settle(base::Duration bound);

  // A fault applied (of the kind; no kind: a step that is no fault, such as a reboot asked for).
  void note(const std::string& kind, const std::string& what);

  runResult finish(Clock::time_point start, const std::string& fault);

  std::vector<int> nodesWhere(const std::function<bool(int)>& pred);

  int pick(const std::vector<int>& from) { return from[rng_() % from.size()]; }

  // Moves the storage master to a node that is up and connected, when there is one; the second
  // form never to the node of index `avoid` (one about to be cut off: the storage master would stay
  // on it, out of its daemon's reach alone, and no HA master could act).
  void moveMaster() { moveMasterAvoiding(-1); }
  void moveMasterAvoiding(int avoid);

  // A crashed node comes back after a reboot, with a new storage client (the old one's heartbeat
  // ends, if it still ran: a node rebooted as asked).
  void comeBack(Node& n);

  // A crashed node comes back, once the invariants have been checked: its return would end what
  // it has not been failed over from.
  void returns(Node& n);

  // The node is cut off from the store (its storage client with it), its daemon running on: it
  // is down for the master, which must fail it over (invariants.h, 3).
  void cut(Node& n);

  // A node cut off from the store is let in again, once the invariants have been checked: its
  // return would end what it has not been failed over from.
  void heal(Node& n);

  // The node's daemon is killed (its supervisor starts it again at once) or stopped in order with
  // SIGTERM and started again, as the service manager restarts a service; its storage client
  // lives on. A daemon that does not end within 30 s is a fault of the run.
  void restart(Node& n, bool kill);

  // The faults that a step draws from: each with its family (the file that defines it) and its
  // name.
  struct entry {
    const char* family;
    const char* name;
    std::function<void(run&)> apply;
  };
  static const std::vector<entry>& faults();
  // Applies one fault drawn from faults().
  void fault();

  // The node's status in the state ("ok", "pending", "suspended"), or empty when it is not
  // registered.
  static std::string nodeStatus(const nlohmann::json& st, const Node& n);

  // How many requests the HA master refused so far for the room it keeps for crash handling, by
  // the logs of every node's daemon.
  size_t roomRefusals();

  // Runs the tool on the node. The errors the run has the stand-in answer are meant for the
  // daemons, but the tool's requests may meet them too: a command that one failed (its output
  // names the stand-in's error, "tqs error") is run again, for at most 30 s, unless `done` says it
  // took effect all the same (its request went through before a later read failed). Its end, or,
  // as Tool, an empty text or the failure.
  harness::CommandResult command(const Node& n, const std::vector<std::string>& args,
                                 const std::function<bool()>& done = nullptr);
  std::string tool(const Node& n, const std::vector<std::string>& args, const std::function<bool()>& done = nullptr);

  // Runs a request of the tool on the node that makes the cluster state larger (a join, a suspend).
  // In a filled cluster the HA master may refuse it for the room it keeps for crash handling,
  // which failovers that gather resources on one node make larger than what is left: the tool
  // ends with status 11 and the master logs the refusal. The run accepts that there and goes on
  // knowing it (`refused`). Otherwise as Tool: an empty text, or the failure (the tool's exit
  // status in `status`, when given).
  std::string growing(const Node& n, const std::vector<std::string>& args, bool& refused, int* status = nullptr,
                      const std::function<bool()>& done = nullptr);

  // The node, which left, joins again with the tool (growing). A node whose upgrade marker stays
  // tries its daemon's post-upgrade join again by itself (after 5 s, the wait doubling after each
  // failure): that join may register the node before the tool's, which then ends with status 14
  // (registered already), accepted when the state shows the node registered. Notes how it went
  // and marks the node a member again unless its join was refused; a failure is a fault of the
  // run (after `prefix`).
  void joinAgain(const Node& n, const std::string& prefix);

  // Adds a new resource on the node with the tool; an empty text, or the failure.
  std::string add(const Node& n);

  // The resources registered on the node, after a new one was added when it had none (empty when
  // that failed, a fault of the run, or when the cluster was filled up).
  std::set<std::string> holding(const Node& n);

  // Whether the crashed node has been handled: none of the resources it held is registered on it
  // any more and its status is "ok" again.
  bool handled(const nlohmann::json& st, const Node& n, const std::set<std::string>& held);

  // Whether no resource is broken (a `cleanup-broken` took effect).
  bool noneBroken() { return State(*c_).value("broken", nlohmann::json::object()).empty(); }

  // Whether resources are registered on the node or on their way to it.
  static bool holds(const nlohmann::json& st, const Node& n);
  // Whether nothing is left on the node: none of its resources registered on it, none on its way
  // from it.
  static bool evacuated(const nlohmann::json& st, const Node& n);

  // Waits until none of the nodes holds a resource, or until each that still does may no longer
  // be waited for: the bound of its failover has passed (check() reports it then), or no failover
  // of it is due (a lockout holds, it is held or suspended). Whether none holds a resource.
  bool failedOver(const std::vector<int>& nodes);

  // Waits (at most 20 s) until the cluster is calm: every node up, connected and, unless it left,
  // registered with status "ok", no resource on its way and no lockout. Whether it became so (never
  // while a node's crash handling keeps failing).
  bool calm();

  // The registered nodes that hold neither the storage master nor the HA master's daemon.
  std::vector<int> followers();

  // Two nodes may be lost at once without a lockout from now on (the third starts one).
  bool allowTwoLost();

  // The HA master that has seen the heartbeats of all the nodes (waiting at most 30 s for one), or
  // none.
  Node* masterSeeingAll(const std::vector<const Node*>& nodes);

  // While the cluster is calm: a follower drawn from the seed that holds resources, what it holds,
  // and the HA master that has seen its heartbeat; none when there is no such node.
  struct victim {
    Node& node;
    std::set<std::string> held;
    Node& master;
  };
  std::optional<victim> calmFollowerWithResources();
  // While the cluster is calm and LOCKOUT_THRESHOLD is 2: two followers drawn from the seed that
  // hold resources, what they hold, when an HA master has seen the heartbeats of both; none
  // otherwise.
  struct victims {
    Node& a;
    Node& b;
    std::set<std::string> heldA, heldB;
  };
  std::optional<victims> calmFollowerPairWithResources();

  // A new file of the cluster's directory (which the nodes see at the same path) for scripts to
  // wait on.
  std::string newFile(const std::string& what) { return fmt::format("{}/chaos-{}-{}", c_->dir(), what, ++files_); }

  // The first script start at or after `from` in the list of script starts that pred accepts.
  std::optional<harness::ScriptStart> startedSince(size_t from, const std::function<bool(const harness::ScriptStart&)>& pred);

  static std::string joined(const std::set<std::string>& ids) { return base::Join({ids.begin(), ids.end()}, ", "); }

  // The text of the last fault applied, for the run's faults.
  std::string after() const { return "after [" + (applied_.empty() ? "" : applied_.back()) + "]: "; }

  // Runs a store request of the run's own (on the harness's client) until it succeeds, for at most
  // 30 s, as the harness's reads do: an error the run has the stand-in answer for any client may
  // meet it, as it meets the nodes' requests. Its last error, or none.
  static base::Error ownRequest(const std::function<base::Error()>& request);

  // The stored state as the programs read it, or a fault of the run.
  std::optional<proto::ClusterState> loadState();

  // Writes the message into the node's outbox, as the node's daemon or tool does; empty, or the
  // failure as a fault of the run.
  std::string putOutbox(const Node& n, const proto::OutboxMessage& msg);

  // How many records with the message the node's daemon has logged (about the node `about`, when
  // given).
  static size_t logged(const Node& m, const std::string& msg, const Node* about = nullptr);

  // Waits (at most 30 s) until the node's daemon, started again, runs the HA master.
  void masterAgain(const Node& m);

  // The nodes that are up, connected and registered, whose "relocate" succeeds (a relocation onto
  // them arrives).
  std::vector<int> relocationTargets();

  // Every "schedule" sends all resources to the node, until restored.
  void scheduleTo(const Node& t);
  void restoreSchedule();

  // Whether the resources have arrived on the node: all are registered there.
  static bool arrived(const nlohmann::json& st, const Node& t, const std::set<std::string>& ids);

  // The node crashes: its daemon is killed and its storage heartbeat ends. The resources registered
  // on it may be relocated only after an "unregister" of them has ended.
  void crash(Node& n);

  // Runs the stand-in's control tool (harness::Cluster::Ctl); a failure is a fault of the run.
  // Whether it succeeded.
  bool ctl(const std::vector<std::string>& args);
  // The node's own "fence" (EVENT=FENCE) fails, so that only revokes cut it off, until mended.
  void fenceFails(const Node& n);
  void fenceMended(const Node& n) { n.WriteScript("fence", bodies_[n.index()]["fence"]); }
  // Waits (at most the bound) until nothing is left on the node, cut off with its fence failing
  // (its resources move, and arrive, once every client it runs with was revoked), then mends its
  // fence.
  void evacuatedThenFenceMended(const Node& n);

  // Makes the node's script hang for a while the next time it runs (once). The hang counts toward
  // the bound once its script started there (Invariants::Added).
  void hang(const Node& n, const std::string& name, int seconds);
  // How long after a crash that the HA master has seen (no lockout) a script of its handling is
  // due at the latest: the failover's bound, plus the hangs armed before that have not begun
  // (each may fall on a script of the handling before). Taken before the fault arms its own.
  base::Duration dueWithin() const { return bound() + inv_->Armed(records_); }

  // Waits (at most `bound`) until pred holds, checking the invariants meanwhile; whether it held.
  bool until(const std::function<bool()>& pred, base::Duration bound);

  // The node whose daemon runs the HA master, when the master's heartbeat watcher (the one its
  // active loop made last) has found the node's heartbeat key: the master takes only the loss of a
  // heartbeat it has seen for a crash.
  Node* masterSeeing(const Node& n);

  // Hands the checker what the daemons logged since the last call (every node's log, read on
  // from where the last call ended): each master loop that ended with an error (its guard's
  // record; the guard of a master loop is the one the active loop made), each loss the master
  // counted, each batch of its crash processor ("send crash event") and each release of a node
  // ("node crash"). What the checker finds in them.
  std::vector<std::string> readLogs();

  // The invariants (tests/e2e/invariants.h) and the rules of this program, on a new sample of the
  // state and the records so far; each fault found is added once. Also plays the machine's part
  // when a node's daemon runs its "reboot" scripts (asked by the master after the node was cut
  // off): the node reboots.
  void check();

  // What keeps the healed cluster from being settled (empty: settled).
  std::vector<std::string> settled();

  // The host name of the node with the id (the id itself when no node has it).
  std::string hostnameOf(const std::string& id);

  // ---- The faults, one function each, by family (the files named above); what each does is
  // said where it is defined.

  // chaos_basic.cpp
  void crashOne();
  void returnOne();
  void killMaster();
  void cutOrHeal();
  void hangScript();
  void storeFault();

  // chaos_evacuation.cpp
  void stopWhileRunning(const std::string& script, const std::string& kind);
  void failingHandling();
  void mend();
  void lateWrite();
  void cutOffUnfenced();
  void scheduleLeavesOneOut();
  void agentReadsFail();
  void fillThenCrash();
  void lockoutAfterRelease();

  // chaos_membership.cpp
  void leaveTarget();
  void rejoinListingOthers();
  void listOthers();
  void staleList();
  void upgradeWithFaultyEnumerate();
  void hangingJoin();
  void joinWhileMasterStopped();
  // Up to two resources that are registered on other nodes than n or broken, as an "enumerate"
  // lists them (priority and path), and where each is.
  std::pair<proto::Resources, std::vector<std::string>> elsewhere(const proto::ClusterState& st, const Node& n);

  // chaos_master.cpp
  void backWhilePending();
  void suspendedDies(bool restartMaster = false);
  void diesThenSuspended();
  void masterRestartAfterLoss();
  void watcherFailsAfterLoss();
  void remount();
  void undecodableRecord();
  void twoClients();
  void remountUnsuspended();
  void backBeforeBatch();
  void revokedClientBack();
  void handledMasterRestart();
  void unrecordedBackThenDown();
  void unreadableState();
  void secondClientLive();
  void expiredThenMany();
  void thresholdInLockout();
  void resumeDown(Node& n, const std::set<std::string>& held);

  std::mt19937_64 rng_;
  const std::set<std::string> favour_;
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
  std::set<std::string> seconds_;  // the second storage clients given (twoClients and others), one per client
  // The generation of the cluster state while it holds a value that does not decode
  // (unreadableState): check() finds a write of it meanwhile.
  std::optional<uint64_t> wrongState_;
  std::optional<Invariants> inv_;
  std::set<std::string> reported_;  // the faults that check() found so far
  std::map<int, size_t> reboots_;  // "reboot" script runs seen, by node
  std::map<int, std::map<std::string, std::string>> bodies_;  // the scripts' bodies after the recorder, by node
  std::map<std::string, int> kinds_;
  // The records of the script runs at the last check().
  std::vector<harness::ScriptRecord> records_;
  // Where readLogs() goes on in each node's log, and the guards of master loops found there.
  struct logTail {
    std::streamoff at = 0;
    std::set<std::string> masterGuards;
  };
  std::map<int, logTail> logs_;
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

}  // namespace quorix::e2e::chaos
