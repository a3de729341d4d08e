// TaskGroup: the lifecycle of a component's tasks, written once.
//
// A component owns one TaskGroup. Start derives the group's context from the caller's; Go runs
// a function on a new task of the group; Stop cancels the group's context and joins every task
// exactly once. Start happens at most once: a group that was stopped stays stopped.
//
// Threads: every call is safe from any thread. Stop is idempotent and safe before Start;
// concurrent Stop calls all return after the tasks were joined. Stop blocks until every task of
// the group has returned, so it must not be called from one of them (that is a programming error
// and panics). Go may be called from the group's own tasks; after Stop has begun it starts
// nothing and returns false. Cancel may be called from anywhere, the group's own tasks included.
#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"

namespace quorix::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Starts the group under `parent`. False (and nothing changes) when the group was started or
  // stopped before.
  bool Start(const Context& parent) {
    MutexLock lk(mu_);
    if (state_ != kIdle) {
      return false;
    }
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    state_ = kRunning;
    started_ = true;
    return true;
  }

  // The group's context: ends when Stop is called or the parent ends. Before Start it is a
  // context that never ends.
  Context ctx() const {
    MutexLock lk(mu_);
    return ctx_;
  }

  // Start succeeded (the group may have been stopped since).
  bool Started() const {
    MutexLock lk(mu_);
    return started_;
  }
  // Stop has been called (before or after Start).
  bool Stopped() const {
    MutexLock lk(mu_);
    return state_ == kStopping || state_ == kStopped;
  }

  // Ends the group's context without waiting for the tasks: for a task that ends the group's
  // work by itself. Stop still joins them. Nothing before Start.
  void Cancel() {
    CancelFunc cancel;
    {
      MutexLock lk(mu_);
      cancel = cancel_;
    }
    if (cancel) {
      cancel();
    }
  }

  // Runs fn on a new task of the group. False (fn does not run) unless the group is running.
  // Tasks that have returned are joined here, so a long-lived group does not collect them.
  bool Go(std::function<void()> fn) {
    std::vector<std::unique_ptr<Member>> finished;
    {
      MutexLock lk(mu_);
      if (state_ != kRunning) {
        return false;
      }
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->done.IsClosed()) {
          finished.push_back(std::move(*it));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      auto m = std::make_unique<Member>();
      Signal done = m->done;
      m->task.Start([fn = std::move(fn), done] {
        fn();
        done.Close();
      });
      tasks_.push_back(std::move(m));
    }
    for (auto& m : finished) {
      m->task.Join();
    }
    return true;
  }

  // Go for work whose amount is not the component's to choose: a thread that the system refuses
  // to make is an error ("failed to start a task: pthread_create: <reason>") instead of an
  // exception that would end the process. False (and no error) unless the group is running.
  Result<bool> TryGo(std::function<void()> fn) {
    try {
      return Go(std::move(fn));
    } catch (const std::system_error& e) {
      return Fail(TaskStartError(e.code().value()));
    }
  }

  // Cancels the group's context and waits for every task. Once a Stop has joined the tasks,
  // later calls return at once.
  void Stop() {
    std::vector<Member*> tasks;
    CancelFunc cancel;
    Signal joined;
    bool joiner = false;
    {
      MutexLock lk(mu_);
      // Only a task that has not finished can be the caller: the id of a finished task's thread
      // may already belong to another thread (the caller's, too) before that task's Join resets it.
      for (const auto& m : tasks_) {
        if (!m->done.IsClosed() && m->task.Id() == std::this_thread::get_id()) {
          Panic("task group stopped from one of its own tasks");
        }
      }
      if (state_ != kStopping && state_ != kStopped) {
        joiner = true;
        state_ = kStopping;
        cancel = cancel_;
        // From now on Go adds nothing, so the list stays as it is until the join is over.
        for (auto& m : tasks_) {
          tasks.push_back(m.get());
        }
      }
      joined = joined_;
    }
    if (!joiner) {
      joined.Wait();
      return;
    }
    if (cancel) {
      cancel();
    }
    for (Member* m : tasks) {
      m->task.Join();
    }
    {
      MutexLock lk(mu_);
      state_ = kStopped;
      tasks_.clear();
    }
    joined.Close();
  }

 private:
  enum State { kIdle, kRunning, kStopping, kStopped };

  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = kIdle;
  bool started_ GUARDED_BY(mu_) = false;
  Context ctx_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);
  struct Member {
    Task task;
    Signal done = Signal::Make();  // closed when the task's function has returned
  };
  std::vector<std::unique_ptr<Member>> tasks_ GUARDED_BY(mu_);
  const Signal joined_ = Signal::Make();
};

}  // namespace quorix::base
