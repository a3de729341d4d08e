#include "cmd/quorix-monitor/entry.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorix-monitor/notify_socket_test.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/temp_dir.h"
#include "pkg/instrumentation/server/testing.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/logging.h"
#include "tests/harness/daemon_log.h"

namespace quorix::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using base::testing::TempDir;
using instrumentation::server::testing::Get;

constexpr char kNode[] = "00000000000000a1";

// Puts the process logger back as it was: the entry sets its destination, format and level.
class loggerState {
 public:
  loggerState()
      : out_(logging::Logger::Get().Output()),
        fmt_(logging::Logger::Get().GetFormatter()),
        level_(logging::Logger::Get().GetLevel()) {}
  ~loggerState() {
    logging::Logger::Get().SetOutput(out_);
    logging::Logger::Get().SetFormatter(fmt_);
    logging::Logger::Get().SetLevel(level_);
  }

 private:
  std::shared_ptr<logging::Sink> out_;
  std::shared_ptr<const logging::Formatter> fmt_;
  logging::Level level_;
};

// Tells the test about every record the process logger writes, wherever it goes.
class msgHook : public logging::Hook {
 public:
  void Fire(const logging::Record& r, const logging::Formatter&) override {
    base::MutexLock lk(mu_);
    msgs_.emplace_back(r.msg);
    cv_.NotifyAll();
  }
  // Waits (at most 10 s) until n records with the message were written.
  bool WaitFor(const std::string& msg, int n = 1) {
    const auto deadline = base::DeadlineAfter(std::chrono::seconds(10));
    base::MutexLock lk(mu_);
    while (std::count(msgs_.begin(), msgs_.end(), msg) < n && cv_.WaitUntil(mu_, deadline)) {
    }
    return std::count(msgs_.begin(), msgs_.end(), msg) >= n;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> msgs_ GUARDED_BY(mu_);
};

// Standard error of the process, written into a file while it lives.
class stderrCapture {
 public:
  explicit stderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~stderrCapture() { restore(); }
  std::string Text() {
    restore();
    return base::ReadFile(path_).value_or("");
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

// The notification socket, named in NOTIFY_SOCKET while it lives.
class notifySocket : public testing::NotifySocket {
 public:
  explicit notifySocket(const std::string& name) : NotifySocket(name) { ::setenv("NOTIFY_SOCKET", name.c_str(), 1); }
  ~notifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
};

// A port of the loopback interface that nobody listens on at the moment.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The in-memory client whose cluster-status probe fails: the store does not answer.
class silentClient : public keyvalue::fake::Client {
 public:
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context&) override {
    return base::Fail(base::NewError("no answer"));
  }
};

// Builds an agent loop that cannot start: the idle loop's start fails with its error.
class unstartableAgent : public loop::Builder {
  class l : public loop::Loop {
   public:
    base::Chan<base::Error> Error() const override { return ch_; }
    base::Error Start(const base::Context&) override { return base::NewError("agent loop cannot start"); }
    void Stop() override {}
    base::Chan<base::Error> ch_{1};
  };

 public:
  std::unique_ptr<loop::Loop> Build() override { return std::make_unique<l>(); }
};

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    client_->SetNode(kNode, "10.0.0.1");
    std::filesystem::create_directories(dir_ / "log");
    std::filesystem::create_directories(dir_ / "scripts");
    WriteConfig(R"({"backend":{"fendrake_kv":{"cluster_name":"old"}},"log_dir":")" + (dir_ / "log") + R"("})");
    opts_.configPath = dir_ / "quorix.json";
    opts_.client = client_;
    opts_.lockMemory = [this] {
      ++locks_;
      return base::Error();
    };
    opts_.idle.runtimeDir = dir_ / "run";
    opts_.idle.configMonitor = monitor_.get();
    opts_.idle.scripts = &scripts_;
    opts_.idle.mountTable = dir_ / "mounts";
    opts_.idle.upgradeMarker = dir_ / "quorix.conf.upgrade";
    opts_.idle.localConfigPath = dir_ / "quorix.json";
    opts_.idle.agentLoop = {monitor::agent::WithProblemReportStorePath(dir_ / "problem-report")};
    logging::Logger::Get().AddHook(hook_);
  }
  ~EntryTest() override {
    if (runner_.joinable()) {
      ::kill(::getpid(), SIGTERM);
      runner_.join();
    }
    logging::Logger::Get().ClearHooks();
  }

