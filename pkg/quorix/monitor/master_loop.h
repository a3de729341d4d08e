// The HA master: one loop object, made afresh by its builder for every start under its guard.
//
// The record holds what every part of the master uses: the loop's context (through its task
// group), the key-value client, the script runner, the state holder, the component logger, the
// heartbeat watcher shared with the active loop, the crash processor of the current start, the
// hand-over queue of nodes to relocate and the error queue read by the guard.
//
// Threads: Start and Stop are called by the guard's task; Stop cancels the loop's context and
// waits for every task of the loop, so it is never called from one of them. sendError may be
// called from any task of the loop.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/loop.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/monitor/cluster_state.h"
#include "pkg/quorix/monitor/crash_processor.h"
#include "pkg/quorix/monitor/reboot.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor {

class MasterLoop : public loop::Loop {
 public:
  // Nothing runs yet. clock makes the crash processor's timers; config is the global
  // configuration monitor the loop follows.
  MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hbWatcher,
             scripting::Interface& scripts, base::Clock& clock = base::RealClock(),
             config::global::Monitor& config = GlobalConfigMonitor());
  // Stops the loop.
  ~MasterLoop() override;
  MasterLoop(const MasterLoop&) = delete;
  MasterLoop& operator=(const MasterLoop&) = delete;

  // The loop's error queue (capacity 1).
  base::Chan<base::Error> Error() const override { return errorch_; }
  // Starts the loop under ctx; on failure nothing of the loop keeps running.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the loop's context and waits until every task of the loop has ended. Idempotent;
  // safe before Start.
  void Stop() override;

  // Waits until the error is in the error queue (true) or the loop's context ends (false).
  bool sendError(const base::Error& err);

  // The loop's context: ends with Stop or with the context given to Start.
  base::Context ctx() const { return tasks_.ctx(); }
  const std::shared_ptr<keyvalue::Interface>& client() const { return client_; }
  const std::shared_ptr<heartbeat::Watcher>& heartbeatWatcher() const { return hbWatcher_; }
  scripting::Interface& scripts() const { return scripts_; }
  ClusterState& state() const { return *s_; }
  const logging::Entry& log() const { return log_; }

 private:
  // The loop's context and its tasks: the main task, the resumed crash-handling tasks and the
  // crash-handling tasks of released nodes.
  base::TaskGroup tasks_;
  base::Chan<base::Error> errorch_{1};
  // A crash-handling task hands over the id of a node whose resources are to be relocated.
  base::Chan<std::string> schedule_{0};
  // The changes of LOCKOUT_THRESHOLD and SOFT_LOCKOUT_PERIOD while the loop runs.
  base::Chan<config::global::Event> configch_;
  std::shared_ptr<keyvalue::Interface> client_;
  // Shared with the active loop; while the loop runs its main task is the only reader.
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  // Made anew at each start.
  std::unique_ptr<monitor::CrashProcessor> crashProcessor_;
  scripting::Interface& scripts_;
  std::unique_ptr<ClusterState> s_;
  logging::Entry log_;
  base::Clock& clock_;
  config::global::Monitor& configMonitor_;
};

std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hbWatcher,
                                          scripting::Interface& scripts, base::Clock& clock = base::RealClock(),
                                          config::global::Monitor& config = GlobalConfigMonitor());

// The loop's error queue; for an absent loop a null queue, which never delivers.
base::Chan<base::Error> Error(const MasterLoop* loop);

}  // namespace quorix::monitor
