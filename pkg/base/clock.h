// Clocks and one-shot timers. The real clock waits on the steady clock and stamps with the wall
// clock; the fake clock advances only by hand, so time-driven behaviour is tested without
// sleeping.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/time.h"

namespace quorix::base {

// A one-shot timer that delivers its expiry time into a channel of capacity 1.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual Chan<Time> C() const = 0;
  // Disarms the timer and drops an expiry not yet received; true when it was armed.
  virtual bool Stop() = 0;
  // Stop, then arm again for d from now. An expiry of the earlier arming is never delivered.
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in the local zone.
  virtual Time Now() const = 0;
  // Time elapsed on a steady scale with an arbitrary origin: for measuring intervals.
  virtual Duration Monotonic() const = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // A channel that receives one value after d; the timer lives until it fires.
  virtual Chan<Time> After(Duration d) = 0;
};

// The process's real clock.
Clock& RealClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1767225600, 0));  // 2026-01-01T00:00:00Z
  ~FakeClock() override;

  Time Now() const override;
  Duration Monotonic() const override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  Chan<Time> After(Duration d) override;

  // Moves time forward, firing every timer that falls due, in order of expiry.
  void Advance(Duration d);
  // Number of armed timers.
  size_t PendingTimers() const;
  // Blocks (in real time, at most `timeout`) until at least n timers are armed; true if so.
  // Tests use it to know that a component has started waiting.
  bool WaitForTimers(size_t n, Duration timeout = 10 * Second) const;

  struct Core;  // shared with the timers

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorix::base
