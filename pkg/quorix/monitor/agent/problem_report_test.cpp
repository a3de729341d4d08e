/*
 * Tests for problem reports on the node: building a request against the allow list and bounding
 * its groups, running actions from temporary files (mode, output cap, cancellation, metric
 * series), uploading or keeping the archive through the registry decorator with its notices,
 * urlHost and safeOutputName, and the store set-up driven by the configuration monitor. The
 * fixture gives each test its own temporary directory, also set as TMPDIR, holding the store, the
 * scripts and the notice recorder. Tests that upload replace the fixture's plain store with one
 * from storeWith, so the decorator sees the push.
 */
#include "pkg/quorix/monitor/agent/problem_report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/capture.h"
#include "pkg/problemreport/collect.h"
#include "pkg/problemreport/signature/signature.h"
#include "pkg/problemreport/testing.h"
#include "pkg/quorix/monitor/agent/agent_fixture_test.h"
#include "pkg/quorix/monitor/crash-orders/report_request.h"

namespace quorix::monitor::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using crash_orders::commonGroups;
using crash_orders::masterActions;
using crash_orders::masterGroups;
using crash_orders::nodeGroups;
namespace global = config::global;

// Every test gets its own temporary directory, also as the system's (TMPDIR), so that it sees
// the action files.
class ProblemReportTest : public ::testing::Test {
 protected:
  // The "notify" script written here records each call under rec, which records(rec, "notify")
  // reads back, so a test sees every notice the agent notifier sent.
  void SetUp() override {
    std::filesystem::create_directories(storeDir);
    std::filesystem::create_directories(rec);
    runner = std::make_shared<scripting::DirRunner>(scripts);
    writeScript(scripts + "/notify", recorder(rec, "notify"));
  }
  // A failed build is a non-fatal expectation carrying the error text and gives nullptr, so
  // callers still ASSERT_TRUE on the result before using it.
  std::unique_ptr<problemReport> build(const proto::ProblemReportRequest& req, const prAllowList& allow) {
    auto pr = newProblemReport(ctx, store, req, allow);
    EXPECT_TRUE(pr) << pr.error().text();
    return pr ? std::move(*pr) : nullptr;
  }

  // The action files left in the temporary directory.
  std::vector<std::string> actionFiles() { return listDir(tmp.path(), "pr-action-"); }

  // The fixture's default store has no registry, so only stores made here push archives through
  // the decorator, under the fixture's context.
  std::shared_ptr<problemreport::LocalStore> storeWith(const std::shared_ptr<registryDecorator>& d) {
    return problemreport::NewLocalStore(storeDir, {problemreport::WithRegistry(d), problemreport::WithContext(ctx)});
  }

  // Members are initialized in declaration order: tmp must exist before tmpdir points TMPDIR at it
  // and before the paths below are built from it.
  TempDir tmp;
  scopedTmpdir tmpdir{tmp.path()};
  const std::string storeDir = tmp / "store";
  const std::string scripts = tmp / "scripts";
  const std::string rec = tmp / "rec";
  std::shared_ptr<scripting::DirRunner> runner;
  base::Context ctx;
  // Same directory as storeDir, but with no registry: Do on this store cannot upload.
  std::shared_ptr<problemreport::LocalStore> store = problemreport::NewLocalStore(tmp / "store");
};

// Shorthand for an action of the request: output name first, then the script contents.
proto::PRAction act(std::string name, std::string content) {
  return proto::PRAction{std::move(name), std::move(content)};
}

