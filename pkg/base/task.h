// Task: one thread of the system, owned by the component that starts it and joined by it.
//
// Threads: Join, Running and Id are safe from any thread, also at the same time; concurrent Joins
// all return once the thread has ended, and the thread is joined exactly once. Start and the
// moves belong to the owner alone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace quorix::base {

namespace detail {
// The task whose function runs on the calling thread, null on other threads.
inline const void*& CurrentTask() {
  thread_local const void* current = nullptr;
  return current;
}
}  // namespace detail

// The error for a thread that the system refused to make: "failed to start a task:
// pthread_create: <reason>".
Error TaskStartError(int errnum);

// Starts fn on a new thread; a thread that the system refuses to make is TaskStartError instead
// of an exception. For the few threads that their starter may have to leave running on their own
// (the script runner's helpers); every other thread is a Task.
Result<std::thread> TryThread(std::function<void()> fn);

class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn) { Start(std::move(fn)); }
  Task(Task&&) = default;
  Task& operator=(Task&& o) {
    if (this != &o) {
      Join();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Task() { Join(); }

  void Start(std::function<void()> fn) {
    if (!s_) {
      s_ = std::make_unique<State>();
    }
    MutexLock lk(s_->mu);
    if (s_->t.joinable()) {
      Panic("task already started");
    }
    s_->t = std::thread([st = s_.get(), fn = std::move(fn)] {
      detail::CurrentTask() = st;
      fn();
      detail::CurrentTask() = nullptr;
    });
    s_->id.store(s_->t.get_id());
  }
  // Started and not yet joined.
  bool Running() const { return Id() != std::thread::id(); }
  // The task's thread id; a default id when not started or joined.
  std::thread::id Id() const { return s_ ? s_->id.load() : std::thread::id(); }
  // Waits for the task's end. Joining a task that never started, or again, does nothing;
  // joining from the task itself is a programming error.
  void Join() {
    if (!s_) {
      return;
    }
    // Not the thread id: once the thread has been joined, a new thread may get its id before the
    // join has reset it, and that thread's own join of this task must wait, not panic.
    if (detail::CurrentTask() == s_.get()) {
      Panic("task joined from itself");
    }
    MutexLock lk(s_->mu);  // a concurrent Join waits here until the thread was joined
    if (s_->t.joinable()) {
      s_->t.join();
      s_->id.store(std::thread::id());
    }
  }

 private:
  struct State {
    Mutex mu;  // held for the whole join
    std::thread t GUARDED_BY(mu);
    std::atomic<std::thread::id> id{};
  };
  std::unique_ptr<State> s_;
};

}  // namespace quorix::base
