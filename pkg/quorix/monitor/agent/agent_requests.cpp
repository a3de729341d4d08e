/*
 * Builds the requests the monitor agent runs for inbox messages: node reboot, cluster-wide notify
 * scripts, resource relocation, and log-only requests for invalid, unsupported or dropped
 * messages. Each request's Do returns an error. Beyond plain failures it can carry a result: a
 * reboot request built from the environment, a response holding an outbox reply, or a keepMessage
 * wrapper. readRetried repeats the cluster reads that reboot and relocate depend on, with growing
 * waits. extraAdapter ties a problem report to a shared WaitGroup, so each such request must end
 * in exactly one of Do or drop. Relocation scripts run on a pool of workers fed through a channel,
 * and each task answers on its own request's channel.
 */
#include "pkg/quorix/monitor/agent/agent_requests.h"

#include <algorithm>
#include <map>
#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/select.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/runtime/processors.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::monitor::agent {

// Wraps the cause in a keepMessage error; relocate::Do returns it when its reply cannot be
// prepared.
base::Error newKeepMessage(base::Error cause) { return base::MakeError<keepMessage>(std::move(cause)); }

namespace {

// The retry waits double from this value up to kLastReadWait: 100ms, 200ms, 400ms, and so on up to
// 6.4s. The next would be 12.8s and is capped to 10s.
constexpr base::Duration kFirstReadWait = 100 * base::Millisecond;
constexpr base::Duration kLastReadWait = 10 * base::Second;

}  // namespace

// Calls read until it succeeds. The context is checked only after a failed read, so a read that
// succeeds is still reported as success when the context has ended.
base::Error readRetried(const base::Context& ctx, const logging::Entry& log, std::string_view what,
                        const std::function<base::Error()>& read) {
  for (base::Duration wait = kFirstReadWait;; wait = std::min(2 * wait, kLastReadWait)) {
    base::Error err = read();
    if (!err) {
      return {};
    }
    if (ctx.IsDone()) {
      return ctx.Err();
    }
    // An error that calls for a new client is returned at once, since trying again on the same
    // client would not help.
    if (keyvalue::NeedsNewClient(err)) {
      return err;
    }
    log.WithError(err).WithFields({{"read", std::string(what)}, {"wait", wait}}).Warn(
        "read of an inbox request failed, trying again");
    // Waits for the timer or the end of ctx, whichever comes first. If ctx ends first, the timer
    // is stopped and ctx's error is returned instead of trying again.
    std::unique_ptr<base::Timer> timer = base::RealClock().NewTimer(wait);
    bool expired = false;
    base::Select().Recv<base::Time>(timer->C(), [&](std::optional<base::Time>) { expired = true; }).Done(ctx).Wait();
    if (!expired) {
      timer->Stop();
      return ctx.Err();
    }
  }
}

// Do always returns no error, so a request built this way only runs fn, which here is logging.
std::unique_ptr<request> newErrorlessAdapter(std::function<void()> fn) {
  return std::make_unique<adapter>([fn = std::move(fn)]() -> base::Error {
    fn();
    return {};
  });
}

// settled_ makes Do and drop mutually exclusive and once-only. After either one runs, both are
// no-ops, so the paired WaitGroup is released exactly once.
base::Error extraAdapter::Do() {
  if (settled_) {
    return {};
  }
  settled_ = true;
  return doFunc();
}

void extraAdapter::drop() {
  if (settled_) {
    return;
  }
  settled_ = true;
  dropFunc();
}

// Add(1) happens before the request exists, so a waiter on prWg waits until it is either run or
// dropped. The drop path calls Done without running the request. Shared ownership lets both
// closures be copied.
std::unique_ptr<request> syncRequestWithPRStore(std::unique_ptr<request> req, std::shared_ptr<base::WaitGroup> prWg) {
  prWg->Add(1);
  std::shared_ptr<request> held(std::move(req));
  return std::make_unique<extraAdapter>(
      [held, prWg]() -> base::Error {
        // The guard's destructor calls Done however held->Do returns, including by exception.
        struct leave {
          base::WaitGroup& wg;
          ~leave() { wg.Done(); }
        } l{*prWg};
        return held->Do();
      },
      [prWg] { prWg->Done(); });
}

