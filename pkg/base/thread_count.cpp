#include "pkg/base/thread_count.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/time.h"

namespace quorix::base::testing {

size_t ThreadCount() {
  // Starting the timer thread starts a sanitizer's own thread too, when it is the first thread
  // made. No thread is joined here: a joined one could still be listed when the count is taken.
  static const bool started = [] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Hour);
    cancel();
    return true;
  }();
  (void)started;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t SettledThreadCount(size_t expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = ThreadCount();
  while (n > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  return n;
}

}  // namespace quorix::base::testing
