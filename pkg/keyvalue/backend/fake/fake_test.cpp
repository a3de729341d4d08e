#include "pkg/keyvalue/backend/fake/fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/task.h"

namespace quorix::keyvalue::fake {
namespace {

using base::Second;

class FakeTest : public ::testing::Test {
 protected:
  base::Context ctx;
  std::shared_ptr<Client> c = NewClient();

  void Put(const std::string& key, const std::string& value, const Options& opts = {}) {
    ASSERT_TRUE(c->Put(ctx, key, value, opts).ok()) << key;
  }
  RangeResult Get(const std::string& key, const Options& opts = {}) {
    auto r = c->Get(ctx, key, opts);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RangeResult{};
  }
  uint64_t StoreGeneration() { return Get("").Generation; }
};

// Receives the next event, which must already be in the queue.
KeyWatchEvent Next(const base::Chan<KeyWatchEvent>& ch) {
  auto ev = ch.TryRecv();
  EXPECT_TRUE(ev.has_value()) << "no event queued";
  return ev.value_or(KeyWatchEvent{});
}

void ExpectEvent(const KeyWatchEvent& ev, KeyWatchEventType type, const std::string& key,
                 uint64_t gen, const std::string& value) {
  EXPECT_EQ(ev.Type, type) << key;
  ASSERT_TRUE(ev.KV.has_value()) << key;
  EXPECT_EQ(ev.KV->Key, key);
  EXPECT_EQ(ev.KV->Generation, gen) << key;
  EXPECT_EQ(ev.KV->Value, value) << key;
  EXPECT_TRUE(ev.Error.ok());
}

void ExpectEmpty(const base::Chan<KeyWatchEvent>& ch) {
  auto ev = ch.TryRecv();
  EXPECT_FALSE(ev.has_value()) << "unexpected event for " << (ev && ev->KV ? ev->KV->Key : "");
}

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
  const config::Backend cfg = c->Config();
  EXPECT_TRUE(cfg.Fake);
  EXPECT_FALSE(cfg.FendrakeKV);
  EXPECT_FALSE(cfg.Etcdv3);
}

TEST_F(FakeTest, GenerationsAndTombstones) {
  Put("a", "1");
  Put("b", "2");
  Put("a", "3");
  RangeResult r = Get("a");
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Generation, 3u);
  EXPECT_EQ(r.Kvs[0].Value, "3");
  EXPECT_EQ(r.Generation, 3u);
  EXPECT_EQ(Get("b").Kvs.at(0).Generation, 2u);

  ASSERT_TRUE(c->Delete(ctx, "a").ok());
  r = Get("a");
  EXPECT_TRUE(r.Kvs.empty());
  EXPECT_EQ(r.Generation, 4u);
  r = Get("", {WithPrefix()});
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Key, "b");

  auto w = c->NewWatcher(ctx);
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
  EXPECT_EQ(Get("a").Kvs.at(0).Generation, 6u);
  ExpectEvent(Next(ch), KeyPut, "a", 6, "4");
}

TEST_F(FakeTest, CompareAndSetLooksAtLiveItemsOnly) {
  Put("x", "v0");
  Put("x", "v1");
  Put("k", "v2");  // k has generation 3
  base::Error err = c->Put(ctx, "k", "new", {WithItemGeneration(7)});
  EXPECT_EQ(err.text(), "stored generation (3) differs from the provided one (7)");
  EXPECT_EQ(err.As<keyvalue::Error>(), nullptr);
  err = c->Delete(ctx, "k", {WithItemGeneration(7)});
  EXPECT_EQ(err.text(), "stored e generation (3) differs from the provided one (7)");
  EXPECT_EQ(StoreGeneration(), 3u);
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "v2");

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
  ASSERT_TRUE(c->Put(ctx, "k", "1", {WithCreate()}).ok());
  base::Error err = c->Put(ctx, "k", "2", {WithCreate()});
  EXPECT_EQ(err.text(), "key already exists");
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "1");
  EXPECT_EQ(StoreGeneration(), 1u);
  ASSERT_TRUE(c->Delete(ctx, "k").ok());
  ASSERT_TRUE(c->Put(ctx, "k", "3", {WithCreate()}).ok());
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "3");
  c->Expire("k");
  ASSERT_TRUE(c->Put(ctx, "k", "4", {WithCreate()}).ok());
}

