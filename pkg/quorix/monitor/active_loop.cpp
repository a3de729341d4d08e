/*
 * Keeps a master loop running on this node exactly while its own MDS leads, with one main task
 * that waits on several sources: local storage monitor status events and errors, the master
 * guard's errors, the heartbeat watcher's queue while no master loop runs, and the timer for
 * re-reading an unreadable cluster state. The handlers start and stop the master loop, its local
 * key-value client, the heartbeat watcher and the state timer. After Start, only the main task
 * touches these fields. The exception is masterHbChan_, which the master guard's filter reads from
 * another task under hbMu_.
 */
#include "pkg/quorix/monitor/active_loop.h"

#include <optional>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/master/store_deadline.h"
#include "pkg/quorix/monitor/runtime/reboot.h"

namespace quorix::monitor {

namespace {

// Dereferences the As<> result unchecked, so err must carry an UnreadableState; callers pass only
// errors that were tested for it or saved by waitForState.
uint64_t unreadableGeneration(const base::Error& err) {
  return err.As<kvclient::cluster::UnreadableState>()->generation();
}

}  // namespace

// unreadableRecord_ and stateCheck_ read *opts_.Clock after opts_ was moved in, which relies on
// opts_ being declared before them.
ActiveLoop::ActiveLoop(std::shared_ptr<keyvalue::Interface> client,
                       std::shared_ptr<master::MasterLoopBuilder> master_loop_builder, ActiveLoopOptions opts)
    : client_(std::move(client)),
      masterLoopBuilder_(std::move(master_loop_builder)),
      opts_(std::move(opts)),
      log_(logging::NewComponent("active_loop", this)),
      unreadableRecord_(*opts_.Clock, kUnreadableStateRecordInterval),
      stateCheck_(*opts_.Clock) {}

// Cancelling the group ends run(), which cleans up through stop() before returning.
ActiveLoop::~ActiveLoop() { Stop(); }

std::unique_ptr<ActiveLoop> NewActiveLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<master::MasterLoopBuilder> master_loop_builder,
                                          ActiveLoopOptions opts) {
  return std::make_unique<ActiveLoop>(std::move(client), std::move(master_loop_builder), std::move(opts));
}

std::unique_ptr<loop::Loop> ActiveLoopBuilder::Build() {
  // Every build gets a fresh ActiveLoop with copies of the options; all of them share one master
  // loop builder.
  return NewActiveLoop(Client, masterLoopBuilder_, opts_);
}

base::Error ActiveLoop::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  // group_.Start returns false on a second start of the same loop.
  if (!group_.Start(logging::NewChildContext(ctx, log_))) {
    log_.Panic("active loop started twice");
  }
  ctx_ = group_.ctx();

  masterLoop_ = loop::NewGuard(masterLoopBuilder_, *opts_.Clock);
  // Failures that match the key-value filter or that the shared watcher caused are handed up on
  // masterLoop_->Error() for run() to handle.
  masterLoop_->FatalAsyncErrors(runtime::FatalKVErrorFilter,
                                [this](const base::Error& err) { return heartbeatWatcherFailed(err); });

  if (base::Error err = startMonitor()) {
    group_.Stop();
    return err;
  }
  // The monitor is already running here, so stop() tears it down on this thread; the main task
  // does not exist yet.
  if (base::Error err = startHeartbeatWatcher()) {
    group_.Stop();
    stop();
    return err;
  }
  log_.Debug("start");
  // The main task starts last, so every field it reads is already set.
  group_.Go([this] { run(); });
  return {};
}

void ActiveLoop::Stop() { group_.Stop(); }

