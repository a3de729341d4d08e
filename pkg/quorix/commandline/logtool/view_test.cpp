/*
 * Tests "log view" from the line transformer up to whole runs through the root command. The
 * transformer tests feed kLines one at a time and compare the result with the expected texts.
 * ViewTest runs the command with standard output in a temporary file. TerminalTest puts a
 * pseudo-terminal on standard output so the pager path is taken, and a shell-script stub records
 * what the pager receives. Follow runs execute on another thread; the test waits for
 * Options.OnFollow before appending, and the run ends through SIGINT or a closed pipe.
 */
#include "pkg/quorix/commandline/logtool/view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/gzip_member.h"
#include "pkg/base/io.h"
#include "pkg/base/strings.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/commandline/clierror/clierror.h"

namespace quorix::commandline::logtool {
namespace {

using ::testing::HasSubstr;
using base::testing::Gzip;

// A daemon log with the cases the viewer tells apart.
const std::vector<std::string> kLines = {
    R"({"component":"agent","instance_id":"c000123","level":"info","msg":"start","node":"000000000000001a",)"
    R"("parent":"idle_loop","parent_id":"c000001","time":"2026-03-05T07:08:09.123456789+03:00"})" "\n",
    R"({"level":"debug","msg":"tick","time":"2026-03-05T04:08:10Z"})" "\n",
    R"({"level":"warning","msg":"slow","time":"2026-03-05T04:08:11.5Z","took":1.25,"tags":["a", "b"],"err":null})" "\n",
    "plain text line\n",
    "\n",
    "[1,2]\n",
    R"({"level":"error","msg":"failed","time":"2026-03-05T04:08:12Z","error":"tqs error 8: not found"})" "\n",
    R"({"level":"trace","msg":"fine","time":"yesterday"})" "\n",
    R"({"msg":"no level","time":"2026-03-05T04:08:13Z"})" "\n",
    R"({"level":"fatal","msg":"boom"})" "\n",
    R"({"level":7,"msg":"level is no text"})" "\n",
    R"({"level":"panic","msg":"p\u00e9","time":"2026-03-05T04:08:14Z","component":"watchdog"})" "\n",
    R"({"level":"info","msg":"crlf","time":"2026-03-05T04:08:15Z"})" "\r\n",
    R"({"level":"info","msg":"last","time":"2026-03-05T04:08:16Z"})",
};

// Without --debug the debug record is left out, so the 14 given lines print as 13. Times keep
// their own offset (07:08 for +03:00), and a record without a time prints as Jan 1 00:00.
// instance_id, parent and parent_id show only with --all, and null prints as nothing after "=". A
// record whose time or level can't be read is printed as it is, and a record with no level leaves
// that column empty, which gives the double space.
const std::string kPlain =
    "Mar  5 07:08:09.123456 INF [agent] start node=\"000000000000001a\"\n"
    "Mar  5 04:08:11.500000 WRN slow took=1.25 tags=[\"a\", \"b\"] err=\n"
    "plain text line\n"
    "\n"
    "[1,2]\n"
    "Mar  5 04:08:12.000000 ERR failed error=\"tqs error 8: not found\"\n"
    "{\"level\":\"trace\",\"msg\":\"fine\",\"time\":\"yesterday\"}\n"
    "Mar  5 04:08:13.000000  no level\n"
    "Jan  1 00:00:00.000000 FTL boom\n"
    "{\"level\":7,\"msg\":\"level is no text\"}\n"
    "Mar  5 04:08:14.000000 PNC [watchdog] p\u00e9\n"
    "Mar  5 04:08:15.000000 INF crlf\n"
    "Mar  5 04:08:16.000000 INF last\n";

// The same on a terminal (--color auto).
const std::string kPlainColored =
    "Mar  5 07:08:09.123456 INF [agent] start node=\"000000000000001a\"\n"
    "\033[33mMar  5 04:08:11.500000 WRN slow took=1.25 tags=[\"a\", \"b\"] err=\033[0m\n"
    "plain text line\n"
    "\n"
    "[1,2]\n"
    "\033[31mMar  5 04:08:12.000000 ERR failed error=\"tqs error 8: not found\"\033[0m\n"
    "{\"level\":\"trace\",\"msg\":\"fine\",\"time\":\"yesterday\"}\n"
    "Mar  5 04:08:13.000000  no level\n"
    "\033[31mJan  1 00:00:00.000000 FTL boom\033[0m\n"
    "{\"level\":7,\"msg\":\"level is no text\"}\n"
    "\033[31mMar  5 04:08:14.000000 PNC [watchdog] p\u00e9\033[0m\n"
    "Mar  5 04:08:15.000000 INF crlf\n"
    "Mar  5 04:08:16.000000 INF last\n";

// With --debug --all --utc --color always.
const std::string kEverything =
    "Mar  5 04:08:09.123456 INF [agent] start instance_id=\"c000123\" node=\"000000000000001a\" parent=\"idle_loop\" "
    "parent_id=\"c000001\"\n"
    "\033[90mMar  5 04:08:10.000000 DBG tick\033[0m\n"
    "\033[33mMar  5 04:08:11.500000 WRN slow took=1.25 tags=[\"a\", \"b\"] err=\033[0m\n"
    "plain text line\n"
    "\n"
    "[1,2]\n"
    "\033[31mMar  5 04:08:12.000000 ERR failed error=\"tqs error 8: not found\"\033[0m\n"
    "{\"level\":\"trace\",\"msg\":\"fine\",\"time\":\"yesterday\"}\n"
    "Mar  5 04:08:13.000000  no level\n"
    "\033[31mJan  1 00:00:00.000000 FTL boom\033[0m\n"
    "{\"level\":7,\"msg\":\"level is no text\"}\n"
    "\033[31mMar  5 04:08:14.000000 PNC [watchdog] p\u00e9\033[0m\n"
    "Mar  5 04:08:15.000000 INF crlf\n"
    "Mar  5 04:08:16.000000 INF last\n";

// Concatenates kLines[from, to) with their own line ends, so Joined(0, 6) followed by Joined(6)
// equals Joined().
std::string Joined(size_t from = 0, size_t to = kLines.size()) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += kLines[i];
  return s;
}

// A successful run leaves code 0 and an empty err.
struct Outcome {
  int code = 0;
  std::string err;
};

// Runs "view" with args through a fresh root command. The cli writers must stay empty because the
// viewer writes to opts.Stdout instead. An error that is not a clierror::Error is reported as
// clierror::ErrParam.
Outcome Execute(const Options& opts, std::vector<std::string> args) {
  std::unique_ptr<cli::Command> root = NewRootCmd(opts);
  cli::StringWriter out, err;
  args.insert(args.begin(), "view");
  const cli::ExecResult r = cli::Execute(*root, args, out, err);
  EXPECT_EQ(out.str(), "");
  if (!r.err) return {};
  const auto* e = r.err.As<clierror::Error>();
  return {e != nullptr ? e->Code() : clierror::ErrParam, r.err.text()};
}

class ViewTest : public ::testing::Test {
 protected:
  // Runs the viewer with standard output in a file; gives the outcome and fills out.
  Outcome View(std::vector<std::string> args, std::string* out = nullptr) {
    // O_TRUNC empties the file left by an earlier call in the same test, so out holds only this
    // run's output. The descriptor is closed before the file is read back, and a read failure
    // shows as "<unreadable>".
    const std::string path = dir_.path() + "/stdout";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    Options opts = opts_;
    opts.Stdout = fd;
    const Outcome o = Execute(opts, std::move(args));
    ::close(fd);
    if (out != nullptr) *out = base::ReadFile(path).value_or("<unreadable>");
    return o;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  base::testing::TempDir dir_;
  Options opts_;
};

TEST(TransformerTest, RecordsAndOtherLines) {
  struct Case {
    const char* name;
    viewFlags flags;
    bool colorize;
    std::string want;
  };
  viewFlags plain;
  viewFlags everything;
  everything.debug = everything.allFields = everything.utc = true;
  for (const Case& c : {Case{"plain", plain, false, kPlain}, Case{"everything", everything, true, kEverything}}) {
    transformer t(c.flags, c.colorize);
    std::string out;
    for (std::string line : kLines) {
      // Lines are given without their line end; the CRLF line also loses its "\r", so it prints
      // like the others.
      line = std::string(base::TrimSuffix(base::TrimSuffix(line, "\n"), "\r"));
      if (std::optional<std::string> l = t.process(line)) out += *l + "\n";
    }
    EXPECT_EQ(out, c.want) << c.name;
    // The count covers every line given, printed or not: in the plain case 14 lines give 13
    // outputs and line() is still 14.
    EXPECT_EQ(t.line(), static_cast<int64_t>(kLines.size()));
  }
}

// Nothing a logged text holds reaches the terminal as a control character: each is printed as
// its escape, and the viewer's own colours stay.
TEST(TransformerTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {R"({"level":"error","msg":"a\u001b[2Jb\nc\td","time":"2026-03-05T04:08:12Z"})",
       "\033[31mMar  5 04:08:12.000000 ERR a\\x1b[2Jb\\nc\\td\033[0m"},
      {R"({"level":"x\u001b]0;t\u0007","component":"w\r","msg":"\u009b31m caf\u00e9","time":"2026-03-05T04:08:12Z"})",
       "Mar  5 04:08:12.000000 x\\x1b]0;t\\a [w\\r] \\u009b31m caf\u00e9"},
      {"{\"msg\":\"m\",\"k\":\"v\x7f\xc2\x85\",\"time\":\"2026-03-05T04:08:12Z\"}",
       "Mar  5 04:08:12.000000  m k=\"v\\u007f\\u0085\""},
      {"not json \x1b[31mred\x9b\xe9", "not json \\x1b[31mred\\x9b\xe9"},
      {"{\"msg\":\"m\",\"time\":\"noon\x7f\"}", "{\"msg\":\"m\",\"time\":\"noon\\u007f\"}"},
  };
  viewFlags f;
  transformer t(f, true);
  // One transformer serves all cases, so its line count runs on; only the returned text is
  // checked.
  for (const Case& c : cases) EXPECT_EQ(t.process(c.line), c.want) << c.line;
}

TEST(TransformerTest, WhyALineIsLeftAsItIsGoesToTheDebugLog) {
  logging::CaptureLogs logs(logging::Level::Debug);
  viewFlags f;
  transformer t(f, false);
  // Each line is left unformatted for a different reason, and each gives exactly one debug record
  // naming its line number, 1 to 4, as counted by the transformer.
  for (const char* line : {"not json", R"({"time":12})", R"({"time":"noon"})", R"({"msg":["x"],"level":"info"})"}) {
    (void)t.process(line);
  }
  std::vector<std::string> msgs;
  for (const auto& r : logs.Records()) {
    EXPECT_EQ(r.value("level", ""), "debug");
    msgs.push_back(r.value("msg", ""));
  }
  EXPECT_THAT(msgs, ::testing::ElementsAre(
                        "log contains invalid JSON at line 1: invalid character 'o' in literal null (expecting 'u')",
                        "failed to unmarshal key \"time\" value \"12\" into string at line 2: json: cannot unmarshal "
                        "number into value of type string",
                        "invalid timestamp in JSON log record at line 3: parsing time \"noon\" as RFC 3339: too short",
                        "failed to unmarshal key \"msg\" value \"[\\\"x\\\"]\" into string at line 4: json: cannot "
                        "unmarshal array into value of type string"));
}

// Only the short level names are coloured; a long name such as "trace" and the empty level pass
// unchanged.
TEST(ColorizeLevelTest, ColoursByLevel) {
  EXPECT_EQ(colorizeLevel("DBG", "x"), "\x1b[90mx\x1b[0m");
  EXPECT_EQ(colorizeLevel("WRN", "x"), "\x1b[33mx\x1b[0m");
  for (const char* red : {"ERR", "FTL", "PNC"}) EXPECT_EQ(colorizeLevel(red, "x"), "\x1b[31mx\x1b[0m");
  for (const char* none : {"INF", "", "trace"}) EXPECT_EQ(colorizeLevel(none, "x"), "x");
}

TEST_F(ViewTest, PlainAndCompressedFiles) {
  dir_.Write("monitor.log", Joined());
  dir_.Write("monitor.log.gz", Gzip(Joined()));
  // Two gzip members one after the other decompress to one stream, split after the log's sixth
  // line.
  dir_.Write("members.log.gz", Gzip(Joined(0, 6)) + Gzip(Joined(6)));
  for (const char* name : {"monitor.log", "monitor.log.gz", "members.log.gz"}) {
    std::string out;
    const Outcome o = View({Path(name)}, &out);
    EXPECT_EQ(o.code, 0) << name << ": " << o.err;
    EXPECT_EQ(out, kPlain) << name;
  }
  std::string out;
  // -d, -a and -U are the short forms of --debug, --all and --utc, so the output matches the
  // transformer's output with the same flags.
  EXPECT_EQ(View({"-d", "-a", "-U", "--color", "always", Path("members.log.gz")}, &out).code, 0);
  EXPECT_EQ(out, kEverything);
  // Only the name decides: compressed bytes under another name are lines like any others, with
  // their control bytes escaped.
  const std::string compressed = Gzip("{\"msg\":\"x\"}\n");
  dir_.Write("compressed.log", compressed);
  EXPECT_EQ(View({Path("compressed.log")}, &out).code, 0);
  // The output begins with the escaped first bytes of the gzip data, and no byte below 0x20 other
  // than the newline is left raw.
  EXPECT_THAT(out, ::testing::StartsWith("\\x1f\\x8b\\b\\x00"));
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
            0);
}

