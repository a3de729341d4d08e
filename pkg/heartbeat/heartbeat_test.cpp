#include "pkg/heartbeat/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/select.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fake/scripted.h"
#include "pkg/logging/capture.h"

namespace quorix::heartbeat {

void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << String(e.Status) << " " << e.NodeId << " " << e.ClientId << " "
      << e.LastSeenGeneration << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBg;

std::string Key(const std::string& node, const std::string& client) {
  return "/ha/client/" + node + "/" + client + "/heartbeat";
}

// The next thing on the queue: an event (null for a failed watch), or nullopt once closed. A
// queue that stays silent for 10 s fails the test instead of hanging it.
std::optional<EventPtr> Next(const base::Chan<EventPtr>& ch) {
  std::optional<EventPtr> out;
  bool timeout = false;
  base::Select()
      .Recv<EventPtr>(ch, [&](std::optional<EventPtr> v) { out = std::move(v); })
      .Recv<base::Time>(base::RealClock().After(10 * base::Second), [&](auto) { timeout = true; })
      .Wait();
  if (timeout) {
    ADD_FAILURE() << "no event within 10s";
  }
  return out;
}

Event NextEvent(const base::Chan<EventPtr>& ch) {
  auto v = Next(ch);
  if (!v || !*v) {
    ADD_FAILURE() << (v ? "null event" : "queue closed");
    return {};
  }
  return **v;
}

std::string Expose(prometheus::Registry& r) {
  return prometheus::TextSerializer().Serialize(r.Collect());
}

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() { client_->SetNode("n1", "127.0.0.1"); }

  // Writes the key and returns the item generation of the write.
  uint64_t Put(const std::string& key) {
    EXPECT_FALSE(client_->Put(kBg, key, "x"));
    auto r = client_->Get(kBg, key);
    EXPECT_TRUE(r.has_value() && r->Kvs.size() == 1);
    return r->Kvs.at(0).Generation;
  }
  void Delete(const std::string& key) { EXPECT_FALSE(client_->Delete(kBg, key)); }

  std::shared_ptr<keyvalue::fake::Client> client_ = keyvalue::fake::NewClient();
};

TEST(StatusTest, Names) {
  EXPECT_EQ(String(Status::NotFound), "NotFound");
  EXPECT_EQ(String(Status::Ok), "Ok");
  EXPECT_EQ(String(Status::Lost), "Lost");
  EXPECT_EQ(String(static_cast<Status>(3)), "Undefined");
}

TEST(LocatorTest, DefaultLocatorAcceptsOnlyWholeHeartbeatKeys) {
  auto loc = DefaultLocator();
  EXPECT_EQ(loc->Prefix(), "/ha/client");
  ParsedKey ok = loc->Parse("/ha/client/0a1b2c3d4e5f6789/42/heartbeat", "");
  EXPECT_TRUE(ok.IsHeartbeat);
  EXPECT_EQ(ok.NodeId, "0a1b2c3d4e5f6789");
  EXPECT_EQ(ok.ClientId, "42");
  for (const char* key : {
           "/ha/client/n1/42/heartbeats",   // another last element
           "/ha/client/n1/42/heartbeat\n",  // nothing may follow
           "/ha/client//42/heartbeat",      // empty node id
           "/ha/client/n1//heartbeat",      // empty client id
           "/ha/client/n-1/42/heartbeat",   // not a letter or digit
           "/ha/client/n1/4 2/heartbeat",
           "/ha/client/n1/42/x/heartbeat",  // one element too many
           "/ha/clientx/n1/42/heartbeat",
           "x/ha/client/n1/42/heartbeat",
       }) {
    EXPECT_FALSE(loc->Parse(key, "").IsHeartbeat) << key;
  }
}