void ActiveLoop::run() {
  for (;;) {
    enum { kDone, kStatus, kMonitorError, kMasterLoopError, kHeartbeat, kStateCheck } what = kDone;
    LocalMemberEvent status;
    base::Error err;
    heartbeat::EventPtr hb;

    // Every source is looked up afresh: the monitor, the guard's queue and the watcher change.
    base::Chan<base::Error> masterch = localClient_ ? masterLoop_->Error() : base::Chan<base::Error>();
    base::Chan<heartbeat::EventPtr> hbch;
    // While a master loop runs, it is the watcher's only reader; after the watcher's end was seen,
    // its closed queue is not selected again.
    if (!localClient_ && !hbWatcherEnded_) {
      hbch = heartbeat::Chan(hbWatcher_.get());
    }
    base::Chan<base::Time> checkch = waitingForState_ ? stateCheck_.Chan() : base::Chan<base::Time>();
    base::Select()
        .Recv<LocalMemberEvent>(monitor::Chan(localStorageMonitor_.get()),
                                [&](std::optional<LocalMemberEvent> v) {
                                  what = kStatus;
                                  status = v.value_or(LocalMemberEvent{});
                                })
        .Recv<base::Error>(monitor::Error(localStorageMonitor_.get()),
                           [&](std::optional<base::Error> v) {
                             what = kMonitorError;
                             err = v.value_or(base::Error());
                           })
        .Recv<base::Error>(masterch,
                           [&](std::optional<base::Error> v) {
                             what = kMasterLoopError;
                             err = v.value_or(base::Error());
                           })
        .Recv<heartbeat::EventPtr>(hbch,
                                   [&](std::optional<heartbeat::EventPtr> v) {
                                     // A closed queue means the same as the null event before it.
                                     what = kHeartbeat;
                                     hb = v.value_or(nullptr);
                                   })
        .Recv<base::Time>(checkch, [&](std::optional<base::Time>) { what = kStateCheck; })
        .Done(ctx_, [&] { what = kDone; })
        .Wait();
    // A ready case may mask a done context (for example a watcher closing with it), so the context
    // wins.
    if (ctx_.IsDone()) {
      // Whatever else was ready (a watcher or master loop ending with the context), the loop ends.
      what = kDone;
    }

    bool goOn = true;
    switch (what) {
      case kDone:
        goOn = false;
        break;
      case kHeartbeat:
        // A null event means the watcher ended; any other heartbeat is dropped. The flag stops the
        // ended queue from firing on every round.
        if (!hb) {
          hbWatcherEnded_ = true;
          goOn = report(base::NewError(master::kHeartbeatWatcherError));
        }
        break;
      case kStatus:
        goOn = onStatus(status);
        break;
      case kMonitorError:
        goOn = onMonitorError(err);
        break;
      case kMasterLoopError:
        goOn = onMasterLoopError(err);
        break;
      case kStateCheck:
        goOn = onStateCheck();
        break;
    }
    if (!goOn) {
      stop();
      return;
    }
  }
}

// The master loop stops before its metrics are reset, so it cannot set them again; the watcher and
// the monitor go last.
void ActiveLoop::stop() {
  stopMasterLoop();
  stopStateCheck();
  // Whatever role the next loop finds, this node runs no master until it reports a leader.
  opts_.Metrics->ResetMasterMetrics();
  closeHeartbeatWatcher();
  if (localStorageMonitor_) {
    localStorageMonitor_->Stop();
    localStorageMonitor_.reset();
  }
  log_.Debug("stop");
}

// errorch_ holds one error; Send waits until the guard takes it or ctx_ ends, and returns false in
// the latter case so run() stops.
bool ActiveLoop::report(const base::Error& err) { return errorch_.Send(ctx_, err); }

bool ActiveLoop::onStatus(const LocalMemberEvent& ev) {
  log_.WithField("member_status", keyvalue::String(ev.Status)).Info("change local storage instance status");
  // The endpoint is stored before the switch so that a leader event starts the master loop against
  // it.
  localEndpoint_ = ev.Endpoint;
  switch (ev.Status) {
    case keyvalue::MemberStatusDown:
    case keyvalue::MemberStatusFollower:
      if (ev.Status == keyvalue::MemberStatusDown) {
        localEndpoint_.clear();
      }
      // The master loop stops first, so it cannot set its metrics again after they are reset.
      stopMasterLoop();
      stopStateCheck();
      opts_.Metrics->ResetMasterMetrics();
      // This makes a watcher only when none exists; one that ended stays until it is closed.
      if (base::Error err = startHeartbeatWatcher()) {
        return report(err);
      }
      return true;
    case keyvalue::MemberStatusLeader:
      // A repeated leader event, for example with a new endpoint, finds localClient_ set, so the
      // running master loop is kept with its old endpoint.
      opts_.Metrics->SetNodeMaster();
      if (base::Error err = startHeartbeatWatcher()) {
        return report(err);
      }
      if (base::Error err = tryMasterLoop()) {
        return report(err);
      }
      return true;
  }
  return true;
}

