/*
 * Test runners that run no script. FakeRunner records each call on its runs channel, passes the
 * preset outputs to the run's output handler (and, with readErr, a reader that fails), then
 * returns the next queued failure or err. LateReaders wraps another runner and delays each output
 * handler until Release and one clock timer.
 */
#include "pkg/scripting/fake_runner.h"

#include "pkg/base/io.h"

namespace quorix::scripting::testing {

namespace {

// Gives one byte, then fails.
class failingReader : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    // With n == 0 the single byte is kept for a later call.
    if (first_ && n > 0) {
      first_ = false;
      buf[0] = '1';
      return 1;
    }
    return base::Fail(base::NewError("read |0: input/output error"));
  }

 private:
  bool first_ = true;
};

}  // namespace

base::Error FakeRunner::RunAll(const base::Context&, std::string_view name, const std::vector<Op>& ops) {
  ScriptOps o;
  o.Apply(ops);
  // TrySend does not block, so runs beyond the channel's capacity are dropped.
  runs.TrySend(Run{std::string(name), o.Environment, o.ExecuteAll, o.IgnoreMissingScript, o.ScriptsDir, clock_.Now()});
  if (o.OutputHandler) {
    for (const std::string& out : outputs) {
      base::StringReader r(out);
      o.OutputHandler(r);
    }
    if (readErr) {
      failingReader r;
      o.OutputHandler(r);
    }
  }
  base::MutexLock lk(mu_);
  // Once the queue is empty, every later run returns err.
  if (failures_.empty()) return err;
  base::Error e = failures_.front();
  failures_.pop_front();
  return e;
}

OutputHandlerFunc LateReaders::Hold(OutputHandlerFunc handler) {
  return [&clock = clock_, release = release_, handler = std::move(handler)](base::Reader& r) {
    // Waits for Release, for at most 60 seconds, then for one timer on the fake clock.
    release.WaitFor(60 * base::Second);
    clock.WaitForTimers(1);
    handler(r);
  };
}

base::Error LateReaders::RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops) {
  std::vector<Op> held = ops;
  // Appended after the caller's ops, so it wraps whichever handler they set.
  held.push_back([this](ScriptOps& o) {
    if (o.OutputHandler) o.OutputHandler = Hold(std::move(o.OutputHandler));
  });
  return runner_->RunAll(ctx, name, held);
}

void FakeRunner::Fail(std::vector<base::Error> errs) {
  base::MutexLock lk(mu_);
  failures_.assign(errs.begin(), errs.end());
}

}  // namespace quorix::scripting::testing
