#include "pkg/base/timer_service.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/timer_queue.h"

namespace quorix::base::detail {
namespace {

class TimerService {
 public:
  TimerService() : thread_([this] { Run(); }) {}
  ~TimerService() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t ScheduleAt(SteadyTime deadline, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = queue_.Add(deadline, std::move(fn));
    cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard lk(mu_);
    return queue_.Remove(id);
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      std::optional<SteadyTime> next = queue_.Next();
      if (!next) {
        cv_.wait(lk);
        continue;
      }
      auto due = queue_.PopDue(std::chrono::steady_clock::now());
      if (!due) {
        cv_.wait_until(lk, *next);
        continue;
      }
      lk.unlock();
      due->second();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerQueue<SteadyTime, std::function<void()>> queue_;
  std::thread thread_;
};

TimerService& Service() {
  static TimerService* s = new TimerService();  // lives for the whole process
  return *s;
}

}  // namespace

uint64_t ScheduleAt(SteadyTime deadline, std::function<void()> fn) {
  return Service().ScheduleAt(deadline, std::move(fn));
}

bool CancelScheduled(uint64_t id) { return Service().Cancel(id); }

}  // namespace quorix::base::detail
