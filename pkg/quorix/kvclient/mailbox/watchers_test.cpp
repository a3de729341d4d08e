/*
 * Tests the outbox and inbox watchers against a FaultClient store, which has hooks for failing
 * deletes and initial reads and a scripted channel of watch events. The fixture writes encoded or
 * raw values and reads back their generations. It waits for events with a timeout and filters the
 * captured JSON log records by message. Most tests write a "marker" message last and wait for it.
 * Once the marker arrives, everything written before it has been handled, and the test can check
 * the store and the log records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "pkg/base/select.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/hostile_values_test.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::kvclient::mailbox {
namespace {

using nlohmann::json;

// Both ids are runs of letters and digits, so both are valid node ids.
constexpr char kOwn[] = "0123456789abcdef";
constexpr char kOther[] = "fedcba9876543210";
const std::string kOutbox = "/ha/quorix/members/outbox/";
const std::string kInbox = "/ha/quorix/members/inbox/";

class MailboxTest : public ::testing::Test {
 protected:
  // The own node id decides the prefix of the watchers made without WithAll.
  void SetUp() override { client->inner().SetNode(kOwn, "10.0.0.1"); }

  // Writes an outbox message whose type names it; gives the item generation.
  uint64_t PutOut(const std::string& key, const std::string& type) {
    proto::OutboxMessage m;
    m.Capabilities = proto::CurrentCapabilities();
    m.Type = type;
    return PutRaw(key, *Marshal(m));
  }
  uint64_t PutIn(const std::string& key, const std::string& type) {
    proto::InboxMessage m = proto::NewInboxMessage(proto::CurrentCapabilities());
    m.Type = type;
    return PutRaw(key, *Marshal(m));
  }
  // Reads the key back to get its generation, or gives 0 when the read finds nothing.
  uint64_t PutRaw(const std::string& key, const std::string& value) {
    EXPECT_TRUE(client->Put(ctx, key, value).ok()) << key;
    auto r = client->Get(ctx, key);
    return r && !r->Kvs.empty() ? r->Kvs[0].Generation : 0;
  }
  bool Exists(const std::string& key) {
    auto r = client->Get(ctx, key);
    return r && !r->Kvs.empty();
  }

  // The next event (possibly null); fails the test when none comes in time (a watcher may be
  // decoding a hostile value before it).
  template <class E>
  std::shared_ptr<const E> Next(const base::Chan<std::shared_ptr<const E>>& ch) {
    // A null return means either a null event or a timeout; only the EXPECT tells them apart.
    auto [tctx, cancel] = base::WithTimeout(ctx, testing::kHostileWait);
    auto ev = ch.Recv(tctx);
    cancel();
    EXPECT_TRUE(ev.has_value()) << "no event";
    return ev.value_or(nullptr);
  }
  // The types of the next n events, which must not be null.
  template <class E>
  std::vector<std::string> NextTypes(const base::Chan<std::shared_ptr<const E>>& ch, size_t n) {
    std::vector<std::string> types;
    for (size_t i = 0; i < n; ++i) {
      auto ev = Next(ch);
      // "<null>" puts a null event into the compared list instead of dereferencing it.
      types.push_back(ev ? ev->Msg.Type : "<null>");
    }
    return types;
  }
  // The captured records with this message.
  std::vector<json> RecordsWith(const std::string& msg) {
    std::vector<json> out;
    for (const json& r : logs.Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  // Shared, since each watcher keeps its own reference to the store.
  std::shared_ptr<testing::FaultClient> client = std::make_shared<testing::FaultClient>();
  base::Context ctx;
  // Debug level so that debug records such as "received event for a key" can be waited for.
  logging::CaptureLogs logs{logging::Level::Debug};
};

template <class E>
std::vector<std::string> Types(const std::vector<std::shared_ptr<const E>>& list) {
  std::vector<std::string> types;
  for (const auto& ev : list) types.push_back(ev->Msg.Type);
  return types;
}

using Strings = std::vector<std::string>;

// Generations: a=1, c=2 (other node, not watched), b=3, a rewritten=4, e=5. Sorted by generation
// this gives b "second", a "third", e "longer id".
TEST_F(MailboxTest, ListModeGivesInitialMessagesOldestWriteFirst) {
  // Write order differs from key order: the store reads a before b, the list gives b first.
  PutOut(kOutbox + kOwn + "/a", "first");
  PutOut(kOutbox + kOther + "/c", "other");
  PutOut(kOutbox + kOwn + "/b", "second");
  PutOut(kOutbox + kOwn + "/a", "third");  // rewritten: now the newest
  // The own prefix has no trailing "/": a node whose id begins with the own id is taken too.
  PutOut(kOutbox + kOwn + "0/e", "longer id");

  auto w = NewOutboxWatcher(ctx, client);
  auto list = w->Watch();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(Types(*list), (Strings{"second", "third", "longer id"}));
  EXPECT_EQ((*list)[0]->Id, "b");
  EXPECT_EQ((*list)[0]->NodeId, kOwn);
  EXPECT_EQ((*list)[2]->Id, "e");
  EXPECT_EQ((*list)[2]->NodeId, std::string(kOwn) + "0");

  // The other node's write brings no event, so the first event must be the own "new".
  PutOut(kOutbox + kOther + "/x", "not mine");
  PutOut(kOutbox + kOwn + "/d", "new");
  auto ev = Next(w->Chan());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Msg.Type, "new");
  EXPECT_EQ(ev->Id, "d");
  EXPECT_EQ(ev->NodeId, kOwn);

  auto start = RecordsWith("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["component"], "outbox_watcher");
  EXPECT_EQ(start[0]["prefix"], kOutbox + kOwn);
}

// With WithAll the initial messages come in generation order b, c, a. They come before "new", even
// though "new" is written before anything is read.
TEST_F(MailboxTest, StreamModeDeliversInitialMessagesBeforeNewOnes) {
  PutOut(kOutbox + kOwn + "/b", "first");
  PutOut(kOutbox + kOther + "/c", "other");
  PutOut(kOutbox + kOwn + "/a", "second");

  auto w = NewOutboxWatcher(ctx, client);
  auto list = w->Watch({WithAll(), WithStreamInitialMessages()});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  PutOut(kOutbox + kOther + "/d", "new");
  auto ev = Next(w->Chan());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Msg.Type, "first");
  EXPECT_EQ(NextTypes(w->Chan(), 3), (Strings{"other", "second", "new"}));
}

TEST_F(MailboxTest, TrimmedMessages) {
  for (const bool del : {false, true}) {
    SCOPED_TRACE(del ? "with delete option" : "without delete option");
    // A fresh store and node per round, so the second round does not see the first round's keys.
    client = std::make_shared<testing::FaultClient>();  // an empty store for each round
    client->inner().SetNode(kOwn, "10.0.0.1");
    const std::string initial = kOutbox + kOwn + "/t1", live = kOutbox + kOwn + "/t2";
    PutRaw(initial, "");
    auto w = NewOutboxWatcher(ctx, client);
    std::vector<ioWatcherOp> ops;
    if (del) ops.push_back(WithDeleteTrimmedMessages());
    auto list = w->Watch(ops);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    // The initial trimmed key is already gone when Watch returns, and only with the delete option.
    EXPECT_EQ(Exists(initial), !del);

    PutRaw(live, "");
    PutOut(kOutbox + kOwn + "/m", "marker");
    // Nothing came before the marker, the deletion's own event included.
    EXPECT_EQ(NextTypes(w->Chan(), 1), (Strings{"marker"}));
    EXPECT_EQ(Exists(live), !del);
    // One deletion record for the initially read key and one for the live one.
    EXPECT_EQ(RecordsWith("deleting trimmed message").size(), del ? 2u : 0u);
  }
}

// The master's outbox watcher deletes trimmed messages from its own task. A burst of writes
// larger than any fixed queue, written while the watcher is busy, must neither hold up the writer
// nor wedge the watcher's own deletes.
TEST_F(MailboxTest, ABurstOfTrimmedMessagesWedgesNeitherWriterNorWatcher) {
  base::Signal release = base::Signal::Make();
  std::atomic<bool> first{true};
  // Blocks the watcher's first delete until release. That keeps the watcher busy while all 100
  // trimmed keys are written.
  client->onDelete = [&](std::string_view) {
    if (first.exchange(false)) release.Wait();  // the watcher is busy while the burst is written
    return base::Error();
  };
  auto w = NewOutboxWatcher(ctx, client);
  ASSERT_TRUE(w->Watch({WithAll(), WithDeleteTrimmedMessages()}));

  constexpr int kBurst = 100;
  base::Signal written = base::Signal::Make();
  base::Task burst([&] {
    for (int i = 0; i < kBurst; ++i) {
      EXPECT_TRUE(client->Put(ctx, kOutbox + kOwn + "/t" + std::to_string(i), "").ok());
    }
    written.Close();
  });
  // The writer has to finish while the watcher is still stuck in its delete.
  EXPECT_TRUE(written.WaitFor(10 * base::Second)) << "the writer waited for the watcher";
  release.Close();
  burst.Join();

  PutOut(kOutbox + kOwn + "/m", "marker");
  EXPECT_EQ(NextTypes(w->Chan(), 1), (Strings{"marker"}));
  auto left = client->Get(ctx, kOutbox, {keyvalue::WithPrefix()});
  ASSERT_TRUE(left);
  // Only the marker is left, so every one of the 100 trimmed keys was deleted after the release.
  EXPECT_EQ(left->Kvs.size(), 1u) << "every trimmed message was deleted";
  w->Close();
}

// Undecodable values are not empty, so they do not count as trimmed: the delete option leaves
// them. Each one is logged once, in write order.
TEST_F(MailboxTest, UndecodableValuesAreLoggedAndSkipped) {
  const std::string bad1 = kOutbox + kOwn + "/bad1", bad2 = kOutbox + kOwn + "/bad2";
  PutRaw(bad1, "not a message");
  auto w = NewOutboxWatcher(ctx, client);
  auto list = w->Watch({WithDeleteTrimmedMessages()});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // A compressed value whose type is a number: it inflates, then fails to unmarshal, so the record
  // carries an error.
  PutRaw(bad2, *detail::Deflate("{\"type\":7}"));
  PutOut(kOutbox + kOwn + "/m", "marker");
  EXPECT_EQ(NextTypes(w->Chan(), 1), (Strings{"marker"}));
  EXPECT_TRUE(Exists(bad1));
  EXPECT_TRUE(Exists(bad2));
  auto recs = RecordsWith("failed to unmarshal outbox message from key");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["key"], bad1);
  EXPECT_EQ(recs[1]["key"], bad2);
  EXPECT_TRUE(recs[1].contains("error"));
}

// Values that anyone who can write to the store could put into a mailbox: each is logged with its
// key and its error, within the bounds of the codec, and stays; the watch goes on.
TEST_F(MailboxTest, HostileValues) {
  using namespace testing;
  const HostileValue inbox[] = {
      {"zip bomb", Bomb(), kInflateLimitError},
      {"huge string", Stored(R"({"type":)" + HugeString() + "}"), kInflateLimitError},
      {"deep annotation",
       Stored(R"({"type":"problem_report_request","data":{"problem_report_request":{"annotations":{"a":)" +
              Nested(9000) + "}}}}"),
       kDepthError},
      {"many members", Stored(R"({"data":{"relocate_request":{"resources":)" + ManyMembers() + "}}}"), kValuesError},
      {"many repeated keys", Stored(R"({"data":{"relocate_request":{"resources":)" + RepeatedKeys() + "}}}"),
       "json: cannot unmarshal number into field InboxMessage.data.relocate_request.resources of type ClusterResource"},
      {"many records",
       Stored(R"({"data":{"problem_report_request":{"groups":)" + ManyRecords(sizeof(proto::FileGroup)) + "}}}"),
       kAllowanceError},
  };
  const HostileValue outbox[] = {
      {"zip bomb", Bomb(), kInflateLimitError},
      {"huge string", Stored(R"({"type":)" + HugeString() + "}"), kInflateLimitError},
      {"deep annotation", Stored(R"({"data":{"node_join":{"annotations":{"a":)" + Nested(9000) + "}}}}"), kDepthError},
      {"many members", Stored(R"({"data":{"resource_list":{"resources":)" + ManyMembers() + "}}}"), kValuesError},
      {"many repeated keys", Stored(R"({"data":{"node_join":{"annotations":)" + RepeatedKeys() + "}}}"),
       "json: cannot unmarshal number into field OutboxMessage.data.node_join.annotations of type string"},
      {"many records",
       Stored(R"({"data":{"node_suspend":{"tokens":)" + ManyRecords(sizeof(proto::SuspendToken)) + "}}}"),
       kAllowanceError},
  };
  // Both watchers watch only the own node's mailbox, so each sees only its own path's keys.
  auto in = NewInboxWatcher(ctx, client);
  auto out = NewOutboxWatcher(ctx, client);
  ASSERT_TRUE(in->Watch({WithDeleteTrimmedMessages()}));
  ASSERT_TRUE(out->Watch({WithDeleteTrimmedMessages()}));
  struct Path {
    const char* name;
    const HostileValue* begin;
    const HostileValue* end;
    std::string prefix, message;
  } paths[] = {
      {"inbox", std::begin(inbox), std::end(inbox), kInbox + kOwn + "/", "failed to unmarshal inbox event from key"},
      {"outbox", std::begin(outbox), std::end(outbox), kOutbox + kOwn + "/",
       "failed to unmarshal outbox message from key"},
  };
  for (const Path& p : paths) {
    size_t n = 0;
    // For each value, the marker arriving means the hostile value before it has been handled. By
    // then exactly n records exist, the last with this key and error, and the key is still stored.
    for (const HostileValue* c = p.begin; c != p.end; ++c) {
      SCOPED_TRACE(std::string(p.name) + ": " + c->name);
      const std::string key = p.prefix + "hostile" + std::to_string(n);
      PutRaw(key, c->value);
      if (p.name == std::string("inbox")) {
        PutIn(p.prefix + "marker" + std::to_string(n), "marker");
        EXPECT_EQ(NextTypes(in->Chan(), 1), (Strings{"marker"}));
      } else {
        PutOut(p.prefix + "marker" + std::to_string(n), "marker");
        EXPECT_EQ(NextTypes(out->Chan(), 1), (Strings{"marker"}));
      }
      auto recs = RecordsWith(p.message);
      // n counts the hostile values handled so far in this path.
      ASSERT_EQ(recs.size(), ++n);
      EXPECT_EQ(recs.back()["key"], key);
      EXPECT_EQ(recs.back()["error"], c->error);
      EXPECT_TRUE(Exists(key));
    }
  }
}

TEST_F(MailboxTest, OutboxTakesOnlyWellFormedMessageKeys) {
  const Strings bad = {
      "/ha/quorix/members/outboxfoo/n1/m1",  // not below the outbox
      kOutbox + "n1",                        // no message id
      kOutbox + "n1/",                       // empty message id
      kOutbox + "/m1",                       // empty node id
      kOutbox + "n-1/m1",                    // node id not letters and digits
      kOutbox + "n1/m1/x",                   // one level too deep
  };
  // Each bad key is written before the watch and again after it, so each should give two warnings.
  for (const std::string& key : bad) PutOut(key, "bad");
  // Trimmed under an invalid key: the key rule runs before trimming, so even the delete option
  // leaves it.
  PutRaw(kOutbox + "n-2/m2", "");  // trimmed, would be deleted under a valid key
  PutOut(kOutbox + "N1/m1", "good");

  auto w = NewOutboxWatcher(ctx, client);
  auto list = w->Watch({WithAll(), WithDeleteTrimmedMessages()});
  ASSERT_TRUE(list);
  ASSERT_EQ(Types(*list), (Strings{"good"}));
  EXPECT_EQ((*list)[0]->NodeId, "N1");

  for (const std::string& key : bad) PutOut(key, "bad");
  PutRaw(kOutbox + "n-2/m2", "");
  PutOut(kOutbox + "n2/m2", "marker");
  EXPECT_EQ(NextTypes(w->Chan(), 1), (Strings{"marker"}));

  for (const std::string& key : bad) EXPECT_TRUE(Exists(key)) << key;
  EXPECT_TRUE(Exists(kOutbox + "n-2/m2"));
  auto warnings = RecordsWith("key has invalid format, ignoring it");
  // 2 × (6 bad keys + the trimmed one) = 14 warnings, each for one of those keys.
  ASSERT_EQ(warnings.size(), 2 * (bad.size() + 1));
  EXPECT_EQ(warnings[0]["level"], "warning");
  for (const json& r : warnings) {
    const std::string key = r["key"];
    EXPECT_EQ(std::count(bad.begin(), bad.end(), key) + (key == kOutbox + "n-2/m2"), 1) << r.dump();
  }
}

TEST_F(MailboxTest, InboxOfTheOwnNode) {
  // The event must carry the generation read back after the write.
  const uint64_t gen = PutIn(kInbox + kOwn + "/r1", "relocate_request");
  PutIn(kInbox + kOther + "/r2", "other node");
  // Rejected: the rest after the own inbox key starts with "x", not "/".
  PutIn(kInbox + kOwn + "x/r3", "node whose id begins with the own id");
  PutIn(kInbox + kOwn + "/r4/deeper", "too deep");

  auto w = NewInboxWatcher(ctx, client);
  auto list = w->Watch({WithDeleteTrimmedMessages()});
  ASSERT_TRUE(list);
  ASSERT_EQ(Types(*list), (Strings{"relocate_request"}));
  EXPECT_EQ((*list)[0]->Id, "r1");
  EXPECT_EQ((*list)[0]->Generation, gen);
  // Two warnings: own id + "x/r3" and "/r4/deeper". The other node's key is outside the prefix and
  // is never read.
  EXPECT_EQ(RecordsWith("key has invalid format, ignoring it").size(), 2u);

  const uint64_t gen5 = PutIn(kInbox + kOwn + "/r5", "execute_request");
  auto ev = Next(w->Chan());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Id, "r5");
  EXPECT_EQ(ev->Generation, gen5);
  EXPECT_EQ(ev->Msg.Type, "execute_request");
}

TEST_F(MailboxTest, InboxOfAllNodes) {
  // Has no node id level, so it gets one warning and is skipped before the other two are streamed.
  PutIn(kInbox + "r0", "no node");  // oldest: skipped before the first delivery
  PutIn(kInbox + kOther + "/r2", "other node");
  PutIn(kInbox + kOwn + "/r1", "own node");
  auto w = NewInboxWatcher(ctx, client);
  auto list = w->Watch({WithAll(), WithStreamInitialMessages()});
  ASSERT_TRUE(list);
  EXPECT_EQ(NextTypes(w->Chan(), 2), (Strings{"other node", "own node"}));
  EXPECT_EQ(RecordsWith("key has invalid format, ignoring it").size(), 1u);
}

TEST_F(MailboxTest, WatchEnds) {
  struct Case {
    const char* name;
    base::Error error;
    bool null_event;
  } cases[] = {
      {"store error", keyvalue::NewError(base::NewError("network failure"), true), true},
      {"cancellation", base::Canceled(), false},
      {"deadline", base::DeadlineExceeded(), false},
      {"no error", base::Error(), false},
  };
  size_t stops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity-0 script, so the Send below returns only once the task has taken the event.
    client->scripted = base::Chan<keyvalue::KeyWatchEvent>(0);
    auto w = NewOutboxWatcher(ctx, client);
    ASSERT_TRUE(w->Watch());
    const size_t cancel_lines = RecordsWith("exiting since backend watcher is cancelled").size();
    ASSERT_TRUE(client->scripted.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, c.error}));
    if (c.null_event) {
      EXPECT_EQ(Next(w->Chan()), nullptr);
    }
    ++stops;
    ASSERT_TRUE(logs.WaitFor([&](const std::vector<json>& recs) {
      return static_cast<size_t>(std::count_if(recs.begin(), recs.end(), [](const json& r) {
               return r.value("msg", "") == "stop";
             })) == stops;
    }));
    EXPECT_FALSE(w->Chan().TryRecv().has_value());
    // Even after the watch ended, nothing is left queued and the channel stays open.
    EXPECT_FALSE(w->Chan().IsClosed());
    EXPECT_EQ(RecordsWith("exiting since backend watcher is cancelled").size() - cancel_lines,
              c.error && !c.null_event ? 1u : 0u);
  }
}

TEST_F(MailboxTest, EventQueueEndingWithoutWatchErrorEndsTheWatch) {
  client->scripted = base::Chan<keyvalue::KeyWatchEvent>(0);
  auto w = NewInboxWatcher(ctx, client);
  ASSERT_TRUE(w->Watch());
  // Closing the script ends the event stream without any WatchError, yet it still gives a null
  // event and a stop.
  client->scripted.Close();
  EXPECT_EQ(Next(w->Chan()), nullptr);
  ASSERT_TRUE(logs.WaitForMsg("stop"));
}

TEST_F(MailboxTest, CloseDropsAPendingDelivery) {
  auto w = NewOutboxWatcher(ctx, client);
  ASSERT_TRUE(w->Watch());
  PutOut(kOutbox + kOwn + "/m", "never taken");
  // Once this debug record appears, the task is stuck offering an event that nobody takes.
  ASSERT_TRUE(logs.WaitForMsg("received event for a key"));
  w->Close();
  // Close has already joined the task, so the stop record exists when it returns; the second Close
  // does nothing.
  EXPECT_EQ(RecordsWith("stop").size(), 1u);
  EXPECT_FALSE(w->Chan().TryRecv().has_value());
  w->Close();
}

TEST_F(MailboxTest, CreatorsContextEndsTheWatch) {
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto w = NewOutboxWatcher(wctx, client);
  ASSERT_TRUE(w->Watch({WithStreamInitialMessages()}));
  // Cancelling the creator's context ends the task with no null event.
  cancel();
  ASSERT_TRUE(logs.WaitForMsg("stop"));
  EXPECT_FALSE(w->Chan().TryRecv().has_value());
}

TEST_F(MailboxTest, FailedDeleteOfATrimmedMessage) {
  const base::Error failure = base::NewError("delete failed");
  client->onDelete = [&](std::string_view) { return failure; };
  PutRaw(kOutbox + kOwn + "/t1", "");

  // During Watch: Watch fails, the task runs on.
  auto w = NewOutboxWatcher(ctx, client);
  // The failed delete of the initially read trimmed key fails Watch, but the task has already
  // started and still delivers "after".
  auto list = w->Watch({WithDeleteTrimmedMessages()});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(failure));
  PutOut(kOutbox + kOwn + "/m", "after");
  EXPECT_EQ(NextTypes(w->Chan(), 1), (Strings{"after"}));

  // In the task: a null event, then the end.
  PutRaw(kOutbox + kOwn + "/t2", "");
  // A failed delete inside the task ends the watch with a null event.
  EXPECT_EQ(Next(w->Chan()), nullptr);
  ASSERT_TRUE(logs.WaitForMsg("stop"));
}

TEST_F(MailboxTest, FailedInitialRead) {
  const base::Error failure = base::NewError("read failed");
  client->onGetAndWatch = [&](std::string_view) { return failure; };
  auto w = NewInboxWatcher(ctx, client);
  auto list = w->Watch();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(failure));
  // The read error is logged once at error level with its text, and no task is started.
  auto recs = RecordsWith("cannot get initial state");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["error"], "read failed");
  w->Close();  // returns at once: no task
}

TEST_F(MailboxTest, CloseOfAWatcherNeverStarted) {
  auto w = NewOutboxWatcher(ctx, client);
  w->Close();
  w->Close();
  auto list = w->Watch();
  ASSERT_FALSE(list);
  // Close before Watch cancels the watcher's context, so Watch fails with Canceled.
  EXPECT_TRUE(list.error().Is(base::Canceled())) << "a closed watcher starts nothing";
}

TEST_F(MailboxTest, ConcurrentClosesAllWaitForTheTask) {
  auto w = NewInboxWatcher(ctx, client);
  ASSERT_TRUE(w->Watch());
  PutIn(kInbox + kOwn + "/r1", "never taken");  // the task waits in its delivery
  std::vector<base::Task> closers;
  for (int i = 0; i < 3; ++i) {
    // Each of the three Closes must return only after the task's "stop" has been logged.
    closers.emplace_back([&] {
      w->Close();
      EXPECT_EQ(RecordsWith("stop").size(), 1u) << "Close returned before the task ended";
    });
  }
  for (auto& t : closers) t.Join();
}

TEST(MailboxDeathTest, WatchTwicePanics) {
  // The "threadsafe" style re-runs the test binary for the death test, which gtest advises when
  // other threads run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto client = std::make_shared<testing::FaultClient>();
  auto w = NewOutboxWatcher(base::Context(), client);
  ASSERT_TRUE(w->Watch());
  EXPECT_DEATH((void)w->Watch(), "mailbox watcher started twice");
}

}  // namespace
}  // namespace quorix::kvclient::mailbox
