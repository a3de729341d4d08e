/*
 * Tests the in-memory backend through its Client: generations and tombstones, the compare-and-set
 * and create rules, time to live and explicit expiry, key and prefix watches with their replays,
 * GetAndWatch, and membership epochs and snapshots. The FakeTest fixture gives each test a fresh
 * client and helpers that assert on Put and Get. Next, ExpectEvent and ExpectEmpty inspect a watch
 * queue without waiting, so a test calls them only once the writes that produce the event have
 * returned. Several tests run writers on base::Task threads to show that no writer waits for a
 * slow watcher and that every watcher sees generations in order.
 */
#include "pkg/keyvalue/backend/fake/fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/signal.h"
#include "pkg/base/task.h"

namespace quorix::keyvalue::fake {
namespace {

using base::Second;

// Each test gets a new client, so every store starts at generation 0 with no entries, no watchers
// and no members.
class FakeTest : public ::testing::Test {
 protected:
  base::Context ctx;
  std::shared_ptr<Client> c = NewClient();

  // ASSERT_TRUE in a void helper returns only from the helper; the test goes on after a failed
  // Put, with the failure recorded.
  void Put(const std::string& key, const std::string& value, const Options& opts = {}) {
    ASSERT_TRUE(c->Put(ctx, key, value, opts).ok()) << key;
  }
  // A failed read gives an empty RangeResult, so a caller using Kvs.at(0) then fails with an
  // exception instead of reading out of range.
  RangeResult Get(const std::string& key, const Options& opts = {}) {
    auto r = c->Get(ctx, key, opts);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RangeResult{};
  }
  // Reads a key the tests never write: the result carries the store generation and no item, and
  // the read itself raises nothing.
  uint64_t StoreGeneration() { return Get("").Generation; }
};

// Receives the next event, which must already be in the queue.
KeyWatchEvent Next(const base::Chan<KeyWatchEvent>& ch) {
  // TryRecv never waits, so a missing event fails the test at once instead of hanging it.
  auto ev = ch.TryRecv();
  EXPECT_TRUE(ev.has_value()) << "no event queued";
  return ev.value_or(KeyWatchEvent{});
}

void ExpectEvent(const KeyWatchEvent& ev, KeyWatchEventType type, const std::string& key,
                 uint64_t gen, const std::string& value) {
  EXPECT_EQ(ev.Type, type) << key;
  // Stops this helper when the event has no item, so the checks below never read an empty
  // optional.
  ASSERT_TRUE(ev.KV.has_value()) << key;
  EXPECT_EQ(ev.KV->Key, key);
  EXPECT_EQ(ev.KV->Generation, gen) << key;
  EXPECT_EQ(ev.KV->Value, value) << key;
  // A change event must carry no error.
  EXPECT_TRUE(ev.Error.ok());
}

void ExpectEmpty(const base::Chan<KeyWatchEvent>& ch) {
  auto ev = ch.TryRecv();
  // The message names the key of an unexpected event when it has one, and is empty otherwise.
  EXPECT_FALSE(ev.has_value()) << "unexpected event for " << (ev && ev->KV ? ev->KV->Key : "");
}

// Nothing has been written, so the read gives generation 0, and the membership starts with no
// leader, epoch generation 0 and an empty node identity.
TEST_F(FakeTest, NewStoreIsEmpty) {
  const RangeResult r = Get("a");
  EXPECT_EQ(r.Generation, 0u);
  EXPECT_TRUE(r.Kvs.empty());
  auto st = c->ClusterStatus(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LeaderId, "");
  EXPECT_EQ(st->EpochGeneration, 0u);
  EXPECT_EQ(c->GetNodeId(), "");
  EXPECT_EQ(c->GetNodeAddress(), "");
  // Config reports only the in-memory backend as set.
  const config::Backend cfg = c->Config();
  EXPECT_TRUE(cfg.Fake);
  EXPECT_FALSE(cfg.FendrakeKV);
  EXPECT_FALSE(cfg.Etcdv3);
}

TEST_F(FakeTest, GenerationsAndTombstones) {
  // Three puts give generations 1, 2 and 3; a ends at 3, while b keeps 2 because changes to other
  // keys do not touch it.
  Put("a", "1");
  Put("b", "2");
  Put("a", "3");
  RangeResult r = Get("a");
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Generation, 3u);
  EXPECT_EQ(r.Kvs[0].Value, "3");
  EXPECT_EQ(r.Generation, 3u);
  EXPECT_EQ(Get("b").Kvs.at(0).Generation, 2u);

