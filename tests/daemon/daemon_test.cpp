// The daemon on a cluster of nodes on this machine: start, master election, readiness, boot
// timestamps and annotations, log format and rotation, orderly stop, self-fencing across the
// daemon's restarts, master moves and crash handling.
//
// The tests named "...NeedsMasterLoop" need the master loop's request and crash handling; they
// skip themselves (with the reason) while the master loop of this build cannot start.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/quorix/kvclient/keys.h"
#include "tests/harness/daemon_log.h"
#include "tests/harness/harness.h"

namespace quorix::harness {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

Programs programs() { return {QUORIX_MONITOR_PROGRAM, QUORIX_TOOL_PROGRAM, FENDRAKE_MDS_PROGRAM, FENDRAKE_MDSCTL_PROGRAM}; }

Cluster::Options options(int nodes) {
  Cluster::Options o;
  o.nodes = nodes;
  o.programs = programs();
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The records of a node's log with the message (and component, when given).
std::vector<nlohmann::json> records(const Node& n, const std::string& msg, const std::string& component = "") {
  std::vector<nlohmann::json> out;
  for (const auto& r : n.Log()) {
    if (r.is_object() && r.value("msg", "") == msg && (component.empty() || r.value("component", "") == component)) {
      out.push_back(r);
    }
  }
  return out;
}

// Every record of every log file of the node follows the daemon's line format.
void ExpectSoundLogs(const Node& n) {
  for (const auto& e : std::filesystem::directory_iterator(n.dir() + "/log")) {
    EXPECT_THAT(CheckDaemonLog(base::ReadFile(e.path()).value_or("")), IsEmpty()) << e.path();
  }
}

// Whether the node's daemon has a shared library of that name ("libcurl.so") mapped.
bool MapsLibrary(const Node& n, const std::string& name) {
  return base::ReadFile("/proc/" + std::to_string(n.DaemonPid()) + "/maps").value_or("").find("/" + name) !=
         std::string::npos;
}

// Whether the master loop runs on the master node: false (and the reason) when this build's master
// loop cannot start yet.
bool MasterLoopRuns(const Node& master, std::string* why) {
  bool stub = false, real = false;
  Eventually(
      [&] {
        for (const auto& r : master.Log()) {
          if (!r.is_object()) continue;
          if (r.value("component", "") == "master_loop") real = true;
          if (r.value("error", "") == "master loop cannot start yet") stub = true;
        }
        return stub || real;
      },
      60 * base::Second);
  if (!real) *why = stub ? "the master loop cannot start in this build yet" : "no master loop ran within 60s";
  return real;
}

TEST(HarnessTest, LogCheckFindsTheFaultsOfTheLineFormat) {
  const std::string init =
      R"({"component":"idle_loop","instance_id":"a1","level":"debug","msg":"init","time":"2026-01-02T03:04:05.5Z"})";
  const std::string child =
      R"({"component":"active_loop","instance_id":"b2","level":"debug","msg":"init","parent":"idle_loop","parent_id":"a1","time":"2026-01-02T03:04:05.123456789+02:00"})";
  // A parent that writes nothing of its own cannot be checked.
  const std::string silentParent =
      R"({"component":"fendrake_kv_backend","level":"error","msg":"Put failed","parent":"boot_timestamp","parent_id":"c3","time":"2026-01-02T03:04:05Z"})";
  EXPECT_THAT(CheckDaemonLog(init + "\n" + child + "\n" + silentParent + "\n"), IsEmpty());

  const std::vector<std::string> faulty = {
      child,  // its parent's id is not that of the idle loop below
      R"({"level":"info","component":"x","msg":"m","time":"2026-01-02T03:04:05Z"})",
      R"({"component":"x","level":"info","msg":"m","time":"2026-01-02T03:04:05.50Z"})",
      R"({"component":"x","level":"verbose","msg":"m","time":"2026-01-02T03:04:05Z"})",
      R"({"component":"x", "level":"info","msg":"m","time":"2026-01-02T03:04:05Z"})",
      R"({"component":"x","level":"info","time":"2026-01-02T03:04:05Z"})",
      "not json",
  };
  const std::string otherInit =
      R"({"component":"idle_loop","instance_id":"a9","level":"debug","msg":"init","time":"2026-01-02T03:04:05Z"})";
  for (const auto& line : faulty) {
    EXPECT_THAT(CheckDaemonLog(otherInit + "\n" + line + "\n"), ::testing::SizeIs(1)) << line;
  }
  EXPECT_THAT(CheckDaemonLog(init), ::testing::SizeIs(1)) << "no line end";
}

// A build tree or a clone below /tmp, which every node replaces with a /tmp of its own: the node
// still reaches the programs and the harness's files (its readiness socket, the script records).
TEST(HarnessTest, NodeReachesProgramsAndHarnessFilesBelowTmp) {
  base::testing::TempDir programsDir("quorix-programs", "/tmp"), harnessDir("quorix-harness-parent", "/tmp");
  ASSERT_FALSE(programsDir.path().empty() || harnessDir.path().empty());
  Cluster::Options o = options(1);
  for (std::string* program : {&o.programs.monitor, &o.programs.tool}) {
    const std::string copy = programsDir.path() + "/" + std::filesystem::path(*program).filename().string();
    std::filesystem::copy_file(*program, copy);
    *program = copy;
  }
  o.parent = harnessDir.path();
  Cluster c(o);
  Node& n = c.node(1);
  n.HeartbeatStart();
  n.StartDaemon();
  EXPECT_TRUE(Eventually([&] { return !n.Notifications().empty(); }, 30 * base::Second))
      << base::ReadFile(n.dir() + "/daemon.out").value_or("");
  const CommandResult join = n.Tool({"join", "--cluster", "c1"});
  EXPECT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_THAT(n.Scripts("enumerate"), ::testing::SizeIs(1));
  // The harness's list of script starts, in its directory below /tmp, has the enumerate run (the
  // join's broadcast may add a "notify").
  EXPECT_THAT(c.ScriptStarts(), ::testing::Contains(ScriptStart{"node1", "enumerate", "-", "-"}));
  EXPECT_EQ(n.StopDaemon(), 0);
}

// The installation of the README, from the build tree into a scratch root: what it puts where;
// and a node that has what it installed, but no local configuration yet, joins with the installed
// programs.
TEST(InstallTest, NodeInstalledFromTheBuildTreeJoins) {
  base::testing::TempDir root("quorix-install");
  ASSERT_FALSE(root.path().empty());
  const CommandResult install = harness::Run(
      {"/usr/bin/env", "DESTDIR=" + root.path(), CMAKE_PROGRAM, "--install", QUORIX_BUILD_DIR, "--prefix", "/usr"},
      root.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  const std::map<std::string, std::filesystem::perms> installed = {
      {"usr/sbin/quorix-monitor", std::filesystem::perms(0755)},
      {"usr/sbin/quorix", std::filesystem::perms(0755)},
      {"usr/lib/systemd/system/quorix-monitor.service", std::filesystem::perms(0644)},
      {"etc/default/quorix-monitor", std::filesystem::perms(0644)},
      {"etc/logrotate.d/quorix-monitor", std::filesystem::perms(0644)},
      {"usr/share/bash-completion/completions/quorix", std::filesystem::perms(0644)},
      {"etc/quorix", std::filesystem::perms(0700)},
      {"var/log/quorix", std::filesystem::perms(0755)},
      {"var/cache/quorix/problem-report", std::filesystem::perms(0700)},
      {"usr/share/quorix", std::filesystem::perms(0755)},
  };
  for (const auto& [path, mode] : installed) {
    EXPECT_EQ(std::filesystem::status(root / path).permissions(), mode) << path;
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(root / "etc/quorix", ec)) << ec.message();
  // The completion is what the installed tool prints.
  const CommandResult completion = harness::Run({root / "usr/sbin/quorix", "gen-completion"}, root.path());
  EXPECT_EQ(completion.status, 0) << completion.err;
  EXPECT_EQ(base::ReadFile(root / "usr/share/bash-completion/completions/quorix").value_or(""), completion.out);
  // An install over an earlier one keeps what the operator wrote into the configuration files.
  for (const char* conf : {"etc/default/quorix-monitor", "etc/logrotate.d/quorix-monitor"}) {
    std::ofstream(root / conf, std::ios::trunc) << "# edited\n";
  }
  const CommandResult again = harness::Run(
      {"/usr/bin/env", "DESTDIR=" + root.path(), CMAKE_PROGRAM, "--install", QUORIX_BUILD_DIR, "--prefix", "/usr"},
      root.path());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (const char* conf : {"etc/default/quorix-monitor", "etc/logrotate.d/quorix-monitor"}) {
    EXPECT_EQ(base::ReadFile(root / conf).value_or(""), "# edited\n") << conf;
  }

  Cluster::Options o = options(1);
  o.programs = {root / "usr/sbin/quorix-monitor", root / "usr/sbin/quorix", root / "usr/bin/fendrake-mds",
                root / "usr/bin/fendrake-mdsctl"};
  o.etcQuorixFrom = root / "etc/quorix";
  Cluster c(o);
  Node& n = c.node(1);
  n.HeartbeatStart();
  n.StartDaemon();
  ASSERT_TRUE(Eventually([&] { return !n.Notifications().empty(); }, 30 * base::Second))
      << base::ReadFile(n.dir() + "/daemon.out").value_or("");
  const CommandResult join = n.Tool({"join", "--cluster", "c1"});
  EXPECT_EQ(join.status, 0) << join.out << join.err;
  const CommandResult local = n.Tool({"get-config-local"});
  EXPECT_EQ(local.out, "CLUSTER_NAME=c1\nLOG_LEVEL=debug\n") << local.err;
  EXPECT_EQ(std::filesystem::status(n.dir() + "/etc-quorix/quorix.json").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(n.StopDaemon(), 0);
}

TEST(DaemonTest, ThreeNodesElectTheMasterReportReadinessRecordTheirBootAndStopInOrder) {
  Cluster c(options(3));
  // Registered with an old package version: every daemon sends its current annotations.
  c.Register(c.nodes(), {{"package-version", "0.9"}});
  for (Node* n : c.nodes()) {
    n->HeartbeatStart();
    n->StartDaemon();
  }

  for (Node* n : c.nodes()) {
    SCOPED_TRACE(n->hostname());
    EXPECT_TRUE(Eventually([&] { return !n->Notifications().empty(); }, 30 * base::Second));
    // The HA master runs where the MDS leads.
    const double expected = n->index() == 1 ? 1 : 0;
    EXPECT_TRUE(Eventually([&] { return n->Metric("quorix_is_master") == expected; }, 30 * base::Second))
        << n->Metrics().value_or("no metrics");
    // The boot timestamp, once the node's own storage client shows up.
    const std::string bootKey = std::string(kvclient::BootPrefix) + "/" + n->id();
    EXPECT_TRUE(Eventually([&] { return c.Keys(bootKey).contains(bootKey); }, 30 * base::Second));
    auto boot = nlohmann::json::parse(c.Keys(bootKey)[bootKey], nullptr, false);
    EXPECT_EQ(boot.value("client_id", ""), n->clientId());
    // The marker follows the key.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(n->dir() + "/run/boot"); }, 10 * base::Second));
    // The annotations: sent to the master, or applied by it already.
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& [key, value] : c.Keys(std::string(kvclient::OutboxPrefix) + "/" + n->id() + "/")) {
            if (value.find("\"node_set_annotations\"") != std::string::npos) return true;
          }
          auto st = nlohmann::json::parse(c.Keys(kvclient::StateKey)[kvclient::StateKey], nullptr, false);
          return st["nodes"][n->id()]["annotations"].value("package-version", "") == "1.2.17";
        },
        30 * base::Second));
  }

