// The key watcher and the keep-alive against the in-process MDS stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/keyvalue/backend/fendrake-kv/test_fixture.h"
#include "pkg/base/task.h"
#include "pkg/logging/capture.h"

namespace quorix::keyvalue::fendrake_kv {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

std::string Describe(const std::optional<KeyWatchEvent>& ev) {
  if (!ev.has_value()) return "<none>";
  std::string s(String(ev->Type));
  if (ev->KV) {
    s += " " + ev->KV->Key + "=" + ev->KV->Value;
    if (ev->KV->TTL != base::Duration::zero()) s += " ttl=" + std::to_string(ev->KV->TTL / base::Second);
  }
  if (ev->Error) s += " error=" + ev->Error.text();
  return s;
}

TEST(EventType, FromItemFlags) {
  EXPECT_EQ(eventType(0), KeyPut);
  EXPECT_EQ(eventType(kvstore::ExpireOnMasterChange), KeyPut);
  EXPECT_EQ(eventType(kvstore::Deleted), KeyDeleted);
  EXPECT_EQ(eventType(kvstore::Expired), KeyExpired);
  EXPECT_EQ(eventType(kvstore::Expired | kvstore::Deleted), KeyExpired);
}

using KeyWatcher = BackendTest;

TEST_F(KeyWatcher, DeliversChangesAfterTheRead) {
  Open();
  auto& b = *backend_;
  ASSERT_TRUE(b.Put(ctx_, "/w/a", "1").ok());
  double gets = KVRequests("get", "ok");
  double watches = KVRequests("watch", "ok");
  auto w = b.NewWatcher(ctx_);
  auto started = w->GetAndWatch("/w/", {WithPrefix()});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(KVRequests("get", "ok"), gets + 1);
  EXPECT_EQ(KVRequests("watch", "ok"), watches + 1);
  ASSERT_EQ(started->Range.Kvs.size(), 1u);
  EXPECT_EQ(started->Range.Kvs[0].Key, "/w/a");
  auto& events = started->Events;

  ASSERT_TRUE(b.Put(ctx_, "/w/b", "2", {WithTTL(30s)}).ok());
  auto put = events.Recv();
  EXPECT_EQ(Describe(put), "KeyPut /w/b=2 ttl=30");
  auto got = b.Get(ctx_, "/w/b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(put->KV->Generation, got->Kvs.at(0).Generation);

  ASSERT_TRUE(b.Delete(ctx_, "/w/b").ok());
  EXPECT_EQ(Describe(events.Recv()), "KeyDeleted /w/b=2 ttl=30");
  ASSERT_TRUE(b.Put(ctx_, "/w/c", "3").ok());
  EXPECT_EQ(Describe(events.Recv()), "KeyPut /w/c=3");
  ASSERT_EQ(server_->ExpireKey("/w/c"), "");
  EXPECT_EQ(Describe(events.Recv()), "KeyExpired /w/c=3");
  w->Close();
  EXPECT_FALSE(events.TryRecv().has_value());
}

TEST_F(KeyWatcher, WholeStoreAndMissingKeys) {
  Open();
  logging::CaptureLogs cap;
  auto& b = *backend_;
  auto all = b.NewWatcher(ctx_);
  auto events = all->Watch("", {WithPrefix()});
  ASSERT_TRUE(WaitForRecord(cap, "start", "fendrake_kv_watcher"));
  auto start = WithMsg(cap, "start", "fendrake_kv_watcher");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["key"], "<all>");

  double notFound = KVRequests("get", "tqs error 8: not found");
  auto one = b.NewWatcher(ctx_);
  auto started = one->GetAndWatch("/later");
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(started->Range.Generation, 0u);
  EXPECT_TRUE(started->Range.Kvs.empty());
  EXPECT_EQ(KVRequests("get", "tqs error 8: not found"), notFound + 1);

  ASSERT_TRUE(b.Put(ctx_, "/later", "x").ok());
  EXPECT_EQ(Describe(started->Events.Recv()), "KeyPut /later=x");
  EXPECT_EQ(Describe(events.Recv()), "KeyPut /later=x");
  one->Close();
  all->Close();
}

TEST_F(KeyWatcher, FailuresOfTheReadAndOfTheWatch) {
  Open();
  logging::CaptureLogs cap;
  auto& b = *backend_;

  // A failed read of GetAndWatch is returned by the restart rule, and nothing is watched.
  server_->InjectError(On(kvstore::opGet, "/k"), tqserr::ErrNet, 1);
  auto w1 = b.NewWatcher(ctx_);
  auto r = w1->GetAndWatch("/k");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<Error>(), nullptr);
  EXPECT_TRUE(r.error().As<Error>()->NeedsRestart());
  auto failed = WithMsg(cap, "GetAndWatch failed", "fendrake_kv_watcher");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["key"], "/k");

  // The first read of Watch fails: one WatchError with the storage error itself, then nothing;
  // the queue stays open.
  server_->InjectError(On(kvstore::opGetRange, "/k"), tqserr::ErrNet, 1);
  auto w2 = b.NewWatcher(ctx_);
  auto events = w2->Watch("/k");
  auto ev = events.Recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, WatchError);
  EXPECT_FALSE(ev->KV.has_value());
  EXPECT_EQ(CodeOf(ev->Error), tqserr::ErrNet);
  ASSERT_TRUE(WaitForRecord(cap, "stop", "fendrake_kv_watcher"));
  bool closed = true;
  EXPECT_FALSE(events.TryRecv(&closed).has_value());
  EXPECT_FALSE(closed);
  w2->Close();

  // A failed request of a running watch is logged and tried again.
  server_->InjectError(On(kvstore::opWatchRange, "/r"), tqserr::ErrNet, 1);
  auto w3 = b.NewWatcher(ctx_);
  auto running = w3->Watch("/r");
  ASSERT_TRUE(cap.WaitForMsg("error in key watcher"));
  ASSERT_TRUE(b.Put(ctx_, "/r", "v").ok());
  EXPECT_EQ(Describe(running.Recv()), "KeyPut /r=v");
  w3->Close();
}