  // The delete is change 4; the tombstone hides a from the key read and from the prefix read,
  // while the store generation still moves to 4.
  ASSERT_TRUE(c->Delete(ctx, "a").ok());
  r = Get("a");
  EXPECT_TRUE(r.Kvs.empty());
  EXPECT_EQ(r.Generation, 4u);
  // The empty prefix covers every key in the store.
  r = Get("", {WithPrefix()});
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Key, "b");

  auto w = c->NewWatcher(ctx);
  // This watch starts at generation 4 and asks for no replay, so its queue starts empty.
  auto ch = w->Watch("", {WithPrefix()});
  // A key never written: success, no new generation, no event.
  ASSERT_TRUE(c->Delete(ctx, "never").ok());
  EXPECT_EQ(StoreGeneration(), 4u);
  ExpectEmpty(ch);
  // A tombstone deleted again: a new generation and a new event with the last value.
  ASSERT_TRUE(c->Delete(ctx, "a").ok());
  EXPECT_EQ(StoreGeneration(), 5u);
  ExpectEvent(Next(ch), KeyDeleted, "a", 5, "3");
  // Written again after the delete: a live item with a new generation.
  Put("a", "4");
  // Generation 6 follows 5, which was the second delete of the tombstone.
  EXPECT_EQ(Get("a").Kvs.at(0).Generation, 6u);
  ExpectEvent(Next(ch), KeyPut, "a", 6, "4");
}

TEST_F(FakeTest, CompareAndSetLooksAtLiveItemsOnly) {
  // x takes generations 1 and 2, so k is written at 3.
  Put("x", "v0");
  Put("x", "v1");
  Put("k", "v2");  // k has generation 3
  // A wrong generation against a live item fails with a plain error, not a keyvalue::Error, and
  // writes nothing.
  base::Error err = c->Put(ctx, "k", "new", {WithItemGeneration(7)});
  EXPECT_EQ(err.text(), "stored generation (3) differs from the provided one (7)");
  EXPECT_EQ(err.As<keyvalue::Error>(), nullptr);
  err = c->Delete(ctx, "k", {WithItemGeneration(7)});
  EXPECT_EQ(err.text(), "stored e generation (3) differs from the provided one (7)");
  // Neither failed call made a change, so the store generation stays at 3 and k keeps its value.
  EXPECT_EQ(StoreGeneration(), 3u);
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "v2");

  // The matching generation succeeds as change 4, and the delete conditioned on 4 then succeeds as
  // change 5.
  ASSERT_TRUE(c->Put(ctx, "k", "ok", {WithItemGeneration(3)}).ok());
  EXPECT_EQ(Get("k").Kvs.at(0).Generation, 4u);
  ASSERT_TRUE(c->Delete(ctx, "k", {WithItemGeneration(4)}).ok());
  // On a tombstone the generation is not compared, neither by Put nor by Delete.
  ASSERT_TRUE(c->Delete(ctx, "k", {WithItemGeneration(99)}).ok());
  ASSERT_TRUE(c->Put(ctx, "k", "back", {WithItemGeneration(99)}).ok());
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "back");
  // A key never written has nothing to compare either.
  ASSERT_TRUE(c->Put(ctx, "fresh", "v", {WithItemGeneration(42)}).ok());
}

TEST_F(FakeTest, CreateSucceedsOnMissingKeysAndTombstones) {
  // Create on a key with no entry succeeds as change 1.
  ASSERT_TRUE(c->Put(ctx, "k", "1", {WithCreate()}).ok());
  base::Error err = c->Put(ctx, "k", "2", {WithCreate()});
  EXPECT_EQ(err.text(), "key already exists");
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "1");
  // The failed create made no change.
  EXPECT_EQ(StoreGeneration(), 1u);
  ASSERT_TRUE(c->Delete(ctx, "k").ok());
  ASSERT_TRUE(c->Put(ctx, "k", "3", {WithCreate()}).ok());
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "3");
  // Expire turns the live k into an expiry tombstone, which create also treats as absent.
  c->Expire("k");
  ASSERT_TRUE(c->Put(ctx, "k", "4", {WithCreate()}).ok());
}