// Serialises Id, Generation and Msg into one JSON object for a log field.
logging::Value eventValue(const proto::InboxEvent& ev) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("Id").String(ev.Id);
  w.Key("Generation").Uint(ev.Generation);
  w.Key("Msg");
  ev.Msg.WriteJSON(w);
  w.EndObject();
  return logging::Value::Json(w.Take());
}

std::unique_ptr<request> newInvalid(const logging::Entry& log, const proto::InboxEvent& ev, base::Error err) {
  // The event is serialised here, when the request is built, rather than when it runs.
  logging::Entry l = log.WithError(err).WithField("event", eventValue(ev));
  return newErrorlessAdapter([l] { l.Warn("failed to validate inbox message, delete it"); });
}

std::unique_ptr<request> newUnsupported(const logging::Entry& log, const proto::InboxEvent& ev) {
  logging::Entry l = log.WithField("event", eventValue(ev));
  return newErrorlessAdapter([l] { l.Warn("unsupported inbox message, delete it"); });
}

std::unique_ptr<request> newUnknownScript(const logging::Entry& log, const proto::ExecuteRequest& req) {
  logging::Entry l = log.WithField("script_name", req.WellKnownName);
  return newErrorlessAdapter([l] { l.Error("unknown script name"); });
}

// An extra request is dropped, which releases its WaitGroup hold without running it. Any other
// request is only destroyed with the unique_ptr. Both are replaced by a request that logs the
// event id.
std::unique_ptr<request> newDrop(const logging::Entry& log, std::unique_ptr<request> req, const std::string& msgId) {
  if (auto* e = dynamic_cast<extra*>(req.get())) {
    e->drop();
  }
  logging::Entry l = log.WithField("event_id", msgId);
  return newErrorlessAdapter([l] { l.Warn("delete initial event, received before reboot request"); });
}

// Keeps NAME=VALUE entries whose name is listed, in their original order. With the notify names,
// {"EVENT=x", "PATH=/bin", "FOO"} keeps {"EVENT=x"} and drops the names {"PATH", "FOO"}. An entry
// without '=' is dropped under its whole text, because substr(0, npos) takes everything. All
// dropped names go into a single warning.
std::vector<std::string> allowedEnvironment(const std::vector<std::string>& env,
                                            const std::vector<std::string_view>& names, std::string_view scriptName,
                                            const logging::Entry& log) {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  for (const std::string& entry : env) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool known = entry.find('=') != std::string::npos && std::find(names.begin(), names.end(), name) != names.end();
    if (known) {
      kept.push_back(entry);
    } else {
      dropped.emplace_back(name);
    }
  }
  if (!dropped.empty()) {
    log.WithFields({{"script_name", std::string(scriptName)}, {"names", dropped}})
        .Warn("ignore environment entries that are not allowed");
  }
  return kept;
}

// Function-local statics are built once and thread-safely, and the views point at literals, so
// callers may keep the reference.
const std::vector<std::string_view>& notifyEnvironmentNames() {
  static const std::vector<std::string_view> names = {"EVENT_ID", "EVENT", "SRC_NODE_ID", "SRC_NODE_IP"};
  return names;
}

const std::vector<std::string_view>& rebootEnvironmentNames() {
  static const std::vector<std::string_view> names = {"CLUSTER_NAME", "NODE_ADDRESS"};
  return names;
}

// ---- reboot ----

std::unique_ptr<reboot> newReboot(const base::Context& ctx, base::CancelFunc cancel, std::vector<std::string> env,
                                  uint64_t gen, std::shared_ptr<runtime::RuntimeBootTimestamp> rbt,
                                  const logging::Entry& log, std::shared_ptr<keyvalue::Interface> client) {
  auto r = std::make_unique<reboot>();
  r->ctx = ctx;
  r->cancel = std::move(cancel);
  r->requestEnv = std::move(env);
  r->requestGen = gen;
  r->rbt = std::move(rbt);
  r->log = log;
  r->client = std::move(client);
  return r;
}

