// Round trips of single reads, single writes and 100-item batch writes through the storage backend
// against an in-process MDS stand-in, beside the same requests sent with the protocol client
// (kvstore) alone. The difference is the backend's own cost: option and result conversion, error
// mapping, the request metric.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"
#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/test_support.h"

namespace {

using namespace quorix;  // NOLINT
namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
namespace rpc = tqs_io::rpc;

// Every single write and every batch item carries this same 100-byte value, so the backend and
// kvstore benchmarks move equal payloads.
const std::string kValue(100, 'v');

// Builds 100 distinct keys under /bench/batch/; both batch benchmarks call it, so the two batches
// write the same keys.
std::vector<std::string> BatchKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 100; i++) keys.push_back("/bench/batch/" + std::to_string(i));
  return keys;
}

// One MDS stand-in with one endpoint (the master) and a cluster file naming it.
class Env : public benchmark::Fixture {
 public:
  // The server is started only after the test root and host id exist, and the cluster file is
  // written only after Start, because port 0 lets the server choose its port and Address(1) is
  // known only then.
  void SetUp(const benchmark::State&) override {
    ft::TestRoot();
    ft::WriteHostId(0x1a);
    __atomic_store_n(&__tqs_log_level, 0, __ATOMIC_RELAXED);
    mds::ServerOptions o;
    o.endpoints = {{1, 0x1a, "127.0.0.1:0"}};
    server_ = std::move(*mds::MdsServer::Start(o));
    ft::WriteCluster("bench", {server_->Address(1)});
  }
  // Stops the server before releasing it; the derived fixtures close their clients before calling
  // this, so no client outlives the server.
  void TearDown(const benchmark::State&) override {
    server_->Stop();
    server_.reset();
  }

 protected:
  std::unique_ptr<mds::MdsServer> server_;
};

// The backend as the programs make it (no grace period, no log bridge).
class Backend : public Env {
 public:
  // Env::SetUp must run first: the backend finds the server through the cluster file "bench"
  // written there, which is why ClusterName is the same name.
  void SetUp(const benchmark::State& st) override {
    Env::SetUp(st);
    keyvalue::config::FendrakeKVConfig c;
    c.ClusterName = "bench";
    c.DisableTqsLogHandler = true;
    c.MasterChangeEventDelay = 0;
    b_ = std::move(*keyvalue::fendrake_kv::New(base::Context::Background(), c));
  }
  // Reverse of SetUp: the backend is closed while the server still runs.
  void TearDown(const benchmark::State& st) override {
    b_->Close();
    b_.reset();
    Env::TearDown(st);
  }

 protected:
  std::shared_ptr<keyvalue::fendrake_kv::Fendrake> b_;
};

// The protocol client on the binding, made the way the backend makes its own.
class Kvstore : public Env {
 public:
  // Each piece is built on the previous one: the engine on the loop, the MDS client on the engine,
  // and the kvstore client on a raw pointer to the MDS client, so mds_ must outlive kv_. The loop
  // starts last.
  void SetUp(const benchmark::State& st) override {
    Env::SetUp(st);
    loop_ = tqs_io::event_loop::New();
    eng_ = rpc::NewEngine(*loop_, rpc::ROLE_TOOL);
    mds_ = std::move(*rpc::NewMDSClient(*eng_, "bench"));
    kv_ = kvstore::NewClient(mds_.get());
    loop_->Start("fendrake backend");
  }
  // Teardown runs in reverse: the kvstore client goes before the MDS client it points to, and the
  // loop is stopped and waited for before the objects built on it are freed.
  void TearDown(const benchmark::State& st) override {
    (void)kv_->Close(base::Context::Background());
    kv_.reset();
    mds_->Close();
    loop_->Stop();
    loop_->Wait();
    loop_->Free();
    mds_.reset();
    eng_.reset();
    loop_.reset();
    Env::TearDown(st);
  }

 protected:
  std::unique_ptr<tqs_io::event_loop::EvtLoop> loop_;
  std::unique_ptr<rpc::Engine> eng_;
  std::unique_ptr<rpc::MDSClient> mds_;
  std::unique_ptr<kvstore::Client> kv_;
};

BENCHMARK_F(Backend, Get)(benchmark::State& state) {
  base::Context ctx;
  // The key is written once, untimed, so every timed Get finds it. Backend Put returns an error,
  // which is truthy on failure.
  if (b_->Put(ctx, "/bench/k", kValue)) state.SkipWithError("put failed");
  for (auto _ : state) {
    auto r = b_->Get(ctx, "/bench/k");
    if (!r.has_value()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_F(Kvstore, Get)(benchmark::State& state) {
  base::Context ctx;
  // Unlike the backend, kvstore Put returns a result, so failure is a missing value.
  if (!kv_->Put(ctx, "/bench/k", kValue).has_value()) state.SkipWithError("put failed");
  // The same flag is passed on every kvstore request in this file, including the batch.
  const kvstore::OpOpts opts = {kvstore::WithFlags(kvstore::StrictlyMaster)};
  for (auto _ : state) {
    auto r = kv_->Get(ctx, "/bench/k", opts);
    if (!r.has_value()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_F(Backend, Put)(benchmark::State& state) {
  base::Context ctx;
  for (auto _ : state) {
    if (b_->Put(ctx, "/bench/k", kValue)) state.SkipWithError("put failed");
  }
}

BENCHMARK_F(Kvstore, Put)(benchmark::State& state) {
  base::Context ctx;
  const kvstore::OpOpts opts = {kvstore::WithFlags(kvstore::StrictlyMaster)};
  for (auto _ : state) {
    if (!kv_->Put(ctx, "/bench/k", kValue, opts).has_value()) state.SkipWithError("put failed");
  }
}

BENCHMARK_F(Backend, PutMultiple100)(benchmark::State& state) {
  base::Context ctx;
  std::vector<keyvalue::KeyValue> kvs;
  // The items are built once, outside the timed loop, so each iteration times only the rewrite of
  // the same 100 keys.
  for (const auto& k : BatchKeys()) kvs.push_back({0, k, kValue, base::Duration(0), {}});
  for (auto _ : state) {
    if (!b_->PutMultiple(ctx, kvs)) state.SkipWithError("put multiple failed");
  }
}

BENCHMARK_F(Kvstore, MultiPut100)(benchmark::State& state) {
  base::Context ctx;
  std::vector<kvstore::KV> kvs;
  // kvstore::KV takes its fields in a different order from keyvalue::KeyValue: key and value come
  // first.
  for (const auto& k : BatchKeys()) kvs.push_back({k, kValue, 0, 0, base::Duration(0)});
  const kvstore::OpOpts opts = {kvstore::WithFlags(kvstore::StrictlyMaster)};
  for (auto _ : state) {
    if (!kv_->MultiPut(ctx, kvs, opts).has_value()) state.SkipWithError("multi put failed");
  }
}

}  // namespace
