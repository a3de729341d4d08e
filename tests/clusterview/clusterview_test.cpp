// The cluster views as programs: `quorix stat` and `quorix top` against the storage stand-in
// (an in-process MDS), `top` in a terminal of its own (a private tmux server).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/quorix/commandline/stat/fixture_test.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/test_support.h"
#include "tests/harness/tmux.h"

extern char** environ;

namespace quorix::clusterview {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
namespace st = commandline::stat::testing;


struct Output {
  int code = -1;
  std::string out, err;
};

// Runs a program with the process's environment and gives its exit code and outputs; standard
// output goes to out_fd instead when that is given.
Output Exec(const std::vector<std::string>& args, const std::string& dir, int out_fd = -1) {
  const std::string outPath = dir + "/out", errPath = dir + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Output o;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream out(outPath), err(errPath);
  o.out.assign(std::istreambuf_iterator<char>(out), {});
  o.err.assign(std::istreambuf_iterator<char>(err), {});
  return o;
}

// The fixture cluster on an MDS stand-in whose only endpoint (the master) runs on the local node.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ft::TestRoot();
    ft::WriteHostId(1);
    mds::ServerOptions o;
    o.endpoints = {{1, 1, "127.0.0.1:0"}};
    auto s = mds::MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    ft::WriteCluster(st::kCluster, {server_->Address(1)});
    keyvalue::config::FendrakeKVConfig c;
    c.ClusterName = st::kCluster;
    c.DisableTqsLogHandler = true;
    c.MasterChangeEventDelay = 0;
    auto b = keyvalue::fendrake_kv::New(base::Context(), c);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    client_ = std::move(*b);
    SetState(st::FixtureState());
    ASSERT_EQ(server_->StartHeartbeat(st::kLocal, "c1", 60), "");
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Stop();
  }
  void SetState(const proto::ClusterState& s) {
    ASSERT_FALSE(kvclient::cluster::StoreState(base::Context(), *client_, s));
  }
  // Waits until a watch of the state key has taken the key's present value: its next request
  // continues from that value's generation or a later one. A watch that starts, or asks again,
  // only after the next write gets the key's newest value alone and never sees this one.
  bool StateWatchedToHere() {
    auto got = client_->Get(base::Context(), kvclient::StateKey);
    if (!got || got->Kvs.empty()) return false;
    const uint64_t generation = got->Kvs.front().Generation;
    const uint32_t watch = *mds::ParseMatch({"op=watch"})->op;
    return harness::Eventually(
        [&] {
          for (const mds::RequestLogEntry& e : server_->RequestLog()) {
            if (e.op == watch && e.key == kvclient::StateKey && e.storage_generation >= generation) return true;
          }
          return false;
        },
        20 * base::Second);
  }
  Output Quorix(std::vector<std::string> args) {
    args.insert(args.begin(), QUORIX_BIN);
    args.insert(args.end(), {"--cluster", st::kCluster});
    return Exec(args, dir_.path());
  }

  base::testing::TempDir dir_;
  std::unique_ptr<mds::MdsServer> server_;
  std::shared_ptr<keyvalue::fendrake_kv::Fendrake> client_;
};

