// The HA master on the in-memory backend, as the daemon runs it (JSON log lines at debug level,
// written to /dev/null):
// - BM_Request: one outbox request ("resource_operation_set" of a resource's priority) from its
//   write into the outbox to the end of the master's write of its outcome: delivery, validation,
//   check, application, encoding of the whole state and the write. Beside it BM_MarshalState, the
//   encoding of the same state alone, the floor of every request.
// - BM_Failover: a node holding 1,000 resources (10 in the tests' one-iteration run, which runs
//   1,000 scripts otherwise) crashes in a cluster of two nodes (the other one is
//   the master), with trivial scripts; the time from the expiry of the grace period to the write
//   of the state with all resources in transition to the master, and within it the time during
//   which at least one script ran ("script_ms") and the rest, the master's own ("master_ms").
// The machine may be shared: every benchmark also reports the minimum of its repetitions
// (--benchmark_repetitions=N). Every wait for the master has a bound (120 s): a master that does
// not answer fails the benchmark with an error instead of holding it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/smoke.h"
#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/base/select.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/crash_processor.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::master {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMaster[] = "00000000000000a1";
const base::Context kBg = base::Context::Background();

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The daemon's logging, into /dev/null.
void QuietDaemonLog() {
  static bool done = [] {
    auto& l = logging::Logger::Get();
    l.SetFormatter(std::make_shared<logging::JSONFormatter>());
    l.SetOutput(std::make_shared<logging::FdSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
    l.SetLevel(logging::Level::Debug);
    return true;
  }();
  (void)done;
}

// The in-memory client of a storage cluster named "alpha" on the master's node; it reports the
// moment each write of an emptied (or deleted) outbox key or of the state ends, whichever of the
// client's writes made it.
class benchClient : public keyvalue::fake::Client {
 public:
  benchClient() { SetNode(kMaster, "10.0.0.1"); }
  keyvalue::config::Backend Config() override { return keyvalue::config::NewFendrakeKVBackend("alpha"); }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override {
    base::Error err = keyvalue::fake::Client::Put(ctx, key, value, opts);
    if (!err) written(key, value);
    return err;
  }
  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                                                  const keyvalue::Options& opts = {}) override {
    auto r = keyvalue::fake::Client::PutMultiple(ctx, kvs, opts);
    if (r) {
      for (const keyvalue::KeyValue& kv : kvs) written(kv.Key, kv.Value);
    }
    return r;
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override {
    base::Error err = keyvalue::fake::Client::Delete(ctx, key, opts);
    if (!err) written(key, "");
    return err;
  }
  base::Error DeleteMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                             const keyvalue::Options& opts = {}) override {
    base::Error err = keyvalue::fake::Client::DeleteMultiple(ctx, kvs, opts);
    if (!err) {
      for (const keyvalue::KeyValue& kv : kvs) written(kv.Key, "");
    }
    return err;
  }
  // The storage cluster's default limit of one message.
  keyvalue::BatchSize MeasureBatch(const std::vector<keyvalue::KeyValue>& kvs) override {
    keyvalue::BatchSize b = keyvalue::fake::Client::MeasureBatch(kvs);
    b.Limit = 1 << 20;
    return b;
  }
  base::Chan<std::string> emptied{1 << 16};
  base::Chan<std::string> states{1 << 16};

 private:
  void written(std::string_view key, std::string_view value) {
    if (key == kvclient::StateKey) {
      states.TrySend(std::string(value));
    } else if (value.empty() && key.starts_with(kvclient::OutboxPrefix)) {
      emptied.TrySend(std::string(key));
    }
  }
};

// How long a benchmark waits for the master before it fails.
// A bound, not a figure: on two busy processors (the tests' short run beside the cluster tests)
// the scripts of a failover of 1,000 resources took longer than half a minute between two writes.
constexpr base::Duration kMasterWait = 120 * base::Second;

// The next value of ch, or none when kMasterWait has passed.
std::optional<std::string> Next(const base::Chan<std::string>& ch) {
  auto [ctx, cancel] = base::WithTimeout(kBg, kMasterWait);
  auto got = ch.Receive(ctx);
  cancel();
  if (!got.ok()) return std::nullopt;
  return std::move(*got.value);
}