TEST_F(FakeTest, TimeToLiveIsRecordedAndKeptUntilTheItemDies) {
  // The time to live given with the put is stored on the item and returned by reads.
  Put("k", "1", {WithTTL(5 * Second)});
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, 5 * Second);
  Put("k", "2");  // a live entry keeps its time to live
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, 5 * Second);
  Put("k", "3", {WithTTL(2 * Second)});
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, 2 * Second);
  // The delete leaves a tombstone; the next put makes a new entry, whose time to live starts at 0
  // instead of the old 2 seconds.
  ASSERT_TRUE(c->Delete(ctx, "k").ok());
  Put("k", "4");  // a new entry after the tombstone
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, base::Duration(0));
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "4");
}

TEST_F(FakeTest, ExpireMakesAnExpiryTombstone) {
  auto w = c->NewWatcher(ctx);
  auto ch = w->Watch("", {WithPrefix()});
  // Expiring a key with no entry makes no change and no event.
  c->Expire("never");
  EXPECT_EQ(StoreGeneration(), 0u);
  ExpectEmpty(ch);

  // The put is change 1 and the expiry change 2, so the read finds nothing and the store is at 2.
  Put("hb", "alive", {WithTTL(3 * Second)});
  c->Expire("hb");
  EXPECT_TRUE(Get("hb").Kvs.empty());
  EXPECT_EQ(StoreGeneration(), 2u);
  ExpectEvent(Next(ch), KeyPut, "hb", 1, "alive");
  const KeyWatchEvent ev = Next(ch);
  ExpectEvent(ev, KeyExpired, "hb", 2, "alive");
  // The expiry event carries the time to live the item had when it expired.
  EXPECT_EQ(ev.KV->TTL, 3 * Second);
  // Expiring a tombstone again still counts as a change.
  c->Expire("hb");
  ExpectEvent(Next(ch), KeyExpired, "hb", 3, "alive");
}

TEST_F(FakeTest, EndedContextFailsWithItsOwnError) {
  // A context canceled before the calls: each one fails with base::Canceled() rather than
  // ClientClosed().
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(c->Put(cctx, "k", "v").Is(base::Canceled()));
  EXPECT_TRUE(c->Delete(cctx, "k").Is(base::Canceled()));
  auto g = c->Get(cctx, "k");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(base::Canceled()));
  auto st = c->ClusterStatus(cctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Canceled()));
  auto ka = c->NewKeepalive(cctx, "k", Second);
  ASSERT_FALSE(ka);
  EXPECT_TRUE(ka.error().Is(base::Canceled()));
  // None of the canceled calls made a change.
  EXPECT_EQ(StoreGeneration(), 0u);

  // The same key with a live context: the keepalive starts, takes a new time to live, and its
  // Error() is null.
  auto live = c->NewKeepalive(ctx, "k", Second);
  ASSERT_TRUE(live);
  EXPECT_TRUE((*live)->SetTTL(2 * Second).ok());
  EXPECT_TRUE((*live)->Error().IsNull());
  (*live)->Stop();
}

TEST_F(FakeTest, WatchesOfAKeyAndOfAPrefix) {
  // The prefix k matches k, k1 and kz/2 but not j; the exact watch matches only k. The writes
  // below take generations 1 to 5, with j at 4 and the delete at 5.
  auto wp = c->NewWatcher(ctx);
  auto prefix = wp->Watch("k", {WithPrefix()});
  auto wk = c->NewWatcher(ctx);
  auto exact = wk->Watch("k");
  Put("k", "0");
  Put("k1", "1");
  Put("kz/2", "2");
  Put("j", "3");
  ASSERT_TRUE(c->Delete(ctx, "k").ok());

  ExpectEvent(Next(prefix), KeyPut, "k", 1, "0");
  ExpectEvent(Next(prefix), KeyPut, "k1", 2, "1");
  ExpectEvent(Next(prefix), KeyPut, "kz/2", 3, "2");
  ExpectEvent(Next(prefix), KeyDeleted, "k", 5, "0");
  ExpectEmpty(prefix);
  ExpectEvent(Next(exact), KeyPut, "k", 1, "0");
  ExpectEvent(Next(exact), KeyDeleted, "k", 5, "0");
  ExpectEmpty(exact);

  // After Close no event follows, and the queue is not closed.
  wp->Close();
  // A second Close does nothing.
  wp->Close();
  Put("k2", "x");
  ExpectEmpty(prefix);
  EXPECT_FALSE(prefix.IsClosed());
}

