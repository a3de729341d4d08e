/*
 * Tests the boot timestamp records under "/ha/quorix/members/boot/": writing a node's record with
 * capabilities taken from the stored cluster state, reading the own node's record or all of them,
 * and the TimestampWatcher that first delivers the stored records and then follows changes through
 * its queue. The fixture keeps one FaultClient as the store and injects failures through its hooks
 * (onGet, onPut, onGetAndWatch, scripted). A fake clock gives every record the same time, and
 * captured logs let tests pick lines by message. Watcher tests write a "marker" record last: its
 * event shows that the watcher has handled every earlier change.
 */
#include "pkg/quorix/kvclient/boot/boot.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/hostile_values_test.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient::boot {
namespace {

using nlohmann::json;

constexpr char kOwn[] = "0123456789abcdef";
const std::string kBoot = "/ha/quorix/members/boot/";

class BootTest : public ::testing::Test {
 protected:
  // Gives the client its own node id, which PutTimestamp and GetTimestamp use for their key, kBoot
  // + kOwn.
  void SetUp() override { client->inner().SetNode(kOwn, "10.0.0.1"); }

  // The stored value's JSON text.
  std::string StoredText(const std::string& key) {
    auto r = client->Get(ctx, key);
    EXPECT_TRUE(r && r->Kvs.size() == 1) << key;
    if (!r || r->Kvs.empty()) return "";
    // The buffer bounds the inflated text to 4096 bytes; a longer text makes uncompress fail, and
    // n then holds the length actually written.
    std::string out(4096, '\0');
    uLongf n = out.size();
    const std::string& v = r->Kvs[0].Value;
    // Stored values are zlib streams, so a value that was not compressed fails this check.
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                         reinterpret_cast<const Bytef*>(v.data()), v.size()),
              Z_OK);
    // Cuts the zero padding down to the inflated length.
    out.resize(n);
    return out;
  }
  void StoreState(const proto::Capabilities& caps) {
    proto::ClusterState st = proto::NewClusterState();
    st.Capabilities = caps;
    ASSERT_TRUE(client->Put(ctx, "/ha/quorix/master/state", *Marshal(st)).ok());
  }
  uint64_t PutRecord(const std::string& node, const std::string& client_id,
                     proto::Capabilities caps = proto::Capabilities({"basic"})) {
    // The fake clock never advances, so every record carries the same time and its text is stable
    // across cases.
    BootTimestamp rec{std::move(caps), clock.Now(), client_id};
    return PutRaw(kBoot + node, *Marshal(rec));
  }
  uint64_t PutRaw(const std::string& key, const std::string& value) {
    EXPECT_TRUE(client->Put(ctx, key, value).ok()) << key;
    // Reads the item back to return the generation of this write, which tests compare for ordering
    // and against event fields.
    return client->Get(ctx, key)->Kvs.at(0).Generation;
  }
  std::vector<json> RecordsWith(const std::string& msg) {
    std::vector<json> out;
    for (const json& r : logs.Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  // The next event (possibly null); fails the test when none comes in time (a watcher may be
  // decoding a hostile value before it) or the queue closed.
  TimestampWatcher::EventPtr Next(const TimestampWatcher& w) {
    // The long wait covers a watcher that is still decoding a hostile value before it sends the
    // event.
    auto [tctx, cancel] = base::WithTimeout(ctx, testing::kHostileWait);
    auto ev = w.Chan().Recv(tctx);
    cancel();
    EXPECT_TRUE(ev.has_value()) << "no event";
    // Both a null event and a missing one give nullptr; the expectation above tells them apart.
    return ev.value_or(nullptr);
  }
  // Waits until the queue is closed, failing on any event that comes first.
  void ExpectClosed(const TimestampWatcher& w) {
    auto [tctx, cancel] = base::WithTimeout(ctx, 10 * base::Second);
    auto ev = w.Chan().Recv(tctx);
    cancel();
    EXPECT_FALSE(ev.has_value()) << "unexpected event";
    // Recv also returns nothing on a timeout, so this confirms that the queue really ended.
    EXPECT_TRUE(w.Chan().IsClosed());
  }

  // Shared so that a watcher can hold the same client that the test reads and writes.
  std::shared_ptr<testing::FaultClient> client = std::make_shared<testing::FaultClient>();
  base::Context ctx;
  base::FakeClock clock{base::Time::Unix(1767225600, 123000000)};
  // Debug level, so info and debug lines count too when tests count records by message.
  logging::CaptureLogs logs{logging::Level::Debug};
};

TEST_F(BootTest, PutNodeTimestampRecord) {
  struct Case {
    const char* name;
    std::optional<proto::Capabilities> state_caps;  // absent: no stored state (or `raw`)
    std::string client_id;
    std::string text;
    const char* raw = nullptr;  // a stored state value that does not decode
  } cases[] = {
      {"no cluster state", std::nullopt, "17",
       R"({"capabilities":["basic"],"time":"2026-01-01T00:00:00.123Z","client_id":"17"})"},
      {"cluster with pr", proto::Capabilities({"pr", "basic"}), "17",
       R"({"capabilities":["basic","pr"],"time":"2026-01-01T00:00:00.123Z","client_id":"17"})"},
      {"nothing in common, empty client id", proto::Capabilities(std::vector<proto::Capability>{}), "",
       R"({"capabilities":null,"time":"2026-01-01T00:00:00.123Z","client_id":""})"},
      // Written as for a new cluster, which every build reads.
      {"cluster state that does not decode", std::nullopt, "19",
       R"({"capabilities":["basic"],"time":"2026-01-01T00:00:00.123Z","client_id":"19"})", "not a state"},
  };
  // The cases run in order against one store: the first runs before any state exists, and the raw
  // case overwrites the state left by the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state_caps) StoreState(*c.state_caps);
    if (c.raw) PutRaw("/ha/quorix/master/state", c.raw);
    ASSERT_TRUE(PutNodeTimestamp(ctx, *client, "n1", c.client_id, clock).ok());
    // The written text ends with a newline.
    EXPECT_EQ(StoredText(kBoot + "n1"), c.text + "\n");
    const auto warned = RecordsWith("cluster state cannot be read, the boot timestamp is written with the "
                                    "capabilities of a new cluster");
    // Logs are never cleared between cases, so the count is cumulative; it matches only because
    // the raw case comes last.
    ASSERT_EQ(warned.size(), c.raw ? 1u : 0u);
    if (c.raw) {
      EXPECT_EQ(warned[0]["level"], "warning");
      // The raw state was never compressed, so reading it fails in zlib before any JSON is parsed.
      EXPECT_EQ(warned[0]["error"], "zlib: invalid header");
    }
  }
  // PutTimestamp writes under the node id set in SetUp.
  ASSERT_TRUE(PutTimestamp(ctx, *client, "18", clock).ok());
  EXPECT_NE(StoredText(kBoot + kOwn).find("\"client_id\":\"18\""), std::string::npos);
}

