/*
 * Tests legacyScheduler end to end with real shell scripts run by scripting::DirRunner from a
 * temporary directory. Each script copies its input files, their modes and its environment into a
 * record directory and prints a prepared output, so the tests check both what the scheduler writes
 * and how it reads the answer. A table covers the output grammar and its outcomes, compared
 * through Describe. Further tests cover the order of candidate scripts, the killing of a script on
 * invalid output, a child that holds standard output open, a missing script, read failures in the
 * parser, and Decision's add methods. Most tests also check that no temporary input file remains.
 */
#include "pkg/quorix/monitor/scheduler/scheduler.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/chunk_reader.h"
#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake_runner.h"

namespace quorix::monitor::scheduler {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

const base::Context kBg;

proto::ClusterNode Node(std::string address, proto::Annotations annotations = {}) {
  // The last argument of NewClusterNode is left empty; only the address and the annotations matter
  // to the scheduler.
  return proto::NewClusterNode(std::move(address), std::move(annotations), {});
}

proto::ClusterResource Res(int64_t priority, std::string path) {
  proto::ClusterResource r;
  r.Priority = priority;
  r.Path = std::move(path);
  return r;
}

// A scripts directory, the scheduler's temporary directory and a record directory, all removed
// at the end. The recorder "schedule" script keeps copies of its input files, its environment and
// the input files' mode, then prints its output file and ends with the given status.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates three subdirectories of the fixture's temporary directory: the scripts, the
    // scheduler's input files and the records.
    for (const char* d : {"scripts", "tmp", "rec"}) fs::create_directory(Path(d));
  }

  std::string Path(const std::string& rel) const { return tmp_ / rel; }

  void WriteFile(const std::string& path, const std::string& data) {
    // Truncates on each call, so a case can rewrite a script written by an earlier case.
    std::ofstream(path, std::ios::binary) << data;
  }

  // The script `name` that records its input (as "<name>.*" in rec) and prints `output`.
  void Recorder(const std::string& name, const std::string& output, int status = 0,
                const std::string& after = "") {
    const std::string rec = Path("rec/" + name);
    WriteFile(rec + ".out", output);
    // stat -c %a prints the octal permission bits of both input files. The `after` text runs after
    // the output has been printed and before the exit.
    const std::string body = "#!/bin/sh\n"
                             "cp \"$NODE_LIST_FILE\" '" + rec + ".node_list'\n"
                             "cp \"$RESOURCE_LIST_FILE\" '" + rec + ".res_list'\n"
                             "stat -c %a \"$NODE_LIST_FILE\" \"$RESOURCE_LIST_FILE\" > '" + rec + ".mode'\n"
                             "env > '" + rec + ".env'\n"
                             "cat '" + rec + ".out'\n" + after +
                             "exit " + std::to_string(status) + "\n";
    const std::string path = Path("scripts/" + name);
    WriteFile(path, body);
    // ASSERT inside a void helper returns only from the helper; the calling test goes on, with the
    // failure recorded.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  std::string Recorded(const std::string& name, const std::string& what) {
    auto data = base::ReadFile(Path("rec/" + name + "." + what));
    // "<missing>" lets a test assert that a script never ran.
    return data ? *data : "<missing>";
  }

  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Path("tmp"))) names.push_back(e.path().filename().string());
    return names;
  }

  base::Result<std::optional<Decision>> Schedule(const Resources& resources,
                                                 const std::map<std::string, proto::ClusterNode>& nodes) {
    // A new scheduler for each call, using the fake clock, so broken marks carry exactly
    // clock_.Now().
    legacyScheduler s(runner_, Path("tmp"), clock_);
    return s.ScheduleResources(kBg, resources, nodes);
  }

  logging::CaptureLogs logs_;  // keeps the test output quiet; read by the log tests
  // Declared before runner_, whose initialiser calls Path and so needs tmp_ to be built first.
  base::testing::TempDir tmp_{"scheduler_test"};
  scripting::DirRunner runner_{Path("scripts")};
  base::FakeClock clock_;
};

