#include "pkg/quorix/monitor/watchdog/watchdog.h"

#include <optional>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/keyvalue/client/client.h"

namespace quorix::monitor::watchdog {

using config::global::ParamWatchdogTimeout;

Watchdog::Watchdog(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon,
                   base::Clock& clock, scripting::Interface& scripts)
    : client_(std::move(client)),
      confMon_(conf_mon),
      clock_(clock),
      scripts_(scripts),
      log_(logging::NewComponent("watchdog", this)) {}

Watchdog::~Watchdog() { Stop(); }

std::unique_ptr<Watchdog> New(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon) {
  return NewWithClockAndScripts(std::move(client), conf_mon, base::RealClock(), scripting::Default());
}

std::unique_ptr<Watchdog> NewWithClockAndScripts(std::shared_ptr<keyvalue::Interface> client,
                                                 config::global::Monitor& conf_mon, base::Clock& clock,
                                                 scripting::Interface& scripts) {
  return std::make_unique<Watchdog>(std::move(client), conf_mon, clock, scripts);
}

void Watchdog::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (!group_.Start(logging::NewChildContext(ctx, log_))) {
    log_.Panic("watchdog started twice");
  }
  log_.Debug("start");
  group_.Go([this, wctx = group_.ctx()] {
    spin(wctx);
    log_.Debug("stop");
  });
}

void Watchdog::Stop() { group_.Stop(); }

base::Chan<config::global::Event> Watchdog::subscribe(base::Duration& timeout) {
  base::Chan<config::global::Event> sub = confMon_.Subscribe({ParamWatchdogTimeout});
  timeout = confMon_.Value(ParamWatchdogTimeout).Seconds();
  return sub;
}

bool Watchdog::timeoutOf(const std::optional<config::global::Event>& ev, base::Duration& timeout) const {
  if (!ev) {
    return false;
  }
  auto it = ev->find(ParamWatchdogTimeout);
  if (it == ev->end() || it->second.IsEmpty()) {
    return false;
  }
  timeout = it->second.Seconds();
  log_.WithField("timeout", timeout).Debug("set timeout");
  return true;
}

void Watchdog::spin(const base::Context& ctx) {
  base::Chan<bool> reset(1);
  group_.Go([this, ctx, reset] { fencer(ctx, reset); });

  base::Duration timeout{0};
  const base::Chan<config::global::Event> sub = subscribe(timeout);
  base::Chan<config::global::Event> changes = sub;
  // Returns only when the context has ended; any probe failure is retried after the back-off.
  base::Error err = keyvalue::client::WhileKvstoreAvailable(
      ctx, *client_, [&] { return probeAction(ctx, reset, changes, timeout); }, clock_);
  (void)err;  // the context's own error: the watchdog is stopping
  confMon_.Unsubscribe(sub);
}

bool Watchdog::probeAction(const base::Context& ctx, const base::Chan<bool>& reset,
                           base::Chan<config::global::Event>& changes, base::Duration& timeout) {
  if (!reset.Send(ctx, true)) {
    return true;
  }
  std::unique_ptr<base::Timer> timer;
  base::Chan<base::Time> timerch;
  if (base::Duration third = timeout / 3; third > base::Duration::zero()) {
    timer = clock_.NewTimer(third);
    timerch = timer->C();
  }
  bool done = false;
  base::Select()
      .Recv<config::global::Event>(changes,
                                   [&](std::optional<config::global::Event> ev) {
                                     if (!ev) {
                                       changes = {};  // a closed subscription: nothing more comes
                                     }
                                     timeoutOf(ev, timeout);
                                   })
      .Recv<base::Time>(timerch)
      .Done(ctx, [&] { done = true; })
      .Wait();
  return done;
}

void Watchdog::fencer(const base::Context& ctx, const base::Chan<bool>& reset) {
  base::Duration timeout{0};
  const base::Chan<config::global::Event> sub = subscribe(timeout);
  base::Chan<config::global::Event> changes = sub;
  bool fenced = false;
  for (bool running = true; running;) {
    // A fresh timer at every pass: each reset, change and failed fence restarts the time-out.
    std::unique_ptr<base::Timer> timer;
    base::Chan<base::Time> timerch;
    if (!fenced && timeout > base::Duration::zero()) {
      timer = clock_.NewTimer(timeout);
      timerch = timer->C();
    }
    enum { kDone, kReset, kTimer, kChange } what = kDone;
    std::optional<config::global::Event> change;
    base::Select()
        .Recv<bool>(reset, [&](std::optional<bool>) { what = kReset; })
        .Recv<base::Time>(timerch, [&](std::optional<base::Time>) { what = kTimer; })
        .Recv<config::global::Event>(changes,
                                     [&](std::optional<config::global::Event> ev) {
                                       what = kChange;
                                       change = std::move(ev);
                                     })
        .Done(ctx, [&] { what = kDone; })
        .Wait();
    timer.reset();

    switch (what) {
      case kDone:
        running = false;
        break;
      case kReset:
        if (fenced) {
          running = unfence(ctx, fenced);
        }
        break;
      case kTimer:
        log_.WithField("timeout", timeout).Warn("fence node since the key-value store is unavailable");
        if (runFence(ctx, "EVENT=FENCE").ok()) {
          fenced = true;
        }
        break;
      case kChange:
        if (!change) {
          changes = {};  // a closed subscription: nothing more comes
        }
        timeoutOf(change, timeout);
        break;
    }
  }
  confMon_.Unsubscribe(sub);
}

bool Watchdog::unfence(const base::Context& ctx, bool& fenced) {
  const logging::Entry log = log_.WithField("timeout", UnfenceGracePeriod);
  log.Info("begin grace period after key-value store becomes available");
  std::unique_ptr<base::Timer> grace = clock_.NewTimer(UnfenceGracePeriod);
  bool done = false;
  base::Select().Recv<base::Time>(grace->C()).Done(ctx, [&] { done = true; }).Wait();
  if (done) {
    log.Warn("grace period interrupted");
    return false;
  }
  log.Info("end grace period after key-value store becomes available");
  if (runFence(ctx, "EVENT=UNFENCE").ok()) {
    fenced = false;
  }
  return true;
}

base::Error Watchdog::runFence(const base::Context& ctx, const char* event) {
  return scripts_.RunAll(ctx, "fence", {scripting::WithEnvironment({event}), scripting::WithExecuteAll()});
}

}  // namespace quorix::monitor::watchdog
