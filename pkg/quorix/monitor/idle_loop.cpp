#include "pkg/quorix/monitor/idle_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/resource-syncer/resource_syncer.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::monitor {

namespace {

// Builds the agent loops of one idle loop, with the idle loop's options for them.
class agentLoopBuilder : public loop::Builder {
 public:
  agentLoopBuilder(std::shared_ptr<keyvalue::Interface> client, std::vector<agent::AgentLoopOp> ops)
      : client_(std::move(client)), ops_(std::move(ops)) {}
  std::unique_ptr<loop::Loop> Build() override { return agent::NewAgentLoop(client_, ops_); }

 private:
  std::shared_ptr<keyvalue::Interface> client_;
  std::vector<agent::AgentLoopOp> ops_;
};

}  // namespace

IdleLoop::IdleLoop(std::shared_ptr<keyvalue::Interface> client, IdleLoopOptions opts)
    : client_(std::move(client)),
      opts_(std::move(opts)),
      confMon_(opts_.configMonitor ? *opts_.configMonitor : runtime::GlobalConfigMonitor()),
      scripts_(opts_.scripts ? *opts_.scripts : scripting::Default()),
      enumerateScripts_(scripts_, opts_.enumerateTimeLimit),
      log_(logging::NewComponent("idle_loop", this)),
      mountCheck_(*opts_.clock),
      joinFailure_(*opts_.clock, kJoinFailureRecordInterval) {
  if (!opts_.rbt) {
    opts_.rbt = runtime::NewRuntimeBootTimestamp(opts_.runtimeDir);
  }
  if (!opts_.hostname) {
    opts_.hostname = annotations::OSHostname;
  }
}

IdleLoop::~IdleLoop() { Stop(); }

std::unique_ptr<IdleLoop> NewIdleLoop(std::shared_ptr<keyvalue::Interface> client, IdleLoopOptions opts) {
  return std::make_unique<IdleLoop>(std::move(client), std::move(opts));
}

std::unique_ptr<loop::Loop> IdleLoopBuilder::Build() { return NewIdleLoop(Client, opts_); }

std::unique_ptr<loop::Guard> IdleLoop::newGuard(std::shared_ptr<loop::Builder> builder) const {
  std::unique_ptr<loop::Guard> g = loop::NewGuard(std::move(builder), *opts_.clock);
  g->FatalAsyncErrors(runtime::FatalKVErrorFilter);
  return g;
}

base::Error IdleLoop::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  auto [lctx, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
  if (!group_.Start(lctx)) {
    log_.Panic("idle loop started twice");
  }
  ctx_ = lctx;
  cancel_ = cancel;
  // A failing step undoes the steps before it, last first.
  auto fail = [this](base::Error err) {
    stopAll();
    Stop();
    return err;
  };

  watchdog_ = watchdog::NewWithClockAndScripts(client_, confMon_, *opts_.clock, scripts_);
  watchdog_->SetStateFile(opts_.runtimeDir + "/watchdog");
  watchdog_->Start(ctx_);

  if (base::Error err = syncNodeInfo()) {
    return fail(err);
  }
  if (base::Error err = confMon_.Start(ctx_, client_)) {
    return fail(err);
  }
  monitorStarted_ = true;

  std::shared_ptr<loop::Builder> active = opts_.activeLoopBuilder;
  if (!active) {
    active = std::make_shared<ActiveLoopBuilder>(client_, master::NewMasterLoopBuilder(), opts_.activeLoop);
  }
  activeLoop_ = newGuard(std::move(active));
  if (base::Error err = activeLoop_->Start(ctx_)) {
    return fail(err);
  }
  std::shared_ptr<loop::Builder> agent = opts_.agentLoopBuilder;
  if (!agent) {
    // The agent shares the idle loop's boot marker, scripts and configuration monitor (which
    // outlive it: the pointers own nothing); the caller's options come after and may replace them.
    std::vector<agent::AgentLoopOp> ops = {
        agent::WithRuntimeBootTimestamp(opts_.rbt),
        agent::WithScripts(std::shared_ptr<scripting::Interface>(std::shared_ptr<void>(), &scripts_)),
        agent::WithConfigMonitor(std::shared_ptr<config::global::Monitor>(std::shared_ptr<void>(), &confMon_))};
    ops.insert(ops.end(), opts_.agentLoop.begin(), opts_.agentLoop.end());
    agent = std::make_shared<agentLoopBuilder>(client_, std::move(ops));
  }
  agentLoop_ = newGuard(std::move(agent));
  if (base::Error err = agentLoop_->Start(ctx_)) {
    return fail(err);
  }
  if (base::Error err = startHeartbeatWatcher()) {
    return fail(err);
  }
  group_.Go([this] { run(); });
  return {};
}

