/*
 * Checks the client helpers: the rule order of NewFromConfig and its factory registry, PutMultiple
 * and PutMultipleGenerations against a recording batch client, a plain Interface with no batch
 * writes and the in-memory backend, and the probe loop's back-off under a fake clock. The doubles
 * override single calls of the in-memory fake::Client or forward to one, so each test sees exactly
 * the calls a helper made. GatedRun runs the probe loop on its own task and takes every probe
 * through a channel, so the test can check the clock's timers between steps.
 */
#include "pkg/keyvalue/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <tuple>

#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fake/fake.h"

namespace quorix::keyvalue::client {
namespace {

using base::Millisecond;
using base::Second;

TEST(NewFromConfig, RulesInOrder) {
  base::Context ctx;
  // Every backend kind is set here, so only the first rule can decide the result.
  config::Backend both = config::NewFendrakeKVBackend("c");
  both.Etcdv3 = config::Etcdv3Config{{"a:1"}, "n"};
  both.Fake = true;
  auto r = NewFromConfig(ctx, both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "etcdv3 backend is not supported for now");

  r = NewFromConfig(ctx, config::Backend{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown storage backend");

  config::Backend fakeOnly;
  fakeOnly.Fake = true;
  r = NewFromConfig(ctx, fakeOnly);
  ASSERT_TRUE(r);
  // The concrete type is checked to confirm that the Fake rule built an in-memory client.
  EXPECT_NE(dynamic_cast<fake::Client*>(r->get()), nullptr);
  EXPECT_TRUE((*r)->Config().Fake);
}

TEST(NewFromConfig, StorageClusterSettingsGoToTheRegisteredBackend) {
  base::Context ctx;
  // A non-default setting, so the comparison of what the factory saw cannot pass on default values
  // alone.
  config::Backend settings = config::NewFendrakeKVBackend("c1", {[](config::FendrakeKVConfig& c) {
    c.SetMasterChangeEventDelay(0);
  }});
  settings.Fake = true;  // storage-cluster settings come first

  // Registering nullptr leaves an empty std::function, which NewFromConfig treats as no backend at
  // all.
  RegisterFendrakeBackend(nullptr);
  auto r = NewFromConfig(ctx, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fendrake backend is not built into this program");

  const base::Error failure = base::NewError("fendrake backend: failed to load node identifier");
  std::shared_ptr<Interface> made = fake::NewClient();
  config::FendrakeKVConfig seen;
  bool fail = true;
  // The lambda captures this test's locals by reference; it is replaced with nullptr at the end so
  // the process-wide registry does not keep it after they are gone.
  RegisterFendrakeBackend([&](const base::Context&, const config::FendrakeKVConfig& s)
                              -> base::Result<std::shared_ptr<Interface>> {
    seen = s;
    if (fail) return base::Fail(failure);
    return made;
  });
  r = NewFromConfig(ctx, settings);
  ASSERT_FALSE(r);
  // Is(failure) shows the factory's error comes back unchanged rather than wrapped in a new
  // message.
  EXPECT_TRUE(r.error().Is(failure));
  EXPECT_EQ(seen, *settings.FendrakeKV);
  fail = false;
  r = NewFromConfig(ctx, settings);
  ASSERT_TRUE(r);
  // The very object the factory returned is handed out, not another client.
  EXPECT_EQ(r->get(), made.get());
  RegisterFendrakeBackend(nullptr);
}

// A client with batch writes that records its calls.
class BatchClient : public fake::Client {
 public:
  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context&, const std::vector<KeyValue>& kvs,
                                                  const Options& opts) override {
    // Each call overwrites keys and optionCount, so the checks always see the latest batch.
    ++calls;
    keys.clear();
    for (const auto& kv : kvs) keys.push_back(kv.Key);
    optionCount = opts.size();
    if (result) return base::Fail(result);
    // Every item reports generation 7, so the test can tell these generations from any read back
    // from a store.
    return std::vector<uint64_t>(kvs.size(), 7);
  }
  base::Error DeleteMultiple(const base::Context&, const std::vector<KeyValue>&,
                             const Options&) override {
    return base::NewError("unexpected");
  }
  base::Error Put(const base::Context&, std::string_view, std::string_view, const Options&) override {
    ++puts;
    return {};
  }
  BatchSize MeasureBatch(const std::vector<KeyValue>& kvs) override { return {kvs.size(), 1}; }

  int calls = 0;
  int puts = 0;
  std::vector<std::string> keys;
  // The sentinel 99 means a recorded 0 can only come from an empty options list.
  size_t optionCount = 99;
  base::Error result;
};

TEST(PutMultiple, UsesTheBatchInterfaceWhenThereIsOne) {
  base::Context ctx;
  BatchClient c;
  c.result = NewError(base::NewError("network failure"), true);
  // KeyValue fields in order: Generation, Key, Value, TTL, Ops; the second item has all three
  // kinds of option, yet the batch call must receive none.
  const std::vector<KeyValue> kvs{{0, "a", "1", {}, {}}, {4, "b", "2", Second, {WithCreate()}}};
  const base::Error err = PutMultiple(ctx, c, kvs);
  EXPECT_TRUE(err.Is(c.result));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.optionCount, 0u);
  EXPECT_EQ(c.puts, 0);
  c.result = {};
  auto generations = PutMultipleGenerations(ctx, c, kvs);
  ASSERT_TRUE(generations.has_value());
  EXPECT_EQ(*generations, (std::vector<uint64_t>{7, 7}));
  EXPECT_EQ(c.calls, 2);

  // The batch is measured by the client; without batch writes nothing limits it, nor does the
  // in-memory backend's batch.
  EXPECT_FALSE(MeasurePutMultiple(c, kvs).Fits());
  EXPECT_EQ(MeasurePutMultiple(c, kvs).Size, 2u);
  EXPECT_TRUE(MeasurePutMultiple(*fake::NewClient(), kvs).Fits());
  // The in-memory client has batch writes, so the check above goes through its own MeasureBatch,
  // which reports that the batch fits.
  EXPECT_NE(AsMultipleOps(fake::NewClient().get()), nullptr);
}

// A client without batch writes over an in-memory store, counting the writes asked of it.
class PutCounter : public Interface {
 public:
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const Options& opts) override {
    ++puts;
    // The hook runs before the store write, so a test can slip in a competing write at an exact
    // point.
    if (beforePut) beforePut(key);
    return store->Put(ctx, key, value, opts);
  }
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key, const Options& opts) override {
    return store->Get(ctx, key, opts);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const Options& opts) override {
    return store->Delete(ctx, key, opts);
  }
  void Close() override { store->Close(); }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    return store->ClusterStatus(ctx);
  }
  config::Backend Config() override { return store->Config(); }
  std::string GetNodeAddress() override { return store->GetNodeAddress(); }
  std::string GetNodeId() override { return store->GetNodeId(); }
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx, std::string_view key,
                                                        base::Duration ttl) override {
    return store->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return store->NewMemberWatcher(ctx);
  }
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override { return store->NewWatcher(ctx); }

  // Each PutCounter owns a fresh store whose generations start from 1.
  std::shared_ptr<fake::Client> store = fake::NewClient();
  std::function<void(std::string_view key)> beforePut;
  int puts = 0;
};

