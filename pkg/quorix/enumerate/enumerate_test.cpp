#include "pkg/quorix/enumerate/enumerate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/scripting/fake_runner.h"

namespace quorix::enumerate {
namespace {

using ::testing::ElementsAre;
using scripting::testing::FakeRunner;

const base::Context kBg;

struct Res {
  std::string id;
  int64_t priority;
  std::string path;
  bool operator==(const Res&) const = default;
};

std::vector<Res> Flatten(const proto::Resources& m) {
  std::vector<Res> out;
  for (const auto& [id, r] : m) {
    EXPECT_FALSE(r.Broken.has_value());
    out.push_back({id, r.Priority, r.Path});
  }
  return out;
}

void PrintTo(const Res& r, std::ostream* os) {
  *os << r.id << "(" << r.priority << ", " << r.path << ")";
}

TEST(EnumerateResourcesTest, RunsEnumerateWithOutputFdOnly) {
  FakeRunner runner;
  ASSERT_TRUE(EnumerateResources(kBg, runner).has_value());
  auto run = runner.runs.TryRecv();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name, "enumerate");
  EXPECT_THAT(run->env, ElementsAre("OUTPUT_FD=1"));
  EXPECT_FALSE(run->executeAll);
  EXPECT_FALSE(run->ignoreMissing);
}

TEST(EnumerateResourcesTest, Records) {
  struct Case {
    std::vector<std::string> outputs;
    std::vector<Res> want;
  };
  const std::vector<Case> cases = {
      {{"10\na\n/p/a\n\nb\n/p/b\n"}, {{"a", 10, "/p/a"}, {"b", 0, "/p/b"}}},
      // The last line counts without its line break too.
      {{"10\na\n/p/a\n\nb\n/p/b"}, {{"a", 10, "/p/a"}, {"b", 0, "/p/b"}}},
      {{"1\nvm-a\n/pa\n2\nvm-b\n/pb"}, {{"vm-a", 1, "/pa"}, {"vm-b", 2, "/pb"}}},
      {{"\n"}, {}},
      {{""}, {}},
      {{}, {}},
      {{"+7\nx\n/p\n"}, {{"x", 7, "/p"}}},
      {{"-9223372036854775808\nx\n/p\n"}, {{"x", INT64_MIN, "/p"}}},
      // Lines are not trimmed.
      {{"1\n x \n/p \n"}, {{" x ", 1, "/p "}}},
      // UTF-8 beyond ASCII.
      {{"1\nvm-\xc3\xa9\n/p/\xe2\x82\xac\n"}, {{"vm-\xc3\xa9", 1, "/p/\xe2\x82\xac"}}},
      // Outputs of several scripts run on from one to the next.
      {{"1\na\n", "/p/a\n2\nb\n/p/b\n3\nc\n/p/c\n"},
       {{"a", 1, "/p/a"}, {"b", 2, "/p/b"}, {"c", 3, "/p/c"}}},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.outputs = c.outputs;
    auto got = EnumerateResources(kBg, runner);
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.outputs) << ": "
                                 << got.error().text();
    EXPECT_EQ(Flatten(*got), c.want) << ::testing::PrintToString(c.outputs);
  }
}

// An output that ends in the middle of a record fails, naming what is missing, instead of leaving
// a listed resource out.
TEST(EnumerateResourcesTest, IncompleteLastRecord) {
  const std::string incomplete = "\"enumerate\" script output ends in an incomplete record: ";
  struct Case {
    std::vector<std::string> outputs;
    std::string err;
  } cases[] = {
      {{"1\nvm-x\n"}, incomplete + "resource \"vm-x\" has no path"},
      {{"1\nvm-x"}, incomplete + "resource \"vm-x\" has no path"},
      {{"1\na\n/p\nnot a number\nb\n"}, incomplete + "resource \"b\" has no path"},
      {{"1\na\n/p\n", "7\n"}, incomplete + "the priority line \"7\" is not followed by a resource id and a path"},
      {{"1\na\n/p\n\n"}, incomplete + "the priority line \"\" is not followed by a resource id and a path"},
      // A faulty record is told first.
      {{"x\na\n/p\n1\n"},
       "\"enumerate\" script output: the priority line \"x\" of resource \"a\" is not an integer from "
       "-9223372036854775808 to 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outputs));
    FakeRunner runner;
    runner.outputs = c.outputs;
    auto got = EnumerateResources(kBg, runner);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.err);
  }
}

