// The master-change grace period: when the MDS master moves to the local node, the previous
// master stays the reported one for a while, so that the local node acts on the move only after
// the period.
#include <utility>

#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/select.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/loop/backoff_timer.h"

namespace quorix::keyvalue::fendrake_kv {

namespace {

// Renders a cluster status as a JSON object with LeaderId and EpochGeneration, for the
// "reported_cluster_status" log field.
logging::Value statusValue(const keyvalue::ClusterStatus& s) {
  base::json::Writer w;
  w.BeginObject()
      .Key("LeaderId")
      .String(s.LeaderId)
      .Key("EpochGeneration")
      .Uint(s.EpochGeneration)
      .EndObject();
  return logging::Value::Json(w.Take());
}

// A null member gives an empty value; a member with no endpoints gets a JSON null for Endpoints
// rather than an empty array.
logging::Value memberValue(const Member* m) {
  if (m == nullptr) {
    return logging::Value();
  }
  base::json::Writer w;
  w.BeginObject().Key("Endpoints");
  if (m->Endpoints.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : m->Endpoints) {
      w.String(e);
    }
    w.EndArray();
  }
  w.Key("Status").Int(m->Status).Key("NodeId").String(m->NodeId).EndObject();
  return logging::Value::Json(w.Take());
}

// A subscriber of the grace period.
class masterChangeDelayMemberWatcher final : public MemberWatcher {
 public:
  // Holds the component by shared pointer, so the component stays alive as long as any subscriber
  // does.
  explicit masterChangeDelayMemberWatcher(std::shared_ptr<masterChangeDelay> m)
      : m_(std::move(m)) {}
  ~masterChangeDelayMemberWatcher() override { Close(); }

  // Before a successful Watch there is no subscription, so a default channel comes back; after
  // Close s_ is kept, so what was already delivered stays readable.
  base::Chan<MemberEvent> Chan() override {
    base::MutexLock lk(mu_);
    return s_ ? s_->events.events : base::Chan<MemberEvent>();
  }
  base::Chan<base::Error> Error() override {
    base::MutexLock lk(mu_);
    return s_ ? s_->errors.events : base::Chan<base::Error>();
  }
  // A second Watch, or a Watch after Close, returns no error and subscribes nothing; once the
  // component has stopped, subscribe fails with ClientClosed.
  base::Error Watch() override {
    base::MutexLock lk(mu_);
    if (closed_ || s_) {
      return {};
    }
    auto s = m_->subscribe();
    if (!s) {
      return s.error();
    }
    s_ = std::move(*s);
    return {};
  }
  // Never waits: deliveries do not wait for subscribers.
  void Close() override {
    // Only unsubscribes and leaves s_ in place, so Chan and Error still return the same channels.
    base::MutexLock lk(mu_);
    closed_ = true;
    if (s_) {
      m_->unsubscribe(*s_);
    }
  }

 private:
  std::shared_ptr<masterChangeDelay> m_;
  base::Mutex mu_;  // before the component's locks
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<masterChangeDelay::subscription> s_ GUARDED_BY(mu_);
};

}  // namespace

masterChangeDelay::masterChangeDelay(std::unique_ptr<Membership> m, std::string nodeId,
                                     base::Duration gracePeriod, base::Clock& clock)
    : m_(std::move(m)),
      nodeId_(std::move(nodeId)),
      gracePeriod_(gracePeriod),
      clock_(&clock),
      log_(logging::NewComponent("master_change_delay", this)) {}

masterChangeDelay::~masterChangeDelay() { stop(); }

// The order matters: tasks start, the member watch is made, the first snapshot is awaited and
// cached, and only then does run take over the watch.
base::Error masterChangeDelay::start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (!tasks_.Start(logging::NewChildContext(ctx, log_))) {
    return base::Canceled();  // stopped before it started
  }
  const base::Context cctx = tasks_.ctx();
  w_ = m_->NewMemberWatcher(ctx);
  if (base::Error err = w_->Watch()) {
    w_.reset();
    return err;
  }
  // Blocks until the first snapshot; it seeds cache_ directly and never passes through
  // handleSnapshot, so the first snapshot never starts a grace period.
  base::Received<MemberEvent> first = w_->Chan().Receive(cctx);
  if (!first.ok()) {
    w_->Close();
    w_.reset();
    // A closed channel with a live context is reported as Canceled.
    return cctx.Err() ? cctx.Err() : base::Canceled();
  }
  {
    base::MutexLock lk(mu_);
    cache_ = first.value->Clone();
    snapshots_.Publish(*first.value);  // to the subscribers already registered, if any
  }
  log_.Debug("start");
  // If stop came in between, start still returns no error, but the watch is closed and nothing
  // runs.
  if (!tasks_.Go([this] { run(); })) {
    w_->Close();  // stopped meanwhile
    w_.reset();
  }
  return {};
}

