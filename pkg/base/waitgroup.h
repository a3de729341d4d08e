// WaitGroup: waits for a counted set of tasks to finish.
#pragma once

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/time.h"

namespace quorix::base {

class WaitGroup {
 public:
  // Adding is allowed while a Wait is pending. The counter going below zero is a programming
  // error.
  void Add(int n = 1) {
    MutexLock lk(mu_);
    count_ += n;
    if (count_ < 0) {
      Panic("sync: negative WaitGroup counter");
    }
    if (count_ == 0) {
      cv_.NotifyAll();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock lk(mu_);
    while (count_ != 0) {
      cv_.Wait(mu_);
    }
  }
  // True when the counter reached zero within d.
  bool WaitFor(Duration d) {
    const auto deadline = DeadlineAfter(d);
    MutexLock lk(mu_);
    while (count_ != 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    return count_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorix::base
