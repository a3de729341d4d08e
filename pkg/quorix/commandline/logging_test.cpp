/*
 * Tests InitLogging with a Unix datagram socket, bound at a temporary path, receiving what the
 * system log hook sends, and a StringSink collecting standard error. Each test configures logging
 * through Init, logs, and reads both sides; the fixture's destructor puts the process logger back
 * to info with output to fd 2, so tests do not affect later ones. The cases cover verbosity and
 * -q, system log priorities and level changes, a system log that cannot be reached, and holding
 * standard error.
 */
#include "pkg/quorix/commandline/logging.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/temp_dir.h"

namespace quorix::commandline {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Appends every line written to it; passed as LogOptions::Stderr.
class StringSink : public logging::Sink {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

// Sets the tool's logging up with a system log at a temporary path; puts the process logger back
// afterwards.
struct LoggingFixture : ::testing::Test {
  base::testing::TempDir dir;
  std::string path = dir.path() + "/log";
  int fd = -1;
  std::shared_ptr<StringSink> err = std::make_shared<StringSink>();

  LoggingFixture() {
    // The socket bound at path receives the datagrams the syslog hook sends.
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the buffer, so the zeroed addr keeps a terminating zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ~LoggingFixture() override {
    ::close(fd);
    logging::Logger& l = logging::Logger::Get();
    l.ClearHooks();
    l.SetLevel(logging::Level::Info);
    l.SetOutput(std::make_shared<logging::FdSink>(2));
  }
  void Init(uint64_t verbose, bool quiet, std::string syslog = "", size_t holdLimit = 1 << 20) {
    cliflags::GlobalFlags f;
    f.Verbose = verbose;
    f.Quiet = quiet;
    // Positional LogOptions: system log path, standard error sink, hold limit; an empty syslog
    // argument means the fixture's socket.
    InitLogging(f, LogOptions{syslog.empty() ? path : syslog, err, holdLimit});
  }
  // Every datagram received so far.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      // MSG_DONTWAIT stops the drain once the queue is empty instead of blocking, so Received also
      // serves to discard earlier datagrams.
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  static void LogAll() {
    // One record at each level, each carrying the node_id field.
    logging::Entry e = logging::Entry().WithField("node_id", "n1");
    e.Error("an error");
    e.Warn("a warning");
    e.Info("an info");
    e.Debug("a debug");
    e.Trace("a trace");
  }
};

TEST_F(LoggingFixture, StandardErrorFollowsTheVerbosity) {
  struct Case {
    uint64_t verbose;
    bool quiet;
    std::vector<std::string> shown;
  };
  // Verbosity 1 shows nothing, and -q shows nothing whatever the verbosity.
  const std::vector<Case> cases = {
      {2, false, {"an error"}},
      {3, false, {"an error", "a warning"}},
      {4, false, {"an error", "a warning", "an info"}},
      {9, false, {"an error", "a warning", "an info", "a debug"}},  // debug at most; trace never
      {1, false, {}},
      {9, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    err->text.clear();
    Init(c.verbose, c.quiet);
    LogAll();
    for (const char* msg : {"an error", "a warning", "an info", "a debug", "a trace"}) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), msg) != c.shown.end();
      // Matches msg="..." so the text must appear as the message field.
      EXPECT_EQ(err->text.find(std::string("msg=\"") + msg + "\"") != std::string::npos, shown) << msg;
    }
  }
  err->text.clear();
  Init(2, false);
  logging::Entry().WithField("node_id", "n1").Error("bad thing");
  EXPECT_THAT(err->text, ::testing::StartsWith("time=\""));
  EXPECT_THAT(err->text, ::testing::EndsWith("\" level=error msg=\"bad thing\" node_id=n1\n"));
}

TEST_F(LoggingFixture, SystemLogAtInfoThenAtTheToolLevelAlsoWhenQuiet) {
  Init(2, /*quiet=*/true);
  // Drains whatever arrived before the records under test.
  Received();
  LogAll();
  std::vector<std::string> got = Received();
  // At the initial info filter only the error, warning and info records reach the system log, with
  // priorities <3>, <4> and <6>, while -q keeps standard error empty.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], ::testing::StartsWith("<3>"));
  EXPECT_THAT(got[1], ::testing::StartsWith("<4>"));
  EXPECT_THAT(got[2], ::testing::StartsWith("<6>"));
  EXPECT_THAT(got[2], HasSubstr(" quorix["));
  EXPECT_THAT(got[2], HasSubstr("msg=\"an info\" node_id=n1\n"));
  EXPECT_THAT(err->text, IsEmpty());

  ASSERT_NE(SyslogHook(), nullptr);
  // Lowering the filter to debug adds the debug record at <7>; trace is still stopped by the
  // logger.
  SyslogHook()->SetLevel(logging::Level::Debug);
  LogAll();
  got = Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[3], ::testing::StartsWith("<7>"));
}

TEST_F(LoggingFixture, MissingSystemLogIsOnlyAWarning) {
  // Nothing is bound at this path, so the dial fails; at verbosity 3 the warning about it shows on
  // standard error.
  Init(3, false, dir.path() + "/no-log");
  EXPECT_EQ(SyslogHook(), nullptr);
  EXPECT_THAT(err->text, HasSubstr("level=warning msg=\"cannot add a syslog hook for logger: dial unixgram " +
                                   dir.path() + "/no-log: no such file or directory\""));
  err->text.clear();
  logging::Entry().Error("still logging");
  EXPECT_THAT(err->text, HasSubstr("still logging"));
}

TEST_F(LoggingFixture, HeldStandardErrorIsWrittenWhenTheHoldEndsAndTheSystemLogGetsAllAsUsual) {
  // A fixed time makes each rendered line match what the logger writes byte for byte.
  const logging::Entry e = logging::Entry().WithTime(base::Time::Now());
  std::vector<std::string> lines;
  for (int i = 1; i <= 3; ++i) lines.push_back(e.Render(logging::Level::Error, fmt::format("record {}", i)));
  // The limit fits exactly three rendered records, so records 4 and 5 are dropped and the note
  // counts 2.
  Init(2, false, "", 3 * lines[0].size());  // room for three records
  Received();
  {
    StderrHold hold = HoldStderr();
    for (int i = 1; i <= 5; ++i) e.Error(fmt::format("record {}", i));
    EXPECT_THAT(err->text, IsEmpty());
    // The system log gets all five records while standard error is held.
    EXPECT_EQ(Received().size(), 5u);
  }
  EXPECT_THAT(err->text, ::testing::StartsWith(lines[0] + lines[1] + lines[2] + "time=\""));
  EXPECT_THAT(err->text, ::testing::EndsWith("\" level=warning msg=\"2 more log records were dropped while the "
                                             "terminal was in use\"\n"));
  EXPECT_EQ(Received().size(), 0u);  // the note is for standard error only

  err->text.clear();
  e.Error("record 6");
  // After the hold ends, records go straight through again.
  EXPECT_EQ(err->text, e.Render(logging::Level::Error, "record 6"));
}

}  // namespace
}  // namespace quorix::commandline
