/*
 * Runs a watchdog as two tasks in one task group: the prober (spin and probeAction) queries the
 * store's cluster status and posts true or false on a one-slot channel, and the fencer keeps a
 * timer that runs the "fence" scripts when no true arrives in time, then unfences through a grace
 * period. loadState runs in Start before either task exists, and saveState runs in Stop only after
 * both have ended. In between, only the fencer touches fenced_, deadline_, restored_ and timeout_.
 * The fencer also saves the state right after each successful fence or unfence, so that a crash
 * keeps the mark.
 */
#include "pkg/quorix/monitor/watchdog/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/json_read.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/select.h"
#include "pkg/loop/backoff_timer.h"

namespace quorix::monitor::watchdog {

using config::global::ParamWatchdogTimeout;

Watchdog::Watchdog(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon,
                   base::Clock& clock, scripting::Interface& scripts)
    : client_(std::move(client)),
      confMon_(conf_mon),
      clock_(clock),
      scripts_(scripts),
      log_(logging::NewComponent("watchdog", this)) {}

// Joining the tasks here keeps them from outliving the members they reach through this.
Watchdog::~Watchdog() { Stop(); }

std::unique_ptr<Watchdog> New(std::shared_ptr<keyvalue::Interface> client, config::global::Monitor& conf_mon) {
  return NewWithClockAndScripts(std::move(client), conf_mon, base::RealClock(), scripting::Default());
}

std::unique_ptr<Watchdog> NewWithClockAndScripts(std::shared_ptr<keyvalue::Interface> client,
                                                 config::global::Monitor& conf_mon, base::Clock& clock,
                                                 scripting::Interface& scripts) {
  return std::make_unique<Watchdog>(std::move(client), conf_mon, clock, scripts);
}

void Watchdog::SetStateFile(std::string path, bool useSavedTimeout) {
  statePath_ = std::move(path);
  useSavedTimeout_ = useSavedTimeout;
}

void Watchdog::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  // A second Start finds the group already running and panics rather than starting a second
  // prober.
  if (!group_.Start(logging::NewChildContext(ctx, log_))) {
    log_.Panic("watchdog started twice");
  }
  loadState();
  // Set only after loading, so that a Stop without a Start leaves an existing state file
  // untouched.
  started_ = true;
  log_.Debug("start");
  group_.Go([this, wctx = group_.ctx()] {
    spin(wctx);
    log_.Debug("stop");
  });
}

void Watchdog::Stop() {
  group_.Stop();
  // The exchange lets only the first Stop after a Start write the file; the destructor's later
  // Stop does nothing.
  if (started_ && !saved_.exchange(true)) {
    saveState();
  }
}

namespace {

// The state file: {"deadline":<steady-clock nanoseconds>,"fenced":<bool>,"timeout":<seconds>}, the
// deadline left out when the fencer is not armed, the time-out when it is not known.
struct savedState {
  std::optional<int64_t> deadline;
  bool fenced = false;
  std::optional<uint64_t> timeout;  // seconds
};

base::Error DecodeJSON(const base::json::Value& j, savedState& out) {
  return base::json::ObjectReader(j, "watchdogState")
      .Read("deadline", out.deadline)
      .Read("fenced", out.fenced)
      .Read("timeout", out.timeout)
      .error();
}

}  // namespace

