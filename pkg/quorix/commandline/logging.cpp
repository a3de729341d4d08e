/*
 * Implements the two hooks and the setup declared in logging.h, and keeps the system log filter
 * and the standard error holding sink in globals guarded by g_mu. InitLogging replaces all of the
 * logger's hooks, then republishes both globals, null when absent, so SyslogHook and HoldStderr
 * see the latest setup. A hold, whether ended by StderrHold or by EndStderrHold, releases the sink
 * and writes a note on the records it dropped.
 */
#include "pkg/quorix/commandline/logging.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/mutex.h"

namespace quorix::commandline {

namespace {

base::Mutex g_mu;
std::shared_ptr<filterHook> g_syslog GUARDED_BY(g_mu);
std::shared_ptr<logging::HoldingSink> g_stderr GUARDED_BY(g_mu);

}  // namespace

void stderrHook::Fire(const logging::Record& r, const logging::Formatter& f) {
  // Lower level numbers are more severe: a record passes when its number is at most the hook's.
  if (static_cast<int>(r.level) <= static_cast<int>(level_)) {
    out_->Write(f.Format(r));
  }
}

void filterHook::Fire(const logging::Record& r, const logging::Formatter& f) {
  if (static_cast<int>(r.level) <= level_.load(std::memory_order_relaxed)) {
    backend_->Fire(r, f);
  }
}

void InitLogging(const cliflags::GlobalFlags& f, const LogOptions& opts) {
  logging::Logger& logger = logging::Logger::Get();
  // Clearing first lets InitLogging run again without hooks piling up; the logger stays at debug
  // so the hooks do the filtering, and trace never passes.
  logger.ClearHooks();
  logger.SetLevel(logging::Level::Debug);
  logger.SetOutput(nullptr);
  logger.SetFormatter(std::make_shared<logging::TextFormatter>());
  std::shared_ptr<logging::HoldingSink> err;
  if (!f.Quiet) {
    // Verbosity above 5 is clamped, so -v 9 acts as -v 5.
    const auto level = static_cast<logging::Level>(std::min<uint64_t>(f.Verbose, 5));
    err = std::make_shared<logging::HoldingSink>(opts.Stderr, opts.StderrHoldLimit);
    logger.AddHook(std::make_shared<stderrHook>(level, err));
  }
  std::shared_ptr<filterHook> filter;
  base::Result<std::shared_ptr<logging::SyslogHook>> sys =
      logging::SyslogHook::Dial(opts.SyslogPath, logging::kFacilityKern, "quorix");
  if (sys) {
    filter = std::make_shared<filterHook>(*sys, logging::Level::Info);
    logger.AddHook(filter);
  }
  {
    // On a failed dial g_syslog becomes null, replacing any filter from an earlier call.
    base::MutexLock lk(g_mu);
    g_syslog = filter;
    g_stderr = err;
  }
  // Logged after the hooks are in place, so the warning reaches standard error unless -q.
  if (!sys) {
    logging::Entry().Warnf("cannot add a syslog hook for logger: {}", sys.error());
  }
}

std::shared_ptr<filterHook> SyslogHook() {
  base::MutexLock lk(g_mu);
  return g_syslog;
}

StderrHold::StderrHold(std::shared_ptr<logging::HoldingSink> sink) : sink_(std::move(sink)) {
  if (sink_) {
    // A null sink, from -q or before InitLogging, makes the hold do nothing.
    sink_->Hold();
  }
}

StderrHold::~StderrHold() { release(); }

// Ends this object's own hold before taking the other's, so a replaced hold does not linger.
StderrHold& StderrHold::operator=(StderrHold&& o) noexcept {
  if (this != &o) {
    release();
    sink_ = std::move(o.sink_);
  }
  return *this;
}

namespace {

// Writes the kept lines, then the note on the dropped ones.
void endHold(logging::HoldingSink& sink) {
  // The note is written straight to the sink, not through the logger, so the system log never gets
  // it.
  if (const size_t dropped = sink.Release(); dropped > 0) {
    sink.Write(logging::Logger::Get().Render(
        logging::Level::Warning,
        fmt::format("{} more log records were dropped while the terminal was in use", dropped), {}));
  }
}

std::shared_ptr<logging::HoldingSink> stderrSink() {
  base::MutexLock lk(g_mu);
  return g_stderr;
}

}  // namespace

void StderrHold::release() {
  if (!sink_) {
    return;
  }
  endHold(*sink_);
  // Reset after ending, so a later release, from the destructor for instance, does nothing.
  sink_.reset();
}

StderrHold HoldStderr() { return StderrHold(stderrSink()); }

void EndStderrHold() {
  if (std::shared_ptr<logging::HoldingSink> sink = stderrSink()) {
    endHold(*sink);
  }
}

}  // namespace quorix::commandline
