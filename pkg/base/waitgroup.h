// WaitGroup: waits for a counted set of tasks to finish.
#pragma once

#include <condition_variable>
#include <mutex>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quorix::base {

class WaitGroup {
 public:
  // Adding is allowed while a Wait is pending. The counter going below zero is a programming
  // error.
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ < 0) {
      Panic("sync: negative WaitGroup counter");
    }
    if (count_ == 0) {
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  // True when the counter reached zero within d.
  bool WaitFor(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace quorix::base
