// The crash processor decides when crashed nodes go to crash handling.
//
// The master tells it which nodes lost their heartbeat (AddNode) and which came back
// (DeleteNode, DeleteNodeForcefully). It keeps them in a set and waits until the set has stayed
// unchanged for the grace period (3.333333333 s, counted from the last real change). Then it
// either releases the members not yet released as one batch, or, when the set holds at least
// lockoutThreshold nodes, enters a lockout that stops automatic recovery: a soft lockout, which
// turns into a hard lockout when it lasts a whole soft lockout period with as many nodes still
// lost. A soft lockout ends at a grace expiry that finds fewer nodes than the threshold, or at its
// period's end when it finds fewer (nodes back within the last settling time); a hard lockout only
// at a grace expiry that finds none. A soft lockout resumed at the start runs a whole period again,
// and the set as found settles as after a change: fewer nodes than the threshold end it.
//
// Threads: one task of its own owns the set, the timers and the lockout from Start on. AddNode,
// DeleteNode and DeleteNodeForcefully never wait: commands enter an unbounded queue and are
// carried out one at a time in the order of submission. The task hands each batch (Crash) and
// each lockout change (Status) over on queues of capacity 0 and waits until the master takes it
// or Stop is called; commands submitted meanwhile are carried out afterwards. A lockout change
// that precedes a batch in the same expiry is handed over before that batch. The threshold and
// the soft lockout period may be changed from any task at any time.
//
// A changed threshold acts at once on a lockout in force and on the nodes counted: the task reads
// the decision table of a grace expiry with the new value (a soft lockout with fewer nodes than
// the threshold ends and its batch is released, a hard one with none ends, a lower threshold
// that the nodes still counted reach starts a soft lockout), in the order of the commands. While
// the grace timer runs the set is still settling, and its expiry reads the new value.
//
// Before a lockout is entered or turns hard the processor asks the master once more which members
// are up by now (UpCheck, on its own task), and those leave the set: a heartbeat watcher may lag
// behind the store after a busy spell of the master.
//
// Released members stay counted until their heartbeat returns or they leave: when, after a
// release, as many of them as the threshold less one are still lost, the next crash starts a
// lockout. The processor says so with a warning when that becomes true, at most once in
// kLostWarningInterval.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::monitor::master {

// One released node: the node and the storage client whose heartbeat was lost. Logged as
// {"NodeId": ..., "ClientId": ...}.
struct CrashEvent {
  std::string NodeId;
  std::string ClientId;

  bool operator==(const CrashEvent&) const = default;
  void WriteJSON(base::json::Writer& w) const;
};

// A batch of released nodes.
using CrashEvents = std::vector<CrashEvent>;

// One member of the crashed set: "ok" (not yet released) or "pending" (released in an earlier
// batch), and the client id it was added with.
struct CrashedNodeState {
  proto::NodeStatus Status;
  std::string ClientId;

  bool operator==(const CrashedNodeState&) const = default;
};

// Node id to member.
using CrashedNodes = std::map<std::string, CrashedNodeState>;

enum crashProcAction : int {
  crashedNodeAdd = 0,
  crashedNodeDel = 1,
  crashedNodeDelForce = 2,
  crashedNodeThreshold = 3,  // the threshold changed (SetLockoutThreshold)
};

struct crashProcCommand {
  crashProcAction action = crashedNodeAdd;
  std::string nodeId;
  std::string clientId;  // empty for a forced delete
};

class CrashProcessor {
 public:
  // The grace period, fixed in this system.
  static constexpr base::Duration kGracePeriod{3333333333};
  static constexpr uint64_t kDefaultLockoutThreshold = 3;
  static constexpr base::Duration kDefaultSoftLockoutPeriod = 60 * base::Second;
  // The least time between two warnings that handled nodes are still lost.
  static constexpr base::Duration kLostWarningInterval = 10 * base::Minute;

  // An empty set, no lockout; the timers come from clock.
  explicit CrashProcessor(base::Clock& clock = base::RealClock());
  // Stops the processor.
  ~CrashProcessor();
  CrashProcessor(const CrashProcessor&) = delete;
  CrashProcessor& operator=(const CrashProcessor&) = delete;

