// The bridge from the storage library's log lines to the program's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

// Holds the forwarder inside its first line until released.
class HoldFirstLine : public logging::Hook {
 public:
  void Fire(const logging::Record& r, const logging::Formatter&) override {
    if (r.msg == "line 0" && !held_) {
      held_ = true;
      entered.Close();
      release.Wait();
    }
  }
  base::Signal entered = base::Signal::Make();
  base::Signal release = base::Signal::Make();

 private:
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

}  // namespace
}  // namespace quorix::keyvalue::fendrake_kv