// A failed read of the cluster state makes PutNodeTimestamp return that error without writing a
// record.
TEST_F(BootTest, PutNodeTimestampWithoutClusterStateWritesNothing) {
  const base::Error failure = keyvalue::NewError(base::NewError("network failure"), true);
  client->onGet = [&](std::string_view) { return failure; };
  bool put = false;
  client->onPut = [&](std::string_view) {
    put = true;
    return base::Error();
  };
  // The error comes back unchanged, and the put hook confirms that no write was tried.
  EXPECT_TRUE(PutNodeTimestamp(ctx, *client, "n1", "17", clock).Is(failure));
  EXPECT_FALSE(put);
}

TEST_F(BootTest, GetTimestamp) {
  // No record yet: success with an empty optional, not an error.
  auto none = GetTimestamp(ctx, *client);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const uint64_t gen = PutRecord(kOwn, "17", proto::Capabilities({"basic", "pr"}));
  // Another node's record must not affect the own read.
  PutRecord("other", "99");
  auto got = GetTimestamp(ctx, *client);
  ASSERT_TRUE(got && got->has_value());
  const TimestampEvent& ev = **got;
  EXPECT_EQ(ev.ClientId, "17");
  EXPECT_EQ(ev.Generation, gen);
  EXPECT_EQ(ev.NodeId, kOwn);
  EXPECT_EQ(ev.Time.FormatRFC3339Nano(), "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(ev.Capabilities, proto::Capabilities({"basic", "pr"}));
  // A successful read logs nothing.
  EXPECT_TRUE(logs.Records().empty()) << logs.Text();

  // A newer build's record counts as missing.
  PutRecord(kOwn, "17", proto::Capabilities({"basic", "zz:new"}));
  // A record with an unknown capability reads as absent, with an error line rather than an error
  // result.
  auto newer = GetTimestamp(ctx, *client);
  ASSERT_TRUE(newer);
  EXPECT_FALSE(newer->has_value());
  auto recs = RecordsWith("boot timestamp has unsupported capabilities");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["capabilities"], json::parse(R"(["basic","zz:new"])"));
  EXPECT_EQ(recs[0]["component"], "boot_timestamp");

  // An undecodable own record is an UndecodableRecord error, logged with the same error text.
  PutRaw(kBoot + kOwn, "garbage");
  auto bad = GetTimestamp(ctx, *client);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().As<UndecodableRecord>(), nullptr);
  recs = RecordsWith("failed to unmarshal boot timestamp");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["error"], bad.error().text());
  // Its caller says what it does about a client record that does not decode.
  PutRaw(std::string(ClientPrefix) + "/" + kOwn, "garbage");
  const size_t logged = logs.Records().size();
  // GetRecord returns the same error kind but logs nothing, leaving that to its caller.
  auto badClient = GetRecord(ctx, *client, kClientRecords);
  ASSERT_FALSE(badClient);
  EXPECT_NE(badClient.error().As<UndecodableRecord>(), nullptr);
  EXPECT_EQ(logs.Records().size(), logged);

  const base::Error failure = base::NewError("read failed");
  client->onGet = [&](std::string_view) { return failure; };
  const size_t lines = logs.Records().size();
  // A failed Get passes through unchanged and adds no log line.
  auto failed = GetTimestamp(ctx, *client);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(failure));
  EXPECT_EQ(logs.Records().size(), lines);
}

