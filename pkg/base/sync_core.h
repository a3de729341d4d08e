// The shared core of channels, signals and select: one process-wide lock and per-wait parking.
//
// Every channel and signal operation runs under one lock (SyncMutex). A blocked operation
// parks a Waiter and registers one slot per source it waits on; whichever party makes one of
// those sources ready completes the operation on the waiter's behalf (still under the lock),
// records which slot fired and wakes it. One lock keeps the hand-over rules simple and free of
// lock-order cycles; the system's channel traffic is small. The state of channels, signals and
// waiters is declared GUARDED_BY(SyncMutex()), and what runs under the lock REQUIRES it.
#pragma once

#include "pkg/base/mutex.h"

namespace quorix::base::detail {

Mutex& SyncMutex();

struct Waiter {
  CondVar cv;
  int fired GUARDED_BY(SyncMutex()) = -1;  // index of the case that completed, -1 while waiting

  bool done() const REQUIRES(SyncMutex()) { return fired >= 0; }
  // Called by the party that completed case `index`.
  void Fire(int index) REQUIRES(SyncMutex()) {
    fired = index;
    cv.NotifyOne();
  }
};

// A slot is one waiter's interest in one source.
struct Slot {
  Waiter* waiter = nullptr;
  int index = -1;
};

}  // namespace quorix::base::detail