TEST_F(FakeTest, ReplayOfOneKeyFromAnItemGeneration) {
  // k ends at generation 2 after two puts.
  Put("k", "1");
  Put("k", "2");  // generation 2
  // Whatever item generation is given, even 1 or 100, the watch replays the current entry of the
  // key once, at generation 2.
  for (uint64_t g : {1u, 2u, 100u}) {
    auto w = c->NewWatcher(ctx);
    auto ch = w->Watch("k", {WithItemGeneration(g)});
    ExpectEvent(Next(ch), KeyPut, "k", 2, "2");
    ExpectEmpty(ch);
  }
  // The delete is change 3; a replay of the tombstone arrives as KeyDeleted with the last value.
  ASSERT_TRUE(c->Delete(ctx, "k").ok());
  auto w = c->NewWatcher(ctx);
  auto ch = w->Watch("k", {WithItemGeneration(1)});
  ExpectEvent(Next(ch), KeyDeleted, "k", 3, "2");
  Put("k", "4");
  // After the replay the watch goes on with live changes, here the put at generation 4.
  ExpectEvent(Next(ch), KeyPut, "k", 4, "4");

  auto none = c->NewWatcher(ctx);
  // A key with no entry has nothing to replay.
  auto nch = none->Watch("missing", {WithItemGeneration(1)});
  ExpectEmpty(nch);
}

TEST_F(FakeTest, ReplayOfAPrefixFromAStorageGeneration) {
  Put("p/a", "1");     // 1
  Put("p/b", "2");     // 2
  Put("q", "3");       // 3
  Put("p/c", "4");     // 4
  ASSERT_TRUE(c->Delete(ctx, "p/b").ok());  // 5
  Put("p/a", "6");     // 6
  // Sets the storage generation on the operation directly, through a plain KVOption callable.
  KVOption fromGen2 = [](KVOperation& op) { op.StorageGeneration = 2; };
  auto w = c->NewWatcher(ctx);
  // The replay covers the last change of each entry under p/ that is newer than 2: p/c at 4, p/b
  // at 5 and p/a at 6. p/a's first version at 1 and q are left out.
  auto ch = w->Watch("p/", {WithPrefix(), fromGen2});
  // Every entry changed after generation 2, tombstones included, in generation order.
  ExpectEvent(Next(ch), KeyPut, "p/c", 4, "4");
  ExpectEvent(Next(ch), KeyDeleted, "p/b", 5, "2");
  ExpectEvent(Next(ch), KeyPut, "p/a", 6, "6");
  ExpectEmpty(ch);
  Put("p/d", "7");
  ExpectEvent(Next(ch), KeyPut, "p/d", 7, "7");

  // Without a storage generation a prefix watch replays nothing.
  auto plain = c->NewWatcher(ctx);
  auto pch = plain->Watch("p/", {WithPrefix()});
  ExpectEmpty(pch);
}

TEST_F(FakeTest, ALongReplayDoesNotBlockTheStartOfTheWatch) {
  // The puts take generations 1 to 1000, one per key.
  constexpr int kKeys = 1000;
  for (int i = 0; i < kKeys; ++i) {
    Put("r/" + std::to_string(i), "v");
  }
  // From storage generation 1 every key but r/0 is replayed: 999 events, generations 2 to 1000 in
  // order.
  KVOption fromGen1 = [](KVOperation& op) { op.StorageGeneration = 1; };
  auto w = c->NewWatcher(ctx);
  auto ch = w->Watch("r/", {WithPrefix(), fromGen1});
  for (int i = 1; i < kKeys; ++i) {
    const KeyWatchEvent ev = Next(ch);
    ASSERT_TRUE(ev.KV);
    EXPECT_EQ(ev.KV->Generation, static_cast<uint64_t>(i + 1));
  }
  ExpectEmpty(ch);
}

