/*
 * Exercises OutboxSender and WaitOutboxReply against an in-memory store with hooks, a fake clock
 * and a fake master that applies, rejects or withdraws requests. The fixture seeds a two-node
 * cluster. Each test drives Do either directly or on its own thread through Start, then steers the
 * wait by advancing the clock, feeding watch events through a channel or cancelling the context.
 * Assertions cover the written JSON, tool error codes and texts, the outbox keys left behind and
 * how many watchers were closed.
 */
#include "pkg/quorix/commandline/outbox_sender.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/testing/testing.h"
#include "pkg/quorix/kvclient/codec.h"

namespace quorix::commandline {
namespace {

using ::testing::StartsWith;
using testing::ExpectToolError;
using testing::FakeMaster;
using testing::kNodeId;
using testing::Store;

// The second node of the fixture's cluster, which every leave message targets.
constexpr char kOther[] = "0000000000000002";

// Gives each known type only the payload the local checks read; any other type carries no data.
proto::OutboxMessage Message(const std::string& type) {
  proto::OutboxMessage m;
  m.Type = type;
  if (type == proto::OutboxMsgNodeJoin) m.Data.NodeJoin = proto::NodeJoin{{}, {}, "10.0.0.1"};
  if (type == proto::OutboxMsgNodeLeave) m.Data.NodeLeave = proto::NodeLeave{kOther};
  if (type == proto::OutboxMsgCleanupBroken) m.Data.CleanupBroken.emplace();
  return m;
}

// The local node and another one, both "ok", in a cluster with the given capabilities.
struct SenderFixture : ::testing::Test {
  Store store;
  std::shared_ptr<testing::TestClient> client = store.Client();
  // The fake clock lets tests count the wait's timers and fire them without real delays.
  base::FakeClock clock;

  // Default capabilities; a test that needs others calls SetCluster again.
  SenderFixture() { SetCluster({"basic", "ob:nst"}); }
  // Replaces the whole stored state, so changes made by an earlier step or by a fake master are
  // undone.
  void SetCluster(proto::Capabilities caps, const std::string& otherStatus = proto::NodeStatusOK) {
    proto::ClusterState s = proto::NewClusterState();
    s.Capabilities = std::move(caps);
    s.Nodes[kNodeId] = proto::NewClusterNode("10.0.0.1", {}, {});
    s.Nodes[kOther] = proto::NewClusterNode("10.0.0.2", {}, {});
    s.Nodes[kOther].Status = otherStatus;
    store.SetState(s);
  }
  // Before a leave this makes the local check fail; during the wait it makes the leave look
  // applied.
  void RemoveOther() {
    proto::ClusterState s = store.State();
    s.Nodes.erase(kOther);
    store.SetState(s);
  }
  // A fresh sender on each call, with no filler; the default context carries no request memory.
  base::Error Do(proto::OutboxMessage msg, int32_t timeout, const base::Context& ctx = {}) {
    return OutboxSender(*client, std::move(msg), clock).Do(ctx, timeout);
  }
  std::future<base::Error> Start(proto::OutboxMessage msg, int32_t timeout, base::Context ctx = {}) {
    // The lambda copies msg and ctx, but captures this, so the fixture must outlive the future.
    return std::async(std::launch::async, [this, msg = std::move(msg), timeout, ctx] { return Do(msg, timeout, ctx); });
  }
  // The message stored under the only outbox key.
  proto::OutboxMessage Written() {
    // Also asserts that exactly one outbox key exists.
    const std::vector<std::string> keys = store.OutboxKeys();
    EXPECT_EQ(keys.size(), 1u);
    proto::OutboxMessage m;
    if (keys.empty()) return m;
    base::Result<keyvalue::RangeResult> r = store.fake->Get(base::Context(), keys[0]);
    // Unmarshal returns an error, so false means the stored value decoded.
    EXPECT_FALSE(kvclient::Unmarshal(r->Kvs.at(0).Value, m));
    return m;
  }
};

TEST_F(SenderFixture, WritesTheFilledMessageWithCommonCapabilitiesWithoutWaiting) {
  SetCluster({"ob:nst", "basic", "pr"});
  std::atomic<int> watches{0};
  // Counting watch starts proves that timeout -1 writes without opening any watch.
  store.hooks->getAndWatch = [&](int, std::string_view) {
    ++watches;
    return base::Error();
  };
  proto::ClusterState seen;
  OutboxSender sender(*client, Message(proto::OutboxMsgNodeLeave), clock);
  // The filler sees the state Do loaded, and its edit reaches the written message.
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) {
    seen = state;
    m.Data.NodeLeave->NodeId = kOther;
    return base::Error();
  });
  ASSERT_FALSE(sender.Do(base::Context(), -1));
  EXPECT_TRUE(seen.Nodes.contains(kOther));
  EXPECT_EQ(proto::ToJSON(Written()),
            R"({"capabilities":["basic","pr","ob:nst"],"type":"node_leave","data":{"node_leave":{"node_id":"0000000000000002"}}})");
  // Message() gives exactly what was stored.
  EXPECT_EQ(proto::ToJSON(sender.Message()), proto::ToJSON(Written()));
  EXPECT_THAT(store.OutboxKeys()[0], StartsWith("/ha/quorix/members/outbox/0000000000000001/"));
  EXPECT_EQ(watches, 0);

