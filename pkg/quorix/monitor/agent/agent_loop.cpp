/*
 * The agent loop reads this node's inbox messages from the key-value store, turns each one into a
 * request and runs it on one of four bounded work queues, and then deletes the message, writes a
 * reply in its place, or leaves it. Start applies the options and fills in defaults, opens the
 * inbox watcher, builds the relocation pool and the queues, and launches the dispatcher task. The
 * dispatcher first works through the initial message list in batches that end at a reboot request,
 * then handles new inbox events one by one until the loop context ends. The error that a request's
 * Do returns decides in runRequest what happens to its message. Stop and the destructor cancel the
 * loop context and then stop the task group.
 */
#include "pkg/quorix/monitor/agent/agent_loop.h"

#include <utility>

#include "pkg/keyvalue/client/client.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/agent/agent_requests.h"
#include "pkg/quorix/monitor/agent/problem_report.h"
#include "pkg/quorix/monitor/runtime/processors.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::monitor::agent {

namespace mailbox = kvclient::mailbox;

// Options are applied in the given order, so a later option that sets the same field overrides an
// earlier one.
void AgentLoopOps::apply(const std::vector<Op>& ops) {
  for (const Op& op : ops) op(*this);
}

// Each With option only stores its argument in the ops; the checks and defaults come later, in
// applyOptions.
AgentLoopOp WithRuntimeBootTimestamp(std::shared_ptr<runtime::RuntimeBootTimestamp> rbt) {
  return [rbt = std::move(rbt)](AgentLoopOps& o) { o.rbt = rbt; };
}

AgentLoopOp WithScripts(std::shared_ptr<scripting::Interface> scripts) {
  return [scripts = std::move(scripts)](AgentLoopOps& o) { o.scripts = scripts; };
}

AgentLoopOp WithConfigMonitor(std::shared_ptr<config::global::Monitor> configMon) {
  return [configMon = std::move(configMon)](AgentLoopOps& o) { o.configMon = configMon; };
}

AgentLoopOp WithProblemReportStore(std::shared_ptr<problemreport::LocalStore> store) {
  return [store = std::move(store)](AgentLoopOps& o) { o.prStore = store; };
}

AgentLoopOp WithProblemReportStorePath(std::string path) {
  return [path = std::move(path)](AgentLoopOps& o) { o.prStorePath = path; };
}

AgentLoop::AgentLoop(std::shared_ptr<keyvalue::Interface> client, std::vector<AgentLoopOp> options)
    : client_(std::move(client)), options_(std::move(options)), log_(logging::NewComponent("agent_loop", this)) {}

// The context is cancelled before the task group is stopped, so running tasks are told to end
// before the group is stopped; cancel_ is empty when Start never ran.
AgentLoop::~AgentLoop() {
  if (cancel_) cancel_();
  wg_.Stop();
}

std::unique_ptr<AgentLoop> NewAgentLoop(std::shared_ptr<keyvalue::Interface> client, std::vector<AgentLoopOp> options) {
  return std::make_unique<AgentLoop>(std::move(client), std::move(options));
}

// No options are passed, so every default in applyOptions applies.
std::unique_ptr<loop::Loop> AgentLoopBuilder::Build() { return NewAgentLoop(Client); }

