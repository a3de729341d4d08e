// The backend against the in-process MDS stand-in.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/keyvalue/backend/fendrake-kv/test_fixture.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/config/local/local.h"

namespace quorix::keyvalue::fendrake_kv {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

std::vector<std::string> Keys(const RangeResult& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.Kvs) out.push_back(kv.Key);
  return out;
}

using Backend = BackendTest;

TEST_F(Backend, ReadsWritesAndDeletesStrictlyAtTheMaster) {
  Open();
  auto& b = *backend_;
  ASSERT_TRUE(b.Put(ctx_, "/ha/a", "1").ok());
  ASSERT_TRUE(b.Put(ctx_, "/ha/b", "", {WithTTL(30s)}).ok());
  ASSERT_TRUE(b.Put(ctx_, "/hb", "3").ok());

  auto one = b.Get(ctx_, "/ha/b");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  ASSERT_EQ(one->Kvs.size(), 1u);
  EXPECT_EQ(one->Kvs[0].Key, "/ha/b");
  EXPECT_EQ(one->Kvs[0].Value, "");
  EXPECT_EQ(one->Kvs[0].TTL, 30s);
  EXPECT_GT(one->Kvs[0].Generation, 0u);
  EXPECT_EQ(one->Generation, server_->Generation());

  auto prefix = b.Get(ctx_, "/ha/", {WithPrefix()});
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(Keys(*prefix), (std::vector<std::string>{"/ha/a", "/ha/b"}));
  auto all = b.Get(ctx_, "", {WithPrefix()});
  ASSERT_TRUE(all.has_value());
  for (std::string k : {"/ha/a", "/ha/b", "/hb", "_/cluster/master"}) {
    EXPECT_TRUE(std::ranges::any_of(all->Kvs, [&](const KeyValue& kv) { return kv.Key == k; })) << k;
  }

  // A missing key is an empty result with generation 0; an empty prefix read carries the store
  // generation.
  auto missing = b.Get(ctx_, "/nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Generation, 0u);
  EXPECT_TRUE(missing->Kvs.empty());
  auto none = b.Get(ctx_, "/nothing/", {WithPrefix()});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Generation, server_->Generation());
  EXPECT_TRUE(none->Kvs.empty());

  ASSERT_TRUE(b.Delete(ctx_, "/ha/a").ok());
  auto gone = b.Get(ctx_, "/ha/a");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->Kvs.empty());

  // Every request asked for the master; the whole-store read ran from one zero byte to the end,
  // the prefix read to the prefix end.
  int ranges = 0;
  for (const auto& r : server_->RequestLog()) {
    EXPECT_NE(r.flags & kvstore::StrictlyMaster, 0u) << mds::FormatLogEntry(r);
    if (r.op == kvstore::opGetRange && r.key == std::string(1, '\0')) {
      EXPECT_EQ(r.end, "");
      ranges++;
    }
    if (r.op == kvstore::opGetRange && r.key == "/ha/") {
      EXPECT_EQ(r.end, "/ha0");
      ranges++;
    }
  }
  EXPECT_EQ(ranges, 2);
}

// A read of many pages gives every key in its newest state: a key rewritten while the pages were
// read with its new value, a key deleted meanwhile not at all.
TEST_F(Backend, PagedReadGivesTheNewestState) {
  ft::WriteCluster(cluster_, {server_->Address(1), server_->Address(2)}, "max_msg_size = 512\n");
  Open();
  auto& b = *backend_;
  std::vector<std::string> want;
  for (int i = 0; i < 40; i++) {
    want.push_back(fmt::format("/p/{:02d}", i));
    ASSERT_TRUE(b.Put(ctx_, want.back(), std::string(20, 'a')).ok());
  }
  server_->PausePages(true);
  base::Result<RangeResult> read;
  base::Task reader([&] { read = b.Get(ctx_, "/p/", {WithPrefix()}); });
  ASSERT_TRUE(server_->WaitHeld(1, 10s));  // the first page is read, the second waits
  ASSERT_TRUE(b.Put(ctx_, "/p/01", "new").ok());
  ASSERT_TRUE(b.Delete(ctx_, "/p/02").ok());
  ASSERT_TRUE(b.Delete(ctx_, "/p/30").ok());
  server_->PausePages(false);
  server_->Release();
  reader.Join();

  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_GT(Requests(kvstore::opGetRange).size(), 3u);
  std::erase(want, "/p/02");
  std::erase(want, "/p/30");
  EXPECT_EQ(Keys(*read), want);
  EXPECT_EQ(read->Kvs.at(1).Value, "new");
  EXPECT_EQ(read->Generation, server_->Generation());
}