TEST(LocatorTest, NodeLocatorTakesTheNodeIdFromItsMaker) {
  auto loc = newNodeLocator("n1");
  EXPECT_EQ(loc->Prefix(), "/ha/client/n1");
  ParsedKey p = loc->Parse("/ha/client/n1/7/heartbeat", "");
  EXPECT_TRUE(p.IsHeartbeat);
  EXPECT_EQ(p.NodeId, "n1");
  EXPECT_EQ(p.ClientId, "7");
  EXPECT_FALSE(loc->Parse("/ha/client/n12/7/heartbeat", "").IsHeartbeat);
  EXPECT_FALSE(loc->Parse("/ha/client/n2/7/heartbeat", "").IsHeartbeat);
}

TEST(CacheEntryTest, CloneCopiesTheSecondaryAndMatchers) {
  CacheEntry e;
  e.Key = "k";
  e.Status = Status::Ok;
  e.ClientId = "1";
  e.LastSeenGeneration = 5;
  e.Secondary = KeyEntry{"k2", Status::Ok, "2", 6};
  CacheEntry c = e.Clone();
  EXPECT_EQ(c, e);
  c.Secondary->LastSeenGeneration = 9;
  EXPECT_EQ(e.Secondary->LastSeenGeneration, 6u);

  EXPECT_TRUE(MatchExisting(&e, "k"));
  EXPECT_FALSE(MatchExisting(&e, "k2"));
  EXPECT_FALSE(MatchExisting(nullptr, "k"));
  EXPECT_FALSE(MatchNew(&e));
  EXPECT_TRUE(MatchNew(nullptr));
  e.Status = Status::Lost;
  EXPECT_FALSE(MatchExisting(&e, "k"));
  EXPECT_TRUE(MatchNew(&e));
}

TEST_F(HeartbeatTest, InitialReadUsesTheOldestKeyAndKeepsTheNewestAsSecondary) {
  const uint64_t ga = Put(Key("n2", "a"));
  const uint64_t gm = Put(Key("n2", "m"));
  const uint64_t gb = Put(Key("n2", "b"));
  const uint64_t g3 = Put(Key("n3", "1"));
  Put("/ha/client/n2/bad-key/heartbeat");
  ASSERT_LT(ga, gm);
  ASSERT_LT(gm, gb);

  logging::CaptureLogs logs;
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.WatchAll());
  // One Ok event per node, for its oldest key, in generation order.
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "a", ga}));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n3", "1", g3}));

  auto e = w.GetCacheEntry("n2");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Key, Key("n2", "a"));
  ASSERT_TRUE(e->Secondary.has_value());
  EXPECT_EQ(*e->Secondary, (KeyEntry{Key("n2", "b"), Status::Ok, "b", gb}));
  EXPECT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r["msg"] == "key has invalid format, ignoring it" && r["level"] == "warning" &&
          r["key"] == "/ha/client/n2/bad-key/heartbeat")
        return true;
    }
    return false;
  }));

  // The forgotten middle key is nobody's: its deletion is only a warning.
  Delete(Key("n2", "m"));
  // The key in use expires: its client is lost and the secondary takes over.
  client_->Expire(Key("n2", "a"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Lost, "n2", "a", ga}));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "b", gb}));
  EXPECT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r["msg"] == "event for a heartbeat key, which is not used for node" &&
          r["level"] == "warning" && r["event"] == "deleted" && r["node_id"] == "n2")
        return true;
    }
    return false;
  }));
  e = w.GetCacheEntry("n2");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(static_cast<const KeyEntry&>(*e), (KeyEntry{Key("n2", "b"), Status::Ok, "b", gb}));
  EXPECT_FALSE(e->Secondary.has_value());
}