void AgentLoop::applyOptions() {
  ops_.apply(options_);
  // Setting both a store and a store path panics rather than letting one of them win.
  if (ops_.prStore && !ops_.prStorePath.empty()) {
    base::Panic("WithProblemReportStore() and WithProblemReportStorePath() are mutually exclusive");
  }
  if (!ops_.rbt) {
    ops_.rbt = runtime::NewRuntimeBootTimestamp();
  }
  if (!ops_.scripts) {
    // The process-wide runner lives as long as the process: the pointer owns nothing.
    ops_.scripts = std::shared_ptr<scripting::Interface>(std::shared_ptr<void>(), &scripting::Default());
  }
  if (!ops_.configMon) {
    ops_.configMon =
        std::shared_ptr<config::global::Monitor>(std::shared_ptr<void>(), &runtime::GlobalConfigMonitor());
  }
  // The one cluster name from the client's backend configuration feeds both the problem-report
  // allow list and the store.
  const std::string clusterName = client_->Config().ClusterId();
  allow_ = std::make_shared<const prAllowList>(newPRAllowList(clusterName));
  // A store given by option is used as it is; otherwise the store is set up with ctx_, wg_ and
  // prWg_, which is why applyOptions runs only after Start has set ctx_ and started wg_.
  if (ops_.prStore) {
    prStore_ = ops_.prStore;
    return;
  }
  prStore_ = setupProblemReportStore(prStoreEnv{
      .ctx = ctx_,
      .log = log_,
      .nodeId = client_->GetNodeId(),
      .clusterName = clusterName,
      .scripts = ops_.scripts,
      .configMon = ops_.configMon,
      .path = ops_.prStorePath,
      .tasks = &wg_,
      .prWg = prWg_,
  });
}

base::Error AgentLoop::Start(const base::Context& parent) {
  // A second Start panics; started_ stays true even when the first Start failed.
  if (started_) {
    base::Panic("agent loop started twice");
  }
  started_ = true;
  logging::ComponentInitMsg(log_, parent);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(parent, log_));
  wg_.Start(ctx_);

  applyOptions();

  inboxWatcher_ = mailbox::NewInboxWatcher(ctx_, client_);
  auto initial = inboxWatcher_->Watch({mailbox::WithDeleteTrimmedMessages()});
  // If the initial watch fails, the loop context is cancelled and the watcher closed before the
  // error is returned.
  if (!initial) {
    cancel_();
    inboxWatcher_->Close();
    wg_.Stop();  // the configuration task
    return initial.error();
  }
  // fail undoes everything Start has begun so far, including the relocation pool once it exists.
  const auto fail = [&](base::Error err) {
    cancel_();
    if (relocWP_) relocWP_->stop();
    inboxWatcher_->Close();
    wg_.Stop();  // the configuration task
    return err;
  };
  // reqCtx is a child of ctx_ with its own cancel; reqCancel is handed to reboot requests, so the
  // requests can be ended while the loop context lives on.
  auto [reqCtx, reqCancel] = base::WithCancel(ctx_);
  auto pool = newRelocationWorkerPool(reqCtx, ops_.scripts, log_);
  if (!pool) {
    return fail(pool.error());
  }
  relocWP_ = *pool;
  // A request that failed by an exception is an error of the loop, as one whose task could not
  // start: its message stays for the rebuilt loop.
  const auto failed = [this](base::Error err) { sendError(ctx_, err); };
  // Each queue limits how many requests of its kind run at once; failed reports a job that threw,
  // with ctx_.
  notifyQueue_ = std::make_unique<base::WorkQueue>(wg_, kNotifyRequestsAtOnce, failed);
  reportQueue_ = std::make_unique<base::WorkQueue>(wg_, kReportRequestsAtOnce, failed);
  // As many as the pool's workers.
  relocateQueue_ = std::make_unique<base::WorkQueue>(wg_, runtime::processorCount(), failed);
  otherQueue_ = std::make_unique<base::WorkQueue>(wg_, kOtherRequestsAtOnce, failed);

  log_.Debug("start");
  // The dispatcher is the only maker of reservations: while it runs, the store stays open.
  prWg_->Add(1);
  // TryGo yields an error, false when the task was not started, or true; in every case but true
  // the reservation taken above is released here, since dispatch would otherwise have released it.
  base::Result<bool> started =
      wg_.TryGo([this, reqCtx = reqCtx, reqCancel = reqCancel, list = std::move(*initial)]() mutable {
        dispatch(reqCtx, reqCancel, std::move(list));
      });
  if (!started || !*started) {
    prWg_->Done();
  }
  if (!started) {
    return fail(started.error());
  }
  return {};
}