  void WriteConfig(const std::string& text) { dir_.Write("quorix.json", text); }
  // Runs the daemon on a task of its own.
  void Run(std::vector<std::string> args) {
    runner_ = std::thread([this, args = std::move(args)] { status_ = Main(args, opts_); });
  }
  int Wait() {
    runner_.join();
    return status_;
  }
  std::string LogPath() { return dir_ / "log/quorix-monitor.log"; }
  std::string ReadLog(const std::string& path) { return base::ReadFile(path).value_or(""); }

  loggerState logger_;
  TempDir dir_;
  std::shared_ptr<keyvalue::fake::Client> client_ = std::make_shared<keyvalue::fake::Client>();
  std::unique_ptr<config::global::Monitor> monitor_ = config::global::NewMonitor();
  scripting::DirRunner scripts_{dir_ / "scripts"};
  std::shared_ptr<msgHook> hook_ = std::make_shared<msgHook>();
  Options opts_;
  int locks_ = 0;
  std::thread runner_;
  int status_ = -1;
};

// What the daemon says when the service unit gives it the empty QUORIX_CLUSTER of the installed
// defaults file.
constexpr char kEmptyCluster[] =
    "quorix-monitor: --cluster is empty: the service takes it from QUORIX_CLUSTER in /etc/default/quorix-monitor";

TEST_F(EntryTest, UsageErrorsEndBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // the first line on standard error
  } cases[] = {
      {{}, 1, kEmptyCluster},
      {{"-c", ""}, 1, kEmptyCluster},
      {{"--cluster=c1", "extra"}, 1, "quorix-monitor: unexpected argument \"extra\""},
      {{"-c", "c1", "--bogus"}, 2, "unknown flag: --bogus"},
      {{"-c"}, 2, "flag needs an argument: 'c' in -c"},
      {{"-h"}, 2, "usage: quorix-monitor -c <cluster_name> [flags]"},
      {{"-c", "c1", "--help"}, 2, "usage: quorix-monitor -c <cluster_name> [flags]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    stderrCapture err(dir_ / "stderr");
    EXPECT_EQ(Main(c.args, opts_), c.status);
    const std::string text = err.Text();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first);
    EXPECT_THAT(text, HasSubstr("possible flags:\n"
                                "  -c, --cluster string      Name of fendrake cluster\n"
                                "  -p, --prometheus string   The address to bind the Prometheus endpoint to "
                                "(default \":9601\")\n"));
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
  }
}

