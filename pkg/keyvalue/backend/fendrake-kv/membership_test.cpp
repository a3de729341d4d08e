// Membership read from the "_/cluster" keys, over the in-memory store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/keyvalue/backend/fendrake-kv/test_fixture.h"
#include "pkg/logging/capture.h"

namespace quorix::keyvalue::fendrake_kv {
namespace {

using namespace testing;  // NOLINT

// host and addr are pasted in without escaping, so they must hold no quotes or backslashes.
std::string Record(uint64_t id, const std::string& host, const std::string& addr) {
  return "{\"id\":" + std::to_string(id) + ",\"host_id\":\"" + host + "\",\"ipaddr\":\"" + addr + "\"}";
}

// The in-memory store, with failures on demand and a hand on the event queue of the last watch.
class TestKV : public KV {
 public:
  // Every call except Get and NewWatcher goes straight to the in-memory store.
  base::Error Delete(const base::Context& ctx, std::string_view key, const Options& opts = {}) override {
    return kv->Delete(ctx, key, opts);
  }
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key, const Options& opts = {}) override {
    // Setting failGet makes both this read and GetAndWatch fail before the store is touched.
    if (failGet) return base::Fail(failGet);
    return kv->Get(ctx, key, opts);
  }
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx, std::string_view key,
                                                        base::Duration ttl) override {
    return kv->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override {
    return std::make_unique<W>(this, kv->NewWatcher(ctx));
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const Options& opts = {}) override {
    return kv->Put(ctx, key, value, opts);
  }

  // The event queue of the last watch that started.
  base::Chan<KeyWatchEvent> Events() {
    // events is written under mu by W::GetAndWatch, so the read takes the same lock.
    base::MutexLock lk(mu);
    return events;
  }

  // failGet holds no error by default, so failure injection is off until a test sets it.
  std::shared_ptr<fake::KV> kv = fake::KV::New();
  base::Error failGet;

 private:
  // W delegates everything to the store's watcher and only records the event queue of each
  // successful GetAndWatch. That lets tests push events, such as watch errors, straight to the
  // member watcher.
  class W : public Watcher {
   public:
    W(TestKV* owner, std::unique_ptr<Watcher> inner) : owner_(owner), inner_(std::move(inner)) {}
    void Close() override { inner_->Close(); }
    base::Result<Started> GetAndWatch(std::string_view key, const Options& opts = {}) override {
      // The error is returned before the inner watch starts, so no queue is recorded.
      if (owner_->failGet) return base::Fail(owner_->failGet);
      auto r = inner_->GetAndWatch(key, opts);
      if (r.has_value()) {
        base::MutexLock lk(owner_->mu);
        owner_->events = r->Events;
      }
      return r;
    }
    base::Chan<KeyWatchEvent> Watch(std::string_view key, const Options& opts = {}) override {
      return inner_->Watch(key, opts);
    }

   private:
    TestKV* owner_;
    std::unique_ptr<Watcher> inner_;
  };

  base::Mutex mu;
  base::Chan<KeyWatchEvent> events GUARDED_BY(mu);
};

class Members : public ::testing::Test {
 protected:
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(kv_.Put(ctx_, key, value).ok());
  }
  void Delete(const std::string& key) { ASSERT_TRUE(kv_.Delete(ctx_, key).ok()); }
  // The watcher is returned even when Watch fails, so the failure shows up only as a failed
  // expectation.
  std::unique_ptr<MemberWatcher> Watch() {
    auto w = m_->NewMemberWatcher(ctx_);
    EXPECT_TRUE(w->Watch().ok());
    return w;
  }
  // This blocks until the watcher's task sends its next snapshot, and returns "<closed>" when the
  // channel is closed.
  std::string Next(MemberWatcher& w) {
    auto e = w.Chan().Recv();
    return e.has_value() ? Describe(*e) : "<closed>";
  }

  base::Context ctx_;
  TestKV kv_;
  // Declared after kv_, m_ is built after the store and destroyed before it.
  std::unique_ptr<keyvalue::Membership> m_ = newMembership(&kv_);
};