// A list that cannot be registered as it stands fails as a whole, naming the resource and what is
// wrong with it: the first faulty record in the order of the output.
TEST(EnumerateResourcesTest, FaultyRecordFailsTheListNamingTheResource) {
  const std::string out = "\"enumerate\" script output: ";
  const std::string range = " is not an integer from -9223372036854775808 to 9223372036854775807";
  struct Case {
    std::vector<std::string> outputs;
    std::string err;
  } cases[] = {
      {{"1\nok\n/p\n 5\nx\n/p\n"}, out + "the priority line \" 5\" of resource \"x\"" + range},
      {{"1\nok\n/p\n5x\nx\n/p\n"}, out + "the priority line \"5x\" of resource \"x\"" + range},
      {{"1\nok\n/p\n1\r\nx\n/p\n"}, out + "the priority line \"1\\r\" of resource \"x\"" + range},
      {{"1\nok\n/p\n9223372036854775808\nx\n/p\n"},
       out + "the priority line \"9223372036854775808\" of resource \"x\"" + range},
      {{"1\nvm-\x1bx\n/p\n"}, out + "resource id \"vm-\\x1bx\" holds a control character"},
      {{"1\nvm-x\r\n/p\n"}, out + "resource id \"vm-x\\r\" holds a control character"},
      {{"1\nvm-\xc2\x85\n/p\n"}, out + "resource id \"vm-\\u0085\" holds a control character"},
      {{"1\nvm-\xffx\n/p\n"}, out + "resource id \"vm-\\xffx\" is not valid UTF-8"},
      {{"1\nvm-a\n/p\t\n"}, out + "the path \"/p\\t\" of resource \"vm-a\" holds a control character"},
      {{"1\nvm-a\n/p\xff\n"}, out + "the path \"/p\\xff\" of resource \"vm-a\" is not valid UTF-8"},
      {{"1\nx\n/a\n2\nx\n/b\n"}, out + "resource \"x\" is listed twice (paths \"/a\" and \"/b\")"},
      {{"1\nx\n/a\n", "1\nx\n/a\n"}, out + "resource \"x\" is listed twice (paths \"/a\" and \"/a\")"},
      // The first faulty record is told.
      {{"1\nx\n/a\n2\nx\n/b\n3\nvm-\x01\n/c\n"}, out + "resource \"x\" is listed twice (paths \"/a\" and \"/b\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outputs));
    FakeRunner runner;
    runner.outputs = c.outputs;
    auto got = EnumerateResources(kBg, runner);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(EnumerateResourcesTest, RunnerErrorComesFirst) {
  FakeRunner runner;
  runner.outputs = {"1\na\n/p\n"};
  runner.readErr = true;
  runner.err = base::NewError("\"/usr/share/quorix/enumerate\" failed: exit status 1");
  auto got = EnumerateResources(kBg, runner);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "\"/usr/share/quorix/enumerate\" failed: exit status 1");
}

TEST(EnumerateResourcesTest, ReadErrorFailsTheEnumeration) {
  FakeRunner runner;
  runner.outputs = {"1\na\n/p\n"};
  runner.readErr = true;
  auto got = EnumerateResources(kBg, runner);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read |0: input/output error");
}

// Real scripts: a prefixed script that fails after printing a record, then one that succeeds.
TEST(EnumerateResourcesTest, OutputsOfFailedScriptsCount) {
  base::testing::TempDir dir("enumerate_test");
  dir.WriteExecutable("10-enumerate", "#!/bin/sh\nprintf '1\\nfirst\\n/p/1\\n'\nexit 1\n");
  dir.WriteExecutable("20-enumerate",
                      "#!/bin/sh\nprintf '%s\\nsecond\\n/p/2\\n\\nthird\\n/p/3\\n' \"$OUTPUT_FD\"\n");
  dir.WriteExecutable("30-enumerate", "#!/bin/sh\nprintf '4\\nnever\\n/p/4\\n'\n");
  scripting::DirRunner runner(dir.path());
  auto got = EnumerateResources(kBg, runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(Flatten(*got), ElementsAre(Res{"first", 1, "/p/1"}, Res{"second", 1, "/p/2"},
                                         Res{"third", 0, "/p/3"}));
}

// What is kept of the outputs, all scripts of the run together, is bounded: an output that ends
// at the limit counts; one byte more fails the enumeration with an error naming the limit.
TEST(EnumerateResourcesTest, OutputsBeyondTheLimitFail) {
  const size_t limit = scripting::kListOutputLimit;
  const std::string record = "1\na\n/p\n";
  const std::string tooLong = "enumerate script output exceeds the limit of 4194304 bytes";
  // The rest after the record: a second record, whose path fills the output to the limit.
  const std::string rest = "2\nb\n" + std::string(limit - record.size() - 4, 'x');
  struct Case {
    std::vector<std::string> outputs;
    std::string err;
  } cases[] = {
      {{record + rest}, ""},
      {{record + rest + "x"}, tooLong},
      {{record, rest}, ""},
      {{record, rest, "x"}, tooLong},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.outputs = c.outputs;
    auto got = EnumerateResources(kBg, runner);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_THAT(Flatten(*got), ElementsAre(Res{"a", 1, "/p"}, Res{"b", 2, rest.substr(4)}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }

  // A script that prints far more: the run reads on to its end, but nothing of it is kept.
  base::testing::TempDir dir("enumerate_test");
  dir.WriteExecutable("enumerate", "#!/bin/sh\nprintf '1\\na\\n/p\\n'\nexec head -c 67108864 /dev/zero\n");
  scripting::DirRunner scripts(dir.path());
  auto got = EnumerateResources(kBg, scripts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), tooLong);
}

// A script whose child keeps standard output open: once the runner stops reading (2 s after the
// script's end, on its clock), what the script wrote is the list, even when the list is read only
// after that (as on a loaded node).
TEST(EnumerateResourcesTest, ChildThatKeepsTheOutputOpenDoesNotLoseTheList) {
  base::testing::TempDir dir("enumerate_test");
  const std::string childPid = dir / "child.pid";
  dir.WriteExecutable("enumerate", "#!/bin/sh\nprintf '1\\na\\n/p/a\\n\\nb\\n/p/b\\n'\nsleep 30 &\necho $! > " +
                                       childPid + "\nexit 0\n");
  base::FakeClock clock;
  scripting::DirRunner dirRunner(dir.path(), clock);
  scripting::testing::LateReaders scripts(clock, &dirRunner);
  auto run = std::async(std::launch::async, [&] { return EnumerateResources(kBg, scripts); });
  const bool waits = clock.WaitForTimers(1);
  clock.Advance(2 * base::Second);
  scripts.Release();
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) clock.Advance(10 * base::Second);  // lets a run end that waits on
  auto got = run.get();
  if (auto pid = base::ReadFile(childPid); pid && !pid->empty()) ::kill(std::stoi(*pid), SIGKILL);

  EXPECT_TRUE(waits);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(Flatten(*got), ElementsAre(Res{"a", 1, "/p/a"}, Res{"b", 0, "/p/b"}));
}

}  // namespace
}  // namespace quorix::enumerate