// Stop also works before Start, when cancel_ is still empty.
void AgentLoop::Stop() {
  log_.Debug("stop");
  if (cancel_) cancel_();
  wg_.Stop();
}

void AgentLoop::sendError(const base::Context& ctx, const base::Error& err) {
  // Context errors come from the loop's own shutdown and are not passed on.
  if (base::IsContextError(err)) {
    return;
  }
  static_cast<void>(errorch_.Send(ctx, err));  // dropped when ctx ends first
}

std::unique_ptr<request> AgentLoop::syncRequestWithPRStore(std::unique_ptr<request> req) {
  return agent::syncRequestWithPRStore(std::move(req), prWg_);
}

// ---- the dispatcher ----

void AgentLoop::dispatch(base::Context reqCtx, base::CancelFunc reqCancel, std::vector<EventPtr> initial) {
  // startBatch sets staleDeleted to a signal that closes once the reboot ending a batch has run
  // and its message was deleted, when more messages wait behind it.
  base::Signal staleDeleted;
  std::vector<EventPtr> rest = startBatch(reqCtx, reqCancel, std::move(initial), &staleDeleted);
  const base::Chan<EventPtr> events = inboxWatcher_->Chan();

  for (bool running = true; running;) {
    enum { kDone, kEvent, kRest } what = kDone;
    EventPtr ev;
    // The dispatcher waits for whichever comes first: a new inbox event, the end of ctx_, or the
    // signal that the current batch's reboot was stale.
    base::Select()
        .Recv<EventPtr>(events,
                        [&](std::optional<EventPtr> v) {
                          what = kEvent;
                          // A closed channel gives nullopt, which becomes a null event and is
                          // treated as a watcher failure.
                          ev = v.value_or(nullptr);
                        })
        .Done(ctx_, [&] { what = kDone; })
        .OnSignal(staleDeleted, [&] { what = kRest; })
        .Wait();
    switch (what) {
      case kDone:
        running = false;
        break;
      case kRest:
        // The remaining messages are started as a new batch, which may again stop at the next
        // reboot request.
        rest = startBatch(reqCtx, reqCancel, std::move(rest), &staleDeleted);
        break;
      case kEvent:
        if (!ev) {
          sendError(ctx_, base::NewError("inbox watcher failed"));
          running = false;
          break;
        }
        log_.WithFields({{"msg_type", ev->Msg.Type}, {"msg_id", ev->Id}}).Info("receive inbox message");
        log_.WithField("message", logging::Value(ev->Msg)).Debug("message contents");
        // New events are not batched: each one, a reboot included, is started as soon as it
        // arrives.
        startRequest(reqCtx, ev->Id, makeRequest(reqCtx, reqCancel, *ev));
        break;
    }
  }

  // Cancelling ctx_ also ends reqCtx, its child, so running requests see the end.
  cancel_();
  // Requests still waiting for a task are dropped (their messages stay); the running ones end
  // with the request context.
  for (base::WorkQueue* q : {notifyQueue_.get(), reportQueue_.get(), relocateQueue_.get(), otherQueue_.get()}) {
    q->Close();
  }
  relocWP_->stop();
  inboxWatcher_->Close();
  log_.Debug("stop");
  // Matches the Add(1) in Start; once this is done, no new reservations can come from the
  // dispatcher.
  prWg_->Done();
}