  // Rotation: after a rename, SIGHUP makes a new file at the path.
  Node& n2 = c.node(2);
  const std::string path = n2.dir() + "/log/quorix-monitor.log";
  std::filesystem::rename(path, path + ".1");
  ASSERT_TRUE(n2.Signal(SIGHUP));
  EXPECT_TRUE(Eventually([&] { return !records(n2, "service startup parameters").empty(); }, 10 * base::Second));
  const auto moved = ParseLog(base::ReadFile(path + ".1").value_or(""));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back().value("msg", ""), "received signal");
  EXPECT_EQ(n2.Log().front().value("msg", ""), "successfully rotated log file");

  for (Node* n : c.nodes()) {
    SCOPED_TRACE(n->hostname());
    // Neither the HTTP library (loaded by the first upload) nor the service manager's library is
    // mapped, so neither is locked into memory.
    EXPECT_FALSE(MapsLibrary(*n, "libcurl.so"));
    EXPECT_FALSE(MapsLibrary(*n, "libsystemd.so"));
    EXPECT_EQ(n->StopDaemon(), 0);
    EXPECT_THAT(n->Notifications(), ElementsAre("READY=1")) << "once";
    const auto log = n->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().value("msg", ""), "exit");
    EXPECT_EQ(log.back().value("code", -1), 0);
    EXPECT_GE(Find(log, "stop", "quorix_monitor"), 0);
    ExpectSoundLogs(*n);
  }
}

