#include "pkg/base/thread_count.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quorix::base::testing {
namespace {

// A thread that has been let go but is still listed counts until it has left; the settled count
// waits for that, where the count of the moment still has it.
TEST(ThreadCountTest, SettledCountWaitsForAThreadThatIsEnding) {
  const size_t before = ThreadCount();
  std::promise<void> go;
  std::thread([ready = go.get_future()] {
    ready.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }).detach();
  EXPECT_EQ(ThreadCount(), before + 1);
  go.set_value();
  EXPECT_EQ(SettledThreadCount(before), before);
}

}  // namespace
}  // namespace quorix::base::testing
