/*
 * Tests the command runner and its helpers against a test store and a fake clock. The test store
 * makes clients through a factory and counts those made and closed; the fake clock only moves when
 * a test advances it. initLocalConfig is checked from a table of file contents and cluster names.
 * RunFixture starts RunCommand on a task of its own, so the test thread can wait for the runner's
 * timers, advance the clock or signal the process, and then read the run's result from the future.
 * The other cases cover a command's outcomes, back-off restarts, the connection time-out, signals,
 * a restarted join that waits for the same request, HandleKVError and GetCurrentNode.
 */
#include "pkg/quorix/commandline/runner.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/outbox_sender.h"
#include "pkg/quorix/commandline/testing/testing.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::commandline {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ExpectToolError;
using testing::FakeMaster;
using testing::kNodeId;
using testing::Store;

// Holds only the backend and the cluster c1; everything else comes from the defaults, which the
// success cases check (Info tool level, log dir /var/log/quorix).
constexpr char kConfig[] = R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}}})";

TEST(InitLocalConfigTest, FileDefaultsAndClusterName) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/quorix.json";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string cluster;
    int code;          // 0: success
    std::string want;  // the error's text, or the cluster name of the result
  };
  // What to do when no cluster is named.
  const std::string noCluster =
      "\nname the cluster with --cluster NAME, or join this node to a cluster first: quorix join --cluster NAME";
  // Both code-5 cases end with the noCluster hint. With no backend but a cluster name there is
  // nothing to put the name into, so the failure is the validation's code 1 instead.
  const Case cases[] = {
      {"no file, no cluster", std::nullopt, "", 5,
       "fendrake config validation: cluster name is empty, possibly node is not registered in cluster" +
           noCluster},
      {"no file, cluster", std::nullopt, "c2", 0, "c2"},
      {"file", kConfig, "", 0, "c1"},
      {"file, cluster replaced in memory", kConfig, "c3", 0, "c3"},
      {"no backend, no cluster", "{}", "", 5,
       "fendrake cluster name is not defined neither in the local config nor on the command line" + noCluster},
      {"no backend, cluster", "{}", "c3", 1, "invalid config: storage backend is not defined"},
      {"empty cluster name in file", R"({"backend":{"fendrake_kv":{}}})", "", 5,
       "fendrake cluster name is not defined neither in the local config nor on the command line" + noCluster},
      {"bad tool level", R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"tool_log_level":"loud"})", "", 1,
       "invalid command line tools log level \"loud\" in the local config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes any file a previous case left, so a "no file" case really runs without one; removing
    // an absent path is not an error for std::filesystem::remove.
    std::filesystem::remove(path);
    if (c.file) dir.Write("quorix.json", *c.file);
    base::Result<config::local::StoredConfig> r = initLocalConfig(c.cluster, path);
    if (c.code != 0) {
      ASSERT_FALSE(r);
      ExpectToolError(r.error(), c.code, c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Backend->ClusterId(), c.want);
    EXPECT_EQ(r->ToolLogLevel, logging::Level::Info);  // validated
    EXPECT_EQ(r->LogDir, "/var/log/quorix");
    // Nothing is written.
    if (c.file) {
      // The bytes are those the case wrote, even when "--cluster" replaced the name (c3): the
      // replacement lives only in the returned config.
      EXPECT_EQ(*base::ReadFile(path), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // A file that does not parse, and a path that cannot be read.
  dir.Write("quorix.json", "{");
  // An unterminated object: only the prefix with the path is compared, not the parser's own
  // detail.
  base::Result<config::local::StoredConfig> bad = initLocalConfig("", path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<clierror::Error>()->Code(), 1);
  EXPECT_THAT(bad.error().text(), StartsWith("failed to parse config from \"" + path + "\": "));
  // The directory itself as the config path: reading it fails, and that failure is code 1 with the
  // read error inside.
  base::Result<config::local::StoredConfig> dirPath = initLocalConfig("", dir.path());
  ASSERT_FALSE(dirPath);
  ExpectToolError(dirPath.error(), 1,
                  "failed to load config from \"" + dir.path() + "\": read " + dir.path() + ": is a directory");
}

// A run of a command body against the test store, with a config file naming c1.
struct RunFixture : ::testing::Test {
  base::testing::TempDir dir;
  Store store;
  base::FakeClock clock;
  RunnerOptions opts;
  cliflags::KvstoreFlags flags;

  // Each test gets a fresh directory, store and clock. The store's factory makes every attempt's
  // client, and the fake clock times both the connection time-out and the back-off waits.
  RunFixture() {
    dir.Write("quorix.json", kConfig);
    opts.ConfigPath = dir.path() + "/quorix.json";
    opts.NewClient = store.Factory();
    opts.Clock = &clock;
    // Zero means no connection timer, so a test that counts timers sees only back-off waits unless
    // it sets a time-out itself.
    flags.Timeout = 0;
  }
  // Runs the body on a task of its own; the future gives RunCommand's result.
  std::future<base::Error> Start(BasicCommandFunc body) {
    // launch::async puts RunCommand on its own thread, leaving the test thread free to drive the
    // clock or send signals. A future from std::async blocks in its destructor until the task
    // ends, so the captured fixture outlives the run.
    return std::async(std::launch::async, [this, body = std::move(body)] {
      std::shared_ptr<BasicCommand> cmd = NewBasicCommand(body);
      return RunCommand(*cmd, flags, opts);
    });
  }
  base::Error Run(BasicCommandFunc body) { return Start(std::move(body)).get(); }
};

// Each result maps to a row of the runner's outcome table: nothing stays nothing, a tool error
// keeps its code 14, a plain error becomes 1, and a key-value error without the restart flag or a
// storage library error becomes 2.
TEST_F(RunFixture, OutcomeOfTheCommand) {
  struct Case {
    const char* name;
    base::Error result;
    int code;  // 0: success
    std::string text;
  };
  const Case cases[] = {
      {"success", {}, 0, ""},
      {"tool error", clierror::NewError(14, "this node is already registered in cluster"), 14,
       "this node is already registered in cluster"},
      {"plain error", base::NewError("boom"), 1, "boom"},
      {"key-value error", keyvalue::NewError(base::NewError("kv down"), false), 2, "kv down"},
      {"storage error", tqs_io::tqserr::New(tqs_io::tqserr::ErrNotFound), 2,
       tqs_io::tqserr::New(tqs_io::tqserr::ErrNotFound).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // store.closed counts across the whole loop, so each case expects exactly one more close than
    // before it.
    const int closedBefore = store.closed;
    base::Error err = Run([&](CommandEnvironment& env) {
      // The command environment carries the file's cluster, a context that has not ended and a
      // client bound to the test node.
      EXPECT_EQ(env.Config.Backend->ClusterId(), "c1");
      EXPECT_FALSE(env.Ctx.IsDone());
      EXPECT_EQ(env.Client->GetNodeId(), kNodeId);
      return c.result;
    });
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ExpectToolError(err, c.code, c.text);
    }
    EXPECT_EQ(store.closed, closedBefore + 1);  // the attempt's client is closed
  }
  // The tool follows master changes without the grace period.
  opts.NewClient = [&](const base::Context& ctx, const keyvalue::config::Backend& b) {
    EXPECT_EQ(b.FendrakeKV->MasterChangeEventDelay, std::optional<uint64_t>(0));
    return store.Factory()(ctx, b);
  };
  EXPECT_FALSE(Run([](CommandEnvironment&) { return base::Error(); }));
}

TEST_F(RunFixture, ClusterFlagAndSystemLogLevelFromTheConfiguration) {
  dir.Write("quorix.json", R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}},"tool_log_level":"warning"})");
  base::testing::TempDir logdir;
  // A system log to set the level of.
  cliflags::GlobalFlags quiet;
  quiet.Quiet = true;
  // Resets the global logger (hooks, level, output to fd 2) when the test ends, even after a
  // failed ASSERT, so the syslog hook installed here does not reach other tests.
  struct Restore {
    ~Restore() {
      logging::Logger::Get().ClearHooks();
      logging::Logger::Get().SetLevel(logging::Level::Info);
      logging::Logger::Get().SetOutput(std::make_shared<logging::FdSink>(2));
    }
  } restore;
  // A bound datagram Unix socket in a temporary directory gives InitLogging a system log to attach
  // its hook to. strncpy leaves the last byte of sun_path at zero from the value initialisation.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = logdir.path() + "/log";
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  InitLogging(quiet, LogOptions{sock});
  ASSERT_NE(SyslogHook(), nullptr);
  // Before the run the hook is at Info; the run applies the file's "warning" to it, as checked
  // below.
  EXPECT_EQ(SyslogHook()->GetLevel(), logging::Level::Info);

  // The flag wins over the file's c1 for this run.
  flags.ClusterName = "c9";
  EXPECT_FALSE(Run([](CommandEnvironment& env) {
    EXPECT_EQ(env.Config.Backend->ClusterId(), "c9");
    return base::Error();
  }));
  EXPECT_EQ(SyslogHook()->GetLevel(), logging::Level::Warning);
  ::close(fd);
}