// Actions are matched by contents only, so master[0]'s contents under ".report/copy" are kept,
// while the other cluster's action fails on contents. That gives two unknown-contents records,
// plus two for the absolute and the climbing names. Groups are matched on the {glob, regexp} pair,
// so changing either part refuses the group: the foreign glob, beta's group and the widened regexp
// make three records.
TEST_F(ProblemReportTest, BuildingRefusesWhatTheMasterWouldNotAsk) {
  const prAllowList allow = newPRAllowList(kCluster);
  const std::vector<proto::PRAction> master = masterActions(kCluster);
  // A fixed incident time, which only feeds the built-in group builders.
  const base::Time t = base::Time::Unix(1767268800, 0);

  proto::ProblemReportRequest req;
  req.Actions = {
      master[1],
      act(".report/x", "#!/bin/sh\ntouch /tmp/pwned"),  // not a built-in action
      act("/etc/cron.d/x", master[2].Content),          // absolute output name
      act(".report/../../x", master[3].Content),        // climbs out
      masterActions("beta")[1],                         // another cluster's
      act(".report/copy", master[0].Content),           // another name for a built-in action
  };
  req.Files = {"/etc/quorix/quorix.json", "/etc/shadow", "/etc/ovk-release"};
  proto::FileGroup foreign = commonGroups()[0];
  foreign.GlobPattern = "/root/.ssh/*";
  proto::FileGroup widened = commonGroups()[1];
  widened.PathRegexp = ".*";
  req.Groups = {nodeGroups(kCluster, t)[0], foreign, masterGroups("beta", t)[0], widened, commonGroups()[2]};

  // Captured around the build, because refusals are logged there and never returned as errors.
  logging::CaptureLogs logs;
  std::unique_ptr<problemReport> pr = build(req, allow);
  ASSERT_TRUE(pr);
  std::vector<std::string> names;
  for (const prAction& a : pr->actions) names.push_back(a.outputName);
  EXPECT_THAT(names, ElementsAre(".report/fendrake-stat.xml", ".report/copy"));
  std::vector<std::string> patterns;
  for (const prGroup& g : pr->groups) patterns.push_back(g.pattern);
  EXPECT_THAT(patterns, ElementsAre("/var/log/fendrake/alpha/fendrake-mount.*", "/var/log/quorix/quorix-monitor.log*"));
  EXPECT_THAT(pr->files, ElementsAre("/etc/quorix/quorix.json", "/etc/ovk-release"));

  auto records = logs.Records();
  auto content = withMsg(records, "refuse problem report action with unknown content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["output_name"], ".report/x");
  EXPECT_EQ(content[0]["content"], "#!/bin/sh\ntouch /tmp/pwned");
  EXPECT_EQ(content[0]["level"], "error");
  auto unsafe = withMsg(records, "refuse problem report action with unsafe output name");
  ASSERT_EQ(unsafe.size(), 2u);
  EXPECT_EQ(unsafe[0]["output_name"], "/etc/cron.d/x");
  EXPECT_EQ(unsafe[1]["output_name"], ".report/../../x");
  auto groups = withMsg(records, "refuse unknown problem report file group");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["glob_pattern"], "/root/.ssh/*");
  EXPECT_EQ(groups[2]["path_regexp"], ".*");
  auto files = withMsg(records, "refuse unknown problem report file");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/etc/shadow");
}

