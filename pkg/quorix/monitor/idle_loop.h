// The idle loop: the root loop of the daemon. It runs on every node, whatever the node's role in
// the storage cluster, under the guard that the daemon's entry makes, and owns everything else
// that runs on the node: the watchdog, the global configuration monitor, the guarded active loop
// (which runs the master loop on the master node), the guarded agent loop and a watcher of the
// node's own heartbeat.
//
// At each start it sends the node's changed runtime annotations to the master when the node is
// registered (a cluster state this build cannot read leaves them alone, with a warning). While it
// runs it follows the node's own storage client: when the client's heartbeat shows up and belongs
// to the client of this node's storage mount, it starts the pending post-upgrade actions, writes
// the node's boot timestamp once per boot (the runtime boot marker remembers it) and the node's
// client record unless it names that client already (a record that cannot be read is written
// over), and starts the resource syncer's control task; when the heartbeat is lost or not found it
// stops that task. A heartbeat that comes before the mount shows its client (the mount not listed
// yet, its client id not readable yet, an old mount listed first) is logged once and the mount is
// looked at again, silently, after 10 ms, doubling up to 10 s, until it shows the client (then
// "heartbeat event accepted since the storage mount point shows its client now") or the heartbeat
// ends. The mount's client-id file is read off the main task (storage::StartMountRead), which
// waits for the read among its other sources: a mount that does not answer holds neither the
// heartbeat, the guards' errors and the join, nor the loop's stop. A read that has not answered
// within storage::kMountReadTimeLimit is given up (the mount does not show the client then), and
// the next look reads the file anew.
//
// The post-upgrade actions (the node's join, waiting up to 30 s for the master's answer; a
// registered node only drops the upgrade marker) run in a task of their own, one at a time, so
// that the main task goes on meanwhile: it passes up the errors of the loops below, follows the
// heartbeat and writes the boot timestamp. The join's "enumerate" scripts, like the resource
// syncer's, are stopped after kEnumerateTimeLimit. The resource syncer starts only once a join
// that runs has ended (however it ended), so that no resource list of the node goes out before
// its join request. A join that fails never ends the loop, whose loops and tasks are the node's
// part in HA: it is logged as an error naming the cause and what to mend (at its first failure
// for a cause, then at most once per kJoinFailureRecordInterval), the marker stays, the node goes
// on as a node that is not registered, and while the marker stays and the heartbeat lasts the join
// is tried again after a wait of its own (5 s, doubling up to 5 min, on the loop's clock); it is
// tried again at once when the heartbeat comes back after a loss, and in the next loop. Each try
// replaces the join request that an earlier one left waiting. Only the loop's own end (its
// context, a key-value error that needs a new client) ends it there, and neither that end nor the
// loop's stop waits for a read of the storage mount that does not answer (upgrade/v1). The fatal
// errors of the loops below it (a cancelled context, an expired deadline, a key-value error that
// needs a new client, a reboot request) and their failed rebuilds are passed up unchanged, also
// while a join runs, whose context then ends with the loop's.
//
// Threads: Start and Stop are called by the loop's guard. After Start only the main task touches
// the heartbeat watcher, the join's and the syncer's control state; Stop cancels the loop and
// waits until the main task has stopped everything the loop started (a running join included:
// its scripts are stopped).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/signal.h"
#include "pkg/base/task_group.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/loop/failure_record.h"
#include "pkg/loop/guard.h"
#include "pkg/loop/loop.h"
#include "pkg/quorix/annotations/annotations.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/config/local/local.h"
#include "pkg/quorix/monitor/active_loop.h"
#include "pkg/quorix/monitor/agent/agent_loop.h"
#include "pkg/quorix/monitor/master/master_loop_builder.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/monitor/watchdog/watchdog.h"
#include "pkg/quorix/upgrade/v1/v1.h"
#include "pkg/scripting/scripting.h"
#include "pkg/storage/storage.h"

