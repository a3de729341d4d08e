// Failover on a cluster of three nodes on this machine (tests/harness, as root): node3 joins with
// N resources (its "enumerate" script lists them), crashes (daemon killed, heartbeat expired), and
// the master moves them all to node2. Counters, in seconds:
//   grace   from the heartbeat's expiry to the release of the crash batch (the grace period and
//           the time the expiry takes to reach the master),
//   rest    from the release to the moment every resource is seen registered on node2 (seen by
//           polling the store every 20 ms),
//   scripts the part of `rest` in which at least one script ran (on the master or on node2),
//   daemons rest - scripts: the daemons' own time.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <vector>

#include "tests/e2e/e2e.h"

namespace quorix::e2e {
namespace {

using harness::Cluster;
using harness::Node;

// Seconds since the epoch of a log record's "time" (RFC 3339, UTC or with an offset).
double logTime(const nlohmann::json& r) {
  const std::string t = r.value("time", "");
  std::tm tm{};
  int off = 0;
  double frac = 0;
  if (t.size() < 19 || !strptime(t.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t j = i + 1;
    while (j < t.size() && isdigit(static_cast<unsigned char>(t[j]))) ++j;
    frac = std::stod("0" + t.substr(i, j - i));
    i = j;
  }
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    off = (std::stoi(t.substr(i + 1, 2)) * 60 + std::stoi(t.substr(i + 4, 2))) * 60 * (t[i] == '+' ? 1 : -1);
  }
  return static_cast<double>(timegm(&tm) - off) + frac;
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The length of the union of the script runs in [from, to] in the logs.
double scriptTime(const std::vector<const Node*>& nodes, double from, double to) {
  std::vector<std::pair<double, double>> spans;
  for (const Node* n : nodes) {
    std::map<std::string, double> started;
    for (const auto& r : n->Log()) {
      if (!r.is_object()) continue;
      const std::string msg = r.value("msg", "");
      if (msg != "execute script" && msg != "script executed") continue;
      const std::string key = r.value("path", "") + r["env"].dump();
      if (msg == "execute script") {
        started[key] = logTime(r);
      } else if (auto it = started.find(key); it != started.end()) {
        spans.emplace_back(std::max(it->second, from), std::min(logTime(r), to));
        started.erase(it);
      }
    }
  }
  std::sort(spans.begin(), spans.end());
  double total = 0, end = from;
  for (auto [a, b] : spans) {
    a = std::max(a, end);
    if (b > a) {
      total += b - a;
      end = b;
    }
  }
  return total;
}

void BM_Failover(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const int64_t count = state.range(0);
  for (auto _ : state) {
    Cluster::Options o;
    o.programs = BuildPrograms();
    Cluster c(o);
    Node& master = c.node(1);
    Node& target = c.node(2);
    Node& crashed = c.node(3);
    master.WriteScript("schedule", ScheduleToFirstOf({&target}));
    crashed.WriteScript("enumerate", "i=1; while [ $i -le " + std::to_string(count) +
                                         " ]; do printf '\\nres-%d\\n/res/%d\\n' $i $i; i=$((i+1)); done\n");
    for (Node* n : c.nodes()) {
      n->HeartbeatStart();
      n->StartDaemon();
    }
    if (!harness::Eventually([&] { return master.Metric("quorix_is_master") == 1; }, 60 * base::Second)) {
      state.SkipWithError("no master");
      return;
    }
    for (Node* n : c.nodes()) {
      if (auto err = Tool(*n, {"join", "--cluster", o.name}); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    std::set<std::string> all = ResourcesOf(State(c), crashed);
    if (static_cast<int64_t>(all.size()) != count) {
      state.SkipWithError("the resources did not join");
      return;
    }
    const double expired = now();
    crashed.HeartbeatExpire();
    crashed.KillDaemon();
    double done = 0;
    if (!harness::Eventually(
            [&] {
              if (ResourcesOf(State(c), target) != all) return false;
              done = now();
              return true;
            },
            300 * base::Second)) {
      state.SkipWithError("the resources did not reach node2");
      return;
    }
    double released = 0;
    for (const auto& r : master.Log()) {
      if (r.is_object() && r.value("msg", "") == "send crash event" && logTime(r) >= expired) released = logTime(r);
    }
    const double scripts = scriptTime({&master, &target}, released, done);
    state.counters["grace"] = released - expired;
    state.counters["rest"] = done - released;
    state.counters["scripts"] = scripts;
    state.counters["daemons"] = done - released - scripts;
  }
}
BENCHMARK(BM_Failover)->Arg(10)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorix::e2e