// Drives one node through the rows of its state machine. A change that must deliver nothing is
// followed by a change of another node; the next event then has to be that one.
// Every client whose key the watcher saw for a node is kept by how it ended, however the cache
// ranks the keys: a live one and one whose key expired whatever their number, one whose key was
// deleted (it ended in order) among the last kDeletedKept. A notice comes with each change of a
// node's clients (none for the first read), without waiting: a notice not taken stands for the
// later ones.
TEST_F(HeartbeatTest, EveryClientSeenIsKeptByHowItEnded) {
  const uint64_t g1 = Put(Key("n2", "1"));
  const uint64_t g2 = Put(Key("n2", "2"));
  for (int i = 0; i < 5; ++i) Put(Key("z" + std::to_string(i), "1"));
  Watcher w(kBg, client_);
  w.WithoutInitialEvents();
  ASSERT_FALSE(w.WatchAll());
  // Returns once the watcher took every change before it: another node's expiry gives an event.
  int sentinel = 0;
  const auto settle = [&] {
    client_->Expire(Key("z" + std::to_string(sentinel++), "1"));
    EXPECT_EQ(NextEvent(w.Chan()).Status, Status::Lost);
  };
  const auto clients = [&] {
    std::vector<std::string> out;
    for (const KeyEntry& e : w.GetClients("n2")) out.push_back(e.ClientId + ":" + std::string(String(e.Status)));
    return out;
  };
  // A notice comes within 10 s (the sentinels' changes give notices too: each is taken first).
  const auto noticed = [&] {
    bool got = false;
    base::Select()
        .Recv<bool>(w.ClientsChanged(), [&](std::optional<bool>) { got = true; })
        .Recv<base::Time>(base::RealClock().After(10 * base::Second), [](auto) {})
        .Wait();
    return got;
  };
  const auto drain = [&] { static_cast<void>(w.ClientsChanged().TryRecv()); };

  EXPECT_FALSE(w.ClientsChanged().TryRecv().has_value());  // none for the first read
  settle();
  EXPECT_THAT(w.GetClients("n2"), ::testing::ElementsAre(KeyEntry{Key("n2", "1"), Status::Ok, "1", g1},
                                                         KeyEntry{Key("n2", "2"), Status::Ok, "2", g2}));

  drain();
  Put(Key("n2", "3"));  // replaces the secondary
  EXPECT_TRUE(noticed());
  settle();
  drain();
  client_->Expire(Key("n2", "2"));  // no longer in the cache
  EXPECT_TRUE(noticed());
  Delete(Key("n2", "3"));  // the secondary
  settle();
  EXPECT_THAT(clients(), ::testing::ElementsAre("1:Ok", "2:Lost", "3:NotFound"));
  EXPECT_GT(w.GetClients("n2")[1].LastSeenGeneration, g2);  // its end's
  EXPECT_FALSE(w.GetCacheEntry("n2")->Secondary.has_value());

  drain();
  Put(Key("n2", "2"));  // live again
  EXPECT_TRUE(noticed());
  // Twelve clients come and go in order, one more expires: those deleted are listed only so many.
  for (int i = 10; i <= 21; ++i) {
    Put(Key("n2", std::to_string(i)));
    Delete(Key("n2", std::to_string(i)));
  }
  Put(Key("n2", "30"));
  client_->Expire(Key("n2", "30"));
  settle();
  EXPECT_THAT(clients(), ::testing::ElementsAre("1:Ok", "2:Ok", "14:NotFound", "15:NotFound", "16:NotFound",
                                                "17:NotFound", "18:NotFound", "19:NotFound", "20:NotFound",
                                                "21:NotFound", "30:Lost"));
  EXPECT_EQ(w.GetCacheEntry("n2")->Secondary->ClientId, "2");

  w.Close();
  EXPECT_THAT(w.GetClients("n2"), ::testing::IsEmpty());
}

