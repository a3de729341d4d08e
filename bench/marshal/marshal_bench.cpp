// The cost of encoding and decoding the cluster state record, which the master rewrites on every
// request: Marshal and Unmarshal of a large cluster (1,000 nodes with 20 resources each) beside
// zlib level 9 and inflate alone on the same bytes, the floors of the two. The machine may be
// shared: every benchmark also reports the minimum of its repetitions
// (--benchmark_repetitions=N), the figure least disturbed by other load.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/cluster_state.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient {
namespace {

const proto::ClusterState& LargeState() {
  static const proto::ClusterState state = bench::LargeClusterState();
  return state;
}

std::string JSONText() { return proto::ToJSON(LargeState()) + "\n"; }

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_Marshal(benchmark::State& s) {
  const proto::ClusterState& st = LargeState();
  size_t out = 0;
  for (auto _ : s) {
    auto data = Marshal(st);
    out = data->size();
    benchmark::DoNotOptimize(data);
  }
  s.counters["json_bytes"] = static_cast<double>(JSONText().size());
  s.counters["stored_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_Marshal)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// The floor of Marshal: zlib level 9 alone on the same JSON bytes.
void BM_Zlib9Floor(benchmark::State& s) {
  const std::string text = JSONText();
  std::string out(compressBound(text.size()), '\0');
  for (auto _ : s) {
    uLongf n = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), Z_BEST_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Zlib9Floor)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// The JSON half of Marshal on its own.
void BM_WriteJSON(benchmark::State& s) {
  const proto::ClusterState& st = LargeState();
  for (auto _ : s) {
    benchmark::DoNotOptimize(proto::ToJSON(st));
  }
}
BENCHMARK(BM_WriteJSON)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// The JSON half as Marshal does it: the writer's buffer kept, the text handed on in pieces.
void BM_WriteJSONStreamed(benchmark::State& s) {
  const proto::ClusterState& st = LargeState();
  base::json::Writer w;
  size_t bytes = 0;
  w.SetSink([&](std::string_view piece) { bytes += piece.size(); });
  for (auto _ : s) {
    w.Reset();
    st.WriteJSON(w);
    w.Flush();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_WriteJSONStreamed)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

void BM_Unmarshal(benchmark::State& s) {
  const std::string data = *Marshal(LargeState());
  for (auto _ : s) {
    proto::ClusterState st;
    if (Unmarshal(data, st)) s.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Unmarshal)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// The floor of Unmarshal: inflating the stored value alone.
void BM_InflateFloor(benchmark::State& s) {
  const std::string data = *Marshal(LargeState());
  const size_t size = JSONText().size();
  std::string out(size, '\0');
  for (auto _ : s) {
    uLongf n = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
               data.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_InflateFloor)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

}  // namespace
}  // namespace quorix::kvclient
