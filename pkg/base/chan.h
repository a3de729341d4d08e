// Channels and select.
//
// Chan<T>(0) is a rendezvous: a send completes only when a receiver has taken the value.
// Chan<T>(n) is a bounded queue. Close() makes every receive return "closed" (an empty
// optional) once the queue is drained and makes every send return false, also sends that are
// blocked at that moment. A default-constructed (null) channel is never ready.
//
// Select waits for the first ready case among receives, sends, signals (a context's Done()
// included) and an optional default. When several are ready the starting point rotates, so no
// source starves another; callers never rely on which one is taken.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/signal.h"
#include "pkg/base/sync_core.h"

namespace quorix::base {

template <class T>
class Chan;

// What a receive that also watches a context got: a value, the channel's end, or the context's
// end. Callers branch on the status instead of guessing from an empty value.
template <class T>
struct Received {
  enum Status { kValue, kClosed, kDone };
  Status status = kDone;
  std::optional<T> value;  // set exactly when status is kValue

  bool ok() const { return status == kValue; }
  bool closed() const { return status == kClosed; }
  bool done() const { return status == kDone; }
};

namespace detail {

template <class T>
struct RecvSlot : Slot {
  std::optional<T>* dest = nullptr;
};

template <class T>
struct SendSlot : Slot {
  T* value = nullptr;
  bool* closed = nullptr;  // set when the channel was closed instead of taking the value
};

template <class T>
struct ChanState {
  explicit ChanState(size_t c) : cap(c) {}
  const size_t cap;
  std::deque<T> buf GUARDED_BY(SyncMutex());
  bool closed GUARDED_BY(SyncMutex()) = false;
  // Parked operations. The party that fires a slot erases it; a slot whose waiter was fired
  // through another source stays until its owner erases it, and is skipped meanwhile.
  std::list<RecvSlot<T>> recvq GUARDED_BY(SyncMutex());
  std::list<SendSlot<T>> sendq GUARDED_BY(SyncMutex());

  bool TryRecvLocked(std::optional<T>& out) REQUIRES(SyncMutex()) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      for (auto it = sendq.begin(); it != sendq.end(); ++it) {
        if (!it->waiter->done()) {
          buf.push_back(std::move(*it->value));
          Waiter* w = it->waiter;
          int idx = it->index;
          sendq.erase(it);
          w->Fire(idx);
          break;
        }
      }
      return true;
    }
    for (auto it = sendq.begin(); it != sendq.end(); ++it) {
      if (!it->waiter->done()) {
        out.emplace(std::move(*it->value));
        Waiter* w = it->waiter;
        int idx = it->index;
        sendq.erase(it);
        w->Fire(idx);
        return true;
      }
    }
    if (closed) {
      out.reset();
      return true;
    }
    return false;
  }

  // Ready when the value was taken (sent) or the channel is closed (*was_closed = true).
  bool TrySendLocked(T& value, bool* was_closed) REQUIRES(SyncMutex()) {
    if (closed) {
      *was_closed = true;
      return true;
    }
    for (auto it = recvq.begin(); it != recvq.end(); ++it) {
      if (!it->waiter->done()) {
        it->dest->emplace(std::move(value));
        Waiter* w = it->waiter;
        int idx = it->index;
        recvq.erase(it);
        w->Fire(idx);
        *was_closed = false;
        return true;
      }
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(value));
      *was_closed = false;
      return true;
    }
    return false;
  }

  bool CloseLocked() REQUIRES(SyncMutex()) {
    if (closed) {
      return false;
    }
    closed = true;
    for (auto it = recvq.begin(); it != recvq.end();) {
      if (!it->waiter->done()) {
        it->dest->reset();
        Waiter* w = it->waiter;
        int idx = it->index;
        it = recvq.erase(it);
        w->Fire(idx);
      } else {
        ++it;
      }
    }
    for (auto it = sendq.begin(); it != sendq.end();) {
      if (!it->waiter->done()) {
        *it->closed = true;
        Waiter* w = it->waiter;
        int idx = it->index;
        it = sendq.erase(it);
        w->Fire(idx);
      } else {
        ++it;
      }
    }
    return true;
  }
};

}  // namespace detail