// The key in use and the secondary are taken from every live client of the node: a third client
// replaces the secondary and ends, and the one it replaced is the secondary again, so that it takes
// the key in use's place when that ends: the node stays up. An expired key in use whose place a
// live one took is named on the entry (Expired, with the generation of its end), also once the key
// that took it ended in order, until a key is taken into use while none of the node's is live; a
// deleted one is not.
TEST_F(HeartbeatTest, EveryLiveClientCanTakeTheKeyInUse) {
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.WatchAll());
  const uint64_t g1 = Put(Key("n2", "1"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "1", g1}));
  const uint64_t g2 = Put(Key("n2", "2"));
  Put(Key("n2", "3"));
  Delete(Key("n2", "3"));
  Delete(Key("n2", "1"));  // ended in order: 2 takes its place
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Lost, "n2", "1", g1}));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "2", g2}));
  EXPECT_FALSE(w.GetCacheEntry("n2")->Expired.has_value());

  const uint64_t g4 = Put(Key("n2", "4"));
  client_->Expire(Key("n2", "2"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Lost, "n2", "2", g2}));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "4", g4}));
  std::optional<CacheEntry> e = w.GetCacheEntry("n2");
  ASSERT_TRUE(e->Expired.has_value());
  EXPECT_EQ(e->Expired->ClientId, "2");
  EXPECT_EQ(e->Expired->Status, Status::Lost);
  EXPECT_EQ(e->Expired->LastSeenGeneration, w.GetClients("n2").at(1).LastSeenGeneration);  // its end's
  EXPECT_GT(e->Expired->LastSeenGeneration, g4);

  const uint64_t g5 = Put(Key("n2", "5"));
  Delete(Key("n2", "4"));
  EXPECT_EQ(NextEvent(w.Chan()).Status, Status::Lost);
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "5", g5}));
  EXPECT_EQ(w.GetCacheEntry("n2")->Expired->ClientId, "2");  // it still may run

  client_->Expire(Key("n2", "5"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Lost, "n2", "5", g5}));
  const uint64_t g6 = Put(Key("n2", "6"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "6", g6}));
  EXPECT_FALSE(w.GetCacheEntry("n2")->Expired.has_value());
}

TEST_F(HeartbeatTest, StateMachine) {
  logging::CaptureLogs logs;
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.WatchAll());
  int sentinel = 0;
  auto expectNothing = [&] {
    const std::string client = std::to_string(++sentinel);
    Put(Key("zz", client));
    Event ev = NextEvent(w.Chan());
    EXPECT_EQ(ev.NodeId, "zz") << "unexpected event " << ::testing::PrintToString(ev);
    if (ev.NodeId != "zz") NextEvent(w.Chan());
    Delete(Key("zz", client));
    EXPECT_EQ(NextEvent(w.Chan()).Status, Status::NotFound);
  };

  // Deletion and expiry of a node the watcher does not know: warnings only.
  Put(Key("yy", "9"));
  EXPECT_EQ(NextEvent(w.Chan()).NodeId, "yy");
  Delete(Key("yy", "9"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::NotFound, "yy", "", 0}));
  // yy is NotFound now: another deletion changes nothing.
  Put("/ha/client/yy/8/other");
  expectNothing();

  // absent -> Ok
  const uint64_t g1 = Put(Key("n2", "1"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "1", g1}));
  // Refresh of the key in use: nothing, generation kept.
  Put(Key("n2", "1"));
  expectNothing();
  EXPECT_EQ(w.GetCacheEntry("n2")->LastSeenGeneration, g1);

  // A second client becomes the secondary; its refresh updates the secondary's generation; a
  // third client replaces it.
  Put(Key("n2", "2"));
  const uint64_t g2b = Put(Key("n2", "2"));
  expectNothing();
  EXPECT_EQ(*w.GetCacheEntry("n2")->Secondary, (KeyEntry{Key("n2", "2"), Status::Ok, "2", g2b}));
  const uint64_t g3 = Put(Key("n2", "3"));
  expectNothing();
  EXPECT_EQ(*w.GetCacheEntry("n2")->Secondary, (KeyEntry{Key("n2", "3"), Status::Ok, "3", g3}));

  // The replaced secondary's deletion is a key the node does not use; the secondary's deletion
  // drops it.
  Delete(Key("n2", "2"));
  Delete(Key("n2", "3"));
  expectNothing();
  EXPECT_FALSE(w.GetCacheEntry("n2")->Secondary.has_value());

  // The key in use deleted with a secondary: Lost(old), then Ok(secondary).
  const uint64_t g4 = Put(Key("n2", "4"));
  Delete(Key("n2", "1"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Lost, "n2", "1", g1}));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "4", g4}));

  // Expiry of the only key: Lost with the key's client and generation, kept in the cache.
  client_->Expire(Key("n2", "4"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Lost, "n2", "4", g4}));
  auto e = w.GetCacheEntry("n2");
  EXPECT_EQ(static_cast<const KeyEntry&>(*e), (KeyEntry{Key("n2", "4"), Status::Lost, "4", g4}));
  // A put after Lost: Ok with the new key.
  const uint64_t g5 = Put(Key("n2", "5"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "5", g5}));

  // Deletion of the only key: NotFound with empty client and generation 0, kept in the cache.
  Delete(Key("n2", "5"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::NotFound, "n2", "", 0}));
  e = w.GetCacheEntry("n2");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, CacheEntry{});
  const uint64_t g6 = Put(Key("n2", "6"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "6", g6}));

  const auto recs = logs.Records();
  auto count = [&](const std::string& msg, const std::string& level) {
    int n = 0;
    for (const auto& r : recs) {
      if (r["msg"] == msg && r["level"] == level && r["component"] == "heartbeat_watcher") ++n;
    }
    return n;
  };
  EXPECT_GE(count("using key as a heartbeat key", "info"), 4);
  EXPECT_EQ(count("using key as a secondary key", "debug"), 2);
  EXPECT_EQ(count("replacing secondary key", "debug"), 2);
  EXPECT_EQ(count("secondary key event", "debug"), 1);
  EXPECT_EQ(count("replacing primary key with secondary key on event", "debug"), 1);
  EXPECT_GE(count("event for a heartbeat key, which is not used for node", "warning"), 1);
  EXPECT_EQ(count("key has invalid format, ignoring it", "warning"), 1);
}