TEST_F(RunFixture, RestartableErrorRestartsWithANewClientAfterBackoff) {
  logging::CaptureLogs logs(logging::Level::Info);
  std::atomic<int> calls{0};
  auto done = Start([&](CommandEnvironment&) -> base::Error {
    // Only the first attempt fails, with the restart flag set; the second succeeds.
    if (++calls == 1) return keyvalue::NewError(base::NewError("not master"), true);
    return {};
  });
  // With no time-out set, the single pending timer is the first back-off wait. While it runs the
  // result is not ready.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(10 * base::Millisecond);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(calls, 2);
  // Each attempt makes its own client and closes it, so both counters are 2.
  EXPECT_EQ(store.made, 2);
  EXPECT_EQ(store.closed, 2);
  EXPECT_TRUE(logs.WaitForMsg("restarting command after error (not master)"));
}

TEST_F(RunFixture, ConnectionTimeoutEndsTheRun) {
  // The store never answers; a status query ends with the run's context.
  store.hooks->status = [](int, const base::Context& ctx) {
    ctx.Done().Wait();
    return ctx.Err();
  };
  for (const auto& [seconds, text] : std::vector<std::pair<uint32_t, std::string>>{
           {30, "30s timeout elapsed while trying to connect to master MDS"},
           {90, "1m30s timeout elapsed while trying to connect to master MDS"}}) {
    flags.Timeout = seconds;
    bool ran = false;
    auto done = Start([&](CommandEnvironment&) {
      ran = true;
      return base::Error();
    });
    ASSERT_TRUE(clock.WaitForTimers(1));
    // For 30s this advances 29.999999999s: the run is still waiting, and the last nanosecond fires
    // the time-out.
    clock.Advance(base::Duration(seconds * base::Second.count() - 1));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.Advance(base::Nanosecond);
    ExpectToolError(done.get(), 15, text);
    // The command never started, because the client never reached it.
    EXPECT_FALSE(ran);
  }
}

