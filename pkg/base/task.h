// Task: one thread of the system, owned by the component that starts it and joined by it.
#pragma once

#include <functional>
#include <thread>

#include "pkg/base/error.h"

namespace quorix::base {

class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn) { Start(std::move(fn)); }
  Task(Task&&) = default;
  Task& operator=(Task&& o) {
    if (this != &o) {
      Join();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  ~Task() { Join(); }

  void Start(std::function<void()> fn) {
    if (t_.joinable()) {
      Panic("task already started");
    }
    t_ = std::thread(std::move(fn));
  }
  bool Running() const { return t_.joinable(); }
  // The task's thread id; a default id when not started or joined.
  std::thread::id Id() const { return t_.get_id(); }
  // Waits for the task's end. Joining a task that never started, or again, does nothing;
  // joining from the task itself is a programming error.
  void Join() {
    if (!t_.joinable()) {
      return;
    }
    if (t_.get_id() == std::this_thread::get_id()) {
      Panic("task joined from itself");
    }
    t_.join();
  }

 private:
  std::thread t_;
};

}  // namespace quorix::base
