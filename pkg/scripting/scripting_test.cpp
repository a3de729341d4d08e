#include "pkg/scripting/scripting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/refuse_threads.h"
#include "pkg/base/signal.h"
#include "pkg/base/temp_dir.h"
#include "pkg/base/thread_count.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake_runner.h"

namespace quorix::scripting {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// A script directory of its own for each test.
class ScriptsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_ / name; }

  std::string Write(const std::string& name, const std::string& body, mode_t mode = 0755) {
    return tmp_.Write(name, body, mode);
  }

  // A handler that keeps everything the script writes to standard output, and the read error.
  struct Output {
    std::string data;
    std::string err;
    base::Signal read = base::Signal::Make();  // closed once data came
  };
  static OutputHandlerFunc Collect(std::shared_ptr<Output> out) {
    return [out](base::Reader& r) {
      char buf[4096];
      for (;;) {
        auto got = r.Read(buf, sizeof buf);
        if (!got) {
          out->err = got.error().text();
          return;
        }
        if (*got == 0) return;
        out->data.append(buf, *got);
        out->read.Close();
      }
    };
  }

  // Runs a script, failing the test instead of hanging when the run does not end.
  static base::Error RunGuarded(const std::string& path, std::vector<Op> ops) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60 * base::Second);
    base::Error err = RunScript(ctx, path, ops);
    EXPECT_FALSE(ctx.IsDone()) << "the run did not end by itself";
    cancel();
    return err;
  }

  base::testing::TempDir tmp_{"scripting_test"};
  const std::string dir_ = tmp_.path();
};

std::string Exposition() {
  return prometheus::TextSerializer().Serialize(instrumentation::Registry()->Collect());
}

std::vector<json> WithMsg(const std::vector<json>& records, const std::string& msg) {
  std::vector<json> out;
  for (const auto& r : records) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// The number after `prefix` in the first standard-error line of a script that starts with it;
// waits (bounded) until the script has written it, 0 when it does not.
int WaitForStderrNumber(logging::CaptureLogs& logs, const std::string& prefix) {
  int n = 0;
  logs.WaitFor([&](const std::vector<json>& records) {
    for (const auto& r : records) {
      std::string line = r.value("stderr", "");
      if (line.starts_with(prefix)) {
        n = std::stoi(line.substr(prefix.size()));
        return true;
      }
    }
    return false;
  });
  return n;
}

// The state letter of a process ('Z' for one that ended and was not reaped yet), 0 when there is
// none with that id, and its process group.
std::pair<char, int> ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {0, 0};
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state = 0;
  int ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return {state, pgrp};
}

bool Alive(int pid) {
  char state = ProcState(pid).first;
  return state != 0 && state != 'Z';
}

// The processes of a group that have not ended.
std::vector<int> LiveMembers(int pgrp) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    auto [state, group] = ProcState(pid);
    if (group == pgrp && state != 0 && state != 'Z') out.push_back(pid);
  }
  return out;
}