TEST_F(RunFixture, TimerFiringJustAfterTheStoreAnsweredIsATimeout) {
  flags.Timeout = 30;
  // Advancing the clock inside the status query fires the time-out after the store has answered
  // but before the runner stops the timer. The wait then shows that the time-out ended the query's
  // context.
  store.hooks->status = [this](int, const base::Context& ctx) {
    // The store answers, but the time-out fires before the runner stops the timer.
    clock.Advance(30 * base::Second);
    EXPECT_TRUE(ctx.Done().WaitFor(10 * base::Second));
    return base::Error();
  };
  bool ran = false;
  ExpectToolError(Run([&](CommandEnvironment&) {
                    ran = true;
                    return base::Error();
                  }),
                  15, "30s timeout elapsed while trying to connect to master MDS");
  EXPECT_FALSE(ran);
}

TEST_F(RunFixture, TimeoutDuringBackoffWaitIsATimeout) {
  flags.Timeout = 1;
  // Every client creation fails with the restart flag, so each back-off expiry brings another
  // failing attempt.
  store.failCreate = [](int) { return keyvalue::NewError(base::NewError("connection refused"), true); };
  auto done = Start([](CommandEnvironment&) { return base::Error(); });
  // The waits grow 10ms, 20ms, 40ms, ...; each expiry brings a new attempt.
  for (int ms : {10, 20, 40, 80, 160, 320}) {
    // Two timers: the 1s connection timer and the current back-off wait.
    ASSERT_TRUE(clock.WaitForTimers(2));  // the connection timer and the back-off
    clock.Advance(ms * base::Millisecond);
  }
  ASSERT_TRUE(clock.WaitForTimers(2));
  // One first attempt plus six restarts gives 7 clients. 10+20+40+80+160+320 = 630ms have passed.
  EXPECT_EQ(store.made, 7);
  // 630ms have passed; the 640ms wait is running when the 1s time-out fires.
  clock.Advance(400 * base::Millisecond);
  ExpectToolError(done.get(), 15, "1s timeout elapsed while trying to connect to master MDS");
  EXPECT_EQ(store.made, 7);
}