TEST_F(Members, SnapshotsFollowTheMemberKeys) {
  Put("_/cluster/a/mds/1", Record(1, "h1", "127.0.0.1:1"));
  Put("_/cluster/b/mds/2", Record(2, "h2", "127.0.0.1:2"));
  Put("_/cluster/master", Record(2, "h2", "127.0.0.1:2"));
  // The master put was the last write, so the store's generation is also that record's generation.
  const uint64_t masterGen = kv_.kv->Generation();

  double gets = KVRequests("get", "ok");
  auto status = m_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, "h2");
  EXPECT_EQ(status->EpochGeneration, masterGen);
  // One ClusterStatus call counts as exactly one successful get.
  EXPECT_EQ(KVRequests("get", "ok"), gets + 1);

  auto w = Watch();
  // The one master record seen in the initial read gives epoch 1 and makes h2 the leader. h1 has
  // only its mds record, so it follows.
  EXPECT_EQ(Next(*w), "epoch 1: h1@127.0.0.1:1/MemberStatusFollower h2@127.0.0.1:2/MemberStatusLeader");

  // A new master record moves the lead; the same record again only starts a new epoch.
  Put("_/cluster/master", Record(1, "h1", "127.0.0.1:1"));
  EXPECT_EQ(Next(*w), "epoch 2: h1@127.0.0.1:1/MemberStatusLeader h2@127.0.0.1:2/MemberStatusFollower");
  Put("_/cluster/master", Record(1, "h1", "127.0.0.1:1"));
  EXPECT_EQ(Next(*w), "epoch 3: h1@127.0.0.1:1/MemberStatusLeader h2@127.0.0.1:2/MemberStatusFollower");
  // The leader's own record refreshes its address and keeps it leading.
  Put("_/cluster/a/mds/1", Record(1, "h1", "127.0.0.1:11"));
  // A plain mds record doesn't start an epoch. h1 keeps leading because its old entry was the
  // leader.
  EXPECT_EQ(Next(*w), "epoch 3: h1@127.0.0.1:11/MemberStatusLeader h2@127.0.0.1:2/MemberStatusFollower");

  // Keys that are no member keys, and values that do not decode, change nothing; a snapshot
  // follows each of them all the same.
  logging::CaptureLogs cap;
  // These fail the key pattern in turn: a tail after "master", an empty last part, a '-' outside
  // [[:alnum:]], and "clusterx". The prefix watch on "_/cluster" still delivers the last one.
  for (std::string key : {"_/cluster/master/x", "_/cluster/a/mds/", "_/cluster/a-b/mds/1", "_/clusterx/a/mds/1"}) {
    Put(key, Record(9, "h9", "127.0.0.1:9"));
    EXPECT_EQ(Next(*w), "epoch 3: h1@127.0.0.1:11/MemberStatusLeader h2@127.0.0.1:2/MemberStatusFollower") << key;
  }
  // The id is a string, so decoding fails. It is logged once, and members are unchanged.
  Put("_/cluster/c/mds/3", "{\"id\":\"three\"}");
  EXPECT_EQ(Next(*w), "epoch 3: h1@127.0.0.1:11/MemberStatusLeader h2@127.0.0.1:2/MemberStatusFollower");
  auto decodeErrors = WithMsg(cap, "json: cannot unmarshal string into field mdsStatus.id of type uint64");
  ASSERT_EQ(decodeErrors.size(), 1u);
  EXPECT_EQ(decodeErrors[0].value("level", ""), "error");
  // getMdsStatus logs through a bare entry, so the record has no component.
  EXPECT_FALSE(decodeErrors[0].contains("component"));

  // Deleting the master record removes its member; the epoch stays. Without members the snapshot
  // is the zero event.
  Delete("_/cluster/master");
  // Deleting the master record removed id 1 (h1), though "_/cluster/a/mds/1" is still stored.
  EXPECT_EQ(Next(*w), "epoch 3: h2@127.0.0.1:2/MemberStatusFollower");
  Delete("_/cluster/b/mds/2");
  // Once the last member is gone, the snapshot is the default event, so the epoch shows 0.
  EXPECT_EQ(Next(*w), "epoch 0:");
  // Only events after the capture began are counted: four unmatched keys, one undecodable record
  // and two deletions make 7.
  EXPECT_EQ(WithMsg(cap, "key event", "member_watcher").size(), 7u);

  status = m_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, "");
  // With the master record deleted, ClusterStatus falls back to the empty status.
  EXPECT_EQ(status->EpochGeneration, 0u);
  w->Close();
}