TEST_F(FakeTest, GetAndWatchReadsAndWatchesAtOneInstant) {
  // g/0 at 1, its delete at 2 and g/1 at 3, so the writer's 300 puts end the store at generation
  // 303.
  Put("g/0", "a");
  ASSERT_TRUE(c->Delete(ctx, "g/0").ok());
  Put("g/1", "b");
  constexpr uint64_t kWrites = 300;
  std::atomic<bool> go{false};
  base::Task writer([&] {
    while (!go.load()) std::this_thread::yield();
    for (uint64_t i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(c->Put(ctx, "g/" + std::to_string(i % 7), std::to_string(i)).ok());
    }
  });
  auto w = c->NewWatcher(ctx);
  go = true;
  auto started = w->GetAndWatch("g/", {WithPrefix()});
  ASSERT_TRUE(started);
  const uint64_t readGen = started->Range.Generation;
  // At least the three setup changes come before the read.
  EXPECT_GE(readGen, 3u);
  for (const auto& kv : started->Range.Kvs) {
    EXPECT_LE(kv.Generation, readGen);
  }
  // Every change after the read arrives, once, in order.
  for (uint64_t g = readGen + 1; g <= 3 + kWrites; ++g) {
    // Recv waits here because the writer may still be running.
    auto ev = started->Events.Recv();
    ASSERT_TRUE(ev && ev->KV);
    ASSERT_EQ(ev->KV->Generation, g);
  }
  writer.Join();
  // After the writer has ended no further event is queued, so none was delivered twice.
  ExpectEmpty(started->Events);
}

TEST_F(FakeTest, GetAndWatchOfOneKey) {
  // k at 1 and k2 at 2; the range carries the store generation 2, though it holds only k.
  Put("k", "1");
  Put("k2", "2");
  auto w = c->NewWatcher(ctx);
  auto started = w->GetAndWatch("k");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Range.Generation, 2u);
  ASSERT_EQ(started->Range.Kvs.size(), 1u);
  EXPECT_EQ(started->Range.Kvs[0].Key, "k");
  // The change of k2 is outside the watched key, so only the put of k at 4 arrives.
  Put("k2", "3");
  Put("k", "4");
  ExpectEvent(Next(started->Events), KeyPut, "k", 4, "4");
  ExpectEmpty(started->Events);
}

// A watcher that never reads holds up nobody: not the writers, not the reads, not the start of
// other watches, not the other watchers.
TEST_F(FakeTest, AWatcherThatNeverReadsDelaysNobody) {
  constexpr uint64_t kWrites = 1000;  // far more than any fixed queue would hold
  auto slow = c->NewWatcher(ctx);
  // Two watchers of the same key: slow is never read until the end, other is read after the
  // writes.
  auto slowCh = slow->Watch("k");
  auto other = c->NewWatcher(ctx);
  auto otherCh = other->Watch("k");
  base::Signal written = base::Signal::Make();
  base::Task writer([&] {
    for (uint64_t i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(c->Put(ctx, "k", std::to_string(i)).ok());
    }
    written.Close();
  });
  // If any put waited for the slow watcher's queue, this wait would run out after 30 seconds.
  ASSERT_TRUE(written.WaitFor(30 * Second)) << "a writer waited for a watcher";
  writer.Join();
  EXPECT_EQ(Get("k").Kvs.at(0).Value, std::to_string(kWrites - 1));
  auto late = c->NewWatcher(ctx);
  auto lateCh = late->Watch("k");
  Put("k", "after");
  // other receives every generation from 1 to 1001, the last being the put of "after".
  for (uint64_t g = 1; g <= kWrites + 1; ++g) {
    ASSERT_EQ(Next(otherCh).KV->Generation, g);
  }
  ExpectEvent(Next(lateCh), KeyPut, "k", kWrites + 1, "after");
  EXPECT_EQ(slowCh.Len(), kWrites + 1) << "the slow watcher keeps every change, in its own queue";
  slow->Close();
  Put("k", "closed");
  // The put after Close reaches the slow queue no more, so its length stays at 1001.
  EXPECT_EQ(slowCh.Len(), kWrites + 1);
  EXPECT_EQ(Next(slowCh).KV->Generation, 1u) << "what was queued before Close stays readable";
}

// A watcher's own task may write to the store while it is far behind: its writes never wait for
// its own queue.
TEST_F(FakeTest, AWatcherMayWriteFromItsOwnTaskHoweverFarBehind) {
  constexpr int kBurst = 200;
  auto w = c->NewWatcher(ctx);
  // All 200 events are queued before the consumer starts reading.
  auto ch = w->Watch("in/", {WithPrefix()});
  for (int i = 0; i < kBurst; ++i) {
    Put("in/" + std::to_string(i), "v");
  }
  base::Task consumer([&] {
    for (int i = 0; i < kBurst; ++i) {
      auto ev = ch.Recv();
      ASSERT_TRUE(ev && ev->KV);
      // The out/ keys lie outside the in/ prefix, so these writes do not add to the consumer's own
      // queue.
      ASSERT_TRUE(c->Put(ctx, "out/" + ev->KV->Key, "done").ok());
    }
  });
  consumer.Join();
  EXPECT_EQ(Get("out/", {WithPrefix()}).Kvs.size(), static_cast<size_t>(kBurst));
}