// A group collects no more than the master's own group would: the newest kLatestFilesCount files,
// files written within kReportWindow before the incident, with timestamps read as this node
// reads them, whatever count, window and parser the request names.
TEST_F(ProblemReportTest, GroupsAreBoundedAsTheMasterBuildsThem) {
  // Four rotated files against a request that asks for 2^63 newest files. Only app.log and
  // app.log.1 are expected back, so the count is cut down to kLatestFilesCount.
  for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) tmp.Write(std::string("rot/") + name, "x\n");
  proto::FileGroup latest;
  latest.GlobPattern = tmp / "rot/app.log*";
  latest.PathRegexp = R"(/app\.log(?:\.(\d+))?$)";
  latest.Policy = proto::FileGroupPolicy{
      .LatestFilename = proto::LatestFilenamePolicy{proto::NameComparator{true, false}, uint64_t{1} << 63}};

  // "a" began 100 s before the incident and was written at it; "b" ended two hours before. The
  // request's parser reads a member that puts "a" after the incident and "b" inside a window of
  // 1000 hours.
  const base::Time t = base::Time::Unix(1767225600, 0).UTC();
  // One JSON log line per file, with the two members that the two parsers compete over.
  const auto line = [](const base::Time& time, const base::Time& other) {
    return "{\"time\":\"" + time.FormatRFC3339Nano() + "\",\"other\":\"" + other.FormatRFC3339Nano() + "\"}\n";
  };
  const auto at = [&](int64_t seconds) { return t.Add(seconds * base::Second); };
  // With the request's "other" parser, "a" would fall after the incident. With the node's "time"
  // parser it sits 100 s before, so it is kept. "b" was last written two hours before the
  // incident; the request's 1000-hour window would keep it, the bounded window drops it.
  problemreport::testing::SetMTime(tmp.Write("win/a.log", line(at(-100), at(3600))), t);
  problemreport::testing::SetMTime(tmp.Write("win/b.log", line(at(-3 * 3600), at(-3 * 3600))), at(-7200));
  proto::FileGroup window;
  window.GlobPattern = tmp / "win/*.log";
  window.PathRegexp = R"(\.log$)";
  const std::string layout(problemreport::signature::DaemonLogLayout);
  window.Policy = proto::FileGroupPolicy{
      .ExactContent = proto::ExactContentPolicy{
          proto::TimestampParser{.JSON = proto::JSONTimestampParser{"other", layout}}, t, 3600000 * base::Second}};

  // Keyed exactly like the groups below. The name-chosen group has no parser, and the time-window
  // group carries the "time" parser that boundedPRGroup puts in place of the request's.
  prAllowList allow;
  allow.patterns = {{{latest.GlobPattern, latest.PathRegexp}, std::nullopt},
                    {{window.GlobPattern, window.PathRegexp},
                     proto::TimestampParser{.JSON = proto::JSONTimestampParser{"time", layout}}}};
  std::unique_ptr<problemReport> pr = build(proto::ProblemReportRequest{.Groups = {latest, window}}, allow);
  ASSERT_TRUE(pr);
  ASSERT_EQ(pr->groups.size(), 2u);
  std::vector<std::vector<std::string>> chosen;
  for (prGroup& g : pr->groups) {
    // Collects with each bounded policy directly, without Do, so only the choice of files is
    // checked.
    auto files = problemreport::CollectGroup(g.pattern, *g.policy);
    ASSERT_TRUE(files) << files.error().text();
    chosen.emplace_back();
    for (problemreport::File& f : *files) chosen.back().push_back(f.Path);
  }
  EXPECT_THAT(chosen, ElementsAre(ElementsAre(tmp / "rot/app.log", tmp / "rot/app.log.1"), ElementsAre(tmp / "win/a.log")));
}

// Each bad element follows a valid master action, so an error anywhere in the list fails the whole
// build rather than dropping one element.
TEST_F(ProblemReportTest, BuildingErrors) {
  proto::FileGroup noPolicy = commonGroups()[0];
  noPolicy.Policy.reset();
  struct Case {
    proto::ProblemReportRequest req;
    std::string err;
  };
  Case cases[] = {
      {{.Actions = {masterActions(kCluster)[0], act("", "#!/bin/sh\n")}}, "action output name is empty"},
      {{.Actions = {masterActions(kCluster)[0], act("x", "")}}, "action content is empty"},
      // The request's own errors come first, even for what would be refused.
      {{.Actions = {act("/abs", "")}}, "action content is empty"},
      {{.Groups = {noPolicy}}, "policy is not specified"},
  };
  for (const Case& c : cases) {
    // The real allow list is used, and the request's own errors still come out, never a refusal.
    auto pr = newProblemReport(ctx, store, c.req, newPRAllowList(kCluster));
    ASSERT_FALSE(pr);
    EXPECT_EQ(pr.error().text(), c.err);
  }
}