void IdleLoop::Stop() {
  if (cancel_) {
    cancel_();
  }
  group_.Stop();
}

// Stops, in this order, whatever of the loop runs: the watchdog, the join, the syncer's control
// task, the configuration monitor, the agent loop's guard, the active loop's guard and the own
// heartbeat watcher. The loop's context is cancelled first.
void IdleLoop::stopAll() {
  if (watchdog_) {
    watchdog_->Stop();
  }
  stopPostUpgradeJoin();
  joinRetry_.reset();
  stopResourceSyncer();
  mountCheck_.Stop();
  endLook();
  if (monitorStarted_) {
    confMon_.Stop();
    monitorStarted_ = false;
  }
  if (agentLoop_) {
    agentLoop_->Stop();
  }
  if (activeLoop_) {
    activeLoop_->Stop();
  }
  closeHeartbeatWatcher();
}

void IdleLoop::run() {
  log_.Debug("start");
  base::Error err;
  while (!err) {
    enum { kDone, kHeartbeat, kGuardError, kJoinEnd, kJoinRetry, kMountCheck, kLookEnd, kLookTimeout } what = kDone;
    heartbeat::EventPtr hb;
    base::Error joined;
    base::Select()
        .Recv<heartbeat::EventPtr>(heartbeat::Chan(hbWatcher_.get()),
                                   [&](std::optional<heartbeat::EventPtr> v) {
                                     // A closed queue means the same as the null event before it.
                                     what = kHeartbeat;
                                     hb = v.value_or(nullptr);
                                   })
        .Recv<base::Error>(activeLoop_->Error(),
                           [&](std::optional<base::Error> v) {
                             what = kGuardError;
                             err = v.value_or(base::Error());
                           })
        .Recv<base::Error>(agentLoop_->Error(),
                           [&](std::optional<base::Error> v) {
                             what = kGuardError;
                             err = v.value_or(base::Error());
                           })
        .Recv<base::Error>(joinResult_,
                           [&](std::optional<base::Error> v) {
                             what = kJoinEnd;
                             joined = v.value_or(base::Error());
                           })
        .Recv<base::Time>(joinRetry_ ? joinRetry_->C() : base::Chan<base::Time>(),
                          [&](std::optional<base::Time>) { what = kJoinRetry; })
        .Recv<base::Time>(unaccepted_.empty() ? base::Chan<base::Time>() : mountCheck_.Chan(),
                          [&](std::optional<base::Time>) { what = kMountCheck; })
        .OnSignal(look_ ? look_->Done() : base::Signal(), [&] { what = kLookEnd; })
        .Recv<base::Time>(lookBound_ ? lookBound_->C() : base::Chan<base::Time>(),
                          [&](std::optional<base::Time>) { what = kLookTimeout; })
        .Done(ctx_, [&] { what = kDone; })
        .Wait();
    if (what == kJoinEnd) {
      // The join task has sent its only value: it has ended, also when the loop ends now.
      joinCancel_();
      joinCancel_ = nullptr;
      joinResult_ = {};
    }
    if (ctx_.IsDone()) {
      // Whatever else was ready (a watcher or guard ending with the context), the loop ends.
      err = {};
      break;
    }
    switch (what) {
      case kDone:
        break;
      case kGuardError:
        if (!err) {
          err = base::NewError("guarded loop ended without an error");
        }
        break;
      case kHeartbeat:
        err = hb ? onHeartbeat(*hb) : base::NewError(master::kHeartbeatWatcherError);
        break;
      case kJoinEnd:
        err = onPostUpgradeJoinEnd(joined);
        break;
      case kJoinRetry:
        joinRetry_.reset();
        startPostUpgradeJoin();
        break;
      case kMountCheck:
        lookAtMount(false);
        break;
      case kLookEnd:
      case kLookTimeout:
        err = onLookEnd(what == kLookTimeout);
        break;
    }
  }
  if (err) {
    errorch_.Send(ctx_, err);
  }
  cancel_();
  stopAll();
  log_.Debug("stop");
}