TEST_F(Backend, ConditionalWritesAndMissingKeys) {
  Open();
  logging::CaptureLogs cap;
  auto& b = *backend_;
  ASSERT_TRUE(b.Put(ctx_, "/k", "v", {WithCreate()}).ok());
  EXPECT_EQ(CodeOf(b.Put(ctx_, "/k", "w", {WithCreate()})), tqserr::ErrExists);
  auto cur = b.Get(ctx_, "/k");
  ASSERT_TRUE(cur.has_value());
  const uint64_t gen = cur->Kvs.at(0).Generation;
  EXPECT_EQ(CodeOf(b.Put(ctx_, "/k", "w", {WithItemGeneration(gen + 100)})), tqserr::ErrMDSKVStoreGenOutdated);
  EXPECT_TRUE(b.Put(ctx_, "/k", "w", {WithItemGeneration(gen)}).ok());

  double deletes = KVRequests("delete", "tqs error 8: not found");
  double gets = KVRequests("get", "tqs error 8: not found");
  base::Error del = b.Delete(ctx_, "/missing");
  EXPECT_EQ(CodeOf(del), tqserr::ErrNotFound);
  EXPECT_EQ(del.As<Error>(), nullptr);
  ASSERT_TRUE(b.Get(ctx_, "/missing").has_value());
  EXPECT_EQ(KVRequests("delete", "tqs error 8: not found"), deletes + 1);
  EXPECT_EQ(KVRequests("get", "tqs error 8: not found"), gets + 1);

  auto failed = WithMsg(cap, "Delete failed", "fendrake_kv_backend");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["key"], "/missing");
  EXPECT_EQ(failed[0]["error"], "tqs error 8: not found");
  EXPECT_EQ(WithMsg(cap, "Put failed").size(), 2u);
  EXPECT_TRUE(WithMsg(cap, "Get failed").empty());
}

// Codes after which the client must be made anew come back as a key-value error that says so,
// with the storage error's text; every other error comes back as it is.
TEST_F(Backend, RestartRule) {
  Open();
  auto& b = *backend_;
  struct Case {
    uint32_t code;
    bool restart;
  };
  for (const Case c : {Case{tqserr::ErrNet, true}, Case{tqserr::ErrNetAbort, true},
                       Case{tqserr::ErrAuthTimeout, true}, Case{tqserr::ErrMDSNotMaster, true},
                       Case{tqserr::ErrUnavail, false}, Case{tqserr::ErrProtocol, false},
                       Case{tqserr::ErrMDSKVStoreGenOutdated, false}}) {
    SCOPED_TRACE(c.code);
    double before = KVRequests("put", tqserr::New(c.code).text());
    server_->InjectError(On(kvstore::opPut), c.code, 1);
    base::Error err = b.Put(ctx_, "/r", "v");
    EXPECT_EQ(KVRequests("put", tqserr::New(c.code).text()), before + 1);
    const auto* kverr = err.As<Error>();
    if (c.restart) {
      ASSERT_NE(kverr, nullptr) << err.text();
      EXPECT_TRUE(kverr->NeedsRestart());
      EXPECT_EQ(CodeOf(kverr->OriginalError()), c.code);
      EXPECT_EQ(err.text(), tqserr::New(c.code).text());
    } else {
      EXPECT_EQ(kverr, nullptr);
      EXPECT_EQ(CodeOf(err), c.code);
    }
  }
  server_->InjectError(On(kvstore::opGetRange), tqserr::ErrNet, 1);
  auto r = b.Get(ctx_, "/r/", {WithPrefix()});
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<Error>(), nullptr);
  EXPECT_TRUE(r.error().As<Error>()->NeedsRestart());

  // The context's own error passes unchanged.
  server_->Hold(On(kvstore::opGet));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<RangeResult> c;
  base::Task reader([&, ctx = ctx] { c = b.Get(ctx, "/r"); });
  ASSERT_TRUE(server_->WaitHeld(1, 10s));
  cancel();
  reader.Join();
  server_->Unhold();
  server_->Release();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(base::Canceled()));
  EXPECT_EQ(c.error().As<Error>(), nullptr);
}

