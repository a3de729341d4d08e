#include "pkg/quorix/monitor/master/crash_processor.h"

#include <limits>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/quorix/proto/lockout_types.h"

namespace quorix::monitor::master {

void CrashEvent::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("NodeId").String(NodeId);
  w.Key("ClientId").String(ClientId);
  w.EndObject();
}

namespace {

logging::Value BatchValue(const CrashEvents& batch) {
  std::vector<logging::Value> items;
  items.reserve(batch.size());
  for (const CrashEvent& ev : batch) {
    items.emplace_back(ev);
  }
  return logging::Value(std::move(items));
}

}  // namespace

CrashProcessor::CrashProcessor(base::Clock& clock)
    : cmdch_(std::numeric_limits<size_t>::max()),
      log_(logging::NewComponent("crash_processor", this)),
      clock_(clock) {}

CrashProcessor::~CrashProcessor() { Stop(); }

std::unique_ptr<CrashProcessor> NewCrashProcessor(base::Clock& clock) {
  return std::make_unique<CrashProcessor>(clock);
}

CrashProcessor& CrashProcessor::InitialState(std::optional<proto::LockoutState> lockout) {
  initialLockout_ = std::move(lockout);
  return *this;
}

CrashProcessor& CrashProcessor::InitialNodes(CrashedNodes nodes) {
  nodes_ = std::move(nodes);
  return *this;
}

void CrashProcessor::SetLockoutThreshold(uint64_t threshold) {
  log_.WithField("lockout_threshold", threshold).Debug("set lockout threshold");
  bool changed;
  {
    base::MutexLock lk(mu_);
    changed = started_ && lockoutThreshold_ != threshold;
    lockoutThreshold_ = threshold;
  }
  if (changed) {
    sendEvent({crashedNodeThreshold, "", ""});
  }
}

void CrashProcessor::SetSoftLockoutPeriod(base::Duration period) {
  log_.WithField("soft_lockout_period", period).Debug("set soft lockout period");
  base::MutexLock lk(mu_);
  softLockoutPeriod_ = period;
}

base::Error CrashProcessor::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (!nodes_.empty()) {
    const std::string type = initialLockout_ ? initialLockout_->Type : std::string();
    if (type == proto::LockoutSoft) {
      // A resumed soft lockout runs a whole period again, unless the set as found settles below
      // the threshold as it is now (nodes back, or the threshold raised, while no master ran).
      startSoftLockout();
      restartGraceTimer();
    } else if (type == proto::LockoutHard) {
      hardLockout_ = true;
    } else {
      restartGraceTimer();
    }
  }
  {
    base::MutexLock lk(mu_);
    started_ = true;
  }
  log_.Debug("start");
  // The task ends only through Stop: its context does not follow the caller's.
  tasks_.Start(base::Context::Background());
  tasks_.Go([this] { run(); });
  return {};
}

void CrashProcessor::Stop() {
  tasks_.Stop();
  cmdch_.Close();
}

void CrashProcessor::AddNode(const std::string& nodeId, const std::string& clientId) {
  sendEvent({crashedNodeAdd, nodeId, clientId});
}

void CrashProcessor::DeleteNode(const std::string& nodeId, const std::string& clientId) {
  sendEvent({crashedNodeDel, nodeId, clientId});
}

void CrashProcessor::DeleteNodeForcefully(const std::string& nodeId) {
  sendEvent({crashedNodeDelForce, nodeId, ""});
}

CrashProcessor& CrashProcessor::CheckUp(UpCheck check) {
  upCheck_ = std::move(check);
  return *this;
}

bool CrashProcessor::dropUp() {
  if (!upCheck_) return false;
  bool dropped = false;
  for (const std::string& id : upCheck_(tasks_.ctx(), nodes_)) {
    if (nodes_.erase(id) > 0) {
      dropped = true;
      log_.WithField("node_id", id).Debug("node is up, it no longer counts");
    }
  }
  return dropped;
}

void CrashProcessor::sendEvent(crashProcCommand cmd) {
  // Never waits: the queue has no bound. After Stop the queue is closed and the command dropped.
  (void)cmdch_.TrySend(std::move(cmd));
}

std::string CrashProcessor::lockoutStatus() const {
  if (hardLockout_) return proto::LockoutHard;
  if (softLockoutTimer_) return proto::LockoutSoft;
  return proto::LockoutNone;
}

void CrashProcessor::restartGraceTimer() {
  base::Duration d;
  {
    base::MutexLock lk(mu_);
    d = gracePeriod_;
  }
  if (graceTimer_) {
    // Reset drops an expiry that fired but was not taken.
    graceTimer_->Reset(d);
  } else {
    graceTimer_ = clock_.NewTimer(d);
  }
}