TEST_F(InspectTest, StatInItsThreeForms) {
  Output o = Quorix({"stat"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith(" Cluster 'c1'\n Nodes: 4\n Resources: 9\n Lockout: soft\n"
                                " Lost: 0000000000000003 (pending: its crash handling has not ended)\n"
                                " Lost: 0000000000000004 (down)\n\n"));
  EXPECT_THAT(o.out, HasSubstr("\n *M 10.0.0.1 Active    0000000000000001 NFS,ISCSI 1 CT, 2 VM\n"));
  o = Quorix({"stat", "-j"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith(R"({"name":"c1","status":{"nodes":{"0000000000000001":)"));
  EXPECT_THAT(o.out, HasSubstr(R"(,"master_node":"0000000000000001","current_node":"0000000000000001"})"
                               "\n"));
  o = Quorix({"stat", "-X"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("<?xml version=\"1.0\"?>\n<cluster>\n<cluster_name>c1</cluster_name>\n"));

  o = Quorix({"stat", "-X", "-j"});
  EXPECT_EQ(o.code, 4);
  EXPECT_THAT(o.err, StartsWith("Error: only a single output format may be selected\nUsage:\n"));

  proto::ClusterState s = st::FixtureState();
  s.Nodes.erase(st::kLocal);
  SetState(s);
  o = Quorix({"stat"});
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: This node is not registered in cluster \"c1\"\n");
}

TEST_F(InspectTest, StatOnAClosedPipeEndsQuietly) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads
  Output o = Exec({QUORIX_BIN, "stat", "--cluster", st::kCluster}, dir_.path(), fds[1]);
  ::close(fds[1]);
  // The pipe's signal ends the program, or it sees the broken pipe and ends with 0: never an error.
  EXPECT_THAT(o.code, ::testing::AnyOf(0, 128 + SIGPIPE));
  EXPECT_EQ(o.err, "");
}

TEST_F(InspectTest, TopInATerminal) {
  harness::Tmux tmux(dir_.path());
  // The shell reports whether the terminal settings after top are those before it, and top's
  // exit code, into a file (what a window shows after its program ended is not always there to
  // read).
  const std::string ended = dir_.path() + "/top.end";
  const std::string script = "before=$(stty -g); FENDRAKE_TEST_ROOT=" + base::ShellQuote(ft::TestRoot()) + " " +
                             QUORIX_BIN + " top --cluster c1; rc=$?; { [ \"$before\" = \"$(stty -g)\" ] && echo RESTORED; " +
                             "echo EXIT=$rc; } > " + base::ShellQuote(ended);
  ASSERT_TRUE(tmux.Start(script));
  std::string screen;
  // The screen may be read while the view is being drawn: wait for a row of its table.
  ASSERT_TRUE(tmux.WaitForText("\n *M  10.0.0.1  Active     NFS,ISCSI  1 CT, 2 VM\n", &screen)) << screen;
  EXPECT_THAT(screen, StartsWith(" Cluster 'c1'\n Nodes: 4\n Resources: 9\n Lockout: soft\n\n"));

  // A change of the cluster, with a resource id that would set the window's title and clear the
  // screen: its control characters are drawn as something harmless.
  proto::ClusterState s = st::FixtureState();
  s.Nodes[st::kLocal].Resources["vm-99\x1b]2;pwned\a\x1b[2J"] = st::Res(5, "/vms/99");
  SetState(s);
  EXPECT_TRUE(tmux.WaitForText(" Resources: 10\n", &screen)) << screen;
  EXPECT_TRUE(tmux.WaitForText("]2;pwned", &screen)) << screen;
  const harness::CommandResult title = tmux.Run({"display-message", "-p", "-t", "t", "#{pane_title}"});
  EXPECT_EQ(title.status, 0) << title.err;
  EXPECT_THAT(title.out, Not(HasSubstr("pwned")));

  // Modes.
  tmux.Keys("v");
  EXPECT_TRUE(tmux.WaitForText("NODE_ID", &screen)) << screen;
  tmux.Keys("g");
  EXPECT_TRUE(tmux.WaitForText(" Transitioned", &screen)) << screen;
  tmux.Keys("g");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& t) { return t.find("Transitioned") == std::string::npos; }, &screen))
      << screen;

  // A smaller terminal: the tables give way.
  ASSERT_EQ(tmux.Run({"resize-window", "-t", "t", "-x", "70", "-y", "12"}).status, 0);
  EXPECT_TRUE(tmux.WaitForText("more lines ...", &screen)) << screen;
  EXPECT_THAT(screen, StartsWith(" Cluster 'c1'\n"));

  tmux.Keys("q");
  EXPECT_TRUE(harness::Eventually([&] { return base::ReadFile(ended).value_or("") == "RESTORED\nEXIT=0\n"; },
                                  20 * base::Second))
      << base::ReadFile(ended).value_or("(top did not end)");
  // The view is gone (the shrunk window may have scrolled the first line away).
  EXPECT_TRUE(tmux.WaitUntilGone("Cluster 'c1'", &screen)) << screen;
}