// A configuration that cannot be used ends the daemon with one line on standard error that names
// the file and says what is wrong with it; the log is not opened and the file is left alone.
TEST_F(EntryTest, InvalidConfigurationEndsWithStatusOneAndSaysWhy) {
  const std::string logDir = R"(,"log_dir":")" + (dir_ / "log") + R"("})";
  const std::string path = dir_ / "quorix.json";
  const std::string invalid = "quorix-monitor: invalid local configuration \"" + path + "\": ";
  const struct {
    std::string config;
    std::string line;  // its start when it ends with "..."
  } cases[] = {
      {"{not json", "quorix-monitor: failed to parse config from \"" + path + "\": ..."},
      {R"({"backend": )", "quorix-monitor: failed to parse config from \"" + path + "\": ..."},
      {R"({"daemon_log_level":"debug")" + logDir, invalid + "invalid config: storage backend is not defined"},
      {R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"daemon_log_level":"loud")" + logDir,
       invalid + "invalid daemon log level \"loud\" in the local config"},
      {R"({"backend":{"fendrake_kv":{"cluster_name":"c1"},"etcdv3":{"cluster_endpoints":["a"],"node_id":"n"}})" +
           logDir,
       invalid + "invalid config: only one storage backend must be defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    WriteConfig(c.config);
    stderrCapture err(dir_ / "stderr");
    EXPECT_EQ(Main({"-c", "c1"}, opts_), 1);
    const std::string text = err.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    if (c.line.ends_with("...")) {
      EXPECT_THAT(text, ::testing::StartsWith(c.line.substr(0, c.line.size() - 3)));
    } else {
      EXPECT_EQ(text, c.line + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    EXPECT_EQ(ReadLog(dir_ / "quorix.json"), c.config) << "the file is left alone";
  }
}

TEST_F(EntryTest, RunLogsReportsReadinessServesMetricsRotatesAndEndsWithZero) {
  notifySocket notify(dir_ / "notify");
  const int port = freePort();
  Run({"--cluster", "c1", "-p", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(hook_->WaitFor("start prometheus"));

  struct stat st;
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(notify.Received(5000), std::vector<std::string>{"READY=1"});
  EXPECT_EQ(locks_, 1);

  auto [code, body] = Get(port, "/metrics");
  EXPECT_EQ(code, 200);
  EXPECT_THAT(body, HasSubstr("\nquorix_is_master 0\n"));
  EXPECT_EQ(Get(port, "/metrics/more").first, 404);
  EXPECT_EQ(Get(port, "/").first, 404);

  // Rotation: the moved file gets "received signal", the path a new file.
  ASSERT_EQ(::rename(LogPath().c_str(), (LogPath() + ".1").c_str()), 0);
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(hook_->WaitFor("service startup parameters"));

  // A path that cannot be opened again: the current file stays and tells why.
  std::filesystem::rename(dir_ / "log", dir_ / "log.moved");
  {
    stderrCapture err(dir_ / "stderr");
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(hook_->WaitFor("failed to reopen the log file"));
    EXPECT_THAT(err.Text(), HasSubstr("failed to open \"" + LogPath() + "\" for logging: open " + LogPath() +
                                      ": no such file or directory"));
  }
  std::filesystem::rename(dir_ / "log.moved", dir_ / "log");

  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(Wait(), 0);

  const std::string moved = ReadLog(LogPath() + ".1");
  const std::string current = ReadLog(LogPath());
  EXPECT_THAT(harness::CheckDaemonLog(moved), IsEmpty());
  EXPECT_THAT(harness::CheckDaemonLog(current), IsEmpty());
  const auto first = harness::ParseLog(moved);
  const auto second = harness::ParseLog(current);

  const int launch = harness::Find(first, "launch", "quorix_monitor");
  ASSERT_EQ(launch, 0);
  EXPECT_EQ(first[0]["cmdline"], nlohmann::json({"--cluster", "c1", "-p", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(first[0]["pid"], ::getpid());
  const int start = harness::Find(first, "start", "quorix_monitor");
  ASSERT_GE(start, 0);
  EXPECT_EQ(first[start]["node_id"], kNode);
  EXPECT_EQ(first[start]["node_ip"], "10.0.0.1");
  EXPECT_EQ(first[start]["quorix_version"], "1.2.17");
  EXPECT_EQ(first[start]["capabilities"], nlohmann::json({"basic", "gc:rsp", "ob:nsag", "pr", "ob:nst"}));
  EXPECT_TRUE(first[start]["hostname"].is_string());
  EXPECT_GE(harness::Find(first, "memory is locked", "quorix_monitor"), start);
  // The signal is the last record of the rotation in the moved file (other tasks may still write
  // to it until it is reopened).
  const int hup = harness::Find(first, "received signal", {}, start);
  ASSERT_GE(hup, 0);
  EXPECT_EQ(first[hup]["signo"], SIGHUP);

  // The new file: the rotation, then the failed one, then the orderly end.
  // Records of other tasks may come before and between the rotation's own.
  const int rotated = harness::Find(second, "successfully rotated log file");
  ASSERT_GE(rotated, 0);
  EXPECT_EQ(second[rotated]["log_path"], LogPath());
  const int params = harness::Find(second, "service startup parameters", {}, rotated);
  ASSERT_GT(params, rotated);
  for (const char* k : {"cmdline", "pid", "node_id", "node_ip", "quorix_version", "capabilities", "hostname"}) {
    EXPECT_TRUE(second[params].contains(k)) << k;
  }
  const int failed = harness::Find(second, "failed to reopen the log file");
  ASSERT_GT(failed, params);
  EXPECT_EQ(second[failed]["error"], "open " + LogPath() + ": no such file or directory");
  const int term = harness::Find(second, "received signal", "quorix_monitor", failed);
  ASSERT_GT(term, failed);
  EXPECT_EQ(second[term]["signo"], SIGTERM);
  EXPECT_EQ(second[term]["level"], "debug");
  const int stopProm = harness::Find(second, "stop prometheus", "quorix_monitor", term);
  const int stop = harness::Find(second, "stop", "quorix_monitor", term);
  EXPECT_GT(stopProm, term);
  EXPECT_GT(stop, stopProm);
  EXPECT_GT(harness::Find(second, "stop", "idle_loop", term), term);
  EXPECT_LT(harness::Find(second, "stop", "idle_loop", term), stop);
  EXPECT_EQ(second.back()["msg"], "exit");
  EXPECT_EQ(second.back()["code"], 0);
  EXPECT_EQ(second.back()["pid"], ::getpid());
}

// While the store does not answer, the entry's own watchdog runs only from a state that an earlier
// run of this boot saved: at the first start after a boot (a cold start of the whole cluster, a
// slow network) it must not fence the node.
TEST_F(EntryTest, SignalWhileTheStoreDoesNotAnswerEndsWithOne) {
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "state saved by an earlier run" : "first start after a boot");
    std::filesystem::remove_all(dir_ / "run");
    std::filesystem::remove(LogPath());
    if (saved) dir_.Write("run/watchdog", "{\"fenced\":false,\"timeout\":10}\n");
    opts_.client = std::make_shared<silentClient>();
    hook_ = std::make_shared<msgHook>();
    logging::Logger::Get().ClearHooks();
    logging::Logger::Get().AddHook(hook_);
    Run({"-c", "c1"});
    ASSERT_TRUE(hook_->WaitFor("expired after timeout", 3));  // the wait for the store goes on
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(Wait(), 1);
    const auto recs = harness::ParseLog(ReadLog(LogPath()));
    EXPECT_EQ(harness::Find(recs, "start", "quorix_monitor"), -1);
    EXPECT_EQ(harness::Find(recs, "stop", "quorix_monitor"), -1);
    EXPECT_EQ(harness::Find(recs, "restored the watchdog state", "watchdog") >= 0, saved);
    EXPECT_EQ(harness::Find(recs, "stop", "watchdog") >= 0, saved);
    EXPECT_EQ(std::filesystem::exists(dir_ / "run/watchdog"), saved) << "a cold start saves nothing";
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()["msg"], "exit");
    EXPECT_EQ(recs.back()["code"], 1);
  }
}

// A client that its configuration cannot make (a cluster name without a readable cluster file)
// ends the daemon with one line on standard error: unless an earlier run of this boot saved the
// watchdog's state, since a fence may be due then; the daemon says so once and tries again, as it
// does after every other failure to make the client.
TEST_F(EntryTest, ClientThatItsConfigurationCannotMakeEndsTheDaemonUnlessAFenceMayBeDue) {
  const base::Error noFile = keyvalue::NewConfigError(base::NewError(
      "can't initialize MDS client: -2: cluster \"c9\": open /etc/fendrake/clusters/c9: no such file or directory"));
  const struct {
    const char* name;
    base::Error err;
    bool saved;  // an earlier run of this boot saved the watchdog's state
    bool ends;
    std::string stderrText;
  } cases[] = {
      {"no cluster file", noFile, false, true,
       "quorix-monitor: " + noFile.text() +
           " (the service takes the cluster name from QUORIX_CLUSTER in /etc/default/quorix-monitor)\n"},
      {"no cluster file while a fence may be due", noFile, true, false,
       "quorix-monitor: " + noFile.text() +
           "; trying again, since an earlier run of this boot saved the watchdog's state and a fence may be due\n"},
      {"any other failure", base::NewError("can't initialize MDS client: -22"), false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "run");
    std::filesystem::remove(LogPath());
    if (c.saved) dir_.Write("run/watchdog", "{\"fenced\":false,\"timeout\":10}\n");
    opts_.client = nullptr;
    opts_.newClient = [err = c.err](const base::Context&, const keyvalue::config::Backend& b)
        -> base::Result<std::shared_ptr<keyvalue::Interface>> {
      EXPECT_EQ(b.ClusterId(), "c9");
      return base::Fail(err);
    };
    hook_ = std::make_shared<msgHook>();
    logging::Logger::Get().ClearHooks();
    logging::Logger::Get().AddHook(hook_);
    stderrCapture err(dir_ / "stderr");
    Run({"-c", "c9"});
    if (c.ends) {
      const bool ended = hook_->WaitFor("exit");
      EXPECT_TRUE(ended) << "the daemon went on trying";
      if (!ended) ::kill(::getpid(), SIGTERM);
    } else {
      ASSERT_TRUE(hook_->WaitFor("try to re-create a key-value store client instance after previous error", 3));
      ::kill(::getpid(), SIGTERM);
    }
    EXPECT_EQ(Wait(), 1);
    EXPECT_EQ(err.Text(), c.stderrText);
    const auto recs = harness::ParseLog(ReadLog(LogPath()));
    const int failed = harness::Find(recs, "failed to create key-value store client", "quorix_monitor");
    EXPECT_EQ(failed >= 0, c.ends);
    if (failed >= 0) {
      EXPECT_EQ(recs[failed]["level"], "error");
      EXPECT_EQ(recs[failed]["error"], noFile.text());
    }
    EXPECT_EQ(harness::Find(recs, "start", "quorix_monitor"), -1);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()["msg"], "exit");
    EXPECT_EQ(recs.back()["code"], 1);
  }
}

TEST_F(EntryTest, IdleLoopThatFailsToStartOrFailsLaterEndsWithOne) {
  // An agent loop that cannot start fails the idle loop's start.
  opts_.idle.agentLoopBuilder = std::make_shared<unstartableAgent>();
  EXPECT_EQ(Main({"-c", "c1", "-p", "127.0.0.1:" + std::to_string(freePort())}, opts_), 1);
  auto recs = harness::ParseLog(ReadLog(LogPath()));
  const int failed = harness::Find(recs, "failed to start idle loop", "quorix_monitor");
  ASSERT_GE(failed, 0);
  EXPECT_EQ(recs[failed]["level"], "error");
  EXPECT_EQ(recs[failed]["error"], "agent loop cannot start");
  EXPECT_EQ(harness::Find(recs, "start prometheus"), -1);
  EXPECT_GT(harness::Find(recs, "stop", "quorix_monitor", failed), failed);
  EXPECT_EQ(recs.back()["msg"], "exit");
  EXPECT_EQ(recs.back()["code"], 1);
  std::filesystem::remove(LogPath());

  // A key-value error that needs a new client climbs to the entry. The run closed its client
  // (and with it the in-memory store): the next one gets a new, empty store.
  client_ = std::make_shared<keyvalue::fake::Client>();
  client_->SetNode(kNode, "10.0.0.1");
  opts_.client = client_;
  class failingAgent : public loop::Builder {
    class l : public loop::Loop {
     public:
      base::Chan<base::Error> Error() const override { return ch_; }
      base::Error Start(const base::Context&) override {
        ch_.TrySend(keyvalue::NewError(base::NewError("network failure"), true));
        return {};
      }
      void Stop() override {}
      base::Chan<base::Error> ch_{1};
    };

   public:
    std::unique_ptr<loop::Loop> Build() override { return std::make_unique<l>(); }
  };
  opts_.idle.agentLoopBuilder = std::make_shared<failingAgent>();
  EXPECT_EQ(Main({"-c", "c1", "-p", "127.0.0.1:" + std::to_string(freePort())}, opts_), 1);
  recs = harness::ParseLog(ReadLog(LogPath()));
  const int loopErr = harness::Find(recs, "idle loop returned error", "quorix_monitor");
  ASSERT_GE(loopErr, 0);
  EXPECT_EQ(recs[loopErr]["error"], "network failure");
  EXPECT_EQ(recs.back()["code"], 1);
}

// Readiness goes to a socket of either form of name; a socket that is missing, cannot be reached
// or whose queue stays full costs a warning, and the start goes on (here up to the idle loop,
// which cannot start).
TEST_F(EntryTest, ReadinessReachesEitherFormOfSocketNameAndAFailureOnlyWarns) {
  const std::string abstract = "@quorix-entry-test-" + std::to_string(::getpid());
  const std::string full = abstract + "-full";
  struct Case {
    const char* env;  // NOTIFY_SOCKET, unset when null
    bool listening;
    std::string warning;  // empty: none
    std::string error;
    bool filled = false;  // the listening socket's queue is full
  } cases[] = {
      {abstract.c_str(), true, "", ""},
      {nullptr, false, "systemd notification is not supported", ""},
      {"/nonexistent/notify.sock", false, "failed to send notification to systemd",
       "sendto /nonexistent/notify.sock: no such file or directory"},
      {"notify.sock", false, "failed to send notification to systemd",
       R"(notification socket "notify.sock": neither an absolute path nor an abstract name)"},
      {full.c_str(), true, "failed to send notification to systemd",
       "sendto " + full + ": resource temporarily unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    std::unique_ptr<notifySocket> sock;
    if (c.listening) {
      sock = std::make_unique<notifySocket>(c.env);
      if (c.filled) sock->Fill();
    } else if (c.env) {
      ::setenv("NOTIFY_SOCKET", c.env, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    // An agent loop that cannot start ends the run once the store has answered.
    client_ = std::make_shared<keyvalue::fake::Client>();
    client_->SetNode(kNode, "10.0.0.1");
    opts_.idle.agentLoopBuilder = std::make_shared<unstartableAgent>();
    opts_.client = client_;
    EXPECT_EQ(Main({"-c", "c1", "-p", "127.0.0.1:" + std::to_string(freePort())}, opts_), 1);
    ::unsetenv("NOTIFY_SOCKET");
    if (sock && !c.filled) {
      EXPECT_EQ(sock->Received(5000), std::vector<std::string>{"READY=1"});
    }

    const auto recs = harness::ParseLog(ReadLog(LogPath()));
    std::filesystem::remove(LogPath());
    const int start = harness::Find(recs, "start", "quorix_monitor");
    ASSERT_GE(start, 0);
    for (const char* msg : {"systemd notification is not supported", "failed to send notification to systemd"}) {
      const int at = harness::Find(recs, msg, "quorix_monitor");
      if (msg != c.warning) {
        EXPECT_EQ(at, -1) << msg;
        continue;
      }
      ASSERT_GE(at, 0) << msg;
      EXPECT_LT(at, start);
      EXPECT_EQ(recs[at]["level"], "warning");
      if (c.error.empty()) {
        EXPECT_FALSE(recs[at].contains("error"));
      } else {
        EXPECT_EQ(recs[at]["error"], c.error);
      }
    }
  }
}

TEST_F(EntryTest, LevelWarningWritesNoneOfTheInfoRecordsAndABusyMetricsPortOnlyWarns) {
  WriteConfig(R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"daemon_log_level":"warning","log_dir":")" +
              (dir_ / "log") + R"("})");
  // Somebody else listens on the metrics port.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  Run({"-c", "c1", "-p", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  ASSERT_TRUE(hook_->WaitFor("prometheus server listen returned error"));
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(Wait(), 0) << "the daemon ran on without metrics";
  ::close(busy);
  const auto recs = harness::ParseLog(ReadLog(LogPath()));
  for (const auto& r : recs) {
    EXPECT_EQ(r["level"], "warning") << r.dump();
  }
  EXPECT_EQ(harness::Find(recs, "systemd notification is not supported"), 0);
  EXPECT_EQ(harness::Find(recs, "prometheus server listen returned error"), 1);
}

// A symbolic link at the log path is not followed: the records go to standard error and the
// link's target stays untouched. A write to a pipe without reader does not end the daemon, from
// its start on (here it waits for the store).
TEST_F(EntryTest, LogPathThatIsASymbolicLinkIsNotFollowedAndSigpipeIsIgnored) {
  const std::string target = dir_.Write("elsewhere", "");
  std::filesystem::create_symlink(target, LogPath());
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  opts_.client = std::make_shared<silentClient>();
  stderrCapture err(dir_ / "stderr");
  Run({"-c", "c1"});
  ASSERT_TRUE(hook_->WaitFor("start"));
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(Wait(), 1);
  ::sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(now.sa_handler, SIG_IGN);
  const std::string text = err.Text();
  EXPECT_THAT(text, HasSubstr("failed to open \"" + LogPath() + "\" for logging: open " + LogPath() +
                              ": too many levels of symbolic links"));
  EXPECT_THAT(text, HasSubstr("\"msg\":\"exit\""));
  EXPECT_EQ(ReadLog(target), "");
}

// The reboot path ends the process: it runs in a death test, in a directory that the parent makes
// and removes (the child re-runs the test body and finds the directory in the environment).
TEST(EntryRebootTest, RebootRequestRunsTheRebootScriptsAndEndsAtOnce) {
  std::unique_ptr<TempDir> made;
  std::string dir;
  if (const char* d = std::getenv("QUORIX_ENTRY_REBOOT_DIR")) {
    dir = d;
  } else {
    made = std::make_unique<TempDir>();
    dir = made->path();
    ::setenv("QUORIX_ENTRY_REBOOT_DIR", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/log");
    made->Write("scripts/reboot", "#!/bin/sh\necho \"reboot $REASON\" >&2\n");
    std::filesystem::permissions(dir + "/scripts/reboot", std::filesystem::perms(0755));
    made->Write("quorix.json", R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"log_dir":")" + dir + R"(/log"})");
  }
  class rebootingAgent : public loop::Builder {
    class l : public loop::Loop {
     public:
      base::Chan<base::Error> Error() const override { return ch_; }
      base::Error Start(const base::Context&) override {
        ch_.TrySend(monitor::runtime::NewRebootRequest({"REASON=agent"}));
        return {};
      }
      void Stop() override {}
      base::Chan<base::Error> ch_{1};
    };

   public:
    std::unique_ptr<loop::Loop> Build() override { return std::make_unique<l>(); }
  };
  auto client = std::make_shared<keyvalue::fake::Client>();
  client->SetNode(kNode, "10.0.0.1");
  scripting::DirRunner scripts(dir + "/scripts");
  auto configMonitor = config::global::NewMonitor();
  Options opts;
  opts.configPath = dir + "/quorix.json";
  opts.client = client;
  opts.lockMemory = [] { return base::Error(); };
  opts.idle.runtimeDir = dir + "/run";
  opts.idle.configMonitor = configMonitor.get();
  opts.idle.scripts = &scripts;
  opts.idle.mountTable = dir + "/mounts";
  opts.idle.agentLoopBuilder = std::make_shared<rebootingAgent>();
  loggerState logger;
  EXPECT_EXIT(Main({"-c", "c1", "-p", "127.0.0.1:0"}, opts), ::testing::ExitedWithCode(1),
              "\"stderr\":\"reboot agent\".*\"error\":null,\"instance_id\":\"[0-9a-f]+\",\"level\":\"fatal\","
              "\"msg\":\"reboot script exited with error\"");
  ::unsetenv("QUORIX_ENTRY_REBOOT_DIR");
  const auto recs = harness::ParseLog(base::ReadFile(dir + "/log/quorix-monitor.log").value_or(""));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["msg"], "rebooting node");
  EXPECT_EQ(recs.back()["level"], "warning");
  EXPECT_EQ(harness::Find(recs, "stop", "quorix_monitor"), -1);
  EXPECT_EQ(harness::Find(recs, "exit"), -1);
}

TEST(ListeningPortsTest, GoStyleAddressesBecomeTheServersForm) {
  EXPECT_EQ(listeningPorts(":9601").value_or("?"), "9601");
  EXPECT_EQ(listeningPorts("").value_or("?"), "80");
  EXPECT_EQ(listeningPorts("127.0.0.1:80").value_or("?"), "127.0.0.1:80");
  EXPECT_EQ(listeningPorts("localhost:81").value_or("?"), "127.0.0.1:81");
  EXPECT_EQ(listeningPorts("[::1]:82").value_or("?"), "[::1]:82");
  EXPECT_FALSE(listeningPorts("9601").has_value());
}

}  // namespace
}  // namespace quorix::daemon