TEST_F(RunFixture, SignalWhileConnectingWithoutTimeout) {
  base::Signal entered = base::Signal::Make();
  store.hooks->status = [&](int, const base::Context& ctx) {
    // Closed once the runner's status query is reached, so the signal arrives while connecting.
    entered.Close();
    ctx.Done().Wait();
    return ctx.Err();
  };
  auto done = Start([](CommandEnvironment&) { return base::Error(); });
  ASSERT_TRUE(entered.WaitFor(10 * base::Second));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // "--kvstore-timeout 0": no connection timer
  ::kill(::getpid(), SIGINT);
  ExpectToolError(done.get(), 15, "interrupted");
}

TEST_F(RunFixture, SignalWhileTheCommandRunsWaitsForTheCommand) {
  flags.Timeout = 30;
  base::Signal started = base::Signal::Make();
  std::atomic<bool> sawEnd{false};
  auto done = Start([&](CommandEnvironment& env) {
    started.Close();
    env.Ctx.Done().Wait();
    sawEnd = true;
    EXPECT_EQ(store.closed, 0);  // the client is closed only after the command ended
    return base::NewError("late");
  });
  ASSERT_TRUE(started.WaitFor(10 * base::Second));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the connection timer was stopped
  ::kill(::getpid(), SIGTERM);
  // The command's own "late" error is replaced by 15 "interrupted". sawEnd shows that the runner
  // waited for the command to return.
  ExpectToolError(done.get(), 15, "interrupted");
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(store.closed, 1);
}

// A hang-up or a quit ends a run as SIGTERM does; a hang-up that the process was started to
// ignore (nohup) stays ignored.
TEST_F(RunFixture, HangUpAndQuitInterruptLikeTermUnlessIgnored) {
  // Whatever the test program was started with.
  struct sigaction byDefault {}, oldHup {}, oldQuit {};
  // Sets both signals to their default disposition, so the cases do not depend on how the test
  // program was started. The old dispositions are kept and put back at the end.
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGHUP, &byDefault, &oldHup), 0);
  ASSERT_EQ(::sigaction(SIGQUIT, &byDefault, &oldQuit), 0);
  for (int signo : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signo));
    base::Signal started = base::Signal::Make();
    auto done = Start([&](CommandEnvironment& env) {
      started.Close();
      env.Ctx.Done().Wait();
      return env.Ctx.Err();  // also when the runner takes the result first
    });
    ASSERT_TRUE(started.WaitFor(10 * base::Second));
    ::kill(::getpid(), signo);
    ExpectToolError(done.get(), 15, "interrupted");
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Set before the run: the runner must leave an ignored SIGHUP ignored. The command checks this
  // from inside the run, and SIGTERM is what ends the run here.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
  base::Signal started = base::Signal::Make();
  bool ignored = false;
  auto done = Start([&](CommandEnvironment& env) {
    struct sigaction now {};
    ignored = ::sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
    started.Close();
    env.Ctx.Done().Wait();
    return env.Ctx.Err();
  });
  ASSERT_TRUE(started.WaitFor(10 * base::Second));
  ::kill(::getpid(), SIGTERM);
  ExpectToolError(done.get(), 15, "interrupted");
  EXPECT_TRUE(ignored);
  ASSERT_EQ(::sigaction(SIGHUP, &oldHup, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGQUIT, &oldQuit, nullptr), 0);
}