TEST_F(FakeTest, TimeToLiveIsRecordedAndKeptUntilTheItemDies) {
  Put("k", "1", {WithTTL(5 * Second)});
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, 5 * Second);
  Put("k", "2");  // a live entry keeps its time to live
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, 5 * Second);
  Put("k", "3", {WithTTL(2 * Second)});
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, 2 * Second);
  ASSERT_TRUE(c->Delete(ctx, "k").ok());
  Put("k", "4");  // a new entry after the tombstone
  EXPECT_EQ(Get("k").Kvs.at(0).TTL, base::Duration(0));
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "4");
}

TEST_F(FakeTest, ExpireMakesAnExpiryTombstone) {
  auto w = c->NewWatcher(ctx);
  auto ch = w->Watch("", {WithPrefix()});
  c->Expire("never");
  EXPECT_EQ(StoreGeneration(), 0u);
  ExpectEmpty(ch);

  Put("hb", "alive", {WithTTL(3 * Second)});
  c->Expire("hb");
  EXPECT_TRUE(Get("hb").Kvs.empty());
  EXPECT_EQ(StoreGeneration(), 2u);
  ExpectEvent(Next(ch), KeyPut, "hb", 1, "alive");
  const KeyWatchEvent ev = Next(ch);
  ExpectEvent(ev, KeyExpired, "hb", 2, "alive");
  EXPECT_EQ(ev.KV->TTL, 3 * Second);
  // Expiring a tombstone again still counts as a change.
  c->Expire("hb");
  ExpectEvent(Next(ch), KeyExpired, "hb", 3, "alive");
}

TEST_F(FakeTest, EndedContextFailsWithItsOwnError) {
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
  EXPECT_EQ(StoreGeneration(), 0u);

  auto live = c->NewKeepalive(ctx, "k", Second);
  ASSERT_TRUE(live);
  EXPECT_TRUE((*live)->SetTTL(2 * Second).ok());
  EXPECT_TRUE((*live)->Error().IsNull());
  (*live)->Stop();
}

TEST_F(FakeTest, WatchesOfAKeyAndOfAPrefix) {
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
  wp->Close();
  Put("k2", "x");
  ExpectEmpty(prefix);
  EXPECT_FALSE(prefix.IsClosed());
}

TEST_F(FakeTest, ReplayOfOneKeyFromAnItemGeneration) {
  Put("k", "1");
  Put("k", "2");  // generation 2
  for (uint64_t g : {1u, 2u, 100u}) {
    auto w = c->NewWatcher(ctx);
    auto ch = w->Watch("k", {WithItemGeneration(g)});
    ExpectEvent(Next(ch), KeyPut, "k", 2, "2");
    ExpectEmpty(ch);
  }
  ASSERT_TRUE(c->Delete(ctx, "k").ok());
  auto w = c->NewWatcher(ctx);
  auto ch = w->Watch("k", {WithItemGeneration(1)});
  ExpectEvent(Next(ch), KeyDeleted, "k", 3, "2");
  Put("k", "4");
  ExpectEvent(Next(ch), KeyPut, "k", 4, "4");

  auto none = c->NewWatcher(ctx);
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
  KVOption fromGen2 = [](KVOperation& op) { op.StorageGeneration = 2; };
  auto w = c->NewWatcher(ctx);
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
  constexpr int kKeys = 3 * static_cast<int>(kQueueCapacity);
  for (int i = 0; i < kKeys; ++i) {
    Put("r/" + std::to_string(i), "v");
  }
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
  EXPECT_GE(readGen, 3u);
  for (const auto& kv : started->Range.Kvs) {
    EXPECT_LE(kv.Generation, readGen);
  }
  // Every change after the read arrives, once, in order.
  for (uint64_t g = readGen + 1; g <= 3 + kWrites; ++g) {
    auto ev = started->Events.Recv();
    ASSERT_TRUE(ev && ev->KV);
    ASSERT_EQ(ev->KV->Generation, g);
  }
  writer.Join();
  ExpectEmpty(started->Events);
}