// Stored records are delivered oldest generation first, not in key order: b was written before a.
TEST_F(BootTest, WatcherDeliversOldestFirstThenFollows) {
  const uint64_t gen_b = PutRecord("b", "2");
  const uint64_t gen_a = PutRecord("a", "1");
  ASSERT_LT(gen_b, gen_a);

  auto w = NewTimestampWatcher(ctx, client);
  ASSERT_TRUE(w->WatchAll().ok());
  auto ev = Next(*w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->NodeId, "b");
  EXPECT_EQ(ev->Generation, gen_b);
  ev = Next(*w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->NodeId, "a");
  EXPECT_EQ(ev->ClientId, "1");

  // A new write of a replaces a's cache entry, after its delivery.
  const uint64_t gen_a2 = PutRecord("a", "3");
  ev = Next(*w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Generation, gen_a2);
  // Receiving the marker shows that the watcher has handled a's event, so the cache check below
  // cannot race it.
  PutRecord("marker", "0");
  ASSERT_TRUE(Next(*w));
  auto cached = w->Get("a");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->ClientId, "3");
  EXPECT_EQ(cached->Generation, gen_a2);
  EXPECT_EQ(cached->NodeId, "a");

  // A deletion leaves the cache alone.
  ASSERT_TRUE(client->Delete(ctx, kBoot + "a").ok());
  PutRecord("marker", "1");
  ev = Next(*w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->NodeId, "marker");
  ASSERT_TRUE(w->Get("a"));
  EXPECT_EQ(w->Get("a")->ClientId, "3");
  EXPECT_FALSE(w->Get("nobody"));
  // Only the deletion produced this line.
  auto recs = RecordsWith("received event for a boot timestamp key");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["event"], "KeyDeleted");
  EXPECT_EQ(recs[0]["key"], kBoot + "a");
}

