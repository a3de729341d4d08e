// The requests that the agent loop makes from its inbox messages, and the pool of workers that
// runs the "relocate" scripts. Used by the agent loop (agent_loop.h) and its tests.
//
// A request is built by the agent's dispatcher task and then owned by the one task that runs
// it: nothing in here is shared between tasks except the worker pool (whose queue is safe from
// any task) and the problem-report reservation counter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/base/waitgroup.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::agent {

// Where the cluster-wide "notify" scripts live.
inline constexpr char kClusterWideScriptsDir[] = "/usr/share/quorix/cluster-wide";

// One inbox request. Do runs it once, in the request's own task.
class request {
 public:
  virtual ~request() = default;
  virtual base::Error Do() = 0;
};

// A request that holds a problem-report reservation; drop releases it without running.
class extra {
 public:
  virtual ~extra() = default;
  virtual void drop() = 0;
};

// Do's result for a relocation whose reply is ready: the request task writes kv together with
// the emptied inbox message. Its text is empty.
class response : public base::ErrorBase {
 public:
  explicit response(keyvalue::KeyValue item) : kv(std::move(item)) {}
  std::string text() const override { return ""; }
  keyvalue::KeyValue kv;
};

// Do's result when the message must stay in the inbox: the request was (or may have been)
// carried out, but its outcome could not be settled (a relocation reply that cannot be made). The
// request task reports `cause` itself to the guard, whose rebuilt loop reads the message again.
// Its text is the cause's text.
class keepMessage : public base::ErrorBase {
 public:
  explicit keepMessage(base::Error c) : cause(std::move(c)) {}
  std::string text() const override { return cause.text(); }
  base::Error cause;
};
base::Error newKeepMessage(base::Error cause);

// A failed read of a request is tried again for that request alone, so that no other request is
// cut short for it: `read` runs until it succeeds, for as long as ctx lives. Each failure is
// logged ("read of an inbox request failed, trying again", warning, with "read" = what, the error
// and the "wait") and followed by a wait of 100ms, doubled after each failure up to 10s. Gives
// the read's error when it is a key-value error that needs a new client (the loop ends for it),
// and ctx's error once ctx has ended. Blocks on the reads and the waits.
base::Error readRetried(const base::Context& ctx, const logging::Entry& log, std::string_view what,
                        const std::function<base::Error()>& read);

// Runs a function.
class adapter : public request {
 public:
  explicit adapter(std::function<base::Error()> fn) : f(std::move(fn)) {}
  base::Error Do() override { return f(); }
  std::function<base::Error()> f;
};
std::unique_ptr<request> newErrorlessAdapter(std::function<void()> fn);

// A reserved problem-report request: Do runs doFunc, drop runs dropFunc; whichever comes first
// runs once and the other then does nothing. A reservation that was neither run nor dropped is
// dropped when the request goes away, so no path can leave one behind.
class extraAdapter : public request, public extra {
 public:
  extraAdapter(std::function<base::Error()> doF, std::function<void()> dropF)
      : doFunc(std::move(doF)), dropFunc(std::move(dropF)) {}
  ~extraAdapter() override { drop(); }
  base::Error Do() override;
  void drop() override;

 private:
  std::function<base::Error()> doFunc;
  std::function<void()> dropFunc;
  bool settled_ = false;
};

// Reserves one place in prWg for the request and gives the extraAdapter that releases it.
std::unique_ptr<request> syncRequestWithPRStore(std::unique_ptr<request> req, std::shared_ptr<base::WaitGroup> prWg);

// ---- log-only requests (Do returns no error) ----

// Logs "failed to validate inbox message, delete it" (warning) with the error and "event".
std::unique_ptr<request> newInvalid(const logging::Entry& log, const proto::InboxEvent& ev, base::Error err);
// Logs "unsupported inbox message, delete it" (warning) with "event".
std::unique_ptr<request> newUnsupported(const logging::Entry& log, const proto::InboxEvent& ev);
// Logs "unknown script name" (error) with "script_name".
std::unique_ptr<request> newUnknownScript(const logging::Entry& log, const proto::ExecuteRequest& req);
// Releases req's reservation at once (when it holds one); the request logs "delete initial
// event, received before reboot request" (warning) with "event_id".
std::unique_ptr<request> newDrop(const logging::Entry& log, std::unique_ptr<request> req, const std::string& msgId);

// The inbox event as a log field: {"Id", "Generation", "Msg"}.
logging::Value eventValue(const proto::InboxEvent& ev);

// The entries of env whose name is one of `names`; the others are dropped with a warning
// "ignore environment entries that are not allowed" naming them ("names") and "script_name".
std::vector<std::string> allowedEnvironment(const std::vector<std::string>& env,
                                            const std::vector<std::string_view>& names, std::string_view scriptName,
                                            const logging::Entry& log);
// What the master sends: the environment names of "notify" and of "reboot".
const std::vector<std::string_view>& notifyEnvironmentNames();
const std::vector<std::string_view>& rebootEnvironmentNames();