TEST_F(HeartbeatTest, OwnNodeWithoutKeyGivesNotFoundWithoutMetrics) {
  prometheus::Registry reg;
  instrumentation::Metrics metrics(reg);
  Put(Key("n2", "1"));  // another node's key is not watched

  logging::CaptureLogs logs;
  Watcher w(kBg, client_);
  w.Instrument(metrics);
  ASSERT_FALSE(w.Watch());
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::NotFound, "n1", "", 0}));
  EXPECT_FALSE(w.GetCacheEntry("n1").has_value());
  EXPECT_TRUE(logs.WaitForMsg("local node heartbeat is not found"));

  const uint64_t g = Put(Key("n1", "5"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n1", "5", g}));
  Delete(Key("n1", "5"));
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::NotFound, "n1", "", 0}));
  w.Close();  // every delivered event has been through the hook once the task has ended
  // The initial NotFound left no trace; the Ok and the later NotFound did.
  const std::string text = Expose(reg);
  EXPECT_THAT(text, HasSubstr("quorix_node_online{client_node=\"n1\"} 0"));
  EXPECT_THAT(text, Not(HasSubstr("client_node=\"n2\"")));
}

TEST_F(HeartbeatTest, OwnNodeInitialNotFoundSkipsTheHook) {
  prometheus::Registry reg;
  instrumentation::Metrics metrics(reg);
  Watcher w(kBg, client_);
  w.Instrument(metrics);
  ASSERT_FALSE(w.Watch());
  EXPECT_EQ(NextEvent(w.Chan()).Status, Status::NotFound);
  w.Close();
  EXPECT_THAT(Expose(reg), Not(HasSubstr("quorix_node_online{")));
}

TEST_F(HeartbeatTest, OwnNodeWithKeyStartsWithOk) {
  const uint64_t g = Put(Key("n1", "5"));
  Put(Key("n10", "5"));  // under the own node's prefix, but another node
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.Watch());
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n1", "5", g}));
  EXPECT_THAT(w.GetCache(), ::testing::SizeIs(1));
}