TEST_F(Backend, BatchesGoInOneRequest) {
  Open();
  logging::CaptureLogs cap;
  auto& b = *backend_;
  KVOption expireOnMasterChange = [](KVOperation& o) { o.ExpireOnMasterChange = true; };
  std::vector<KeyValue> kvs = {
      {77, "/m/a", "1", 0s, {WithCreate()}},  // sent with item generation 1 whatever its own
      {0, "/m/b", "2", 30s, {}},
      {0, "/m/c", "3", 0s, {expireOnMasterChange}},
  };
  double puts = KVRequests("put", "ok");
  ASSERT_TRUE(client::PutMultiple(ctx_, b, kvs).ok());
  EXPECT_EQ(KVRequests("put", "ok"), puts + 1);
  auto puts_sent = Requests(kvstore::opPut);
  ASSERT_EQ(puts_sent.size(), 1u);
  EXPECT_EQ(puts_sent[0].items, 3u);
  EXPECT_EQ(puts_sent[0].item_generation, 1u);
  auto got = b.Get(ctx_, "/m/", {WithPrefix()});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(Keys(*got), (std::vector<std::string>{"/m/a", "/m/b", "/m/c"}));
  EXPECT_EQ(got->Kvs[1].TTL, 30s);
  EXPECT_NE(server_->Dump().find("key=\"/m/c\" gen=" + std::to_string(got->Kvs[2].Generation) + " ttl=0 flags=2"),
            std::string::npos)
      << server_->Dump();

  // The same batch again: the create-only item exists, so nothing is written.
  base::Error err = client::PutMultiple(ctx_, b, kvs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<Error>(), nullptr);
  auto failed = WithMsg(cap, "Put multiple keys failed", "fendrake_kv_backend");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["keys"], nlohmann::json::parse(R"(["/m/a","/m/b","/m/c"])"));
  auto same = b.Get(ctx_, "/m/", {WithPrefix()});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Kvs[0].Generation, got->Kvs[0].Generation);

  // A batch larger than the largest message is refused unchanged, without restart flag, and
  // nothing is sent.
  server_->ClearLog();
  double tooBig = KVRequests("put", kvstore::ErrMsgTooBig().text());
  err = client::PutMultiple(ctx_, b, {{0, "/m/big", std::string(1u << 20, 'x'), 0s, {}}});
  EXPECT_TRUE(err.Is(kvstore::ErrMsgTooBig())) << err.text();
  EXPECT_EQ(KVRequests("put", kvstore::ErrMsgTooBig().text()), tooBig + 1);
  EXPECT_TRUE(Requests(kvstore::opPut).empty());
  EXPECT_EQ(WithMsg(cap, "Put multiple keys failed").size(), 2u);

  ASSERT_TRUE(b.DeleteMultiple(ctx_, {{0, "/m/a", "", 0s, {}}, {0, "/m/b", "", 0s, {}}}).ok());
  auto left = b.Get(ctx_, "/m/", {WithPrefix()});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(Keys(*left), std::vector<std::string>{"/m/c"});
}

