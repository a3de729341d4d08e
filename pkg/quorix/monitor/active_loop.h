// The active loop: the HA master has no election of its own, it runs on the node whose metadata
// server (MDS) is the storage cluster's master.
//
// On every node, under a guard of the idle loop, the active loop keeps a watcher of all nodes'
// heartbeats running, follows the role of the node's own MDS through the local storage monitor
// and, while that MDS leads, marks the node as master in the metrics and runs the master loop
// under a guard of its own, with a second key-value client bound to the local MDS (a copy of the
// node's backend settings with the endpoint of the local MDS and no master-change grace period).
// When the MDS stops leading, the master loop is stopped and its client closed before anything
// else happens, so a new master loop never starts while the previous one still runs. The master
// mark in the metrics (with the lockout and registered-resources series that only the master
// shows) is taken back after the master loop has stopped: when the MDS stops leading, when the
// local storage monitor fails (its successor reports nothing while the MDS is down) and when the
// active loop ends.
//
// While no master loop runs, the active loop takes the heartbeat watcher's events and drops them;
// while one runs, the master loop is the watcher's only reader. When the watcher fails while a
// master loop runs, the master loop's guard hands the failure up instead of rebuilding the master
// loop over the dead watcher; the active loop then stops the master loop, makes a new watcher and
// starts the master loop again with it.
//
// A stored cluster state that the master cannot read (kvclient::cluster::UnreadableState: it
// does not decode, or it carries a capability this build lacks) ends no loop: when the master
// loop's start meets it, on a leader event or in a rebuild of its guard (a running master loop
// ends once another writer changed the key, and its rebuild reads it), the master loop stays
// stopped with its client closed (a master cannot act without the state) while the active loop
// runs on. The error "the master does not run since the cluster state cannot be read" names the
// key and what to mend, at the first failure for a value of the key, then at most once per
// kUnreadableStateRecordInterval while that value stays ("tries" counts the tries in a row that
// met it). The key's item is read again after 10 ms, then twice as long each time up to 10 s, on
// the loop's clock, and the master loop's start is tried again once the key was written anew (its
// item's generation changed) or deleted, or when that read fails. It is not read while the local
// MDS does not lead; a leader event tries the start at once. Any other error of the start is
// reported as before.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/loop/failure_record.h"
#include "pkg/loop/guard.h"
#include "pkg/loop/loop.h"
#include "pkg/quorix/monitor/local_storage_monitor.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/quorix/monitor/master/master_loop_builder.h"

namespace quorix::monitor {

// Makes the master loop's key-value client from settings; the context is the one the client keeps
// for its whole life.
using LocalClientFactory = std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(
    const base::Context& ctx, const keyvalue::config::Backend& settings)>;

// The least time between two records of one unreadable value of the cluster state.
inline constexpr base::Duration kUnreadableStateRecordInterval = base::Hour;

struct ActiveLoopOptions {
  // The back-off of the master loop's guard and of the reads of a cluster state that cannot be read.
  base::Clock* Clock = &base::RealClock();
  instrumentation::Metrics* Metrics = &instrumentation::Global();
  LocalClientFactory NewLocalClient;  // empty: the client factory (NewFromConfig)
};

class ActiveLoop : public loop::Loop {
 public:
  // An idle loop over the node's client; the master loop is built by master_loop_builder.
  ActiveLoop(std::shared_ptr<keyvalue::Interface> client,
             std::shared_ptr<master::MasterLoopBuilder> master_loop_builder, ActiveLoopOptions opts = {});
  ~ActiveLoop() override;
  ActiveLoop(const ActiveLoop&) = delete;
  ActiveLoop& operator=(const ActiveLoop&) = delete;

