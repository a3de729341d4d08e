#include "pkg/base/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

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
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(std::make_pair(deadline, id), std::move(fn));
    (void)it;
    index_.emplace(id, deadline);
    cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) {
      return false;
    }
    queue_.erase(std::make_pair(it->second, id));
    index_.erase(it);
    return true;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      SteadyTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      uint64_t id = first->first.second;
      std::function<void()> fn = std::move(first->second);
      queue_.erase(first);
      index_.erase(id);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, SteadyTime> index_;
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
