// Callbacks ordered by their deadlines: the queue behind the real clock's timer thread and the
// fake clock. Not synchronised: its owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorix::base::detail {

template <class Deadline, class Fn>
class TimerQueue {
 public:
  // Queues fn for the deadline; returns an id for Remove. Equal deadlines keep their order.
  uint64_t Add(Deadline at, Fn fn) {
    uint64_t id = ++next_id_;
    queue_.emplace(std::make_pair(at, id), std::move(fn));
    index_.emplace(id, at);
    return id;
  }

  // Forgets a queued callback; true when it was still queued.
  bool Remove(uint64_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) {
      return false;
    }
    queue_.erase(std::make_pair(it->second, id));
    index_.erase(it);
    return true;
  }

  // The earliest deadline, if anything is queued.
  std::optional<Deadline> Next() const {
    if (queue_.empty()) {
      return std::nullopt;
    }
    return queue_.begin()->first.first;
  }

  // Takes the earliest callback when its deadline is at or before now.
  std::optional<std::pair<Deadline, Fn>> PopDue(Deadline now) {
    auto first = queue_.begin();
    if (first == queue_.end() || now < first->first.first) {
      return std::nullopt;
    }
    std::pair<Deadline, Fn> due(first->first.first, std::move(first->second));
    index_.erase(first->first.second);
    queue_.erase(first);
    return due;
  }

  size_t size() const { return queue_.size(); }

 private:
  uint64_t next_id_ = 0;
  std::map<std::pair<Deadline, uint64_t>, Fn> queue_;
  std::unordered_map<uint64_t, Deadline> index_;
};

}  // namespace quorix::base::detail
