// A test helper: while it lives, the system refuses every new thread of the process (the default
// stack size is set beyond what the address space can hold), so that a test can show what a
// component does when it cannot start a task. Make it only while no other part of the test needs
// a new thread.
#pragma once

#include <pthread.h>

#include <cstddef>

#include <gtest/gtest.h>

namespace quorix::base::testing {

class RefuseNewThreads {
 public:
  RefuseNewThreads() {
    EXPECT_EQ(::pthread_getattr_default_np(&old_), 0);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    EXPECT_EQ(::pthread_attr_setstacksize(&huge, std::size_t(1) << 47), 0);
    EXPECT_EQ(::pthread_setattr_default_np(&huge), 0);
    ::pthread_attr_destroy(&huge);
  }
  ~RefuseNewThreads() {
    ::pthread_setattr_default_np(&old_);
    ::pthread_attr_destroy(&old_);
  }
  RefuseNewThreads(const RefuseNewThreads&) = delete;
  RefuseNewThreads& operator=(const RefuseNewThreads&) = delete;

 private:
  pthread_attr_t old_;
};

}  // namespace quorix::base::testing
