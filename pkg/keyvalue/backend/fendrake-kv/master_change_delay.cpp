// The master-change grace period: when the MDS master moves to the local node, the previous
// master stays the reported one for a while, so that the local node acts on the move only after
// the period.
#include <utility>

#include "pkg/base/json_writer.h"
#include "pkg/base/select.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/loop/backoff_timer.h"

namespace quorix::keyvalue::fendrake_kv {

namespace {

logging::Value statusValue(const keyvalue::ClusterStatus& s) {
  base::json::Writer w;
  w.BeginObject().Key("LeaderId").String(s.LeaderId).Key("EpochGeneration").Uint(s.EpochGeneration).EndObject();
  return logging::Value::Json(w.Take());
}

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
  explicit masterChangeDelayMemberWatcher(std::shared_ptr<masterChangeDelay> m)
      : m_(std::move(m)), s_(std::make_shared<masterChangeDelay::subscriber>()) {}
  ~masterChangeDelayMemberWatcher() override { Close(); }

  base::Chan<MemberEvent> Chan() override { return s_->eventch; }
  base::Chan<base::Error> Error() override { return s_->errorch; }
  base::Error Watch() override {
    m_->subscribe(s_);
    return {};
  }
  // Returns also while a delivery waits for this subscriber: the delivery gives way.
  void Close() override { m_->unsubscribe(s_); }