// A batch carries each item's generation as its condition and is written whole or not at all;
// the generations the service gave come back. A batch whose caller gave up while the service
// still held it, and which the service carries out after a later write, fails as a whole there.
TEST_F(Backend, BatchesAreConditionedPerItem) {
  Open();
  auto& b = *backend_;
  ASSERT_TRUE(b.Put(ctx_, "/c/state", "v0").ok());
  const uint64_t g0 = b.Get(ctx_, "/c/state")->Kvs.at(0).Generation;

  auto stale = b.PutMultiple(ctx_, {{0, "/c/inbox/x", "req", 0s, {}}, {g0 + 100, "/c/state", "v1", 0s, {}}});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(CodeOf(stale.error()), tqserr::ErrMDSKVStoreGenOutdated);
  EXPECT_TRUE(b.Get(ctx_, "/c/inbox/x")->Kvs.empty());
  EXPECT_EQ(Requests(kvstore::opPut).back().items, 2u);

  // Given up after it was sent; carried out after the next write.
  server_->InjectDelay(On(kvstore::opPut, "/c/inbox/late"), 2000ms, 1);
  server_->Hold(On(kvstore::opPut, "/c/inbox/late"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::vector<uint64_t>> late;
  base::Task writer([&, ctx = ctx] {
    late = b.PutMultiple(ctx, {{0, "/c/inbox/late", "req", 0s, {}}, {g0, "/c/state", "late", 0s, {}}});
  });
  ASSERT_TRUE(server_->WaitRequest(On(kvstore::opPut, "/c/inbox/late"), 10s).has_value());
  cancel();
  writer.Join();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::Canceled()));

  auto next = b.PutMultiple(ctx_, {{0, "/c/inbox/next", "req", 0s, {}}, {g0, "/c/state", "next", 0s, {}}});
  ASSERT_TRUE(next.has_value()) << next.error().text();
  ASSERT_EQ(next->size(), 2u);
  auto state = b.Get(ctx_, "/c/state");
  ASSERT_EQ(state->Kvs.size(), 1u);
  EXPECT_EQ((*next)[1], state->Kvs[0].Generation);

  ASSERT_TRUE(server_->WaitHeld(1, 10s));  // the late batch has been carried out now
  server_->Unhold();
  server_->Release();
  std::vector<int64_t> answers;
  for (const auto& e : Requests(kvstore::opPut)) {
    if (e.key == "/c/inbox/late") answers.push_back(e.status);
  }
  EXPECT_EQ(answers, std::vector<int64_t>{tqserr::ErrMDSKVStoreGenOutdated});
  EXPECT_EQ(b.Get(ctx_, "/c/state")->Kvs.at(0).Value, "next");
  EXPECT_TRUE(b.Get(ctx_, "/c/inbox/late")->Kvs.empty());
}

