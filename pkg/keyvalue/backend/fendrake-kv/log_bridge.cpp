// The bridge from the storage library's log lines to the program's log.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "kestrand-core/tqs/tqs_io/log/log.h"
#include "pkg/base/select.h"
#include "pkg/base/signal.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"

namespace quorix::keyvalue::fendrake_kv {

namespace {

// The library's level when neither the settings nor the environment give one (TRACE).
constexpr int32_t kDefaultLibraryLevel = 7;
// Lines that wait for the forwarder; a line that does not fit is dropped.
constexpr size_t kQueueSize = 32;

logging::Level programLevel(int level) {
  switch (level) {
    case 0:
      return logging::Level::Error;
    case 1:
      return logging::Level::Warning;
    case 2:
      return logging::Level::Info;
    default:
      return logging::Level::Debug;
  }
}

}  // namespace

// A named namespace: logContext::State, declared in a header, holds a queue of these.
namespace detail {

struct logMessage {
  int level = 0;
  std::string message;
  base::Signal written;  // set: no line, but a flush that waits until the lines before are written
};

}  // namespace detail

struct logContext::State {
  base::Chan<detail::logMessage> msgc{kQueueSize};
  std::atomic<int32_t> dropped{0};
  std::atomic<bool> forwarding{false};
  logging::Entry log;

  // Never waits: a line that finds the queue full (or closed) is dropped and counted.
  void handle(int level, std::string msg) {
    if (!msgc.TrySend(detail::logMessage{level, std::move(msg), base::Signal()})) {
      dropped.fetch_add(1);
    }
  }
};

int32_t bridgeLevel(const std::optional<int64_t>& configured) {
  int32_t level = configured.has_value() ? static_cast<int32_t>(*configured) : kDefaultLibraryLevel;
  const char* env = std::getenv("QUORIX_FENDRAKE_LOG_LEVEL");
  if (env == nullptr) {
    return level;
  }
  std::string_view text(env);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return level;
    }
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return level;
  }
  return static_cast<int32_t>(v);
}

logContext::logContext() : st_(std::make_shared<State>()) {}

logContext::~logContext() {
  st_->msgc.Close();
  task_.Join();
}

void logContext::start(const std::optional<int64_t>& lvl) {
  std::call_once(init_, [&] {
    st_->log = logging::NewComponent("fendrake", this);
    task_.Start([st = st_] {
      while (auto m = st->msgc.Recv()) {
        if (m->written.IsNull()) {
          st->log.Log(programLevel(m->level), m->message);
        }
        if (int32_t n = st->dropped.exchange(0); n != 0) {
          st->log.WithField("count", n).Error("dropped messages");
        }
        m->written.Close();
      }
    });
    st_->forwarding.store(true);
    tqs_io::log::SetLevel(bridgeLevel(lvl));
    tqs_io::log::SetHandler([st = st_](int level, std::string text) { st->handle(level, std::move(text)); });
  });
}

void logContext::handleMessage(int level, std::string msg) { st_->handle(level, std::move(msg)); }

void logContext::flush() {
  if (!st_->forwarding.load()) {
    return;
  }
  const base::Signal written = base::Signal::Make();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLogFlushTimeLimit);
  if (st_->msgc.Send(ctx, detail::logMessage{0, "", written})) {
    base::Select().OnSignal(written).Done(ctx).Wait();
  }
  cancel();
}

logContext& processLogContext() {
  // Never destroyed: the forwarder runs for the life of the process.
  static logContext* const ctx = new logContext();
  return *ctx;
}

}  // namespace quorix::keyvalue::fendrake_kv