 private:
  std::shared_ptr<masterChangeDelay> m_;
  std::shared_ptr<masterChangeDelay::subscriber> s_;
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

base::Error masterChangeDelay::start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
  w_ = m_->NewMemberWatcher(ctx);
  if (base::Error err = w_->Watch()) {
    w_.reset();
    return err;
  }
  std::optional<MemberEvent> first;
  base::Select()
      .Recv<MemberEvent>(w_->Chan(), [&](std::optional<MemberEvent> e) { first = std::move(e); })
      .Done(ctx_)
      .Wait();
  if (!first.has_value()) {
    w_->Close();
    w_.reset();
    return ctx_.Err() ? ctx_.Err() : base::Canceled();
  }
  {
    std::lock_guard lk(mu_);
    cache_ = first->Clone();
  }
  notifySubscribers(*first);
  log_.Debug("start");
  task_.Start([this] { run(); });
  return {};
}

void masterChangeDelay::stop() {
  if (cancel_) {
    cancel_();
  }
  if (task_.Running()) {
    stoppedch_.Wait();
    task_.Join();
  }
}

void masterChangeDelay::run() {
  for (;;) {
    base::Chan<base::Time> expiry;
    {
      std::lock_guard lk(mu_);
      if (masterTimer_) {
        expiry = masterTimer_->C();
      }
    }
    std::optional<MemberEvent> snapshot;
    std::optional<base::Error> failure;
    bool expired = false;
    bool done = false;
    base::Select()
        .Recv<MemberEvent>(w_->Chan(), [&](std::optional<MemberEvent> e) { snapshot = std::move(e); })
        .Recv<base::Time>(expiry, [&](std::optional<base::Time>) { expired = true; })
        .Recv<base::Error>(w_->Error(), [&](std::optional<base::Error> e) { failure = e.value_or(base::Error()); })
        .Done(ctx_, [&] { done = true; })
        .Wait();
    if (done) {
      break;
    }
    if (snapshot.has_value()) {
      handleSnapshot(*snapshot, false);
    } else if (expired) {
      handleExpiry();
    } else if (failure.has_value()) {
      handleWatchError(*failure);
      if (!recreateWatch()) {
        break;
      }
    }
  }
  if (w_) {
    w_->Close();
    w_.reset();
  }
  log_.Debug("stop");
  stoppedch_.Close();
}

void masterChangeDelay::handleSnapshot(const MemberEvent& e, bool resync) {
  std::optional<MemberEvent> deliver;
  {
    std::lock_guard lk(mu_);
    LeaderChangeResult lc = e.Diff(cache_).LeaderChange();
    cache_ = e.Clone();
    const bool nodeChanged = !lc.Old.has_value() || !lc.New.has_value() || lc.Old->NodeId != lc.New->NodeId;
    // The epochs of a re-created member watch start again, so after a re-creation only a move of
    // the master to another node counts.
    const bool changed = resync ? nodeChanged && (lc.Old.has_value() || lc.New.has_value()) : lc.Changed;
    const bool newLocal = lc.New.has_value() && lc.New->NodeId == nodeId_;
    const bool oldLocal = lc.Old.has_value() && lc.Old->NodeId == nodeId_;
    bool hold = false;
    if (changed && nodeChanged && newLocal) {
      // The master arrives: the subscribers keep the view they have.
      reportedMaster_ = lc.Old;
      if (masterTimer_) {
        masterTimer_->Stop();
      }
      masterTimer_ = clock_->NewTimer(gracePeriod_);
      log_.WithField("reported_cluster_status", statusValue(getReportedClusterStatusLocked()))
          .WithField("actual_master_node_id", lc.New->NodeId)
          .WithField("grace_period", gracePeriod_)
          .Warn("start grace period");
      hold = true;
    } else if (changed && nodeChanged && oldLocal) {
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
    if (!hold) {
      deliver = e.Clone();
      adjustEventLocked(*deliver);
    }
  }
  if (deliver.has_value()) {
    notifySubscribers(*deliver);
  }
}

void masterChangeDelay::handleExpiry() {
  MemberEvent snap;
  {
    std::lock_guard lk(mu_);
    log_.WithField("master", memberValue(cache_.GetLeader())).Warn("end grace period");
    masterTimer_.reset();
    reportedMaster_.reset();
    snap = cache_.Clone();
  }
  notifySubscribers(snap);
}

void masterChangeDelay::handleWatchError(const base::Error& err) {
  // The period ends first, so that a subscriber that subscribes again after the error gets the
  // real view.
  {
    std::lock_guard lk(mu_);
    if (masterTimer_) {
      masterTimer_->Stop();
      masterTimer_.reset();
      reportedMaster_.reset();
      log_.Warn("terminate grace period, since member watch failed");
    }
  }
  {
    std::lock_guard lk(watchersLock_);
    for (const auto& s : watchers_) {
      base::Select().Send(s->errorch, err).Done(ctx_).OnSignal(s->closed).Wait();
    }
  }
  log_.WithError(err).Warn("member watch failed, restarting it");
  w_->Close();
  w_.reset();
}

bool masterChangeDelay::recreateWatch() {
  loop::BackoffTimer backoff(*clock_);
  for (;;) {
    backoff.Start(ctx_);
    backoff.Wait(ctx_.Done());
    if (ctx_.IsDone()) {
      return false;
    }
    auto w = m_->NewMemberWatcher(ctx_);
    if (base::Error err = w->Watch()) {
      log_.WithError(err).Error("failed to restart member watch");
      continue;
    }
    std::optional<MemberEvent> first;
    base::Select()
        .Recv<MemberEvent>(w->Chan(), [&](std::optional<MemberEvent> e) { first = std::move(e); })
        .Done(ctx_)
        .Wait();
    if (!first.has_value()) {
      w->Close();
      return false;
    }
    w_ = std::move(w);
    log_.Debug("member watch restarted");
    handleSnapshot(*first, true);
    return true;
  }
}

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

keyvalue::ClusterStatus masterChangeDelay::getReportedClusterStatusLocked() const {
  if (reportedMaster_.has_value()) {
    return keyvalue::ClusterStatus{reportedMaster_->NodeId, reportedEpochGen_};
  }
  return keyvalue::ClusterStatus{};
}

base::Result<keyvalue::ClusterStatus> masterChangeDelay::ClusterStatus(const base::Context& ctx) {
  auto st = m_->ClusterStatus(ctx);
  if (!st.has_value()) {
    return st;
  }
  std::unique_lock lk(mu_);
  if (masterTimer_) {
    const Member* leader = cache_.GetLeader();
    std::string actual = leader != nullptr ? leader->NodeId : "";
    keyvalue::ClusterStatus reported = getReportedClusterStatusLocked();
    lk.unlock();
    log_.WithField("reported_cluster_status", statusValue(reported))
        .WithField("actual_master_node_id", actual)
        .Warn("replace master id in ClusterStatus() during grace period");
    return reported;
  }
  reportedEpochGen_ = st->EpochGeneration;
  return st;
}

std::unique_ptr<MemberWatcher> masterChangeDelay::NewMemberWatcher(const base::Context&) {
  return std::make_unique<masterChangeDelayMemberWatcher>(shared_from_this());
}

bool masterChangeDelay::notify(const subscriber& s, const MemberEvent& e) {
  if (s.closed.IsClosed()) {
    return true;
  }
  bool ended = false;
  base::Select().Send(s.eventch, e).OnSignal(s.closed).Done(ctx_, [&] { ended = true; }).Wait();
  return !ended;
}

void masterChangeDelay::notifySubscribers(const MemberEvent& e) {
  std::lock_guard lk(watchersLock_);
  for (const auto& s : watchers_) {
    if (!notify(*s, e)) {
      return;
    }
  }
}

void masterChangeDelay::subscribe(const std::shared_ptr<subscriber>& s) {
  std::lock_guard lk(watchersLock_);
  watchers_.push_back(s);
  MemberEvent e;
  {
    std::lock_guard lk2(mu_);
    e = cache_.Clone();
    adjustEventLocked(e);
  }
  notify(*s, e);
}

void masterChangeDelay::unsubscribe(const std::shared_ptr<subscriber>& s) {
  // First let a delivery that waits for s give way, then take s out.
  s->closed.Close();
  std::lock_guard lk(watchersLock_);
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (*it == s) {
      watchers_.erase(it);
      break;
    }
  }
}

}  // namespace quorix::keyvalue::fendrake_kv