// With an ended context nothing is asked of the client, with or without batch writes.
TEST(PutMultiple, EndedContextWritesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  const std::vector<KeyValue> kvs{{0, "a", "1", {}, {}}};
  BatchClient batch;
  // The cancelled context's error is returned, and neither PutMultiple nor Put reaches either
  // double.
  EXPECT_TRUE(PutMultiple(ctx, batch, kvs).Is(base::Canceled()));
  EXPECT_EQ(batch.calls + batch.puts, 0);
  PutCounter single;
  EXPECT_TRUE(PutMultiple(ctx, single, kvs).Is(base::Canceled()));
  EXPECT_EQ(single.puts, 0);
}

TEST(PutMultiple, WithoutBatchWritesWritesOneByOneAndStopsAtTheFirstFailure) {
  base::Context ctx;
  auto counter = std::make_shared<PutCounter>();
  Interface* c = counter.get();
  ASSERT_EQ(AsMultipleOps(c), nullptr);
  // Each write advances the store's generation, so after these two writes the item b is at
  // generation 2.
  ASSERT_TRUE(c->Put(ctx, "b", "old").ok());  // generation 1
  ASSERT_TRUE(c->Put(ctx, "b", "old2").ok());  // generation 2
  const std::vector<KeyValue> kvs{
      {0, "a", "1", 3 * Second, {}},
      {1, "b", "stale", {}, {}},
      {0, "c", "3", {}, {}},
  };
  const base::Error err = PutMultiple(ctx, *c, kvs);
  // Item a was written, b was refused for its stale generation, and c was never tried.
  EXPECT_EQ(err.text(), "stored generation (2) differs from the provided one (1)");
  auto a = c->Get(ctx, "a");
  ASSERT_EQ(a->Kvs.size(), 1u);
  EXPECT_EQ(a->Kvs[0].TTL, 3 * Second);
  EXPECT_EQ(c->Get(ctx, "b")->Kvs.at(0).Value, "old2");
  EXPECT_TRUE(c->Get(ctx, "c")->Kvs.empty());

  // The item's generation and its own options apply; its own options come last.
  ASSERT_TRUE(PutMultiple(ctx, *c, {{2, "b", "new", {}, {}}}).ok());
  EXPECT_EQ(c->Get(ctx, "b")->Kvs.at(0).Value, "new");
  EXPECT_EQ(PutMultiple(ctx, *c, {{0, "b", "again", {}, {WithCreate()}}}).text(), "key already exists");
  // An option placed after the generation condition removes it, so generation 77 is not checked.
  KVOption noCondition = [](KVOperation& op) { op.ItemGeneration = 0; };
  ASSERT_TRUE(PutMultiple(ctx, *c, {{77, "b", "forced", {}, {noCondition}}}).ok());
  EXPECT_EQ(c->Get(ctx, "b")->Kvs.at(0).Value, "forced");

  // The range over the whole store carries its current generation; an empty list writing nothing
  // leaves it unchanged.
  const uint64_t gen = c->Get(ctx, "")->Generation;
  ASSERT_TRUE(PutMultiple(ctx, *c, {}).ok());
  EXPECT_EQ(c->Get(ctx, "")->Generation, gen);
}

