#include "pkg/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/base/signal.h"

namespace quorix::base {
namespace {

// Two components' Close calls may reach the same Join at once: each returns after the thread
// ended, and the thread is joined once.
TEST(TaskTest, ConcurrentJoinsAllReturnAfterTheEnd) {
  for (int round = 0; round < 50; ++round) {
    Signal release = Signal::Make();
    std::atomic<bool> ended{false};
    Task t([&] {
      release.Wait();
      ended = true;
    });
    std::atomic<int> sawEnded{0};
    std::vector<Task> joiners;
    for (int i = 0; i < 3; ++i) {
      joiners.emplace_back([&] {
        t.Join();
        if (ended) sawEnded++;
      });
    }
    release.Close();
    for (auto& j : joiners) j.Join();
    EXPECT_EQ(sawEnded, 3);
    EXPECT_FALSE(t.Running());
  }
}

TEST(TaskTest, JoinOfATaskNeverStartedOrMovedFrom) {
  Task never;
  never.Join();
  EXPECT_FALSE(never.Running());
  Task a([] {});
  Task b(std::move(a));
  a.Join();  // NOLINT(bugprone-use-after-move): a moved-from task joins nothing
  b.Join();
  EXPECT_FALSE(b.Running());
}

TEST(TaskDeathTest, JoinFromItselfPanics) {
  EXPECT_DEATH(
      {
        Task* self = nullptr;
        Signal ready = Signal::Make();
        Task t([&] {
          ready.Wait();
          self->Join();
        });
        self = &t;
        ready.Close();
        t.Join();
      },
      "task joined from itself");
}

}  // namespace
}  // namespace quorix::base
