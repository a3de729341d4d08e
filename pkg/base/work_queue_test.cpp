/*
 * Runs WorkQueue against a started TaskGroup: the limit on jobs at once and their order, a task
 * the system refuses to start, Close dropping queued jobs, and thrown exceptions turned into
 * errors. Jobs report through a Chan, a Signal or a mutex-guarded struct, and each test stops the
 * group at its end.
 */
#include "pkg/base/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/refuse_threads.h"
#include "pkg/base/signal.h"

namespace quorix::base {
namespace {

// For queues whose jobs never fail.
void NoFailure(Error err) { ADD_FAILURE() << "a job failed: " << err.text(); }

// A flood of jobs that hold their task until the test lets them go: no more than the limit run
// at once, and every job runs once; with one task, in arrival order.
TEST(WorkQueueTest, FloodRunsEveryJobOnAtMostLimitTasks) {
  constexpr int kJobs = 40;
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    TaskGroup g;
    g.Start(Context::Background());
    WorkQueue q(g, limit, NoFailure);
    struct Jobs {
      Mutex mu;
      CondVar cv;
      int running GUARDED_BY(mu) = 0;
      int most GUARDED_BY(mu) = 0;
      bool open GUARDED_BY(mu) = false;
      std::vector<int> order GUARDED_BY(mu);
    } jobs;
    for (int i = 0; i < kJobs; ++i) {
      // Each job records its index, counts itself as running, keeps the highest count seen, and
      // blocks until the test opens the gate.
      ASSERT_FALSE(q.Submit([&jobs, i] {
        MutexLock lk(jobs.mu);
        jobs.order.push_back(i);
        jobs.most = std::max(jobs.most, ++jobs.running);
        jobs.cv.NotifyAll();
        while (!jobs.open) {
          jobs.cv.Wait(jobs.mu);
        }
        --jobs.running;
        jobs.cv.NotifyAll();
      }));
    }
    {
      MutexLock lk(jobs.mu);
      auto deadline = DeadlineAfter(std::chrono::seconds(10));
      // Jobs block while running, so once the count reaches the limit the remaining jobs are all
      // waiting in the queue.
      while (jobs.running != limit && jobs.cv.WaitUntil(jobs.mu, deadline)) {
      }
      ASSERT_EQ(jobs.running, limit);
      jobs.open = true;
      jobs.cv.NotifyAll();
      deadline = DeadlineAfter(std::chrono::seconds(10));
      // The gate is open, so every job should now record itself and finish.
      while ((jobs.order.size() != size_t{kJobs} || jobs.running != 0) &&
             jobs.cv.WaitUntil(jobs.mu, deadline)) {
      }
      ASSERT_EQ(jobs.order.size(), size_t{kJobs});
      ASSERT_EQ(jobs.running, 0);
    }
    // Stop joins the tasks before the final checks read the results.
    g.Stop();
    MutexLock lk(jobs.mu);
    // Equal to the limit: reached, and never exceeded.
    EXPECT_EQ(jobs.most, limit);
    std::vector<int> all(kJobs);
    std::iota(all.begin(), all.end(), 0);
    // With one task the jobs run in arrival order; with three they interleave, so only the set of
    // indices is checked.
    if (limit == 1) {
      EXPECT_EQ(jobs.order, all);
    } else {
      std::sort(jobs.order.begin(), jobs.order.end());
      EXPECT_EQ(jobs.order, all);
    }
  }
}

// With thread creation refused, Submit returns the error but job 1 stays queued; the next Submit
// starts a task that runs job 1 and then job 2.
TEST(WorkQueueTest, RefusedTaskIsAnErrorAndItsJobWaitsForTheNext) {
  TaskGroup g;
  g.Start(Context::Background());
  WorkQueue q(g, 2, NoFailure);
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
  WorkQueue q(g, 1, NoFailure);
  Signal release = Signal::Make();
  Chan<int> ran(8);
  ASSERT_FALSE(q.Submit([&] {
    ran.TrySend(1);
    release.Wait();
    ran.TrySend(2);
  }));
  EXPECT_EQ(ran.Recv(), 1);
  // After the reset only the queued job's captured copy keeps the int alive, so its expiry shows
  // that Close destroyed the job.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> queued = token;
  ASSERT_FALSE(q.Submit([&, token] { ran.TrySend(3); }));
  token.reset();
  q.Close();
  EXPECT_TRUE(queued.expired()) << "the queued job was destroyed by Close";
  // A Submit after Close reports no error, and the job never runs.
  EXPECT_FALSE(q.Submit([&] { ran.TrySend(4); }));
  release.Close();
  EXPECT_EQ(ran.Recv(), 2);
  g.Stop();
  // After Stop only 1 and 2 were sent, so neither dropped job ran.
  EXPECT_FALSE(ran.TryRecv()) << "no dropped job ran";
}

// A job that throws (a thread it could not start, any other exception) is an error of that job,
// handed to the owner; the process goes on and so does the queue.
TEST(WorkQueueTest, JobThatThrowsIsAnErrorOfThatJob) {
  TaskGroup g;
  g.Start(Context::Background());
  Chan<std::string> failed(8);
  WorkQueue q(g, 1, [&](Error err) { failed.TrySend(err.text()); });
  Chan<int> ran(8);
  // EAGAIN in the generic category comes out as its errno text, a runtime_error as its message,
  // and an int as unknown; the last job shows that the single task goes on after each failure.
  ASSERT_FALSE(q.Submit([] { throw std::system_error(EAGAIN, std::generic_category()); }));
  ASSERT_FALSE(q.Submit([] { throw std::runtime_error("out of luck"); }));
  ASSERT_FALSE(q.Submit([] { throw 42; }));
  ASSERT_FALSE(q.Submit([&] { ran.TrySend(1); }));
  EXPECT_EQ(failed.Recv(), "job failed: resource temporarily unavailable");
  EXPECT_EQ(failed.Recv(), "job failed: out of luck");
  EXPECT_EQ(failed.Recv(), "job failed: unknown exception");
  EXPECT_EQ(ran.Recv(), 1);
  g.Stop();
}

}  // namespace
}  // namespace quorix::base