// Returns *this so the call can be chained after newReboot.
reboot& reboot::WithProblemReport(std::unique_ptr<request> pr) {
  prRequest = std::move(pr);
  return *this;
}

// Returns whether the request should be skipped and, separately, an error. An error is always
// paired with true, and readRetried repeats the check only while that error is set. Skips without
// an error are final: a missing timestamp file, an undecodable record, or a missing boot key.
std::pair<bool, base::Error> reboot::skip(const base::Context& c, uint64_t gen) {
  base::Result<bool> exists = rbt->Exists();
  if (!exists) {
    log.Error(exists.error().text());
    return {true, exists.error()};
  }
  if (!*exists) {
    log.Info("ignoring node reboot request since runtime boot timestamp file doesn't exist");
    return {true, {}};
  }
  auto boot = kvclient::boot::GetTimestamp(c, *client);
  if (!boot && boot.error().As<kvclient::boot::UndecodableRecord>() != nullptr) {
    // It stays so until the node's next boot writes the record: the request cannot be decided,
    // now or later. It is not written anew to decide it, since a newer record would make a
    // request that is due look stale.
    log.WithError(boot.error())
        .WithField("key", kvclient::KeyGen{client->GetNodeId()}.BootKey())
        .Error("ignoring node reboot request since boot timestamp key cannot be decoded");
    return {true, {}};
  }
  if (!boot) {
    log.Error(boot.error().text());
    return {true, boot.error()};
  }
  if (!boot->has_value()) {
    log.Info("ignoring node reboot request since boot timestamp key doesn't exist");
    return {true, {}};
  }
  // With request generation 5, a boot generation of 6 means the node booted after the request was
  // written, so the request is skipped. A boot generation of 5 lets it go ahead.
  if ((*boot)->Generation > gen) {
    log.WithFields({{"request_generation", gen}, {"node_boot_generation", (*boot)->Generation}})
        .Info("ignoring node reboot request since it was created before the node had been booted up");
    return {true, {}};
  }
  return {false, {}};
}

namespace {

// A null pointer casts to null, so an absent problem report makes this a no-op.
void dropRequest(std::unique_ptr<request>& r) {
  if (auto* e = dynamic_cast<extra*>(r.get())) {
    e->drop();
  }
}

}  // namespace

base::Error reboot::Do() {
  // Whether the node has booted since the request was written must be known before anything is
  // done: a check that cannot read is tried again.
  bool stale = false;
  if (base::Error err = readRetried(ctx, log, "boot timestamp", [&] {
        // stale is rewritten on each attempt, so only the last attempt's answer counts.
        auto [skipped, checkErr] = skip(ctx, requestGen);
        stale = skipped;
        return checkErr;
      })) {
    // The loop ends first: the message stays, and the loop that decides collects the report.
    dropRequest(prRequest);
    return err;
  }
  if (stale) {
    // A stale request still runs the problem report. Its failure is only logged, so the message is
    // still handled without error.
    if (prRequest) {
      if (base::Error prErr = prRequest->Do()) {
        log.WithError(prErr).Warn("failed to process problem report request");
      }
    }
    return {};
  }
  // The context is cancelled before the reboot request is handed back. The problem report is
  // dropped, not run.
  cancel();
  dropRequest(prRequest);
  return runtime::NewRebootRequest(requestEnv);
}

// ---- notify ----

std::unique_ptr<request> newNotify(const base::Context& ctx, std::shared_ptr<scripting::Interface> scripts,
                                   std::vector<std::string> env) {
  auto n = std::make_unique<notify>();
  n->ctx = ctx;
  n->scripts = std::move(scripts);
  n->env = std::move(env);
  return n;
}