// Waits (at most 10 s) until no process of the group is left: a killed process takes a moment
// to end.
std::vector<int> WaitForEmptyGroup(int pgrp) {
  for (int i = 0; i < 1000; ++i) {
    if (LiveMembers(pgrp).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return LiveMembers(pgrp);
}

TEST(ScriptOpsTest, ApplyInOrderWithDefaultDirectory) {
  ScriptOps o;
  o.Apply({});
  EXPECT_EQ(o.ScriptsDir, "/usr/share/quorix");
  EXPECT_FALSE(o.Args.has_value());
  EXPECT_FALSE(o.OutputHandler);

  ScriptOps p;
  p.Apply({WithEnvironment({"A=1", "B=2"}), WithScriptsDir("/x"), WithEnvironment({"C=3"}), WithScriptsDir("/y"),
           WithIgnoreMissingScript(), WithExecuteAll()});
  EXPECT_THAT(p.Environment, ElementsAre("A=1", "B=2", "C=3"));
  EXPECT_EQ(p.ScriptsDir, "/y");
  EXPECT_TRUE(p.IgnoreMissingScript);
  EXPECT_TRUE(p.ExecuteAll);
}

TEST(JoinPathTest, JoinsAndCleans) {
  struct Case {
    const char *dir, *name, *want;
  };
  for (const Case& c : std::vector<Case>{{"/usr/share/quorix", "reboot", "/usr/share/quorix/reboot"},
                                         {"/usr/share/quorix/", "reboot", "/usr/share/quorix/reboot"},
                                         {"a//b/./../c", "d", "a/c/d"},
                                         {"/", "x", "/x"},
                                         {"/..", "x", "/x"},
                                         {"../a", "x", "../a/x"},
                                         {"rel", "", "rel"}}) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(ExitStateTest, Texts) {
  EXPECT_EQ(ExitState(1, 0).String(), "exit status 0");
  EXPECT_TRUE(ExitState(1, 0).Success());
  EXPECT_EQ(ExitState(1, 3 << 8).String(), "exit status 3");
  EXPECT_EQ(ExitState(1, 3 << 8).ExitCode(), 3);
  EXPECT_EQ(ExitState(1, SIGKILL).String(), "signal: killed");
  EXPECT_EQ(ExitState(1, SIGKILL).ExitCode(), -1);
  EXPECT_EQ(ExitState(1, SIGTERM).String(), "signal: terminated");
  EXPECT_EQ(ExitState(1, SIGSEGV).String(), "signal: segmentation fault");
  EXPECT_EQ(ExitState(1, SIGPIPE).String(), "signal: broken pipe");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(40), "signal 40");
}

TEST_F(ScriptsTest, FindAllScriptsKeepsPrefixedRegularFilesInByteOrder) {
  for (const char* name : {"x", "10-x", "05-x", "x.bak", "yzx", "xyzx", "a0-x", "A0-x", "ab", "10-y", "05-xx"}) {
    Write(name, "#!/bin/sh\n");
  }
  std::filesystem::create_directory(Path("20-x"));
  std::filesystem::create_symlink(Path("05-x"), Path("01-x"));
  auto found = FindAllScripts("x", dir_);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_THAT(*found, ElementsAre("05-x", "10-x", "A0-x", "a0-x", "xyzx"));

  auto none = FindAllScripts("nothing", dir_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // For an empty action every three-byte name is a candidate; the two-byte "ab" is skipped.
  auto empty = FindAllScripts("", dir_);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_THAT(*empty, ElementsAre("yzx"));

  auto missing = FindAllScripts("x", dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/missing: no such file or directory");
}

// The fixture directory: 05-x, 10-x and x with the exit codes of the case, x.bak, yzx and a
// symbolic link 01-x (to a file that is no candidate) that must never run. Each script appends
// its name to the file named by RUNS.
TEST_F(ScriptsTest, RunAllScriptsSelection) {
  struct Case {
    const char* label;
    int c05, c10, cx;
    bool execute_all;
    std::vector<std::string> runs;
    int result;  // exit code of the returned failure, 0 for success
  };
  const std::vector<Case> cases = {
      {"first succeeds", 0, 0, 0, false, {"05-x"}, 0},
      {"second succeeds", 1, 0, 0, false, {"05-x", "10-x"}, 0},
      {"all prefixed fail, plain fails", 1, 2, 3, false, {"05-x", "10-x", "x"}, 3},
      {"all prefixed fail, plain succeeds", 1, 2, 0, false, {"05-x", "10-x", "x"}, 0},
      {"execute all, plain fails", 0, 0, 3, true, {"05-x", "10-x", "x"}, 3},
      {"execute all, prefixed fail", 1, 1, 0, true, {"05-x", "10-x", "x"}, 0},
  };
  const std::string runs_file = Path("runs.log");
  auto script = [](const std::string& name, int code) {
    return "#!/bin/sh\necho " + name + " >> \"$RUNS\"\nexit " + std::to_string(code) + "\n";
  };
  Write("x.bak", script("x.bak", 0));
  Write("yzx", script("yzx", 0));
  Write("link-target", script("01-x", 0));
  std::filesystem::create_symlink(Path("link-target"), Path("01-x"));
  for (const Case& c : cases) {
    Write("05-x", script("05-x", c.c05));
    Write("10-x", script("10-x", c.c10));
    Write("x", script("x", c.cx));
    std::filesystem::remove(runs_file);
    std::vector<Op> ops = {WithScriptsDir(dir_), WithEnvironment({"RUNS=" + runs_file})};
    if (c.execute_all) ops.push_back(WithExecuteAll());

    base::Error err = RunAllScripts(base::Context::Background(), "x", ops);

    std::vector<std::string> runs;
    std::ifstream in(runs_file);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    EXPECT_EQ(runs, c.runs) << c.label;
    if (c.result == 0) {
      EXPECT_FALSE(err) << c.label << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), base::Quote(Path("x")) + " failed: exit status " + std::to_string(c.result)) << c.label;
    }
  }
}

TEST_F(ScriptsTest, MissingDirectoryAndMissingScript) {
  base::Context bg;
  base::Error err = RunAllScripts(bg, "x", {WithScriptsDir(dir_ + "/missing"), WithIgnoreMissingScript()});
  EXPECT_EQ(err.text(), "open " + dir_ + "/missing: no such file or directory");

  EXPECT_EQ(RunAllScripts(bg, "x", {WithScriptsDir(dir_)}).text(), base::Quote(Path("x")) + " script is absent");
  EXPECT_FALSE(RunAllScripts(bg, "x", {WithScriptsDir(dir_), WithIgnoreMissingScript()}));
  // A failing prefixed script and a missing plain one that may be missing: success.
  Write("05-x", "#!/bin/sh\nexit 1\n");
  EXPECT_FALSE(RunAllScripts(bg, "x", {WithScriptsDir(dir_), WithIgnoreMissingScript()}));
  EXPECT_EQ(RunAllScripts(bg, "x", {WithScriptsDir(dir_)}).text(), base::Quote(Path("x")) + " script is absent");

  // A look-up that fails otherwise.
  Write("file", "");
  logging::CaptureLogs logs;
  err = RunScript(bg, Path("file/x"));
  EXPECT_EQ(err.text(), "failed to stat " + base::Quote(Path("file/x")) + " script: stat " + Path("file/x") +
                            ": not a directory");
  EXPECT_EQ(WithMsg(logs.Records(), "failed to stat script file").size(), 1u);
}

TEST_F(ScriptsTest, EnvironmentIsTheMarkerAndTheCallersEntries) {
  ::setenv("SCRIPTING_TEST_LEAK", "1", 1);
  std::string path = Write("env", "#!/bin/sh\ncat /proc/$$/environ\n");
  auto out = std::make_shared<Output>();
  base::Error err =
      RunGuarded(path, {WithEnvironment({"A=1"}), WithEnvironment({"B=two words", "C="}), WithOutputHandler(Collect(out))});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out->data, std::string("X_QUORIX_CALLER=1\0A=1\0B=two words\0C=\0", 37));
  ::unsetenv("SCRIPTING_TEST_LEAK");
}

TEST_F(ScriptsTest, StandardInputIsEmpty) {
  std::string path = Write("stdin", "#!/bin/sh\nwc -c\n");
  auto out = std::make_shared<Output>();
  ASSERT_FALSE(RunGuarded(path, {WithOutputHandler(Collect(out))}));
  EXPECT_EQ(out->data, "0\n");
}

TEST_F(ScriptsTest, NoDescriptorIsInheritedBeyondStandardOnes) {
  // Descriptors the caller holds without close-on-exec must not reach the script.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  int dup_fd = ::dup(2);
  std::string path = Write("fds", "#!/bin/sh\nexec ls -l /proc/self/fd\n");
  auto out = std::make_shared<Output>();
  base::Error err = RunGuarded(path, {WithOutputHandler(Collect(out))});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(dup_fd);
  ASSERT_FALSE(err) << err.text();

  std::set<int> fds;
  std::istringstream in(out->data);
  for (std::string line; std::getline(in, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t num_start = line.rfind(' ', arrow - 1) + 1;
    int fd = std::stoi(line.substr(num_start, arrow - num_start));
    std::string target = line.substr(arrow + 4);
    if (fd == 0) {
      EXPECT_EQ(target, "/dev/null");
    }
    // Beyond 0-2 only the listing's own handle on the directory it lists.
    if (fd > 2) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << line;
    }
    fds.insert(fd);
  }
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << out->data;
  EXPECT_LE(fds.size(), 4u) << out->data;
}

TEST_F(ScriptsTest, SignalsAreUnblockedAndAtTheirDefaults) {
  struct sigaction ignore {}, old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  std::string path = Write("sig", "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status\n");
  auto out = std::make_shared<Output>();
  base::Error err = RunGuarded(path, {WithOutputHandler(Collect(out))});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out->data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ScriptsTest, LargeOutputWithoutHandlerDoesNotBlock) {
  std::string path = Write("big", "#!/bin/sh\nhead -c 1048576 /dev/zero\n");
  base::Error err = RunGuarded(path, {});
  EXPECT_FALSE(err) << err.text();
}

// A handler that stops reading early: the script neither blocks on a full pipe nor gets a broken
// pipe for what it writes afterwards, and the run ends with the script's own result.
TEST_F(ScriptsTest, OutputLeftUnreadByTheHandlerDoesNotStopTheScript) {
  std::string path = Write("more", "#!/bin/sh\necho first\nhead -c 1048576 /dev/zero && echo done >&2\n");
  logging::CaptureLogs logs;
  auto first = std::make_shared<std::string>();
  auto handler = [first](base::Reader& r) {
    char buf[6];
    auto got = r.Read(buf, sizeof buf);
    if (got) first->assign(buf, *got);
  };
  base::Error err = RunGuarded(path, {WithOutputHandler(handler)});
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(*first, "first\n");
  EXPECT_EQ(WithMsg(logs.Records(), "").size(), 1u);
}

TEST_F(ScriptsTest, StandardErrorIsLoggedLineByLine) {
  std::string path = Write("err", "#!/bin/sh\nprintf 'one\\r\\ntwo words\\n' >&2\nprintf 'three' >&2\n");
  logging::CaptureLogs logs;
  ASSERT_FALSE(RunGuarded(path, {}));
  std::vector<json> lines = WithMsg(logs.Records(), "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["stderr"], "one");
  EXPECT_EQ(lines[1]["stderr"], "two words");
  EXPECT_EQ(lines[2]["stderr"], "three");
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "debug");
    EXPECT_EQ(l["path"], path);
    EXPECT_EQ(l["component"], "scripting");
  }

  auto execute = WithMsg(logs.Records(), "execute script");
  ASSERT_EQ(execute.size(), 1u);
  EXPECT_EQ(execute[0]["path"], path);
  EXPECT_EQ(execute[0]["args"], json::array());
  EXPECT_EQ(execute[0]["env"], json::array({"X_QUORIX_CALLER=1"}));
  auto executed = WithMsg(logs.Records(), "script executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["exit_status"], "exit status 0");
  EXPECT_TRUE(executed[0]["run_time"].is_string());
  EXPECT_EQ(executed[0]["env"], json::array({"X_QUORIX_CALLER=1"}));
}

TEST_F(ScriptsTest, OverlongStandardErrorLineIsReportedAndTheRestDrained) {
  // 200 KiB without a line feed, more than the pipe holds: the script finishes only when the
  // runner keeps reading after the scanner gave up.
  std::string path = Write("long", "#!/bin/sh\nhead -c 204800 /dev/zero | tr '\\0' a >&2\necho after >&2\n");
  logging::CaptureLogs logs;
  base::Error err = RunGuarded(path, {});
  EXPECT_FALSE(err) << err.text();
  auto warnings = WithMsg(logs.Records(), "failed to read stderr from script");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
  EXPECT_EQ(warnings[0]["error"], "bufio.Scanner: token too long");
  EXPECT_TRUE(WithMsg(logs.Records(), "").empty());
}

TEST_F(ScriptsTest, NonZeroExitIsAScriptErrorAndCounted) {
  std::string path = Write("three", "#!/bin/sh\nexit 3\n");
  base::Error err = RunScript(base::Context::Background(), path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), base::Quote(path) + " failed: exit status 3");
  const Error* se = err.As<Error>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ProcessState().ExitCode(), 3);
  EXPECT_TRUE(se->ProcessState().Exited());

  std::string ok = Write("ok", "#!/bin/sh\n");
  EXPECT_FALSE(RunScript(base::Context::Background(), ok));
  EXPECT_FALSE(RunScript(base::Context::Background(), Path("absent"), {WithIgnoreMissingScript()}));

  // Scripts whose paths change with every run are counted under a fixed name.
  std::string other = Write("other", "#!/bin/sh\n");
  const std::string name = "fixed " + dir_;
  EXPECT_FALSE(RunScript(base::Context::Background(), other, {WithMetricName(name)}));

  std::string text = Exposition();
  EXPECT_THAT(text, HasSubstr("quorix_script_executions_total{err=\"ok\",type=\"" + name + "\"} 1"));
  EXPECT_THAT(text, Not(HasSubstr(other)));
  EXPECT_THAT(text, HasSubstr("quorix_script_executions_total{err=\"exit status 3\",type=\"" + path + "\"} 1"));
  EXPECT_THAT(text, HasSubstr("quorix_script_executions_total{err=\"ok\",type=\"" + ok + "\"} 1"));
  EXPECT_THAT(text, HasSubstr("quorix_script_executions_total{err=\"stat " + Path("absent") +
                              ": no such file or directory\",type=\"" + Path("absent") + "\"} 1"));
}

