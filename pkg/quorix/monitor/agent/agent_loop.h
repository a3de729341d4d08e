// The agent loop: every node runs one. It watches the node's own inbox, in which the master
// leaves its orders, and carries out each one in a task of its own: the cluster-wide "notify"
// scripts, a reboot, a relocation of resources onto this node (through a pool of one worker per
// processor, answered with a reply to the master), or a problem report.
//
// A read that a request needs (the cluster state before a relocation and for its reply, the boot
// marker and record before a reboot) and that fails is tried again for that request alone, with
// a growing wait, as long as the loop lives: the other requests, and the "relocate" scripts they
// run, go on meanwhile. A key-value error that needs a new client ends the loop, as everywhere.
// A boot record that does not decode is no failed read: it stays until the next boot, so the
// reboot request that needs it is skipped (deleted, with an error record naming the key).
//
// A handled message is deleted from the inbox, with these exceptions, which keep it for a later
// loop: a reboot that is carried out (after the boot it is recognised as older than the boot
// and only its problem report is collected), a relocation (whose key is emptied in the write of
// its reply), every message whose outcome could not be settled (a failed reply or delete, a read
// that needs a new client), whose error goes to the guard so that the rebuilt loop handles it
// again, and every message whose request the end of the request context cut short or found
// waiting. The request context ends when the loop stops (the guard rebuilds it, the daemon stops)
// and when a reboot is carried out; from then on no request starts and nothing is written or
// deleted on behalf of one, so a relocation whose scripts were killed is relocated again by the
// next loop, and the messages that come after a carried-out reboot are handled after the boot. Of
// the messages found at the start, those before the first reboot request are deleted unhandled;
// those after it wait until that request turns out stale and has been deleted, and are then
// handled in order.
//
// However many messages come, the requests run on a bounded number of tasks: at most two "notify"
// requests and one problem report at a time, relocations at most as many as the pool has
// workers, and the other requests (reboots, messages that are only logged) one at a time. The
// others wait for their turn in arrival order; none is dropped. A task that cannot be started is
// an error for the guard, and the message stays for the rebuilt loop.
//
// A carried-out reboot leaves the loop as the error runtime::RebootRequest (runtime/reboot.h),
// which the daemon's fatal-error filter passes up to the entry point.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/base/waitgroup.h"
#include "pkg/base/work_queue.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/loop.h"
#include "pkg/problemreport/store.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/scripting/scripting.h"

namespace quorix::proto {
struct InboxEvent;
}

namespace quorix::monitor::agent {

class request;
class relocationWorkerPool;
struct prAllowList;

// How many requests of a kind run at once.
inline constexpr int kNotifyRequestsAtOnce = 2;
inline constexpr int kReportRequestsAtOnce = 1;
inline constexpr int kOtherRequestsAtOnce = 1;  // reboots and the messages that are only logged

// The options of one agent loop; absent ones take the daemon's defaults when the loop starts.
struct AgentLoopOps {
  std::shared_ptr<runtime::RuntimeBootTimestamp> rbt;       // default: the marker file
  std::shared_ptr<scripting::Interface> scripts;            // default: scripting::Default()
  std::shared_ptr<config::global::Monitor> configMon;      // default: GlobalConfigMonitor()
  std::shared_ptr<problemreport::LocalStore> prStore;       // an existing store, used as it is
  std::string prStorePath;                                  // the directory of a store to make

