// A test helper: while it lives, the system refuses every new thread of the process (the default
// stack size is set beyond what the address space can hold), so that a test can show what a
// component does when it cannot start a task. Make it only while no other part of the test needs
// a new thread. It lives in the library base_testing, which only test programs link.
#pragma once

#include <pthread.h>

namespace quorix::base::testing {

class RefuseNewThreads {
 public:
  RefuseNewThreads();
  ~RefuseNewThreads();
  RefuseNewThreads(const RefuseNewThreads&) = delete;
  RefuseNewThreads& operator=(const RefuseNewThreads&) = delete;

 private:
  pthread_attr_t old_;
};

}  // namespace quorix::base::testing
