// Test helpers around the process's threads: refusing new threads, and running a hook after each
// join. Both work by standing in for pthread_create and pthread_join in every test program that
// uses them (the C library's, or a sanitizer's, does the work), so they reach every thread of the
// process, std::thread's included. Make them only while no other part of the test makes or joins
// threads it did not plan for. They live in the library base_testing, which only test programs
// link.
#pragma once

#include <functional>

namespace quorix::base::testing {

// While it lives, the system makes the first `allowed` new threads and refuses every later one
// (pthread_create fails with EAGAIN, so std::thread throws std::system_error), so that a test can
// show what a component does when it cannot start its first, second or n-th task.
class RefuseNewThreads {
 public:
  explicit RefuseNewThreads(int allowed = 0);
  ~RefuseNewThreads();
  RefuseNewThreads(const RefuseNewThreads&) = delete;
  RefuseNewThreads& operator=(const RefuseNewThreads&) = delete;

  // The threads refused so far.
  int Refused() const;
};

// While it lives, runs the hook on the joining thread each time a join of a thread has completed,
// before the join returns to its caller: the joined thread's id is free for a new thread then.
class OnThreadJoined {
 public:
  explicit OnThreadJoined(std::function<void()> hook);
  ~OnThreadJoined();
  OnThreadJoined(const OnThreadJoined&) = delete;
  OnThreadJoined& operator=(const OnThreadJoined&) = delete;

 private:
  std::function<void()> hook_;
};

}  // namespace quorix::base::testing
