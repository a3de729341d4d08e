/*
 * Tests the log binding against the real library. Each fixture installs a handler that collects
 * lines under mu_. TearDown unregisters the library callback and restores the INFO level, so one
 * test doesn't leak into the next. The cases check the level store, a real library line logged
 * from another thread, the callback's 8-bit level and exact length, and handler replacement.
 */
#include "kestrand-core/tqs/tqs_io/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::log {
namespace {

class TqsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHandler([this](int level, std::string text) {
      base::MutexLock g(mu_);
      lines_.emplace_back(level, std::move(text));
    });
  }
  void TearDown() override {
    tqs_set_log_handler(nullptr);
    SetLevel(TQS_LOG_INFO);
  }
  std::vector<std::pair<int, std::string>> Lines() {
    base::MutexLock g(mu_);
    return lines_;
  }
  base::Mutex mu_;
  std::vector<std::pair<int, std::string>> lines_ GUARDED_BY(mu_);
};

TEST_F(TqsLog, SetLevelWritesTheLibraryLevel) {
  // Values outside 0..9 are stored as given, because SetLevel does no range check.
  for (int32_t level : {0, 4, 9, 42, -1}) {
    SetLevel(level);
    EXPECT_EQ(__atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED), level);
  }
}

TEST_F(TqsLog, LibraryLinesReachTheHandler) {
  SetLevel(TQS_LOG_INFO);
  uint64_t id = 0;
  // A missing host id file is logged at ERR from the calling thread, also from other threads.
  std::thread t([&] { EXPECT_NE(tqs_load_host_id(&id, "/nonexistent/host_id"), 0); });
  t.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, TQS_LOG_ERR);
  EXPECT_NE(lines[0].second.find("/nonexistent/host_id"), std::string::npos) << lines[0].second;
}

TEST_F(TqsLog, CallbackPassesLowLevelBitsAndExactLength) {
  const char buf[] = "connected to MDS 127.0.0.1:7001 and more";
  // 0x102 keeps only its low byte, 2, and -1 becomes 255. A len of 0 gives an empty text even
  // though buf is not empty.
  detail::log_handler(0x102, buf, 12);
  detail::log_handler(9, buf, 0);
  detail::log_handler(-1, buf, 3);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{2, "connected to"}));
  EXPECT_EQ(lines[1], (std::pair<int, std::string>{9, ""}));
  EXPECT_EQ(lines[2], (std::pair<int, std::string>{255, "con"}));
}

TEST_F(TqsLog, SetHandlerReplacesTheHandler) {
  std::vector<std::string> other;
  SetHandler([&](int, std::string text) { other.push_back(std::move(text)); });
  // Only the newest handler receives the line, so the fixture's collector stays empty.
  detail::log_handler(1, "x", 1);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(other, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace quorix::tqs_io::log
