/*
 * Counts the processors this process may run on from its affinity mask, falls back to the hardware
 * count when needed, and never returns less than 1.
 */
#include "pkg/quorix/monitor/runtime/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorix::monitor::runtime {

int processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace quorix::monitor::runtime