void Watchdog::loadState() {
  if (statePath_.empty()) {
    return;
  }
  auto text = base::ReadFile(statePath_);
  if (!text) {
    // A missing file is the normal first start and stays silent; any other read error is only
    // warned about. Either way the defaults stand.
    if (const auto* os = text.error().As<base::OSError>(); os == nullptr || os->errnum() != ENOENT) {
      log_.WithError(text.error()).Warn("failed to read the watchdog state");
    }
    return;
  }
  savedState st;
  auto j = base::json::ParseDocument(*text);
  // Parse and decode errors share one path, and a partly decoded state is discarded whole, with no
  // field applied.
  base::Error err = j ? DecodeJSON(j->root(), st) : j.error();
  if (err) {
    log_.WithError(err).Warn("failed to read the watchdog state");
    return;
  }
  fenced_ = st.fenced;
  // A deadline saved with the fenced mark is ignored, since a fenced fencer is never armed.
  if (st.deadline && !fenced_) {
    restored_ = base::Duration(*st.deadline);
  }
  if (st.timeout) {
    // A saved 30 becomes 30 seconds here. timeout_ is set even without useSavedTimeout, but the
    // fencer overwrites it on its first arm.
    timeout_ = static_cast<int64_t>(*st.timeout) * base::Second;
    if (useSavedTimeout_) {
      savedTimeout_ = timeout_;
    }
  }
  logging::Entry log = log_.WithField("fenced", fenced_);
  if (restored_) {
    // This is negative when the saved moment has already passed; nextWait then lifts it to T/3.
    log = log.WithField("fence_in", *restored_ - clock_.Monotonic());
  }
  log.Info("restored the watchdog state");
  // Until this watchdog saves its own state, only the fenced mark carries over.
  saveState();
}

void Watchdog::saveState() {
  if (statePath_.empty()) {
    return;
  }
  base::json::Writer w;
  w.BeginObject();
  if (deadline_) {
    w.Key("deadline").Int(deadline_->count());
  }
  w.Key("fenced").Bool(fenced_);
  if (timeout_) {
    w.Key("timeout").Uint(static_cast<uint64_t>(*timeout_ / base::Second));
  }
  w.EndObject();
  const std::string data = w.Take() + "\n";

  // "/var/q/wd.json" gives "/var/q" and a bare "wd.json" gives ".". Only the last directory level
  // is made, since mkdir is not recursive.
  const size_t slash = statePath_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : statePath_.substr(0, slash);
  // Writing a side file and renaming it over the path means a reader sees either the old contents
  // or the new, never a partial write.
  const std::string tmp = statePath_ + ".tmp";
  base::Error err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = base::NewOSError("mkdir", dir, errno);
  } else if (int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd < 0) {
    err = base::NewOSError("open", tmp, errno);
  } else {
    // A short write counts as a failure, so no truncated state is renamed into place.
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      err = base::NewOSError("write", tmp, errno);
    }
    // A close error is reported only when nothing failed earlier, which keeps the first cause.
    if (::close(fd) != 0 && !err) {
      err = base::NewOSError("close", tmp, errno);
    }
    // On any failure the previous state file stays in place.
    if (!err && ::rename(tmp.c_str(), statePath_.c_str()) != 0) {
      err = base::NewOSError("rename", statePath_, errno);
    }
  }
  if (err) {
    log_.WithError(err).WithField("path", statePath_).Warn("failed to save the watchdog state");
  }
}

// With T = 30s, a restored moment 50s away waits 30s, 20s away waits 20s, and 5s away (or past)
// waits 10s.
base::Duration Watchdog::nextWait(base::Duration timeout) const {
  if (!restored_) {
    return timeout;
  }
  return std::clamp(*restored_ - clock_.Monotonic(), timeout / 3, timeout);
}

base::Chan<config::global::Event> Watchdog::subscribe(base::Duration& timeout) {
  base::Chan<config::global::Event> sub = confMon_.Subscribe({ParamWatchdogTimeout});
  // A saved time-out overrides the monitor's value until an event arrives.
  timeout = savedTimeout_ ? *savedTimeout_ : confMon_.Value(ParamWatchdogTimeout).Seconds();
  return sub;
}

bool Watchdog::timeoutOf(const std::optional<config::global::Event>& ev, base::Duration& timeout) const {
  if (!ev) {
    return false;
  }
  auto it = ev->find(ParamWatchdogTimeout);
  // An empty value leaves the time-out unchanged rather than setting it to zero.
  if (it == ev->end() || it->second.IsEmpty()) {
    return false;
  }
  timeout = it->second.Seconds();
  log_.WithField("timeout", timeout).Debug("set timeout");
  return true;
}