TEST_F(FakeTest, GetAndWatchOfOneKey) {
  Put("k", "1");
  Put("k2", "2");
  auto w = c->NewWatcher(ctx);
  auto started = w->GetAndWatch("k");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Range.Generation, 2u);
  ASSERT_EQ(started->Range.Kvs.size(), 1u);
  EXPECT_EQ(started->Range.Kvs[0].Key, "k");
  Put("k2", "3");
  Put("k", "4");
  ExpectEvent(Next(started->Events), KeyPut, "k", 4, "4");
  ExpectEmpty(started->Events);
}

TEST_F(FakeTest, ClosingAWatcherWithAFullQueueReleasesTheWriter) {
  auto slow = c->NewWatcher(ctx);
  auto slowCh = slow->Watch("k");
  auto other = c->NewWatcher(ctx);
  auto otherCh = other->Watch("k");
  // Keep the other watcher drained so that only the slow one holds the writer up.
  std::atomic<int> otherEvents{0};
  base::Task drain([&] {
    while (otherEvents.load() < static_cast<int>(kQueueCapacity) + 2) {
      if (!otherCh.Recv()) return;
      ++otherEvents;
    }
  });
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    Put("k", "fill");
  }
  base::Task writer([&] { EXPECT_TRUE(c->Put(ctx, "k", "blocked").ok()); });
  // The write is in the store before the writer waits for room in the slow queue.
  while (StoreGeneration() != kQueueCapacity + 1) std::this_thread::yield();
  // Reads go on meanwhile, and so does the start of a new watch.
  EXPECT_EQ(Get("k").Kvs.at(0).Value, "blocked");
  auto late = c->NewWatcher(ctx);
  auto lateCh = late->Watch("k");
  slow->Close();
  writer.Join();
  Put("k", "after");
  drain.Join();
  EXPECT_EQ(otherEvents.load(), static_cast<int>(kQueueCapacity) + 2);
  EXPECT_EQ(slowCh.Len(), kQueueCapacity);
  ExpectEvent(Next(lateCh), KeyPut, "k", kQueueCapacity + 2, "after");
}

// Once Close has returned no event reaches the queue, also not from a write that had already
// picked its watchers and was held up by another watcher when Close was called.
TEST(FakeWatchClose, NoEventFollowsClose) {
  base::Context ctx;
  KVOption fromGen1 = [](KVOperation& op) { op.StorageGeneration = 1; };
  for (int ahead : {1, 2}) {  // watchers served before the slow one
    SCOPED_TRACE(ahead);
    auto c = NewClient();
    for (size_t i = 0; i <= kQueueCapacity; ++i) {
      ASSERT_TRUE(c->Put(ctx, "s/" + std::to_string(i), "v").ok());
    }
    std::vector<std::unique_ptr<keyvalue::Watcher>> watchers;
    std::vector<base::Chan<KeyWatchEvent>> aheadChs;
    for (int i = 0; i < ahead; ++i) {
      watchers.push_back(c->NewWatcher(ctx));
      aheadChs.push_back(watchers.back()->Watch("k"));
    }
    auto slow = c->NewWatcher(ctx);  // its replay fills its queue
    auto slowCh = slow->Watch("", {WithPrefix(), fromGen1});
    ASSERT_EQ(slowCh.Len(), kQueueCapacity);
    auto closed = c->NewWatcher(ctx);
    auto closedCh = closed->Watch("k");

    base::Task writer([&] { EXPECT_TRUE(c->Put(ctx, "k", "v").ok()); });
    for (auto& ch : aheadChs) {
      EXPECT_TRUE(ch.Recv());  // the writer has picked its watchers
    }
    closed->Close();
    EXPECT_TRUE(slowCh.Recv());  // room for the held-up writer
    writer.Join();
    ExpectEmpty(closedCh);
  }
}

TEST_F(FakeTest, DestroyingAWatcherClosesIt) {
  {
    auto w = c->NewWatcher(ctx);
    w->Watch("k");
  }
  // Nobody reads the dropped watcher's queue; writes must not wait for it.
  for (size_t i = 0; i < 2 * kQueueCapacity; ++i) {
    Put("k", "v");
  }
  SUCCEED();
}

