// The idle daemon's footprint: a cluster of three nodes on this machine (tests/harness), every
// daemon idle; the resident memory of the master's daemon and of a non-master's at the end, and
// the processor time each used during the window (QUORIX_BENCH_IDLE_SECONDS, default 60), as a
// share of one core, and the shared libraries each has mapped at the end (on standard error).
// Needs root.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/base/io.h"
#include "tests/harness/harness.h"

namespace quorix::harness {
namespace {

struct sample {
  double rssKiB = 0;
  double cpuSeconds = 0;  // user + system
  int threads = 0;
};

sample read(pid_t pid) {
  sample s;
  std::istringstream status(base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stod(line.substr(6));
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return s;
}

// The shared objects the process has mapped, by file name.
std::set<std::string> libraries(pid_t pid) {
  std::set<std::string> libs;
  std::istringstream maps(base::ReadFile("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(".so") != std::string::npos) libs.insert(name);
  }
  return libs;
}

void BM_IdleDaemonThreeNodes(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const char* env = std::getenv("QUORIX_BENCH_IDLE_SECONDS");
  const int window = env ? std::atoi(env) : 60;
  for (auto _ : state) {
    Cluster::Options o;
    o.programs = {QUORIX_MONITOR_PROGRAM, QUORIX_TOOL_PROGRAM, FENDRAKE_MDS_PROGRAM, FENDRAKE_MDSCTL_PROGRAM};
    Cluster c(o);
    c.Register(c.nodes());
    for (Node* n : c.nodes()) {
      n->HeartbeatStart();
      n->StartDaemon();
    }
    Node& master = c.node(1);
    Node& other = c.node(2);
    if (!Eventually([&] { return master.Metric("quorix_is_master") == 1 && other.Metric("quorix_is_master") == 0; },
                    60 * base::Second)) {
      state.SkipWithError("the cluster did not come up");
      return;
    }
    const sample m0 = read(master.DaemonPid()), o0 = read(other.DaemonPid());
    std::this_thread::sleep_for(std::chrono::seconds(window));  // the measured idle time
    const sample m1 = read(master.DaemonPid()), o1 = read(other.DaemonPid());
    state.counters["master_rss_KiB"] = m1.rssKiB;
    state.counters["master_cpu_pct"] = 100 * (m1.cpuSeconds - m0.cpuSeconds) / window;
    state.counters["master_threads"] = m1.threads;
    state.counters["other_rss_KiB"] = o1.rssKiB;
    state.counters["other_cpu_pct"] = 100 * (o1.cpuSeconds - o0.cpuSeconds) / window;
    state.counters["other_threads"] = o1.threads;
    for (auto [role, pid] : {std::pair{"master", master.DaemonPid()}, std::pair{"other", other.DaemonPid()}}) {
      const std::set<std::string> libs = libraries(pid);
      state.counters[std::string(role) + "_libraries"] = static_cast<double>(libs.size());
      std::cerr << role << " daemon's libraries:";
      for (const std::string& l : libs) std::cerr << ' ' << l;
      std::cerr << '\n';
    }
  }
}
BENCHMARK(BM_IdleDaemonThreeNodes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorix::harness