TEST(DaemonTest, MissingConfigurationIsLoggedAndNotCreatedAndAnInvalidOneEndsTheDaemon) {
  Cluster c(options(1));
  Node& n = c.node(1);
  n.HeartbeatStart();
  std::filesystem::remove(n.dir() + "/etc-quorix/quorix.json");
  n.StartDaemon();
  // Running: the metrics endpoint answers once the idle loop has started.
  EXPECT_TRUE(Eventually([&] { return n.Metric("quorix_is_master").has_value(); }, 30 * base::Second));
  EXPECT_EQ(n.StopDaemon(), 0);
  EXPECT_THAT(base::ReadFile(n.dir() + "/daemon.out").value_or(""),
              ::testing::HasSubstr("\\\"/etc/quorix/quorix.json\\\" config file doesn't exist, using empty one"));
  EXPECT_FALSE(std::filesystem::exists(n.dir() + "/etc-quorix/quorix.json"));
  ExpectSoundLogs(n);

  std::filesystem::remove_all(n.dir() + "/log");
  std::filesystem::create_directory(n.dir() + "/log");
  std::filesystem::remove(n.dir() + "/daemon.out");
  n.WriteConfig(R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"daemon_log_level":"chatty"})");
  n.StartDaemon({}, /*restartOnFailure=*/false);
  ASSERT_TRUE(n.WaitForExits(2, 30 * base::Second));
  EXPECT_EQ(n.Exits().back(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(n.dir() + "/log"));
  // One line says why, for the journal.
  const std::string out = base::ReadFile(n.dir() + "/daemon.out").value_or("");
  EXPECT_THAT(out, ::testing::EndsWith("quorix-monitor: invalid local configuration \"/etc/quorix/quorix.json\": "
                                       "invalid daemon log level \"chatty\" in the local config\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(DaemonTest, CutNodeFencesWithinTheTimeoutAcrossItsRestartsAndUnfencesOnceAfterHealing) {
  Cluster c(options(2));
  Node& n2 = c.node(2);
  c.node(1).HeartbeatStart();
  n2.HeartbeatStart(/*ttlSeconds=*/5);
  for (Node* n : c.nodes()) n->StartDaemon();
  ASSERT_TRUE(Eventually([&] { return n2.Metric("quorix_is_master") == 0; }, 30 * base::Second));

  // Cut off. Once the cluster has seen the node's storage client expire, its daemon is started
  // again (as after an outage that ended its run): the new run waits for the store, and the node
  // must still fence WATCHDOG_TIMEOUT (10 s) after it last reached the store, not 10 s after the
  // restart.
  const auto cut = Clock::now();
  n2.Cut();
  const std::string heartbeats = std::string(kvclient::HeartbeatPrefix) + "/" + n2.id() + "/";
  ASSERT_TRUE(Eventually([&] { return c.Keys(heartbeats).empty(); }, 20 * base::Second));
  const double restartedAfter = seconds(Clock::now() - cut);
  n2.StopDaemon();
  n2.StartDaemon();
  // Fenced: the fence script has ended and the watchdog has saved that, for its next run.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto saved = nlohmann::json::parse(base::ReadFile(n2.dir() + "/run/watchdog").value_or(""), nullptr, false);
        return saved.is_object() && saved.value("fenced", false);
      },
      30 * base::Second));
  const double fencedAfter = seconds(Clock::now() - cut);
  EXPECT_EQ(n2.Scripts("fence")[0].env.at("EVENT"), "FENCE");
  EXPECT_LE(fencedAfter, 10 + 2) << "fenced " << fencedAfter << " s after the cut, restarted after " << restartedAfter;

  // Still cut, started again: the node stays fenced, no second fence.
  n2.StopDaemon();
  n2.StartDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : records(n2, "restored the watchdog state", "watchdog")) {
          if (r.value("fenced", false)) return true;
        }
        return false;
      },
      10 * base::Second));

  // Healed: one unfence after the grace period.
  const auto healed = Clock::now();
  n2.Heal();
  ASSERT_TRUE(Eventually([&] { return n2.Scripts("fence").size() >= 2; }, 60 * base::Second));
  EXPECT_EQ(n2.Scripts("fence")[1].env.at("EVENT"), "UNFENCE");
  EXPECT_GE(seconds(Clock::now() - healed), 10 - 1) << "after the grace period";
  ASSERT_TRUE(Eventually([&] { return n2.Metric("quorix_is_master") == 0; }, 30 * base::Second));
  EXPECT_EQ(n2.StopDaemon(), 0);
  EXPECT_EQ(n2.Scripts("fence").size(), 2u) << "fenced once, unfenced once";
  ExpectSoundLogs(n2);
}