TEST_F(ProblemReportTest, ActionsRunFromPrivateTemporaryFiles) {
  // A bare problemReport with only ctx set is enough for execute: it needs neither the store nor
  // the request.
  problemReport pr;
  pr.ctx = ctx;
  struct Case {
    std::string content;
    std::string output;
    bool warns;
  };
  // The first script prints the mode of "$0", its own temporary file, and 700 shows the file is
  // private to its owner.
  Case cases[] = {
      {"#!/bin/sh\nstat -c %a \"$0\"\n", "700\n", false},
      // A failed action still contributes what it wrote.
      {"#!/bin/sh\nprintf partial\nexit 3\n", "partial", true},
      {"#!/bin/sh\n", "", false},
  };
  for (const Case& c : cases) {
    logging::CaptureLogs logs;
    // After each case the temporary file must be gone, whether the script succeeded, failed or
    // printed nothing.
    std::optional<problemreport::File> f = pr.execute(".report/out", c.content);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Path, ".report/out");
    EXPECT_EQ(f->Size, static_cast<int64_t>(c.output.size()));
    EXPECT_EQ(base::ReadAll(*f->content()).value_or("?"), c.output);
    EXPECT_FALSE(f->ModTime.IsZero());
    EXPECT_EQ(withMsg(logs.Records(), "failed to execute action contents").size(), c.warns ? 1u : 0u);
    EXPECT_THAT(actionFiles(), ::testing::IsEmpty());
  }
}

// The action files have a new name for every run: the runs are counted in one series.
TEST_F(ProblemReportTest, ActionRunsShareOneMetricSeries) {
  // The metric registry is process-wide, so the series are read back from its text exposition
  // rather than from any object in the test.
  auto series = [] {
    std::vector<std::string> out;
    std::istringstream in(prometheus::TextSerializer().Serialize(instrumentation::Registry()->Collect()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("quorix_script_executions_total{")) out.push_back(line);
    }
    return out;
  };
  // The exact label set expected for successful action runs. The count is the number after it.
  const std::string ours = R"(quorix_script_executions_total{err="ok",type="problem-report-action"} )";
  auto count = [&] {
    for (const std::string& line : series()) {
      if (line.starts_with(ours)) return std::stoi(line.substr(ours.size()));
    }
    return 0;
  };
  problemReport pr;
  pr.ctx = ctx;
  // Taken before the runs because other tests in the process also count action runs.
  const int before = count();
  ASSERT_TRUE(pr.execute("one", "#!/bin/sh\n"));
  ASSERT_TRUE(pr.execute("two", "#!/bin/sh\n"));
  EXPECT_EQ(count(), before + 2);
  // No series may carry a temporary file's name. Otherwise each run would add a new series.
  for (const std::string& line : series()) {
    EXPECT_THAT(line, Not(HasSubstr("pr-action-")));
  }
}