// tasks_.Stop runs first so run ends; stopped_ makes later calls no-ops. ClientClosed is published
// before the streams close, so each subscriber gets it once, and later subscribe calls fail with
// it.
void masterChangeDelay::stop() {
  tasks_.Stop();
  base::MutexLock lk(mu_);
  if (stopped_) {
    return;
  }
  stopped_ = true;
  errors_.Publish(ClientClosed());
  snapshots_.Close();
  errors_.Close();
}

void masterChangeDelay::run() {
  const base::Context ctx = tasks_.ctx();
  for (;;) {
    // Read again on each pass, because the handlers replace or reset masterTimer_.
    base::Chan<base::Time> expiry;
    {
      base::MutexLock lk(mu_);
      if (masterTimer_) {
        expiry = masterTimer_->C();
      }
    }
    std::optional<MemberEvent> snapshot;
    std::optional<base::Error> failure;
    bool expired = false;
    bool done = false;
    base::Select()
        .Recv<MemberEvent>(w_->Chan(),
                           [&](std::optional<MemberEvent> e) { snapshot = std::move(e); })
        .Recv<base::Time>(expiry, [&](std::optional<base::Time>) { expired = true; })
        .Recv<base::Error>(
            w_->Error(), [&](std::optional<base::Error> e) { failure = e.value_or(base::Error()); })
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done) {
      break;
    }
    // Only one case fires per Select; a snapshot is checked first, then expiry, then a watch
    // failure.
    if (snapshot.has_value()) {
      handleSnapshot(*snapshot, false);
    } else if (expired) {
      handleExpiry();
    } else if (failure.has_value()) {
      handleWatchError(*failure);
      // recreateWatch returns false only when the context ends or the new watch gives no first
      // snapshot.
      if (!recreateWatch()) {
        break;
      }
    }
  }
  // w_ can already be null when a watch failure was followed by a failed re-creation.
  if (w_) {
    w_->Close();
    w_.reset();
  }
  log_.Debug("stop");
}

void masterChangeDelay::handleSnapshot(const MemberEvent& e, bool resync) {
  base::MutexLock lk(mu_);
  // The diff is taken against the previous cache before cache_ is replaced.
  LeaderChangeResult lc = e.Diff(cache_).LeaderChange();
  cache_ = e.Clone();
  // A missing master on either side counts as a node change.
  const bool nodeChanged =
      !lc.Old.has_value() || !lc.New.has_value() || lc.Old->NodeId != lc.New->NodeId;
  // The epochs of a re-created member watch start again, so after a re-creation only a move of
  // the master to another node counts.
  const bool changed =
      resync ? nodeChanged && (lc.Old.has_value() || lc.New.has_value()) : lc.Changed;
  const bool newLocal = lc.New.has_value() && lc.New->NodeId == nodeId_;
  const bool oldLocal = lc.Old.has_value() && lc.Old->NodeId == nodeId_;
  // Returns without publishing: the arrival itself is never delivered. reportedMaster_ is empty
  // when there was no master before.
  if (changed && nodeChanged && newLocal) {
    // The master arrives: the subscribers keep the view they have.
    reportedMaster_ = lc.Old;
    if (masterTimer_) {
      masterTimer_->Stop();
    }
    // The old timer is stopped before it is replaced, so a stale expiry never reaches run.
    masterTimer_ = clock_->NewTimer(gracePeriod_);
    log_.WithField("reported_cluster_status", statusValue(getReportedClusterStatusLocked()))
        .WithField("actual_master_node_id", lc.New->NodeId)
        .WithField("grace_period", gracePeriod_)
        .Warn("start grace period");
    return;
  }
  // With the timer gone, the snapshot below is published without adjustment.
  if (changed && nodeChanged && oldLocal) {
    // The master leaves.
    if (masterTimer_) {
      masterTimer_->Stop();
      masterTimer_.reset();
      reportedMaster_.reset();
      log_.Warn("prematurely terminate grace period, since local node ceased to be master");
    }
  } else if (changed && !nodeChanged && newLocal) {
    // The master stays on the local node (a new epoch): the period starts again in full.
    reportedMaster_.reset();
    if (masterTimer_) {
      masterTimer_->Stop();
    }
    masterTimer_ = clock_->NewTimer(gracePeriod_);
    log_.WithField("reported_cluster_status", statusValue(getReportedClusterStatusLocked()))
        .WithField("actual_master_node_id", lc.New->NodeId)
        .WithField("grace_period", gracePeriod_)
        .Warn("start grace period, new master on the same node");
  }
  MemberEvent deliver = e.Clone();
  // Adjusts only while a timer runs; the adjustment is done under mu_, so no subscriber sees the
  // unadjusted view.
  adjustEventLocked(deliver);
  snapshots_.Publish(deliver);
}

// Publishes the real cached view with its real epoch.
void masterChangeDelay::handleExpiry() {
  base::MutexLock lk(mu_);
  log_.WithField("master", memberValue(cache_.GetLeader())).Warn("end grace period");
  masterTimer_.reset();
  reportedMaster_.reset();
  snapshots_.Publish(cache_);
}