  // REQUIRES: called before Start. The lockout stored in the cluster state.
  CrashProcessor& InitialState(std::optional<proto::LockoutState> lockout);
  // REQUIRES: called before Start. Replaces the crashed set.
  CrashProcessor& InitialNodes(CrashedNodes nodes);
  // Which members are up by now; called with the set and the processor's context (it ends with
  // Stop) on the processor's task, before a lockout is entered or turns hard. Blocks that task.
  using UpCheck = std::function<std::vector<std::string>(const base::Context&, const CrashedNodes&)>;
  // REQUIRES: called before Start. Without it no member is asked again.
  CrashProcessor& CheckUp(UpCheck check);

  // The threshold: read at every grace expiry; a change after Start also acts at once on a lockout
  // in force and on the nodes counted (see the top of this file), after the commands submitted
  // before it. Never waits.
  void SetLockoutThreshold(uint64_t threshold);
  // Takes effect when the next soft lockout starts: a running one keeps its length.
  void SetSoftLockoutPeriod(base::Duration period);

  // Applies the initial lockout and starts the task; always succeeds. ctx serves only the
  // component's "init" line: the task ends only through Stop. Called once.
  base::Error Start(const base::Context& ctx);
  // Ends the task, abandoning a hand-over that waits, and returns when it has ended; later
  // submissions are dropped. Idempotent; safe before Start; never called from the processor's
  // task (it is not reachable from there).
  void Stop();

  void AddNode(const std::string& nodeId, const std::string& clientId);
  // Removes the node only when it was added with the same client id.
  void DeleteNode(const std::string& nodeId, const std::string& clientId);
  // Removes the node whatever its client id.
  void DeleteNodeForcefully(const std::string& nodeId);

  // The released batches (capacity 0).
  base::Chan<CrashEvents> Crash() const { return eventch_; }
  // The lockout changes, "none", "soft" or "hard" (capacity 0).
  base::Chan<std::string> Status() const { return statusch_; }

 private:
  void sendEvent(crashProcCommand cmd);
  void run();
  void handleCommand(const crashProcCommand& cmd);
  void onGraceExpiry();
  // A changed threshold: the decision of a grace expiry, unless the grace timer runs or the
  // decision would change nothing.
  void onThresholdChange();
  void onSoftLockoutExpiry();
  void restartGraceTimer();
  void startSoftLockout();
  bool sendStatus(const std::string& status);
  bool releaseBatch();
  // The members that upCheck_ names leave the set; true when one did.
  bool dropUp();
  // The warning that released members still lost are one short of the threshold, after a release
  // at `now` (monotonic).
  void warnStillLost(uint64_t threshold, base::Duration now);
  std::string lockoutStatus() const;

  // Other tasks may change these settings while the task runs.
  mutable base::Mutex mu_;
  base::Duration gracePeriod_ GUARDED_BY(mu_) = kGracePeriod;
  uint64_t lockoutThreshold_ GUARDED_BY(mu_) = kDefaultLockoutThreshold;
  base::Duration softLockoutPeriod_ GUARDED_BY(mu_) = kDefaultSoftLockoutPeriod;
  bool started_ GUARDED_BY(mu_) = false;  // a changed threshold is a command from then on

  // Owned by the task from Start on; before Start set only by the constructor, InitialState and
  // InitialNodes.
  CrashedNodes nodes_;
  std::unique_ptr<base::Timer> graceTimer_;        // absent when not armed
  std::unique_ptr<base::Timer> softLockoutTimer_;  // present exactly during a soft lockout
  bool hardLockout_ = false;
  std::optional<proto::LockoutState> initialLockout_;
  UpCheck upCheck_;
  bool lostWarned_ = false;  // the condition of warnStillLost held at its last check
  std::optional<base::Duration> lastLostWarning_;  // monotonic

  base::Chan<CrashEvents> eventch_{0};
  base::Chan<std::string> statusch_{0};
  base::Chan<crashProcCommand> cmdch_;  // unbounded
  base::TaskGroup tasks_;              // its context is the done signal
  logging::Entry log_;
  base::Clock& clock_;
};

std::unique_ptr<CrashProcessor> NewCrashProcessor(base::Clock& clock = base::RealClock());

}  // namespace quorix::monitor::master