TEST_F(ProblemReportTest, ActionOutputIsCutAt128MiB) {
  problemReport pr;
  pr.ctx = ctx;
  // Writes 209715200 bytes (200 MiB) of zeros. The file must be exactly 134217728 bytes, the
  // limit, and the temporary file is still removed.
  std::optional<problemreport::File> f = pr.execute("big", "#!/bin/sh\nhead -c 209715200 /dev/zero\necho done >&2\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size, 134217728);
  EXPECT_THAT(actionFiles(), ::testing::IsEmpty());
}

TEST_F(ProblemReportTest, CancelledActionIsKilledAndItsFileRemoved) {
  // The FIFO lets the test wait until the script is running: the script writes its pid into it,
  // and the open blocks until both ends are present.
  const std::string fifo = tmp / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  problemReport pr;
  pr.ctx = cctx;
  std::optional<problemreport::File> f;
  // "exec sleep" makes the pid read from the FIFO the sleeping process itself, so the kill check
  // below looks at the right process.
  base::Task run([&] { f = pr.execute("slow", "#!/bin/sh\necho $$ > " + fifo + "\nexec sleep 600\n"); });
  int pid = std::stoi(readFile(fifo));  // blocks until the action runs
  cancel();
  run.Join();
  // kill with signal 0 only probes the process, and -1 shows it no longer exists after the
  // cancellation.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A cancelled action still gives a file, with whatever output it wrote before it was killed.
  EXPECT_TRUE(f);
  EXPECT_THAT(actionFiles(), ::testing::IsEmpty());
}

// A report that is uploaded: the files, the action outputs, the group files and the metadata, in
// this order; the archive leaves the store and users are told the report id.
TEST_F(ProblemReportTest, UploadedReport) {
  // The report id 42 in the server's answer is the number the notice quotes below.
  ReportServer server(HTTPResponse("200 OK", "status=OK;42"));
  auto decorator = newRegistryDecorator(kNodeId, storeDir, newAgentNotifier(runner, kCluster));
  decorator->setURL(server.URL());
  store = storeWith(decorator);

  const std::string file = tmp.Write("etc/node.conf", "conf\n");
  tmp.Write("logs/app.log", "current\n");
  tmp.Write("logs/app.log.1", "one\n");
  tmp.Write("logs/app.log.2", "two\n");
  proto::FileGroup group;
  group.GlobPattern = tmp / "logs/app.log*";
  group.PathRegexp = R"(/app\.log(?:\.(\d+))?$)";
  group.Policy =
      proto::FileGroupPolicy{.LatestFilename = proto::LatestFilenamePolicy{proto::NameComparator{true, false}, 2}};
  const std::string action = "#!/bin/sh\necho hello\n";

  proto::ProblemReportRequest req;
  // "total_reports" comes out as the number 2, and the encoded string keeps its escapes in the
  // metadata. The keys appear sorted in the expected JSON.
  req.Annotations = {{"total_reports", {"2"}}, {"event_timestamp", {base::json::EncodeString("<t&>")}}};
  req.Files = {file};
  req.Actions = {act(".report/hello.txt", action)};
  req.Groups = {group};
  prAllowList allow;
  allow.actionContents = {action};
  allow.patterns = {{{group.GlobPattern, group.PathRegexp}, std::nullopt}};
  allow.files = {file};

  std::unique_ptr<problemReport> pr = build(req, allow);
  ASSERT_TRUE(pr);
  base::Error err = pr->Do();
  EXPECT_FALSE(err) << err.text();

  auto got = server.Requests().TryRecv();
  ASSERT_TRUE(got);
  auto entries = readArchive(formFile(got->body));
  // Only two of the three log files are packed, because the group's latest-file policy asks for 2.
  EXPECT_THAT(entryNames(entries), ElementsAre(file, ".report/hello.txt", tmp / "logs/app.log", tmp / "logs/app.log.1",
                                               ".report/metadata.json"));
  EXPECT_EQ(entries[1].second, "hello\n");
  EXPECT_EQ(entries[4].second, "{\"event_timestamp\":\"\\u003ct\\u0026\\u003e\",\"total_reports\":2}\n");
  // After a successful push the archive leaves the store.
  EXPECT_THAT(listDir(storeDir), ::testing::IsEmpty());
  EXPECT_THAT(
      records(rec, "notify"),
      ElementsAre("CLUSTER_NAME=alpha\nEVENT=GLOBAL_MESSAGE\nMESSAGE=quorix: problem report #42 sent from node " +
                  std::string(kNodeId) + " to " + server.Host() + "\nX_QUORIX_CALLER=1\n"));
}

// Reports that cannot be sent stay in the store, and users are told so.
TEST_F(ProblemReportTest, ReportsThatAreNotSentStay) {
  // Both cases end with the archive kept and Do returning the push's error. Only the wording of
  // the notice differs.
  ReportServer failing(HTTPResponse("500 Internal Server Error", ""));
  struct Case {
    std::string url;
    std::string err;
    std::string notice;
  };
  const std::string stored = "quorix: problem report from node " + std::string(kNodeId) + " is stored in " + storeDir;
  Case cases[] = {
      {failing.URL(), "500 Internal Server Error",
       stored + " (due to an error in sending the report to " + failing.Host() + ")"},
      {"", "server URL is empty", stored + " (not sent due to empty server URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case starts from an empty store and an empty recorder, so exactly one archive and one
    // notice belong to it.
    std::filesystem::remove_all(storeDir);
    std::filesystem::remove_all(rec);
    std::filesystem::create_directories(storeDir);
    std::filesystem::create_directories(rec);
    auto decorator = newRegistryDecorator(kNodeId, storeDir, newAgentNotifier(runner, kCluster));
    decorator->setURL(c.url);
    store = storeWith(decorator);

    // An empty request with an empty allow list still makes an archive, holding only the metadata
    // file.
    std::unique_ptr<problemReport> pr = build({}, {});
    ASSERT_TRUE(pr);
    base::Error err = pr->Do();
    EXPECT_EQ(err.text(), c.err);
    std::vector<std::string> kept = listDir(storeDir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].starts_with("report-")) << kept[0];
    // Without annotations the metadata file is there, and empty.
    auto entries = readArchive(readFile(storeDir + "/" + kept[0]));
    ASSERT_THAT(entryNames(entries), ElementsAre(".report/metadata.json"));
    EXPECT_EQ(entries[0].second, "");
    std::vector<std::string> notices = records(rec, "notify");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("\nMESSAGE=" + c.notice + "\n"));
  }
}

