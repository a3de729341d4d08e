#include "pkg/quorix/commandline/stat/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/task.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/commandline/stat/fixture_test.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::commandline::stat {
namespace {

using namespace testing;

constexpr base::Duration kWait = 10 * base::Second;

struct WatcherFixture : ::testing::Test {
  std::shared_ptr<keyvalue::fake::Client> store = keyvalue::fake::NewClient();
  std::shared_ptr<Client> client = std::make_shared<Client>(store);
  std::unique_ptr<Watcher> w;
  base::Chan<StatePtr> pictures;

  WatcherFixture() { Seed(*store); }

  void Start() {
    w = NewWatcher(base::Context(), client);
    pictures = w->Watch();
  }
  // The next picture (null for a reported failure); fails the test when none comes in time.
  StatePtr Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    base::Received<StatePtr> r = pictures.Receive(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << "no picture in time";
    return r.ok() ? *r.value : nullptr;
  }
  // The first picture and the three that the initial events of the heartbeat watch (two nodes)
  // and of the state watch give.
  StatePtr Initial() {
    StatePtr p;
    for (int i = 0; i < 4; ++i) {
      p = Next();
      if (p == nullptr) break;
    }
    return p;
  }
  static std::string StatusOf(const StatePtr& p, const std::string& node) {
    return p == nullptr ? "<none>" : p->State.Nodes.at(node).Status;
  }
};

TEST_F(WatcherFixture, PicturesFollowHeartbeatsRecordsAndTheMaster) {
  Start();
  StatePtr p = Initial();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, kCluster);
  EXPECT_EQ(p->Master, kLocal);
  EXPECT_EQ(StatusOf(p, kInactive), "Inactive");

  // A heartbeat key appears, then expires.
  ASSERT_FALSE(store->Put(base::Context(), HeartbeatKey(kInactive), "alive"));
  EXPECT_EQ(StatusOf(Next(), kInactive), "Active");
  store->Expire(HeartbeatKey(kInactive));
  EXPECT_EQ(StatusOf(Next(), kInactive), "Inactive");

  // The same master again changes nothing; the next picture is that of the next change.
  store->SetMembers({keyvalue::Member{{"10.0.0.1:7001"}, keyvalue::MemberStatusLeader, kLocal}});
  // An expiry of the state key changes nothing either.
  store->Expire(kvclient::StateKey);
  store->SetMembers({keyvalue::Member{{"10.0.0.2:7001"}, keyvalue::MemberStatusLeader, kSuspended}});
  p = Next();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Master, kSuspended);
  EXPECT_EQ(p->GetNodeMarks(kSuspended), " M");
  EXPECT_EQ(p->GetNodeMarks(kLocal), "* ");

  // A deleted record: an empty cluster.
  ASSERT_FALSE(store->Delete(base::Context(), kvclient::StateKey));
  p = Next();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->State.Nodes.empty());
  EXPECT_EQ(p->State.Lockout->Type, proto::LockoutNone);
  w->Close();
}

TEST_F(WatcherFixture, EveryRecordInOrder) {
  Start();
  ASSERT_NE(Initial(), nullptr);
  constexpr int kChanges = 60;
  base::Task writer([&] {
    for (int i = 1; i <= kChanges; ++i) {
      proto::ClusterState s = proto::NewClusterState();
      for (int n = 0; n < i; ++n) s.Nodes[fmt::format("{:016x}", n + 100)] = proto::NewClusterNode("", {}, {});
      ASSERT_FALSE(kvclient::cluster::StoreState(base::Context(), *store, s));
      // Heartbeats in between give pictures of the record known at the time.
      if (i % 10 == 0) {
        ASSERT_FALSE(store->Put(base::Context(), HeartbeatKey(fmt::format("{:016x}", i)), "a"));
      }
    }
  });
  std::vector<size_t> records;
  while (records.empty() || records.back() != kChanges) {
    StatePtr p = Next();
    if (p == nullptr) break;
    // Pictures of the heartbeats written meanwhile may come first, with the record known so far.
    if (records.empty() && p->Record->Nodes.contains(kLocal)) continue;
    if (records.empty() || records.back() != p->State.Nodes.size()) records.push_back(p->State.Nodes.size());
  }
  writer.Join();
  std::vector<size_t> want;
  for (int i = 1; i <= kChanges; ++i) want.push_back(i);
  EXPECT_EQ(records, want);
}

TEST_F(WatcherFixture, AFailedStateWatchIsReportedOnceThenTheWatcherEnds) {
  base::Chan<keyvalue::KeyWatchEvent> events(1);
  client->scripted[kvclient::StateKey] = events;
  Start();
  ASSERT_NE(Initial(), nullptr);
  events.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("compacted")});
  EXPECT_EQ(Next(), nullptr);
  w->Close();
  EXPECT_FALSE(pictures.TryRecv());  // nothing after the failure
}

TEST_F(WatcherFixture, FailuresAtTheStartAreReported) {
  logging::CaptureLogs logs;
  struct Case {
    const char* name;
    std::function<void(Client&)> fail;
  } cases[] = {
      {"heartbeat read", [](Client& c) { c.failGet = [](std::string_view k) {
         return k == kvclient::HeartbeatPrefix ? base::NewError("x") : base::Error(); }; }},
      {"state read", [](Client& c) { c.failGet = [](std::string_view k) {
         return k == kvclient::StateKey ? base::NewError("x") : base::Error(); }; }},
      {"heartbeat watch", [](Client& c) { c.failWatch = [](std::string_view k) {
         return k == kvclient::HeartbeatPrefix ? base::NewError("x") : base::Error(); }; }},
      {"state watch", [](Client& c) { c.failWatch = [](std::string_view k) {
         return k == kvclient::StateKey ? base::NewError("x") : base::Error(); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<Client>(store);
    c.fail(*client);
    Start();
    StatePtr p;
    // The pictures before the failure (the first one, when the reads succeeded), then null.
    for (int i = 0; i < 5; ++i) {
      p = Next();
      if (p == nullptr) break;
    }
    EXPECT_EQ(p, nullptr);
    w->Close();
  }
}

TEST_F(WatcherFixture, CloseWhileWaitingToHandOverAPicture) {
  base::Chan<keyvalue::KeyWatchEvent> hbEvents(0);
  client->scripted[kvclient::HeartbeatPrefix] = hbEvents;
  Start();
  for (int i = 0; i < 3; ++i) ASSERT_NE(Next(), nullptr);
  // Two pictures are due: the last one of the start and that of the first event below. The
  // heartbeat watch takes the second event only after it handed the first one over, so by then one
  // of them is in the slot and the task waits with the other (or is about to).
  auto put = [](const std::string& node) {
    keyvalue::KeyValue kv;
    kv.Key = HeartbeatKey(node);
    return keyvalue::KeyWatchEvent{keyvalue::KeyPut, kv, {}};
  };
  ASSERT_TRUE(hbEvents.Send(put(kInactive)));
  ASSERT_TRUE(hbEvents.Send(put(kSuspended)));
  w->Close();
  EXPECT_TRUE(pictures.TryRecv());
  EXPECT_FALSE(pictures.TryRecv());
}

TEST_F(WatcherFixture, CancelOfTheCallersContextEndsIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  w = NewWatcher(ctx, client);
  pictures = w->Watch();
  ASSERT_NE(Next(), nullptr);
  cancel();
  w->Close();  // returns: the task has ended
}

}  // namespace
}  // namespace quorix::commandline::stat
