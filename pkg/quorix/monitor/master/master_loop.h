// The HA master: one loop object, made afresh by its builder for every start under its guard.
//
// Each start reloads the stored cluster state, watches all outboxes and all boot timestamps,
// reads the heartbeat watcher shared with the active loop, and resumes the crash handling of
// every node stored as "pending". One main task then serves every source without priority: it
// applies the requests of the outboxes, feeds heartbeat and boot-timestamp changes to the crash
// processor, turns each released batch of crashed nodes into reboot requests and crash-handling
// tasks, evacuates a handled node when its crash-handling task hands it over, stores every
// lockout change and follows LOCKOUT_THRESHOLD and SOFT_LOCKOUT_PERIOD. Every failure of the main
// task ends the loop with an error; the guard builds a new loop, which starts again from the
// stored state (nodes still "pending" are handled again, requests not yet emptied are delivered
// again, the stored lockout is resumed).
//
// What is written, each time in one multi-key write without generation preconditions:
// - a request: its follow-up inbox messages, the state, the request's emptied outbox key;
// - a released batch: the reboot (and problem-report) requests, then the state with the nodes
//   "pending";
// - an evacuation: the relocate requests, then the state with the node emptied and "ok";
// - a crash broadcast: one "notify" request per node with a live heartbeat.
// A lockout change is stored with a plain write of the state.
//
// Threads: Start and Stop are called by the guard's task; Stop cancels the loop's context and
// waits for every task of the loop (the main task, the crash-handling tasks, the unregister
// workers, the crash processor and the watchers), so it is never called from one of them.
// sendError may be called from any task of the loop. Lock order: the state holder's lock before
// the heartbeat watcher's cache lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/loop.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/cluster_state.h"
#include "pkg/quorix/monitor/master/crash_processor.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/monitor/scheduler/scheduler.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/scripting/scripting.h"

namespace quorix::kvclient::boot {
class TimestampWatcher;
struct TimestampEvent;
}  // namespace quorix::kvclient::boot

namespace quorix::monitor::master {

// The text with which the master loop ends when its heartbeat watcher has failed.
inline constexpr char kHeartbeatWatcherError[] = "error in heartbeat watcher";
inline constexpr char kOutboxWatcherError[] = "detected error in the outbox watcher";
inline constexpr char kBootWatcherError[] = "detected error in the boot timestamp watcher";

// The events that the master broadcasts to every node with a live heartbeat.
inline constexpr char kEventNodeJoin[] = "node_join";
inline constexpr char kEventNodeLeave[] = "node_leave";
inline constexpr char kEventNodeCrash[] = "node_crash";

// Key-value items of one multi-key write, in write order.
using Items = std::vector<keyvalue::KeyValue>;

// relocateBroken's error when the broken resources cannot be scheduled (the "schedule" script
// fails or prints what cannot be read, or its files cannot be written): trying the request again
// would meet the same, so the request is refused instead. Its text is the cause's.
class ScheduleFailed : public base::ErrorBase {
 public:
  explicit ScheduleFailed(base::Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return cause_.text(); }
  const base::Error& cause() const { return cause_; }

 private:
  base::Error cause_;
};

class MasterLoop : public loop::Loop {
 public:
  // Nothing runs yet. clock makes the crash processor's timers and stamps crashes, broken marks
  // and suspend tokens; config is the global configuration monitor the loop follows.
  MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hbWatcher,
             scripting::Interface& scripts, base::Clock& clock = base::RealClock(),
             config::global::Monitor& config = runtime::GlobalConfigMonitor());
  // Stops the loop.
  ~MasterLoop() override;
  MasterLoop(const MasterLoop&) = delete;
  MasterLoop& operator=(const MasterLoop&) = delete;

  // The loop's error queue (capacity 1).
  base::Chan<base::Error> Error() const override { return errorch_; }
  // Loads the state, starts the watchers, the crash processor, the resumed crash handling and
  // the main task under ctx. On failure nothing of the loop keeps running. Blocks on the
  // key-value reads of the start. Called once; REQUIRES: a heartbeat watcher.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the loop's context and waits until every task of the loop has ended (scripts still
  // running are killed). Idempotent; safe before Start.
  void Stop() override;

  // Waits until the error is in the error queue (true) or the loop's context ends (false).
  bool sendError(const base::Error& err);

  // The loop's context: ends with Stop, with the context given to Start, or when the main task
  // leaves. Before Start a context that never ends.
  base::Context ctx() const { return tasks_.ctx(); }
  const std::shared_ptr<keyvalue::Interface>& client() const { return client_; }
  const std::shared_ptr<heartbeat::Watcher>& heartbeatWatcher() const { return hbWatcher_; }
  scripting::Interface& scripts() const { return scripts_; }
  ClusterState& state() const { return *s_; }
  const logging::Entry& log() const { return log_; }

  // ---- the parts of the master ----
  // They run in the loop's tasks as noted; tests call them directly on a loaded state holder.
  // Every wait ends with the loop's context.