// `clientsPerNode` storage clients a master saw for each node ("client_ids").
proto::ClusterState State(int nodes, int resourcesPerNode, int clientsPerNode = 0) {
  proto::ClusterState st = proto::NewClusterState();
  for (int n = 0; n < nodes; ++n) {
    const std::string id = n == 0 ? std::string(kMaster) : fmt::format("{:016x}", 0xb00000 + n);
    proto::Annotations ann{{"node-capabilities", "basic,gc:rsp,ob:nsag,pr,ob:nst"},
                           {"package-version", "1.2.17"},
                           {"node-hostname", fmt::format("hv{:04d}.dc1.example.com", n)}};
    proto::Resources res;
    for (int r = 0; r < resourcesPerNode; ++r) {
      res[fmt::format("vm-{:08x}-{:04x}-4{:03x}", n * 7919 + r, r, n)] =
          proto::ClusterResource{r % 7 - 3, fmt::format("/data/alpha/vm/{:08x}{:04x}", n, r), std::nullopt};
    }
    proto::ClusterNode& node = st.Nodes[id] =
        proto::NewClusterNode(fmt::format("10.0.{}.{}", n / 256, n % 256), std::move(ann), std::move(res));
    for (int c = 0; c < clientsPerNode; ++c) node.ClientIds.push_back(std::to_string(4100000 + n * clientsPerNode + c));
  }
  st.UpdateCapabilities();
  return st;
}

// ---- requests ----

void BM_Request(benchmark::State& s) {
  QuietDaemonLog();
  auto client = std::make_shared<benchClient>();
  const proto::ClusterState st = State(static_cast<int>(s.range(0)), 20, static_cast<int>(s.range(1)));
  if (kvclient::cluster::StoreState(kBg, *client, st)) s.SkipWithError("store");
  const std::string sender = st.Nodes.rbegin()->first;
  const std::string resource = st.Nodes.rbegin()->second.Resources.begin()->first;
  const std::string path = st.Nodes.rbegin()->second.Resources.begin()->second.Path;

  std::shared_ptr<heartbeat::Watcher> hb = heartbeat::NewWatcher(kBg, client);
  if (hb->WatchAll()) s.SkipWithError("heartbeats");
  // The monitor holds the defaults: it is never started.
  auto conf = config::global::NewMonitor();
  auto loop = NewMasterLoop(client, hb, scripting::Default(), base::RealClock(), *conf);
  if (loop->Start(kBg)) s.SkipWithError("start");

  // One request, from its write into the outbox to the write of its outcome.
  int64_t priority = 0;
  const auto request = [&]() -> const char* {
    proto::OutboxMessage msg;
    msg.Capabilities = proto::Capabilities{"basic"};
    msg.Type = proto::OutboxMsgResourceModify;
    msg.Data.ResourceModify =
        proto::ResourceModify{resource, proto::ClusterResource{++priority % 100, path, std::nullopt},
                              proto::ResourceOperationSet, "", ""};
    auto [key, err] = kvclient::mailbox::PutNodeOutbox(kBg, *client, sender, msg);
    if (err) {
      return "put";
    }
    std::optional<std::string> done;
    while ((done = Next(client->emptied)) && *done != key) {
    }
    return done ? nullptr : "the master did not take the request within 120 s";
  };
  // The first request also waits for what the loop does once at its start (the room kept for the
  // crash of every node is measured there): it is not timed.
  if (const char* failed = request()) s.SkipWithError(failed);
  for (auto _ : s) {
    if (const char* failed = request()) {
      s.SkipWithError(failed);
      break;
    }
  }
  s.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
  loop->Stop();
  hb->Close();
}
// Arguments: nodes, storage clients per node.
BENCHMARK(BM_Request)->Args({100, 0})->Args({1000, 0})->Args({1000, 8})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->ComputeStatistics("min", Min);

void BM_MarshalState(benchmark::State& s) {
  const proto::ClusterState st = State(static_cast<int>(s.range(0)), 20, static_cast<int>(s.range(1)));
  for (auto _ : s) {
    benchmark::DoNotOptimize(kvclient::Marshal(st));
  }
  s.counters["state_bytes"] = static_cast<double>(kvclient::Marshal(st).value_or("").size());
}
BENCHMARK(BM_MarshalState)->Args({100, 0})->Args({1000, 0})->Args({1000, 8})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->ComputeStatistics("min", Min);

// ---- failover ----