std::vector<AgentLoop::EventPtr> AgentLoop::startBatch(const base::Context& reqCtx, const base::CancelFunc& reqCancel,
                                                       std::vector<EventPtr> list, base::Signal* staleDeleted) {
  struct batchItem {
    std::string eventId;
    std::unique_ptr<request> req;
  };
  std::vector<batchItem> batch;
  // Without a reboot request next stays at the list's end, so the whole list is one batch and rest
  // is empty.
  size_t next = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    std::unique_ptr<request> req = makeRequest(reqCtx, reqCancel, *list[i]);
    const bool isReboot = dynamic_cast<reboot*>(req.get()) != nullptr;
    batch.push_back({list[i]->Id, std::move(req)});
    // Example: for [A, B, R, C, D] with R a reboot, A and B are wrapped by newDrop, R ends the
    // batch, and rest is [C, D].
    if (isReboot) {
      // The node is to reboot: what the master asked before is settled by the reboot.
      for (size_t j = 0; j + 1 < batch.size(); ++j) {
        batch[j].req = newDrop(log_, std::move(batch[j].req), batch[j].eventId);
      }
      next = i + 1;
      break;
    }
  }
  std::vector<EventPtr> rest(list.begin() + static_cast<std::ptrdiff_t>(next), list.end());

  *staleDeleted = base::Signal();
  for (size_t j = 0; j < batch.size(); ++j) {
    std::function<void()> onDeleted;
    // Only the last request, the reboot, gets onDeleted, and only when messages follow it; a
    // reboot that ends the list gets none.
    if (j + 1 == batch.size() && !rest.empty()) {
      // The reboot request: once it has been found stale and deleted, the messages after it
      // are handled.
      base::Signal s = base::Signal::Make();
      *staleDeleted = s;
      onDeleted = [s] { s.Close(); };
    }
    startRequest(reqCtx, batch[j].eventId, std::move(batch[j].req), std::move(onDeleted));
  }
  return rest;
}

std::unique_ptr<request> AgentLoop::makeRequest(const base::Context& reqCtx, const base::CancelFunc& reqCancel,
                                                const proto::InboxEvent& ev) {
  // A message that fails validation becomes an invalid request, whatever its type.
  if (base::Error err = ev.Msg.Validate()) {
    return newInvalid(log_, ev, err);
  }
  const proto::InboxMessage& msg = ev.Msg;
  if (msg.Type == proto::InboxMsgRebootRequest) {
    const proto::RebootRequest& payload = *msg.Data.RebootRequest;
    // The reboot gets ctx_ rather than reqCtx, together with reqCancel, and only the environment
    // names that a reboot may use.
    std::unique_ptr<reboot> r = newReboot(
        ctx_, reqCancel, allowedEnvironment(payload.Execute->Environment, rebootEnvironmentNames(), "reboot", log_),
        ev.Generation, ops_.rbt, log_, client_);
    if (payload.ProblemReport) {
      auto pr = newProblemReport(ctx_, prStore_, *payload.ProblemReport, *allow_);
      // An invalid attached problem report is only logged: the reboot is still carried out,
      // without a report.
      if (!pr) {
        log_.WithError(pr.error()).Warn("ignore invalid problem report request");
      } else {
        r->WithProblemReport(syncRequestWithPRStore(std::move(*pr)));
      }
    }
    return r;
  }
  if (msg.Type == proto::InboxMsgExecuteRequest) {
    const proto::ExecuteRequest& payload = *msg.Data.ExecuteRequest;
    log_.WithField("request_contents", logging::Value(payload)).Info("handle execute request");
    // The well-known name picks the script; any other name becomes an unknown-script request.
    if (payload.WellKnownName == "notify") {
      return newNotify(reqCtx, ops_.scripts,
                       allowedEnvironment(payload.Environment, notifyEnvironmentNames(), "notify", log_));
    }
    if (payload.WellKnownName == "reboot") {
      return newReboot(ctx_, reqCancel,
                       allowedEnvironment(payload.Environment, rebootEnvironmentNames(), "reboot", log_),
                       ev.Generation, ops_.rbt, log_, client_);
    }
    return newUnknownScript(log_, payload);
  }
  if (msg.Type == proto::InboxMsgRelocateRequest) {
    const proto::RelocateRequest& payload = *msg.Data.RelocateRequest;
    // A relocation with no source node or no resources is invalid.
    if (payload.SourceNodeId.empty() || payload.Resources.empty()) {
      return newInvalid(log_, ev, base::NewError("required fields are empty"));
    }
    return newRelocate(reqCtx, log_, client_, relocWP_, payload);
  }
  if (msg.Type == proto::InboxMsgProblemReportRequest) {
    auto pr = newProblemReport(ctx_, prStore_, *msg.Data.ProblemReportRequest, *allow_);
    if (!pr) {
      return newInvalid(log_, ev, pr.error());
    }
    return syncRequestWithPRStore(std::move(*pr));
  }
  // Any other message type becomes an unsupported request.
  return newUnsupported(log_, ev);
}

