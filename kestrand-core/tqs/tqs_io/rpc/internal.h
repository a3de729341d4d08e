// Helpers shared by the package's source files.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>

#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::rpc::detail {

// The coroutine bracket of a process for one scope.
class Bracket {
 public:
  explicit Bracket(tqs_process_t* proc) { tqs_move_to_coroutine(proc); }
  ~Bracket() { tqs_move_from_coroutine(); }
  Bracket(const Bracket&) = delete;
  Bracket& operator=(const Bracket&) = delete;
};

// True while the process's loop thread runs its loop.
inline bool LoopRuns(tqs_process_t* proc) {
  return proc != nullptr && __atomic_load_n(&proc->loop_entered, __ATOMIC_ACQUIRE) != 0;
}

// Drops the response a request message kept (library lock held).
void DropResponse(tqs_msg_t* msg);
// Keeps the response of a completed request one reference longer (loop thread).
void KeepResponse(tqs_msg_t* msg);

// Tasks that outlive the call that started them, owned by one component and joined by it.
class TaskSet {
 public:
  ~TaskSet() { JoinAll(); }
  // Starts fn in a task of its own; tasks that have finished are joined on the way.
  void Spawn(std::function<void()> fn);
  // Joins every task started so far.
  void JoinAll();

 private:
  struct Entry {
    base::Task task;
    std::atomic<bool> done{false};
  };
  base::Mutex mu_;
  std::list<std::unique_ptr<Entry>> tasks_ GUARDED_BY(mu_);
};

}  // namespace quorix::tqs_io::rpc::detail
