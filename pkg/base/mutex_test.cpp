/*
 * Tests the scoped lock and the condition variable of mutex.h by asking, from a second thread,
 * whether the mutex can be taken at a given moment.
 */
#include "pkg/base/mutex.h"

#include <gtest/gtest.h>

#include "pkg/base/task.h"

namespace quorix::base {
namespace {

// Whether another thread can take the mutex at this moment.
bool FreeForOthers(Mutex& mu) {
  // The answer comes from another thread because std::mutex allows try_lock only from a thread
  // that does not own it. took is read only after Join.
  bool took = false;
  Task t([&] {
    if (mu.TryLock()) {
      took = true;
      mu.Unlock();
    }
  });
  t.Join();
  return took;
}

TEST(MutexTest, ScopedLockHoldsUntilUnlockOrTheEndOfTheScope) {
  Mutex mu;
  {
    MutexLock lk(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lk.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lk.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lk(mu);
    lk.Unlock();  // the end of the scope does not unlock again
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVarTest, WaitGivesTheMutexUpAndTakesItBack) {
  Flag f;
  Task setter([&] {
    MutexLock lk(f.mu);
    f.set = true;
    f.cv.NotifyAll();
  });
  {
    MutexLock lk(f.mu);
    while (!f.set) {
      f.cv.Wait(f.mu);
    }
    // Wait has returned with the mutex taken again, so the scope still holds it.
    EXPECT_FALSE(FreeForOthers(f.mu)) << "held again after the wait";
  }
  setter.Join();
  MutexLock lk(f.mu);
  // The deadline has passed by the time of the wait, so WaitUntil returns false, and the mutex is
  // held again afterwards.
  EXPECT_FALSE(f.cv.WaitUntil(f.mu, std::chrono::steady_clock::now())) << "a deadline that has passed";
  EXPECT_FALSE(FreeForOthers(f.mu));
}

}  // namespace
}  // namespace quorix::base