bool ActiveLoop::onMonitorError(const base::Error& err) {
  log_.WithError(err).Error("local storage monitor error");
  stopMasterLoop();
  stopStateCheck();
  // The new monitor reports nothing while the local MDS is down: the node is no master until it
  // reports a leader.
  opts_.Metrics->ResetMasterMetrics();
  // The error came from this monitor, so it exists here.
  localStorageMonitor_->Stop();
  localStorageMonitor_.reset();
  // The new monitor starts from "down" and reports the role again unless it is down.
  if (base::Error serr = startMonitor()) {
    return report(serr);
  }
  return true;
}

bool ActiveLoop::onMasterLoopError(const base::Error& err) {
  if (err.As<kvclient::cluster::UnreadableState>() != nullptr) {
    // A rebuild met the state: recorded as at a start.
    waitForState(err);
    return true;
  }
  log_.WithError(err).Error("master loop error");
  // For example a fatal key-value error: it goes up to this loop's guard unchanged.
  if (!heartbeatWatcherFailed(err)) {
    return report(err);
  }
  // Every master loop built over the ended watcher would read its closed queue and fail at once.
  log_.Warn("restarting master loop with a new heartbeat watcher");
  // The master loop stops before its watcher closes, then both are made again, and the new watcher
  // is passed in by startMasterLoop.
  stopMasterLoop();
  closeHeartbeatWatcher();
  if (base::Error serr = startHeartbeatWatcher()) {
    return report(serr);
  }
  if (base::Error serr = tryMasterLoop()) {
    return report(serr);
  }
  return true;
}

base::Error ActiveLoop::startMonitor() {
  if (localStorageMonitor_) {
    return {};
  }
  std::unique_ptr<LocalStorageMonitor> m = NewStorageMonitor(client_);
  if (base::Error err = m->Start(ctx_)) {
    return err;
  }
  // Only a monitor that started is kept, so a failed start leaves startMonitor free to try again.
  localStorageMonitor_ = std::move(m);
  return {};
}

base::Error ActiveLoop::startHeartbeatWatcher() {
  if (hbWatcher_) {
    return {};
  }
  std::shared_ptr<heartbeat::Watcher> w = heartbeat::NewWatcher(ctx_, client_);
  w->Instrument(*opts_.Metrics);
  if (base::Error err = w->WatchAll()) {
    return err;
  }
  hbWatcher_ = std::move(w);
  // A new watcher's queue is read again in run().
  hbWatcherEnded_ = false;
  return {};
}

void ActiveLoop::closeHeartbeatWatcher() {
  if (hbWatcher_) {
    hbWatcher_->Close();
    hbWatcher_.reset();
  }
  // Cleared so that the next watcher's queue is selected.
  hbWatcherEnded_ = false;
}

base::Error ActiveLoop::startMasterLoop() {
  if (localClient_) {
    return {};
  }
  // A clone, so the node's own client keeps its settings; only the endpoint and the master-change
  // delay differ.
  keyvalue::config::Backend settings = client_->Config().Clone();
  settings.SetEndpoint(localEndpoint_);
  if (settings.FendrakeKV) {
    settings.FendrakeKV->SetMasterChangeEventDelay(0);
  }
  // The client lives until it is closed, not as long as the loop's context.
  const base::Context cctx = logging::NewChildContext(base::Context::Background(), log_);
  auto client = opts_.NewLocalClient ? opts_.NewLocalClient(cctx, settings)
                                     : keyvalue::client::NewFromConfig(cctx, settings);
  if (!client) {
    return client.error();
  }
  // localClient_ is set before the guard starts, so that on a failed start stopMasterLoop finds
  // and closes the client.
  localClient_ = std::move(*client);
  masterLoopBuilder_->SetClient(localClient_);
  masterLoopBuilder_->SetHeartbeatWatcher(hbWatcher_);
  {
    base::MutexLock lk(hbMu_);
    // Written under hbMu_ because heartbeatWatcherFailed runs on the guard's task.
    masterHbChan_ = heartbeat::Chan(hbWatcher_.get());
  }
  if (base::Error err = masterLoop_->Start(ctx_)) {
    stopMasterLoop();
    return err;
  }
  return {};
}