// ---- reboot ----

class reboot : public request {
 public:
  // Attaches the problem report that runs when the reboot turns out stale.
  reboot& WithProblemReport(std::unique_ptr<request> pr);
  // Whether the request is stale (older than this node's recorded boot, or the boot is not
  // recorded yet in this run), and the error when the marker or the record cannot be read. A
  // record that does not decode cannot decide the request: it is skipped, with an error record
  // ("ignoring node reboot request since boot timestamp key cannot be decoded", with "key" and
  // "error"); the record is left as it is.
  std::pair<bool, base::Error> skip(const base::Context& c, uint64_t gen);
  // Stale: runs the attached report, deletes the message. Current: cancels the request context,
  // drops the attached report and returns the RebootRequest. A check that cannot read the marker
  // or the record is tried again (readRetried); when the loop ends first (its context, a client
  // that must be made anew), the attached report is dropped and the message stays.
  base::Error Do() override;

  base::Context ctx;        // the loop context
  base::CancelFunc cancel;  // of the request context
  std::vector<std::string> requestEnv;
  uint64_t requestGen = 0;
  std::shared_ptr<runtime::RuntimeBootTimestamp> rbt;
  logging::Entry log;
  std::shared_ptr<keyvalue::Interface> client;
  std::unique_ptr<request> prRequest;
};

std::unique_ptr<reboot> newReboot(const base::Context& ctx, base::CancelFunc cancel, std::vector<std::string> env,
                                  uint64_t gen, std::shared_ptr<runtime::RuntimeBootTimestamp> rbt,
                                  const logging::Entry& log, std::shared_ptr<keyvalue::Interface> client);

// ---- notify ----

class notify : public request {
 public:
  // Runs every cluster-wide "notify" script with the environment; the result is ignored.
  base::Error Do() override;

  base::Context ctx;
  std::shared_ptr<scripting::Interface> scripts;
  std::vector<std::string> env;
};

std::unique_ptr<request> newNotify(const base::Context& ctx, std::shared_ptr<scripting::Interface> scripts,
                                   std::vector<std::string> env);

// ---- relocation ----

struct relocationResult {
  std::string ResourceId;
  proto::RelocationResult Result;
};

struct relocationTask {
  std::string ResourceId;
  std::string ResourcePath;
  bool Broken = false;
  // Where the worker answers; it has room for every resource of the relocation, so a worker
  // never waits for the relocation to take its answer.
  base::Chan<relocationResult> Output;
};

// Workers that run "relocate" for one resource at a time. Tasks are handed over directly to an
// idle worker (capacity 0), so no more scripts run at once than there are workers. The pool's
// context is a child of the one it was made with.
class relocationWorkerPool {
 public:
  relocationWorkerPool(const base::Context& ctx, std::shared_ptr<scripting::Interface> scripts,
                       const logging::Entry& log);
  ~relocationWorkerPool() { stop(); }
  relocationWorkerPool(const relocationWorkerPool&) = delete;
  relocationWorkerPool& operator=(const relocationWorkerPool&) = delete;

  // Starts the workers; the error of a worker that could not be started (the others run until
  // stop). Once.
  base::Error start(int workers);
  // Cancels the pool's context and waits for every worker. Idempotent; not from a worker.
  void stop();
  // Hands the task to an idle worker; false when ctx or the pool's context ends first.
  bool submit(const base::Context& ctx, relocationTask task);

 private:
  void worker();

  logging::Entry log_;
  base::Chan<relocationTask> input_{0};
  std::shared_ptr<scripting::Interface> scripts_;
  base::TaskGroup wg_;  // the workers; its context is the pool's
};

// A started pool with one worker per processor the process may use, or the error of a worker
// that could not be started.
base::Result<std::shared_ptr<relocationWorkerPool>> newRelocationWorkerPool(
    const base::Context& ctx, std::shared_ptr<scripting::Interface> scripts, const logging::Entry& log);

class relocate : public request {
 public:
  // Relocates every resource that the cluster state still has on its way from the request's
  // source to this node through the pool and prepares the reply (a response), or fails: with the
  // context's error when the request context ends first (nothing is replied then). A request of
  // which nothing is on its way here any more (or for a node that is not registered) is logged
  // and runs nothing; its message is deleted. The state read before the relocation and the one
  // for the reply are tried again while they fail (readRetried), the relocated resources kept;
  // a key-value error that needs a new client is returned (the message stays).
  base::Error Do() override;

  base::Context ctx;
  logging::Entry log;
  std::shared_ptr<keyvalue::Interface> client;
  std::shared_ptr<relocationWorkerPool> wp;
  proto::RelocateRequest req;

 private:
  base::Result<proto::Resources> current() const;
};

std::unique_ptr<request> newRelocate(const base::Context& ctx, const logging::Entry& log,
                                     std::shared_ptr<keyvalue::Interface> client,
                                     std::shared_ptr<relocationWorkerPool> wp, proto::RelocateRequest req);

}  // namespace quorix::monitor::agent