// An operation whose context has already ended fails with the context's own error and sends
// nothing: the store keeps what it had and its request log shows no request.
TEST_F(Backend, EndedContextSendsNothing) {
  Open();
  auto& b = *backend_;
  ASSERT_TRUE(b.Put(ctx_, "/e/k", "kept").ok());
  server_->ClearLog();
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [expired, stop] = base::WithTimeout(base::Context::Background(), base::Duration(0));
  const std::vector<KeyValue> batch = {{0, "/e/k", "new", 0s, {}}, {0, "/e/other", "new", 0s, {}}};
  struct Case {
    const char* name;
    std::function<base::Error(const base::Context&)> call;
  };
  const Case cases[] = {
      {"Put", [&](const base::Context& c) { return b.Put(c, "/e/k", "new"); }},
      {"Put create", [&](const base::Context& c) { return b.Put(c, "/e/new", "new", {WithCreate()}); }},
      {"PutMultiple", [&](const base::Context& c) { return client::PutMultiple(c, b, batch); }},
      {"Delete", [&](const base::Context& c) { return b.Delete(c, "/e/k"); }},
      {"DeleteMultiple", [&](const base::Context& c) { return b.DeleteMultiple(c, batch); }},
      {"Get", [&](const base::Context& c) {
         auto r = b.Get(c, "/e/k");
         return r.has_value() ? base::NewError("read") : r.error();
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [ctx, want] : {std::pair{cancelled, base::Canceled()}, std::pair{expired, base::DeadlineExceeded()}}) {
      SCOPED_TRACE(std::string(c.name) + ": " + want.text());
      base::Error err = c.call(ctx);
      EXPECT_TRUE(err.Is(want)) << err.text();
      EXPECT_EQ(err.As<Error>(), nullptr);
    }
  }
  stop();
  for (const auto& r : server_->RequestLog()) ADD_FAILURE() << mds::FormatLogEntry(r);
  auto left = b.Get(ctx_, "/e/", {WithPrefix()});
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(Keys(*left), std::vector<std::string>{"/e/k"});
  EXPECT_EQ(left->Kvs[0].Value, "kept");
}

// A batch is measured as PutMultiple measures it: one of exactly the limit is written, one byte
// more is refused without anything sent. The limit is the MDS connection's, also after Close.
TEST_F(Backend, MeasuredBatchesAreTheOnesSent) {
  ft::WriteCluster(cluster_, {server_->Address(1), server_->Address(2)}, "max_msg_size = 512\n");
  Open();
  auto& b = *backend_;
  std::vector<KeyValue> kvs = {{0, "/s/a", "", 0s, {}}, {0, "/s/b", "", 0s, {}}};
  const BatchSize bare = b.MeasureBatch(kvs);
  ASSERT_EQ(bare.Limit, 512u);
  kvs[1].Value.assign(bare.Limit - bare.Size, 'v');
  EXPECT_EQ(b.MeasureBatch(kvs).Size, 512u);
  EXPECT_TRUE(b.MeasureBatch(kvs).Fits());
  EXPECT_TRUE(client::PutMultiple(ctx_, b, kvs).ok());
  kvs[1].Value += "v";
  EXPECT_FALSE(b.MeasureBatch(kvs).Fits());
  server_->ClearLog();
  EXPECT_TRUE(client::PutMultiple(ctx_, b, kvs).Is(kvstore::ErrMsgTooBig()));
  EXPECT_TRUE(Requests(kvstore::opPut).empty());
  b.Close();
  EXPECT_EQ(b.MeasureBatch(kvs).Limit, 512u);
}

TEST_F(Backend, NodeIdentityAndSettings) {
  Open();
  EXPECT_EQ(backend_->GetNodeId(), "000000000000001a");
  EXPECT_EQ(backend_->GetNodeAddress(), "127.0.0.1");
  config::Backend c = backend_->Config();
  ASSERT_TRUE(c.FendrakeKV.has_value());
  EXPECT_EQ(*c.FendrakeKV, Settings());
  EXPECT_FALSE(c.Etcdv3.has_value());
  EXPECT_FALSE(c.Fake);
}

TEST_F(Backend, ConstructionFailures) {
  logging::CaptureLogs cap;
  auto open = [&](const config::FendrakeKVConfig& s) {
    auto b = New(ctx_, s);
    return b.has_value() ? std::string("ok") : b.error().text();
  };
  auto withEndpoint = [&](const std::string& endpoint) {
    auto s = Settings();
    s.Endpoint = endpoint;
    return s;
  };
  // A cluster file that the library cannot read is a configuration error that names the file
  // and why; a file that reads but that the library refuses is not.
  const std::string clusters = ft::TestRoot() + "/etc/fendrake/clusters";
  ft::WriteFile("/etc/fendrake/clusters/a-directory/x", "");
  ft::WriteFile("/etc/fendrake/clusters/malformed", "mds = nowhere\n");
  const struct {
    std::string cluster;
    std::string err;
    bool config;
  } clusterCases[] = {
      {"no-such-cluster",
       "can't initialize MDS client: -2: cluster \"no-such-cluster\": open " + clusters +
           "/no-such-cluster: no such file or directory",
       true},
      {"a-directory",
       "can't initialize MDS client: -21: cluster \"a-directory\": read " + clusters + "/a-directory: is a directory",
       true},
      {"../x", "can't initialize MDS client: -22: cluster \"../x\" is not the name of a file in " + clusters, true},
      {"..", "can't initialize MDS client: -21: cluster \"..\" is not the name of a file in " + clusters, true},
      {"malformed", "can't initialize MDS client: -22", false},
  };
  Deps deps;
  deps.clustersDir = clusters;
  for (const auto& c : clusterCases) {
    SCOPED_TRACE(c.cluster);
    auto s = Settings();
    s.ClusterName = c.cluster;
    auto b = New(ctx_, s, deps);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), c.err);
    EXPECT_EQ(b.error().As<ConfigError>() != nullptr, c.config);
  }
  EXPECT_EQ(WithMsg(cap, "failed to create new RPC engine").size(), std::size(clusterCases));
  EXPECT_EQ(open(withEndpoint("not an address")).rfind("can't parse network address: ", 0), 0u);
  EXPECT_EQ(WithMsg(cap, "failed to set target MDS").size(), 1u);
  EXPECT_EQ(open(Settings()), "ok");  // no endpoint: no target is set
  EXPECT_TRUE(WithMsg(cap, "set target MDS address").empty());

  EXPECT_EQ(open(withEndpoint(server_->Address(1))), "ok");
  auto target = WithMsg(cap, "set target MDS address", "fendrake_kv_backend");
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0]["target_mds_address"], server_->Address(1));
  EXPECT_EQ(target[0]["level"], "debug");

  ASSERT_EQ(unlink((ft::TestRoot() + "/etc/fendrake/host_id").c_str()), 0);
  EXPECT_EQ(open(Settings()), "fendrake backend: failed to load node identifier");
  EXPECT_EQ(WithMsg(cap, "failed to load node identifier").size(), 1u);
}