TEST_F(ScriptsTest, ArgumentsFollowThePath) {
  std::string path = Write("args", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\n");
  auto out = std::make_shared<Output>();
  ASSERT_FALSE(RunGuarded(path, {WithOutputHandler(Collect(out)), [](ScriptOps& o) {
                                   o.Args = std::vector<std::string>{"a", "b c"};
                                 }}));
  EXPECT_EQ(out->data, path + "|a|b c|");
}

TEST_F(ScriptsTest, StartFailures) {
  logging::CaptureLogs logs;
  std::string path = Write("noexec", "#!/bin/sh\n", 0644);
  base::Error err = RunScript(base::Context::Background(), path);
  EXPECT_EQ(err.text(), "fork/exec " + path + ": permission denied");
  auto executed = WithMsg(logs.Records(), "script executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_FALSE(executed[0].contains("exit_status"));
  EXPECT_THAT(Exposition(), HasSubstr("quorix_script_executions_total{err=\"fork/exec " + path +
                                      ": permission denied\",type=\"" + path + "\"} 1"));

  // A context that has already ended starts nothing and gives the context's own error.
  std::string marker = Path("ran");
  std::string touch = Write("touch", "#!/bin/sh\n: > " + marker + "\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = RunScript(ctx, touch);
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A script whose child keeps the output pipes open: cancelling the context ends both (the
// script and its child end on SIGTERM) and the run ends with "signal: terminated".
TEST_F(ScriptsTest, CancellationEndsTheScriptAndTheChildThatHoldsThePipes) {
  std::string path = Write("hang", "#!/bin/sh\nsleep 1000 &\necho \"child $!\" >&2\necho out\nwait\n");
  logging::CaptureLogs logs;
  auto out = std::make_shared<Output>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunScript(ctx, path, {WithOutputHandler(Collect(out))}); });

  const int child = WaitForStderrNumber(logs, "child ");
  ASSERT_GT(child, 0);
  cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the run did not end";
  base::Error err = run.get();
  const std::vector<int> left = WaitForEmptyGroup(ProcState(child).second);
  ::kill(child, SIGKILL);

  EXPECT_EQ(err.text(), base::Quote(path) + " failed: signal: terminated");
  ASSERT_NE(err.As<Error>(), nullptr);
  EXPECT_EQ(err.As<Error>()->ProcessState().Signal(), SIGTERM);
  EXPECT_THAT(left, ::testing::IsEmpty());
  EXPECT_TRUE(WithMsg(logs.Records(), "timeout elapsed while waiting for stdout and stderr handlers to finish").empty());
}

// A child that outlives its script and holds the pipes: its output is read for 2 s (on the
// runner's clock) after the script's end, then the run ends with the script's result and the
// child is left alone. After a script that succeeded, the handler then gets what the script wrote
// (even when it comes to read only after the cut), reaches the end of the output, and what it
// read counts; after one that failed, its read fails.
TEST_F(ScriptsTest, ChildThatOutlivesTheScriptDoesNotHoldTheRun) {
  struct Case {
    int status;
    std::string err;         // the run's
    std::string handlerErr;  // the handler's last read
    bool warned;
    bool late;  // the handler starts reading after the cut, else before it
  };
  const Case cases[] = {{0, "", "", true, true}, {3, "failed: exit status 3", "read |0: file already closed", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = Write("starter", "#!/bin/sh\necho listed\nsleep 1000 &\necho \"child $!\" >&2\nexit " +
                                            std::to_string(c.status) + "\n");
    base::FakeClock clock;
    testing::LateReaders late(clock);
    logging::CaptureLogs logs;
    auto out = std::make_shared<Output>();
    const OutputHandlerFunc handler = c.late ? late.Hold(Collect(out)) : Collect(out);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return RunScript(ctx, path, {WithOutputHandler(handler)}, clock);
    });
    const int child = WaitForStderrNumber(logs, "child ");
    const bool waits = clock.WaitForTimers(1);
    const bool held = run.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    if (!c.late) out->read.WaitFor(60 * base::Second);
    clock.Advance(2 * base::Second);
    late.Release();
    const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    cancel();  // ends a run that did not end by itself
    base::Error err = run.get();
    const bool alive = child > 0 && Alive(child);
    if (child > 0) ::kill(child, SIGKILL);

    ASSERT_GT(child, 0);
    EXPECT_TRUE(waits) << "the run waits for the output without a time limit";
    EXPECT_TRUE(held) << "the output is read for a while after the script's end";
    EXPECT_TRUE(ended);
    EXPECT_EQ(err.text(), c.err.empty() ? "" : base::Quote(path) + " " + c.err);
    EXPECT_TRUE(alive) << "the child is left alone";
    EXPECT_EQ(out->data, "listed\n");
    EXPECT_EQ(out->err, c.handlerErr);
    auto warnings = WithMsg(logs.Records(), "stop reading output that children of the script keep open");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0]["level"], "warning");
      EXPECT_EQ(warnings[0]["path"], path);
    }
  }
}