// Once Close has returned no event reaches the queue, also with writers running meanwhile.
TEST(FakeWatchClose, NoEventFollowsClose) {
  base::Context ctx;
  auto c = NewClient();
  std::atomic<bool> stop{false};
  std::vector<base::Task> writers;
  // Three writers put k without pause until stop is set.
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&] {
      while (!stop.load()) ASSERT_TRUE(c->Put(ctx, "k", "v").ok());
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto w = c->NewWatcher(ctx);
    auto ch = w->Watch("k");
    while (ch.Len() == 0) std::this_thread::yield();
    w->Close();
    const size_t after = ch.Len();
    // The generation of the read is the store generation at that moment.
    const uint64_t gen = c->Get(ctx, "k")->Generation;
    while (c->Get(ctx, "k")->Generation < gen + 10) std::this_thread::yield();
    EXPECT_EQ(ch.Len(), after);
  }
  stop = true;
}

TEST_F(FakeTest, DestroyingAWatcherClosesIt) {
  base::Chan<KeyWatchEvent> ch;
  {
    auto w = c->NewWatcher(ctx);
    // The watcher is destroyed at the end of this block, while the queue is kept.
    ch = w->Watch("k");
  }
  for (int i = 0; i < 100; ++i) {
    Put("k", "v");
  }
  // None of the 100 puts after the destruction reached the queue.
  EXPECT_EQ(ch.Len(), 0u);
}

