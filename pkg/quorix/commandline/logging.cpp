#include "pkg/quorix/commandline/logging.h"

#include <algorithm>
#include <mutex>

namespace quorix::commandline {

namespace {

std::mutex g_mu;
std::shared_ptr<filterHook> g_syslog;  // guarded by g_mu

}  // namespace

void stderrHook::Fire(const logging::Record& r, const logging::Formatter& f) {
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
  logger.ClearHooks();
  logger.SetLevel(logging::Level::Debug);
  logger.SetOutput(nullptr);
  logger.SetFormatter(std::make_shared<logging::TextFormatter>());
  if (!f.Quiet) {
    const auto level = static_cast<logging::Level>(std::min<uint64_t>(f.Verbose, 5));
    logger.AddHook(std::make_shared<stderrHook>(level, opts.Stderr));
  }
  std::shared_ptr<filterHook> filter;
  base::Result<std::shared_ptr<logging::SyslogHook>> sys =
      logging::SyslogHook::Dial(opts.SyslogPath, logging::kFacilityKern, "quorix");
  if (sys) {
    filter = std::make_shared<filterHook>(*sys, logging::Level::Info);
    logger.AddHook(filter);
  }
  {
    std::lock_guard lk(g_mu);
    g_syslog = filter;
  }
  if (!sys) {
    logging::Entry().Warnf("cannot add a syslog hook for logger: {}", sys.error());
  }
}

std::shared_ptr<filterHook> SyslogHook() {
  std::lock_guard lk(g_mu);
  return g_syslog;
}

}  // namespace quorix::commandline
