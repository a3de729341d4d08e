// Signal: an event that is closed once and can be waited for by many.
#pragma once

#include <list>
#include <memory>

#include "pkg/base/sync_core.h"
#include "pkg/base/time.h"

namespace quorix::base {

class Select;

namespace detail {
struct SignalState {
  bool closed GUARDED_BY(SyncMutex()) = false;
  std::list<Slot> waiters GUARDED_BY(SyncMutex());
};
}  // namespace detail

// A handle; copies share the event. A default-constructed (null) Signal never closes.
class Signal {
 public:
  Signal() = default;
  static Signal Make() { return Signal(std::make_shared<detail::SignalState>()); }

  bool IsNull() const { return s_ == nullptr; }
  // Closes the signal; closing again does nothing. Returns true for the call that closed it.
  bool Close() const;
  bool IsClosed() const;
  // Blocks until closed (forever for a null signal).
  void Wait() const;
  // Blocks until closed or the time has passed; true when closed.
  bool WaitFor(Duration d) const;

  bool operator==(const Signal& o) const { return s_ == o.s_; }

 private:
  friend class Select;
  explicit Signal(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SignalState> s_;
};

}  // namespace quorix::base
