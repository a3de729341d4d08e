/*
 * Keeps one built loop running. Start builds and starts the first loop, then a supervising task
 * waits on three things: the loop's error queue, the back-off timer and the guard's context. When
 * the loop reports an error, it is stopped. If a filter accepts the error, or a rebuild fails, the
 * error goes once into the run's queue and the task ends. Any other error rebuilds the loop,
 * either at once or after the back-off, depending on how long the loop ran. Once the task runs, it
 * alone touches loop_, bt_ and start_ts_.
 */
#include "pkg/loop/guard.h"

namespace quorix::loop {

// filters_ starts with the default filter, so added filters are asked after it. bt_ runs on the
// same clock that times each run.
Guard::Guard(std::shared_ptr<Builder> builder, base::Clock& clock)
    : builder_(std::move(builder)),
      clock_(clock),
      log_(logging::NewComponent("loop_guard", this)),
      filters_{DefaultFatalErrorFilter},
      bt_(clock) {}

Guard::~Guard() { Stop(); }

Guard& Guard::AsyncErrorThreshold(base::Duration d) {
  threshold_ = d;
  return *this;
}

base::Chan<base::Error> Guard::Error() const {
  base::MutexLock lk(mu_);
  return errorch_;
}

base::Error Guard::Start(const base::Context& ctx) {
  base::MutexLock lk(lifecycle_mu_);
  if (run_) {
    return {};
  }
  logging::ComponentInitMsg(log_, ctx);
  // Loops built under this context name the guard as their parent.
  auto run = std::make_unique<base::TaskGroup>();
  run->Start(logging::NewChildContext(ctx, log_));
  const base::Context gctx = run->ctx();
  // Published under mu_ before the task starts, so Error() called after Start returns this run's
  // queue.
  base::Chan<base::Error> errorch(1);
  {
    base::MutexLock elk(mu_);
    errorch_ = errorch;
  }
  // A threshold left at zero becomes one second at each Start.
  if (threshold_ == base::Duration::zero()) {
    threshold_ = base::Second;
  }
  // run_ stays empty on this path, so the guard counts as stopped and a later Start tries again.
  if (base::Error err = StartLoop(gctx)) {
    run->Stop();
    return err;
  }
  log_.Debug("start");
  run->Go([this, gctx, errorch] { Supervise(gctx, errorch); });
  run_ = std::move(run);
  return {};
}

void Guard::Stop() {
  base::MutexLock lk(lifecycle_mu_);
  if (run_) {
    run_->Stop();
    run_.reset();
  }
}

// Stopping the timer first keeps a pending back-off from firing after a rebuild. On a failed
// start, loop_ stays empty.
base::Error Guard::StartLoop(const base::Context& ctx) {
  if (loop_) {
    return {};
  }
  bt_.Stop();
  std::unique_ptr<Loop> l = builder_->Build();
  // Taken before the start: a loop may time something as it starts, and the clock may move on
  // from then.
  const base::Duration started = clock_.Monotonic();
  if (base::Error err = l->Start(ctx)) {
    return err;
  }
  loop_ = std::move(l);
  start_ts_ = started;
  return {};
}

void Guard::StopLoop() {
  if (!loop_) {
    return;
  }
  bt_.Stop();
  start_ts_.reset();
  loop_->Stop();
  loop_.reset();
}

void Guard::Supervise(const base::Context& ctx, const base::Chan<base::Error>& errorch) {
  base::Error report;
  bool reporting = false;
  while (!reporting) {
    enum { kDone, kTimer, kLoopError } what = kDone;
    base::Error lerr;
    base::Chan<base::Error> loopch = loop_ ? loop_->Error() : base::Chan<base::Error>();
    base::Select()
        .Recv<base::Error>(loopch,
                           [&](std::optional<base::Error> v) {
                             what = kLoopError;
                             // A closed error queue reads as an empty error, which no default
                             // filter accepts.
                             lerr = v.value_or(base::Error());
                           })
        .Recv<base::Time>(bt_.Chan(), [&](std::optional<base::Time>) { what = kTimer; })
        .Done(ctx, [&] { what = kDone; })
        .Wait();

    if (what == kDone) {
      StopLoop();
      log_.Debug("stop");
      return;
    }
    if (what == kTimer) {
      log_.Debug("restarting guarded loop after a back-off");
      if (base::Error err = StartLoop(ctx)) {
        report = err;
        reporting = true;
      }
      continue;
    }

    log_.WithError(lerr).Debug("detected error in the guarded loop");
    // Read before StopLoop clears start_ts_. With the 1s default, a loop that ran 999ms waits for
    // the back-off, while one that ran 1s is rebuilt at once and the back-off starts over.
    base::Duration elapsed = start_ts_ ? clock_.Monotonic() - *start_ts_ : base::Duration::zero();
    StopLoop();
    for (const ErrorFilter& fatal : filters_) {
      if (fatal(lerr)) {
        log_.WithError(lerr).Info("terminating after having encountered a fatal async error");
        report = lerr;
        reporting = true;
        break;
      }
    }
    if (reporting) {
      break;
    }
    if (elapsed < threshold_) {
      bt_.Start(ctx);  // no loop runs until the timer fires
    } else {
      bt_.Reset();
      if (base::Error err = StartLoop(ctx)) {
        report = err;
        reporting = true;
      }
    }
  }

  // Room for the one report; only the end of the guard's context drops it.
  (void)errorch.Send(ctx, report);
  // run_ is left set, so Start does nothing until Stop.
  StopLoop();
  log_.Debug("stop");
}

std::unique_ptr<Guard> NewGuard(std::shared_ptr<Builder> builder, base::Clock& clock) {
  return std::make_unique<Guard>(std::move(builder), clock);
}

}  // namespace quorix::loop