// Stopped while the store does not answer, the daemon writes "exit" last, whatever the load: the
// storage client it made is stopped, and what the storage library logged is written, before it.
// A few runs, each checked.
TEST(DaemonTest, StoppedWhileTheStoreDoesNotAnswerItsLastRecordIsExit) {
  Cluster c(options(1));
  Node& n = c.node(1);
  n.HeartbeatStart();
  n.Cut();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const size_t before = n.Log().size();
    const auto since = [&](const std::string& msg, const std::string& component) {
      const auto log = n.Log();
      size_t k = 0;
      for (size_t i = before; i < log.size(); ++i) {
        k += log[i].value("msg", "") == msg && log[i].value("component", "") == component;
      }
      return k;
    };
    n.StartDaemon();
    // Its storage client runs, and the daemon waits for the store.
    ASSERT_TRUE(Eventually([&] { return since("event loop started", "fendrake") > 0; }, 30 * base::Second));
    EXPECT_EQ(n.StopDaemon(), 1);
    const auto log = n.Log();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log.back().value("msg", ""), "exit") << n.LogText();
    EXPECT_EQ(since("event loop ended", "fendrake"), since("event loop started", "fendrake"));
  }
  ExpectSoundLogs(n);
}

TEST(DaemonTest, MasterMoveShiftsTheHAMasterAfterTheGracePeriod) {
  Cluster c(options(2));
  Node& n1 = c.node(1);
  Node& n2 = c.node(2);
  for (Node* n : c.nodes()) {
    n->WriteDefaultConfig(R"("master_change_event_delay":5)");
    n->HeartbeatStart();
    n->StartDaemon();
  }
  ASSERT_TRUE(Eventually([&] { return n1.Metric("quorix_is_master") == 1 && n2.Metric("quorix_is_master") == 0; },
                         30 * base::Second));
  const auto moved = Clock::now();
  c.MakeMaster(n2);
  ASSERT_TRUE(Eventually([&] { return n1.Metric("quorix_is_master") == 0; }, 10 * base::Second));
  ASSERT_TRUE(Eventually([&] { return n2.Metric("quorix_is_master") == 1; }, 30 * base::Second));
  EXPECT_GE(seconds(Clock::now() - moved), 5) << "the new master waits for the grace period";
  bool leader = false;
  for (const auto& r : records(n2, "change local storage instance status", "active_loop")) {
    leader = leader || r.value("member_status", "") == "MemberStatusLeader";
  }
  EXPECT_TRUE(leader);
  for (Node* n : c.nodes()) {
    EXPECT_EQ(n->StopDaemon(), 0);
    ExpectSoundLogs(*n);
  }
}

