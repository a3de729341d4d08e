// The watchdog fences the node when the node has lost the key-value store.
//
// Two tasks. The prober queries the store's cluster status: about every WATCHDOG_TIMEOUT / 3 while
// the store answers (each answer resets the fencer), and after a failed query again after a
// growing back-off (10ms, doubling up to 10s). The fencer runs the "fence" scripts with
// EVENT=FENCE when no answer has reset it for WATCHDOG_TIMEOUT seconds, retrying every
// WATCHDOG_TIMEOUT while they fail; once fenced, the next answer starts a grace period of 10 s
// after which it runs the "fence" scripts with EVENT=UNFENCE. A WATCHDOG_TIMEOUT of 0 switches
// fencing off. Both tasks follow changes of WATCHDOG_TIMEOUT from the global configuration monitor;
// a change takes effect at the task's next pass.
#pragma once

#include <memory>
#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::watchdog {

// The wait between the store's return and the unfence scripts.
inline constexpr base::Duration UnfenceGracePeriod = 10 * base::Second;

class Watchdog {
 public:
  // An idle watchdog; all four outlive it.
  Watchdog(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon,
           base::Clock& clock, scripting::Interface& scripts);
  // Stops the watchdog.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the prober (which starts the fencer) under ctx. Called once.
  void Start(const base::Context& ctx);
  // Cancels the watchdog and waits for both tasks; a running script is killed. Idempotent, safe
  // before Start.
  void Stop();

 private:
  void spin(const base::Context& ctx);
  // After each answer of the store: resets the fencer and waits T/3 (or, with T = 0, only for a
  // change of T); true when the watchdog's context has ended.
  bool probeAction(const base::Context& ctx, const base::Chan<bool>& reset,
                   base::Chan<config::global::Event>& changes, base::Duration& timeout);
  void fencer(const base::Context& ctx, const base::Chan<bool>& reset);
  // The grace period and the unfence; false when the watchdog's context ended during it.
  bool unfence(const base::Context& ctx, bool& fenced);
  base::Error runFence(const base::Context& ctx, const char* event);
  // Subscribes to WATCHDOG_TIMEOUT, then reads it, so that no change falls between the two.
  base::Chan<config::global::Event> subscribe(base::Duration& timeout);
  // The new time-out of a change (true), or nothing to take from it.
  bool timeoutOf(const std::optional<config::global::Event>& ev, base::Duration& timeout) const;

  const std::shared_ptr<keyvalue::Interface> client_;
  config::global::Monitor& confMon_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  logging::Entry log_;
  base::TaskGroup group_;
};

// A watchdog with the real clock and the default script runner.
std::unique_ptr<Watchdog> New(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon);
std::unique_ptr<Watchdog> NewWithClockAndScripts(std::shared_ptr<keyvalue::Interface> client,
                                                 config::global::Monitor& conf_mon, base::Clock& clock,
                                                 scripting::Interface& scripts);

}  // namespace quorix::monitor::watchdog
