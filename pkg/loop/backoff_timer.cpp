#include "pkg/loop/backoff_timer.h"

namespace quorix::loop {
namespace {

constexpr base::Duration kFirstWait = 10 * base::Millisecond;
constexpr base::Duration kMaxWait = 10 * base::Second;

// 0 -> 10ms; 10s or more -> 10s; otherwise doubled. So 5.12s is followed by 10.24s once, and
// by 10s after that.
base::Duration NextWait(base::Duration d) {
  if (d == base::Duration::zero()) {
    return kFirstWait;
  }
  if (d >= kMaxWait) {
    return kMaxWait;
  }
  return 2 * d;
}

}  // namespace

BackoffTimer::BackoffTimer(base::Clock& clock) : clock_(&clock) {}

void BackoffTimer::Start(const base::Context& ctx) {
  log_ = logging::SetParent(logging::NewComponent("backoff_timer", this), ctx);
  duration_ = NextWait(duration_);
  if (timer_) {
    timer_->Reset(duration_);
  } else {
    timer_ = clock_->NewTimer(duration_);
  }
  log_.WithField("timeout", duration_).Debug("start");
}

void BackoffTimer::Wait(const base::Signal& done) {
  bool fired = false;
  base::Select()
      .Recv<base::Time>(Chan(), [&](std::optional<base::Time>) { fired = true; })
      .OnSignal(done)
      .Wait();
  if (fired) {
    log_.WithField("timeout", duration_).Debug("expired after timeout");
    return;
  }
  if (timer_) {
    timer_->Stop();  // also drops an expiry that arrived meanwhile
    timer_.reset();
  }
}

void BackoffTimer::Stop() {
  if (!timer_) {
    return;
  }
  // Timer::Stop also takes out an expiry that fired but was not received.
  if (timer_->Stop()) {
    log_.Debug("stop");
  }
}

void BackoffTimer::Reset() { duration_ = base::Duration::zero(); }

base::Chan<base::Time> BackoffTimer::Chan() const {
  return timer_ ? timer_->C() : base::Chan<base::Time>();
}

}  // namespace quorix::loop