// ---- request tasks ----

base::WorkQueue& AgentLoop::queueFor(const request& req) {
  // The dynamic type of the request picks its queue; a reboot, even one that carries a problem
  // report, goes to the other queue.
  if (dynamic_cast<const notify*>(&req) != nullptr) {
    return *notifyQueue_;
  }
  if (dynamic_cast<const extraAdapter*>(&req) != nullptr) {
    return *reportQueue_;  // a reserved problem report
  }
  if (dynamic_cast<const relocate*>(&req) != nullptr) {
    return *relocateQueue_;
  }
  return *otherQueue_;
}

void AgentLoop::startRequest(const base::Context& reqCtx, std::string msgId, std::unique_ptr<request> req,
                             std::function<void()> onDeleted) {
  base::WorkQueue& queue = queueFor(*req);
  // A request that never runs (the loop stops first) releases its reservation when it goes away
  // with its job.
  std::shared_ptr<request> held(std::move(req));
  base::Error err = queue.Submit([this, reqCtx, msgId = std::move(msgId), held, onDeleted = std::move(onDeleted)] {
    runRequest(reqCtx, msgId, *held, onDeleted);
  });
  // A job that could not be submitted is reported; if it is a context error, sendError drops it.
  if (err) {
    sendError(ctx_, err);
  }
}

void AgentLoop::runRequest(const base::Context& reqCtx, const std::string& msgId, request& req,
                           const std::function<void()>& onDeleted) {
  // Once the request context has ended, nothing is started, written or deleted on behalf of a
  // request: its message stays for the next loop (after a carried-out reboot, the one after the
  // boot).
  if (reqCtx.IsDone()) {
    return;
  }
  // The error from Do carries the outcome: a reboot to carry out, a reply to write, a message to
  // keep, or a plain result.
  base::Error err = req.Do();
  if (err.As<runtime::RebootRequest>() != nullptr) {
    // It is sent with ctx_, so it still reaches the loop's owner when the request context has
    // already been cancelled.
    sendError(ctx_, err);
    return;
  }
  if (base::IsContextError(err) || reqCtx.IsDone()) {
    return;  // cut short, or overtaken by the end of the request context
  }
  if (const auto* reply = err.As<response>()) {
    // The reply and the trimmed inbox entry are written together in one PutMultiple instead of a
    // delete, so onDeleted is not called for a reply.
    std::vector<keyvalue::KeyValue> items = {reply->kv,
                                             mailbox::PrepareTrimmedInboxMessage(client_->GetNodeId(), msgId)};
    if (base::Error werr = keyvalue::client::PutMultiple(reqCtx, *client_, items)) {
      log_.WithError(werr).Error("failed to send resource relocation reply");
      sendError(reqCtx, werr);
    }
    return;
  }
  if (const auto* keep = err.As<keepMessage>()) {
    // The message stays, and only the cause is reported.
    sendError(reqCtx, keep->cause);
    return;
  }
  if (keyvalue::NeedsNewClient(err)) {
    // The client is unusable: the message stays for the loop of a new client.
    sendError(reqCtx, err);
    return;
  }
  // Every other outcome, a failure of Do included, deletes the message, so that request is not run
  // again.
  if (base::Error derr = mailbox::DeleteInboxMessage(reqCtx, *client_, msgId)) {
    sendError(reqCtx, derr);
    return;
  }
  if (onDeleted) {
    onDeleted();
  }
}

}  // namespace quorix::monitor::agent
