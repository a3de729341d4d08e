// The resource syncer tells the master from time to time which resources this node's "enumerate"
// scripts list: it writes a "resource_list" message into the node's outbox, first after a random
// delay of 1 to 10 whole minutes, then every period plus a random 0 to 9 whole minutes. Each list
// carries the generation of the cluster state that the syncer read before it ran the scripts, so
// that the master leaves alone what changed on the node after it. A report that fails is not
// retried before the next delay.
//
// The syncer runs while the node's own storage client has a live heartbeat and the global
// parameter RESOURCE_SYNC_PERIOD (seconds) is not 0; RunControl keeps one syncer exactly while
// the parameter is not 0 and passes its changes on. The random delays come from the process-wide
// generator of random.h.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::resource_syncer {

// The unit of the random delays.
inline constexpr base::Duration InitialDelay = base::Minute;
// The number of possible random minutes (0 to 9).
inline constexpr int64_t PeriodicSpread = 10;

class S {
 public:
  // Starts a syncer under ctx with the given base period (which should not be 0; the control
  // makes none then). The client and the script runner outlive it.
  S(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, base::Duration period,
    base::Clock& clock, scripting::Interface& scripts);
  // Stops the syncer.
  ~S();
  S(const S&) = delete;
  S& operator=(const S&) = delete;

  // Cancels the syncer and waits for its task; a running report is abandoned. Idempotent; never
  // from the syncer's task.
  void Stop();
  // Replaces the base period; the wait in progress keeps its length, the next one uses the new
  // period. Safe from any task.
  void SetPeriod(base::Duration period);

 private:
  void run(const base::Context& ctx);
  void report(const base::Context& ctx);
  // False when the context ended before the delay passed.
  bool wait(const base::Context& ctx, base::Duration delay, const char* msg);

  const std::shared_ptr<keyvalue::Interface> client_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  base::Mutex periodLock_;
  base::Duration period_ GUARDED_BY(periodLock_);
  base::TaskGroup group_;
  logging::Entry log_;
};

// A running syncer with the real clock and the default script runner.
std::unique_ptr<S> New(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                       base::Duration period);
std::unique_ptr<S> NewWithClockAndScripts(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                                          base::Duration period, base::Clock& clock,
                                          scripting::Interface& scripts);

// The syncer's control: until ctx ends, keeps one syncer exactly while RESOURCE_SYNC_PERIOD is
// not 0, makes a new one when the period turns from 0 to another value, stops it when the period
// turns 0, and passes every other change to it. It subscribes to the parameter before it reads
// it, so no change is missed. Returns when ctx has ended, after stopping its syncer and giving
// its subscription back.
void RunControl(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                config::global::Monitor& conf_mon, base::Clock& clock = base::RealClock(),
                scripting::Interface& scripts = scripting::Default());

}  // namespace quorix::monitor::resource_syncer