void ActiveLoop::stopMasterLoop() {
  if (!localClient_) {
    return;
  }
  // The guard stops before its client is closed, so no master loop still uses a closed client.
  masterLoop_->Stop();
  {
    base::MutexLock lk(hbMu_);
    masterHbChan_ = base::Chan<heartbeat::EventPtr>();
  }
  localClient_->Close();
  localClient_.reset();
}

base::Error ActiveLoop::tryMasterLoop() {
  base::Error err = startMasterLoop();
  if (err.As<kvclient::cluster::UnreadableState>() != nullptr) {
    waitForState(err);
    return {};
  }
  // On success or on any other error, the state re-reads end and their back-off restarts from the
  // beginning.
  stopStateCheck();
  return err;
}

void ActiveLoop::waitForState(const base::Error& err) {
  // After a failed rebuild the guard may still hold the client, so the guard is stopped and its
  // client closed.
  stopMasterLoop();
  noteUnreadableState(err);
  waitingForState_ = true;
  // Each Start arms the next read; without a Reset the wait keeps doubling.
  stateCheck_.Start(ctx_);
}

void ActiveLoop::noteUnreadableState(const base::Error& err) {
  unreadable_ = err;
  // Count decides whether this try is logged: at the first try for a generation, then at most once
  // per kUnreadableStateRecordInterval. For example, tries is 1 at the first record and rises with
  // each read while the value stays.
  if (!unreadableRecord_.Count(std::to_string(unreadableGeneration(err)))) {
    return;
  }
  log_.WithError(err)
      .WithFields({{"key", kvclient::StateKey},
                   {"mend", kvclient::cluster::kUnreadableStateMend},
                   {"tries", unreadableRecord_.Tries()}})
      .Error("the master does not run since the cluster state cannot be read");
}

bool ActiveLoop::onStateCheck() {
  auto [rctx, cancel] = base::WithTimeout(ctx_, master::kStoreRequestTimeout);
  base::Result<keyvalue::RangeResult> item = client_->Get(rctx, kvclient::StateKey);
  cancel();
  // The read may have ended because the loop is stopping, so false ends run().
  if (ctx_.IsDone()) {
    return false;
  }
  // Same generation means the same bytes are stored, so nothing is decoded again; the try is
  // counted and a longer wait is armed.
  if (item && !item->Kvs.empty() && item->Kvs.front().Generation == unreadableGeneration(unreadable_)) {
    // Reading it again gives the same until the key is written anew.
    noteUnreadableState(unreadable_);
    stateCheck_.Start(ctx_);
    return true;
  }
  // Written anew, deleted, or not known: the master loop's start reads it.
  if (base::Error err = tryMasterLoop()) {
    return report(err);
  }
  return true;
}

void ActiveLoop::stopStateCheck() {
  waitingForState_ = false;
  stateCheck_.Stop();
  // Reset makes the next wait start at the first interval again.
  stateCheck_.Reset();
}

bool ActiveLoop::heartbeatWatcherFailed(const base::Error& err) const {
  // This text is the error run() reports when a watcher ends, so it is handed up even when no
  // master loop is reading a channel.
  if (err.text() == master::kHeartbeatWatcherError) {
    return true;
  }
  base::MutexLock lk(hbMu_);
  // A closed queue means the watcher the running master loop reads has ended.
  return masterHbChan_.IsClosed();
}

}  // namespace quorix::monitor
