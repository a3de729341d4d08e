// A test helper: the number of threads of this process, before and after the code under test. It
// lives in the library base_testing, which only test programs link.
#pragma once

#include <cstddef>

namespace quorix::base::testing {

// The threads of this process now that have not begun to exit: the entries of /proc/self/task
// whose kernel flags lack the one of an exiting task. A joined thread is still listed for a
// moment (the kernel clears its thread id, which wakes the join, before it removes the thread
// from the list, and on a loaded machine that moment grows), but it was flagged before its id
// was cleared, so it never counts. The threads that a process starts once and keeps (the
// process-wide timer thread of timers and deadlines, and the thread a sanitizer's runtime starts
// with the first thread made) are started by the first call, so that they count before and after
// the code under test alike.
size_t ThreadCount();

// The threads of this process once those that are ending have left: one that has been let go but
// has not yet begun to exit (a detached thread on its way out) still counts. So this waits, at
// most 10 s, until no more than `expected` threads count, then returns the count: a thread that
// stays keeps it above `expected`, and the test that compares the two fails.
size_t SettledThreadCount(size_t expected);

}  // namespace quorix::base::testing
