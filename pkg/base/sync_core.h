// The shared core of channels, signals and select: one process-wide lock and per-wait parking.
//
// Every channel and signal operation runs under one lock (SyncMutex). A blocked operation
// parks a Waiter and registers one slot per source it waits on; whichever party makes one of
// those sources ready completes the operation on the waiter's behalf (still under the lock),
// records which slot fired and wakes it. One lock keeps the hand-over rules simple and free of
// lock-order cycles; the system's channel traffic is small.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quorix::base::detail {

std::mutex& SyncMutex();

struct Waiter {
  std::condition_variable cv;
  int fired = -1;  // index of the case that completed, -1 while waiting

  bool done() const { return fired >= 0; }
  // Called under SyncMutex by the party that completed case `index`.
  void Fire(int index) {
    fired = index;
    cv.notify_one();
  }
};

// A slot is one waiter's interest in one source.
struct Slot {
  Waiter* waiter = nullptr;
  int index = -1;
};

}  // namespace quorix::base::detail