  // No capability in common: the list is absent.
  RemoveOther();
  (void)store.fake->Delete(base::Context(), store.OutboxKeys()[0]);
  SetCluster(proto::Capabilities(std::vector<proto::Capability>{}));
  // Written() expects a single key, hence the deletion of the first request above.
  ASSERT_FALSE(Do(Message(proto::OutboxMsgNodeLeave), -1));
  EXPECT_EQ(proto::ToJSON(Written().Capabilities), "null");
}

// Every case must fail before anything is written, so the outbox stays empty.
TEST_F(SenderFixture, RefusalsBeforeWriting) {
  // An arbitrary tool code, which must come back unchanged through Do.
  const base::Error fillerErr = clierror::NewError(21, "no tokens here");
  // Must come back unchanged, since HandleKVError passes key-value errors through.
  const base::Error kvErr = keyvalue::NewError(base::NewError("not master"), true);
  struct Case {
    const char* name;
    proto::OutboxMessage msg;
    std::function<void()> setup;
    std::function<void(const base::Error&)> check;
  };
  const Case cases[] = {
      {"join of a registered node", Message(proto::OutboxMsgNodeJoin), [] {},
       [](const base::Error& e) { ExpectToolError(e, 14, "this node is already registered in cluster \"c1\""); }},
      {"leave of an unknown node", Message(proto::OutboxMsgNodeLeave), [this] { RemoveOther(); },
       [](const base::Error& e) { ExpectToolError(e, 5, "node \"0000000000000002\" is not registered"); }},
      {"leave of a pending node", Message(proto::OutboxMsgNodeLeave),
       [this] { SetCluster({"basic"}, proto::NodeStatusPending); },
       [](const base::Error& e) {
         // A refusal outside the two mapped codes becomes tool error 1 with the refusal's text.
         ExpectToolError(e, 1,
                         R"(node "0000000000000002" is in unexpected state (actual "pending", expected ["ok" "suspended"]))");
       }},
      {"cleanup without broken resources", Message(proto::OutboxMsgCleanupBroken), [] {},
       [](const base::Error& e) {
         EXPECT_EQ(e.As<clierror::Error>(), nullptr);  // a plain error, for the runner to report with 1
         EXPECT_EQ(e.text(), "there are no broken resources in the cluster");
       }},
      {"state unreadable", Message(proto::OutboxMsgNodeLeave),
       [this] { store.hooks->get = [](int, std::string_view) { return base::NewError("read failed"); }; },
       [](const base::Error& e) { ExpectToolError(e, 2, "read failed"); }},
      {"state unreadable, restartable", Message(proto::OutboxMsgNodeLeave),
       [this, kvErr] { store.hooks->get = [kvErr](int, std::string_view) { return kvErr; }; },
       [kvErr](const base::Error& e) { EXPECT_TRUE(e.Is(kvErr)); }},
      {"write fails", Message(proto::OutboxMsgNodeLeave),
       [this, kvErr] { store.hooks->put = [kvErr](int, std::string_view) { return kvErr; }; },
       [kvErr](const base::Error& e) { EXPECT_TRUE(e.Is(kvErr)); }},
  };
  // Each case starts from the default cluster with cleared hooks, so no setup leaks into the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCluster({"basic", "ob:nst"});
    *store.hooks = testing::Hooks{};
    c.setup();
    // A positive timeout, so a case that wrongly wrote would go on to wait as well.
    c.check(Do(c.msg, 30));
    EXPECT_TRUE(store.OutboxKeys().empty());
  }
  *store.hooks = testing::Hooks{};
  // Kept out of the table because Fill needs its own sender, not the fixture's Do.
  OutboxSender filled(*client, Message(proto::OutboxMsgNodeLeave), clock);
  filled.Fill([&](proto::OutboxMessage&, const proto::ClusterState&) { return fillerErr; });
  EXPECT_TRUE(filled.Do(base::Context(), 30).Is(fillerErr));
  EXPECT_TRUE(store.OutboxKeys().empty());
}