  // Starts the local storage monitor, the heartbeat watcher of all nodes and the main task under
  // ctx. A failure of either start is returned and nothing is left running. Called once, by the
  // loop's guard.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the loop and waits until the master loop, its client, the watcher and the monitor
  // are stopped. Idempotent, safe before Start.
  void Stop() override;
  // The loop's errors (capacity 1). The loop offers an error there and goes on running until its
  // guard stops it.
  base::Chan<base::Error> Error() const override { return errorch_; }

 private:
  void run();
  void stop();
  bool report(const base::Error& err);
  // The handlers of the main task; false when an error could not be reported because the loop's
  // context ended.
  bool onStatus(const LocalMemberEvent& ev);
  bool onMasterLoopError(const base::Error& err);
  bool onMonitorError(const base::Error& err);
  base::Error startMonitor();
  base::Error startHeartbeatWatcher();
  void closeHeartbeatWatcher();
  base::Error startMasterLoop();
  void stopMasterLoop();
  // startMasterLoop, except that a cluster state that cannot be read leaves the master loop
  // stopped and waits for the key to be written anew (waitForState). Other errors are returned.
  base::Error tryMasterLoop();
  // The master loop's start or its guard's rebuild met the unreadable state `err`: stops the
  // master loop, counts the try, writes the record when due and arms the next read of the key.
  void waitForState(const base::Error& err);
  // Counts a try that met the unreadable state `err`; writes the record when due.
  void noteUnreadableState(const base::Error& err);
  // The next read of the key: tries the master loop's start when the key's item is not the one
  // that could not be read. Blocks on the read, at most master::kStoreRequestTimeout.
  bool onStateCheck();
  // No more reads of the key; the next wait starts at 10 ms again.
  void stopStateCheck();
  // The master loop's guard hands up every failure that the shared watcher's end causes.
  bool heartbeatWatcherFailed(const base::Error& err) const;

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::shared_ptr<master::MasterLoopBuilder> masterLoopBuilder_;
  const ActiveLoopOptions opts_;
  base::Chan<base::Error> errorch_{1};
  logging::Entry log_;
  base::TaskGroup group_;
  base::Context ctx_;  // the group's context, set by Start

  // Set by Start before the main task exists, then only the main task's.
  std::unique_ptr<loop::Guard> masterLoop_;
  std::shared_ptr<keyvalue::Interface> localClient_;  // set exactly while the master loop runs
  std::unique_ptr<LocalStorageMonitor> localStorageMonitor_;
  std::string localEndpoint_;
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  bool hbWatcherEnded_ = false;  // its end was seen and reported; its queue is not read any more
  // The last UnreadableState that a start of the master loop met, and the tries in a row that met
  // its item (by its generation), which tell when the error is recorded.
  base::Error unreadable_;
  loop::FailureRecord unreadableRecord_;
  bool waitingForState_ = false;  // the master loop waits for the key to be written anew
  loop::BackoffTimer stateCheck_;  // fires for the next read of the key while waitingForState_

  // The queue of the watcher that the running master loop reads, for the guard's filter.
  mutable base::Mutex hbMu_;
  base::Chan<heartbeat::EventPtr> masterHbChan_ GUARDED_BY(hbMu_);
};

std::unique_ptr<ActiveLoop> NewActiveLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<master::MasterLoopBuilder> master_loop_builder,
                                          ActiveLoopOptions opts = {});

// Builds an active loop for every start of its guard; all of them share the master loop builder.
class ActiveLoopBuilder : public loop::Builder {
 public:
  ActiveLoopBuilder(std::shared_ptr<keyvalue::Interface> client,
                    std::shared_ptr<master::MasterLoopBuilder> master_loop_builder, ActiveLoopOptions opts = {})
      : Client(std::move(client)), masterLoopBuilder_(std::move(master_loop_builder)), opts_(std::move(opts)) {}
  std::unique_ptr<loop::Loop> Build() override;

  const std::shared_ptr<keyvalue::Interface> Client;

 private:
  std::shared_ptr<master::MasterLoopBuilder> masterLoopBuilder_;
  ActiveLoopOptions opts_;
};

}  // namespace quorix::monitor