// Keys that are not the boot prefix followed by one plain id ("bootx", a nested key, an id with a
// dash) are skipped with a warning during the first read.
TEST_F(BootTest, WatcherIgnoresWhatItCannotTake) {
  PutRaw("/ha/quorix/members/bootx", *Marshal(BootTimestamp{}));
  PutRaw(kBoot + "a/x", *Marshal(BootTimestamp{}));
  PutRaw(kBoot + "a-b", *Marshal(BootTimestamp{}));
  auto w = NewTimestampWatcher(ctx, client);
  ASSERT_TRUE(w->WatchAll().ok());
  // Written after the watch starts: an undecodable value and a record with an unknown capability,
  // both skipped without an event.
  PutRaw(kBoot + "c", "garbage");
  PutRecord("d", "4", proto::Capabilities({"basic", "zz:new"}));
  PutRecord("marker", "0");
  auto ev = Next(*w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->NodeId, "marker");
  EXPECT_FALSE(w->Get("c"));
  EXPECT_FALSE(w->Get("d"));

  auto invalid = RecordsWith("key has invalid format, ignoring it");
  // One warning per invalid key.
  ASSERT_EQ(invalid.size(), 3u);
  EXPECT_EQ(invalid[0]["level"], "warning");
  EXPECT_EQ(invalid[0]["key"], "/ha/quorix/members/bootx");
  auto undecodable = RecordsWith("failed to unmarshal boot timestamp key");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0]["level"], "warning");
  EXPECT_TRUE(undecodable[0].contains("error"));
  EXPECT_EQ(undecodable[0]["key"], kBoot + "c");
  EXPECT_EQ(RecordsWith("boot timestamp has unsupported capabilities").size(), 1u);

  // A read of all records takes what the watcher takes, and says nothing of the rest.
  const uint64_t marker = client->Get(ctx, kBoot + "marker")->Kvs.at(0).Generation;
  const size_t records = logs.Records().size();
  auto all = ReadAll(ctx, *client);
  ASSERT_TRUE(all.has_value());
  // ReadAll keeps only the marker and logs nothing about the skipped keys.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("marker").NodeId, "marker");
  EXPECT_EQ(all->at("marker").ClientId, "0");
  EXPECT_EQ(all->at("marker").Generation, marker);
  EXPECT_EQ(logs.Records().size(), records);
  client->onGet = [](std::string_view) { return base::NewError("no read"); };
  // A read failure comes back as the error, unchanged.
  EXPECT_EQ(ReadAll(ctx, *client).error().text(), "no read");
}

// Values that any node could store at its boot key: the own record fails with each one's error,
// a watcher logs it with the key, within the bounds of the codec, and goes on.
TEST_F(BootTest, HostileValues) {
  using namespace testing;
  // Each hostile value with the error that the codec reports for it.
  const HostileValue cases[] = {
      {"zip bomb", Bomb(), kInflateLimitError},
      {"huge string", Stored(R"({"client_id":)" + HugeString() + "}"), kInflateLimitError},
      {"deep nesting", Stored(R"({"x":)" + Nested(9000) + "}"), kDepthError},
      {"many members", Stored(ManyMembers()), kValuesError},
      {"many repeated keys", Stored("{" + Repeat(R"("time":1)", 300'000) + "}"),
       "json: cannot unmarshal number into field BootTimestamp.time of type Time"},
  };
  auto w = NewTimestampWatcher(ctx, client);
  ASSERT_TRUE(w->WatchAll().ok());
  size_t n = 0;
  for (const HostileValue& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the own key each time, so every case is a new change for the watcher.
    PutRaw(kBoot + kOwn, c.value);
    auto own = GetTimestamp(ctx, *client);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().text(), c.error);
    // A new client id per case makes each marker write a change that the watcher delivers.
    PutRecord("marker", std::to_string(++n));
    auto ev = Next(*w);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->NodeId, "marker");
    auto recs = RecordsWith("failed to unmarshal boot timestamp key");
    // Watcher warnings add up, one per case.
    ASSERT_EQ(recs.size(), n);
    EXPECT_EQ(recs.back()["key"], kBoot + kOwn);
    EXPECT_EQ(recs.back()["error"], c.error);
    // GetTimestamp logs under a different message, without the "key" suffix, with the same error.
    EXPECT_EQ(RecordsWith("failed to unmarshal boot timestamp").back()["error"], c.error);
  }
  // No hostile value ever reached the cache.
  EXPECT_FALSE(w->Get(kOwn));
}