// Every watcher sees the changes of concurrent writers in generation order.
TEST_F(FakeTest, ConcurrentWritersReachEveryWatcherInGenerationOrder) {
  constexpr int kWriters = 4;
  constexpr int kOps = 150;
  // Four writers of 150 operations each make 600 changes, every operation being one change.
  constexpr uint64_t kTotal = uint64_t{kWriters} * kOps;
  struct Reader {
    std::unique_ptr<keyvalue::Watcher> w;
    base::Chan<KeyWatchEvent> ch;
    std::vector<uint64_t> gens;
    base::Task task;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  // Two whole-store watches and one on prefix w; every writer key starts with w, so all three
  // readers see all 600 changes.
  for (const char* prefix : {"", "w", ""}) {
    auto r = std::make_unique<Reader>();
    r->w = c->NewWatcher(ctx);
    r->ch = r->w->Watch(prefix, {WithPrefix()});
    readers.push_back(std::move(r));
  }
  for (auto& r : readers) {
    Reader* rp = r.get();
    rp->task.Start([rp] {
      // Each reader stops after 600 events, or earlier when Recv gives nothing.
      while (rp->gens.size() < kTotal) {
        auto ev = rp->ch.Recv();
        if (!ev) return;
        rp->gens.push_back(ev->KV->Generation);
      }
    });
  }
  std::vector<base::Task> writers;
  for (int wi = 0; wi < kWriters; ++wi) {
    writers.emplace_back([&, wi] {
      for (int i = 0; i < kOps; ++i) {
        // Each group of three operations, put, expire and delete, uses the same key; the index
        // i/3%5 cycles through five keys, so i=15 comes back to key 0.
        const std::string key = "w" + std::to_string(wi) + "/" + std::to_string(i / 3 % 5);
        switch (i % 3) {
          case 0:
            EXPECT_TRUE(c->Put(ctx, key, "v").ok());
            break;
          case 1:
            c->Expire(key);  // the key was written just before, so this is a change
            break;
          default:
            EXPECT_TRUE(c->Delete(ctx, key).ok());  // a tombstone: still a change
        }
      }
    });
  }
  for (auto& w : writers) w.Join();
  for (auto& r : readers) {
    r->task.Join();
    // Generations 1 to 600 with no gap or reordering prove the delivery order under concurrent
    // writers.
    ASSERT_EQ(r->gens.size(), kTotal);
    for (uint64_t i = 0; i < kTotal; ++i) {
      ASSERT_EQ(r->gens[i], i + 1);
    }
  }
}

// ---- membership ----

Member M(std::string id, std::string ep, MemberStatus st = MemberStatusFollower) {
  // A member is built from its endpoints, its status and its node id, in that order.
  return Member{{std::move(ep)}, st, std::move(id)};
}

TEST_F(FakeTest, NodeIdentity) {
  // The identity is stored as given and read back unchanged.
  c->SetNode("00000000000000ab", "10.0.0.5");
  EXPECT_EQ(c->GetNodeId(), "00000000000000ab");
  EXPECT_EQ(c->GetNodeAddress(), "10.0.0.5");
}

TEST_F(FakeTest, SetMembersEpochRule) {
  // Without a leader on a fresh backend nothing changes.
  c->SetMembers({M("a", "1"), M("b", "2")});
  auto st = c->ClusterStatus(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LeaderId, "");
  EXPECT_EQ(st->EpochGeneration, 0u);

  auto mw = c->NewMemberWatcher(ctx);
  // Error() gives a non-null queue that is empty while nothing has failed; the snapshot queued at
  // the start holds epoch 0 and the two members.
  ASSERT_TRUE(mw->Watch().ok());
  EXPECT_FALSE(mw->Error().IsNull());
  EXPECT_FALSE(mw->Error().TryRecv().has_value());
  auto first = mw->Chan().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Epoch, 0);
  EXPECT_EQ(first->Members.size(), 2u);

  // Two puts bring the store to generation 2, which becomes the epoch generation when the leader
  // appears.
  Put("x", "1");
  Put("x", "2");
  c->SetMembers({M("a", "1", MemberStatusLeader), M("b", "2")});
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->LeaderId, "a");
  EXPECT_EQ(st->EpochGeneration, 2u);
  auto ev = mw->Chan().TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Epoch, 1);
  ASSERT_NE(ev->GetLeader(), nullptr);
  EXPECT_EQ(ev->GetLeader()->NodeId, "a");

  // The same list again: the epoch is above 0, so it goes up again.
  Put("x", "3");
  // The store is at 3, so the new epoch 2 has epoch generation 3.
  c->SetMembers({M("a", "1", MemberStatusLeader), M("b", "2")});
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->EpochGeneration, 3u);
  EXPECT_EQ(mw->Chan().TryRecv()->Epoch, 2);

  // SetMembersAndEpoch always starts a new epoch.
  Put("x", "4");
  // Epoch 3 with epoch generation 4, and the snapshot holds only the new single member.
  c->SetMembersAndEpoch({M("b", "2", MemberStatusLeader)});
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->LeaderId, "b");
  EXPECT_EQ(st->EpochGeneration, 4u);
  ev = mw->Chan().TryRecv();
  EXPECT_EQ(ev->Epoch, 3);
  EXPECT_EQ(ev->Members.size(), 1u);

  mw->Close();
  // After Close no snapshot reaches the queue, and the queue is not closed.
  c->SetMembers({});
  EXPECT_FALSE(mw->Chan().TryRecv());
  EXPECT_FALSE(mw->Chan().IsClosed());
  // With no leader in the list, ClusterStatus reports an empty leader and epoch generation 0.
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->LeaderId, "");
  EXPECT_EQ(st->EpochGeneration, 0u);
}

TEST_F(FakeTest, LeaderAppearingOnAFreshBackendStartsTheFirstEpoch) {
  // The empty list with a forced epoch leaves the epoch at 1 without any leader.
  c->SetMembersAndEpoch({});  // epoch 1 without a leader
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());
  EXPECT_EQ(mw->Chan().TryRecv()->Epoch, 1);

  auto fresh = NewClient();
  // On a fresh backend a leader appearing at epoch 0 counts as a change, so the epoch becomes 1.
  fresh->SetMembers({M("a", "1", MemberStatusLeader)});
  auto fw = fresh->NewMemberWatcher(ctx);
  ASSERT_TRUE(fw->Watch().ok());
  EXPECT_EQ(fw->Chan().TryRecv()->Epoch, 1);
}

TEST_F(FakeTest, SnapshotsAreCopies) {
  std::vector<Member> list{M("a", "1", MemberStatusLeader)};
  c->SetMembers(list);
  // Changing the caller's vector after SetMembers leaves the stored list alone.
  list[0].NodeId = "changed";
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());
  auto snap = mw->Chan().TryRecv();
  ASSERT_TRUE(snap);
  // Changing a received snapshot touches neither the status nor the snapshot the next watcher
  // gets.
  snap->Members[0].Endpoints[0] = "mutated";
  EXPECT_EQ(c->ClusterStatus(ctx)->LeaderId, "a");
  auto mw2 = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw2->Watch().ok());
  EXPECT_EQ(mw2->Chan().TryRecv()->Members[0].Endpoints[0], "1");
}