// With a fixed endpoint at a server that is not the master, strictly-master requests fail with
// ErrMDSNotMaster, and the caller is told to make a new client.
TEST_F(Backend, RequestAtANonMasterTarget) {
  auto s = Settings();
  s.Endpoint = server_->Address(2);
  Open(s);
  base::Error err = backend_->Put(ctx_, "/k", "v");
  ASSERT_NE(err.As<Error>(), nullptr) << err.text();
  EXPECT_TRUE(err.As<Error>()->NeedsRestart());
  EXPECT_EQ(CodeOf(err.As<Error>()->OriginalError()), tqserr::ErrMDSNotMaster);
}

// After Close every call fails with one clear error, with and without the grace period.
TEST_F(Backend, CallsAfterCloseFail) {
  for (const bool grace : {false, true}) {
    SCOPED_TRACE(grace ? "with grace period" : "without grace period");
    auto s = Settings();
    if (grace) s.MasterChangeEventDelay = 20;
    Open(s);
    auto& b = *backend_;
    ASSERT_TRUE(b.Put(ctx_, "/k", "v").ok());
    auto member = b.NewMemberWatcher(ctx_);
    ASSERT_TRUE(member->Watch().ok());
    ASSERT_TRUE(member->Chan().Recv().has_value());
    b.Close();
    b.Close();  // again: nothing
    const base::Error& closed = ClientClosed();
    EXPECT_TRUE(b.Get(ctx_, "/k").error().Is(closed));
    EXPECT_TRUE(b.Put(ctx_, "/k", "w").Is(closed));
    EXPECT_TRUE(b.Delete(ctx_, "/k").Is(closed));
    EXPECT_TRUE(client::PutMultiple(ctx_, b, {KeyValue{0, "/k", "w", {}, {}}}).Is(closed));
    EXPECT_TRUE(b.DeleteMultiple(ctx_, {KeyValue{0, "/k", "", {}, {}}}).Is(closed));
    EXPECT_TRUE(b.ClusterStatus(ctx_).error().Is(closed));
    EXPECT_TRUE(b.NewKeepalive(ctx_, "/k", 30s).error().Is(closed));
    EXPECT_TRUE(b.NewWatcher(ctx_)->GetAndWatch("/k").error().Is(closed));
    auto late = b.NewWatcher(ctx_)->Watch("/k").TryRecv();
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->Error.Is(closed));
    EXPECT_TRUE(b.NewMemberWatcher(ctx_)->Watch().Is(closed));
    EXPECT_EQ(b.GetNodeAddress(), "");
    EXPECT_EQ(b.GetNodeId(), kLocalNode);
    auto ended = member->Error().Recv();  // the running member watch ends with an error
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(!ended->ok());
    member->Close();
    backend_.reset();
  }
}

// Requests that run while another task closes the backend end with a result or an error, never
// with a crash.
TEST_F(Backend, RequestsDuringClose) {
  Open();
  std::atomic<bool> stop{false};
  std::vector<base::Task> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      while (!stop.load()) {
        (void)backend_->Put(ctx_, "/k" + std::to_string(i), "v");  // any outcome will do
        (void)backend_->Get(ctx_, "/k", {WithPrefix()});
        (void)backend_->GetNodeAddress();
      }
    });
  }
  while (server_->RequestLog().size() < 30) std::this_thread::yield();
  backend_->Close();
  stop = true;
  for (auto& t : callers) t.Join();
  EXPECT_TRUE(backend_->Put(ctx_, "/k", "v").Is(ClientClosed()));
}

TEST_F(Backend, MembershipWithoutGracePeriod) {
  Open();
  EXPECT_TRUE(server_->RequestLog().empty());  // New itself sends nothing
  auto status = backend_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->LeaderId, kOtherNode);

  auto w = backend_->NewMemberWatcher(ctx_);
  ASSERT_TRUE(w->Watch().ok());
  auto first = w->Chan().Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Describe(*first), "epoch 1: " + kLocalNode + "@" + server_->Address(2) +
                                  "/MemberStatusFollower " + kOtherNode + "@" + server_->Address(1) +
                                  "/MemberStatusLeader");
  ASSERT_EQ(server_->SetMaster(2), "");
  // The master record, then the records of the endpoints may change; wait for the new leader.
  std::string leader;
  MemberEvent e;
  while (leader != kLocalNode) {
    auto next = w->Chan().Recv();
    ASSERT_TRUE(next.has_value());
    e = *next;
    leader = e.GetLeader() ? e.GetLeader()->NodeId : "";
  }
  EXPECT_EQ(e.Epoch, 2);
  status = backend_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, kLocalNode);
  w->Close();
}