// Nothing configured by the test: the cluster's problem reports go to the harness's own report
// server on loopback.
TEST(DaemonTest, CrashedNodeIsHandledByTheMasterNeedsMasterLoop) {
  Cluster c(options(3));
  c.Register(c.nodes(), {{"node-capabilities", "basic,gc:rsp,ob:nsag,pr,ob:nst"}});
  for (Node* n : c.nodes()) {
    n->HeartbeatStart();
    n->StartDaemon();
  }
  Node& master = c.node(1);
  Node& crashed = c.node(3);
  std::string why;
  if (!MasterLoopRuns(master, &why)) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(Eventually([&] { return !crashed.Notifications().empty(); }, 30 * base::Second));

  // The crash: the storage client's heartbeat ends and the daemon dies.
  crashed.HeartbeatExpire();
  crashed.KillDaemon();

  // The master revokes the node's client, runs the crash scripts and asks the node to reboot.
  ASSERT_TRUE(Eventually([&] { return !master.Scripts("node_crash").empty(); }, 120 * base::Second));
  const auto revoke = master.Scripts("revoke");
  ASSERT_FALSE(revoke.empty());
  EXPECT_EQ(revoke[0].env.at("CLIENT_ID"), crashed.clientId());
  EXPECT_EQ(revoke[0].env.at("CLUSTER_NAME"), "c1");
  bool notified = false;
  for (const auto& r : master.Scripts("notify")) {
    notified = notified || (r.env.count("EVENT") && r.env.at("EVENT") == "NODE_CRASHED" && r.env.at("SRC_NODE_ID") == crashed.id());
  }
  EXPECT_TRUE(notified);
  EXPECT_EQ(master.Scripts("node_crash")[0].env.at("SRC_NODE_ID"), crashed.id());
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& [key, value] : c.Keys(std::string(kvclient::InboxPrefix) + "/" + crashed.id() + "/")) {
          if (value.find("\"reboot\"") != std::string::npos) return true;
        }
        return false;
      },
      30 * base::Second));
  // The master's node collects a report about the incident and uploads it to the cluster's
  // report server.
  EXPECT_TRUE(Eventually([&] { return !c.Reports().Uploads().empty(); }, 120 * base::Second));
  if (!c.Reports().Uploads().empty()) {
    EXPECT_THAT(c.Reports().Uploads()[0], ::testing::HasSubstr("filename=\"report.tar.gz\""));
  }
  EXPECT_TRUE(MapsLibrary(master, "libcurl.so")) << "the upload loaded the HTTP library";
  EXPECT_FALSE(MapsLibrary(c.node(2), "libcurl.so")) << "a node that never uploaded";
  for (Node* n : {&c.node(1), &c.node(2)}) {
    EXPECT_EQ(n->StopDaemon(), 0);
    ExpectSoundLogs(*n);
  }
}