// The in-memory backend's batch is written whole or not at all, as the storage cluster writes
// it, and reports each item's generation; without batch writes the generations are read back.
TEST(PutMultiple, InMemoryBatchIsWholeOrNothing) {
  base::Context ctx;
  auto c = fake::NewClient();
  ASSERT_TRUE(c->Put(ctx, "b", "old").ok());   // generation 1
  ASSERT_TRUE(c->Put(ctx, "b", "old2").ok());  // generation 2
  struct Case {
    const char* name;
    std::vector<KeyValue> kvs;
    std::string err;
  };
  // Each refused batch is sent through both helpers; after each one a is absent, b still holds
  // old2 and the store generation stays 2.
  const Case refused[] = {
      {"stale generation", {{0, "a", "1", {}, {}}, {1, "b", "stale", {}, {}}, {0, "c", "3", {}, {}}},
       "stored generation (2) differs from the provided one (1)"},
      {"create of a live key", {{0, "a", "1", {}, {}}, {0, "b", "again", {}, {WithCreate()}}}, "key already exists"},
      {"condition on an item the batch writes before",
       {{0, "a", "1", {}, {}}, {0, "a", "again", {}, {WithCreate()}}}, "key already exists"},
  };
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto r = PutMultipleGenerations(ctx, *c, tc.kvs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), tc.err);
    EXPECT_EQ(PutMultiple(ctx, *c, tc.kvs).text(), tc.err);
    EXPECT_TRUE(c->Get(ctx, "a")->Kvs.empty());
    EXPECT_EQ(c->Get(ctx, "b")->Kvs.at(0).Value, "old2");
    EXPECT_EQ(c->Get(ctx, "")->Generation, 2u);
  }

  // A create-only item has no other condition; each item is a change of its own.
  auto r = PutMultipleGenerations(ctx, *c, {{0, "a", "1", 3 * Second, {}}, {2, "b", "new", {}, {}}, {9, "c", "3", {}, {WithCreate()}}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<uint64_t>{3, 4, 5}));
  auto a = c->Get(ctx, "a");
  ASSERT_EQ(a->Kvs.size(), 1u);
  EXPECT_EQ(a->Kvs[0].TTL, 3 * Second);
  EXPECT_EQ(c->Get(ctx, "b")->Kvs.at(0).Generation, 4u);
  EXPECT_EQ(c->Get(ctx, "c")->Kvs.at(0).Value, "3");

  // Without batch writes: read back after the writes; an item written over meanwhile gets 0.
  PutCounter single;
  // The write of x goes to the store directly, so the counter does not count it: x becomes mine at
  // 1, then theirs at 2, and y becomes mine at 3.
  single.beforePut = [&](std::string_view key) {
    if (key == "y") {
      ASSERT_TRUE(single.store->Put(ctx, "x", "theirs").ok());
    }
  };
  r = PutMultipleGenerations(ctx, single, {{0, "x", "mine", {}, {}}, {0, "y", "mine", {}, {}}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // x now holds "theirs", not the "mine" written, so it gets 0; y still holds "mine" at generation
  // 3.
  EXPECT_EQ(*r, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(single.puts, 2);
}

// A client whose probes the test sees one by one (a hand-off per probe) and whose first
// `failures` probes fail.
class ProbeClient : public fake::Client {
 public:
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    const int n = ++probes;
    // The probe number is handed to the test before the result is decided, so the test sees every
    // probe in order.
    if (gated) probeCh.Send(n);
    // Probes numbered up to failures fail; later ones get the in-memory client's real status.
    if (n <= failures) return base::Fail(base::NewError("probe failed"));
    return fake::Client::ClusterStatus(ctx);
  }

  std::atomic<int> probes{0};
  int failures = 0;  // changed only by the probing task
  bool gated = false;
  base::Chan<int> probeCh{0};
};

TEST(WhileKvstoreAvailable, RunsTheActionAfterEverySuccessfulProbeWithoutWaiting) {
  base::Context ctx;
  base::FakeClock clock;
  ProbeClient c;
  int calls = 0;
  // Every probe succeeds, so the loop never waits: three probes for three calls, and no timer is
  // left armed.
  const base::Error err = WhileKvstoreAvailable(ctx, c, [&] { return ++calls == 3; }, clock);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(c.probes.load(), 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Runs WhileKvstoreAvailable in a task against a gated ProbeClient. A probe after a back-off can
// only happen once the test takes it from probeCh, so a timer still armed right after an advance
// has not fired, and one no longer armed has.
class GatedRun : public ::testing::Test {
 protected:
  GatedRun() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    c.gated = true;
  }
  // Cancelling first ends any back-off wait; the task is joined last so it never outlives the
  // members it uses.
  ~GatedRun() override {
    cancel();
    c.probeCh.Close();  // a failed test must not leave the task waiting for a hand-off
    task.Join();
  }

  void Start(std::function<bool()> action) {
    task.Start([this, action = std::move(action)] {
      // The task writes result; the test reads it only after Join.
      result = WhileKvstoreAvailable(ctx, c, action, clock);
    });
  }
  // Expects the back-off in progress to be exactly d long.
  void ExpectWait(base::Duration d) {
    // Waiting for the armed timer keeps the advance from happening before the back-off has
    // started.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(d - base::Nanosecond);
    ASSERT_EQ(clock.PendingTimers(), 1u) << "the wait ended before " << base::FormatDuration(d);
    clock.Advance(base::Nanosecond);
    ASSERT_EQ(clock.PendingTimers(), 0u) << "the wait is longer than " << base::FormatDuration(d);
  }

  base::FakeClock clock;
  ProbeClient c;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Error result = base::NewError("not finished");
  base::Task task;
};

TEST_F(GatedRun, BacksOffAfterFailedProbes) {
  c.failures = 3;
  int calls = 0;
  Start([&] { return ++calls == 1; });
  // Three failed probes give waits of 10, 20 and 40 milliseconds.
  base::Duration wait = 10 * Millisecond;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(c.probeCh.Recv(), n);
    ExpectWait(wait);
    wait *= 2;
  }
  // The fourth probe succeeds and the action returns true on its first call, so the loop ends.
  ASSERT_EQ(c.probeCh.Recv(), 4);
  task.Join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls, 1);
}

