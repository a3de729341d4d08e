/*
 * Runs `StateWatcher` against an in-memory fake store and against a scripted client whose event
 * channel the test feeds by hand. `Next` and `Closed` read the watcher's queue with a ten-second
 * bound, so a stuck watcher fails a test instead of hanging it. The cases cover order under a fast
 * writer, the stored first record, a failed watch, the end of the stream or of the context, and a
 * failed start.
 */
#include "pkg/quorix/kvclient/cluster/state_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fake/scripted.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::kvclient::cluster {
namespace {

using ::testing::HasSubstr;

constexpr base::Duration kWait = 10 * base::Second;

// A state told apart by its number of nodes.
proto::ClusterState StateOf(int nodes) {
  proto::ClusterState s = proto::NewClusterState();
  for (int i = 0; i < nodes; ++i) {
    // The node keys are the 16-digit hex of i+1, so each node is distinct; StateOf(3) has three
    // nodes, and tests compare only the count.
    s.Nodes[fmt::format("{:016x}", i + 1)] = proto::NewClusterNode("10.0.0.1", {}, {});
  }
  return s;
}

// The next record; fails the test when none comes within the bound.
StatePtr Next(const StateWatcher& w) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  base::Received<StatePtr> r = w.Chan().Receive(ctx);
  cancel();
  // A closed queue and a timeout both fail the test; the message tells which one happened.
  EXPECT_TRUE(r.ok()) << (r.closed() ? "closed" : "no record in time");
  // Gives null both on failure and for a null record, so a test that expects the null record reads
  // the queue directly.
  return r.ok() ? *r.value : nullptr;
}

// The queue is closed (drained) within the bound.
bool Closed(const StateWatcher& w) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  base::Received<StatePtr> r = w.Chan().Receive(ctx);
  cancel();
  // A timeout leaves the queue open and gives false.
  return r.closed();
}

TEST(StateWatcherTest, DeliversEveryChangeInOrder) {
  auto store = keyvalue::fake::NewClient();
  logging::CaptureLogs logs(logging::Level::Debug);
  auto w = NewStateWatcher(base::Context(), store);
  ASSERT_FALSE(w->Watch());
  // No key yet: an empty cluster.
  StatePtr first = Next(*w);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Nodes.empty());
  // No stored key decodes to `NewClusterState`, whose lockout is present with type `LockoutNone`.
  EXPECT_EQ(first->Lockout->Type, proto::LockoutNone);

  // A writer far ahead of the reader: the store's queue fills up, and nothing is lost or reordered.
  constexpr int kChanges = 100;
  // The writer runs beside the reader. The reader takes records one by one through the rendezvous
  // queue, so the store's event queue backs up.
  base::Task writer([&] {
    for (int i = 1; i <= kChanges; ++i) {
      ASSERT_FALSE(StoreState(base::Context(), *store, StateOf(i)));
      if (i == kChanges / 2) {
        // The expiry is only logged (the `KeyExpired` check below). The bad put is logged as a
        // decode failure and sends nothing. The delete sends an empty cluster.
        store->Expire(StateKey);                                                // nothing
        ASSERT_FALSE(store->Put(base::Context(), StateKey, "not a record"));  // logged, skipped
        ASSERT_FALSE(store->Delete(base::Context(), StateKey));               // an empty cluster
      }
    }
  });
  std::vector<size_t> seen;
  // Expects 101 records: states 1 to 100 plus the empty cluster from the delete. A null ends the
  // loop so a failure does not keep waiting.
  while (seen.size() < kChanges + 1) {
    StatePtr s = Next(*w);
    if (s == nullptr) break;
    seen.push_back(s->Nodes.size());
  }
  writer.Join();
  std::vector<size_t> want;
  for (int i = 1; i <= kChanges; ++i) {
    want.push_back(i);
    // The expected counts are 1…50, 0, 51…100.
    if (i == kChanges / 2) want.push_back(0);
  }
  EXPECT_EQ(seen, want);
  EXPECT_THAT(logs.Text(), HasSubstr(R"("msg":"failed to unmarshal cluster state")"));
  EXPECT_THAT(logs.Text(), HasSubstr(R"("event":"KeyExpired","instance_id")"));
  EXPECT_THAT(logs.Text(), HasSubstr(R"("key":"/ha/quorix/master/state","level":"debug","msg":"received event for cluster state key")"));

  w->Close();
  // Close joined the task, which ran `stop` and closed the queue.
  EXPECT_TRUE(Closed(*w));
  w->Close();  // again
  EXPECT_THAT(logs.Text(), HasSubstr(R"("component":"cluster_state_watcher")"));
  EXPECT_THAT(logs.Text(), HasSubstr(R"("msg":"stop")"));
}

