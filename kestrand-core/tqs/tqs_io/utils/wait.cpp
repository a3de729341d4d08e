/*
 * Keeps a map from a handle pointer to its wait event: NewEvent adds an entry under the lock, and
 * Wakeup removes it and sets the event, so every event is set at most once and its key can then be
 * used again.
 */
#include "kestrand-core/tqs/tqs_io/utils/wait.h"

#include "pkg/base/error.h"

namespace quorix::tqs_io::utils {

std::shared_ptr<WaitEvent> WaitCluster::NewEvent(const void* key) {
  auto ev = std::make_shared<WaitEvent>(key);
  base::MutexLock g(lock_);
  // emplace leaves the map unchanged when the key is present, which is the duplicate case.
  if (!dir_.emplace(key, ev).second) base::Panic("Wait event already exists");
  return ev;
}

void WaitCluster::Wakeup(const void* key) {
  std::shared_ptr<WaitEvent> ev;
  {
    base::MutexLock g(lock_);
    auto it = dir_.find(key);
    if (it == dir_.end()) base::Panic("Wait event not found");
    if (it->second->key() != key) base::Panic("Wait event key mismatch");
    ev = std::move(it->second);
    dir_.erase(it);
  }
  // The event is set after the lock is released, so waiters woken here never contend with the map
  // lock.
  ev->Set();
}

}  // namespace quorix::tqs_io::utils
