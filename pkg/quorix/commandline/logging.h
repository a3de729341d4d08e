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
#pragma once

#include <atomic>
#include <memory>
#include <string>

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
};

void InitLogging(const cliflags::GlobalFlags& f, const LogOptions& opts = {});

// The filter in front of the system log, or null when the system log is not in use.
std::shared_ptr<filterHook> SyslogHook();

}  // namespace quorix::commandline