// Runs the scripts of a directory and adds up the time during which at least one runs.
class timedRunner : public scripting::Interface {
 public:
  explicit timedRunner(std::string dir) : dir_(std::move(dir)) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<scripting::Op>& ops) override {
    enter();
    base::Error err = dir_.RunAll(ctx, name, ops);
    leave();
    return err;
  }
  Clock::duration busy() {
    base::MutexLock lk(mu_);
    return busy_;
  }
  void reset() {
    base::MutexLock lk(mu_);
    busy_ = {};
  }

 private:
  void enter() {
    base::MutexLock lk(mu_);
    if (active_++ == 0) since_ = Clock::now();
  }
  void leave() {
    base::MutexLock lk(mu_);
    if (--active_ == 0) busy_ += Clock::now() - since_;
  }

  scripting::DirRunner dir_;
  base::Mutex mu_;
  int active_ GUARDED_BY(mu_) = 0;
  Clock::time_point since_ GUARDED_BY(mu_);
  Clock::duration busy_ GUARDED_BY(mu_){};
};

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << body;
  ::chmod(path.c_str(), 0755);
}

void BM_Failover(benchmark::State& s) {
  QuietDaemonLog();
  const std::string dir = (std::filesystem::temp_directory_path() / fmt::format("master-bench.{}", ::getpid())).string();
  std::filesystem::create_directories(dir);
  for (const char* name : {"revoke", "notify", "node_crash", "unregister"}) {
    WriteScript(dir + "/" + name, "#!/bin/sh\nexit 0\n");
  }
  // Every resource to the master.
  WriteScript(dir + "/schedule",
              std::string("#!/bin/sh\nawk 'NR % 3 == 1 { print \"move ") + kMaster + " \" $0 }' \"$RESOURCE_LIST_FILE\"\n");
  timedRunner runner(dir);
  const int count = static_cast<int>(s.range(0));
  double scriptMs = 0, totalMs = 0;

  for (auto _ : s) {
    auto client = std::make_shared<benchClient>();
    proto::ClusterState st = State(1, 0);
    proto::ClusterState crashed = State(2, count);
    const std::string node = crashed.Nodes.rbegin()->first;
    st.Nodes[node] = crashed.Nodes[node];
    st.UpdateCapabilities();
    kvclient::cluster::StoreState(kBg, *client, st).ok();
    const std::string heartbeat = std::string(kvclient::HeartbeatPrefix) + "/" + node + "/7/heartbeat";
    client->Put(kBg, std::string(kvclient::HeartbeatPrefix) + "/" + kMaster + "/1/heartbeat", "x").ok();
    client->Put(kBg, heartbeat, "x").ok();
    std::shared_ptr<heartbeat::Watcher> hb = heartbeat::NewWatcher(kBg, client);
    hb->WithoutInitialEvents();
    hb->WatchAll().ok();
    base::FakeClock clock;
    auto conf = config::global::NewMonitor();
    auto loop = NewMasterLoop(client, hb, runner, clock, *conf);
    loop->Start(kBg).ok();
    while (client->states.TryRecv()) {
    }
    client->Expire(heartbeat);
    if (!clock.WaitForTimers(1, kMasterWait)) {
      loop->Stop();
      hb->Close();
      s.SkipWithError("the master did not start the crash's grace period within 120 s");
      break;
    }
    runner.reset();

    const Clock::time_point start = Clock::now();
    clock.Advance(CrashProcessor::kGracePeriod);
    Clock::time_point end = start;
    bool moved = false;
    while (std::optional<std::string> value = Next(client->states)) {
      proto::ClusterState written;
      if (kvclient::Unmarshal(*value, written)) continue;
      auto t = written.Transition.find(kMaster);
      if (t != written.Transition.end() && t->second.count(node) && t->second.at(node).size() == static_cast<size_t>(count)) {
        end = Clock::now();
        moved = true;
        break;
      }
    }
    if (!moved) {
      loop->Stop();
      hb->Close();
      s.SkipWithError("the master did not move the resources within 120 s of the last state it wrote");
      break;
    }
    const double total = std::chrono::duration<double, std::milli>(end - start).count();
    const double scripts = std::chrono::duration<double, std::milli>(runner.busy()).count();
    s.SetIterationTime(total / 1000);
    totalMs += total;
    scriptMs += scripts;
    loop->Stop();
    hb->Close();
  }
  s.counters["script_ms"] = scriptMs / static_cast<double>(s.iterations());
  s.counters["master_ms"] = (totalMs - scriptMs) / static_cast<double>(s.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Failover)->Arg(bench::Sized(1000, 10))->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", Min);

}  // namespace
}  // namespace quorix::monitor::master