base::Error IdleLoop::syncNodeInfo() {
  auto state = kvclient::cluster::LoadState(ctx_, *client_);
  if (!state && state.error().As<kvclient::cluster::UnreadableState>() != nullptr) {
    // Reading it again gives the same until it is written anew; the node goes on meanwhile.
    log_.WithError(state.error()).Warn("not updating node info since the cluster state cannot be read");
    return {};
  }
  if (!state) {
    return state.error();
  }
  const std::string nodeId = client_->GetNodeId();
  auto node = state->Nodes.find(nodeId);
  if (node == state->Nodes.end()) {
    log_.Debug("not updating node info since it is not registered in the cluster");
    return {};
  }
  proto::OutboxMessage msg;
  msg.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  msg.Type = proto::OutboxMsgNodeSetAnnotations;
  proto::NodeSetAnnotations& req = msg.Data.NodeSetAnnotations.emplace();
  req.NodeId = nodeId;
  if (!annotations::UpdateRuntime(req, node->second.Annotations, state->Capabilities, opts_.hostname)) {
    return {};
  }
  log_.WithFields({{"orig_annotations", node->second.Annotations},
                   {"new_annotations", req.Annotations},
                   {"guard_annotations", req.Guard}})
      .Info("update node annotations");
  return kvclient::mailbox::PutOutbox(ctx_, *client_, msg).second;
}

base::Error IdleLoop::startHeartbeatWatcher() {
  if (hbWatcher_) {
    return {};
  }
  std::unique_ptr<heartbeat::Watcher> w = heartbeat::NewWatcher(ctx_, client_);
  if (base::Error err = w->Watch()) {
    return err;
  }
  hbWatcher_ = std::move(w);
  return {};
}

void IdleLoop::closeHeartbeatWatcher() {
  if (hbWatcher_) {
    hbWatcher_->Close();
    hbWatcher_.reset();
  }
}

base::Error IdleLoop::onHeartbeat(const heartbeat::Event& ev) {
  log_.WithField("heartbeat_status", heartbeat::String(ev.Status)).Info("local node heartbeat status changed");
  unaccepted_.clear();
  mountCheck_.Stop();
  endLook();
  switch (ev.Status) {
    case heartbeat::Status::Ok:
      // The storage mount may not show its new client yet (a heartbeat may come before the mount
      // is listed, or before its client id can be read): it is looked at again while the
      // heartbeat lasts.
      unaccepted_ = ev.ClientId;
      mountCheck_.Reset();
      lookAtMount(true);
      return {};
    case heartbeat::Status::NotFound:
    case heartbeat::Status::Lost:
      // A running join goes on; the next try waits for the heartbeat's return.
      heartbeatAccepted_ = false;
      joinRetry_.reset();
      stopResourceSyncer();
      return {};
  }
  return {};
}

base::Error IdleLoop::acceptHeartbeat(const std::string& clientId) {
  heartbeatAccepted_ = true;
  startPostUpgradeJoin();
  if (base::Error err = updateBootTimestamp(clientId)) {
    return err;
  }
  if (base::Error err = recordClient(clientId)) {
    return err;
  }
  // No resource list goes out before the join's request: a running join starts the syncer when
  // it ends.
  if (!joining()) {
    startResourceSyncer();
  }
  return {};
}

void IdleLoop::lookAtMount(bool say) {
  auto mountPoint = storage::FindMountPoint(client_->Config().ClusterId(), opts_.mountTable);
  if (!mountPoint) {
    if (say) {
      log_.WithError(mountPoint.error()).Warn("ignore heartbeat event since the storage mount point is not available");
    }
    mountCheck_.Start(ctx_);
    return;
  }
  lookMount_ = *mountPoint;
  auto read = storage::StartMountRead(storage::ClientIdPath(*mountPoint));
  if (!read) {
    sayNotFunctional(read.error(), say);
    mountCheck_.Start(ctx_);
    return;
  }
  look_ = *read;
  lookSays_ = say;
  lookBound_ = base::RealClock().NewTimer(storage::kMountReadTimeLimit);
}