TEST_F(KeyWatcher, CloseGivesWayToAnUntakenEvent) {
  Open();
  logging::CaptureLogs cap;
  auto w = backend_->NewWatcher(ctx_);
  auto events = w->Watch("/c");
  ASSERT_TRUE(backend_->Put(ctx_, "/c", "v").ok());
  ASSERT_TRUE(cap.WaitForMsg("watcher event"));
  w->Close();
  EXPECT_FALSE(events.TryRecv().has_value());
}

TEST_F(KeyWatcher, ClosingTheBackendEndsTheWatchWithOneError) {
  Open();
  auto w = backend_->NewWatcher(ctx_);
  auto events = w->Watch("/c");
  base::Task closer([&] { backend_->Close(); });
  EXPECT_EQ(Describe(events.Recv()), "WatchError error=received empty response from the watch channel");
  closer.Join();
  EXPECT_FALSE(events.TryRecv().has_value());
  w->Close();
}

// A watcher may outlive the backend: it keeps what it uses, and its Close and destruction after
// the backend's are harmless.
TEST_F(KeyWatcher, AWatcherOutlivesTheBackend) {
  Open();
  auto w = backend_->NewWatcher(ctx_);
  auto events = w->Watch("/c");
  backend_->Close();
  backend_.reset();
  EXPECT_EQ(Describe(events.Recv()), "WatchError error=received empty response from the watch channel");
  w->Close();
  w.reset();
}

// Concurrent Close calls of one watcher (and of the backend under it) all return after the task.
TEST_F(KeyWatcher, ConcurrentClosesJoinTheTaskOnce) {
  Open();
  for (int round = 0; round < 20; ++round) {
    auto w = backend_->NewWatcher(ctx_);
    auto events = w->Watch("/c");
    std::vector<base::Task> closers;
    for (int i = 0; i < 3; ++i) closers.emplace_back([&] { w->Close(); });
    for (auto& t : closers) t.Join();
  }
}

// ---- keep-alive ---------------------------------------------------------------------------

class Keepalives : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    Deps deps;
    deps.clock = &clock_;
    Open(Settings(), deps);
  }
  // Moves the clock to just before the next refresh, then onto it; gives the refresh request.
  mds::RequestLogEntry Refresh(base::Duration period) {
    server_->ClearLog();
    EXPECT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(period - base::Nanosecond);
    EXPECT_TRUE(Requests(kvstore::opKeepAlive).empty());
    clock_.Advance(base::Nanosecond);
    auto r = server_->WaitRequest(On(kvstore::opKeepAlive), 10s);
    EXPECT_TRUE(r.has_value());
    return r.value_or(mds::RequestLogEntry{});
  }

  logging::CaptureLogs cap_;
  base::FakeClock clock_;
};

