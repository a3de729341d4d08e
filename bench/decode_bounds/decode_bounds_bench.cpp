// What decoding a stored value costs at most: the time and the peak memory of Unmarshal for the
// most expensive values that fit one store message (1 MiB), each decoded as the record that a
// daemon reads it as, and for large cluster states (1,000 and 10,000 nodes with 20 resources
// each) beside inflating them alone.
//
// Counters: stored_KiB (the value's size), peak_MiB (the most resident memory the decoding added
// to the process, measured once before the timed runs), inflated_MiB (the value's text). The
// label is the outcome: "ok" or the error. In the tests' one-iteration run every value and state
// is a 64th of its size (bench/support/smoke.h): it shows that each benchmark runs, not the
// outcomes at the limits. Every value that fits one store message must decode
// within 256 MiB and 1 s of processor time; Unmarshal of the 1,000-node state within twice the
// time of inflating it. Part of every time is the kernel's for the pages written first:
// BM_FreshMemory100MiB gives this machine's price. The machine may be shared: the minimum of
// repetitions (--benchmark_repetitions=N) is the figure least disturbed by other load.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/support/cluster_state.h"
#include "bench/support/smoke.h"
#include "pkg/base/json_read.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient {
namespace {

constexpr size_t kStoreMessage = 1 << 20;

// The sizes of the values below are divided by it: 64 in the tests' one-iteration run.
size_t Scale() { return static_cast<size_t>(bench::Sized(1, 64)); }

// text as one zlib stream at the given level.
std::string Deflated(std::string_view text, int level = 1) {
  std::string out(compressBound(text.size()), '\0');
  uLongf n = out.size();
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(),
            level);
  out.resize(n);
  return out;
}

// A zlib stream of blanks as long as fits one store message (it inflates to about 1 GiB).
std::string ZipBomb() {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string blanks(1 << 20, ' ');
  std::string out(kStoreMessage / Scale(), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size() - 1024);  // room for the end of the stream
  while (z.avail_out > 4096) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blanks.data()));
    z.avail_in = static_cast<uInt>(blanks.size());
    deflate(&z, Z_NO_FLUSH);
  }
  z.avail_out += 1024;
  z.avail_in = 0;
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Repeat(std::string_view item, size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

// n distinct texts of the given length, quoted, as a member list or list items.
std::string Keys(size_t n, size_t length, std::string_view value = "") {
  std::string out;
  out.reserve(n * (length + value.size() + 4));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += fmt::format("\"{:0{}}\"", i, length);
    if (!value.empty()) (out += ':') += value;
  }
  return out;
}

// The largest n (at most `most`) for which make(n), compressed at level 9, fits one store message.
size_t Fitting(size_t most, const std::function<std::string(size_t)>& make) {
  size_t n = most;
  for (;;) {
    const size_t size = Deflated(make(n), 9).size();
    if (size <= kStoreMessage - 1024) return n;
    n = static_cast<size_t>(static_cast<double>(n) * (kStoreMessage - 1024) / static_cast<double>(size) * 0.99);
  }
}

// One value of the table: its text, compressed, and how it is decoded.
struct Case {
  std::string name;
  std::string stored;
  size_t inflated = 0;
  std::function<base::Error(std::string_view)> decode;
};

template <class T>
base::Error DecodeAs(std::string_view data) {
  T record;
  return Unmarshal(data, record);
}

// The most expensive values this codec has been shown, each fitting one store message.
std::vector<Case> Hostile() {
  const size_t kLimit = base::json::kMaxValues / Scale();
  const size_t kAllowance = base::json::kMaxDecodedBytes / Scale();
  // An annotation with a key and a value too long to be held inside their std::string.
  const size_t annotation = base::json::detail::EntryBytes<proto::Annotations>() + 2 * 32;
  const size_t node = base::json::detail::EntryBytes<std::map<std::string, proto::ClusterNode>>();
  // n annotations with the value: one key out of order, the others ascending, so that each is
  // decoded and each fails.
  const auto annotationsOf = [](size_t n, std::string_view value) {
    std::string members = fmt::format("\"z\":{}", value);
    for (size_t i = 1; i < n; ++i) {
      members += fmt::format(",\"{:016}\":{}", i, value);
    }
    return R"({"nodes":{"n":{"annotations":{)" + members + "}}}}";
  };
  const auto annotations = [](size_t n) {
    return R"({"nodes":{"n":{"annotations":{)" + Keys(n, 16, R"("vvvvvvvvvvvvvvvv")") + "}}}}";
  };
  std::vector<std::pair<std::string, std::pair<std::string, std::function<base::Error(std::string_view)>>>> texts = {
      {"deep nesting in an annotation",
       {R"({"type":"problem_report_request","data":{"problem_report_request":{"annotations":{"a":)" +
            std::string(9000, '[') + std::string(9000, ']') + "}}}}",
        DecodeAs<proto::InboxMessage>}},
      {"values beyond the limit",
       {R"({"capabilities":[)" + Repeat("0", kLimit) + "]}", DecodeAs<proto::ClusterState>}},
      {"values at the limit, into texts",
       {R"({"capabilities":[)" + Repeat("0", kLimit - 3) + "]}", DecodeAs<proto::ClusterState>}},
      {"texts within the allowance",
       {R"({"capabilities":[)" + Repeat(R"("cccccccccccccccc")", kAllowance / 64 - 1000) + "]}",
        DecodeAs<proto::ClusterState>}},
      {"annotations within the allowance and one store message",
       {annotations(Fitting(kAllowance / annotation - 1000, annotations)), DecodeAs<proto::ClusterState>}},
      {"nodes within the allowance",
       {R"({"nodes":{)" + Keys(kAllowance / node - 1000, 8, "{}") + "}}", DecodeAs<proto::ClusterState>}},
      {"file groups within the allowance",
       {R"({"data":{"problem_report_request":{"groups":[)" + Repeat("{}", kAllowance / sizeof(proto::FileGroup)) +
            "]}}}",
        DecodeAs<proto::InboxMessage>}},
      {"file groups beyond the allowance",
       {R"({"data":{"problem_report_request":{"groups":[)" + Repeat("{}", kAllowance / sizeof(proto::FileGroup) + 1) +
            "]}}}",
        DecodeAs<proto::InboxMessage>}},
      {"repeated failing keys",
       {R"({"data":{"relocate_request":{"resources":{)" +
            Repeat(R"("k":1)", kAllowance / base::json::detail::EntryBytes<proto::Resources>() - 10) + "}}}}",
        DecodeAs<proto::InboxMessage>}},
      {"distinct failing keys, out of order",
       {annotationsOf(Fitting(kAllowance / base::json::detail::EntryBytes<proto::Annotations>() - 1000,
                              [&](size_t n) { return annotationsOf(n, "1"); }),
                      "1"),
        DecodeAs<proto::ClusterState>}},
      {"a text as long as allowed, then bytes after the value",
       {R"({"type":")" + std::string(kMaxInflated / Scale() - 20, 'x') + "\"}x", DecodeAs<proto::OutboxMessage>}},
      {"commas in a text as long as allowed",
       {R"({"type":")" + std::string(kMaxInflated / Scale() - 20, ',') + "\"}", DecodeAs<proto::OutboxMessage>}},
  };
  std::vector<Case> cases;
  cases.push_back({"zip bomb", ZipBomb(), 0, DecodeAs<proto::ClusterState>});
  for (auto& [name, t] : texts) {
    cases.push_back({name, Deflated(t.first, 9), t.first.size(), t.second});
  }
  return cases;
}