TEST_F(SenderFixture, MasterAppliesOrRejects) {
  {
    // Scoped, so this master is gone before the refusing one starts.
    FakeMaster master(store);
    // The master applies the leave, so the reloaded state lacks kOther and Expect holds.
    EXPECT_FALSE(Do(Message(proto::OutboxMsgNodeLeave), 30));
    EXPECT_FALSE(store.State().Nodes.contains(kOther));
    EXPECT_TRUE(store.OutboxKeys().empty());
  }
  // Puts kOther back, so after the refusal the leave's effect is missing.
  SetCluster({"basic"});
  FakeMaster refusing(store, FakeMaster::Mode::Reject);
  // Timeout 0 waits without a limit, relying on the master's answer.
  ExpectToolError(Do(Message(proto::OutboxMsgNodeLeave), 0), 11, "request was rejected by the master instance of quorix");
  // One watcher per wait, and both were closed.
  EXPECT_EQ(store.watchersClosed, 2);
}

// A request deleted without the emptying that a master's answer leaves first was withdrawn, not
// refused: a general failure that names its key. So also for a request an earlier attempt of the
// run wrote.
TEST_F(SenderFixture, AWithdrawnRequestIsNoRefusal) {
  // The fixed tail of the withdrawn error's text.
  const std::string withdrawn = "was withdrawn from the outbox before a master took it: nothing was applied; send it again";
  {
    FakeMaster withdrawing(store, FakeMaster::Mode::Withdraw);
    const base::Error err = Do(Message(proto::OutboxMsgNodeLeave), 30);
    // Confirms that the master saw the request, so the expected error can name the key it deleted.
    ASSERT_TRUE(withdrawing.WaitForRequests(1));
    ExpectToolError(err, 1, "request \"" + withdrawing.Requests()[0].Key + "\" " + withdrawn);
    EXPECT_TRUE(store.OutboxKeys().empty());
  }
  // Stands for a request written by an earlier attempt of the run, which only WaitOutboxReply
  // waits on.
  const std::string key = "/ha/quorix/members/outbox/0000000000000001/earlier";
  ASSERT_TRUE(store.fake->Put(base::Context(), key, *kvclient::Marshal(Message(proto::OutboxMsgNodeLeave))).ok());
  FakeMaster withdrawing(store, FakeMaster::Mode::Withdraw);
  auto done = std::async(std::launch::async, [&] {
    return WaitOutboxReply(base::Context(), *client, 30, key, Message(proto::OutboxMsgNodeLeave), clock);
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the wait has read the key
  ASSERT_TRUE(store.fake->Put(base::Context(), key, *kvclient::Marshal(Message(proto::OutboxMsgNodeLeave))).ok());
  // A withdrawn remembered request gives the same error as a freshly sent one.
  ExpectToolError(done.get(), 1, "request \"" + key + "\" " + withdrawn);
}

TEST_F(SenderFixture, MasterTimeoutLeavesTheRequest) {
  auto done = Start(Message(proto::OutboxMsgNodeLeave), 5);
  // The wait has armed its 5-second timer; advancing the fake clock by exactly that fires it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5 * base::Second);
  ExpectToolError(done.get(), 15, "5s timeout elapsed while waiting for a response from the quorix master instance");
  // A timed-out request is left in the outbox.
  EXPECT_EQ(store.OutboxKeys().size(), 1u);
  // The single watcher is closed on time-out too.
  EXPECT_EQ(store.watchersClosed, 1);
}

TEST_F(SenderFixture, WaitGoesPastTheEmptyingUntilTheDeletion) {
  base::Chan<keyvalue::KeyWatchEvent> events(0);  // a send completes only when the wait takes it
  store.hooks->events = events;
  auto done = Start(Message(proto::OutboxMsgNodeLeave), 0);
  keyvalue::KeyWatchEvent put;
  // The put stands for a master's emptying; the wait must keep going past it.
  put.Type = keyvalue::KeyPut;
  put.KV = keyvalue::KeyValue{};
  ASSERT_TRUE(events.Send(put));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // 0: no limit
  // The leave's effect appears before the deletion, so the check that follows it succeeds.
  RemoveOther();
  keyvalue::KeyWatchEvent deleted;
  deleted.Type = keyvalue::KeyDeleted;
  // The deletion after the emptying ends the wait as consumed, and Expect holds.
  ASSERT_TRUE(events.Send(deleted));
  EXPECT_FALSE(done.get());

  // A closed event stream counts as the deletion.
  SetCluster({"basic"});
  // kOther is back, so the check after the closed stream fails as a refusal.
  base::Chan<keyvalue::KeyWatchEvent> closing(0);
  store.hooks->events = closing;
  auto closed = Start(Message(proto::OutboxMsgNodeLeave), 0);
  ASSERT_TRUE(closing.Send(put));
  closing.Close();
  ExpectToolError(closed.get(), 11, "request was rejected by the master instance of quorix");
}

TEST_F(SenderFixture, WatchErrorEvent) {
  base::Chan<keyvalue::KeyWatchEvent> events(0);
  store.hooks->events = events;
  auto done = Start(Message(proto::OutboxMsgNodeLeave), 30);
  keyvalue::KeyWatchEvent ev;
  ev.Type = keyvalue::WatchError;
  ev.Error = base::NewError("stream broke");
  ASSERT_TRUE(events.Send(ev));
  const base::Error err = done.get();
  ASSERT_EQ(store.OutboxKeys().size(), 1u);
  // The error names the key the sender wrote, quoted, followed by the watch event's error text.
  ExpectToolError(err, 2, "failed to watch key \"" + store.OutboxKeys()[0] + "\": stream broke");
}

TEST_F(SenderFixture, WaitEndsWithTheContext) {
  // The in-memory backend's watch does not end with the context: the wait must.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Closed when the watch starts, so the cancellation comes during the wait, not before it.
  base::Signal watching = base::Signal::Make();
  store.hooks->getAndWatch = [&](int, std::string_view) {
    watching.Close();
    return base::Error();
  };
  auto done = Start(Message(proto::OutboxMsgNodeLeave), 0, ctx);
  ASSERT_TRUE(watching.WaitFor(10 * base::Second));
  cancel();
  // The context's cancellation error comes back as it is, not as a tool error.
  EXPECT_TRUE(done.get().Is(base::Canceled()));
  EXPECT_EQ(store.watchersClosed, 1);
}

TEST_F(SenderFixture, FailedWatchStartClosesTheWatcher) {
  const base::Error kvErr = keyvalue::NewError(base::NewError("not master"), true);
  // A restartable error at the watch start comes back unchanged for RunCommand.
  store.hooks->getAndWatch = [&](int, std::string_view) { return kvErr; };
  EXPECT_TRUE(Do(Message(proto::OutboxMsgNodeLeave), 30).Is(kvErr));
  EXPECT_EQ(store.watchersClosed, 1);
  store.hooks->getAndWatch = [&](int, std::string_view) { return base::NewError("no watch"); };
  // An error that is not a key-value error becomes tool error 2 with its own text.
  ExpectToolError(WaitOutboxReply(base::Context(), *client, 30, "/k", Message(proto::OutboxMsgNodeLeave)), 2,
                  "no watch");
  // The watcher is closed even when its start failed.
  EXPECT_EQ(store.watchersClosed, 2);
}

TEST_F(SenderFixture, KeyAlreadyGoneIsCheckedAtOnce) {
  const std::string key = "/ha/quorix/members/outbox/0000000000000001/gone";
  // The key was never written, so the check runs at once; kOther is still present, so it reads as
  // a refusal.
  ExpectToolError(WaitOutboxReply(base::Context(), *client, 30, key, Message(proto::OutboxMsgNodeLeave), clock), 11,
                  "request was rejected by the master instance of quorix");
  RemoveOther();
  // With kOther gone the leave's effect is present, so the same check succeeds.
  EXPECT_FALSE(WaitOutboxReply(base::Context(), *client, 30, key, Message(proto::OutboxMsgNodeLeave), clock));
  // Ending at once leaves no timer armed.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace quorix::commandline