void CrashProcessor::startSoftLockout() {
  base::Duration d;
  {
    base::MutexLock lk(mu_);
    d = softLockoutPeriod_;
  }
  softLockoutTimer_ = clock_.NewTimer(d);
}

bool CrashProcessor::sendStatus(const std::string& status) {
  return statusch_.Send(tasks_.ctx(), status);
}

bool CrashProcessor::releaseBatch() {
  CrashEvents batch;
  for (auto& [id, member] : nodes_) {
    if (member.Status == proto::NodeStatusOK) {
      batch.push_back({id, member.ClientId});
      member.Status = proto::NodeStatusPending;
    }
  }
  log_.WithField("crash_event", BatchValue(batch)).Debug("send crash event");
  return eventch_.Send(tasks_.ctx(), std::move(batch));
}

void CrashProcessor::run() {
  const base::Context ctx = tasks_.ctx();
  if (nodes_.empty() && initialLockout_ && initialLockout_->Type != proto::LockoutNone) {
    log_.WithFields({{"prev_lockout_status", initialLockout_->Type}, {"lockout_status", proto::LockoutNone}})
        .Warn("reset initial lockout status since there are no crashed nodes");
    sendStatus(proto::LockoutNone);
  }
  for (;;) {
    std::optional<crashProcCommand> cmd;
    const base::Chan<base::Time> none;
    const int ready = base::Select()
                          .Recv(graceTimer_ ? graceTimer_->C() : none)
                          .Recv(softLockoutTimer_ ? softLockoutTimer_->C() : none)
                          .Recv<crashProcCommand>(cmdch_, [&](std::optional<crashProcCommand> c) { cmd = std::move(c); })
                          .Done(ctx)
                          .Wait();
    switch (ready) {
      case 0:
        onGraceExpiry();
        break;
      case 1:
        onSoftLockoutExpiry();
        break;
      case 2:
        if (cmd) {
          handleCommand(*cmd);
          break;
        }
        [[fallthrough]];  // the queue closes only after the task has ended
      default:
        log_.Debug("stop");
        return;
    }
  }
}

void CrashProcessor::handleCommand(const crashProcCommand& cmd) {
  auto it = nodes_.find(cmd.nodeId);
  switch (cmd.action) {
    case crashedNodeAdd:
      if (it != nodes_.end()) {
        log_.WithField("node_id", cmd.nodeId).Warn("node already in processing");
        return;
      }
      nodes_.emplace(cmd.nodeId, CrashedNodeState{proto::NodeStatusOK, cmd.clientId});
      restartGraceTimer();
      log_.WithFields({{"node_id", cmd.nodeId}, {"client_id", cmd.clientId}}).Debug("add node");
      return;
    case crashedNodeDel:
      if (it == nodes_.end()) {
        log_.WithField("node_id", cmd.nodeId).Debug("node is not being processed");
        return;
      }
      if (it->second.ClientId != cmd.clientId) {
        log_.WithFields({{"node_id", cmd.nodeId},
                         {"stored_client_id", it->second.ClientId},
                         {"received_client_id", cmd.clientId}})
            .Debug("not deleting node since stored client differs from the provided one");
        return;
      }
      nodes_.erase(it);
      restartGraceTimer();
      log_.WithFields({{"node_id", cmd.nodeId}, {"client_id", cmd.clientId}}).Debug("delete node");
      return;
    case crashedNodeDelForce: {
      if (it == nodes_.end()) {
        log_.WithField("node_id", cmd.nodeId).Debug("node is not being processed");
        return;
      }
      const std::string stored = it->second.ClientId;
      nodes_.erase(it);
      restartGraceTimer();
      log_.WithFields({{"node_id", cmd.nodeId}, {"stored_client_id", stored}}).Debug("force delete node");
      return;
    }
    case crashedNodeThreshold:
      onThresholdChange();
      return;
  }
  // Any other action is ignored.
}