base::Error notify::Do() {
  // The scripts' result is of no concern to the master: the message is deleted either way, and
  // the runner has logged the failures.
  static_cast<void>(scripts->RunAll(ctx, "notify",
                                    {scripting::WithEnvironment(env), scripting::WithExecuteAll(),
                                     scripting::WithScriptsDir(kClusterWideScriptsDir)}));
  return {};
}

// ---- relocation ----

relocationWorkerPool::relocationWorkerPool(const base::Context& ctx, std::shared_ptr<scripting::Interface> scripts,
                                           const logging::Entry& log)
    : log_(log), scripts_(std::move(scripts)) {
  // The group starts before any worker, and its context is the stop signal that the workers and
  // submit both watch.
  wg_.Start(ctx);
}

// Stops at the first worker that cannot start and returns that error. Workers already started keep
// running, which is why newRelocationWorkerPool calls stop on failure.
base::Error relocationWorkerPool::start(int workers) {
  for (int i = 0; i < workers; ++i) {
    base::Result<bool> started = wg_.TryGo([this] { worker(); });
    if (!started) {
      return started.error();
    }
  }
  return {};
}

void relocationWorkerPool::stop() { wg_.Stop(); }

// Blocks until the task is sent on input_, or until the caller's context or the pool's context
// ends. It returns false in either of those cases.
bool relocationWorkerPool::submit(const base::Context& ctx, relocationTask task) {
  bool sent = false;
  base::Select()
      .Send<relocationTask>(input_, std::move(task), [&](bool ok) { sent = ok; })
      .Done(ctx)
      .Done(wg_.ctx())
      .Wait();
  return sent;
}

// Each worker handles one task at a time until the pool's context ends. The environment passes
// BROKEN as "1" or "0".
void relocationWorkerPool::worker() {
  const base::Context ctx = wg_.ctx();
  for (;;) {
    base::Received<relocationTask> got = input_.Receive(ctx);
    if (!got.ok()) {
      return;
    }
    relocationTask& t = *got.value;
    base::Error err =
        scripts_->RunAll(ctx, "relocate",
                         {scripting::WithEnvironment({"RESOURCE=" + t.ResourceId, "RESOURCE_PATH=" + t.ResourcePath,
                                                      std::string("BROKEN=") + (t.Broken ? "1" : "0")})});
    relocationResult res{t.ResourceId, {}};
    if (err) {
      log_.WithError(err).WithField("resource_id", t.ResourceId).Error("failed to relocate resource");
      // A script failure becomes a fatal result carrying the error text, so the reply still has an
      // entry for this resource.
      res.Result = proto::RelocationResult{proto::RelocationFatalError, err.text()};
    } else {
      log_.WithField("resource_id", t.ResourceId).Info("successfully relocated resource");
      res.Result = proto::RelocationResult{proto::RelocationOK, ""};
    }
    // If the send fails, the context has ended, and the worker exits instead of taking more tasks.
    if (!t.Output.Send(ctx, std::move(res))) {
      return;
    }
  }
}

base::Result<std::shared_ptr<relocationWorkerPool>> newRelocationWorkerPool(
    const base::Context& ctx, std::shared_ptr<scripting::Interface> scripts, const logging::Entry& log) {
  auto pool = std::make_shared<relocationWorkerPool>(ctx, std::move(scripts), log);
  // One worker per processor reported by the runtime.
  if (base::Error err = pool->start(runtime::processorCount())) {
    pool->stop();
    return base::Fail(err);
  }
  return pool;
}

std::unique_ptr<request> newRelocate(const base::Context& ctx, const logging::Entry& log,
                                     std::shared_ptr<keyvalue::Interface> client,
                                     std::shared_ptr<relocationWorkerPool> wp, proto::RelocateRequest req) {
  auto r = std::make_unique<relocate>();
  r->ctx = ctx;
  r->log = log;
  r->client = std::move(client);
  r->wp = std::move(wp);
  r->req = std::move(req);
  return r;
}