// Every watcher sees the changes of concurrent writers in generation order.
TEST_F(FakeTest, ConcurrentWritersReachEveryWatcherInGenerationOrder) {
  constexpr int kWriters = 4;
  constexpr int kOps = 150;
  constexpr uint64_t kTotal = uint64_t{kWriters} * kOps;
  struct Reader {
    std::unique_ptr<keyvalue::Watcher> w;
    base::Chan<KeyWatchEvent> ch;
    std::vector<uint64_t> gens;
    base::Task task;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (const char* prefix : {"", "w", ""}) {
    auto r = std::make_unique<Reader>();
    r->w = c->NewWatcher(ctx);
    r->ch = r->w->Watch(prefix, {WithPrefix()});
    readers.push_back(std::move(r));
  }
  for (auto& r : readers) {
    Reader* rp = r.get();
    rp->task.Start([rp] {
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
    ASSERT_EQ(r->gens.size(), kTotal);
    for (uint64_t i = 0; i < kTotal; ++i) {
      ASSERT_EQ(r->gens[i], i + 1);
    }
  }
}

// ---- membership ----

Member M(std::string id, std::string ep, MemberStatus st = MemberStatusFollower) {
  return Member{{std::move(ep)}, st, std::move(id)};
}

TEST_F(FakeTest, NodeIdentity) {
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
  ASSERT_TRUE(mw->Watch().ok());
  EXPECT_TRUE(mw->Error().IsNull());
  auto first = mw->Chan().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Epoch, 0);
  EXPECT_EQ(first->Members.size(), 2u);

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
  c->SetMembers({M("a", "1", MemberStatusLeader), M("b", "2")});
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->EpochGeneration, 3u);
  EXPECT_EQ(mw->Chan().TryRecv()->Epoch, 2);

  // SetMembersAndEpoch always starts a new epoch.
  Put("x", "4");
  c->SetMembersAndEpoch({M("b", "2", MemberStatusLeader)});
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->LeaderId, "b");
  EXPECT_EQ(st->EpochGeneration, 4u);
  ev = mw->Chan().TryRecv();
  EXPECT_EQ(ev->Epoch, 3);
  EXPECT_EQ(ev->Members.size(), 1u);

  mw->Close();
  c->SetMembers({});
  EXPECT_FALSE(mw->Chan().TryRecv());
  EXPECT_FALSE(mw->Chan().IsClosed());
  st = c->ClusterStatus(ctx);
  EXPECT_EQ(st->LeaderId, "");
  EXPECT_EQ(st->EpochGeneration, 0u);
}

TEST_F(FakeTest, LeaderAppearingOnAFreshBackendStartsTheFirstEpoch) {
  c->SetMembersAndEpoch({});  // epoch 1 without a leader
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());
  EXPECT_EQ(mw->Chan().TryRecv()->Epoch, 1);

  auto fresh = NewClient();
  fresh->SetMembers({M("a", "1", MemberStatusLeader)});
  auto fw = fresh->NewMemberWatcher(ctx);
  ASSERT_TRUE(fw->Watch().ok());
  EXPECT_EQ(fw->Chan().TryRecv()->Epoch, 1);
}

TEST_F(FakeTest, SnapshotsAreCopies) {
  std::vector<Member> list{M("a", "1", MemberStatusLeader)};
  c->SetMembers(list);
  list[0].NodeId = "changed";
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());
  auto snap = mw->Chan().TryRecv();
  ASSERT_TRUE(snap);
  snap->Members[0].Endpoints[0] = "mutated";
  EXPECT_EQ(c->ClusterStatus(ctx)->LeaderId, "a");
  auto mw2 = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw2->Watch().ok());
  EXPECT_EQ(mw2->Chan().TryRecv()->Members[0].Endpoints[0], "1");
}

TEST_F(FakeTest, ClosingAMemberWatcherWithAFullQueueReleasesTheSender) {
  auto mw = c->NewMemberWatcher(ctx);
  ASSERT_TRUE(mw->Watch().ok());  // one snapshot queued
  for (size_t i = 1; i < kQueueCapacity; ++i) {
    c->SetMembersAndEpoch({});
  }
  std::atomic<bool> done{false};
  base::Task sender([&] {
    c->SetMembersAndEpoch({M("a", "1")});
    done = true;
  });
  mw->Close();
  sender.Join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(mw->Chan().Len(), kQueueCapacity);
  c->SetMembersAndEpoch({});
}

}  // namespace
}  // namespace quorix::keyvalue::fake
