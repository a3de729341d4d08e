// The cost of `quorix stat` on a large cluster (1,000 nodes with 20 resources each, every node
// with a heartbeat): the whole program against an MDS stand-in, and inside the process the read
// and decoding of the state, the aggregation and the three renderings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "bench/support/cluster_state.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/quorix/commandline/stat/aggregated.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/state.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/test_support.h"

extern char** environ;

namespace {

using namespace quorix;  // NOLINT
namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
namespace stat = commandline::stat;

// The large cluster of the benchmarks (bench/support) with resource ids that carry a kind
// ("vm-<uuid>", "ct-<number>"). The local node (host id 1) is its first node.
const proto::ClusterState& LargeState() {
  static const proto::ClusterState state =
      bench::LargeClusterState({.kind_prefixes = true, .first_node_id = "0000000000000001"});
  return state;
}

void Seed(keyvalue::KV& kv) {
  (void)kvclient::cluster::StoreState(base::Context(), kv, LargeState());
  for (const auto& [id, node] : LargeState().Nodes) {
    (void)kv.Put(base::Context(), "/ha/client/" + id + "/c1/heartbeat", "alive");
  }
}

// The in-memory store with the cluster, and a client that names the cluster.
class InMemory : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    store_ = keyvalue::fake::NewClient();
    store_->SetNode("0000000000000001", "10.0.0.0");
    store_->SetMembers({keyvalue::Member{{"10.0.0.0:7001"}, keyvalue::MemberStatusLeader, "0000000000000001"}});
    Seed(*store_);
  }
  void TearDown(const benchmark::State&) override { store_.reset(); }

 protected:
  stat::AggregatedState Picture() { return *stat::ProduceAggregatedState(base::Context(), *store_); }
  std::shared_ptr<keyvalue::fake::Client> store_;
};

// The stored value decoded (LoadState: read, inflate, parse, decode).
BENCHMARK_DEFINE_F(InMemory, LoadState)(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(kvclient::cluster::LoadState(base::Context(), *store_));
}
BENCHMARK_REGISTER_F(InMemory, LoadState)->Unit(benchmark::kMillisecond);

// The picture from the store: the state, the heartbeats, the master.
BENCHMARK_DEFINE_F(InMemory, ProduceAggregatedState)(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(stat::ProduceAggregatedState(base::Context(), *store_));
}
BENCHMARK_REGISTER_F(InMemory, ProduceAggregatedState)->Unit(benchmark::kMillisecond);

// The picture from a decoded record and heartbeats (no store).
BENCHMARK_DEFINE_F(InMemory, Aggregate)(benchmark::State& s) {
  auto record = std::make_shared<const proto::ClusterState>(LargeState());
  stat::HeartbeatMap hb;
  for (const auto& [id, node] : record->Nodes) hb[id] = heartbeat::Status::Ok;
  for (auto _ : s) benchmark::DoNotOptimize(stat::makeAggregatedState(*store_, "0000000000000001", record, hb));
}
BENCHMARK_REGISTER_F(InMemory, Aggregate)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(InMemory, RenderText)(benchmark::State& s) {
  const stat::AggregatedState p = Picture();
  size_t n = 0;
  for (auto _ : s) n = p.ToString().size();
  s.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK_REGISTER_F(InMemory, RenderText)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(InMemory, RenderJSON)(benchmark::State& s) {
  const stat::AggregatedState p = Picture();
  size_t n = 0;
  for (auto _ : s) n = p.ToJSON().size();
  s.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK_REGISTER_F(InMemory, RenderJSON)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(InMemory, RenderXML)(benchmark::State& s) {
  const stat::AggregatedState p = Picture();
  size_t n = 0;
  for (auto _ : s) n = stat::getXMLStats(p).size();
  s.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK_REGISTER_F(InMemory, RenderXML)->Unit(benchmark::kMillisecond);

// The whole program, `quorix stat --cluster bench [-j|-X]` with its output thrown away, against an
// MDS stand-in (one endpoint, the master, on the local node) holding the cluster.
class Program : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    ft::TestRoot();
    ft::WriteHostId(1);
    __atomic_store_n(&__tqs_log_level, 0, __ATOMIC_RELAXED);
    mds::ServerOptions o;
    o.endpoints = {{1, 1, "127.0.0.1:0"}};
    server_ = std::move(*mds::MdsServer::Start(o));
    ft::WriteCluster("bench", {server_->Address(1)});
    keyvalue::config::FendrakeKVConfig c;
    c.ClusterName = "bench";
    c.DisableTqsLogHandler = true;
    c.MasterChangeEventDelay = 0;
    auto client = *keyvalue::fendrake_kv::New(base::Context(), c);
    Seed(*client);
    client->Close();
  }
  void TearDown(const benchmark::State&) override {
    server_->Stop();
    server_.reset();
  }

 protected:
  void RunStat(benchmark::State& s, const char* form) {
    std::vector<std::string> args{QUORIX_BIN, "stat", "--cluster", "bench"};
    if (*form != '\0') args.push_back(form);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : s) {
      pid_t pid = 0;
      int status = 0;
      if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
          !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        s.SkipWithError("quorix stat failed");
        break;
      }
    }
    posix_spawn_file_actions_destroy(&fa);
    // The program's own processor time (user and system), which the load of the machine does not
    // inflate as it does the elapsed time.
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    const double cpu = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
    s.counters["cpu_ms"] = benchmark::Counter(cpu / static_cast<double>(s.iterations()));
    s.counters["page_faults"] =
        benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt) / static_cast<double>(s.iterations()));
    s.counters["max_rss_mb"] = benchmark::Counter(static_cast<double>(after.ru_maxrss) / 1024);
  }
  std::unique_ptr<mds::MdsServer> server_;
};

BENCHMARK_DEFINE_F(Program, StatText)(benchmark::State& s) { RunStat(s, ""); }
BENCHMARK_REGISTER_F(Program, StatText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_DEFINE_F(Program, StatJSON)(benchmark::State& s) { RunStat(s, "-j"); }
BENCHMARK_REGISTER_F(Program, StatJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_DEFINE_F(Program, StatXML)(benchmark::State& s) { RunStat(s, "-X"); }
BENCHMARK_REGISTER_F(Program, StatXML)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