TEST_F(InspectTest, TopKeepsItsScreenWhileRecordsAreLoggedAndOthersWriteToTheTerminal) {
  harness::Tmux tmux(dir_.path());
  const std::string ended = dir_.path() + "/top.end";
  const std::string script = "FENDRAKE_TEST_ROOT=" + base::ShellQuote(ft::TestRoot()) + " " + QUORIX_BIN +
                             " top --cluster c1; echo EXIT=$? > " + base::ShellQuote(ended);
  ASSERT_TRUE(tmux.Start(script));
  std::string screen;
  ASSERT_TRUE(tmux.WaitForText("Lockout: soft", &screen)) << screen;
  // A change shows that the watches run.
  proto::ClusterState s = st::FixtureState();
  s.Nodes[st::kLocal].Resources["vm-99"] = st::Res(5, "/vms/99");
  SetState(s);
  ASSERT_TRUE(tmux.WaitForText(" Resources: 10\n", &screen)) << screen;

  // A cluster state record that cannot be read: its watch logs an error (standard error is the
  // terminal) and goes on.
  ASSERT_FALSE(client_->Put(base::Context(), kvclient::StateKey, "not a state"));
  ASSERT_TRUE(StateWatchedToHere());
  // Another program writes to the terminal, enough to scroll it.
  const harness::CommandResult tty = tmux.Run({"display-message", "-p", "-t", "t", "#{pane_tty}"});
  ASSERT_EQ(tty.status, 0) << tty.err;
  {
    std::ofstream out(tty.out.substr(0, tty.out.find('\n')));
    for (int i = 0; i < 50; ++i) out << "stray output " << i << "\n";
  }
  // The next change draws the whole view again, every row in its place.
  s.Nodes[st::kLocal].Resources["vm-98"] = st::Res(5, "/vms/98");
  SetState(s);
  EXPECT_TRUE(tmux.WaitFor(
      [](const std::string& t) {
        return t.starts_with(" Cluster 'c1'\n Nodes: 4\n Resources: 11\n Lockout: soft\n\n     NODE_IP ") &&
               t.find("\n *M  10.0.0.1  Active     NFS,ISCSI  1 CT, 4 VM\n     10.0.0.2  Suspended ") !=
                   std::string::npos &&
               t.find("stray") == std::string::npos && t.find("unmarshal") == std::string::npos;
      },
      &screen))
      << screen;

  // After the view, the record is on the terminal.
  tmux.Keys("q");
  EXPECT_TRUE(harness::Eventually([&] { return base::ReadFile(ended).value_or("") == "EXIT=0\n"; },
                                  20 * base::Second))
      << base::ReadFile(ended).value_or("(top did not end)");
  // tmux draws the last bytes top wrote a little after top ended.
  EXPECT_TRUE(harness::Eventually(
      [&] {
        screen = tmux.Capture(true);
        return screen.find("level=error msg=\"failed to unmarshal cluster state\"") != std::string::npos &&
               screen.find("Cluster 'c1'") == std::string::npos;
      },
      20 * base::Second))
      << screen;
}

// A hang-up or a quit ends top as SIGTERM does: the terminal is put back, the held record and the
// interruption are written after the view.
TEST_F(InspectTest, TopEndedByHangUpOrQuitPutsTheTerminalBack) {
  for (int signo : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signo));
    SetState(st::FixtureState());
    const std::string dir = dir_.path() + "/" + std::to_string(signo);
    std::filesystem::create_directory(dir);
    harness::Tmux tmux(dir);
    // The watch of the state starts late, after the view is up (as on a loaded machine): what
    // was written before it started comes to it only as the key's newest value.
    server_->InjectDelay(*mds::ParseMatch({"op=range", std::string("key=") + kvclient::StateKey}),
                         std::chrono::milliseconds(1000), 1);
    const std::string ended = dir + "/top.end", pidFile = dir + "/top.pid";
    const std::string top = "exec env FENDRAKE_TEST_ROOT=" + base::ShellQuote(ft::TestRoot()) + " " + QUORIX_BIN +
                            " top --cluster c1";
    const std::string script = "before=$(stty -g); sh -c " +
                               base::ShellQuote("echo $$ > " + base::ShellQuote(pidFile) + "; " + top) +
                               "; rc=$?; { [ \"$before\" = \"$(stty -g)\" ] && echo RESTORED; echo EXIT=$rc; } > " +
                               base::ShellQuote(ended);
    ASSERT_TRUE(tmux.Start(script));
    std::string screen;
    ASSERT_TRUE(tmux.WaitForText("Lockout: soft", &screen)) << screen;
    // A record that cannot be read is logged (and held); the next change, written once the watch
    // has taken the unreadable value, shows it was.
    ASSERT_FALSE(client_->Put(base::Context(), kvclient::StateKey, "not a state"));
    ASSERT_TRUE(StateWatchedToHere());
    proto::ClusterState s = st::FixtureState();
    s.Nodes[st::kLocal].Resources["vm-99"] = st::Res(5, "/vms/99");
    SetState(s);
    ASSERT_TRUE(tmux.WaitForText(" Resources: 10\n", &screen)) << screen;

    const pid_t pid = std::stoi(base::ReadFile(pidFile).value_or("0"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, signo), 0);
    EXPECT_TRUE(harness::Eventually(
        [&] { return base::ReadFile(ended).value_or("") == "RESTORED\nEXIT=15\n"; }, 20 * base::Second))
        << base::ReadFile(ended).value_or("(top did not end)");
    EXPECT_TRUE(harness::Eventually(
        [&] {
          screen = tmux.Capture(true);
          return screen.find("level=error msg=\"failed to unmarshal cluster state\"") != std::string::npos &&
                 screen.find("Error: interrupted") != std::string::npos &&
                 screen.find("Cluster 'c1'") == std::string::npos;
        },
        20 * base::Second))
        << screen;
  }
}