void masterChangeDelay::handleWatchError(const base::Error& err) {
  // The period ends first, so that a subscriber that subscribes again after the error gets the
  // real view.
  {
    base::MutexLock lk(mu_);
    if (masterTimer_) {
      masterTimer_->Stop();
      masterTimer_.reset();
      reportedMaster_.reset();
      log_.Warn("terminate grace period, since member watch failed");
    }
    errors_.Publish(err);  // each subscriber registered now gets it once
  }
  log_.WithError(err).Warn("member watch failed, restarting it");
  // run then calls recreateWatch, which makes the next watch.
  w_->Close();
  w_.reset();
}

// Each attempt waits out the back-off before making a watch; in the tests the waits are 10 ms and
// then 20 ms.
bool masterChangeDelay::recreateWatch() {
  const base::Context ctx = tasks_.ctx();
  loop::BackoffTimer backoff(*clock_);
  for (;;) {
    backoff.Start(ctx);
    backoff.Wait(ctx.Done());
    if (ctx.IsDone()) {
      return false;
    }
    auto w = m_->NewMemberWatcher(ctx);
    if (base::Error err = w->Watch()) {
      log_.WithError(err).Error("failed to restart member watch");
      continue;
    }
    base::Received<MemberEvent> first = w->Chan().Receive(ctx);
    if (!first.ok()) {
      w->Close();
      return false;
    }
    w_ = std::move(w);
    log_.Debug("member watch restarted");
    // resync is true because the epochs of the new watch start again.
    handleSnapshot(*first.value, true);
    return true;
  }
}

// The actual leader becomes a follower and the reported master, matched by IsIdentical, becomes
// leader. The epoch drops by one even if no member changed. Example: epoch 2 with A leading and B
// reported becomes epoch 1 with B leading.
void masterChangeDelay::adjustEventLocked(MemberEvent& e) {
  if (!masterTimer_) {
    return;
  }
  log_.Debug("start adjusting members statuses during grace period");
  for (auto& m : e.Members) {
    MemberStatus old = m.Status;
    if (m.Status == MemberStatusLeader) {
      m.Status = MemberStatusFollower;
    } else if (reportedMaster_.has_value() && m.IsIdentical(*reportedMaster_)) {
      m.Status = MemberStatusLeader;
    } else {
      continue;
    }
    log_.WithField("old_status", String(old))
        .WithField("new_status", String(m.Status))
        .WithField("member", memberValue(&m))
        .Debug("replace member status");
  }
  e.Epoch--;
  log_.Debug("end adjusting member statuses during grace period");
}

// reportedEpochGen_ is the epoch generation that ClusterStatus last returned outside a period, so
// it is 0 if ClusterStatus was never called before the period.
keyvalue::ClusterStatus masterChangeDelay::getReportedClusterStatusLocked() const {
  if (reportedMaster_.has_value()) {
    return keyvalue::ClusterStatus{reportedMaster_->NodeId, reportedEpochGen_};
  }
  return keyvalue::ClusterStatus{};
}

// Errors from the membership pass through even during a period; during a period the real status is
// discarded and reportedEpochGen_ is left unchanged.
base::Result<keyvalue::ClusterStatus> masterChangeDelay::ClusterStatus(const base::Context& ctx) {
  auto st = m_->ClusterStatus(ctx);
  if (!st.has_value()) {
    return st;
  }
  base::MutexLock lk(mu_);
  if (masterTimer_) {
    const Member* leader = cache_.GetLeader();
    std::string actual = leader != nullptr ? leader->NodeId : "";
    keyvalue::ClusterStatus reported = getReportedClusterStatusLocked();
    // Unlocked before logging, so the log call runs without mu_ held.
    lk.Unlock();
    log_.WithField("reported_cluster_status", statusValue(reported))
        .WithField("actual_master_node_id", actual)
        .Warn("replace master id in ClusterStatus() during grace period");
    return reported;
  }
  // Kept so that a later period reports the generation seen before the move.
  reportedEpochGen_ = st->EpochGeneration;
  return st;
}

std::unique_ptr<MemberWatcher> masterChangeDelay::NewMemberWatcher(const base::Context&) {
  return std::make_unique<masterChangeDelayMemberWatcher>(shared_from_this());
}

// The first value is the adjusted cache, taken under mu_. Because handleSnapshot publishes under
// the same lock, a new subscriber never sees an arriving master leading before its period ends.
base::Result<masterChangeDelay::subscription> masterChangeDelay::subscribe() {
  base::MutexLock lk(mu_);
  if (stopped_) {
    return base::Fail(ClientClosed());
  }
  MemberEvent e = cache_.Clone();
  adjustEventLocked(e);
  subscription s;
  s.events = snapshots_.Subscribe({std::move(e)});
  s.errors = errors_.Subscribe();
  return s;
}

// Takes no lock of the component, so Close never waits for a delivery.
void masterChangeDelay::unsubscribe(const subscription& s) {
  snapshots_.Unsubscribe(s.events.id);
  errors_.Unsubscribe(s.errors.id);
}

}  // namespace quorix::keyvalue::fendrake_kv