class Select {
 public:
  static constexpr int kDefault = -1;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // A receive; fn gets the value, or an empty optional when the channel is closed and drained.
  template <class T>
  Select& Recv(const Chan<T>& ch, std::function<void(std::optional<T>)> fn = {});
  // A send; fn gets true when the value was taken, false when the channel was closed.
  template <class T>
  Select& Send(const Chan<T>& ch, T value, std::function<void(bool)> fn = {});
  // Fires when the signal is closed (never for a null signal).
  Select& OnSignal(const Signal& s, std::function<void()> fn = {});
  // Fires when the context ends (never for a context that cannot end).
  Select& Done(const Context& ctx, std::function<void()> fn = {}) { return OnSignal(ctx.Done(), std::move(fn)); }
  // Taken at once when no other case is ready.
  Select& Default(std::function<void()> fn = {});

  // Waits for one case, runs its function (outside the lock) and returns its index in the
  // order the cases were added, or kDefault. With no case that can ever fire and no default it
  // blocks for ever.
  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool Null() const = 0;
    virtual bool TryLocked() REQUIRES(detail::SyncMutex()) = 0;
    virtual void Enqueue(detail::Waiter* w, int index) REQUIRES(detail::SyncMutex()) = 0;
    virtual void Dequeue() REQUIRES(detail::SyncMutex()) = 0;
    virtual void Run() = 0;
  };

  template <class T>
  struct RecvCase : Case {
    std::shared_ptr<detail::ChanState<T>> st;
    std::function<void(std::optional<T>)> fn;
    std::optional<T> result;
    typename std::list<detail::RecvSlot<T>>::iterator it;

    bool Null() const override { return st == nullptr; }
    bool TryLocked() REQUIRES(detail::SyncMutex()) override { return st->TryRecvLocked(result); }
    void Enqueue(detail::Waiter* w, int index) REQUIRES(detail::SyncMutex()) override {
      detail::RecvSlot<T> s;
      s.waiter = w;
      s.index = index;
      s.dest = &result;
      st->recvq.push_back(s);
      it = std::prev(st->recvq.end());
    }
    void Dequeue() REQUIRES(detail::SyncMutex()) override { st->recvq.erase(it); }
    void Run() override {
      if (fn) fn(std::move(result));
    }
  };

  template <class T>
  struct SendCase : Case {
    std::shared_ptr<detail::ChanState<T>> st;
    std::function<void(bool)> fn;
    T value;
    bool closed = false;
    typename std::list<detail::SendSlot<T>>::iterator it;

    SendCase(std::shared_ptr<detail::ChanState<T>> s, std::function<void(bool)> f, T v)
        : st(std::move(s)), fn(std::move(f)), value(std::move(v)) {}
    bool Null() const override { return st == nullptr; }
    bool TryLocked() REQUIRES(detail::SyncMutex()) override { return st->TrySendLocked(value, &closed); }
    void Enqueue(detail::Waiter* w, int index) REQUIRES(detail::SyncMutex()) override {
      detail::SendSlot<T> s;
      s.waiter = w;
      s.index = index;
      s.value = &value;
      s.closed = &closed;
      st->sendq.push_back(s);
      it = std::prev(st->sendq.end());
    }
    void Dequeue() REQUIRES(detail::SyncMutex()) override { st->sendq.erase(it); }
    void Run() override {
      if (fn) fn(!closed);
    }
  };

  struct SignalCase : Case {
    std::shared_ptr<detail::SignalState> st;
    std::function<void()> fn;
    std::list<detail::Slot>::iterator it;

    bool Null() const override { return st == nullptr; }
    bool TryLocked() REQUIRES(detail::SyncMutex()) override { return st->closed; }
    void Enqueue(detail::Waiter* w, int index) REQUIRES(detail::SyncMutex()) override {
      st->waiters.push_back(detail::Slot{w, index});
      it = std::prev(st->waiters.end());
    }
    void Dequeue() REQUIRES(detail::SyncMutex()) override { st->waiters.erase(it); }
    void Run() override {
      if (fn) fn();
    }
  };

  std::vector<std::unique_ptr<Case>> cases_;
  bool has_default_ = false;
  std::function<void()> default_;
};