// A run has three helper threads (with an output handler), all made before the script starts:
// when the system refuses the first, second or third, the run fails with that error, starts no
// script, and leaves no thread and no child behind.
TEST_F(ScriptsTest, RefusedHelperThreadFailsTheRunBeforeTheScriptStarts) {
  const std::string marker = Path("ran");
  const std::string path = Write("touch", "#!/bin/sh\n: > " + marker + "\necho out\n");
  base::FakeClock clock;
  logging::CaptureLogs logs;
  const size_t threads = base::testing::ThreadCount();
  for (int allowed = 0; allowed <= 3; ++allowed) {
    SCOPED_TRACE(allowed);
    auto out = std::make_shared<Output>();
    base::Error err;
    int refused;
    {
      base::testing::RefuseNewThreads refuse(allowed);
      err = RunScript(base::Context::Background(), path, {WithOutputHandler(Collect(out))}, clock);
      refused = refuse.Refused();
    }
    siginfo_t info{};
    const int children = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(base::testing::SettledThreadCount(threads), threads);
    if (allowed < 3) {
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(err.text(), "failed to start a task: pthread_create: resource temporarily unavailable");
      EXPECT_FALSE(std::filesystem::exists(marker));
      EXPECT_EQ(children, -1) << "a child is left";
      EXPECT_EQ(out->data, "");
    } else {
      EXPECT_EQ(refused, 0);
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(std::filesystem::exists(marker));
      EXPECT_EQ(out->data, "out\n");
    }
  }
}

