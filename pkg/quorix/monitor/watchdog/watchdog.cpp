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

void Watchdog::SetStateFile(std::string path, bool useSavedTimeout) {
  statePath_ = std::move(path);
  useSavedTimeout_ = useSavedTimeout;
}

void Watchdog::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (!group_.Start(logging::NewChildContext(ctx, log_))) {
    log_.Panic("watchdog started twice");
  }
  loadState();
  started_ = true;
  log_.Debug("start");
  group_.Go([this, wctx = group_.ctx()] {
    spin(wctx);
    log_.Debug("stop");
  });
}

void Watchdog::Stop() {
  group_.Stop();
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
    if (const auto* os = text.error().As<base::OSError>(); os == nullptr || os->errnum() != ENOENT) {
      log_.WithError(text.error()).Warn("failed to read the watchdog state");
    }
    return;
  }
  savedState st;
  auto j = base::json::ParseDocument(*text);
  base::Error err = j ? DecodeJSON(j->root(), st) : j.error();
  if (err) {
    log_.WithError(err).Warn("failed to read the watchdog state");
    return;
  }
  fenced_ = st.fenced;
  if (st.deadline && !fenced_) {
    restored_ = base::Duration(*st.deadline);
  }
  if (st.timeout) {
    timeout_ = static_cast<int64_t>(*st.timeout) * base::Second;
    if (useSavedTimeout_) {
      savedTimeout_ = timeout_;
    }
  }
  logging::Entry log = log_.WithField("fenced", fenced_);
  if (restored_) {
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

  const size_t slash = statePath_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : statePath_.substr(0, slash);
  const std::string tmp = statePath_ + ".tmp";
  base::Error err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = base::NewOSError("mkdir", dir, errno);
  } else if (int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd < 0) {
    err = base::NewOSError("open", tmp, errno);
  } else {
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      err = base::NewOSError("write", tmp, errno);
    }
    if (::close(fd) != 0 && !err) {
      err = base::NewOSError("close", tmp, errno);
    }
    if (!err && ::rename(tmp.c_str(), statePath_.c_str()) != 0) {
      err = base::NewOSError("rename", statePath_, errno);
    }
  }
  if (err) {
    log_.WithError(err).WithField("path", statePath_).Warn("failed to save the watchdog state");
  }
}

base::Duration Watchdog::nextWait(base::Duration timeout) const {
  if (!restored_) {
    return timeout;
  }
  return std::clamp(*restored_ - clock_.Monotonic(), timeout / 3, timeout);
}

base::Chan<config::global::Event> Watchdog::subscribe(base::Duration& timeout) {
  base::Chan<config::global::Event> sub = confMon_.Subscribe({ParamWatchdogTimeout});
  timeout = savedTimeout_ ? *savedTimeout_ : confMon_.Value(ParamWatchdogTimeout).Seconds();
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
  for (bool running = true; running;) {
    timeout_ = timeout;
    // A fresh timer at every pass: each reset, change and failed fence restarts the time-out.
    std::unique_ptr<base::Timer> timer;
    base::Chan<base::Time> timerch;
    deadline_.reset();
    if (!fenced_ && timeout > base::Duration::zero()) {
      const base::Duration wait = nextWait(timeout);
      deadline_ = clock_.Monotonic() + wait;
      timer = clock_.NewTimer(wait);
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
        restored_.reset();
        if (fenced_) {
          running = unfence(ctx);
        }
        break;
      case kTimer:
        restored_.reset();
        log_.WithField("timeout", timeout).Warn("fence node since the key-value store is unavailable");
        if (runFence(ctx, "EVENT=FENCE").ok()) {
          fenced_ = true;
          deadline_.reset();
          saveState();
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

bool Watchdog::unfence(const base::Context& ctx) {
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
    fenced_ = false;
    saveState();
  }
  return true;
}

base::Error Watchdog::runFence(const base::Context& ctx, const char* event) {
  return scripts_.RunAll(ctx, "fence", {scripting::WithEnvironment({event}), scripting::WithExecuteAll()});
}

}  // namespace quorix::monitor::watchdog
