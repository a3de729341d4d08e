#include "pkg/base/task.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/refuse_threads.h"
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

// Waits (at most 10 s) until the thread with the kernel id that `tid` gets sleeps in the kernel:
// the threads of these tests sleep only where they wait for a lock.
bool WaitUntilAsleep(const std::atomic<pid_t>& tid) {
  for (int i = 0; i < 10000; ++i) {
    if (tid != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string stat;
      std::getline(in, stat);
      const size_t end = stat.rfind(')');
      if (end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'S' || stat[end + 2] == 'D')) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Once a join has joined the task's thread, a new thread may get that thread's id before the join
// is over (the C library hands a joined thread's stack, and with it its id, to the next thread
// made). That thread's own join of the task waits for the first one to finish; it does not take
// itself for the task.
TEST(TaskTest, JoinFromANewThreadWithTheEndedThreadsId) {
  Task t([] {});
  const std::thread::id ended = t.Id();
  std::thread second;
  std::atomic<pid_t> secondTid{0};
  bool sameId = false;
  {
    testing::OnThreadJoined joined([&] {
      if (second.joinable()) return;  // only the join of the task's thread
      second = std::thread([&] {
        secondTid = ::gettid();
        t.Join();
      });
      sameId = second.get_id() == ended;
      EXPECT_TRUE(WaitUntilAsleep(secondTid)) << "the second join waits for the first";
    });
    t.Join();
  }
  second.join();
  EXPECT_FALSE(t.Running());
  // Whether the case arose here (it does with the C library's stack cache).
  RecordProperty("new_thread_had_the_ended_threads_id", sameId ? "yes" : "no");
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
