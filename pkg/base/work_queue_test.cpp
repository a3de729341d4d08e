#include "pkg/base/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/refuse_threads.h"
#include "pkg/base/signal.h"

namespace quorix::base {
namespace {

// A flood of jobs that hold their task until the test lets them go: no more than the limit run
// at once, and every job runs once; with one task, in arrival order.
TEST(WorkQueueTest, FloodRunsEveryJobOnAtMostLimitTasks) {
  constexpr int kJobs = 40;
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    TaskGroup g;
    g.Start(Context::Background());
    WorkQueue q(g, limit);
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0;
    bool open = false;
    std::vector<int> order;
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_FALSE(q.Submit([&, i] {
        std::unique_lock lk(mu);
        order.push_back(i);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        --running;
        cv.notify_all();
      }));
    }
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return running == limit; }));
      open = true;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10),
                              [&] { return order.size() == size_t{kJobs} && running == 0; }));
    }
    g.Stop();
    EXPECT_EQ(most, limit);
    std::vector<int> all(kJobs);
    std::iota(all.begin(), all.end(), 0);
    if (limit == 1) {
      EXPECT_EQ(order, all);
    } else {
      std::sort(order.begin(), order.end());
      EXPECT_EQ(order, all);
    }
  }
}

TEST(WorkQueueTest, RefusedTaskIsAnErrorAndItsJobWaitsForTheNext) {
  TaskGroup g;
  g.Start(Context::Background());
  WorkQueue q(g, 2);
  Chan<int> ran(8);
  {
    testing::RefuseNewThreads refused;
    EXPECT_EQ(q.Submit([&] { ran.TrySend(1); }).text(),
              "failed to start a task: pthread_create: resource temporarily unavailable");
  }
  EXPECT_FALSE(q.Submit([&] { ran.TrySend(2); }));
  EXPECT_EQ(ran.Recv(), 1);
  EXPECT_EQ(ran.Recv(), 2);
  g.Stop();
}

TEST(WorkQueueTest, CloseDropsQueuedJobsAndLetsRunningOnesFinish) {
  TaskGroup g;
  g.Start(Context::Background());
  WorkQueue q(g, 1);
  Signal release = Signal::Make();
  Chan<int> ran(8);
  ASSERT_FALSE(q.Submit([&] {
    ran.TrySend(1);
    release.Wait();
    ran.TrySend(2);
  }));
  EXPECT_EQ(ran.Recv(), 1);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> queued = token;
  ASSERT_FALSE(q.Submit([&, token] { ran.TrySend(3); }));
  token.reset();
  q.Close();
  EXPECT_TRUE(queued.expired()) << "the queued job was destroyed by Close";
  EXPECT_FALSE(q.Submit([&] { ran.TrySend(4); }));
  release.Close();
  EXPECT_EQ(ran.Recv(), 2);
  g.Stop();
  EXPECT_FALSE(ran.TryRecv()) << "no dropped job ran";
}

}  // namespace
}  // namespace quorix::base
