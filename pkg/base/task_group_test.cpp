/*
 * Tests of TaskGroup: Start succeeds once, Go and TryGo run callables on threads while the group
 * is started, and Stop cancels the group's context and joins its tasks. Stop may be called again,
 * or from several threads at once, and each call returns only after the join, while Stop from one
 * of the group's own tasks ends the program. The tasks here end either by waiting on g.ctx(),
 * which Stop or Cancel ends, or through a channel the test controls.
 */
#include "pkg/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/refuse_threads.h"

namespace quorix::base {
namespace {

TEST(TaskGroupTest, StopCancelsAndJoinsEveryTaskOnce) {
  TaskGroup g;
  ASSERT_TRUE(g.Start(Context::Background()));
  EXPECT_FALSE(g.Start(Context::Background())) << "a group starts once";
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    // Each task waits on the group's context, so it can only end once Stop cancels it; without
    // that cancel, Stop's join would never return.
    ASSERT_TRUE(g.Go([&, ctx = g.ctx()] {
      ctx.Done().Wait();
      ended++;
    }));
  }
  g.Stop();
  EXPECT_EQ(ended, 4);
  EXPECT_TRUE(g.ctx().IsDone());
  g.Stop();  // again: returns at once
  EXPECT_FALSE(g.Go([] {})) << "a stopped group starts nothing";
  EXPECT_FALSE(g.Start(Context::Background())) << "a stopped group stays stopped";
}

TEST(TaskGroupTest, StopBeforeStartAndParentEnd) {
  TaskGroup never;
  never.Stop();
  EXPECT_TRUE(never.Stopped());
  EXPECT_FALSE(never.Started()) << "a group stopped before its start never started";
  EXPECT_FALSE(never.Go([] {}));
  EXPECT_FALSE(never.Start(Context::Background()));

  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g;
  g.Start(parent);
  Chan<int> out(1);
  g.Go([&, ctx = g.ctx()] {
    ctx.Done().Wait();
    // The channel holds one value, so this send does not block the task.
    out.TrySend(1);
  });
  cancel();
  EXPECT_EQ(out.Recv(), 1) << "the group's context ends with its parent";
  g.Stop();
}

TEST(TaskGroupTest, ATaskMayCancelTheGroupAndStopStillJoins) {
  TaskGroup g;
  g.Cancel();  // before Start: nothing
  ASSERT_TRUE(g.Start(Context::Background()));
  EXPECT_TRUE(g.Started());
  EXPECT_FALSE(g.Stopped());
  std::atomic<bool> sawEnd{false};
  // Cancel from a task only ends the group's context; unlike Stop it does not join, so a task may
  // call it.
  g.Go([&] { g.Cancel(); });
  g.Go([&, ctx = g.ctx()] {
    ctx.Done().Wait();
    sawEnd = true;
  });
  g.ctx().Done().Wait();
  EXPECT_TRUE(g.ctx().Err().Is(Canceled()));
  g.Stop();
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(g.Started());
  EXPECT_TRUE(g.Stopped());
}

TEST(TaskGroupTest, ConcurrentStopsAllReturnAfterTheJoin) {
  TaskGroup g;
  g.Start(Context::Background());
  std::atomic<bool> taskEnded{false};
  // Unbuffered: Send returns only once the task is receiving. The task ignores the context, so
  // every Stop has to wait until this send lets it end.
  Chan<int> release(0);
  g.Go([&] {
    release.Recv();
    taskEnded = true;
  });
  std::vector<Task> stoppers;
  std::atomic<int> sawEnded{0};
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      g.Stop();
      if (taskEnded) sawEnded++;
    });
  }
  release.Send(1);
  for (auto& t : stoppers) t.Join();
  EXPECT_EQ(sawEnded, 4) << "no Stop may return before the task was joined";
}

TEST(TaskGroupTest, TasksMayStartTasksAndFinishedOnesAreReaped) {
  TaskGroup g;
  g.Start(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    g.Go([&] {
      ran++;
      // Tasks started from inside tasks while Stop runs may be refused, so only the 200 outer runs
      // are certain.
      g.Go([&] { ran++; });
    });
  }
  g.Stop();
  EXPECT_GE(ran, 200);
}

TEST(TaskGroupTest, TryGoTurnsARefusedThreadIntoAnError) {
  TaskGroup g;
  g.Start(Context::Background());
  std::atomic<int> ran{0};
  {
    // While this object lives, new threads cannot be made, so TryGo reports the failed start as an
    // error instead of running the task.
    testing::RefuseNewThreads refused;
    Result<bool> r = g.TryGo([&] { ran++; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to start a task: pthread_create: resource temporarily unavailable");
  }
  EXPECT_TRUE(*g.TryGo([&] { ran++; })) << "the group runs on";
  g.Stop();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(*g.TryGo([&] { ran++; })) << "a stopped group starts nothing, without error";
}

TEST(TaskGroupDeathTest, StopFromOwnTaskPanics) {
  EXPECT_DEATH(
      {
        TaskGroup g;
        g.Start(Context::Background());
        Chan<int> done(1);
        g.Go([&] {
          // Stop here would join the very thread that calls it.
          g.Stop();
          done.TrySend(1);
        });
        done.Recv();
      },
      "task group stopped from one of its own tasks");
}

}  // namespace
}  // namespace quorix::base