// A channel handle; copies share the channel.
template <class T>
class Chan {
 public:
  Chan() = default;
  explicit Chan(size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  bool IsNull() const { return s_ == nullptr; }
  size_t Cap() const { return s_ ? s_->cap : 0; }
  size_t Len() const {
    if (!s_) return 0;
    MutexLock lk(detail::SyncMutex());
    return s_->buf.size();
  }

  // Blocks until the value is taken (true) or the channel is closed (false).
  bool Send(T value) const {
    bool ok = false;
    Select().Send<T>(*this, std::move(value), [&](bool sent) { ok = sent; }).Wait();
    return ok;
  }
  // As Send, but gives up with false when the context ends first.
  bool Send(const Context& ctx, T value) const {
    bool ok = false;
    Select().Send<T>(*this, std::move(value), [&](bool sent) { ok = sent; }).Done(ctx).Wait();
    return ok;
  }
  // Sends only when that can happen at once; false otherwise or when closed.
  bool TrySend(T value) const {
    bool ok = false;
    Select().Send<T>(*this, std::move(value), [&](bool sent) { ok = sent; }).Default().Wait();
    return ok;
  }

  // Blocks for a value; empty when the channel is closed and drained.
  std::optional<T> Recv() const {
    std::optional<T> out;
    Select().Recv<T>(*this, [&](std::optional<T> v) { out = std::move(v); }).Wait();
    return out;
  }
  // Blocks for a value, the channel's end (closed and drained) or the context's end, whichever
  // comes first.
  Received<T> Receive(const Context& ctx) const {
    Received<T> r;
    Select()
        .Recv<T>(*this,
                 [&](std::optional<T> v) {
                   r.status = v.has_value() ? Received<T>::kValue : Received<T>::kClosed;
                   r.value = std::move(v);
                 })
        .Done(ctx, [&] { r.status = Received<T>::kDone; })
        .Wait();
    return r;
  }
  // As Receive, for callers to whom the channel's end and the context's end mean the same.
  std::optional<T> Recv(const Context& ctx) const { return Receive(ctx).value; }
  // A value if one can be taken at once. *closed (when given) tells whether the channel was
  // found closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    std::optional<T> out;
    bool was_closed = false;
    Select()
        .Recv<T>(*this,
                 [&](std::optional<T> v) {
                   was_closed = !v.has_value();
                   out = std::move(v);
                 })
        .Default()
        .Wait();
    if (closed) *closed = was_closed;
    return out;
  }

  // Closes the channel; closing again (or a null channel) does nothing. True for the call
  // that closed it.
  bool Close() const {
    if (!s_) return false;
    MutexLock lk(detail::SyncMutex());
    return s_->CloseLocked();
  }
  bool IsClosed() const {
    if (!s_) return false;
    MutexLock lk(detail::SyncMutex());
    return s_->closed;
  }

  bool operator==(const Chan& o) const { return s_ == o.s_; }

 private:
  friend class Select;
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
Select& Select::Recv(const Chan<T>& ch, std::function<void(std::optional<T>)> fn) {
  auto c = std::make_unique<RecvCase<T>>();
  c->st = ch.s_;
  c->fn = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

template <class T>
Select& Select::Send(const Chan<T>& ch, T value, std::function<void(bool)> fn) {
  cases_.push_back(std::make_unique<SendCase<T>>(ch.s_, std::move(fn), std::move(value)));
  return *this;
}

}  // namespace quorix::base