void Watchdog::spin(const base::Context& ctx) {
  // The one slot lets the prober post a single signal ahead of the fencer. The fencer joins the
  // same group so that Stop waits for it too.
  base::Chan<bool> probes(1);
  group_.Go([this, ctx, probes] { fencer(ctx, probes); });

  base::Duration timeout{0};
  // Each task has its own subscription, so each sees every change.
  const base::Chan<config::global::Event> sub = subscribe(timeout);
  base::Chan<config::global::Event> changes = sub;
  // Until the context ends: a failed query is repeated after the back-off, an answer is followed
  // by the probe action.
  loop::BackoffTimer backoff(clock_);
  bool answering = false;  // the last query was answered
  while (!ctx.IsDone()) {
    auto status = client_->ClusterStatus(ctx);
    // A result that arrives after cancellation is dropped rather than reported as a loss.
    if (ctx.IsDone()) {
      break;
    }
    if (!status) {
      // Only the change from answering to failing posts false. Repeated failures post nothing, and
      // the fencer's timer keeps running.
      if (answering) {
        answering = false;
        if (!probes.Send(ctx, false)) {
          break;
        }
      }
      backoff.Start(ctx);
      backoff.Wait(ctx.Done());
      continue;
    }
    // Reset here so that the next outage starts again at the shortest back-off.
    backoff.Reset();
    answering = true;
    if (probeAction(ctx, probes, changes, timeout)) {
      break;
    }
  }
  // Unsubscribes the original channel, since changes may have been cleared.
  confMon_.Unsubscribe(sub);
}

bool Watchdog::probeAction(const base::Context& ctx, const base::Chan<bool>& probes,
                           base::Chan<config::global::Event>& changes, base::Duration& timeout) {
  // This blocks while the fencer has not yet read the previous signal.
  if (!probes.Send(ctx, true)) {
    return true;
  }
  std::unique_ptr<base::Timer> timer;
  base::Chan<base::Time> timerch;
  // T = 30s gives the next query after 10s. With T = 0 the timer channel stays empty and never
  // fires.
  if (base::Duration third = timeout / 3; third > base::Duration::zero()) {
    timer = clock_.NewTimer(third);
    timerch = timer->C();
  }
  bool done = false;
  // A change of time-out ends the wait early, so the next query comes at once under the new
  // period.
  base::Select()
      .Recv<config::global::Event>(changes,
                                   [&](std::optional<config::global::Event> ev) {
                                     if (!ev) {
                                       // Clearing the channel keeps a closed subscription from
                                       // waking every later select.
                                       changes = {};  // a closed subscription: nothing more comes
                                     }
                                     timeoutOf(ev, timeout);
                                   })
      .Recv<base::Time>(timerch)
      .Done(ctx, [&] { done = true; })
      .Wait();
  return done;
}