void IdleLoop::sayNotFunctional(const base::Error& err, bool say) {
  const auto* hung = err.As<storage::MountNotAnswering>();
  logging::Entry rec = log_.WithError(err).WithField("mount_point", lookMount_);
  if (hung != nullptr) {
    rec = rec.WithField("given_up_reads", hung->GivenUpReads());
  }
  if (say) {
    rec.Warn("ignore heartbeat event since the storage mount point is not functional");
  } else if (hung != nullptr) {
    rec.Debug("the storage mount point does not answer, its client id is read again later");
  }
}

void IdleLoop::endLook() {
  look_ = nullptr;
  lookBound_.reset();
}

base::Error IdleLoop::onLookEnd(bool timedOut) {
  const std::shared_ptr<storage::MountRead> read = look_;
  const bool say = lookSays_;
  endLook();
  // The mount's client id, or why there is none.
  const base::Result<uint64_t> mountClientId = [&]() -> base::Result<uint64_t> {
    if (timedOut) {
      if (base::Error err = storage::GiveUp(read, storage::kMountReadTimeLimit)) {
        return base::Fail(err);
      }
    }
    base::Result<std::string> content = read->Result();  // the read has ended
    if (!content) {
      return base::Fail(content.error());
    }
    return storage::ParseClientId(*content);
  }();
  if (!mountClientId) {
    sayNotFunctional(mountClientId.error(), say);
  } else if (std::to_string(*mountClientId) == unaccepted_) {
    const std::string clientId = std::exchange(unaccepted_, std::string());
    if (!say) {
      log_.WithField("client_id", clientId)
          .Info("heartbeat event accepted since the storage mount point shows its client now");
    }
    return acceptHeartbeat(clientId);
  } else if (say) {
    log_.WithFields({{"event_client_id", unaccepted_},
                     {"mount_point", lookMount_},
                     {"mount_point_client_id", *mountClientId}})
        .Warn("ignore heartbeat event since the storage mount point client id differs from the one in the event");
  }
  mountCheck_.Start(ctx_);
  return {};
}

void IdleLoop::startPostUpgradeJoin() {
  if (joining() || !upgrade::v1::HasPostUpgradeActions(opts_.upgradeMarker)) {
    return;
  }
  joinRetry_.reset();
  // A child of the loop's context: the join ends with the loop.
  auto [jctx, cancel] = base::WithCancel(ctx_);
  base::Chan<base::Error> result(1);
  if (!group_.Go([this, jctx = jctx, result] { result.TrySend(executePostUpgradeActions(jctx)); })) {
    cancel();  // the loop is being stopped
    return;
  }
  joinCancel_ = cancel;
  joinResult_ = result;
}

void IdleLoop::stopPostUpgradeJoin() {
  if (!joining()) {
    return;
  }
  joinCancel_();
  static_cast<void>(joinResult_.Recv());  // the task always sends its outcome
  joinCancel_ = nullptr;
  joinResult_ = {};
}

base::Error IdleLoop::onPostUpgradeJoinEnd(const base::Error& outcome) {
  const auto* notJoined = outcome.As<upgrade::v1::NotJoined>();
  if (outcome && notJoined == nullptr) {
    return outcome;  // the loop's own end
  }
  // Whether this failure is written is decided at its end, before the next try is timed: once
  // that timer runs, the clock may move on.
  bool write = false;
  if (notJoined == nullptr) {
    joinFailure_.Clear();
  } else {
    write = joinFailure_.Count(outcome.text());
  }
  // While the marker stays (the join failed, or a step after it did), the join is tried again.
  std::optional<base::Duration> wait;
  if (heartbeatAccepted_ && upgrade::v1::HasPostUpgradeActions(opts_.upgradeMarker)) {
    joinWait_ = joinWait_ == base::Duration::zero() ? kJoinRetryFirstWait : std::min(2 * joinWait_, kJoinRetryMaxWait);
    wait = joinWait_;
    joinRetry_ = opts_.clock->NewTimer(joinWait_);
  }
  if (write) {
    logging::Entry rec = log_.WithError(outcome).WithFields(
        {{"mend", notJoined->mend()}, {"path", opts_.upgradeMarker}, {"tries", joinFailure_.Tries()}});
    if (wait) {
      rec.WithField("retry_in", *wait)
          .Error("node did not join the cluster after the upgrade; the upgrade marker stays and the join is tried "
                 "again later");
    } else {
      rec.Error("node did not join the cluster after the upgrade; the upgrade marker stays and the join is tried "
                "again when the node's storage heartbeat comes back");
    }
  }
  if (heartbeatAccepted_) {
    startResourceSyncer();
  }
  return {};
}

