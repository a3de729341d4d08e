/*
 * Context is a handle to an immutable chain of ContextNode objects linked toward the root. Value
 * nodes only add a key and a value. Cancellable nodes own the error, the done signal, an optional
 * deadline timer and weak links to the cancellable nodes below them. Each node points to its
 * nearest cancellable node, so Done and Err answer from one node, while Cancel spreads downward
 * through the children maps.
 */
#include "pkg/base/context.h"

#include <unordered_map>

#include "pkg/base/mutex.h"
#include "pkg/base/timer_service.h"

namespace quorix::base {
namespace detail {

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  // The nearest cancellable node at or above this one; null below the background.
  ContextNode* canceler = nullptr;
  std::optional<SteadyTime> deadline;

  // Value nodes.
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  // Cancellable nodes.
  bool cancellable = false;
  Mutex mu;
  Error err GUARDED_BY(mu);
  Signal done;
  // Keyed by raw pointer so a child can remove itself in its destructor, when its weak_ptr can no
  // longer lock.
  std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children GUARDED_BY(mu);
  uint64_t timer_id GUARDED_BY(mu) = 0;

  ~ContextNode() {
    if (cancellable) {
      if (timer_id != 0) {
        CancelScheduled(timer_id);
      }
      // parent->canceler is the nearest cancellable ancestor, whose children map holds this node.
      if (ContextNode* pc = parent ? parent->canceler : nullptr) {
        MutexLock lk(pc->mu);
        pc->children.erase(this);
      }
    }
  }

  void Cancel(const Error& e, bool remove_from_parent) {
    std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> kids;
    uint64_t tid = 0;
    {
      MutexLock lk(mu);
      // The first error sticks; later calls from cancel or the deadline timer return here.
      if (err) {
        return;
      }
      err = e;
      // Children are moved out under the lock and cancelled after it is released, so no two node
      // locks are held at once; they get remove_from_parent false because this map is already
      // empty.
      kids.swap(children);
      tid = timer_id;
      timer_id = 0;
    }
    done.Close();
    for (auto& [raw, weak] : kids) {
      if (auto c = weak.lock()) {
        c->Cancel(e, false);
      }
    }
    if (tid != 0) {
      CancelScheduled(tid);
    }
    if (remove_from_parent) {
      if (ContextNode* pc = parent ? parent->canceler : nullptr) {
        MutexLock lk(pc->mu);
        pc->children.erase(this);
      }
    }
  }
};

}  // namespace detail

using detail::ContextNode;

Signal Context::Done() const {
  if (!n_ || !n_->canceler) {
    return Signal();
  }
  return n_->canceler->done;
}

Error Context::Err() const {
  if (!n_ || !n_->canceler) {
    return Error();
  }
  MutexLock lk(n_->canceler->mu);
  return n_->canceler->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!n_) {
    return std::nullopt;
  }
  return n_->deadline;
}

const void* Context::LookupValue(const void* key) const {
  // Walks toward the root comparing key addresses; the nearest match wins, so an inner WithValue
  // shadows an outer one.
  for (ContextNode* n = n_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) {
      return n->value.get();
    }
  }
  return nullptr;
}

Context Context::MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.n_;
  // Copied so that Done, Err and Deadline of a value context need no walk.
  n->canceler = parent.n_ ? parent.n_->canceler : nullptr;
  n->deadline = parent.n_ ? parent.n_->deadline : std::nullopt;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

namespace {

std::shared_ptr<ContextNode> NewCancelNode(const Context& parent, const std::shared_ptr<ContextNode>& pn) {
  auto n = std::make_shared<ContextNode>();
  n->parent = pn;
  n->canceler = n.get();
  n->cancellable = true;
  n->done = Signal::Make();
  n->deadline = pn ? pn->deadline : std::nullopt;
  if (ContextNode* pc = pn ? pn->canceler : nullptr) {
    Error perr;
    {
      MutexLock lk(pc->mu);
      perr = pc->err;
      // The parent's error is checked and the child registered under one lock, so a concurrent
      // parent cancel either finds this child or leaves its error for the check below.
      if (!perr) {
        pc->children.emplace(n.get(), n);
      }
    }
    if (perr) {
      // A child of an ended context starts ended, with the parent's error.
      n->Cancel(perr, false);
    }
  }
  (void)parent;
  return n;
}

}  // namespace


std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent, parent.n_);
  CancelFunc cancel = [n] { n->Cancel(Canceled(), true); };
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  // A parent deadline at or before the new one ends the child first, so no timer is needed; e.g. a
  // 2 h timeout under a 1 h one keeps the 1 h deadline.
  if (parent.n_ && parent.n_->deadline && *parent.n_->deadline <= deadline) {
    return WithCancel(parent);
  }
  auto n = NewCancelNode(parent, parent.n_);
  n->deadline = deadline;
  CancelFunc cancel = [n] { n->Cancel(Canceled(), true); };
  // A deadline already past ends the context at once, with no timer.
  if (std::chrono::steady_clock::now() >= deadline) {
    n->Cancel(DeadlineExceeded(), true);
    return {Context(n), std::move(cancel)};
  }
  std::weak_ptr<ContextNode> weak = n;
  // The timer holds only a weak pointer, so it does not keep the context alive; once the context
  // is dropped it finds nothing to cancel.
  uint64_t id = detail::ScheduleAt(deadline, [weak] {
    if (auto node = weak.lock()) {
      node->Cancel(DeadlineExceeded(), true);
    }
  });
  {
    MutexLock lk(n->mu);
    // If the timer already fired or the context ended meanwhile, the id is not stored, and the
    // schedule is cancelled below instead.
    if (!n->err) {
      n->timer_id = id;
      id = 0;
    }
  }
  if (id != 0) {
    detail::CancelScheduled(id);
  }
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace quorix::base
