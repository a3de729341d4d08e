// A test helper: a script runner that runs nothing. It lives in the library scripting_testing,
// which only test programs link.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/scripting/scripting.h"

namespace quorix::scripting::testing {

// Records every run with the clock's time of the call, hands the outputs the test set to the
// run's output handler (when it has one), and ends the run with the next of the errors the test
// queued, or with err once none is left. Any thread may call RunAll; set outputs, readErr and err
// before the runs start.
class FakeRunner : public Interface {
 public:
  struct Run {
    std::string name;
    std::vector<std::string> env;  // the entries the caller gave
    bool executeAll = false;
    bool ignoreMissing = false;
    std::string scriptsDir;
    base::Time at;
  };

  explicit FakeRunner(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops = {}) override;

  // The next runs end with these errors, in order (an empty error: success).
  void Fail(std::vector<base::Error> errs);

  // Each run's handler reads these in turn, each from a reader of its own.
  std::vector<std::string> outputs;
  // Then a reader that gives "1" and fails with "read |0: input/output error".
  bool readErr = false;
  base::Error err;
  // Every run, in order; runs beyond 64 not yet received are not kept.
  base::Chan<Run> runs{64};

 private:
  base::Clock& clock_;
  base::Mutex mu_;
  std::deque<base::Error> failures_ GUARDED_BY(mu_);
};

// Holds output handlers back until the run has stopped waiting for output that children of the
// script keep open: a held handler starts once the test has called Release (after moving the
// run's clock past that wait) and the run then waits for its readers (a timer on the clock). The
// handler thus comes to the output after the cut, as a reader does that a loaded system
// schedules late. Used as a runner, it runs `runner`'s scripts with every handler held. The clock
// outlives the runs.
class LateReaders : public Interface {
 public:
  LateReaders(base::FakeClock& clock, Interface* runner = nullptr) : clock_(clock), runner_(runner) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops = {}) override;

  OutputHandlerFunc Hold(OutputHandlerFunc handler);
  void Release() { release_.Close(); }

 private:
  base::FakeClock& clock_;
  Interface* runner_;
  base::Signal release_ = base::Signal::Make();
};

}  // namespace quorix::scripting::testing