// With standard error in a file, records go there at once, while the view is up.
TEST_F(InspectTest, TopWritesRecordsAtOnceWhenStandardErrorIsAFile) {
  harness::Tmux tmux(dir_.path());
  const std::string ended = dir_.path() + "/top.end", errFile = dir_.path() + "/top.err";
  const std::string script = "FENDRAKE_TEST_ROOT=" + base::ShellQuote(ft::TestRoot()) + " " + QUORIX_BIN +
                             " top --cluster c1 2> " + base::ShellQuote(errFile) + "; echo EXIT=$? > " +
                             base::ShellQuote(ended);
  ASSERT_TRUE(tmux.Start(script));
  std::string screen;
  ASSERT_TRUE(tmux.WaitForText("Lockout: soft", &screen)) << screen;
  ASSERT_FALSE(client_->Put(base::Context(), kvclient::StateKey, "not a state"));
  EXPECT_TRUE(harness::Eventually(
      [&] {
        return base::ReadFile(errFile).value_or("").find("level=error msg=\"failed to unmarshal cluster state\"") !=
               std::string::npos;
      },
      20 * base::Second))
      << base::ReadFile(errFile).value_or("(no file)");
  EXPECT_FALSE(std::filesystem::exists(ended)) << "top ended before";
  tmux.Keys("q");
  EXPECT_TRUE(harness::Eventually([&] { return base::ReadFile(ended).value_or("") == "EXIT=0\n"; },
                                  20 * base::Second))
      << base::ReadFile(ended).value_or("(top did not end)");
}

// A panic while top draws: the terminal is put back, and the held record, the panic's record and
// its line follow on the terminal.
TEST_F(InspectTest, APanicInTopPutsTheTerminalBackAndWritesTheHeldRecords) {
  harness::Tmux tmux(dir_.path());
  const std::string ended = dir_.path() + "/top.end";
  const std::string script = "ulimit -c 0; before=$(stty -g); " + std::string(TOP_PANIC_BIN) +
                             "; rc=$?; { [ \"$before\" = \"$(stty -g)\" ] && echo RESTORED; echo EXIT=$rc; } > " +
                             base::ShellQuote(ended);
  ASSERT_TRUE(tmux.Start(script));
  std::string screen;
  ASSERT_TRUE(tmux.WaitForText("\n *M  10.0.0.1  Active     NFS,ISCSI  1 CT, 2 VM\n", &screen)) << screen;
  tmux.Keys("p");
  EXPECT_TRUE(harness::Eventually(
      [&] { return base::ReadFile(ended).value_or("") == "RESTORED\nEXIT=" + std::to_string(128 + SIGABRT) + "\n"; },
      20 * base::Second))
      << base::ReadFile(ended).value_or("(the program did not end)");
  EXPECT_TRUE(harness::Eventually(
      [&] {
        screen = tmux.Capture(true);
        const size_t held = screen.find("level=error msg=\"a record held while the view is up\"");
        const size_t line = screen.find("panic: the test pressed p");
        return held != std::string::npos && line != std::string::npos && held < line &&
               screen.find("Cluster 'c1'") == std::string::npos;
      },
      20 * base::Second))
      << screen;
}

TEST_F(InspectTest, TopNeedsATerminal) {
  Output o = Quorix({"top"});  // standard input is /dev/null
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: cannot initialize the terminal: standard input and output must be a terminal\n");
}

}  // namespace
}  // namespace quorix::clusterview