base::Error IdleLoop::executePostUpgradeActions(const base::Context& ctx) {
  log_.Info("execute post-upgrade actions");
  if (base::Error err = upgrade::v1::ExecutePostUpgradeActions(ctx, *client_, enumerateScripts_, opts_.mountTable,
                                                               opts_.hostname, *opts_.clock)) {
    return err;
  }
  auto exists = runtime::PathExists(opts_.localConfigPath);
  if (!exists) {
    log_.WithError(exists.error()).WithField("path", opts_.localConfigPath).Error("failed to stat local config file");
    return {};
  }
  if (!*exists) {
    if (base::Error err = config::local::New(client_->Config().ClusterId()).Save(opts_.localConfigPath)) {
      log_.WithError(err).WithField("path", opts_.localConfigPath).Error("failed to write local config file");
      return {};
    }
  }
  // A marker that cannot be removed is logged ("failed to remove file"); the next try, which finds
  // the node registered, removes it.
  if (!upgrade::v1::ClearPostUpgradeActionsFlag(opts_.upgradeMarker)) {
    log_.WithField("path", opts_.upgradeMarker).Info("post-upgrade join done, the upgrade marker is removed");
  }
  return {};
}

base::Error IdleLoop::updateBootTimestamp(const std::string& clientId) {
  auto exists = opts_.rbt->Exists();
  if (!exists) {
    return exists.error();
  }
  if (*exists) {
    return {};
  }
  if (base::Error err = kvclient::boot::PutTimestamp(ctx_, *client_, clientId, *opts_.clock)) {
    return err;
  }
  return opts_.rbt->Update();
}

// The master cuts off the node's last recorded client when the node is down without a heartbeat
// key: the client of this record or of the boot timestamp, whichever was written last.
base::Error IdleLoop::recordClient(const std::string& clientId) {
  if (recordedClient_ == clientId) {
    return {};
  }
  auto record = kvclient::boot::GetRecord(ctx_, *client_, kvclient::boot::kClientRecords);
  if (!record && (keyvalue::NeedsNewClient(record.error()) || ctx_.IsDone())) {
    return record.error();
  }
  if (!record) {
    // A record that cannot be read (a value that does not decode stays until it is written
    // anew) is written over, as one that names another client is.
    log_.WithError(record.error())
        .WithField("key", kvclient::KeyGen{client_->GetNodeId()}.ClientKey())
        .Warn("client record cannot be read, it is written over");
  }
  if (!record || !*record || (*record)->ClientId != clientId) {
    if (base::Error err = kvclient::boot::PutNodeRecord(ctx_, *client_, kvclient::boot::kClientRecords,
                                                        client_->GetNodeId(), clientId, *opts_.clock)) {
      return err;
    }
    log_.WithField("client_id", clientId).Info("storage client recorded");
  }
  recordedClient_ = clientId;
  return {};
}

void IdleLoop::startResourceSyncer() {
  if (syncerCancel_) {
    return;
  }
  log_.Debug("start periodic resource syncer");
  auto [sctx, cancel] = base::WithCancel(ctx_);
  syncerCancel_ = cancel;
  syncerDone_ = base::Signal::Make();
  const bool started = group_.Go([this, sctx = sctx, done = syncerDone_] {
    resource_syncer::RunControl(sctx, client_, confMon_, *opts_.clock, enumerateScripts_);
    done.Close();
  });
  if (!started) {
    syncerDone_.Close();  // the loop is being stopped
  }
}

void IdleLoop::stopResourceSyncer() {
  if (!syncerCancel_) {
    return;
  }
  syncerCancel_();
  syncerCancel_ = nullptr;
  syncerDone_.Wait();
  syncerDone_ = base::Signal();
  log_.Debug("stop periodic resource syncer");
}

}  // namespace quorix::monitor
