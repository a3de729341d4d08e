/*
 * Routes the library's log callback to one replaceable handler, held as a shared pointer under
 * g_mu. SetHandler stores the handler before it registers detail::log_handler, so the first line
 * after registration already finds the handler.
 */
#include "kestrand-core/tqs/tqs_io/log/log.h"

#include <memory>

#include "pkg/base/mutex.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::log {
namespace {

base::Mutex g_mu;
std::shared_ptr<const HandlerFn> g_handler GUARDED_BY(g_mu);

void set_level(int32_t level) { __atomic_store_n(&__tqs_log_level, level, __ATOMIC_RELAXED); }

void setup_handler() { tqs_set_log_handler(&detail::log_handler); }

// Calls the installed handler with a text of exactly sz bytes.
void HandleLogLine(uint8_t level, const char* buf, size_t sz) {
  // The handler is copied under the lock and called outside it. A concurrent SetHandler then can't
  // destroy the handler during a call, and a slow handler never holds g_mu.
  std::shared_ptr<const HandlerFn> fn;
  {
    base::MutexLock g(g_mu);
    fn = g_handler;
  }
  if (fn && *fn) (*fn)(level, std::string(buf, sz));
}

}  // namespace

void SetLevel(int32_t level) { set_level(level); }

void SetHandler(HandlerFn fn) {
  {
    base::MutexLock g(g_mu);
    g_handler = std::make_shared<const HandlerFn>(std::move(fn));
  }
  setup_handler();
}

namespace detail {
void log_handler(int level, const char* buf, size_t len) {
  HandleLogLine(static_cast<uint8_t>(level), buf, len);
}
}  // namespace detail

}  // namespace quorix::tqs_io::log