TEST_F(HeartbeatTest, MetricsHookCountsPromotionAsExpiry) {
  prometheus::Registry reg;
  instrumentation::Metrics metrics(reg);
  Put(Key("n2", "1"));
  Put(Key("n2", "2"));
  Put(Key("n4", "1"));
  Watcher w(kBg, client_);
  w.Instrument(metrics).WithoutInitialEvents();
  ASSERT_FALSE(w.WatchAll());
  // No initial event is delivered; the first one is the promotion.
  Delete(Key("n2", "1"));
  EXPECT_EQ(NextEvent(w.Chan()).Status, Status::Lost);
  EXPECT_EQ(NextEvent(w.Chan()).Status, Status::Ok);
  Delete(Key("n4", "1"));
  EXPECT_EQ(NextEvent(w.Chan()).Status, Status::NotFound);
  w.Close();
  const std::string text = Expose(reg);
  EXPECT_THAT(text, HasSubstr("quorix_heartbeat_expirations_total{client_node=\"n2\"} 1"));
  EXPECT_THAT(text, HasSubstr("quorix_node_online{client_node=\"n2\"} 1"));
  EXPECT_THAT(text, HasSubstr("quorix_node_online{client_node=\"n4\"} 0"));
  EXPECT_THAT(text, Not(HasSubstr("quorix_heartbeat_expirations_total{client_node=\"n4\"}")));
}

TEST_F(HeartbeatTest, CustomLocator) {
  Put("/other/n2/7/beat");
  Watcher w(kBg, client_);
  w.WithHeartbeatLocator(NewMountClientLocator("/other", "beat"));
  ASSERT_FALSE(w.WatchAll());
  EXPECT_EQ(NextEvent(w.Chan()).ClientId, "7");
}

// ---- ends of the watch ----

using keyvalue::fake::ScriptedClient;

TEST(HeartbeatEndTest, InitialReadFailure) {
  auto client = std::make_shared<ScriptedClient>();
  client->err = base::NewError("store down");
  logging::CaptureLogs logs;
  Watcher w(kBg, client);
  base::Error err = w.WatchAll();
  EXPECT_EQ(err.text(), "store down");
  EXPECT_TRUE(
      logs.WaitForMsg("cannot get initial state due to an error in the key-value store client"));
  w.Close();  // returns without a task
}

TEST(HeartbeatEndTest, WatchErrorGivesNullEventThenClose) {
  const std::vector<base::Error> errors = {base::NewError("lost connection"), base::Error()};
  for (const auto& e : errors) {
    auto client = std::make_shared<ScriptedClient>();
    Watcher w(kBg, client);
    ASSERT_FALSE(w.WatchAll());
    client->events.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, e});
    auto v = Next(w.Chan());
    ASSERT_TRUE(v.has_value()) << e.text();
    EXPECT_EQ(*v, nullptr);
    EXPECT_FALSE(Next(w.Chan()).has_value());
    EXPECT_TRUE(w.GetCache().empty());
  }
}

TEST(HeartbeatEndTest, CancelledWatchClosesWithoutNullEvent) {
  for (const auto& e : {base::Canceled(), base::DeadlineExceeded()}) {
    auto client = std::make_shared<ScriptedClient>();
    logging::CaptureLogs logs;
    Watcher w(kBg, client);
    ASSERT_FALSE(w.WatchAll());
    client->events.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, e});
    EXPECT_FALSE(Next(w.Chan()).has_value());
    EXPECT_TRUE(logs.WaitForMsg("exiting since key watcher is cancelled"));
  }
}

TEST(HeartbeatEndTest, ClosedKeyQueueEndsTheWatchAsFailed) {
  auto client = std::make_shared<ScriptedClient>();
  Watcher w(kBg, client);
  ASSERT_FALSE(w.WatchAll());
  client->events.Close();
  auto v = Next(w.Chan());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, nullptr);
  EXPECT_FALSE(Next(w.Chan()).has_value());
}

TEST_F(HeartbeatTest, CloseWhileADeliveryWaitsDropsItAndClosesTheQueue) {
  Put(Key("n2", "1"));
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.WatchAll());
  // Nobody reads: the initial event waits until Close cancels it.
  w.Close();
  EXPECT_FALSE(Next(w.Chan()).has_value());
  EXPECT_TRUE(w.GetCache().empty());
  EXPECT_FALSE(w.GetCacheEntry("n2").has_value());
  w.Close();
}

