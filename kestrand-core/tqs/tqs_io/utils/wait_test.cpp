/*
 * Checks wait events alone, together with other events in a select, under many threads waiting and
 * waking at once, and the panics raised when the cluster is misused.
 */
#include "kestrand-core/tqs/tqs_io/utils/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"

namespace quorix::tqs_io::utils {
namespace {

TEST(TqsWaitCluster, WakeupSetsTheEventOnce) {
  WaitCluster c;
  int key = 0;
  auto ev = c.NewEvent(&key);
  EXPECT_EQ(ev->key(), &key);
  EXPECT_FALSE(ev->IsSet());
  c.Wakeup(&key);
  EXPECT_TRUE(ev->IsSet());
  // Wait on an event that is already set returns at once rather than blocking.
  ev->Wait();  // set before the wait: returns at once
  // The key is free again after its wake-up.
  auto again = c.NewEvent(&key);
  EXPECT_FALSE(again->IsSet());
  c.Wakeup(&key);
  EXPECT_TRUE(again->IsSet());
}

TEST(TqsWaitCluster, WaitTogetherWithOtherEvents) {
  WaitCluster c;
  int a = 0, b = 0;
  auto ea = c.NewEvent(&a);
  auto eb = c.NewEvent(&b);
  std::thread t([&] { c.Wakeup(&b); });
  // Only eb is woken, and its case was added second, so Select returns index 1.
  int which = base::Select().OnSignal(ea->WaitChan()).OnSignal(eb->WaitChan()).Wait();
  t.join();
  EXPECT_EQ(which, 1);
  EXPECT_FALSE(ea->IsSet());
  // Wakes a as well, so no event is left registered when the cluster goes away.
  c.Wakeup(&a);
}

TEST(TqsWaitCluster, ManyWaitersAndWakers) {
  WaitCluster c;
  constexpr int kKeys = 64;
  std::vector<int> keys(kKeys);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  std::vector<std::shared_ptr<WaitEvent>> events;
  for (auto& k : keys) events.push_back(c.NewEvent(&k));
  for (int i = 0; i < kKeys; i++) {
    waiters.emplace_back([&, i] {
      events[i]->Wait();
      woken++;
    });
  }
  std::thread w1([&] {
    // The two wakers split the keys into even and odd, so each key is woken exactly once while
    // both threads use the map at the same time.
    for (int i = 0; i < kKeys; i += 2) c.Wakeup(&keys[i]);
  });
  std::thread w2([&] {
    for (int i = 1; i < kKeys; i += 2) c.Wakeup(&keys[i]);
  });
  w1.join();
  w2.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kKeys);
}

TEST(TqsWaitClusterDeathTest, Misuse) {
  // Runs each death check in a fresh process, because the parent test process may already have
  // other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitCluster c;
  int key = 0;
  EXPECT_DEATH(c.Wakeup(&key), "Wait event not found");
  auto ev = c.NewEvent(&key);
  EXPECT_DEATH(c.NewEvent(&key), "Wait event already exists");
  c.Wakeup(&key);
  // The first Wakeup removed the entry, so reporting the same completion twice panics.
  EXPECT_DEATH(c.Wakeup(&key), "Wait event not found");  // a completion reported twice
}

}  // namespace
}  // namespace quorix::tqs_io::utils
