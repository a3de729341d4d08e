// Guard: runs a loop made by a builder, watches its error queue and rebuilds it after failures.
//
// An error that a fatal filter accepts (by default the two context errors themselves) is put
// into the guard's own error queue and the guard ends. Any other error rebuilds the loop: at once
// when it had run for at least the async-error threshold (1s unless set), which also resets the
// back-off; otherwise after a back-off wait (10ms, 20ms, ... 10.24s, then 10s). A rebuild that
// fails to start is reported and ends the guard too.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/loop/loop.h"

namespace quorix::loop {

class Guard : public Loop {
 public:
  // A stopped guard with the default fatal filter.
  explicit Guard(std::shared_ptr<Builder> builder, base::Clock& clock = base::RealClock());
  // Stops the guard (and with it the loop).
  ~Guard() override;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Configuration, before Start. Both give the guard back for chaining.
  Guard& AsyncErrorThreshold(base::Duration d);
  // Appends filters after the present ones; they are asked in order.
  template <class... F>
  Guard& FatalAsyncErrors(F&&... filters) {
    (filters_.push_back(ErrorFilter(std::forward<F>(filters))), ...);
    return *this;
  }

  // Builds and starts the loop under a context derived from ctx and starts supervising it; the
  // error of that first start is returned and the guard then stays stopped. Does nothing while
  // the guard is started.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the guard's context and returns when the supervising task (and with it the loop)
  // has ended. Nothing when not started.
  void Stop() override;
  // The guard's error queue (capacity 1); each Start makes a new one.
  base::Chan<base::Error> Error() const override;

 private:
  void Supervise(const base::Context& ctx, const base::Chan<base::Error>& errorch);
  base::Error StartLoop(const base::Context& ctx);
  void StopLoop();

  const std::shared_ptr<Builder> builder_;
  base::Clock& clock_;
  logging::Entry log_;
  std::vector<ErrorFilter> filters_;
  base::Duration threshold_{0};

  // Touched by Start before the supervising task exists, then only by that task.
  std::unique_ptr<Loop> loop_;
  BackoffTimer bt_;
  std::optional<base::Duration> start_ts_;  // clock's monotonic time of the loop's last start

  base::Mutex lifecycle_mu_;  // serialises Start and Stop
  // The supervising task of the run since Start.
  std::unique_ptr<base::TaskGroup> run_ GUARDED_BY(lifecycle_mu_);

  mutable base::Mutex mu_;  // taken after lifecycle_mu_
  base::Chan<base::Error> errorch_ GUARDED_BY(mu_){1};
};

// A stopped guard over the builder; the clock drives the back-off and the threshold.
std::unique_ptr<Guard> NewGuard(std::shared_ptr<Builder> builder,
                                base::Clock& clock = base::RealClock());

}  // namespace quorix::loop