// "node1=[vm-1] broken=[vm-2]": the decision's targets and broken resources in byte order.
std::string Describe(const Decision& d) {
  std::string out;
  auto list = [](const Resources& r) {
    std::string s = "[";
    // The separator is added once s holds more than the opening bracket, that is, from the second
    // id on.
    for (const auto& [id, res] : r) s += (s.size() > 1 ? "," : "") + id;
    return s + "]";
  };
  for (const auto& [target, res] : d.Relocation) out += (out.empty() ? "" : " ") + target + "=" + list(res);
  if (!d.Broken.empty()) out += (out.empty() ? "" : " ") + std::string("broken=") + list(d.Broken);
  return out;
}

TEST_F(SchedulerTest, InputFilesEnvironmentAndCleanup) {
  // An empty output gives a decision with nothing in it, so the run still has to succeed and
  // create and then remove the files.
  Recorder("schedule", "");
  std::map<std::string, proto::ClusterNode> nodes = {
      {"aaaa000000000001", Node("10.0.0.1", {{"node-roles", "compute,storage"}})},
      {"aaaa000000000002", Node("10.0.0.2")},  // no roles: a blank before the newline
      {"aaaa000000000003", Node("10.0.0.3", {{"node-roles", "x"}, {"node-disable-roles", "yes"}})},
      {"aaaa000000000004", Node("10.0.0.4", {{"node-roles", "y"}, {"node-disable-roles", "no"}})},
      {"aaaa000000000005", Node("10.0.0.5", {{"node-roles", ""}, {"node-disable-roles", ""}})},
      {"aaaa000000000006", Node("10.0.0.6", {{"node-disable-roles", "YES"}})},
  };
  // A negative priority, a path with a blank and an empty path show that values are written as
  // they are, one per line.
  Resources resources = {{"vm-1", Res(5, "/p/1")}, {"ct-2", Res(-3, "/p 2")}, {"vm-3", Res(0, "")}};
  auto got = Schedule(resources, nodes);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(Describe(**got), "");

  // Resources appear in byte order of their ids, so ct-2 comes before vm-1, and vm-3's empty path
  // leaves an empty final line.
  EXPECT_EQ(Recorded("schedule", "res_list"), "ct-2\n-3\n/p 2\nvm-1\n5\n/p/1\nvm-3\n0\n\n");
  EXPECT_EQ(Recorded("schedule", "node_list"),
            "10.0.0.1 aaaa000000000001 compute,storage\n"
            "10.0.0.2 aaaa000000000002 \n"
            "10.0.0.4 aaaa000000000004 y\n"
            "10.0.0.5 aaaa000000000005 \n");
  // Both input files have mode 0600 while the script runs.
  EXPECT_EQ(Recorded("schedule", "mode"), "600\n600\n");
  std::vector<std::string> env;
  std::istringstream in(Recorded("schedule", "env"));
  for (std::string line; std::getline(in, line);) env.push_back(line);
  EXPECT_THAT(env, Contains("X_QUORIX_CALLER=1"));
  // The six dots match the six characters that replaced the X's of the file pattern.
  EXPECT_THAT(env, Contains(MatchesRegex("NODE_LIST_FILE=" + Path("tmp") + "/node_list\\.......")));
  EXPECT_THAT(env, Contains(MatchesRegex("RESOURCE_LIST_FILE=" + Path("tmp") + "/res_list\\.......")));
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SchedulerTest, NothingToPlaceRunsNothing) {
  Recorder("schedule", "x node1 vm-1\n");
  // Empty resources return no decision. The script never ran, since no env record exists, and no
  // input file was written.
  auto got = Schedule({}, {{"node1", Node("a")}});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(Recorded("schedule", "env"), "<missing>");
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SchedulerTest, InputThatCannotBeWrittenLeavesNothing) {
  legacyScheduler s(runner_, Path("missing"), clock_);
  auto got = s.ScheduleResources(kBg, {{"vm-1", Res(1, "/p")}}, {});
  ASSERT_FALSE(got.has_value());
  // The error names the pattern with its X's, because no file could be created in the missing
  // directory.
  EXPECT_EQ(got.error().text(), "open " + Path("missing") + "/res_list.XXXXXX: no such file or directory");

  auto files = prepareScheduleScriptInput({{"vm-1", Res(1, "/p")}}, {}, Path("tmp"));
  // The returned pair lists the node list first and the resource list second.
  ASSERT_TRUE(files.has_value());
  EXPECT_THAT(files->first, MatchesRegex(Path("tmp") + "/node_list\\......."));
  EXPECT_THAT(files->second, MatchesRegex(Path("tmp") + "/res_list\\......."));
  EXPECT_EQ(TempFiles().size(), 2u);
  cleanupScheduleScriptInput(files->first, files->second);
  // Removing files that are already gone is no error.
  cleanupScheduleScriptInput(files->first, files->second);  // already gone: ignored
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SchedulerTest, OutputTable) {
  // The id "a b" checks that a third part with a blank is matched as one id.
  const Resources resources = {{"vm-1", Res(1, "/p/1")}, {"vm-2", Res(2, "/p/2")}, {"a b", Res(3, "/p/3")}};
  const std::map<std::string, proto::ClusterNode> nodes = {
      {"node1", Node("10.0.0.1")},
      {"node2", Node("10.0.0.2")},
      {"node3", Node("10.0.0.3", {{"node-disable-roles", "yes"}})},  // not in the node list
  };
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::string want;  // Describe of the decision, or "error: <text>"
  };
  const std::string longLine(64 * 1024, 'x');
  // For the limit rows: "x node1 vm-1\n" is 13 bytes, so kListOutputLimit-13 newlines make exactly
  // the limit and are accepted, and kListOutputLimit-12 newlines make one byte more and fail. "x
  // vm-1" has an empty target, and a failing script with valid output fails through the runner.
  const std::vector<Case> cases = {
      {"move and broken", "x node1 vm-1\nbroken no vm-2\n", 0, "node1=[vm-1] broken=[vm-2]"},
      {"the first word of a move is not interpreted", "move node1 vm-1\nanything node2 vm-2", 0,
       "node1=[vm-1] node2=[vm-2]"},
      {"the third part keeps its blanks", "move node1 a b\n", 0, "node1=[a b]"},
      {"empty lines and carriage returns", "\n\r\nx node1 vm-1\r\n\n", 0, "node1=[vm-1]"},
      {"no output", "", 0, ""},
      {"unknown ids are ignored", "x node1 vm-9\nbroken no vm-8\n", 0, ""},
      {"broken yes is refused and broken", "broken yes vm-1\n", 0, "broken=[vm-1]"},
      {"the first move line wins", "x node1 vm-1\nx node2 vm-1\nx node1 vm-1\n", 0, "node1=[vm-1]"},
      {"move then broken goes to broken", "x node1 vm-1\nbroken no vm-1\n", 0, "broken=[vm-1]"},
      {"broken then move goes to broken", "broken no vm-1\nx node1 vm-1\n", 0, "broken=[vm-1]"},
      {"a target that is no candidate", "x node9 vm-1\nx node3 vm-2\nx node1 a b\n", 0,
       "node1=[a b] broken=[vm-1,vm-2]"},
      {"an empty target is no candidate", "x  vm-1\n", 0, "broken=[vm-1]"},
      {"two words", "x node1\n", 0, "error: invalid output from schedule script: \"x node1\""},
      {"one word after valid lines", "x node1 vm-1\noops\n", 0, "error: invalid output from schedule script: \"oops\""},
      {"broken with another word", "broken maybe vm-1\n", 0,
       "error: invalid output from schedule script: \"broken maybe vm-1\""},
      {"invalid output of a failing script", "oops\n", 1, "error: invalid output from schedule script: \"oops\""},
      {"a line of 64 KiB", "x node1 vm-1\n" + longLine + "\n", 0,
       "error: failed to parse output from schedule script: bufio.Scanner: token too long"},
      {"valid output of a failing script", "x node1 vm-1\n", 3,
       "error: \"" + Path("scripts/schedule") + "\" failed: exit status 3"},
      {"output up to the limit", "x node1 vm-1\n" + std::string(scripting::kListOutputLimit - 13, '\n'), 0,
       "node1=[vm-1]"},
      {"output beyond the limit", "x node1 vm-1\n" + std::string(scripting::kListOutputLimit - 12, '\n'), 0,
       "error: failed to parse output from schedule script: schedule script output exceeds the limit of 4194304 "
       "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is rewritten for each case, so each run sees only its own output and status.
    Recorder("schedule", c.output, c.status);
    auto got = Schedule(resources, nodes);
    if (!got.has_value()) {
      EXPECT_EQ("error: " + got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got->has_value());
      const Decision& d = **got;
      EXPECT_EQ(Describe(d), c.want);
      for (const auto& [target, moved] : d.Relocation) {
        for (const auto& [id, res] : moved) {
          EXPECT_TRUE(res.IsEqual(resources.at(id)));
          // Moved resources must carry no broken mark.
          EXPECT_FALSE(res.Broken.has_value());
        }
      }
      for (const auto& [id, res] : d.Broken) {
        EXPECT_TRUE(res.IsEqual(resources.at(id)));
        ASSERT_TRUE(res.Broken.has_value());
        EXPECT_EQ(res.Broken->Msg, "scheduler moves resource to broken");
        // The fake clock never advances here, so the mark's time equals its Now().
        EXPECT_TRUE(res.Broken->Timestamp.Equal(clock_.Now()));
      }
    }
    // Checked for every case, including the failing ones.
    EXPECT_THAT(TempFiles(), IsEmpty());
  }
}