TEST_F(Members, OrderOfTheInitialRecordsDoesNotMatter) {
  // "_/cluster/master" sorts before these keys, so the read returns the master record first.
  Put("_/cluster/x/mds/1", Record(1, "h1", "127.0.0.1:1"));
  // Traced: the master record makes h2 leader at epoch 1. Then y/mds/2 keeps h2 leading because
  // its entry is already leader, and x/mds/1 adds h1 as follower.
  Put("_/cluster/y/mds/2", Record(2, "h2", "127.0.0.1:2"));
  Put("_/cluster/master", Record(2, "h2", "127.0.0.1:2"));
  auto w = Watch();
  EXPECT_EQ(Next(*w), "epoch 1: h1@127.0.0.1:1/MemberStatusFollower h2@127.0.0.1:2/MemberStatusLeader");
}

TEST_F(Members, EmptyRecordIsMemberZeroAndNoKeysIsTheZeroEvent) {
  auto w = Watch();
  // An empty initial read still produces one snapshot, the zero event.
  EXPECT_EQ(Next(*w), "epoch 0:");
  auto status = m_->ClusterStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->LeaderId, "");

  // "{}" decodes as member id 0 with empty host and address. Nothing makes it the leader.
  Put("_/cluster/a/mds/1", "{}");
  auto e = w->Chan().Recv();
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->Members.size(), 1u);
  EXPECT_EQ(e->Members[0].NodeId, "");
  EXPECT_EQ(e->Members[0].Endpoints, std::vector<std::string>{""});
  EXPECT_EQ(e->Members[0].Status, MemberStatusFollower);
}

TEST_F(Members, WatchErrorIsDeliveredOnceWithoutSnapshot) {
  auto w = Watch();
  // The first snapshot must be taken first, or run would still be blocked sending it and the
  // injected event would not be read.
  Next(*w);
  base::Error boom = base::NewError("boom");
  ASSERT_TRUE(kv_.Events().Send(KeyWatchEvent{WatchError, std::nullopt, boom}));
  auto got = w->Error().Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(boom));
  // The error is followed by no snapshot, since run continues straight to the next receive.
  EXPECT_FALSE(w->Chan().TryRecv().has_value());
  w->Close();
}

TEST_F(Members, CloseWhileASnapshotWaitsReturns) {
  auto w = Watch();
  // run is blocked in its first sendEvent; Close ends that send, and the task stops without a
  // snapshot.
  w->Close();  // the first snapshot is never taken
  EXPECT_FALSE(w->Chan().TryRecv().has_value());
}

TEST_F(Members, FailedReadsAreReturned) {
  kv_.failGet = tqserr::New(tqserr::ErrNet);
  auto w = m_->NewMemberWatcher(ctx_);
  // Watch returns the store error unchanged, so its text matches failGet.
  EXPECT_EQ(w->Watch().text(), kv_.failGet.text());

  double before = KVRequests("get", kv_.failGet.text());
  auto status = m_->ClusterStatus(ctx_);
  ASSERT_FALSE(status.has_value());
  // ClusterStatus, unlike Watch, wraps the failure through handleError into an Error.
  const auto* kverr = status.error().As<Error>();
  ASSERT_NE(kverr, nullptr);
  EXPECT_TRUE(kverr->NeedsRestart());
  // A failed get is counted under its error text.
  EXPECT_EQ(KVRequests("get", kv_.failGet.text()), before + 1);
}

TEST(MdsStatus, MemberKeysAndValues) {
  struct Case {
    std::string key, value;
    bool member, master;
    uint64_t id;
  };
  const Case cases[] = {
      {"_/cluster/master", Record(3, "h", "a:1"), true, true, 3},
      {"_/cluster/ab1/mds/C7", Record(4, "h", "a:1"), true, false, 4},
      {"_/cluster/master", "null", true, true, 0},
      {"_/cluster/master/", Record(3, "h", "a:1"), false, false, 0},
      {"_/cluster/a/mds/1/x", Record(3, "h", "a:1"), false, false, 0},
      {"x_/cluster/master", Record(3, "h", "a:1"), false, false, 0},
      {"_/cluster/a_b/mds/1", Record(3, "h", "a:1"), false, false, 0},
      {"_/cluster/master", "{\"id\":-1}", false, false, 0},
      {"_/cluster/master", "not json", false, false, 0},
  };
  for (const auto& c : cases) {
    auto s = getMdsStatus(c.key, c.value);
    // A key that fails the pattern and a value that fails decoding both give no record at all.
    ASSERT_EQ(s.has_value(), c.member) << c.key << " " << c.value;
    if (s) {
      EXPECT_EQ(s->master, c.master) << c.key;
      EXPECT_EQ(s->Id, c.id) << c.key;
    }
  }
}

}  // namespace
}  // namespace quorix::keyvalue::fendrake_kv
