/*
 * Implements signal close and wait, and Select's wait, all under the single SyncMutex. Close fires
 * each pending waiter. Select::Wait first tries the cases from a rotating start, then the default.
 * Otherwise it parks one Waiter on every non-null case until one fires it, withdraws it from the
 * rest and runs the winner unlocked.
 */
#include "pkg/base/signal.h"

#include "pkg/base/chan.h"

namespace quorix::base {

namespace detail {
Mutex& SyncMutex() {
  static Mutex mu;
  return mu;
}
}  // namespace detail

bool Signal::Close() const {
  if (!s_) {
    return false;
  }
  MutexLock lk(detail::SyncMutex());
  if (s_->closed) {
    return false;
  }
  s_->closed = true;
  for (auto it = s_->waiters.begin(); it != s_->waiters.end();) {
    if (!it->waiter->done()) {
      detail::Waiter* w = it->waiter;
      int idx = it->index;
      // The slot is erased before Fire, so a woken Select finds its fired case already removed and
      // dequeues only the others.
      it = s_->waiters.erase(it);
      w->Fire(idx);
    } else {
      ++it;
    }
  }
  return true;
}

bool Signal::IsClosed() const {
  if (!s_) {
    return false;
  }
  MutexLock lk(detail::SyncMutex());
  return s_->closed;
}

void Signal::Wait() const { Select().OnSignal(*this).Wait(); }

bool Signal::WaitFor(Duration d) const {
  if (!s_) {
    return false;
  }
  MutexLock lk(detail::SyncMutex());
  if (s_->closed) {
    return true;
  }
  detail::Waiter w;
  s_->waiters.push_back(detail::Slot{&w, 0});
  auto it = std::prev(s_->waiters.end());
  const auto deadline = DeadlineAfter(d);
  while (!w.done() && w.cv.WaitUntil(detail::SyncMutex(), deadline)) {
  }
  bool fired = w.done();
  // On timeout the slot is still listed and must go before w leaves scope; a fire at the deadline
  // has already erased it.
  if (!fired) {
    s_->waiters.erase(it);
  }
  return fired;
}

Select& Select::OnSignal(const Signal& s, std::function<void()> fn) {
  auto c = std::make_unique<SignalCase>();
  c->st = s.s_;
  c->fn = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  has_default_ = true;
  default_ = std::move(fn);
  return *this;
}

int Select::Wait() {
  static thread_local unsigned rotation = 0;
  MutexLock lk(detail::SyncMutex());
  const int n = static_cast<int>(cases_.size());
  const int start = n > 0 ? static_cast<int>(rotation++ % static_cast<unsigned>(n)) : 0;
  for (int k = 0; k < n; ++k) {
    const int i = (start + k) % n;
    if (!cases_[i]->Null() && cases_[i]->TryLocked()) {
      lk.Unlock();
      cases_[i]->Run();
      return i;
    }
  }
  if (has_default_) {
    lk.Unlock();
    if (default_) {
      default_();
    }
    return kDefault;
  }
  // With no non-null case and no default nothing can fire w, so a Wait on a null signal blocks
  // here forever.
  detail::Waiter w;
  for (int i = 0; i < n; ++i) {
    if (!cases_[i]->Null()) {
      cases_[i]->Enqueue(&w, i);
    }
  }
  while (!w.done()) {
    w.cv.Wait(detail::SyncMutex());
  }
  for (int i = 0; i < n; ++i) {
    if (i != w.fired && !cases_[i]->Null()) {
      cases_[i]->Dequeue();
    }
  }
  const int fired = w.fired;
  lk.Unlock();
  cases_[fired]->Run();
  return fired;
}

}  // namespace quorix::base
