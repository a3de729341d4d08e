// WorkQueue: jobs run in arrival order on at most a fixed number of tasks.
//
// For work that outside input can multiply: however many jobs come, no more than `limit` of them
// run at once and no more than `limit` threads exist for them; the others wait in the queue, in
// the order in which they came, and none is dropped while the queue is open. A task is started
// only when a job waits and fewer than `limit` tasks run; it runs queued jobs one after another
// and ends when the queue is empty, so an idle queue holds no thread.
//
// The tasks belong to the given task group: its Stop joins them, and a job that needs to know of
// the group's end looks at the group's context. The queue must outlive the group's tasks (declare
// it before the group in the owner, or stop the group first).
//
// A job that throws has failed: the queue hands the error ("job failed: <reason>") to the
// owner's `failed` function on the job's task and goes on with the next job.
//
// Threads: Submit and Close are safe from any thread, the queue's own jobs included; neither
// waits for a job. Jobs are destroyed outside the queue's lock.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"

namespace quorix::base {

class WorkQueue {
 public:
  // REQUIRES: limit > 0, failed set.
  WorkQueue(TaskGroup& group, int limit, std::function<void(Error)> failed)
      : group_(group), limit_(limit), failed_(std::move(failed)) {
    if (limit <= 0) {
      Panic("work queue without tasks");
    }
    if (!failed_) {
      Panic("work queue without a receiver of failed jobs");
    }
  }
  ~WorkQueue() { Close(); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the job, and starts a task for it when fewer than the limit run. The error of a task
  // that the system refused to make (TryGo); the job then stays queued, for the tasks that run or
  // the next Submit. A job submitted after Close, or while the group does not run, is destroyed
  // without running (by Close, at the latest).
  Error Submit(std::function<void()> job) {
    {
      MutexLock lk(mu_);
      if (closed_) {
        lk.Unlock();
        return {};  // job is destroyed here, outside the lock
      }
      queue_.push_back(std::move(job));
      if (running_ >= limit_) {
        return {};
      }
      ++running_;
    }
    Result<bool> started = group_.TryGo([this] { run(); });
    if (started && *started) {
      return {};
    }
    MutexLock lk(mu_);
    --running_;
    return started ? Error() : started.error();
  }

  // Destroys the queued jobs without running them and refuses later ones; the running jobs go on.
  // Idempotent.
  void Close() {
    std::deque<std::function<void()>> dropped;
    MutexLock lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
    // `dropped` goes out of scope after the lock guard: declared first, destroyed last.
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lk(mu_);
        if (queue_.empty()) {
          --running_;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (Error err = runJob(job)) {
        failed_(err);
      }
    }
  }

  static Error runJob(const std::function<void()>& job) {
    try {
      job();
      return {};
    } catch (const std::system_error& e) {
      const std::error_category& cat = e.code().category();
      if (cat == std::generic_category() || cat == std::system_category()) {
        return NewError("job failed: " + ErrnoText(e.code().value()));
      }
      return NewError(std::string("job failed: ") + e.what());
    } catch (const std::exception& e) {
      return NewError(std::string("job failed: ") + e.what());
    } catch (...) {
      return NewError("job failed: unknown exception");
    }
  }

  TaskGroup& group_;
  const int limit_;
  const std::function<void(Error)> failed_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;  // tasks started and not ended
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorix::base
