// The watchdog fences the node when the node has lost the key-value store.
//
// Two tasks. The prober queries the store's cluster status: about every WATCHDOG_TIMEOUT / 3 while
// the store answers, and after a failed query again after a growing back-off (10ms, doubling up to
// 10s). It tells the fencer, in order, of every answer (which resets it) and of the first failed
// query after an answer (the store is lost again). The fencer runs the "fence" scripts with
// EVENT=FENCE when no answer has reset it for WATCHDOG_TIMEOUT seconds, retrying every
// WATCHDOG_TIMEOUT while they fail. Once fenced, the next answer starts a grace period of 10 s;
// when the store has answered throughout it, the fencer runs the "fence" scripts with
// EVENT=UNFENCE. A store lost again during the grace period ends it without an unfence, and the
// next answer starts a new one: a store that comes and goes never unfences a node that is cut off.
// A WATCHDOG_TIMEOUT of 0 switches fencing off. Both tasks follow changes of WATCHDOG_TIMEOUT from
// the global configuration monitor; a change takes effect at the task's next pass.
//
// With a state file the fencer's state outlives the watchdog, so that fencing holds across
// restarts of the idle loop and of the daemon (which end the watchdog whenever the store's
// outage ends them): a watchdog that stops keeps in the file whether the node is fenced, the
// time-out in force and, when its fencer is armed, the moment at which it would fence; the next
// watchdog starts from there.
// A node fenced by an earlier watchdog is unfenced by the next one once the store answers again;
// a pending moment is kept (though never sooner than a third of the time-out after the start,
// the time a first probe has to reset it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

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

  // Keeps the fencer's state in the file at path (its directory is made with mode 0700 when
  // missing). With useSavedTimeout, a time-out kept there stands for WATCHDOG_TIMEOUT until the
  // monitor reports a change: for a watchdog that runs while the monitor cannot read the store.
  // Before Start; without it the watchdog keeps nothing.
  void SetStateFile(std::string path, bool useSavedTimeout = false);

  // Starts the prober (which starts the fencer) under ctx. Reads the state file first. Called
  // once.
  void Start(const base::Context& ctx);
  // Cancels the watchdog and waits for both tasks, then saves the fencer's state; a running script
  // is killed. Idempotent, safe before Start.
  void Stop();

 private:
  // The prober. `probes` (capacity 1, read by the fencer) carries true for an answer of the store
  // and false for the first failed query after an answer; the prober waits while it is full.
  void spin(const base::Context& ctx);
  // After each answer of the store: tells the fencer and waits T/3 (or, with T = 0, only for a
  // change of T); true when the watchdog's context has ended.
  bool probeAction(const base::Context& ctx, const base::Chan<bool>& probes,
                   base::Chan<config::global::Event>& changes, base::Duration& timeout);
  void fencer(const base::Context& ctx, const base::Chan<bool>& probes);
  // The grace period and the unfence, which follows only when no query failed during it; false
  // when the watchdog's context ended during it.
  bool unfence(const base::Context& ctx, const base::Chan<bool>& probes);
  base::Error runFence(const base::Context& ctx, const char* event);
  // Subscribes to WATCHDOG_TIMEOUT, then reads it, so that no change falls between the two.
  base::Chan<config::global::Event> subscribe(base::Duration& timeout);
  // The new time-out of a change (true), or nothing to take from it.
  bool timeoutOf(const std::optional<config::global::Event>& ev, base::Duration& timeout) const;
  // The fencer's next wait: the time-out, or the rest of a restored pending moment.
  base::Duration nextWait(base::Duration timeout) const;
  void loadState();
  // Writes fenced_ and deadline_ into the state file (a failure is logged).
  void saveState();

  const std::shared_ptr<keyvalue::Interface> client_;
  config::global::Monitor& confMon_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  logging::Entry log_;
  std::string statePath_;

  // The fencer's state: set by Start before the tasks exist, then the fencer's own; Stop reads
  // it after the tasks have ended.
  bool fenced_ = false;
  // The steady-clock moment (Monotonic) at which the armed fencer fences; none while it is not
  // armed.
  std::optional<base::Duration> deadline_;
  // A pending moment restored from the state file, used until the first reset or fence.
  std::optional<base::Duration> restored_;
  // The fencer's time-out (the one in force when it is saved).
  std::optional<base::Duration> timeout_;
  bool useSavedTimeout_ = false;
  std::optional<base::Duration> savedTimeout_;  // read by both tasks; set before they exist

  std::atomic<bool> started_{false};
  std::atomic<bool> saved_{false};
  base::TaskGroup group_;
};

// A watchdog with the real clock and the default script runner.
std::unique_ptr<Watchdog> New(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon);
std::unique_ptr<Watchdog> NewWithClockAndScripts(std::shared_ptr<keyvalue::Interface> client,
                                                 config::global::Monitor& conf_mon, base::Clock& clock,
                                                 scripting::Interface& scripts);

}  // namespace quorix::monitor::watchdog