TEST_F(Keepalives, RefreshesEveryThirdOfTheTTL) {
  for (auto [ttl, period] : {std::pair{30 * base::Second, 10 * base::Second},
                             std::pair{2 * base::Nanosecond, base::Second}}) {
    SCOPED_TRACE(ttl.count());
    ASSERT_TRUE(backend_->Put(ctx_, "/ka", "v", {WithTTL(30s)}).ok());
    const uint64_t gen = backend_->Get(ctx_, "/ka")->Kvs.at(0).Generation;
    double gets = KVRequests("get", "ok");
    auto k = backend_->NewKeepalive(ctx_, "/ka", ttl);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_EQ(KVRequests("get", "ok"), gets + 1);
    for (int i = 0; i < 2; i++) {
      auto r = Refresh(period);
      EXPECT_EQ(r.key, "/ka");
      EXPECT_EQ(r.item_generation, gen);
      EXPECT_EQ(r.flags & kvstore::StrictlyMaster, 0u);
    }
    (*k)->Stop();
  }
}

// A TTL change keeps the key's value.
TEST_F(Keepalives, SetTTLKeepsTheValue) {
  ASSERT_TRUE(backend_->Put(ctx_, "/ka", "precious", {WithTTL(30s)}).ok());
  auto k = backend_->NewKeepalive(ctx_, "/ka", 30 * base::Second);
  ASSERT_TRUE(k.has_value());
  double puts = KVRequests("put", "ok");
  // The refresher takes the second change only after it has written the first one.
  ASSERT_TRUE((*k)->SetTTL(60 * base::Second).ok());
  ASSERT_TRUE((*k)->SetTTL(60 * base::Second).ok());
  auto got = backend_->Get(ctx_, "/ka");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Kvs.at(0).Value, "precious");
  EXPECT_EQ(got->Kvs.at(0).TTL, 60s);

  // The refreshes go on with the item generation of the last change. (The second change restarts
  // the period at a moment the test does not see, so the clock may have to go on once more.)
  server_->ClearLog();
  std::optional<mds::RequestLogEntry> r;
  for (int i = 0; i < 3 && !r.has_value(); i++) {
    clock_.Advance(10 * base::Second);
    r = server_->WaitRequest(On(kvstore::opKeepAlive), 1s);
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(KVRequests("put", "ok"), puts + 2);
  got = backend_->Get(ctx_, "/ka");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(r->item_generation, got->Kvs.at(0).Generation);
  (*k)->Stop();
}

TEST_F(Keepalives, Failures) {
  auto missing = backend_->NewKeepalive(ctx_, "/none", 30 * base::Second);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(CodeOf(missing.error()), tqserr::ErrNotFound);

  // The key was written meanwhile: the refresh with the old generation is refused; the error is
  // reported once and the refresher ends.
  ASSERT_TRUE(backend_->Put(ctx_, "/ka", "v", {WithTTL(30s)}).ok());
  auto k = backend_->NewKeepalive(ctx_, "/ka", 30 * base::Second);
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(backend_->Put(ctx_, "/ka", "w", {WithTTL(30s)}).ok());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Second);
  auto err = (*k)->Error().Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(CodeOf(*err), tqserr::ErrMDSKVStoreGenOutdated);
  EXPECT_EQ(WithMsg(cap_, "failed to update TTL", "fendrake_kv_keepalive").size(), 1u);
  EXPECT_TRUE((*k)->SetTTL(60 * base::Second).ok());  // returns at once
  (*k)->Stop();

  // A restart-class failure comes as a key-value error that says so.
  auto k2 = backend_->NewKeepalive(ctx_, "/ka", 30 * base::Second);
  ASSERT_TRUE(k2.has_value());
  server_->InjectError(On(kvstore::opKeepAlive), tqserr::ErrNet, 1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Second);
  auto err2 = (*k2)->Error().Recv();
  ASSERT_TRUE(err2.has_value());
  ASSERT_NE(err2->As<Error>(), nullptr);
  EXPECT_TRUE(err2->As<Error>()->NeedsRestart());
  (*k2)->Stop();
}

// A keep-alive that outlives the backend keeps what it uses: its next refresh fails cleanly
// (the MDS client is closed) and the error is reported once.
TEST_F(Keepalives, ARefreshAfterTheBackendsCloseFailsCleanly) {
  ASSERT_TRUE(backend_->Put(ctx_, "/ka", "v", {WithTTL(30s)}).ok());
  auto k = backend_->NewKeepalive(ctx_, "/ka", 30 * base::Second);
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  backend_->Close();
  backend_.reset();
  clock_.Advance(10 * base::Second);
  auto err = (*k)->Error().Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(CodeOf(*err), tqserr::ErrUnavail);
  (*k)->Stop();
  (*k)->Stop();
}

}  // namespace
}  // namespace quorix::keyvalue::fendrake_kv