// Each kind of watch error, including a cancellation and an empty error, ends the watch the same
// way.
TEST_F(BootTest, EveryWatchErrorGivesANullEventThenTheQueueCloses) {
  const base::Error errors[] = {keyvalue::NewError(base::NewError("network failure"), true),
                                base::Canceled(), base::Error()};
  for (const base::Error& err : errors) {
    SCOPED_TRACE(err.text());
    // A fresh unbuffered channel per case replaces the client's watch events with scripted ones.
    client->scripted = base::Chan<keyvalue::KeyWatchEvent>(0);
    PutRecord("a", "1");
    auto w = NewTimestampWatcher(ctx, client);
    ASSERT_TRUE(w->WatchAll().ok());
    // The first read still delivers the stored record a.
    ASSERT_TRUE(Next(*w));
    // A WatchError event carrying err.
    ASSERT_TRUE(client->scripted.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, err}));
    EXPECT_EQ(Next(*w), nullptr);
    ExpectClosed(*w);
    EXPECT_TRUE(w->Get("a"));  // the cache outlives the watch
  }
  // A queue that ends without a watch error counts as one.
  client->scripted = base::Chan<keyvalue::KeyWatchEvent>(0);
  auto w = NewTimestampWatcher(ctx, client);
  ASSERT_TRUE(w->WatchAll().ok());
  ASSERT_TRUE(Next(*w));
  client->scripted.Close();
  EXPECT_EQ(Next(*w), nullptr);
  ExpectClosed(*w);
}

// A Close issued before the first delivery is received drops it.
TEST_F(BootTest, CloseDropsAPendingDelivery) {
  PutRecord("a", "1");
  auto w = NewTimestampWatcher(ctx, client);
  ASSERT_TRUE(w->WatchAll().ok());
  w->Close();
  EXPECT_TRUE(w->Chan().IsClosed());
  EXPECT_FALSE(w->Chan().TryRecv().has_value());
  // Records enter the cache only after delivery, so the dropped one is not cached.
  EXPECT_FALSE(w->Get("a"));  // dropped, so never cached
  EXPECT_EQ(RecordsWith("stop").size(), 1u);
  // A second Close is allowed.
  w->Close();
}

// No record exists, so closing the queue is the only expected outcome of the cancel.
TEST_F(BootTest, CreatorsContextEndsTheWatch) {
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto w = NewTimestampWatcher(wctx, client);
  ASSERT_TRUE(w->WatchAll().ok());
  cancel();
  ExpectClosed(*w);
}

// A Close that comes while WatchAll reads leaves nothing running once both have returned.
TEST_F(BootTest, CloseDuringWatchAllLeavesNothingRunning) {
  // reading tells the test that the first read has begun; release lets that read return.
  base::Signal reading = base::Signal::Make(), release = base::Signal::Make();
  client->onGetAndWatch = [&](std::string_view) {
    reading.Close();
    release.Wait();
    return base::Error();
  };
  PutRecord("a", "1");
  auto w = NewTimestampWatcher(ctx, client);
  base::Error started;
  base::Task starter([&] { started = w->WatchAll(); });
  reading.Wait();
  // Close comes while WatchAll is blocked in the hook.
  w->Close();
  release.Close();
  starter.Join();
  // WatchAll reports the cancellation instead of the read's success.
  EXPECT_TRUE(started.Is(base::Canceled())) << started.text();
  EXPECT_TRUE(w->Chan().IsClosed());
  EXPECT_FALSE(w->Chan().TryRecv().has_value());
  // No "stop" line, so no watch task was started.
  EXPECT_TRUE(RecordsWith("stop").empty()) << "a task ran after Close returned";
  w->Close();
  // A Close before WatchAll makes WatchAll fail with Canceled.
  auto late = NewTimestampWatcher(ctx, client);
  late->Close();
  EXPECT_TRUE(late->WatchAll().Is(base::Canceled()));
}

// A failed first read makes WatchAll return that error and start no task.
TEST_F(BootTest, FailedInitialReadStartsNothing) {
  const base::Error failure = base::NewError("read failed");
  client->onGetAndWatch = [&](std::string_view) { return failure; };
  auto w = NewTimestampWatcher(ctx, client);
  EXPECT_TRUE(w->WatchAll().Is(failure));
  w->Close();  // returns at once
  // Nothing started, so the queue stays open after Close.
  EXPECT_FALSE(w->Chan().IsClosed());
  auto never = NewTimestampWatcher(ctx, client);
  // Close on a watcher that was never started.
  never->Close();
}

}  // namespace
}  // namespace quorix::kvclient::boot