TEST_F(ViewTest, Failures) {
  std::string damaged = Gzip(Joined());
  // Changing the second byte breaks the gzip header, so the open fails before any line is read.
  damaged[1] = static_cast<char>(0x8c);
  dir_.Write("damaged-header.log.gz", damaged);
  const std::string second = Gzip(Joined(6));
  // The first member is whole, so its lines print before the read fails; of its six lines five
  // show, because the debug record is left out.
  dir_.Write("cut.log.gz", Gzip(Joined(0, 6)) + second.substr(0, 12));  // the second member's header
  // An empty .gz file fails at the open with EOF instead of being read as an empty log.
  dir_.Write("empty.gz", "");
  // The line limit: long.log's second line is 65536 bytes and fails after the first line has
  // printed, while longest.log's 65535-byte line is printed whole with code 0.
  dir_.Write("long.log", kLines[0] + std::string(65536, 'x') + "\n" + kLines[1]);
  dir_.Write("longest.log", std::string(65535, 'x') + "\n");
  // Open and read failures end with code 1. A bad --color value or a second argument ends with
  // code 4 before any file is opened, as the missing.log case shows.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::string out;
  } cases[] = {
      {{Path("missing.log")}, 1, "failed to open log file: open " + Path("missing.log") + ": no such file or directory", ""},
      {{Path("damaged-header.log.gz")}, 1, "failed to open compressed log file: gzip: invalid header", ""},
      {{Path("empty.gz")}, 1, "failed to open compressed log file: EOF", ""},
      // The lines before the damage are written.
      {{Path("cut.log.gz")}, 1, "failed to parse log file: unexpected EOF",
       "Mar  5 07:08:09.123456 INF [agent] start node=\"000000000000001a\"\n"
       "Mar  5 04:08:11.500000 WRN slow took=1.25 tags=[\"a\", \"b\"] err=\n"
       "plain text line\n\n[1,2]\n"},
      {{Path("long.log")}, 1, "failed to parse log file: bufio.Scanner: token too long",
       "Mar  5 07:08:09.123456 INF [agent] start node=\"000000000000001a\"\n"},
      {{Path("longest.log")}, 0, "", std::string(65535, 'x') + "\n"},
      {{"--color", "AUTO", Path("missing.log")}, 4,
       "invalid --color value \"AUTO\"; possible values are: [auto never always]", ""},
      {{"a", "b"}, 4, "accepts at most 1 arg(s), received 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    std::string out;
    const Outcome o = View(c.args, &out);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ViewTest, DaemonLogOfTheLocalConfiguration) {
  // The configuration gives log_dir with a trailing slash, and the daemon's log is
  // quorix-monitor.log inside it, read when no path is given.
  dir_.Write("quorix.json", R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"log_dir":")" + dir_.path() + "/logs/\"}");
  std::filesystem::create_directory(Path("logs"));
  dir_.Write("logs/quorix-monitor.log", kLines[0]);
  opts_.ConfigPath = Path("quorix.json");
  std::string out;
  EXPECT_EQ(View({}, &out).code, 0);
  EXPECT_EQ(out, "Mar  5 07:08:09.123456 INF [agent] start node=\"000000000000001a\"\n");

  logging::CaptureLogs logs(logging::Level::Debug);
  // Without a readable configuration the viewer logs the failure at debug level and uses
  // /var/log/quorix. Whether that file exists depends on the machine, so either outcome passes.
  opts_.ConfigPath = Path("absent.json");
  const Outcome o = View({}, &out);
  EXPECT_TRUE(o.code == 0 || o.err == "failed to open log file: open /var/log/quorix/quorix-monitor.log: no such file "
                                      "or directory")
      << o.err;
  EXPECT_TRUE(logs.WaitForMsg("failed to load local config: failed to load config from \"" + Path("absent.json") +
                              "\": open " + Path("absent.json") + ": no such file or directory"));
}

TEST_F(ViewTest, FailedWrites) {
  dir_.Write("monitor.log", Joined());
  // /dev/full fails every write with ENOSPC; the error names /dev/stdout and the run ends with
  // code 1.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  opts_.Stdout = full;
  Outcome o = Execute(opts_, {Path("monitor.log")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "write /dev/stdout: no space left on device");
  ::close(full);

  // A reader that has gone ends the viewer quietly.
  int fds[2];
  // With the read end closed the first write fails with a broken pipe, and the run ends with code
  // 0 and no error.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  opts_.Stdout = fds[1];
  o = Execute(opts_, {Path("monitor.log")});
  EXPECT_EQ(o.code, 0) << o.err;
  ::close(fds[1]);
}

// Reads from fd until the text holds n newlines (at most 10 s).
std::string ReadLines(int fd, size_t n) {
  std::string s;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops at n newlines, at the deadline, or when poll or read report nothing more. A single read
  // may bring more than n lines, and all of them are returned.
  while (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // poll's timeout is the time left, so the 10 s limit applies to the whole call, not to each
    // read.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    s.append(buf, static_cast<size_t>(got));
  }
  return s;
}

void Append(const std::string& path, const std::string& text) {
  // Opens by path each time, so after a rename it writes to whichever file now has the name,
  // creating it if needed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST_F(ViewTest, FollowPrintsAppendedLinesOfTheFileItOpened) {
  logging::CaptureLogs logs(logging::Level::Debug);
  const std::string log = Path("monitor.log");
  // The three lines written before following starts are never printed, because the viewer starts
  // from the end.
  dir_.Write("monitor.log", Joined(0, 3));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  opts_.Stdout = fds[1];
  std::promise<void> following;
  // The test waits for this callback before appending, so the appended lines are sure to fall
  // after the position the viewer started from.
  opts_.OnFollow = [&] { following.set_value(); };
  auto run = std::async(std::launch::async, [&] { return Execute(opts_, {"-F", log}); });
  ASSERT_EQ(following.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Only what is appended, as it comes; the line count runs on over the copies.
  Append(log, R"({"level":"info","msg":"appended","time":"2026-03-05T04:09:00Z"})" "\n");
  EXPECT_EQ(ReadLines(fds[0], 1), "Mar  5 04:09:00.000000 INF appended\n");
  Append(log, "not json\n");
  EXPECT_EQ(ReadLines(fds[0], 1), "not json\n");
  EXPECT_TRUE(logs.WaitForMsg("log contains invalid JSON at line 2: invalid character 'o' in literal null (expecting 'u')"));

  // Rotated: the new file is not followed, the one that was opened still is.
  std::filesystem::rename(log, log + ".1");
  // This creates a new file under the old name, and its line must not appear. The next line read
  // is therefore the one appended to monitor.log.1, which the open descriptor still refers to.
  Append(log, R"({"level":"info","msg":"new file","time":"2026-03-05T04:09:01Z"})" "\n");
  Append(log + ".1", R"({"level":"info","msg":"old file","time":"2026-03-05T04:09:02Z"})" "\n");
  EXPECT_EQ(ReadLines(fds[0], 1), "Mar  5 04:09:02.000000 INF old file\n");

  ::kill(::getpid(), SIGINT);
  // SIGINT sent to the process ends following, and the run returns code 0 with no error.
  const Outcome o = run.get();
  EXPECT_EQ(o.code, 0) << o.err;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ViewTest, FollowEndsWhenTheReaderHasGone) {
  const std::string log = Path("monitor.log");
  // An empty file, so following starts at offset 0 and the first appended line is the first write
  // to the closed pipe.
  dir_.Write("monitor.log", "");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  opts_.Stdout = fds[1];
  std::promise<void> following;
  opts_.OnFollow = [&] { following.set_value(); };
  auto run = std::async(std::launch::async, [&] { return Execute(opts_, {"-F", log}); });
  ASSERT_EQ(following.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Append(log, "a line nobody reads\n");
  // No signal is sent here: the run must end by itself within 10 s once its write fails.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Outcome o = run.get();
  EXPECT_EQ(o.code, 0) << o.err;
  ::close(fds[1]);
}

TEST_F(ViewTest, FollowFailures) {
  dir_.Write("monitor.log.gz", "not gzip");
  std::string out;
  // A bad gzip header fails at the open even with -F, before any seek.
  Outcome o = View({"-F", Path("monitor.log.gz")}, &out);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "failed to open compressed log file: gzip: invalid header");
  std::string cut = Gzip(Joined());
  // Dropping the last four bytes cuts the gzip trailer. Seeking to the end decompresses the whole
  // stream and so reaches the cut, which fails with the seek's own message.
  cut.resize(cut.size() - 4);
  dir_.Write("cut.log.gz", cut);
  o = View({"--follow", Path("cut.log.gz")}, &out);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "failed to seek to the end of compressed log file: unexpected EOF");
}

TEST(PagerTest, PagerNameAndEnvironment) {
  // With no PAGER entry the fallback is less; an empty PAGER stays empty and is not replaced.
  EXPECT_EQ(getPager(environment({"PATH=/bin"})), "/usr/bin/less");
  EXPECT_EQ(getPager(environment({"PAGER="})), "");
  // Names must match whole, so PAGERX does not count as PAGER.
  EXPECT_EQ(getPager(environment({"PAGERX=a", "PAGER=more"})), "more");
  EXPECT_EQ(environment({"A=1", "AB=2", "B"}).Get("AB"), "2");
  // An entry without "=" matches no name.
  EXPECT_EQ(environment({"A=1", "AB=2", "B"}).Get("B"), std::nullopt);
}

// The viewer on a terminal (a pseudo-terminal), with a stub pager.
class TerminalTest : public ViewTest {
 protected:
  // Opens a pseudo-terminal pair and puts the subordinate side on standard output, so the viewer
  // sees a terminal; whatever is shown there can be read from master_.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    tty_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty_, 0);
    // Unqualified isatty resolves to the viewer's own function, checked here on the same
    // descriptor the viewer will test.
    ASSERT_TRUE(isatty(tty_));
    opts_.Stdout = tty_;
    // This is the log every terminal test views. The stub written next records LESS (or "<unset>")
    // and its SigBlk and SigIgn lines in env. With STUB_MODE quit it exits without reading; with
    // wait it copies its input to in, writes "drained", then waits up to 30 s on go; otherwise it
    // only copies its input to in.
    dir_.Write("monitor.log", Joined());
    // Records its environment and signal state, and what it reads, then waits as the test says.
    dir_.Write("stub-pager",
               "#!/bin/sh\n"
               // Read with the shell's own builtins: while it forks a program the shell blocks
               // every signal for a moment.
               "{ echo \"LESS=${LESS-<unset>}\"; while read -r k v; do case \"$k\" in SigBlk:|SigIgn:) "
               "printf '%s\\t%s\\n' \"$k\" \"$v\" ;; esac; done < /proc/$$/status; } > \"$STUB_DIR/env\"\n"
               "case \"$STUB_MODE\" in\n"
               "quit) exit 0 ;;\n"
               "wait) cat > \"$STUB_DIR/in\"; echo drained > \"$STUB_DIR/drained\"\n"
               "  timeout 30 cat \"$STUB_DIR/go\" > /dev/null ;;\n"
               "*) cat > \"$STUB_DIR/in\" ;;\n"
               "esac\n",
               true);
  }
  void TearDown() override {
    ::close(tty_);
    ::close(master_);
  }
  // The run's environment is this list plus STUB_DIR, which tells the stub where to write its
  // files.
  Options With(std::vector<std::string> env) {
    Options o = opts_;
    env.push_back("STUB_DIR=" + dir_.path());
    o.Environ = std::move(env);
    return o;
  }

  int master_ = -1;
  int tty_ = -1;
};

TEST_F(TerminalTest, PagerGetsTheLinesWithLessSetOnlyWhenUnset) {
  // Signals blocked or ignored in the tool do not reach the pager.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked in this thread and SIGUSR2 ignored, yet the stub must report both masks as
  // all zero, so the viewer clears them for the pager.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ign {}, oldUsr2 {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ign, &oldUsr2);

  Outcome o = Execute(With({"PAGER=" + Path("stub-pager")}), {Path("monitor.log")});
  EXPECT_EQ(o.code, 0) << o.err;
  // Colours on a terminal with --color auto.
  EXPECT_EQ(base::ReadFile(Path("in")).value_or(""), kPlainColored);
  EXPECT_EQ(base::ReadFile(Path("env")).value_or(""),
            "LESS=FRX\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // LESS set, even empty, is left alone; the pager is found in PATH.
  o = Execute(With({"PAGER=stub-pager", "PATH=/nonexistent:" + dir_.path() + ":/usr/bin:/bin", "LESS="}),
              {"--color", "never", Path("monitor.log")});
  EXPECT_EQ(o.code, 0) << o.err;
  // With --color never the pager receives the plain text.
  EXPECT_EQ(base::ReadFile(Path("in")).value_or(""), kPlain);
  EXPECT_THAT(base::ReadFile(Path("env")).value_or(""), ::testing::StartsWith("LESS=\nSigBlk:\t0000000000000000\n"));

  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST_F(TerminalTest, PagerFailuresAndNoPager) {
  // An empty PAGER is taken as the command name, fails to start and gives code 1; it is not
  // replaced by less.
  Outcome o = Execute(With({"PAGER="}), {Path("monitor.log")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "failed to start terminal pager: exec: \"\": executable file not found in $PATH");
  o = Execute(With({"PAGER=" + Path("absent-pager")}), {Path("monitor.log")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "failed to start terminal pager: fork/exec " + Path("absent-pager") + ": no such file or directory");
  // A pager found only through a relative directory of PATH is not started.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // PATH's empty first entry stands for the current directory, which holds stub-pager, and the
  // lookup refuses a program found that way.
  std::filesystem::current_path(dir_.path());
  o = Execute(With({"PAGER=stub-pager", "PATH=:/usr/bin:/bin"}), {Path("monitor.log")});
  // The working directory is restored before the checks, so a failed expectation leaves it as it
  // was.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "failed to start terminal pager: exec: \"stub-pager\": cannot run executable found relative to "
                   "current directory");

  // Without a pager the lines go to the terminal itself, coloured.
  o = Execute(With({"PAGER="}), {"--no-pager", Path("monitor.log")});
  EXPECT_EQ(o.code, 0) << o.err;
  // The terminal hands its output over in pieces: read until the line shows or nothing more comes.
  const std::string want = "\033[33mMar  5 04:08:11.500000 WRN slow";
  std::string shown;
  char buf[8192];
  struct pollfd in {master_, POLLIN, 0};
  // Polls up to 5 s for each piece and stops once the coloured warning line has been seen.
  while (shown.find(want) == std::string::npos && ::poll(&in, 1, 5000) == 1) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(shown, HasSubstr(want));
}

TEST_F(TerminalTest, PagerQuitEarlyEndsQuietly) {
  std::string big;
  // Far more than a pipe holds, so the viewer is still writing when the stub exits without
  // reading; the broken pipe must end the run with code 0.
  for (int i = 0; i < 20000; ++i) big += kLines[0];
  dir_.Write("big.log", big);
  const Outcome o = Execute(With({"PAGER=" + Path("stub-pager"), "STUB_MODE=quit"}), {Path("big.log")});
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(TerminalTest, SignalWhileThePagerRunsDoesNotEndTheViewer) {
  // Both are FIFOs. Reading drained blocks until the stub has read all its input, and the stub
  // blocks on go until the test writes to it.
  ASSERT_EQ(::mkfifo(Path("drained").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("go").c_str(), 0600), 0);
  auto run = std::async(std::launch::async, [&] {
    return Execute(With({"PAGER=" + Path("stub-pager"), "STUB_MODE=wait"}), {Path("monitor.log")});
  });
  // The pager has read everything: the viewer waits for it to end.
  EXPECT_EQ(base::ReadFile(Path("drained")).value_or(""), "drained\n");
  ::kill(::getpid(), SIGINT);
  // Opening go for writing releases the stub's cat, which lets the pager end.
  std::ofstream(Path("go")) << "x\n";
  const Outcome o = run.get();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(base::ReadFile(Path("in")).value_or(""), kPlainColored);
}

}  // namespace
}  // namespace quorix::commandline::logtool
