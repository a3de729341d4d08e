// The tool's logging: key=value text lines to standard error at the verbosity of "-v" and to the
// local system log (facility kern, tag "quorix") at the tool's log level.
//
// InitLogging runs once, in the pre-run of the command tree's root, before any command body. It
// sets the process logger to debug with no output of its own, so that records leave only through
// two hooks:
// - unless "-q": a stderrHook at level min(-v, 5) (2, errors and worse, by default);
// - the system log behind a filterHook at info, which RunCommand later sets to the tool log level
//   of the local configuration. When the system log cannot be reached, the warning
//   "cannot add a syslog hook for logger: <error>" is logged and the tool goes on without it.
//
// While a full-screen view owns the terminal, HoldStderr keeps the lines for standard error back
// until the terminal is restored.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "pkg/logging/holding_sink.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/syslog.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"

namespace quorix::commandline {

// Passes the records of its level or more severe, formatted, to standard error.
class stderrHook : public logging::Hook {
 public:
  stderrHook(logging::Level level, std::shared_ptr<logging::Sink> out)
      : level_(level), out_(std::move(out)) {}
  void Fire(const logging::Record& r, const logging::Formatter& f) override;

 private:
  logging::Level level_;
  std::shared_ptr<logging::Sink> out_;
};

// Passes the records of its level or more severe to another hook; the level can change at any
// time.
class filterHook : public logging::Hook {
 public:
  filterHook(std::shared_ptr<logging::Hook> backend, logging::Level level)
      : backend_(std::move(backend)), level_(static_cast<int>(level)) {}
  void Fire(const logging::Record& r, const logging::Formatter& f) override;
  void SetLevel(logging::Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  logging::Level GetLevel() const { return static_cast<logging::Level>(level_.load(std::memory_order_relaxed)); }

 private:
  std::shared_ptr<logging::Hook> backend_;
  std::atomic<int> level_;
};

struct LogOptions {
  std::string SyslogPath = logging::kSyslogPath;
  // Standard error.
  std::shared_ptr<logging::Sink> Stderr = std::make_shared<logging::FdSink>(2);
  // The most bytes of lines for standard error that a StderrHold keeps.
  size_t StderrHoldLimit = 1 << 20;
};

void InitLogging(const cliflags::GlobalFlags& f, const LogOptions& opts = {});

// The filter in front of the system log, or null when the system log is not in use.
std::shared_ptr<filterHook> SyslogHook();

// See HoldStderr. Move-only; the hold ends when it goes away. Holds do not nest: the first one to
// end ends the holding.
class StderrHold {
 public:
  StderrHold() = default;
  explicit StderrHold(std::shared_ptr<logging::HoldingSink> sink);
  ~StderrHold();
  StderrHold(StderrHold&& o) noexcept = default;
  StderrHold& operator=(StderrHold&& o) noexcept;

 private:
  void release();
  std::shared_ptr<logging::HoldingSink> sink_;
};

// Keeps the lines for standard error back while the terminal behind it shows a full-screen view:
// the first LogOptions::StderrHoldLimit bytes of them (1 MiB) are kept, later ones are dropped and
// counted. When the hold ends, the kept lines are written in their order, followed by the
// warning "<n> more log records were dropped while the terminal was in use" when any were
// dropped. The system log gets every record as always. Without logging to standard error ("-q",
// or before InitLogging) the hold does nothing. Any task; the end of the hold writes to standard
// error and blocks meanwhile.
[[nodiscard]] StderrHold HoldStderr();

// Ends the hold at once, as the end of a StderrHold does: for the way out of a panic, where the
// hold is never ended. Any task; writes to standard error and blocks meanwhile; must not be called
// from inside the logger.
void EndStderrHold();

}  // namespace quorix::commandline