  using Op = std::function<void(AgentLoopOps&)>;
  // Runs the options in order.
  void apply(const std::vector<Op>& ops);
};

using AgentLoopOp = AgentLoopOps::Op;

AgentLoopOp WithRuntimeBootTimestamp(std::shared_ptr<runtime::RuntimeBootTimestamp> rbt);
AgentLoopOp WithScripts(std::shared_ptr<scripting::Interface> scripts);
AgentLoopOp WithConfigMonitor(std::shared_ptr<config::global::Monitor> configMon);
// A store of the caller's: no server, no size limit, no configuration task.
AgentLoopOp WithProblemReportStore(std::shared_ptr<problemreport::LocalStore> store);
// The directory of the store the loop makes (default /var/cache/quorix/problem-report).
AgentLoopOp WithProblemReportStorePath(std::string path);

// Start, Stop and Error follow the loop shape: Start once; Stop is idempotent, safe before Start
// and from any task but the loop's own, and returns when every task of the loop has ended
// (problem reports in progress included: they end quickly once the loop's context has ended).
class AgentLoop : public loop::Loop {
 public:
  AgentLoop(std::shared_ptr<keyvalue::Interface> client, std::vector<AgentLoopOp> options);
  ~AgentLoop() override;
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // Sets up the store, watches the inbox and starts the dispatcher; returns at once. Fails with
  // the inbox watch's error. Panics when both store options are given.
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;
  base::Chan<base::Error> Error() const override { return errorch_; }

 private:
  using EventPtr = std::shared_ptr<const proto::InboxEvent>;

  void applyOptions();
  void dispatch(base::Context reqCtx, base::CancelFunc reqCancel, std::vector<EventPtr> initial);
  // Makes the requests of a list of initial messages and starts their tasks. Gives the messages
  // after the first reboot request (if any), and in *staleDeleted a signal closed once that
  // request has been found stale and deleted.
  std::vector<EventPtr> startBatch(const base::Context& reqCtx, const base::CancelFunc& reqCancel,
                                   std::vector<EventPtr> list, base::Signal* staleDeleted);
  std::unique_ptr<request> makeRequest(const base::Context& reqCtx, const base::CancelFunc& reqCancel,
                                       const proto::InboxEvent& ev);
  // Queues the request for a task of its kind; onDeleted runs once its message has been deleted.
  // A task that cannot be started is reported to the guard.
  void startRequest(const base::Context& reqCtx, std::string msgId, std::unique_ptr<request> req,
                    std::function<void()> onDeleted = {});
  base::WorkQueue& queueFor(const request& req);
  void runRequest(const base::Context& reqCtx, const std::string& msgId, request& req,
                  const std::function<void()>& onDeleted);
  std::unique_ptr<request> syncRequestWithPRStore(std::unique_ptr<request> req);
  // Reports an error to the guard, unless it is a context's own error; waits for room in the
  // queue or the end of ctx, whichever comes first.
  void sendError(const base::Context& ctx, const base::Error& err);

  // Set by the constructor and Start before any task runs; read-only afterwards.
  std::shared_ptr<keyvalue::Interface> client_;
  std::vector<AgentLoopOp> options_;
  AgentLoopOps ops_;
  logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<base::Error> errorch_{1};
  std::shared_ptr<base::WaitGroup> prWg_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<problemreport::LocalStore> prStore_;
  std::shared_ptr<const prAllowList> allow_;
  std::shared_ptr<relocationWorkerPool> relocWP_;
  std::unique_ptr<kvclient::mailbox::InboxWatcher> inboxWatcher_;
  // The request tasks by kind (made by Start, closed by the dispatcher on its way out); they run
  // in wg_, so they outlive its tasks.
  std::unique_ptr<base::WorkQueue> notifyQueue_, reportQueue_, relocateQueue_, otherQueue_;
  bool started_ = false;
  // The dispatcher, the request tasks and the configuration task. Last: its tasks are joined
  // before anything they use goes away.
  base::TaskGroup wg_;
};

// A new idle loop; the options are applied by Start.
std::unique_ptr<AgentLoop> NewAgentLoop(std::shared_ptr<keyvalue::Interface> client,
                                        std::vector<AgentLoopOp> options = {});

// Builds the daemon's agent loop (no options) for the idle loop's guard.
class AgentLoopBuilder : public loop::Builder {
 public:
  explicit AgentLoopBuilder(std::shared_ptr<keyvalue::Interface> client) : Client(std::move(client)) {}
  std::unique_ptr<loop::Loop> Build() override;

  std::shared_ptr<keyvalue::Interface> Client;
};

}  // namespace quorix::monitor::agent