// A join whose first attempt fails after the request was written (its read of the outcome): the
// next attempt waits for the master's reply to that request instead of sending a second join.
TEST_F(RunFixture, RestartAfterTheRequestWasWrittenWaitsForTheSameRequest) {
  FakeMaster master(store);
  std::atomic<int> puts{0};
  // Counts only writes under the outbox prefix, that is, requests sent to the master.
  store.hooks->put = [&](int, std::string_view key) {
    if (key.starts_with(kvclient::OutboxPrefix)) ++puts;
    return base::Error();
  };
  int stateReads = 0;
  store.hooks->get = [&](int client, std::string_view key) -> base::Error {
    // Only for client 1, and only on its second read of the state key. That read waits until the
    // fake master has applied the join, then fails with the restart flag, forcing a restart after
    // the request was written.
    if (client != 1 || key != kvclient::StateKey || ++stateReads < 2) return {};
    // The read of the outcome, once the master has applied the join.
    EXPECT_TRUE(master.first().WaitFor(10 * base::Second));
    return keyvalue::NewError(base::NewError("not master"), true);
  };
  std::vector<std::string> sentNodes;
  auto done = Start([&](CommandEnvironment& env) {
    proto::OutboxMessage msg;
    msg.Type = proto::OutboxMsgNodeJoin;
    msg.Data.NodeJoin = proto::NodeJoin{{}, {}, env.Client->GetNodeAddress()};
    OutboxSender sender(*env.Client, msg);
    base::Error err = sender.Do(env.Ctx, 30);
    sentNodes.push_back(sender.Message().Data.NodeJoin->NodeAddress);
    return err;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the back-off
  clock.Advance(10 * base::Millisecond);
  EXPECT_FALSE(done.get());
  // One outbox write and one request seen by the master across both attempts. Each attempt's
  // sender ends with the same address, and each attempt's watch was closed.
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(master.seen(), 1);
  EXPECT_TRUE(store.State().Nodes.contains(kNodeId));
  EXPECT_EQ(sentNodes, (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  EXPECT_EQ(store.watchersClosed, 2);
}

TEST_F(RunFixture, SignalWhileWaitingForTheMaster) {
  FakeMaster silent(store, FakeMaster::Mode::Ignore);
  auto done = Start([](CommandEnvironment& env) {
    proto::OutboxMessage msg;
    msg.Type = proto::OutboxMsgNodeJoin;
    msg.Data.NodeJoin = proto::NodeJoin{{}, {}, "10.0.0.1"};
    return OutboxSender(*env.Client, msg).Do(env.Ctx, 0);  // no limit
  });
  // Waits until the silent master has the request, so the signal comes while the sender waits for
  // a reply that never arrives.
  ASSERT_TRUE(silent.WaitForRequests(1));  // written, under the watch of its key
  ::kill(::getpid(), SIGINT);
  ExpectToolError(done.get(), 15, "interrupted");
  EXPECT_EQ(store.OutboxKeys().size(), 1u);  // the request stays for the master
}

TEST(HandleKVErrorTest, KeyValueErrorsStayOthersBecomeStoreFailures) {
  EXPECT_FALSE(HandleKVError({}));
  const base::Error kv = keyvalue::NewError(base::NewError("x"), true);
  // The very same error comes back, restart flag included.
  EXPECT_TRUE(HandleKVError(kv).Is(kv));
  ExpectToolError(HandleKVError(base::NewError("disk")), 2, "disk");
}

TEST(GetCurrentNodeTest, RegisteredOrNot) {
  Store store;
  // The test store's client names cluster c1; there is no state yet, so the node is unregistered
  // (code 5).
  auto client = store.Client();
  base::Result<proto::ClusterNode> n = GetCurrentNode(base::Context(), *client);
  ASSERT_FALSE(n);
  ExpectToolError(n.error(), 5, "This node is not registered in cluster \"c1\"");
  proto::ClusterState s = proto::NewClusterState();
  // Registers the test node with one resource, whose path is then read back through
  // GetCurrentNode.
  s.Nodes[kNodeId] = proto::NewClusterNode("10.0.0.1", {}, {{"nfs-a", proto::ClusterResource{1, "/a", {}}}});
  store.SetState(s);
  n = GetCurrentNode(base::Context(), *client);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Resources.at("nfs-a").Path, "/a");
  // Every read now fails with a plain error, which HandleKVError turns into code 2.
  store.hooks->get = [](int, std::string_view) { return base::NewError("read failed"); };
  ExpectToolError(GetCurrentNode(base::Context(), *client).error(), 2, "read failed");
}

}  // namespace
}  // namespace quorix::commandline
