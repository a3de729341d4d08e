#include "pkg/base/thread_count.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/time.h"

namespace quorix::base::testing {
namespace {

// The kernel's flag of a task that has begun to exit (PF_EXITING).
constexpr unsigned long kTaskExiting = 0x4;

// Whether the task's stat still reads and shows a thread that has not begun to exit. The flags
// are the ninth field; the second, the name in parentheses, may hold spaces and parentheses.
bool Running(const std::filesystem::path& task) {
  std::ifstream in(task / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;  // state, ppid, pgrp, session, tty, tpgid
  unsigned long flags = 0;
  return static_cast<bool>(fields >> flags) && (flags & kTaskExiting) == 0;
}

}  // namespace

size_t ThreadCount() {
  // Starting the timer thread starts a sanitizer's own thread too, when it is the first thread
  // made.
  static const bool started = [] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Hour);
    cancel();
    return true;
  }();
  (void)started;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += Running(e.path());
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