TEST(StateWatcherTest, StartsWithTheStoredRecord) {
  auto store = keyvalue::fake::NewClient();
  ASSERT_FALSE(StoreState(base::Context(), *store, StateOf(3)));
  auto w = NewStateWatcher(base::Context(), store);
  ASSERT_FALSE(w->Watch());
  StatePtr s = Next(*w);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Nodes.size(), 3u);
}

TEST(StateWatcherTest, FailedWatchIsReportedThenTheQueueCloses) {
  auto client = std::make_shared<keyvalue::fake::ScriptedClient>();
  auto w = NewStateWatcher(base::Context(), client);
  ASSERT_FALSE(w->Watch());
  // The scripted client's read has no key-values, so the first record is an empty cluster.
  ASSERT_NE(Next(*w), nullptr);  // the empty read
  keyvalue::KeyValue kv;
  kv.Key = StateKey;
  kv.Value = *Marshal(StateOf(2));
  client->events.Send(keyvalue::KeyWatchEvent{keyvalue::KeyPut, kv, {}});
  StatePtr s = Next(*w);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Nodes.size(), 2u);
  // A watch error makes the watcher send a null record and then close the queue.
  client->events.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("compacted")});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  base::Received<StatePtr> r = w->Chan().Receive(ctx);
  cancel();
  ASSERT_TRUE(r.ok());
  // `r.ok()` tells a delivered null record apart from a timeout or a closed queue.
  EXPECT_EQ(*r.value, nullptr);
  EXPECT_TRUE(Closed(*w));
}

TEST(StateWatcherTest, EndsWithoutARecordWhenTheStreamEndsOrTheContextEnds) {
  // The event stream ends.
  auto client = std::make_shared<keyvalue::fake::ScriptedClient>();
  auto w = NewStateWatcher(base::Context(), client);
  ASSERT_FALSE(w->Watch());
  ASSERT_NE(Next(*w), nullptr);
  // Closing the event stream makes the watcher's receive yield nothing; the task stops without
  // sending a record.
  client->events.Close();
  EXPECT_TRUE(Closed(*w));

  // The caller's context ends while the watcher waits to hand over its first record.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto w2 = NewStateWatcher(ctx, keyvalue::fake::NewClient());
  ASSERT_FALSE(w2->Watch());
  // The watcher's context is a child of `ctx`, so cancelling it makes the blocked send of the
  // first record fail. `TryRecv` then finds the queue closed with no record in it.
  cancel();
  w2->Close();
  bool closed = false;
  EXPECT_FALSE(w2->Chan().TryRecv(&closed));
  EXPECT_TRUE(closed);
}

TEST(StateWatcherTest, FailedStartStartsNothing) {
  auto client = std::make_shared<keyvalue::fake::ScriptedClient>();
  // With `err` set, the scripted client's read fails, and `Watch` returns that error unchanged.
  client->err = base::NewError("no master");
  auto w = NewStateWatcher(base::Context(), client);
  base::Error e = w->Watch();
  EXPECT_EQ(e.text(), "no master");
  bool closed = true;
  EXPECT_FALSE(w->Chan().TryRecv(&closed));
  // `stop` never ran, so the queue is still open.
  EXPECT_FALSE(closed);  // nothing runs, nothing closes the queue
  w->Close();            // and closing is harmless
}

}  // namespace
}  // namespace quorix::kvclient::cluster