TEST_F(SchedulerTest, OnlyTheOutputOfTheLastCandidateRunCounts) {
  const Resources resources = {{"vm-1", Res(1, "/p/1")}, {"vm-2", Res(2, "/p/2")}};
  const std::map<std::string, proto::ClusterNode> nodes = {{"node1", Node("a")}, {"node2", Node("b")}};

  // A failing candidate's lines are dropped; the next candidate decides.
  Recorder("10-schedule", "x node1 vm-1\nbroken no vm-2\n", 1);
  // The runner tries "10-schedule" before "schedule"; the first candidate fails with output, and
  // the second succeeds.
  Recorder("schedule", "x node2 vm-2\n", 0);
  auto got = Schedule(resources, nodes);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The first candidate's lines are dropped because the second one's output replaced them.
  EXPECT_EQ(Describe(**got), "node2=[vm-2]");

  // A succeeding candidate ends the search.
  Recorder("10-schedule", "x node1 vm-1\n", 0);
  // The old env record is removed, so its absence below proves that "schedule" did not run.
  fs::remove(Path("rec/schedule.env"));
  got = Schedule(resources, nodes);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(Describe(**got), "node1=[vm-1]");
  EXPECT_EQ(Recorded("schedule", "env"), "<missing>");

  // Invalid output of a failing candidate fails the run.
  Recorder("10-schedule", "bad\n", 1);
  got = Schedule(resources, nodes);
  ASSERT_FALSE(got.has_value());
  // The failing first candidate's invalid output fails the run even though "schedule", still
  // present, would succeed.
  EXPECT_EQ(got.error().text(), "invalid output from schedule script: \"bad\"");
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SchedulerTest, InvalidOutputKillsTheScript) {
  // Without the kill the run would last as long as the sleep.
  Recorder("schedule", "x node1 vm-1\nbad\n", 0, "exec sleep 600\n");
  // The run returns promptly only because the invalid line cancels the run and so kills the
  // sleeping script.
  auto got = Schedule({{"vm-1", Res(1, "/p/1")}}, {{"node1", Node("a")}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "invalid output from schedule script: \"bad\"");
  EXPECT_THAT(TempFiles(), IsEmpty());

  std::vector<nlohmann::json> lines;
  for (const auto& r : logs_.Records()) {
    if (r.value("component", "") == "scheduler") lines.push_back(r);
  }
  // Exactly two scheduler lines appear: the info line for vm-1, then the warning for "bad".
  // Parsing stopped at the invalid line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "relocate resource to node");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["node_id"], "node1");
  EXPECT_EQ(lines[0]["resource_id"], "vm-1");
  // Scheduler lines carry no instance field.
  EXPECT_FALSE(lines[0].contains("instance_id"));
  EXPECT_EQ(lines[1]["msg"], "invalid output from schedule script");
  EXPECT_EQ(lines[1]["level"], "warning");
  EXPECT_EQ(lines[1]["output"], "bad");
}

// A script whose child keeps standard output open: once the runner stops reading (2 s after the
// script's end, on its clock), what the script wrote is the output, even when it is read only
// after that (as on a loaded node).
TEST_F(SchedulerTest, ChildThatKeepsTheOutputOpenDoesNotLoseTheDecision) {
  // The background child keeps standard output open after the script exits; its pid is recorded so
  // the test can kill it.
  Recorder("schedule", "x node1 vm-1\nbroken no vm-2\n", 0, "sleep 30 &\necho $! > '" + Path("rec/child") + "'\n");
  // The runner uses the fake clock, so its 2 s wait after the script's end passes only when the
  // test advances the clock.
  scripting::DirRunner dirRunner(Path("scripts"), clock_);
  // LateReaders holds back the reading of the output until Release below, standing in for a slow,
  // loaded node.
  scripting::testing::LateReaders runner(clock_, &dirRunner);
  legacyScheduler s(runner, Path("tmp"), clock_);
  const Resources resources = {{"vm-1", Res(1, "/p/1")}, {"vm-2", Res(2, "/p/2")}};
  // ScheduleResources blocks, so it runs on another thread while this thread drives the clock.
  auto run = std::async(std::launch::async,
                        [&] { return s.ScheduleResources(kBg, resources, {{"node1", Node("a")}}); });
  // Waits until one timer is pending on the fake clock before advancing past the 2 s.
  const bool waits = clock_.WaitForTimers(1);
  clock_.Advance(2 * base::Second);
  runner.Release();
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Advances the clock further when the run is stuck, so that get() returns and the failure is
  // reported instead of hanging.
  if (!ended) clock_.Advance(10 * base::Second);  // lets a run end that waits on
  auto got = run.get();
  // Kills the background child so that it does not outlive the test.
  if (auto pid = base::ReadFile(Path("rec/child")); pid && !pid->empty()) ::kill(std::stoi(*pid), SIGKILL);

  EXPECT_TRUE(waits);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(Describe(**got), "node1=[vm-1] broken=[vm-2]");
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(SchedulerTest, MissingScript) {
  // No script is written, so the runner reports "schedule" as absent.
  auto got = Schedule({{"vm-1", Res(1, "/p/1")}}, {{"node1", Node("a")}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "\"" + Path("scripts/schedule") + "\" script is absent");
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST(ParseScheduleOutputTest, ReadFailures) {
  // One line, then the read fails.
  const std::string line = "x node1 vm-1\n";
  const base::Error broken = base::NewError("read failed");
  logging::CaptureLogs logs;
  // Yields the one line and then fails with `broken`.
  base::testing::ChunkReader r1(line, line.size(), broken);
  auto got = parseScheduleOutput(kBg, r1);
  ASSERT_FALSE(got.has_value());
  // With a live context the read failure fails the parse, although the line itself was valid.
  EXPECT_EQ(got.error().text(), "failed to parse output from schedule script: read failed");

  // After a cancellation the read failure is no fault of the output.
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  base::testing::ChunkReader r2(line, line.size(), broken);
  // After the cancellation the same failure gives back what was read before it.
  got = parseScheduleOutput(ctx, r2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Moves.at("node1"), std::vector<std::string>{"vm-1"});
}

TEST(DecisionTest, AddItems) {
  Decision d = NewDecision();
  d.AddRelocationItem("n1", "vm-1", Res(1, "/a"));
  d.AddRelocationItem("n1", "vm-2", Res(2, "/b"));
  d.AddBrokenItem("vm-3", Res(3, "/c"));
  // Same id again: the entry is replaced, and the priority becomes 4.
  d.AddBrokenItem("vm-3", Res(4, "/d"));
  EXPECT_EQ(Describe(d), "n1=[vm-1,vm-2] broken=[vm-3]");
  EXPECT_EQ(d.Broken.at("vm-3").Priority, 4);
}

}  // namespace
}  // namespace quorix::monitor::scheduler