TEST_F(GatedRun, ASuccessfulProbeStartsTheBackOffOver) {
  c.failures = 2;
  int calls = 0;
  Start([&] {
    if (++calls == 1) {
      // The action runs on the probing task, which is the only one that writes failures; probes 1
      // and 2 failed, probe 3 succeeded, and probe 4 now fails too.
      c.failures = 4;  // the next probe (the fourth) fails again
      return false;
    }
    return true;
  });
  ASSERT_EQ(c.probeCh.Recv(), 1);
  ExpectWait(10 * Millisecond);
  ASSERT_EQ(c.probeCh.Recv(), 2);
  ExpectWait(20 * Millisecond);
  ASSERT_EQ(c.probeCh.Recv(), 3);  // succeeds; the action returns false
  ASSERT_EQ(c.probeCh.Recv(), 4);  // at once, and it fails
  // The success of probe 3 reset the back-off, so this wait is 10ms again, not 40ms.
  ExpectWait(10 * Millisecond);
  ASSERT_EQ(c.probeCh.Recv(), 5);
  task.Join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls, 2);
}

TEST_F(GatedRun, TheEndOfTheContextEndsTheWait) {
  // Every probe fails, so the loop stays in its back-off until the context ends.
  c.failures = 1000;
  Start([] { return true; });
  ASSERT_EQ(c.probeCh.Recv(), 1);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Cancelling during the wait ends it early; the loop returns Canceled and leaves no timer armed.
  cancel();
  task.Join();
  EXPECT_TRUE(result.Is(base::Canceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(WhenKvstoreAvailable, RunsTheActionOnceOrReturnsTheContextError) {
  base::FakeClock clock;
  ProbeClient c;
  int calls = 0;
  EXPECT_TRUE(WhenKvstoreAvailable(base::Context(), c, [&] { ++calls; }, clock).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.probes.load(), 1);

  ProbeClient cancelled;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Even with the context already cancelled one probe is made, since the context is checked only
  // after the probe, but the action does not run.
  const base::Error err = WhenKvstoreAvailable(ctx, cancelled, [&] { ++calls; }, clock);
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_EQ(cancelled.probes.load(), 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorix::keyvalue::client
