// BackoffTimer: a one-shot timer whose wait grows with each start: 10ms, 20ms, 40ms, ... 5.12s,
// 10.24s, and 10s from then on. Reset starts the sequence again.
#pragma once

#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/signal.h"
#include "pkg/base/time.h"
#include "pkg/logging/logging.h"

namespace quorix::loop {

// Kept as a plain value inside its owner and used by one task at a time.
class BackoffTimer {
 public:
  explicit BackoffTimer(base::Clock& clock = base::RealClock());
  BackoffTimer(BackoffTimer&&) noexcept = default;
  BackoffTimer& operator=(BackoffTimer&&) noexcept = default;

  // Advances the wait to its next step and arms the timer with it (creating the timer the first
  // time, or after a Wait that ended by `done`). Logs "start" with the "timeout"; the log entry
  // is made anew with the parent fields of ctx.
  void Start(const base::Context& ctx);
  // Waits until the timer fires or `done` is closed, whichever comes first. When `done` wins the
  // timer is stopped, drained and forgotten. Must follow a Start.
  void Wait(const base::Signal& done);
  // Disarms the timer and drops an expiry not yet received; the timer object is kept.
  void Stop();
  // The next Start waits 10ms again. The timer is left alone.
  void Reset();
  // The timer's queue; a queue that is never ready while there is no timer.
  base::Chan<base::Time> Chan() const;

 private:
  base::Clock* clock_;
  std::unique_ptr<base::Timer> timer_;
  base::Duration duration_{0};
  logging::Entry log_;
};

}  // namespace quorix::loop
