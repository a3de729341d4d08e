// The builder of the HA master loop. The active loop owns one: it sets the client bound to the
// local metadata server and the shared heartbeat watcher of all nodes; the master loop's guard
// calls Build for every start and restart. A loop already built keeps what it was made with.
#pragma once

#include <memory>

#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/loop/loop.h"

namespace quorix::monitor::master {

class MasterLoopBuilder : public loop::Builder {
 public:
  // Both may be called from any task; they take effect at the next Build.
  virtual void SetClient(std::shared_ptr<keyvalue::Interface> client) = 0;
  virtual void SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> watcher) = 0;
};

// The builder of the real master loop (with the default script runner). Tests that run the
// daemon shorten its crash-handling retries with QUORIX_TEST_CRASH_RETRY_DIVISOR (see the .cpp).
std::unique_ptr<MasterLoopBuilder> NewMasterLoopBuilder();

}  // namespace quorix::monitor::master