// An upload that hangs holds nobody else up: the address can change meanwhile. (The cancelled
// upload's notice reaches no script: none starts in an ended context.)
TEST_F(ProblemReportTest, UploadDoesNotHoldTheDecorator) {
  // This server accepts the upload and never answers, so the push stays in progress until its
  // context ends.
  ReportServer holding{ReportServer::Hold{}};
  auto decorator = newRegistryDecorator(kNodeId, storeDir, newAgentNotifier(runner, kCluster));
  decorator->setURL(holding.URL());
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::string> id;
  base::Task push([&, c = cctx] {
    base::StringReader r("archive");
    id = decorator->Push(c, r);
  });
  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
  // Waits, for at most 30 s, until the server has the upload, so Push is surely in its upload when
  // setURL runs.
  ASSERT_TRUE(holding.Requests().Receive(wctx).ok());

  base::Signal changed = base::Signal::Make();
  // If Push held the decorator's lock during the upload, this setURL would block and the signal
  // would not close within 30 s.
  base::Task change([&] {
    decorator->setURL("http://other.example:8080/x");
    changed.Close();
  });
  EXPECT_TRUE(changed.WaitFor(30 * base::Second));
  // Cancelling ends the held upload, so Push returns an error and no report id.
  cancel();
  push.Join();
  change.Join();
  wcancel();
  EXPECT_FALSE(id);
  EXPECT_THAT(records(rec, "notify"), ::testing::IsEmpty());
}

