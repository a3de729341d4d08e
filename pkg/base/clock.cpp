/*
 * Timers and clocks built on one scheduling scheme. Each ScheduledTimer keeps its state in a
 * shared TimerState and asks a schedule function to call FireIf later with the generation it
 * armed. The real clock schedules on the process timer service; the fake clock schedules on a
 * queue in its shared Core that only Advance drains. Stop and Reset bump the generation and empty
 * the channel, so a late callback of an earlier arming finds a stale generation and does nothing.
 * Callbacks hold shared handles, so they stay valid after the timer object or the FakeClock is
 * gone.
 */
#include "pkg/base/clock.h"

#include <functional>

#include "pkg/base/mutex.h"
#include "pkg/base/timer_queue.h"
#include "pkg/base/timer_service.h"

namespace quorix::base {
namespace {

// The state of one timer: which arming is current and where its expiry goes.
struct TimerState {
  Mutex mu;
  const Chan<Time> ch{1};
  // Incremented on every arming and every disarming; a fire callback carries the value that was
  // current when it was armed.
  uint64_t gen GUARDED_BY(mu) = 0;
  bool armed GUARDED_BY(mu) = false;
  uint64_t sched_id GUARDED_BY(mu) = 0;  // id with the scheduler of the current arming

  void FireIf(uint64_t g, const Time& now) {
    MutexLock lk(mu);
    if (!armed || g != gen) {
      return;
    }
    armed = false;
    sched_id = 0;
    // TrySend never waits; the channel is drained on every disarm, so its one slot is free for
    // this arming's value.
    ch.TrySend(now);
  }
};

// Disarm under the state's lock; returns the scheduler id to cancel (0 for none).
uint64_t DisarmLocked(TimerState& s, bool* was_armed) REQUIRES(s.mu) {
  *was_armed = s.armed;
  s.armed = false;
  ++s.gen;
  uint64_t id = s.sched_id;
  s.sched_id = 0;
  // Drops an expiry that fired but was not yet received, so a Reset never delivers the earlier
  // arming's value.
  s.ch.TryRecv();
  return id;
}

// A timer armed through a scheduler: the real clock's timer service or a fake clock.
class ScheduledTimer : public Timer {
 public:
  // schedule(d, fire) arranges fire(now) after d and returns an id for cancel(id).
  using ScheduleFn = std::function<uint64_t(Duration, std::function<void(const Time&)>)>;
  using CancelFn = std::function<void(uint64_t)>;

  ScheduledTimer(ScheduleFn schedule, CancelFn cancel, Duration d)
      : schedule_(std::move(schedule)), cancel_(std::move(cancel)), s_(std::make_shared<TimerState>()) {
    // The timer is armed as soon as it is created.
    Arm(d);
  }
  ~ScheduledTimer() override { Stop(); }

  Chan<Time> C() const override { return s_->ch; }

  bool Stop() override {
    bool was = false;
    // cancel_ runs with the timer's lock held, so the scheduler's lock is taken inside the timer's
    // lock, as in Arm.
    MutexLock lk(s_->mu);
    uint64_t id = DisarmLocked(*s_, &was);
    if (id != 0) {
      cancel_(id);
    }
    return was;
  }

  void Reset(Duration d) override {
    // Stop bumps the generation and drains the channel before the new arming, so a late callback
    // of the old arming is ignored.
    Stop();
    Arm(d);
  }

 private:
  void Arm(Duration d) {
    MutexLock lk(s_->mu);
    s_->armed = true;
    uint64_t g = ++s_->gen;
    // The callback holds the state by shared pointer, so it may run after the timer object is
    // destroyed; g ensures only this arming can fire.
    std::shared_ptr<TimerState> s = s_;
    s_->sched_id = schedule_(d, [s, g](const Time& now) { s->FireIf(g, now); });
  }