const std::vector<Case>& HostileCases() {
  static const std::vector<Case> cases = Hostile();
  return cases;
}

// The cluster state of `nodes` nodes with 20 resources each, as stored.
std::string StoredState(int nodes) {
  bench::ClusterShape shape;
  shape.nodes = nodes;
  return *Marshal(bench::LargeClusterState(shape));
}

const std::string& State(int nodes) {
  static std::map<int, std::string> states;
  auto it = states.find(nodes);
  if (it == states.end()) it = states.emplace(nodes, StoredState(nodes)).first;
  return it->second;
}

// A line "<name>: <n> kB" of /proc/self/status, in KiB.
long StatusKiB(std::string_view name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// The most resident memory that fn adds to the process, in MiB: the kernel's high-water mark is
// reset before (-1 when it cannot be).
double PeakMiB(const std::function<void()>& fn) {
  malloc_trim(0);
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;
  if (!reset) return -1;
  const long before = StatusKiB("VmRSS");
  fn();
  return static_cast<double>(StatusKiB("VmHWM") - before) / 1024;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_Hostile(benchmark::State& s) {
  const size_t i = static_cast<size_t>(s.range(0));
  if (i >= HostileCases().size()) {
    s.SkipWithError("no such value");
    return;
  }
  const Case& c = HostileCases()[i];
  base::Error err;
  const double peak = PeakMiB([&] { err = c.decode(c.stored); });
  for (auto _ : s) {
    benchmark::DoNotOptimize(c.decode(c.stored));
  }
  s.SetLabel(c.name + ": " + (err ? err.text() : "ok") + (c.stored.size() > kStoreMessage ? " (too large)" : ""));
  s.counters["stored_KiB"] = static_cast<double>(c.stored.size()) / 1024;
  s.counters["inflated_MiB"] = static_cast<double>(c.inflated) / (1 << 20);
  s.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_Hostile)
    ->DenseRange(0, 12)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->ComputeStatistics("min", Min);

void BM_UnmarshalState(benchmark::State& s) {
  const std::string& data = State(static_cast<int>(s.range(0)));
  base::Error err;
  const double peak = PeakMiB([&] { err = DecodeAs<proto::ClusterState>(data); });
  for (auto _ : s) {
    benchmark::DoNotOptimize(DecodeAs<proto::ClusterState>(data));
  }
  s.SetLabel(err ? err.text() : "ok");
  s.counters["stored_KiB"] = static_cast<double>(data.size()) / 1024;
  s.counters["inflated_MiB"] = static_cast<double>(DecodeToString(data).value_or("").size()) / (1 << 20);
  s.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_UnmarshalState)->Arg(1000 / Scale())->Arg(10000 / Scale())->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// The floor of Unmarshal: inflating the same value alone, into a buffer of the right size.
void BM_InflateState(benchmark::State& s) {
  const std::string& data = State(static_cast<int>(s.range(0)));
  std::string out(DecodeToString(data).value_or("").size(), '\0');
  for (auto _ : s) {
    uLongf n = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_InflateState)->Arg(1000 / Scale())->Arg(10000 / Scale())->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// What this machine charges for memory that a process writes for the first time (the kernel
// finds a page for it): a part of every figure above. 100 MiB, allocated and written once.
void BM_FreshMemory100MiB(benchmark::State& s) {
  for (auto _ : s) {
    std::unique_ptr<char[]> p(new char[100 << 20]);
    std::memset(p.get(), 1, 100 << 20);
    benchmark::DoNotOptimize(p.get());
  }
}
BENCHMARK(BM_FreshMemory100MiB)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

}  // namespace
}  // namespace quorix::kvclient
