// Fanout: one source of events, many subscribers, and nobody waits for anybody.
//
// Every subscriber has its own queue without a bound, so Publish never blocks: a subscriber that
// does not read delays only itself (its queue grows), never the publisher nor the other
// subscribers. Each subscriber receives every event published after it subscribed, in the order
// of the Publish calls (concurrent publishers are ordered by the fanout's lock), after the events
// it was given when it subscribed.
//
// Subscribe, Unsubscribe, Publish and Close never block on a reader; they take only the fanout's
// own lock, which is a leaf lock held for a handful of queue operations. So they may be called
// while the caller holds a lock of its own (for instance to publish changes in the order of a
// store's generations, or to subscribe and publish under the lock that guards the state the
// events describe), and from a subscriber's own task.
//
// The end of a subscription: with Ending::kClose (the default) Unsubscribe and Close close the
// queues; a reader drains what is left and then sees "closed", and a subscription made after Close
// gets a queue that is already closed (holding its first events). With Ending::kKeepOpen they
// only stop the deliveries and the queues stay open for ever: for readers whose queues must never
// end, which learn of the end from a last event or from their own unsubscribing.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/mutex.h"

namespace quorix::base {

template <class T>
class Fanout {
 public:
  enum class Ending { kClose, kKeepOpen };

  // Which events a subscriber wants. The filter gets the subscriber's own copy of the event: it
  // may trim it to what the subscriber asked for, and it says whether the copy is queued. It runs
  // under the fanout's lock: it looks at the event and nothing else. An empty filter takes every
  // event unchanged.
  using Filter = std::function<bool(T&)>;

  struct Subscription {
    uint64_t id = 0;  // 0 for a subscription refused because the fanout is closed
    Chan<T> events;
  };

  explicit Fanout(Ending ending = Ending::kClose) : ending_(ending) {}
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // A new subscriber. `first` is queued ahead of every later event; with `filter` only the
  // events it accepts are queued (`first` is queued as given).
  Subscription Subscribe(std::vector<T> first = {}, Filter filter = {}) {
    Chan<T> ch(kUnbounded);
    MutexLock lk(mu_);
    for (auto& ev : first) {
      ch.TrySend(std::move(ev));
    }
    if (closed_) {
      end(ch);
      return Subscription{0, ch};
    }
    uint64_t id = ++lastId_;
    subs_.emplace(id, Sub{ch, std::move(filter)});
    return Subscription{id, ch};
  }

  // Ends the subscription (see Ending) and forgets it; an unknown id does nothing.
  void Unsubscribe(uint64_t id) {
    MutexLock lk(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) {
      return;
    }
    end(it->second.ch);
    subs_.erase(it);
  }

  // Unsubscribe for the subscriber whose queue this is; false when no subscriber has it.
  bool Unsubscribe(const Chan<T>& queue) {
    MutexLock lk(mu_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->second.ch == queue) {
        end(it->second.ch);
        subs_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Queues the event for every subscriber whose filter accepts it.
  void Publish(const T& ev) {
    MutexLock lk(mu_);
    for (auto& [id, s] : subs_) {
      if (!s.filter) {
        s.ch.TrySend(ev);
        continue;
      }
      T copy = ev;
      if (s.filter(copy)) {
        s.ch.TrySend(std::move(copy));
      }
    }
  }

  // Ends every subscription (see Ending); later subscriptions get only their first events.
  // Closing again does nothing.
  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    for (auto& [id, s] : subs_) {
      end(s.ch);
    }
    subs_.clear();
  }

  size_t Subscribers() const {
    MutexLock lk(mu_);
    return subs_.size();
  }

 private:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  struct Sub {
    Chan<T> ch;
    Filter filter;
  };

  void end(const Chan<T>& ch) const {
    if (ending_ == Ending::kClose) {
      ch.Close();
    }
  }

  const Ending ending_;
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t lastId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Sub> subs_ GUARDED_BY(mu_);  // in the order of subscription
};

}  // namespace quorix::base
