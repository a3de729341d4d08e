// Wait events keyed by library handles: a task registers an event under a message, client or
// endpoint handle before it hands that handle to the library's loop thread, and the loop side
// wakes it by the same handle.
#pragma once

#include <map>
#include <memory>

#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"

namespace quorix::tqs_io::utils {

class WaitEvent {
 public:
  explicit WaitEvent(const void* key) : key_(key), signalled_(base::Signal::Make()) {}

  const void* key() const { return key_; }
  // Blocks until the event is set; at once when it is set already.
  void Wait() const { signalled_.Wait(); }
  // The one-shot signal, for waiting on several events at once (base::Select::OnSignal).
  const base::Signal& WaitChan() const { return signalled_; }
  bool IsSet() const { return signalled_.IsClosed(); }

 private:
  friend class WaitCluster;
  void Set() const { signalled_.Close(); }

  const void* key_;
  base::Signal signalled_;
};

class WaitCluster {
 public:
  // Registers an unset event under key. A second event under the same key panics with
  // "Wait event already exists".
  std::shared_ptr<WaitEvent> NewEvent(const void* key);
  // Removes the event of key and sets it. Panics with "Wait event not found" when there is
  // none and with "Wait event key mismatch" when the stored event belongs to another key.
  void Wakeup(const void* key);

 private:
  base::Mutex lock_;  // never held while an event is set
  std::map<const void*, std::shared_ptr<WaitEvent>> dir_ GUARDED_BY(lock_);
};

// Request messages and MDS client jobs, keyed by the message or client handle.
inline WaitCluster req_wait;
// Endpoint attach and close, keyed by the endpoint handle.
inline WaitCluster ep_wait;

}  // namespace quorix::tqs_io::utils