  // The crash handling of a released node (its own task): runs the "revoke" and "notify"
  // scripts, broadcasts the crash, runs the "node_crash" scripts and hands the node over to the
  // main task for its evacuation. A failure is reported with sendError and ends the task; the
  // node stays "pending". Blocks on the scripts, the broadcast's write and the hand-over.
  void handleNodeCrash(const std::string& nodeId, const std::string& clientId);
  // The evacuation of a handled node (main task): schedules its resources and those on their way
  // to it, unregisters the moved ones, records the moves as transitions, leaves the node empty
  // and "ok", and writes the relocate requests with the state. When the loop's context ends
  // while the resources are unregistered, nothing is applied or written and the context's error
  // comes back. Blocks on the scripts and the write.
  base::Error relocate(const std::string& nodeId);
  // Runs "unregister" for every resource to be moved, one worker per processor; a resource
  // whose script fails becomes broken (its message the rendered warning line). When the loop's
  // context ends first the decision stays as it was and the context's error comes back: the
  // results are incomplete, and nothing may be applied or written on their behalf. Returns when
  // every worker has ended.
  base::Error unregisterResources(const std::string& source, scheduler::Decision& decision);
  // One relocate request per target of the decision.
  base::Result<Items> prepareRelocateRequests(const std::string& source, const scheduler::Decision& decision);
  // The relocation of all broken resources (main task, "cleanup_broken"): schedules and
  // unregisters them, moves the placed ones into transition from "broken" (merged with what is
  // already in transition from "broken" to the same node) and gives their relocate requests.
  // When the loop's context ends while they are scheduled or unregistered, nothing is applied
  // and the context's error comes back; a failure of the "schedule" script is a ScheduleFailed.
  base::Result<Items> relocateBroken(const proto::CleanupBroken& payload);
  // Writes the items followed by the state in one multi-key write.
  base::Error persistClusterState(Items items);

  // The reboot request of a released node and, when problem reports are collected and the
  // master supports them, the master's own problem-report request; t is the crash time.
  base::Result<Items> prepareRebootRequest(const std::string& nodeId, const base::Time& t);

  // One "notify" request for every node with a live heartbeat, all with one new event id.
  base::Result<Items> prepareBroadcast(const std::string& nodeId, const std::string& address,
                                       std::string_view event);
  // prepareBroadcast with the node's registered address, written in one multi-key write
  // (nothing when no node is online).
  base::Error notifyBroadcast(const std::string& nodeId, std::string_view event);
  // The nodes whose heartbeat is live, registered or not.
  std::vector<std::string> getOnlineNodes();

  // One outbox request (main task): validated, checked and applied under the state holder's
  // write lock, then its outcome written in one multi-key write. A refused request is only
  // deleted. So is a request that can never succeed, and the state is left as it was before it:
  // one whose outcome does not fit into one store message (the client's limit for a batch), and
  // a "cleanup_broken" whose scheduling fails. Gives the error that ends the loop; the next loop
  // handles the request again.
  base::Error handleRequest(const std::shared_ptr<const proto::OutboxEvent>& ev);

 private:
  // The main task.
  void run();
  base::Error handleHeartbeat(const heartbeat::EventPtr& ev);
  base::Error handleBootTimestamp(const std::shared_ptr<const kvclient::boot::TimestampEvent>& ev);
  base::Error handleCrashBatch(const CrashEvents& batch);
  base::Error handleLockout(const std::string& type);
  // Refuses a request that was applied already: the state becomes `before` again, `why` logs
  // the text at error level, and the request's key is deleted (a failed delete is left to the
  // next loop).
  void refuseApplied(const proto::OutboxEvent& ev, proto::ClusterState before, const logging::Entry& why,
                     std::string_view text);
  void handleConfig(const config::global::Event& ev);
  // Ends the main task: reports err (when set), cancels the loop's context and closes what
  // Start opened.
  void leave(const base::Error& err);
  // Undoes the steps of a failed Start.
  void abortStart();

  std::shared_ptr<keyvalue::Interface> client_;
  // Shared with the active loop; while the loop runs its main task is the only reader.
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  scripting::Interface& scripts_;
  std::unique_ptr<ClusterState> s_;
  logging::Entry log_;
  base::Clock& clock_;
  config::global::Monitor& configMonitor_;

  base::Chan<base::Error> errorch_{1};
  // A crash-handling task hands over the id of a node whose resources are to be relocated.
  base::Chan<std::string> schedule_{0};

  // Set by Start before any task of the loop runs; only the main task uses them, and it closes
  // them (and drops the watchers) when it leaves.
  base::CancelFunc cancel_;
  // The changes of LOCKOUT_THRESHOLD and SOFT_LOCKOUT_PERIOD while the loop runs.
  base::Chan<config::global::Event> configch_;
  std::unique_ptr<kvclient::mailbox::OutboxWatcher> outboxWatcher_;
  std::unique_ptr<kvclient::boot::TimestampWatcher> bootWatcher_;
  // Made anew at each start.
  std::unique_ptr<master::CrashProcessor> crashProcessor_;

  // The loop's context and its tasks: the main task, the resumed crash-handling tasks and the
  // crash-handling tasks of released nodes. Last: its tasks are joined before anything they use
  // goes away.
  base::TaskGroup tasks_;
};

std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hbWatcher,
                                          scripting::Interface& scripts, base::Clock& clock = base::RealClock(),
                                          config::global::Monitor& config = runtime::GlobalConfigMonitor());

// The loop's error queue; for an absent loop a null queue, which never delivers.
base::Chan<base::Error> Error(const MasterLoop* loop);

namespace detail {

// The capabilities the master's inbox messages to a node are made for: those of the node's
// "node-capabilities" annotation when the node is registered and has one, otherwise
// DefaultCapabilities.
proto::Capabilities inboxCapabilities(const proto::ClusterState& state, const std::string& nodeId);

}  // namespace detail

}  // namespace quorix::monitor::master