// A member watcher that never reads holds up neither the membership changes nor the node
// identity and status reads, which share the membership lock.
TEST_F(FakeTest, AMemberWatcherThatNeverReadsDelaysNobody) {
  c->SetNode("00000000000000ab", "10.0.0.5");
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());  // one snapshot queued, never read
  constexpr int kChanges = 500;
  base::Signal changed = base::Signal::Make();
  std::atomic<int> reads{0};
  base::Task sender([&] {
    // Each forced epoch queues one snapshot for the watcher that never reads.
    for (int i = 0; i < kChanges; ++i) {
      c->SetMembersAndEpoch({M("a", "1", MemberStatusLeader)});
    }
    changed.Close();
  });
  base::Task reader([&] {
    // Reads the identity and status over and over while the sender runs, sharing the membership
    // lock with it.
    while (!changed.IsClosed()) {
      EXPECT_EQ(c->GetNodeId(), "00000000000000ab");
      EXPECT_EQ(c->GetNodeAddress(), "10.0.0.5");
      EXPECT_TRUE(c->ClusterStatus(ctx));
      reads++;
    }
  });
  const bool done = changed.WaitFor(30 * Second);
  mw->Close();  // releases a sender held up by the full queue, where there is one
  sender.Join();
  reader.Join();
  ASSERT_TRUE(done) << "a membership change waited for a member watcher";
  // The queue holds the snapshot from the start plus one per change: 501.
  EXPECT_EQ(mw->Chan().Len(), static_cast<size_t>(kChanges) + 1);
  c->SetMembersAndEpoch({});
  EXPECT_EQ(mw->Chan().Len(), static_cast<size_t>(kChanges) + 1) << "nothing after Close";
  EXPECT_EQ(mw->Chan().TryRecv()->Epoch, 0) << "the snapshot of the start comes first";
}

// After Close every call fails with one clear error; watches end with it, member watchers get it
// once, and nothing after.
TEST_F(FakeTest, CallsAfterCloseFail) {
  Put("k", "v");
  // One watcher of a written key and one of a key never written: both must end with the error.
  auto w = c->NewWatcher(ctx);
  auto ch = w->Watch("k");
  auto other = c->NewWatcher(ctx);
  auto otherCh = other->Watch("elsewhere");
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());
  ASSERT_TRUE(mw->Chan().TryRecv());

  c->Close();
  c->Close();  // again: nothing
  const base::Error& closed = ClientClosed();
  EXPECT_EQ(closed.text(), "key-value client closed");
  ASSERT_NE(closed.As<keyvalue::Error>(), nullptr);
  EXPECT_TRUE(closed.As<keyvalue::Error>()->NeedsRestart());

  // Each queue gets exactly one WatchError carrying ClientClosed(), and stays open.
  for (const auto* q : {&ch, &otherCh}) {
    auto ev = q->TryRecv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, WatchError);
    EXPECT_TRUE(ev->Error.Is(closed));
    EXPECT_FALSE(q->TryRecv());
    EXPECT_FALSE(q->IsClosed());
  }
  // The member watcher gets the error once, on its error queue.
  auto err = mw->Error().TryRecv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(closed));

  EXPECT_TRUE(c->Get(ctx, "k").error().Is(closed));
  EXPECT_TRUE(c->Put(ctx, "k", "w").Is(closed));
  EXPECT_TRUE(c->Delete(ctx, "k").Is(closed));
  EXPECT_TRUE(c->ClusterStatus(ctx).error().Is(closed));
  EXPECT_TRUE(c->NewKeepalive(ctx, "k", Second).error().Is(closed));
  EXPECT_TRUE(c->NewWatcher(ctx)->GetAndWatch("k").error().Is(closed));
  // A watch started after Close gives a queue holding only the WatchError event.
  auto late = c->NewWatcher(ctx)->Watch("k");
  auto lateEv = late.TryRecv();
  ASSERT_TRUE(lateEv);
  EXPECT_TRUE(lateEv->Error.Is(closed));
  EXPECT_TRUE(c->NewMemberWatcher(ctx)->Watch().Is(closed));
  // The test hooks still run after Close but deliver nothing to the running watchers.
  c->Expire("k");
  c->SetMembersAndEpoch({});
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_FALSE(mw->Chan().TryRecv());
  w->Close();
  mw->Close();
}

}  // namespace
}  // namespace quorix::keyvalue::fake