namespace quorix::monitor {

// How long the daemon's "enumerate" scripts may run (for the post-upgrade join and the resource
// syncer): then they are stopped and the enumeration fails.
inline constexpr base::Duration kEnumerateTimeLimit = 2 * base::Minute;
// The waits before a post-upgrade join that failed is tried again: the first, doubled after each
// further failure up to the last.
inline constexpr base::Duration kJoinRetryFirstWait = 5 * base::Second;
inline constexpr base::Duration kJoinRetryMaxWait = 5 * base::Minute;
// A join that keeps failing for the same cause is logged at its first failure, then at most once
// in this time.
inline constexpr base::Duration kJoinFailureRecordInterval = base::Hour;

// What an idle loop works with; the defaults are the daemon's. Everything referred to outlives
// the loops made with it.
struct IdleLoopOptions {
  // The runtime directory: the boot marker "boot" (unless rbt is given) and the watchdog's state
  // "watchdog" live in it.
  std::string runtimeDir = runtime::kRuntimeDir;
  std::shared_ptr<runtime::RuntimeBootTimestamp> rbt;      // default: the marker in runtimeDir
  config::global::Monitor* configMonitor = nullptr;        // default: GlobalConfigMonitor()
  base::Clock* clock = &base::RealClock();                 // the watchdog, the syncer, the guards,
                                                           // the join's waits
  scripting::Interface* scripts = nullptr;                 // default: scripting::Default()
  annotations::HostnameSource hostname;                    // default: the system's host name
  // The builders of the loops under the idle loop. Absent: at each start a builder of the
  // daemon's active loop (with a new NewMasterLoopBuilder() and activeLoop) and of its agent loop
  // (with the boot marker, scripts and configuration monitor above, then agentLoop).
  std::shared_ptr<loop::Builder> activeLoopBuilder;
  std::shared_ptr<loop::Builder> agentLoopBuilder;
  ActiveLoopOptions activeLoop;
  std::vector<agent::AgentLoopOp> agentLoop;
  std::string mountTable = storage::kMountTable;
  std::string upgradeMarker = upgrade::v1::kUpgradeMarker;
  std::string localConfigPath = config::local::kConfigPath;
  base::Duration enumerateTimeLimit = kEnumerateTimeLimit;  // on the real clock
};

class IdleLoop : public loop::Loop {
 public:
  IdleLoop(std::shared_ptr<keyvalue::Interface> client, IdleLoopOptions opts = {});
  ~IdleLoop() override;
  IdleLoop(const IdleLoop&) = delete;
  IdleLoop& operator=(const IdleLoop&) = delete;

  // Starts, in this order, the watchdog, the annotation sync (a key-value round trip), the global
  // configuration monitor, the guards of the active and agent loops (each builds and starts its
  // loop), the own heartbeat watcher and the main task. A failing step undoes the steps before it
  // and its error is returned. Called once, by the loop's guard.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the loop and waits until the main task has stopped everything. Idempotent, safe
  // before Start; never from the loop's own task.
  void Stop() override;
  // The loop's error (capacity 1; at most one error is ever sent).
  base::Chan<base::Error> Error() const override { return errorch_; }

