// fendrake-mds: serves MDS endpoints that share one key-value store, until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "platform/fendrake/mds/server.h"

namespace mds = quorix::platform::fendrake::mds;

namespace {

// Printed after every command-line error, and alone for -h or --help.
const char* kUsage =
    "usage: fendrake-mds --mds ID,HOSTID,HOST:PORT [--mds ...] [--master ID|none]\n"
    "                    [--ctl SOCKET] [--ready-file PATH] [--watch-timeout-ms N]\n"
    "  --mds         one MDS endpoint: its id (decimal, not 0), the host id of its node\n"
    "                (up to 16 hexadecimal digits) and its listening address (port 0: any)\n"
    "  --master      the first master (default: the first endpoint)\n"
    "  --ctl         control socket for fendrake-mdsctl (default /run/fendrake-mds.sock)\n"
    "  --ready-file  written once every endpoint listens: \"mds ID ADDRESS\" lines, \"ctl PATH\"\n";

// True only when the whole of s is a number in base that fits T. Empty text, trailing characters
// and overflow fail, so "12x" and "" are both rejected.
template <class T>
bool Num(std::string_view s, T* out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Exit status 2 marks a bad command line; start-up failures below return 1.
int Fail(const std::string& msg) {
  fmt::print(stderr, "fendrake-mds: {}\n{}", msg, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  mds::ServerOptions opts;
  opts.ctl_socket = "/run/fendrake-mds.sock";
  std::string ready_file;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // Every option except help takes a value, so an option given last without one fails here.
    if (i + 1 >= argc) return Fail("missing value of " + a);
    std::string v = argv[++i];
    if (a == "--mds") {
      size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
      mds::EndpointConfig cfg;
      if (c2 == std::string::npos || !Num(std::string_view(v).substr(0, c1), &cfg.id) ||
          c2 - c1 - 1 > 16 ||
          !Num(std::string_view(v).substr(c1 + 1, c2 - c1 - 1), &cfg.host_id, 16)) {
        return Fail("bad --mds " + v);
      }
      cfg.listen = v.substr(c2 + 1);
      opts.endpoints.push_back(cfg);
    } else if (a == "--master") {
      // "none" stores 0, which the status text shows as "master=none".
      uint64_t id = 0;
      if (v != "none" && !Num(v, &id)) return Fail("bad --master " + v);
      opts.master = id;
    } else if (a == "--ctl") {
      opts.ctl_socket = v;
    } else if (a == "--ready-file") {
      ready_file = v;
    } else if (a == "--watch-timeout-ms") {
      uint64_t ms;
      if (!Num(v, &ms) || ms == 0) return Fail("bad --watch-timeout-ms " + v);
      opts.watch_timeout = std::chrono::milliseconds(ms);
    } else {
      return Fail("unknown option " + a);
    }
  }
  if (opts.endpoints.empty()) return Fail("no --mds given");

  // Signals are taken by sigwait on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before MdsServer::Start so every thread it creates inherits the mask, and SIGTERM and
  // SIGINT reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto server = mds::MdsServer::Start(opts);
  if (!server) {
    fmt::print(stderr, "fendrake-mds: {}\n", server.error());
    return 1;
  }
  std::string ready;
  for (uint64_t id : (*server)->EndpointIds()) {
    ready += fmt::format("mds {} {}\n", id, (*server)->Address(id));
  }
  ready += fmt::format("ctl {}\n", opts.ctl_socket);
  fmt::print("{}", ready);
  std::fflush(stdout);
  if (!ready_file.empty()) {
    // Written under a temporary name and renamed, so on one file system a reader of ready_file
    // sees either no file or the complete list.
    std::string tmp = ready_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << ready;
    }
    if (rename(tmp.c_str(), ready_file.c_str()) != 0) {
      fmt::print(stderr, "fendrake-mds: can't write {}\n", ready_file);
      return 1;
    }
  }
  int sig = 0;
  // Blocks until SIGTERM or SIGINT arrives, then stops the server and exits with 0.
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