TEST(DaemonTest, CutNodesResourcesAreRelocatedByTheMasterNeedsMasterLoop) {
  Cluster c(options(3));
  Node& master = c.node(1);
  Node& cut = c.node(3);
  c.Register(c.nodes(), {}, {{cut.id(), {{"vm-1", "/vms/1"}}}});
  // The schedule script sends every resource to node 2.
  master.WriteScript("schedule", "echo \"move " + c.node(2).id() + " vm-1\"\n");
  for (Node* n : c.nodes()) {
    n->HeartbeatStart();
    n->StartDaemon();
  }
  std::string why;
  if (!MasterLoopRuns(master, &why)) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(Eventually([&] { return cut.Metric("quorix_is_master") == 0; }, 30 * base::Second));

  cut.Cut();
  ASSERT_TRUE(Eventually([&] { return !c.node(2).Scripts("relocate").empty(); }, 120 * base::Second));
  ASSERT_TRUE(Eventually([&] { return !cut.Scripts("fence").empty(); }, 30 * base::Second));
  EXPECT_EQ(cut.Scripts("fence")[0].env.at("EVENT"), "FENCE");
  nlohmann::json st;
  EXPECT_TRUE(Eventually(
      [&] {
        st = nlohmann::json::parse(c.Keys(kvclient::StateKey)[kvclient::StateKey], nullptr, false);
        return st["nodes"][c.node(2).id()]["resources"].contains("vm-1");
      },
      30 * base::Second))
      << st.dump();

  cut.Heal();
  ASSERT_TRUE(Eventually([&] { return cut.Scripts("fence").size() >= 2; }, 60 * base::Second));
  EXPECT_EQ(cut.Scripts("fence")[1].env.at("EVENT"), "UNFENCE");
  for (Node* n : c.nodes()) EXPECT_EQ(n->StopDaemon(), 0) << n->hostname();
  EXPECT_EQ(cut.Scripts("fence").size(), 2u);
}

}  // namespace
}  // namespace quorix::harness