TEST(URLHostTest, Cases) {
  struct Case {
    std::string url, host;
  };
  // User info is dropped, IPv6 brackets and ports stay. Text without a scheme and an authority
  // comes back whole.
  Case cases[] = {
      {"http://reports.example.com/upload", "reports.example.com"},
      {"https://reports.example.com:8443/a?b#c", "reports.example.com:8443"},
      {"http://user:pw@h:1/x", "h:1"},
      {"http://[::1]:80/", "[::1]:80"},
      {"reports.example.com:8080/x", "reports.example.com:8080/x"},
      {"://x", "://x"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
}

TEST(SafeOutputNameTest, Cases) {
  // ".." is refused only as a whole path element: "a..b" and "." elements pass.
  for (std::string ok : {".report/a", "a", "a..b/c", "a/./b"}) EXPECT_TRUE(safeOutputName(ok)) << ok;
  for (std::string bad : {"", "/a", "..", "a/..", "../a", "a/../b"}) EXPECT_FALSE(safeOutputName(bad)) << bad;
}

// The store set-up with its configuration task: the directory is made, the server address and
// the size limit follow the configuration, and the end closes the store once no report is pending.
TEST_F(ProblemReportTest, StoreSetUpFollowsTheConfiguration) {
  // The report id 7 from this answer is what the second report's upload gets.
  ReportServer server(HTTPResponse("200 OK", "status=OK;7"));
  auto mon = newMonitor();
  base::TaskGroup tasks;
  tasks.Start(base::Context::Background());
  auto prWg = std::make_shared<base::WaitGroup>();
  const std::string path = tmp / "cache/quorix/problem-report";
  // The path lies under the test's directory and does not exist yet, so the set-up must make it,
  // with mode 0700.
  auto s = setupProblemReportStore(prStoreEnv{.ctx = tasks.ctx(),
                                              .log = logging::Entry(),
                                              .nodeId = kNodeId,
                                              .clusterName = kCluster,
                                              .scripts = runner,
                                              .configMon = mon,
                                              .path = path,
                                              .tasks = &tasks,
                                              .prWg = prWg});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> calls = mon->Calls();
  ASSERT_FALSE(calls.empty());
  // The configuration task subscribes to the monitor before any parameter is applied.
  EXPECT_EQ(calls[0], "Subscribe");

  // No address yet: the report stays.
  const std::string big = tmp / "big";
  {
    // Two MiB of pseudo-random bytes from a fixed seed, the same on every run.
    std::string data(2 * 1048576, '\0');
    std::mt19937 rng(1);
    for (char& c : data) c = static_cast<char>(rng());
    tmp.Write("big", data);
  }
  prAllowList allow;
  allow.files = {big};
  auto report = [&] {
    auto pr = newProblemReport(tasks.ctx(), s, proto::ProblemReportRequest{.Files = {big}}, allow);
    return pr ? (*pr)->Do() : pr.error();
  };
  // Without a configured URL the push fails and the report stays in the store as its one archive.
  EXPECT_EQ(report().text(), "server URL is empty");
  EXPECT_EQ(listDir(path).size(), 1u);

  // A second hand-off proves the first was applied.
  ASSERT_TRUE(mon->Deliver({{global::ParamProblemReportServerURL, global::Value::OfString(server.URL())}}));
  ASSERT_TRUE(mon->Deliver({}));
  // With the URL applied the report uploads.
  EXPECT_FALSE(report());
  EXPECT_TRUE(server.Requests().TryRecv());

  // With a store limit of 1 byte, adding the file fails and is logged. Do then returns an error,
  // which EXPECT_TRUE sees as a set error.
  ASSERT_TRUE(mon->Deliver({{global::ParamProblemReportLocalStoreSizeLimit, global::Value::OfUint(1)}}));
  ASSERT_TRUE(mon->Deliver({}));
  logging::CaptureLogs logs;
  EXPECT_TRUE(report());
  auto failed = withMsg(logs.Records(), "failed to add file to report");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["error"], "store size limit is exceeded");

  // The end: the store is closed (temporaries removed) and the subscription ended.
  tmp.Write("cache/quorix/problem-report/.report-20260101T000000.1.tgz", "x");
  // Stop ends the task group's context. No report holds a reservation on prWg, so the task closes
  // the store and unsubscribes before Stop returns.
  tasks.Stop();
  EXPECT_THAT(listDir(path, ".report-"), ::testing::IsEmpty());
  EXPECT_EQ(mon->Calls().back(), "Unsubscribe");
}

}  // namespace
}  // namespace quorix::monitor::agent