// The default grace period (20 s) holds the move of the master to the local node back.
TEST_F(Backend, GracePeriodOfTheSettings) {
  logging::CaptureLogs cap;
  base::FakeClock clock;
  auto s = Settings();
  s.MasterChangeEventDelay.reset();
  Deps deps;
  deps.clock = &clock;
  Open(s, deps);
  EXPECT_FALSE(Requests(kvstore::opGetRange).empty());  // New read the membership once

  auto w = backend_->NewMemberWatcher(ctx_);
  ASSERT_TRUE(w->Watch().ok());
  auto first = w->Chan().Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->GetLeader()->NodeId, kOtherNode);
  auto status = backend_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, kOtherNode);

  ASSERT_EQ(server_->SetMaster(2), "");
  ASSERT_TRUE(cap.WaitForMsg("start grace period"));
  EXPECT_EQ(WithMsg(cap, "start grace period")[0]["grace_period"], "20s");
  status = backend_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, kOtherNode);

  clock.Advance(20 * base::Second);
  std::string leader;
  while (leader != kLocalNode) {
    auto next = w->Chan().Recv();
    ASSERT_TRUE(next.has_value());
    leader = next->GetLeader() ? next->GetLeader()->NodeId : "";
  }
  status = backend_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, kLocalNode);
  w->Close();
}

// The programs' way: Register, then the factory makes the backend from the local settings.
TEST_F(Backend, FactoryMakesItFromTheLocalSettings) {
  __atomic_store_n(&__tqs_profiler_enabled, 1, __ATOMIC_RELAXED);
  Register();
  EXPECT_EQ(__atomic_load_n(&__tqs_profiler_enabled, __ATOMIC_RELAXED), 0);

  auto local = quorix::config::local::New(cluster_);
  local.Backend->FendrakeKV->DisableTqsLogHandler = true;
  local.Backend->FendrakeKV->SetMasterChangeEventDelay(0);
  const std::string path = ft::TestRoot() + "/quorix.json";
  ASSERT_TRUE(local.Save(path).ok());
  auto loaded = quorix::config::local::NewFromFile(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();

  auto c = client::NewFromConfig(ctx_, *loaded->Backend);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_NE(dynamic_cast<Fendrake*>(c->get()), nullptr);
  EXPECT_NE(AsMultipleOps(c->get()), nullptr);
  EXPECT_TRUE((*c)->Put(ctx_, "/f", "v").ok());
  (*c)->Close();

  auto bad = *loaded->Backend;
  bad.FendrakeKV->ClusterName = "no-such-cluster";
  auto failed = client::NewFromConfig(ctx_, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text().rfind("can't initialize MDS client: ", 0), 0u);
}

// The first backend that does not disable the bridge starts it; later ones change nothing.
TEST_F(Backend, FirstBackendWithTheBridgeDecidesItsLevel) {
  unsetenv("QUORIX_FENDRAKE_LOG_LEVEL");
  logContext bridge;
  Deps deps;
  deps.logs = &bridge;
  __atomic_store_n(&__tqs_log_level, 2, __ATOMIC_RELAXED);
  auto s = Settings();
  s.TqsLogLevel = 5;
  auto first = New(ctx_, s, deps);  // DisableTqsLogHandler is set
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(__atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED), 2);
  s.DisableTqsLogHandler = false;
  auto second = New(ctx_, s, deps);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(__atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED), 5);
  s.TqsLogLevel = 4;
  auto third = New(ctx_, s, deps);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(__atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED), 5);
  (*first)->Close();
  (*second)->Close();
  (*third)->Close();
  __atomic_store_n(&__tqs_log_level, 2, __ATOMIC_RELAXED);
}

}  // namespace
}  // namespace quorix::keyvalue::fendrake_kv