 private:
  void run();
  void stopAll();
  base::Error syncNodeInfo();
  base::Error startHeartbeatWatcher();
  void closeHeartbeatWatcher();
  // Handles one event of the own heartbeat; an error ends the loop.
  base::Error onHeartbeat(const heartbeat::Event& ev);
  // Looks whether the storage mount shows the live heartbeat's client as its own: the first mount
  // of the cluster in the mount table, whose client-id file names it. Starts the read of that file
  // (or waits the next step of the back-off when the mount is not listed or no read starts). Says
  // why the mount does not show the client (a warning) when `say`.
  void lookAtMount(bool say);
  // The read of the look has ended, or has not answered in time (`timedOut`: it is given up):
  // accepts the heartbeat when the mount shows its client, or waits the next step of the back-off.
  base::Error onLookEnd(bool timedOut);
  // Says why the mount's client id cannot be read: a warning when `say`; otherwise only a mount
  // that does not answer is said, at debug level. Both with the count of given-up reads.
  void sayNotFunctional(const base::Error& err, bool say);
  // Forgets the look's read, which goes on for a later look, and its bound.
  void endLook();
  // What an accepted appearance of the own heartbeat does: the post-upgrade join, the boot
  // timestamp, the client record, the resource syncer. An error ends the loop.
  base::Error acceptHeartbeat(const std::string& clientId);
  // Starts the post-upgrade join in a task of its own, unless one runs or no actions are pending.
  void startPostUpgradeJoin();
  // Takes the end of the join task: arms the next try while the marker stays and the heartbeat
  // lasts, logs a failed join, and starts the resource syncer that waited for it. Gives only the
  // loop's own end.
  base::Error onPostUpgradeJoinEnd(const base::Error& outcome);
  // Ends a running join and waits for its task.
  void stopPostUpgradeJoin();
  bool joining() const { return !joinResult_.IsNull(); }
  // The join task: runs the post-upgrade actions. Gives nothing when the node joined (the steps
  // after the join log their own failures), an upgrade::v1::NotJoined when it did not, or the
  // loop's own end (the end of ctx, a client that must be made anew).
  base::Error executePostUpgradeActions(const base::Context& ctx);
  base::Error updateBootTimestamp(const std::string& clientId);
  // Writes the node's client record unless it names the client already; an error ends the loop,
  // as one of the boot timestamp does.
  base::Error recordClient(const std::string& clientId);
  void startResourceSyncer();
  void stopResourceSyncer();
  std::unique_ptr<loop::Guard> newGuard(std::shared_ptr<loop::Builder> builder) const;

  const std::shared_ptr<keyvalue::Interface> client_;
  IdleLoopOptions opts_;
  config::global::Monitor& confMon_;
  scripting::Interface& scripts_;
  scripting::TimeLimited enumerateScripts_;  // scripts_ for "enumerate"
  base::Chan<base::Error> errorch_{1};
  logging::Entry log_;
  base::TaskGroup group_;
  base::Context ctx_;  // the loop's context, set by Start
  base::CancelFunc cancel_;

  // Set by Start before the main task exists, then only the main task's.
  std::unique_ptr<watchdog::Watchdog> watchdog_;
  std::unique_ptr<loop::Guard> activeLoop_;
  std::unique_ptr<loop::Guard> agentLoop_;
  std::unique_ptr<heartbeat::Watcher> hbWatcher_;
  base::CancelFunc syncerCancel_;  // set while the syncer's control task runs
  base::Signal syncerDone_;        // closed by the control task when it ends
  bool heartbeatAccepted_ = false;           // the own client's heartbeat was last seen alive
  // The client of the live own heartbeat while the storage mount did not show it; the mount is
  // looked at again when mountCheck_ fires (10 ms, doubling up to 10 s, on the loop's clock).
  std::string unaccepted_;
  loop::BackoffTimer mountCheck_;
  // The look at the mount that waits for its read of the client-id file: the read, the mount
  // point, the bound after which the read is given up, and whether the look says why it fails.
  std::shared_ptr<storage::MountRead> look_;
  std::string lookMount_;
  std::unique_ptr<base::Timer> lookBound_;
  bool lookSays_ = false;
  base::CancelFunc joinCancel_;              // set while the join task runs
  base::Chan<base::Error> joinResult_;       // the join task's outcome; null while none runs
  std::unique_ptr<base::Timer> joinRetry_;   // armed while a failed join waits for its next try
  base::Duration joinWait_{0};               // the last wait before a try; 0 before the first
  loop::FailureRecord joinFailure_;          // the failed tries in a row, by their error's text
  std::string recordedClient_;     // the client the node's client record names, once known
  bool monitorStarted_ = false;
};

std::unique_ptr<IdleLoop> NewIdleLoop(std::shared_ptr<keyvalue::Interface> client, IdleLoopOptions opts = {});

// Builds an idle loop for every start of its guard.
class IdleLoopBuilder : public loop::Builder {
 public:
  explicit IdleLoopBuilder(std::shared_ptr<keyvalue::Interface> client, IdleLoopOptions opts = {})
      : Client(std::move(client)), opts_(std::move(opts)) {}
  std::unique_ptr<loop::Loop> Build() override;

  const std::shared_ptr<keyvalue::Interface> Client;

 private:
  IdleLoopOptions opts_;
};

}  // namespace quorix::monitor