void CrashProcessor::onGraceExpiry() {
  graceTimer_.reset();
  uint64_t threshold;
  {
    base::MutexLock lk(mu_);
    threshold = lockoutThreshold_;
  }
  // Compared as signed 64-bit numbers; the threshold is at most 255.
  auto n = static_cast<int64_t>(nodes_.size());
  const auto t = static_cast<int64_t>(threshold);
  const std::string status = lockoutStatus();
  // A lockout is entered only for members that are still lost when asked again.
  if (n >= t && status == proto::LockoutNone && dropUp()) {
    n = static_cast<int64_t>(nodes_.size());
  }

  if (n >= t) {
    if (status != proto::LockoutNone) {
      log_.WithField("lockout_status", status).Debug("grace timer expired");
      return;
    }
    startSoftLockout();
    log_.WithFields({{"num_crashed", n}, {"lockout_threshold", threshold}, {"lockout_status", proto::LockoutSoft}})
        .Warn("number of simultaneously crashed nodes exceeds the configured threshold");
    sendStatus(proto::LockoutSoft);
    return;
  }
  if (n == 0) {
    lostWarned_ = false;
    if (status == proto::LockoutNone) {
      return;
    }
    if (status == proto::LockoutSoft) {
      softLockoutTimer_->Stop();
      softLockoutTimer_.reset();
    } else {
      hardLockout_ = false;
    }
    log_.WithFields({{"num_crashed", n}, {"prev_lockout_status", status}, {"lockout_status", proto::LockoutNone}})
        .Info("number of crashed nodes reaches zero");
    sendStatus(proto::LockoutNone);
    return;
  }
  // 0 < n < t
  if (status == proto::LockoutHard) {
    log_.WithField("lockout_status", status).Debug("grace timer expired");
    return;
  }
  if (status == proto::LockoutSoft) {
    softLockoutTimer_->Stop();
    softLockoutTimer_.reset();
    log_.WithFields({{"num_crashed", n},
                     {"lockout_threshold", threshold},
                     {"prev_lockout_status", proto::LockoutSoft},
                     {"lockout_status", proto::LockoutNone}})
        .Info("number of simultaneously crashed nodes dropped below the configured threshold");
    if (!sendStatus(proto::LockoutNone)) {
      return;
    }
  }
  // The moment of the release is taken before the master has the batch: from then on the clock may
  // move on.
  const base::Duration released = clock_.Monotonic();
  if (releaseBatch()) {
    warnStillLost(threshold, released);
  }
}

void CrashProcessor::onThresholdChange() {
  uint64_t threshold;
  {
    base::MutexLock lk(mu_);
    threshold = lockoutThreshold_;
  }
  const auto n = static_cast<int64_t>(nodes_.size());
  const auto t = static_cast<int64_t>(threshold);
  const std::string status = lockoutStatus();
  log_.WithFields({{"lockout_threshold", threshold}, {"num_crashed", n}, {"lockout_status", status}})
      .Debug("apply changed lockout threshold");
  if (graceTimer_) {
    return;  // the set is still settling: its expiry reads the new value
  }
  // The rows of the grace expiry's table that change something; nothing else is done here (with
  // no lockout every member was released at the last expiry, so no batch is due).
  bool acts;
  if (status == proto::LockoutNone) {
    acts = n > 0 && n >= t;
  } else if (status == proto::LockoutSoft) {
    acts = n < t;
  } else {
    acts = n == 0 && n < t;
  }
  if (acts) {
    onGraceExpiry();
  }
}

void CrashProcessor::warnStillLost(uint64_t threshold, base::Duration now) {
  // Released members are nodes whose crash was handled and whose heartbeat has not come back;
  // each still counts towards the threshold.
  std::vector<std::string> lost;
  for (const auto& [id, member] : nodes_) {
    if (member.Status == proto::NodeStatusPending) lost.push_back(id);
  }
  if (threshold < 2 || lost.empty() || lost.size() < threshold - 1) {
    lostWarned_ = false;
    return;
  }
  if (lostWarned_ || (lastLostWarning_ && now - *lastLostWarning_ < kLostWarningInterval)) {
    return;
  }
  lostWarned_ = true;
  lastLostWarning_ = now;
  log_.WithFields({{"num_lost", lost.size()}, {"lockout_threshold", threshold}, {"node_ids", lost}})
      .Warn(std::to_string(lost.size()) + " handled nodes are still lost; the next crash starts a lockout");
}

void CrashProcessor::onSoftLockoutExpiry() {
  // It turns hard only while as many members as the threshold are still lost when asked again; with
  // fewer (back within the last settling time, or up when asked again) it ends as at a grace expiry.
  dropUp();
  uint64_t threshold;
  {
    base::MutexLock lk(mu_);
    threshold = lockoutThreshold_;
  }
  if (static_cast<int64_t>(nodes_.size()) < static_cast<int64_t>(threshold)) {
    onGraceExpiry();
    return;
  }
  // A grace timer that is armed stays armed: the set changed less than a grace period ago, and
  // its expiry reads the set once it has settled.
  hardLockout_ = true;
  softLockoutTimer_->Stop();
  softLockoutTimer_.reset();
  log_.WithFields({{"num_crashed", static_cast<int64_t>(nodes_.size())},
                   {"prev_lockout_status", proto::LockoutSoft},
                   {"lockout_status", proto::LockoutHard}})
      .Warn("soft lockout period is over");
  sendStatus(proto::LockoutHard);
}

}  // namespace quorix::monitor::master
