/*
 * Implements a test monitor that keeps one Config under mu_ and records each call of the monitor
 * interface in calls_. Set, and each pending SetAfterReads value, go through setLocked, which
 * stores the number and queues a one-parameter event for every subscriber that asked for that
 * parameter or for all of them. SetQuietly only stores the value. Deliver instead sends one event
 * to the newest subscriber, and it waits outside the lock.
 */
#include "pkg/quorix/config/global/fake_monitor.h"

#include <algorithm>
#include <utility>

#include "pkg/base/context.h"

namespace quorix::config::global::testing {

FakeMonitor::FakeMonitor(size_t capacity) : capacity_(capacity), config_(NewConfig()) {}

base::Error FakeMonitor::Start(const base::Context&, std::shared_ptr<keyvalue::Interface>) { return {}; }

void FakeMonitor::Stop() {}

base::Chan<Event> FakeMonitor::Subscribe(std::vector<Param> params) {
  base::MutexLock lk(mu_);
  calls_.push_back("Subscribe");
  base::Chan<Event> ch(capacity_);
  subs_.push_back({std::move(params), ch});
  return ch;
}

void FakeMonitor::Unsubscribe(const base::Chan<Event>& ch) {
  base::MutexLock lk(mu_);
  calls_.push_back("Unsubscribe");
  // Removes every subscription on this channel, then closes the channel so that its reader sees
  // its queue end.
  std::erase_if(subs_, [&](const Sub& s) { return s.ch == ch; });
  ch.Close();
}

global::Value FakeMonitor::Value(Param p) {
  base::MutexLock lk(mu_);
  calls_.push_back("Value " + std::string(String(p)));
  ++reads_;
  // The value is taken before the queued change below is applied, so this caller gets the old
  // value while the subscribers are told the new one.
  global::Value v = makeValue(config_, p);
  // A change that lands right after this read.
  if (auto it = afterRead_.find(p); it != afterRead_.end() && !it->second.empty()) {
    uint64_t next = it->second.front();
    it->second.erase(it->second.begin());
    setLocked(p, next);
  }
  return v;
}

void FakeMonitor::Set(Param p, uint64_t v) {
  base::MutexLock lk(mu_);
  setLocked(p, v);
}

void FakeMonitor::SetQuietly(Param p, global::Value v) {
  base::MutexLock lk(mu_);
  storeLocked(p, v);
}

void FakeMonitor::SetAfterReads(Param p, std::vector<uint64_t> values) {
  base::MutexLock lk(mu_);
  afterRead_[p] = std::move(values);
}

bool FakeMonitor::Deliver(Event ev) {
  // Only the newest subscriber is used. The lock is released before Send, so a subscriber that
  // calls back into the fake (Value, Unsubscribe) can take mu_ while the send waits.
  base::Chan<Event> ch;
  {
    base::MutexLock lk(mu_);
    if (subs_.empty()) return false;
    ch = subs_.back().ch;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
  const bool ok = ch.Send(ctx, std::move(ev));
  cancel();
  return ok;
}

size_t FakeMonitor::Subscribers() const {
  base::MutexLock lk(mu_);
  return subs_.size();
}

size_t FakeMonitor::Reads() const {
  base::MutexLock lk(mu_);
  return reads_;
}

std::vector<std::string> FakeMonitor::Calls() const {
  base::MutexLock lk(mu_);
  return calls_;
}

// Writes one field of config_ from a value of that field's kind. Uint, ToString and Bool panic on
// a value of another kind, and a Param outside the listed cases changes nothing.
void FakeMonitor::storeLocked(Param p, const global::Value& v) {
  switch (p) {
    case ParamLockoutThreshold:
      config_.LockoutThreshold = v.Uint();
      break;
    case ParamSoftLockoutPeriod:
      config_.SoftLockoutPeriod = v.Uint();
      break;
    case ParamWatchdogTimeout:
      config_.WatchdogTimeout = v.Uint();
      break;
    case ParamResourceSyncPeriod:
      config_.ResourceSyncPeriod = v.Uint();
      break;
    case ParamProblemReportServerURL:
      config_.ProblemReportServerURL = v.ToString();
      break;
    case ParamCollectProblemReportOnNodeCrash:
      config_.CollectProblemReportOnNodeCrash = v.Bool();
      break;
    case ParamProblemReportLocalStoreSizeLimit:
      config_.ProblemReportLocalStoreSizeLimit = v.Uint();
      break;
  }
}

void FakeMonitor::setLocked(Param p, uint64_t v) {
  const global::Value value = global::Value::OfUint(v);
  storeLocked(p, value);
  for (const Sub& s : subs_) {
    if (s.params.empty() || std::find(s.params.begin(), s.params.end(), p) != s.params.end()) {
      // TrySend is used because mu_ is held here. An event that the channel does not take is not
      // retried.
      s.ch.TrySend(Event{{p, value}});
    }
  }
}

}  // namespace quorix::config::global::testing