  ScheduleFn schedule_;
  CancelFn cancel_;
  std::shared_ptr<TimerState> s_;
};

class RealClockImpl : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  Duration Monotonic() const override {
    // steady_clock has an unspecified epoch, so only differences between these values mean
    // anything.
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::unique_ptr<Timer> NewTimer(Duration d) override {
    return std::make_unique<ScheduledTimer>(
        [](Duration after, std::function<void(const Time&)> fire) {
          // The wait is measured on the steady clock, so wall-clock changes do not move it; the
          // value delivered is the wall time at firing.
          return detail::ScheduleAt(std::chrono::steady_clock::now() + after,
                                    [fire = std::move(fire)] { fire(Time::Now()); });
        },
        [](uint64_t id) { detail::CancelScheduled(id); }, d);
  }
  Chan<Time> After(Duration d) override {
    Chan<Time> ch(1);
    // This timer is never cancelled; the callback's own handle keeps the channel alive until it
    // fires.
    detail::ScheduleAt(std::chrono::steady_clock::now() + d, [ch] { ch.TrySend(Time::Now()); });
    return ch;
  }
};

}  // namespace

Clock& RealClock() {
  // Allocated and never deleted, so the clock stays usable during static destruction.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

// ---- FakeClock ----

struct FakeClock::Core {
  mutable Mutex mu;
  mutable CondVar cv;  // signalled when timers are armed
  Time start;  // set before the clock is shared
  Duration elapsed GUARDED_BY(mu){0};
  // By time elapsed.
  detail::TimerQueue<Duration, std::function<void(const Time&)>> timers GUARDED_BY(mu);

  uint64_t Schedule(Duration d, std::function<void(const Time&)> fn) {
    MutexLock lk(mu);
    // Negative durations are clamped: a timer for -5 ms set when elapsed is 100 ms is due at 100
    // ms.
    Duration at = elapsed + (d > Duration::zero() ? d : Duration::zero());
    uint64_t id = timers.Add(at, std::move(fn));
    // Wakes WaitForTimers callers so they recount the armed timers.
    cv.NotifyAll();
    return id;
  }

  void Cancel(uint64_t id) {
    MutexLock lk(mu);
    timers.Remove(id);
  }
};

FakeClock::FakeClock(Time start) : core_(std::make_shared<Core>()) { core_->start = start; }

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  MutexLock lk(core_->mu);
  return core_->start.Add(core_->elapsed);
}

Duration FakeClock::Monotonic() const {
  MutexLock lk(core_->mu);
  return core_->elapsed;
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  std::shared_ptr<Core> core = core_;
  return std::make_unique<ScheduledTimer>(
      [core](Duration after, std::function<void(const Time&)> fire) {
        return core->Schedule(after, std::move(fire));
      },
      [core](uint64_t id) { core->Cancel(id); }, d);
}

Chan<Time> FakeClock::After(Duration d) {
  Chan<Time> ch(1);
  core_->Schedule(d, [ch](const Time& now) { ch.TrySend(now); });
  return ch;
}

void FakeClock::Advance(Duration d) {
  Duration target;
  {
    MutexLock lk(core_->mu);
    // The target is fixed on entry; timers armed by callbacks during this call still fire here if
    // PopDue finds them due by it.
    target = core_->elapsed + d;
  }
  for (;;) {
    std::function<void(const Time&)> fn;
    Time now;
    {
      MutexLock lk(core_->mu);
      auto due = core_->timers.PopDue(target);
      if (!due) {
        core_->elapsed = target;
        return;
      }
      // Time jumps to each timer's expiry before it fires. With timers at 10 ms and 30 ms,
      // Advance(1 h) from 10 ms fires the second timer stamped start + 30 ms, then sets elapsed to
      // 1 h 10 ms.
      core_->elapsed = due->first;
      now = core_->start.Add(core_->elapsed);
      fn = std::move(due->second);
    }
    // Run without the lock, because the callback takes the timer's lock and may arm new timers
    // through Schedule.
    fn(now);
  }
}

size_t FakeClock::PendingTimers() const {
  MutexLock lk(core_->mu);
  return core_->timers.size();
}

bool FakeClock::WaitForTimers(size_t n, Duration timeout) const {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lk(core_->mu);
  // Loops until enough timers are armed or the wait reports the deadline passed; the count is
  // checked again after, so a timer armed at the last moment still counts.
  while (core_->timers.size() < n && core_->cv.WaitUntil(core_->mu, deadline)) {
  }
  return core_->timers.size() >= n;
}

}  // namespace quorix::base
