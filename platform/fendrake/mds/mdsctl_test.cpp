// fendrake-mds and fendrake-mdsctl as processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fendrake/test_support.h"

// Passed to posix_spawn so each child inherits the test's environment.
extern char** environ;

namespace quorix::platform::fendrake::mds {
namespace {

using testing::Client;
using testing::Req;

struct Output {
  // Stays -1 when the child did not exit normally.
  int status = -1;
  std::string out;
};

// Runs a program with stdout and stderr into one pipe; with wait, to its end.
pid_t Spawn(const std::vector<std::string>& args, int* out_fd) {
  // The write end becomes the child's stdout and stderr, and the child closes its copy of the read
  // end. The parent closes the write end so that reads reach end-of-file once the child exits.
  int p[2];
  if (pipe(p) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  *out_fd = p[0];
  return pid;
}

Output RunProgram(const std::vector<std::string>& args) {
  int fd;
  pid_t pid = Spawn(args, &fd);
  Output o;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Starts fendrake-mds with two endpoints on port 0, so their ports are chosen at bind time, and
// learns the real addresses from its output.
class FendrakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Baseline for TearDown's check that the test raised no new bug reports.
    bugs_ = tqs_bug_count();
    dir_ = testing::TestRoot() + "/mdsctl";
    mkdir(dir_.c_str(), 0755);
    sock_ = dir_ + "/ctl.sock";
    pid_ = Spawn({FENDRAKE_MDS_BIN, "--mds", "1,a1,127.0.0.1:0", "--mds", "2,a2,127.0.0.1:0",
                  "--ctl", sock_, "--ready-file", dir_ + "/ready"},
                 &out_);
    ASSERT_GT(pid_, 0);
    // The server prints its endpoints and then its control socket once it serves them.
    std::string text;
    char c;
    // Reads one byte at a time so nothing past the ready lines is consumed, and stops once the
    // "ctl " line is complete.
    while (text.find("ctl ") == std::string::npos || text.back() != '\n') {
      ASSERT_EQ(read(out_, &c, 1), 1) << text;
      text += c;
    }
    for (int id : {1, 2}) {
      std::string tag = "mds " + std::to_string(id) + " ";
      size_t at = text.find(tag);
      ASSERT_NE(at, std::string::npos) << text;
      // Takes everything after "mds N " up to the end of that line. addr_ is indexed by endpoint
      // id, so slot 0 goes unused.
      addr_[id] = text.substr(at + tag.size(), text.find('\n', at) - at - tag.size());
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      // After SIGTERM the server must exit with 0 and remove its control socket.
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      close(out_);
    }
    struct stat sb;
    EXPECT_NE(stat(sock_.c_str(), &sb), 0);  // the control socket is removed
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }
  // Splits on single spaces with no quoting, so two spaces in a row yield an empty argument.
  Output Ctl(const std::string& line) {
    std::vector<std::string> args{FENDRAKE_MDSCTL_BIN, "--socket", sock_};
    size_t i = 0;
    while (i < line.size()) {
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      args.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    return RunProgram(args);
  }
  void ExpectOk(const std::string& line, const std::string& contains = "") {
    auto o = Ctl(line);
    EXPECT_EQ(o.status, 0) << line << ": " << o.out;
    // With an empty contains, find returns 0, so only the exit status is checked.
    EXPECT_NE(o.out.find(contains), std::string::npos) << line << ": " << o.out;
  }

  std::string dir_, sock_;
  uint64_t bugs_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string addr_[3];
};

TEST_F(FendrakePrograms, ControlCommands) {
  ExpectOk("status", "master=1");
  ExpectOk("status", "mds id=2 host_id=00000000000000a2 addr=" + addr_[2] + " state=up");
  ExpectOk("heartbeat 00000000000000a1 5 ttl=30",
           "keeping /ha/client/00000000000000a1/5/heartbeat alive (TTL 30 s)\n");
  ExpectOk("dump", "key=\"/ha/client/00000000000000a1/5/heartbeat\" gen=");
  ExpectOk("master 2", "endpoint 2 is the master\n");
  ExpectOk("dump", "key=\"_/cluster/master\"");
  ExpectOk("dump", "\\\"id\\\":2");

  // The client knows only endpoint 1, so its put must be logged with ep=1.
  testing::WriteCluster("programs", {addr_[1]});
  {
    Client c("programs");
    ASSERT_EQ(c.init_result(), 0);
    c.Start();
    ASSERT_EQ(c.Call(Req(TQS_MDS_KV_OP_PUT, "/x", "1", 0, TQS_MDS_KV_F_STRICTLY_MASTER)).code, 0u);
    ExpectOk("wait op=put key=/x timeout=20000", "ep=1 ");
    auto log = Ctl("log");
    EXPECT_NE(log.out.find("ep=1 from=127.0.0.1"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("op=put flags=2 key=\"/x\" end=\"\" sgen=0 igen=0 items=1 status=200"),
              std::string::npos)
        << log.out;
    EXPECT_NE(log.out.find("status=0"), std::string::npos) << log.out;

    // With count=1 only the first matching get fails; the next one succeeds.
    ExpectOk("inject 40 op=get count=1", "answering matching requests with 40 (once)\n");
    EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_GET, "/x")).code, uint32_t{TQS_ERR_TEMP_UNAVAIL});
    EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_GET, "/x")).code, 0u);
    // After expiry, reads fail while dump still lists the key, marked expired.
    ExpectOk("expire /x", "expired \"/x\"\n");
    EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_GET, "/x")).code, uint32_t{TQS_ERR_NOTFOUND});
  }
  ExpectOk("dump", "key=\"/x\" gen=");
  ExpectOk("dump", "state=expired");
  ExpectOk("heartbeat-stop 00000000000000a1 5",
           "no longer keeping /ha/client/00000000000000a1/5/heartbeat alive");
  ExpectOk("down 1", "endpoint 1 is down\n");
  ExpectOk("status", "state=down");
  ExpectOk("up 1", "endpoint 1 is up\n");
  ExpectOk("cut 127.0.0.9", "cut off 127.0.0.9\n");
  ExpectOk("heal 127.0.0.9", "healed 127.0.0.9\n");
  ExpectOk("log clear", "request log cleared\n");
  ExpectOk("compact", "tombstones dropped up to generation ");
  // Nothing was held or paused, so both counts are 0.
  ExpectOk("release", "released 0 held responses and 0 paused pages\n");

  struct Bad {
    const char* line;
    const char* says;
  };
  // Each line must exit with status 1 and print its message. A wait with timeout=1 fails almost at
  // once.
  const Bad bad[] = {
      {"heartbeat-stop 00000000000000a1 5", "no heartbeat kept"},
      {"master 9", "no endpoint 9"},
      {"inject 40 op=nothing", "unknown operation"},
      {"bogus", "bad command"},
      {"heartbeat 00000000000000A1 5",
       "node id \"00000000000000A1\" is not 16 lower-case hexadecimal digits"},
      {"heartbeat a1 5", "node id \"a1\" is not 16 lower-case hexadecimal digits"},
      {"heartbeat 00000000000000a1x 5", "is not 16 lower-case hexadecimal digits"},
      {"heartbeat 00000000000000a1 c-1", "client id \"c-1\" is not letters and digits"},
      {"heartbeat-stop a1 5", "node id \"a1\" is not 16 lower-case hexadecimal digits"},
      {"wait op=get timeout=1", "no matching request"},
  };
  for (const auto& b : bad) {
    auto o = Ctl(b.line);
    EXPECT_EQ(o.status, 1) << b.line;
    EXPECT_NE(o.out.find(b.says), std::string::npos) << b.line << ": " << o.out;
  }
}

TEST_F(FendrakePrograms, UsageErrorExitsTwo) {
  // A missing socket path or a missing command exits with 2 and prints usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{FENDRAKE_MDSCTL_BIN},
        std::vector<std::string>{FENDRAKE_MDSCTL_BIN, "--socket", sock_},
        std::vector<std::string>{FENDRAKE_MDSCTL_BIN, "--socket"}}) {
    auto o = RunProgram(args);
    EXPECT_EQ(o.status, 2) << args.size();
    EXPECT_NE(o.out.find("usage: fendrake-mdsctl"), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace quorix::platform::fendrake::mds