void Watchdog::fencer(const base::Context& ctx, const base::Chan<bool>& probes) {
  base::Duration timeout{0};
  const base::Chan<config::global::Event> sub = subscribe(timeout);
  base::Chan<config::global::Event> changes = sub;
  std::unique_ptr<base::Timer> timer;
  // arm starts true so that the first pass sets the timer.
  for (bool running = true, arm = true; running;) {
    if (arm) {
      // A fresh timer: each answer, change and failed fence restarts the time-out; a lost store
      // does not.
      arm = false;
      timeout_ = timeout;
      timer.reset();
      deadline_.reset();
      // Once fenced, no timer runs: the fencer waits only for answers to unfence, for changes, or
      // for the end.
      if (!fenced_ && timeout > base::Duration::zero()) {
        const base::Duration wait = nextWait(timeout);
        deadline_ = clock_.Monotonic() + wait;
        timer = clock_.NewTimer(wait);
      }
    }
    const base::Chan<base::Time> timerch = timer ? timer->C() : base::Chan<base::Time>();
    enum { kDone, kAnswer, kLost, kTimer, kChange } what = kDone;
    std::optional<config::global::Event> change;
    base::Select()
        .Recv<bool>(probes, [&](std::optional<bool> answered) { what = answered.value_or(false) ? kAnswer : kLost; })
        .Recv<base::Time>(timerch, [&](std::optional<base::Time>) { what = kTimer; })
        .Recv<config::global::Event>(changes,
                                     [&](std::optional<config::global::Event> ev) {
                                       what = kChange;
                                       change = std::move(ev);
                                     })
        .Done(ctx, [&] { what = kDone; })
        .Wait();

    switch (what) {
      case kDone:
        running = false;
        break;
      case kLost:
        // arm stays false, so the current deadline keeps counting down.
        break;
      case kAnswer:
        arm = true;
        // From the first answer on, every wait is the full time-out.
        restored_.reset();
        if (fenced_) {
          // unfence reads the probes itself until its grace period ends; it returns false only
          // when the context ended.
          running = unfence(ctx, probes);
        }
        break;
      case kTimer:
        arm = true;
        restored_.reset();
        log_.WithField("timeout", timeout).Warn("fence node since the key-value store is unavailable");
        // When the scripts fail, fenced_ stays false and arm rebuilds the timer for another try.
        if (runFence(ctx, "EVENT=FENCE").ok()) {
          fenced_ = true;
          deadline_.reset();
          saveState();
        }
        break;
      case kChange:
        // Re-arming after a change restarts the wait, though a restored moment still bounds it
        // through nextWait.
        arm = true;
        if (!change) {
          changes = {};  // a closed subscription: nothing more comes
        }
        timeoutOf(change, timeout);
        break;
    }
  }
  confMon_.Unsubscribe(sub);
}

bool Watchdog::unfence(const base::Context& ctx, const base::Chan<bool>& probes) {
  const logging::Entry log = log_.WithField("timeout", UnfenceGracePeriod);
  log.Info("begin grace period after key-value store becomes available");
  // The grace timer is not restarted by answers: 10s from the first answer, however many follow.
  std::unique_ptr<base::Timer> grace = clock_.NewTimer(UnfenceGracePeriod);
  // The store must answer throughout: the prober's answers are taken as they come, and a failed
  // query ends the grace period. The node stays fenced; the next answer begins a new one.
  for (bool ended = false; !ended;) {
    enum { kDone, kEnd, kAnswer, kLost } what = kDone;
    base::Select()
        .Recv<base::Time>(grace->C(), [&](std::optional<base::Time>) { what = kEnd; })
        .Recv<bool>(probes, [&](std::optional<bool> answered) { what = answered.value_or(false) ? kAnswer : kLost; })
        .Done(ctx, [&] { what = kDone; })
        .Wait();
    switch (what) {
      case kDone:
        log.Warn("grace period interrupted");
        return false;
      case kLost:
        log.Warn("grace period interrupted since the key-value store is unavailable again");
        // Returning true keeps the fencer running, still fenced and with no timer, until the next
        // answer.
        return true;
      case kAnswer:
        break;
      case kEnd:
        ended = true;
        break;
    }
  }
  log.Info("end grace period after key-value store becomes available");
  // When the unfence scripts fail, the node stays fenced and the next answer starts another grace
  // period.
  if (runFence(ctx, "EVENT=UNFENCE").ok()) {
    fenced_ = false;
    saveState();
  }
  return true;
}

base::Error Watchdog::runFence(const base::Context& ctx, const char* event) {
  // The same "fence" scripts serve both events; only the EVENT value in their environment tells
  // them apart.
  return scripts_.RunAll(ctx, "fence", {scripting::WithEnvironment({event}), scripting::WithExecuteAll()});
}

}  // namespace quorix::monitor::watchdog