// Cancelling a run ends the script's whole group: SIGTERM first; SIGKILL for what is left once the
// script has ended, or after a grace of 2 s (on the runner's clock) when the script ignores
// SIGTERM. No process of the group is left.
TEST_F(ScriptsTest, CancellationEndsTheScriptsWholeGroup) {
  struct Case {
    const char* label;
    std::string script;
    bool grace;  // the script outlasts SIGTERM: the grace must pass
    std::string result;
  };
  const Case cases[] = {
      {"script ends on SIGTERM, child ignores it",
       "#!/bin/sh\nsh -c 'trap \"\" TERM; echo \"child $$\" >&2; exec sleep 1000' &\nwait\n", false,
       "signal: terminated"},
      {"script and child ignore SIGTERM", "#!/bin/sh\ntrap '' TERM\nsleep 1000 &\necho \"child $!\" >&2\nwait\n", true,
       "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Write("group", c.script);
    base::FakeClock clock;
    logging::CaptureLogs logs;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunScript(ctx, path, {}, clock); });
    const int child = WaitForStderrNumber(logs, "child ");
    ASSERT_GT(child, 0);
    const int group = ProcState(child).second;
    cancel();
    if (c.grace) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the script gets its grace";
      clock.Advance(2 * base::Second);
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the run did not end";
    base::Error err = run.get();
    const std::vector<int> left = WaitForEmptyGroup(group);
    ::kill(child, SIGKILL);

    EXPECT_EQ(err.text(), base::Quote(path) + " failed: " + c.result);
    ASSERT_NE(err.As<Error>(), nullptr);
    EXPECT_EQ(err.As<Error>()->ProcessState().Pid(), group) << "the script leads a group of its own";
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

// A process that attaches to another as its tracer and never lets it go: once that process has
// ended, it cannot be reaped by its parent until the tracer ends, as a process in uninterruptible
// sleep cannot end until the kernel lets it.
class Tracer {
 public:
  explicit Tracer(pid_t pid) {
    int status[2], release[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on.
      ::close(status[0]);
      ::close(release[1]);
      const char ok = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? '1' : '0';
      [[maybe_unused]] ssize_t n = ::write(status[1], &ok, 1);
      char c;
      n = ::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(status[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    attached_ = pid_ > 0 && ::read(status[0], &ok, 1) == 1 && ok == '1';
    ::close(status[0]);
  }
  ~Tracer() { Release(); }

  bool Attached() const { return attached_; }
  // Ends the tracer, which lets the traced process go.
  void Release() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool attached_ = false;
};

// A cancelled run whose script does not end even after SIGKILL waits for it at most 5 s after the
// SIGKILL (on the runner's clock) and returns an error; the script is reaped once it ends.
TEST_F(ScriptsTest, ScriptThatOutlastsSigkillDoesNotHoldTheRunAndIsReapedLater) {
  const std::string path = Write("stuck", "#!/bin/sh\necho \"pid $$\" >&2\nexec sleep 1000\n");
  base::FakeClock clock;
  logging::CaptureLogs logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunScript(ctx, path, {}, clock); });
  const int pid = WaitForStderrNumber(logs, "pid ");
  ASSERT_GT(pid, 0);
  Tracer tracer(pid);
  ASSERT_TRUE(tracer.Attached());
  cancel();
  // SIGTERM stops the script at its tracer: the grace passes, then SIGKILL ends it, but its
  // parent cannot reap it.
  const bool graced = clock.WaitForTimers(1);
  clock.Advance(2 * base::Second);
  const bool waits = graced && clock.WaitForTimers(1);
  char state = 0;
  for (int i = 0; i < 1000 && (state = ProcState(pid).first) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock.Advance(5 * base::Second);
  const bool ended = waits && run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  tracer.Release();
  base::Error err = run.get();
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    reaped = ProcState(pid).first == 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) ::kill(pid, SIGKILL);

  EXPECT_TRUE(graced);
  EXPECT_TRUE(waits) << "the run waits for the killed script without a time limit";
  EXPECT_TRUE(ended);
  EXPECT_EQ(state, 'Z') << "the script had ended, held by its tracer";
  EXPECT_EQ(err.text(), base::Quote(path) + " has not ended after SIGKILL");
  auto warnings = WithMsg(logs.Records(), "script has not ended after SIGKILL; it is reaped when it ends");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
  EXPECT_EQ(warnings[0]["path"], path);
  EXPECT_TRUE(reaped) << "the script is reaped once it can be";
}

// An output handler that does not return after the cancellation gets 5 s (on the runner's
// clock) once the script has ended (here after its 2 s of grace); then the run goes on without it.
TEST_F(ScriptsTest, HandlerThatDoesNotReturnIsLeftBehindAfterGrace) {
  std::string path = Write("sleepy", "#!/bin/sh\ntrap '' TERM\necho \"pid $$\" >&2\nexec sleep 1000\n");
  base::FakeClock clock;
  logging::CaptureLogs logs;
  base::Signal release = base::Signal::Make();
  base::Signal finished = base::Signal::Make();
  auto handler = [release, finished](base::Reader&) {
    release.Wait();
    finished.Close();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async,
                        [&, ctx = ctx] { return RunScript(ctx, path, {WithOutputHandler(handler)}, clock); });
  const int pid = WaitForStderrNumber(logs, "pid ");
  ASSERT_GT(pid, 0);
  cancel();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2 * base::Second);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The killed script ends at once, but the clock moves on faster still.
  for (int i = 0; i < 1000 && ProcState(pid).first != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock.Advance(5 * base::Second);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::Error err = run.get();
  EXPECT_EQ(err.text(), base::Quote(path) + " failed: signal: killed");
  auto warnings = WithMsg(logs.Records(), "timeout elapsed while waiting for stdout and stderr handlers to finish");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
  EXPECT_EQ(warnings[0]["path"], path);
  EXPECT_EQ(warnings[0]["env"], json::array({"X_QUORIX_CALLER=1"}));
  release.Close();
  finished.Wait();
}

TEST_F(ScriptsTest, DefaultRunnerRunsAllScripts) {
  Write("05-x", "#!/bin/sh\nexit 1\n");
  Write("x", "#!/bin/sh\nexit 4\n");
  EXPECT_EQ(Default().RunAll(base::Context::Background(), "x", {WithScriptsDir(dir_)}).text(),
            base::Quote(Path("x")) + " failed: exit status 4");
}

// The runner on another directory moves the default directory and the ones below it there, and
// leaves every other directory alone.
TEST_F(ScriptsTest, DirRunnerMovesTheDefaultDirectoryAndItsSubdirectories) {
  Write("tree/x", "#!/bin/sh\necho tree\n");
  Write("tree/cluster-wide/x", "#!/bin/sh\necho cluster-wide\n");
  Write("other/x", "#!/bin/sh\necho other\n");
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::string out, err;
  } cases[] = {
      {"default", {}, "tree\n", ""},
      {"default named", {WithScriptsDir("/usr/share/quorix/")}, "tree\n", ""},
      {"below the default", {WithScriptsDir("/usr/share/quorix/cluster-wide")}, "cluster-wide\n", ""},
      {"below the default, uncleaned", {WithScriptsDir("/usr/share/quorix//./cluster-wide/")}, "cluster-wide\n", ""},
      {"elsewhere", {WithScriptsDir(Path("other"))}, "other\n", ""},
      {"a sibling of the default",
       {WithScriptsDir("/usr/share/quorix-other"), WithIgnoreMissingScript()},
       "",
       "open /usr/share/quorix-other: no such file or directory"},
  };
  DirRunner runner(Path("tree"));
  for (const Case& c : cases) {
    auto out = std::make_shared<Output>();
    std::vector<Op> ops = c.ops;
    ops.push_back(WithOutputHandler(Collect(out)));
    EXPECT_EQ(runner.RunAll(base::Context::Background(), "x", ops).text(), c.err) << c.name;
    EXPECT_EQ(out->data, c.out) << c.name;
  }
}

// A run that outlasts its time limit is stopped and says so; one that ends in time, or that its
// caller's context ends, keeps its own result.
TEST_F(ScriptsTest, TimeLimitedRunner) {
  Write("quick", "#!/bin/sh\nexit 3\n");
  Write("hang", "#!/bin/sh\nexec sleep 1000\n");
  struct Case {
    const char* name;
    const char* script;
    base::Duration limit;
    base::Duration callerLimit;  // 0: none
    std::string err;
  } cases[] = {
      {"ends in time", "quick", base::Hour, {}, base::Quote(Path("quick")) + " failed: exit status 3"},
      {"outlasts the limit", "hang", 100 * base::Millisecond, {}, "\"hang\" scripts did not end within 100ms"},
      {"ended by the caller", "hang", base::Hour, 100 * base::Millisecond,
       base::Quote(Path("hang")) + " failed: signal: terminated"},
  };
  DirRunner dir(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel = [] {};
    if (c.callerLimit != base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(ctx, c.callerLimit);
    TimeLimited runner(dir, c.limit);
    EXPECT_EQ(runner.RunAll(ctx, c.script).text(), c.err);
    cancel();
  }
}

TEST_F(ScriptsTest, ConcurrentRuns) {
  std::string path = Write("echo", "#!/bin/sh\necho \"$N\"\necho \"err $N\" >&2\n");
  constexpr int kRuns = 6;
  std::vector<std::shared_ptr<Output>> outs;
  std::vector<std::future<base::Error>> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto out = std::make_shared<Output>();
    outs.push_back(out);
    runs.push_back(std::async(std::launch::async, [path, out, i] {
      return RunScript(base::Context::Background(), path,
                       {WithEnvironment({"N=" + std::to_string(i)}), WithOutputHandler(Collect(out))});
    }));
  }
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_FALSE(runs[i].get());
    EXPECT_EQ(outs[i]->data, std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace quorix::scripting