// The cache shows a change before its event is taken, and reading it never waits for the
// consumer: events are handed over after the cache lock is released.
TEST_F(HeartbeatTest, CacheIsReadableWhileADeliveryWaits) {
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.WatchAll());
  const uint64_t g = Put(Key("n2", "1"));
  base::Chan<bool> seen(1);
  std::thread reader([&] {
    while (!w.GetCacheEntry("n2").has_value()) std::this_thread::yield();
    seen.Send(true);
  });
  bool timeout = false;
  base::Select()
      .Recv<bool>(seen)
      .Recv<base::Time>(base::RealClock().After(10 * base::Second), [&](auto) { timeout = true; })
      .Wait();
  EXPECT_FALSE(timeout) << "the cache could not be read while the event waited";
  EXPECT_EQ(NextEvent(w.Chan()), (Event{Status::Ok, "n2", "1", g}));
  reader.join();
}

TEST_F(HeartbeatTest, ParentContextEndClosesTheQueue) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  Watcher w(ctx, client_);
  ASSERT_FALSE(w.WatchAll());
  cancel();
  EXPECT_FALSE(Next(w.Chan()).has_value());
}

TEST(HeartbeatEndTest, NeverStartedCloseAndAbsentWatcher) {
  auto client = keyvalue::fake::NewClient();
  Watcher w(kBg, client);
  w.Close();
  EXPECT_TRUE(Chan(nullptr).IsNull());
  EXPECT_EQ(Chan(&w), w.Chan());
  EXPECT_TRUE(w.WatchAll().Is(base::Canceled())) << "a closed watcher starts nothing";
}

// The cache lock is a leaf: nothing the watcher does under it may wait for another component. A
// log hook stands for the logger's lock: while the watcher logs, another task reads the cache.
class CacheReadingHook : public logging::Hook {
 public:
  explicit CacheReadingHook(const Watcher& w) : w_(w) {}
  ~CacheReadingHook() override {
    for (auto& t : readers_) t.Join();
  }
  void Fire(const logging::Record& r, const logging::Formatter&) override {
    if (r.msg != "using key as a heartbeat key") return;
    auto done = base::Signal::Make();
    readers_.emplace_back([this, done] {
      (void)w_.GetCacheEntry("n1");
      done.Close();
    });
    if (!done.WaitFor(5 * base::Second)) blocked_++;
    fired_++;
  }
  int fired() const { return fired_; }
  int blocked() const { return blocked_; }

 private:
  const Watcher& w_;
  std::vector<base::Task> readers_;  // touched only under the logger's lock
  std::atomic<int> fired_{0}, blocked_{0};
};

TEST_F(HeartbeatTest, NothingIsLoggedUnderTheCacheLock) {
  logging::CaptureLogs logs(logging::Level::Debug);
  Watcher w(kBg, client_);
  ASSERT_FALSE(w.WatchAll());
  auto hook = std::make_shared<CacheReadingHook>(w);
  logging::Logger::Get().AddHook(hook);
  Put(Key("n1", "1"));
  EXPECT_EQ(NextEvent(w.Chan()).Status, Status::Ok);
  logging::Logger::Get().ClearHooks();
  EXPECT_EQ(hook->fired(), 1);
  EXPECT_EQ(hook->blocked(), 0) << "the watcher logged while it held the cache lock";
  w.Close();
}

TEST_F(HeartbeatTest, SecondStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Watcher w(kBg, client_);
        (void)w.WatchAll();
        (void)w.WatchAll();
      },
      "already started");
}

// Also once the task has ended (after a failed watch, the watcher and the client are gone).
TEST(HeartbeatEndTest, StartAfterTheWatchEndedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool own : {false, true}) {
    EXPECT_DEATH(
        {
          auto client = std::make_shared<ScriptedClient>();
          Watcher w(kBg, client);
          if (w.WatchAll()) std::abort();
          client->events.Send(
              keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("x")});
          while (Next(w.Chan()).has_value()) {
          }
          (void)(own ? w.Watch() : w.WatchAll());
        },
        "already started")
        << (own ? "Watch" : "WatchAll");
  }
}

TEST(PackageLogTest, Component) {
  const logging::Value* v = log().Field("component");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v->AsString(), "heartbeat");
}

}  // namespace
}  // namespace quorix::heartbeat
