/*
 * One background thread runs callbacks at their steady-clock deadlines, earliest first. ScheduleAt
 * and CancelScheduled lock the service's mutex and change its TimerQueue; Run holds the same mutex
 * while it looks at the queue and sleeps until the earliest deadline or a wake-up. It lets go of
 * the lock only while a callback runs, so a callback may itself schedule or cancel. A callback
 * that Run has already popped can no longer be cancelled.
 */
#include "pkg/base/timer_service.h"

#include <optional>
#include <thread>

#include "pkg/base/mutex.h"
#include "pkg/base/timer_queue.h"

namespace quorix::base::detail {
namespace {

class TimerService {
 public:
  // thread_ is declared last, so the mutex, condition and queue are built before Run starts on the
  // new thread.
  TimerService() : thread_([this] { Run(); }) {}
  // Setting stopping_ under the lock and waking Run ends its loop; callbacks still queued then
  // never run.
  ~TimerService() {
    {
      MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }

  uint64_t ScheduleAt(SteadyTime deadline, std::function<void()> fn) {
    MutexLock lk(mu_);
    uint64_t id = queue_.Add(deadline, std::move(fn));
    // Run is woken so that it recomputes its wait when the new deadline comes before the one it
    // sleeps for.
    cv_.NotifyAll();
    return id;
  }

  bool Cancel(uint64_t id) {
    MutexLock lk(mu_);
    return queue_.Remove(id);
  }

 private:
  void Run() {
    MutexLock lk(mu_);
    while (!stopping_) {
      std::optional<SteadyTime> next = queue_.Next();
      if (!next) {
        cv_.Wait(mu_);
        continue;
      }
      auto due = queue_.PopDue(std::chrono::steady_clock::now());
      if (!due) {
        // After any wake, whether the deadline passed or something was added or cancelled, the
        // loop looks at the queue afresh.
        cv_.WaitUntil(mu_, *next);
        continue;
      }
      // The lock is released for the callback so that a callback calling ScheduleAt or Cancel does
      // not deadlock.
      lk.Unlock();
      due->second();
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  TimerQueue<SteadyTime, std::function<void()>> queue_ GUARDED_BY(mu_);
  std::thread thread_;
};

TimerService& Service() {
  // The service is never destroyed, so its thread is never joined at exit; it is created on first
  // use.
  static TimerService* s = new TimerService();  // lives for the whole process
  return *s;
}

}  // namespace

uint64_t ScheduleAt(SteadyTime deadline, std::function<void()> fn) {
  return Service().ScheduleAt(deadline, std::move(fn));
}

bool CancelScheduled(uint64_t id) { return Service().Cancel(id); }

}  // namespace quorix::base::detail
