// The bridge from the storage library's log lines to the program's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/signal.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/keyvalue/backend/fendrake-kv/test_fixture.h"
#include "pkg/logging/capture.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::keyvalue::fendrake_kv {
namespace {

using namespace testing;  // NOLINT

constexpr const char* kEnv = "QUORIX_FENDRAKE_LOG_LEVEL";

class ScopedEnv {
 public:
  explicit ScopedEnv(const std::optional<std::string>& value) {
    if (value.has_value()) {
      setenv(kEnv, value->c_str(), 1);
    } else {
      unsetenv(kEnv);
    }
  }
  ~ScopedEnv() { unsetenv(kEnv); }
};

TEST(LogBridge, LevelComesFromTheEnvironmentThenTheSettings) {
  struct Case {
    std::optional<std::string> env;
    std::optional<int64_t> configured;
    int32_t want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 7}, {std::nullopt, 2, 2}, {"4", 2, 4},      {"abc", 2, 2},
      {"", 2, 2},                      {"+5", std::nullopt, 5}, {"-3", 2, -3}, {"4x", 2, 2},
      {" 4", 2, 2},                    {"+-4", 2, 2},        {"12", std::nullopt, 12},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(bridgeLevel(c.configured), c.want) << (c.env ? *c.env : "<unset>");
  }
}

// Library lines reach the log under the component "fendrake" at the level that matches theirs;
// only the first start sets the library up.
TEST(LogBridge, ForwardsLibraryLinesAtMatchingLevels) {
  ScopedEnv env(std::nullopt);
  logging::CaptureLogs cap;
  logContext bridge;
  bridge.start(2);
  EXPECT_EQ(__atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED), 2);
  bridge.start(5);
  EXPECT_EQ(__atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED), 2);

  tqs_bug_at("lib.c", 7, "boom");  // logged by the library at ERR
  for (int level = 0; level <= 9; level++) {
    bridge.handleMessage(level, "line " + std::to_string(level));
  }
  ASSERT_TRUE(cap.WaitForMsg("line 9"));
  auto levelOf = [&](const std::string& msg) {
    auto r = WithMsg(cap, msg, "fendrake");
    return r.size() == 1 ? r[0].value("level", "") : "<" + std::to_string(r.size()) + " records>";
  };
  EXPECT_EQ(levelOf("BUG at lib.c:7: boom"), "error");
  const char* want[] = {"error", "warning", "info", "debug", "debug",
                        "debug", "debug",   "debug", "debug", "debug"};
  for (int level = 0; level <= 9; level++) {
    EXPECT_EQ(levelOf("line " + std::to_string(level)), want[level]) << level;
  }
}

// Holds the forwarder inside its first line with this message until released.
class HoldFirstLine : public logging::Hook {
 public:
  explicit HoldFirstLine(std::string msg = "line 0") : msg_(std::move(msg)) {}
  void Fire(const logging::Record& r, const logging::Formatter&) override {
    if (r.msg == msg_ && !held_) {
      held_ = true;
      entered.Close();
      release.Wait();
    }
  }
  base::Signal entered = base::Signal::Make();
  base::Signal release = base::Signal::Make();

 private:
  const std::string msg_;
  bool held_ = false;
};

TEST(LogBridge, DropsLinesThatDoNotFitAndReportsTheCountOnce) {
  logging::CaptureLogs cap;
  auto hook = std::make_shared<HoldFirstLine>();
  logging::Logger::Get().AddHook(hook);
  {
    logContext bridge;
    bridge.start(2);
    bridge.handleMessage(2, "line 0");
    hook->entered.Wait();
    // The queue holds 32 lines; the 5 after them are dropped without waiting.
    for (int i = 1; i <= 37; i++) {
      bridge.handleMessage(2, "line " + std::to_string(i));
    }
    hook->release.Close();
    ASSERT_TRUE(cap.WaitForMsg("line 32"));
  }
  logging::Logger::Get().ClearHooks();

  std::vector<std::string> got;
  for (const auto& r : cap.Records()) {
    if (r.value("component", "") != "fendrake") continue;
    std::string msg = r.value("msg", "");
    if (msg == "dropped messages") {
      EXPECT_EQ(r.value("level", ""), "error");
      msg += " " + std::to_string(r.value("count", -1));
    }
    got.push_back(msg);
  }
  std::vector<std::string> want = {"line 0", "dropped messages 5"};
  for (int i = 1; i <= 32; i++) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(got, want);
}

// What the storage library logged before the backend's Close is in the log when Close returns,
// whatever the forwarder was doing: nothing of it comes after what the caller logs next (the
// daemon's "exit" among them).
TEST_F(BackendTest, CloseReturnsOnceTheLibraryLinesAreWritten) {
  ScopedEnv env(std::nullopt);
  // Info: the backend's own records (debug) do not wait for the logger while the forwarder is held.
  logging::CaptureLogs cap(logging::Level::Info);
  auto hook = std::make_shared<HoldFirstLine>();
  logging::Logger::Get().AddHook(hook);
  logContext bridge;
  // Also when the test fails: the forwarder goes on, and the backend is closed before the bridge
  // goes.
  struct release {
    std::shared_ptr<HoldFirstLine> hook;
    std::shared_ptr<Fendrake>& backend;
    ~release() {
      hook->release.Close();
      if (backend) backend->Close();
      logging::Logger::Get().ClearHooks();
    }
  } released{hook, backend_};
  config::FendrakeKVConfig settings = Settings();
  settings.DisableTqsLogHandler = false;
  settings.TqsLogLevel = TQS_LOG_INFO;
  Deps deps;
  deps.logs = &bridge;
  Open(settings, deps);
  bridge.handleMessage(TQS_LOG_INFO, "line 0");
  ASSERT_TRUE(hook->entered.WaitFor(10 * base::Second));  // the forwarder is held in line 0
  bridge.handleMessage(TQS_LOG_INFO, "line 1");            // and line 1 waits

  const base::Signal closed = base::Signal::Make();
  std::thread closer([&] {
    backend_->Close();
    closed.Close();
  });
  // Close waits for the forwarder (up to 5 s): a close that did not wait would have returned.
  EXPECT_FALSE(closed.WaitFor(100 * base::Millisecond)) << "returned with line 1 unwritten";
  hook->release.Close();
  closer.join();
  // At once: what is written now is what the caller's next record would come after.
  const std::string written = cap.Text();
  EXPECT_NE(written.find("\"msg\":\"line 1\""), std::string::npos) << written;
}

}  // namespace
}  // namespace quorix::keyvalue::fendrake_kv
