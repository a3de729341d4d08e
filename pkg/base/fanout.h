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
// store's generations), and from a subscriber's own task.
//
// A queue is closed by Unsubscribe and by Close; its reader then drains what is left and sees
// "closed". A subscription made after Close gets a queue that is already closed.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"

namespace quorix::base {

template <class T>
class Fanout {
 public:
  // Which events a subscriber wants; an empty filter takes every event.
  using Filter = std::function<bool(const T&)>;

  struct Subscription {
    uint64_t id = 0;  // 0 for a subscription refused because the fanout is closed
    Chan<T> events;
  };

  Fanout() = default;
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // A new subscriber. `first` is queued ahead of every later event; with `filter` only the
  // events it accepts are queued (`first` is queued as given). The filter runs under the
  // fanout's lock: it looks at the event and nothing else.
  Subscription Subscribe(std::vector<T> first = {}, Filter filter = {}) {
    Chan<T> ch(kUnbounded);
    std::lock_guard lk(mu_);
    for (auto& ev : first) {
      ch.TrySend(std::move(ev));
    }
    if (closed_) {
      ch.Close();
      return Subscription{0, ch};
    }
    uint64_t id = ++lastId_;
    subs_.emplace(id, Sub{ch, std::move(filter)});
    return Subscription{id, ch};
  }

  // Closes the subscriber's queue and forgets it; an unknown id does nothing.
  void Unsubscribe(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) {
      return;
    }
    it->second.ch.Close();
    subs_.erase(it);
  }

  // Queues the event for every subscriber whose filter accepts it.
  void Publish(const T& ev) {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : subs_) {
      if (!s.filter || s.filter(ev)) {
        s.ch.TrySend(ev);
      }
    }
  }

  // Closes every queue; later subscriptions get closed queues. Closing again does nothing.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, s] : subs_) {
      s.ch.Close();
    }
    subs_.clear();
  }

  size_t Subscribers() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }

 private:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  struct Sub {
    Chan<T> ch;
    Filter filter;
  };

  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t lastId_ = 0;
  std::map<uint64_t, Sub> subs_;  // in the order of subscription
};

}  // namespace quorix::base
