// Signal subscriptions that call a handler on a task of their own.
//
// New subscribes a handler to a list of signals. Each subscription has one task that calls the
// handler with one signal at a time, so a handler never runs concurrently with itself, and a
// queue that holds one undelivered signal: signals that arrive while it is full are dropped.
// Uninstall ends the subscription; once no subscription wants a signal any more, the signal
// gets its default action again.
//
// Signals are caught by a process-wide dispatcher: a signal action that only writes the signal's
// number to a pipe, and one thread that reads the pipe and offers the signal to every
// subscription of it. The dispatcher thread runs while at least one subscription exists. The
// signals must not be blocked in every thread: the dispatcher thread unblocks them for itself,
// but while no subscription exists a blocked signal stays pending instead of taking its default
// action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"

namespace quorix::sighandler {

using Handler = std::function<void(int signo)>;

class Sighandler {
 public:
  // Uninstalls when that has not been done yet.
  ~Sighandler();
  Sighandler(const Sighandler&) = delete;
  Sighandler& operator=(const Sighandler&) = delete;

  // Ends the subscription and returns when the handler's task has ended: the handler is not
  // called again. A signal pending at that moment may or may not be handled first. Must not be
  // called from the handler itself.
  void Uninstall();

 private:
  friend std::unique_ptr<Sighandler> New(Handler handler, std::vector<int> signals);
  Sighandler() = default;

  base::Signal donech_;     // closed: the request to stop
  base::Signal stoppedch_;  // closed by the task when it has ended
  base::Task task_;
};

// A running handler for the signals (numbers such as SIGTERM). A signal that cannot be caught
// (SIGKILL, SIGSTOP, an invalid number) is a programming error.
std::unique_ptr<Sighandler> New(Handler handler, std::vector<int> signals);

namespace detail {
// The process-wide dispatcher. Subscription ids come from NewSubscriptionId; unsubscribing an id
// that is not subscribed does nothing.
uint64_t NewSubscriptionId();
void Subscribe(uint64_t id, const std::vector<int>& signals, const base::Chan<int>& queue);
void Unsubscribe(uint64_t id);
}  // namespace detail

}  // namespace quorix::sighandler