// The resources of the request that the cluster state still has on their way from its source to
// this node. A request outlives its transition when this node crashed and was evacuated before it
// ran the request, or when the node left while the resources were on their way to it (which a
// master of an earlier version allowed); carried out then, it would start them beside wherever
// they went instead.
base::Result<proto::Resources> relocate::current() const {
  auto state = kvclient::cluster::LoadState(ctx, *client);
  if (!state) {
    return base::Fail(state.error());
  }
  const std::string self = client->GetNodeId();
  // An empty result makes Do finish without error and without sending a reply.
  if (!state->Nodes.contains(self)) {
    log.WithField("source_node_id", req.SourceNodeId).Warn("relocate request for a node that is not registered, delete it");
    return proto::Resources{};
  }
  proto::Resources out;
  std::vector<std::string> gone;
  for (const auto& [id, res] : req.Resources) {
    // Only ids whose move from the source to this node is still recorded are kept, cloned. For a
    // request with A and B where only A is still in transition, out is {A} and B is reported as
    // partly gone.
    if (state->Transition.GetResource(id, req.SourceNodeId, self) != nullptr) {
      out.emplace(id, res.Clone());
    } else {
      gone.push_back(id);
    }
  }
  if (!gone.empty()) {
    log.WithFields({{"source_node_id", req.SourceNodeId}, {"resource_ids", gone}})
        .Warn(out.empty() ? "relocate request is no longer current, delete it"
                          : "resources no longer on their way to this node are not relocated");
  }
  return out;
}

base::Error relocate::Do() {
  log.WithField("request_contents", logging::Value(req)).Info("handle relocate request");
  // Nothing starts until the resources are known to be still on their way here.
  base::Result<proto::Resources> todo;
  if (base::Error err = readRetried(ctx, log, "cluster state", [&] {
        todo = current();
        return todo ? base::Error() : todo.error();
      })) {
    return err;
  }
  if (todo->empty()) {
    return {};
  }

  // The resources go to the pool one by one, each as soon as a worker is free; the workers answer
  // into room kept for every resource, so the answers are collected afterwards.
  const auto cancelled = [&] {
    log.Error("resource relocation cancelled");
    base::Error err = ctx.Err();
    return err ? err : base::Canceled();  // the pool stopped with the loop
  };
  // The channel has one slot per resource, so a worker's send never blocks on this request. With
  // three resources the capacity is 3, and all answers fit while submission goes on.
  base::Chan<relocationResult> results(todo->size());
  for (const auto& [id, res] : *todo) {
    // A resource counts as broken when its Broken field is present, whatever its value.
    if (!wp->submit(ctx, relocationTask{id, res.Path, res.Broken.has_value(), results})) {
      return cancelled();
    }
  }
  std::map<std::string, proto::RelocationResult> collected;
  for (size_t i = 0; i < todo->size(); ++i) {
    base::Received<relocationResult> got = results.Receive(ctx);
    if (!got.ok()) {
      return cancelled();
    }
    collected[got.value->ResourceId] = std::move(got.value->Result);
  }

  // The resources have been started: the master hears of them after all, from this request
  // while the loop lives, or else from the next loop's relocation of the kept message.
  base::Result<proto::ClusterState> state;
  if (base::Error err = readRetried(ctx, log, "cluster state for the reply", [&] {
        state = kvclient::cluster::LoadState(ctx, *client);
        return state ? base::Error() : state.error();
      })) {
    return err;
  }
  proto::OutboxMessage reply;
  // The reply uses only capabilities that this build supports and that the cluster state also
  // records.
  reply.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  reply.Type = proto::OutboxMsgRelocationReply;
  reply.Data.RelocationReply = proto::RelocationReply{req.SourceNodeId, std::move(collected)};
  auto item = kvclient::mailbox::PrepareOutboxMessage(reply, client->GetNodeId());
  if (!item) {
    log.WithError(item.error()).Error("failed to prepare resource relocation reply");
    return newKeepMessage(item.error());
  }
  // The prepared outbox item goes back to the caller inside a response error.
  return base::MakeError<response>(std::move(*item));
}

}  // namespace quorix::monitor::agent
