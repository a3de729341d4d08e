/*
 * Tests loading and storing the cluster state through a FaultClient used as an in-memory store
 * whose hooks inject read and write failures. Logs are captured at debug level, with a context
 * that names the caller as parent, so tests check each outcome's level, message and fields. Cases
 * cover a missing key, partial records that get filled in, unsupported capabilities, undecodable
 * and hostile values, failures passed through unchanged, the prepared item for multi-key writes,
 * and CheckReadable's bounds.
 */
#include "pkg/quorix/kvclient/cluster/cluster.h"

#include <gtest/gtest.h>

#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/hostile_values_test.h"

namespace quorix::kvclient::cluster {
namespace {

using nlohmann::json;

class ClusterStateTest : public ::testing::Test {
 protected:
  // Used by value: the functions under test take the store by reference.
  testing::FaultClient client;
  // A caller whose context names it as the parent of the log lines.
  base::Context ctx = logging::NewChildContext(
      base::Context(), logging::Entry().WithFields({{"component", "master"}, {"instance_id", "7"}}));
  logging::CaptureLogs logs{logging::Level::Debug};

  void StoreText(const std::string& text) {
    // Compresses the text as stored values are, so LoadState reaches the JSON decoding.
    auto data = detail::Deflate(text);
    ASSERT_TRUE(data);
    ASSERT_TRUE(client.Put(ctx, "/ha/quorix/master/state", *data).ok());
  }
  // The only captured record; fails the test unless there is exactly one.
  json OnlyRecord() {
    auto recs = logs.Records();
    EXPECT_EQ(recs.size(), 1u) << logs.Text();
    // An empty json instead of a crash, so field checks fail instead.
    return recs.empty() ? json() : recs.back();
  }
};

TEST_F(ClusterStateTest, MissingKeyGivesNewStateAndInfoLine) {
  auto st = LoadState(ctx, client);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(proto::ToJSON(*st), proto::ToJSON(proto::NewClusterState()));
  const json rec = OnlyRecord();
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(rec["msg"], "cluster state doesn't exist, using empty one");
  EXPECT_EQ(rec["component"], "cluster_state");
  // The parent fields come from the context's entry.
  EXPECT_EQ(rec["parent"], "master");
  EXPECT_EQ(rec["parent_id"], "7");
}

TEST_F(ClusterStateTest, MissingPartsAreFilledIn) {
  // Text after the first object is ignored, null capabilities stay absent, and the missing lockout
  // and maps are filled in.
  StoreText(R"({"capabilities":null,"nodes":{"n1":{"address":"a"},"n2":{}}} and more)");
  auto st = LoadState(ctx, client);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->Capabilities.IsAbsent());
  ASSERT_TRUE(st->Lockout.has_value());
  EXPECT_EQ(st->Lockout->Type, "none");
  EXPECT_TRUE(st->Broken.empty());
  EXPECT_TRUE(st->Transition.empty());
  ASSERT_EQ(st->Nodes.size(), 2u);
  EXPECT_EQ(st->Nodes["n1"].Address, "a");
  // Callers add entries without further checks.
  st->Nodes["n2"].Resources["r"].Path = "/p";
  st->Nodes["n2"].Annotations["k"] = "v";
  // Filling in missing parts logs nothing.
  EXPECT_TRUE(logs.Records().empty()) << logs.Text();
}

TEST_F(ClusterStateTest, StoredStateKeepsItsLockout) {
  // A stored lockout is kept, not replaced by the default.
  StoreText(R"({"capabilities":["basic","pr"],"lockout":{"type":"hard"}})");
  auto st = LoadState(ctx, client);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Lockout->Type, "hard");
  EXPECT_EQ(st->Capabilities, proto::Capabilities({"basic", "pr"}));
}

TEST_F(ClusterStateTest, UnsupportedCapabilities) {
  // "zz:new" is outside this build's capabilities, so the whole record is refused despite its
  // valid nodes.
  StoreText(R"({"capabilities":["basic","zz:new"],"nodes":{"n1":{"status":"ok"}},"lockout":{"type":"none"}})");
  auto st = LoadState(ctx, client);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cluster state has unsupported capabilities");
  EXPECT_NE(st.error().As<UnreadableState>(), nullptr);
  const json rec = OnlyRecord();
  EXPECT_EQ(rec["level"], "error");
  EXPECT_EQ(rec["msg"], "cluster state has unsupported capabilities");
  EXPECT_EQ(rec["capabilities"], json::parse(R"(["basic","zz:new"])"));
  EXPECT_EQ(rec["parent"], "master");
}

TEST_F(ClusterStateTest, UndecodableValues) {
  // Both values exist as items, so neither reads as a missing key; each fails to decode.
  for (const char* value : {"not compressed", ""}) {
    ASSERT_TRUE(client.Put(ctx, "/ha/quorix/master/state", value).ok());
    auto st = LoadState(ctx, client);
    ASSERT_FALSE(st) << value;
    const auto* unreadable = st.error().As<UnreadableState>();
    ASSERT_NE(unreadable, nullptr) << value;
    // The item's generation, which tells a reader when the key was written anew.
    auto item = client.Get(ctx, "/ha/quorix/master/state");
    ASSERT_TRUE(item && item->Kvs.size() == 1u);
    // The error carries the generation of the item that was read.
    EXPECT_EQ(unreadable->generation(), item->Kvs[0].Generation) << value;
  }
  // A compressed record that still fails to decode.
  StoreText(R"({"nodes":{"n1":{"resources":{"r":{"priority":"high"}}}}})");
  auto st = LoadState(ctx, client);
  ASSERT_FALSE(st);
  auto recs = logs.Records();
  // One error line per failed load: the two above and this one.
  ASSERT_EQ(recs.size(), 3u) << logs.Text();
  for (const json& rec : recs) {
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["msg"], "failed to unmarshal cluster state");
  }
  EXPECT_EQ(recs[2]["error"], st.error().text());
}

// Values that anyone who can write the key could store there: each is refused with its error,
// within the bounds of the codec, and the next load goes on as usual.
TEST_F(ClusterStateTest, HostileValues) {
  using namespace testing;
  // Each hostile value with the error that the codec reports for it.
  const HostileValue cases[] = {
      {"zip bomb", Bomb(), kInflateLimitError},
      {"huge string", Stored(R"({"nodes":{"n":{"address":)" + HugeString() + "}}}"), kInflateLimitError},
      {"deep nesting", Stored(R"({"nodes":{"n":{"annotations":{"a":)" + Nested(9000) + "}}}}"), kDepthError},
      {"many members", Stored(R"({"nodes":)" + ManyMembers() + "}"), kValuesError},
      {"many repeated keys", Stored(R"({"nodes":{"n":{"annotations":)" + RepeatedKeys() + "}}}"),
       "json: cannot unmarshal number into field ClusterState.nodes.annotations of type string"},
      {"many records",
       Stored(R"({"nodes":)" + ManyEntries(sizeof(decltype(proto::ClusterState::Nodes)::value_type)) + "}"),
       kAllowanceError},
  };
  size_t n = 0;
  for (const HostileValue& c : cases) {
    SCOPED_TRACE(c.name);
    // Values are already in stored form and are written as they are.
    ASSERT_TRUE(client.Put(ctx, "/ha/quorix/master/state", c.value).ok());
    auto st = LoadState(ctx, client);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    const auto recs = logs.Records();
    // Lines add up, one per refused value.
    ASSERT_EQ(recs.size(), ++n);
    EXPECT_EQ(recs.back()["msg"], "failed to unmarshal cluster state");
    EXPECT_EQ(recs.back()["error"], c.error);
    // A good record after each hostile one shows that loading still works.
    StoreText(R"({"nodes":{"n":{}}})");
    auto good = LoadState(ctx, client);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->Nodes.size(), 1u);
  }
}

TEST_F(ClusterStateTest, ReadFailureIsReturnedUnchanged) {
  const base::Error failure = keyvalue::NewError(base::NewError("network failure"), true);
  // Also checks that the read asks for the state key.
  client.onGet = [&](std::string_view key) {
    EXPECT_EQ(key, "/ha/quorix/master/state");
    return failure;
  };
  auto st = LoadState(ctx, client);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(failure));
  // A read failure is not an UnreadableState, so callers can tell the two apart.
  EXPECT_EQ(st.error().As<UnreadableState>(), nullptr);
  const json rec = OnlyRecord();
  EXPECT_EQ(rec["msg"], "failed to get cluster state");
  EXPECT_EQ(rec["error"], "network failure");
}

TEST_F(ClusterStateTest, StoreThenLoad) {
  proto::ClusterState st = proto::NewClusterState();
  st.Nodes["0123456789abcdef"] = proto::NewClusterNode("10.0.0.1", {}, {{"vm1", {5, "/data/vm-1", {}}}});
  // Sets the capabilities from the contents before storing.
  st.UpdateCapabilities();
  ASSERT_TRUE(StoreState(ctx, client, st).ok());

  auto stored = client.Get(ctx, "/ha/quorix/master/state");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Kvs.size(), 1u);
  // The stored value is exactly Marshal's output.
  EXPECT_EQ(stored->Kvs[0].Value, *Marshal(st));

  auto back = LoadState(ctx, client);
  ASSERT_TRUE(back);
  EXPECT_EQ(proto::ToJSON(*back), proto::ToJSON(st));
}

// StoreState logs only a failure to encode; a Put error goes back unlogged.
TEST_F(ClusterStateTest, WriteFailureIsReturnedUnchangedWithoutLogging) {
  const base::Error failure = keyvalue::NewError(base::NewError("not master"), true);
  client.onPut = [&](std::string_view) { return failure; };
  EXPECT_TRUE(StoreState(ctx, client, proto::NewClusterState()).Is(failure));
  EXPECT_TRUE(logs.Records().empty()) << logs.Text();
}

TEST(PrepareState, ItemWithoutCondition) {
  const proto::ClusterState st = proto::NewClusterState();
  auto kv = PrepareState(st);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->Key, "/ha/quorix/master/state");
  EXPECT_EQ(kv->Value, *Marshal(st));
  EXPECT_EQ(kv->Generation, 0u);
  // No TTL and no extra operations, only the plain item.
  EXPECT_EQ(kv->TTL.count(), 0);
  EXPECT_TRUE(kv->Ops.empty());
}

// The readers' check: the text's size rules most states in without decoding; near a bound the
// values are counted and the text decoded as LoadState decodes it.
TEST(CheckReadable, BoundsOfTheReaders) {
  proto::ClusterState small = proto::NewClusterState();  // 8 values in 53 bytes of text
  proto::ClusterState many = proto::NewClusterState();
  for (int i = 0; i < 200; ++i) {
    many.Nodes["n" + std::to_string(i)] = proto::NewClusterNode("10.0.0.1", {}, {});
  }
  struct Case {
    const char* name;
    const proto::ClusterState& state;
    Bounds bounds;
    std::string error;  // empty: readable
    uint64_t values;    // counted, or 0 when the size decided
  };
  // With default bounds, 53 bytes allow at most 27 values, so nothing is counted. A values bound
  // of 8 or 7 is below 27, which forces a count of the 8 values. A text bound of 52 fails before
  // any count. The 200-node state is always decoded, and only its decoding bound decides.
  const Case cases[] = {
      {"far below every bound", small, Bounds{}, "", 0},
      {"values counted near their bound", small, Bounds{1 << 20, 8, base::json::kMaxDecodedBytes}, "", 8},
      {"too many values", small, Bounds{1 << 20, 7, base::json::kMaxDecodedBytes}, "cluster state holds 8 values, more than 7", 8},
      {"text too long", small, Bounds{52, 1 << 20, base::json::kMaxDecodedBytes}, "cluster state inflates to 53 bytes, more than 52", 0},
      {"decoding takes too much", many, Bounds{1 << 20, 1 << 20, 200 * 250}, "cluster state takes more than 50000 bytes to decode", 1210},
      {"decoding within its bound", many, Bounds{1 << 20, 1 << 20, 200 * 500}, "", 1210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = PrepareSizedState(c.state);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->Item.Value, *Marshal(c.state));
    EXPECT_EQ(prepared->Inflated, DecodeToString(prepared->Item.Value)->size());
    base::Error err = CheckReadable(*prepared, c.bounds);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(prepared->Values, c.values);
  }
  // Each bound times 7 / 8: 800 to 700, 80 to 70, 8 to 7.
  EXPECT_EQ((Bounds{800, 80, 8}.Share(7, 8).Inflated), 700u);
  EXPECT_EQ((Bounds{800, 80, 8}.Share(7, 8).Values), 70u);
  EXPECT_EQ((Bounds{800, 80, 8}.Share(7, 8).Decoded), 7u);
}

// What the size check relies on: no state takes more than kDecodedPerTextByte bytes per byte of
// its text to decode, not even one made of the shortest entries of the heaviest map.
TEST(CheckReadable, HeaviestTextPerByte) {
  // The shortest entries of each map, plus empty capability strings: each text must decode within
  // kDecodedPerTextByte bytes per byte of its length.
  for (const char* text : {R"({"nodes":{"":{},"a":{},"b":{},"c":{},"d":{},"e":{},"f":{},"g":{}}})",
                           R"({"nodes":{"":{"resources":{"":{},"a":{},"b":{},"c":{},"d":{}}}}})",
                           R"({"transition":{"":{"":{"":{}},"a":{"":{}}},"a":{"":{}}}})",
                           R"({"capabilities":["","","","","","",""]})"}) {
    SCOPED_TRACE(text);
    auto doc = base::json::ParseDocument(text);
    ASSERT_TRUE(doc);
    proto::ClusterState st;
    ASSERT_TRUE(DecodeJSON(doc->root(), st).ok());
    EXPECT_TRUE(doc->root().Draw(base::json::kMaxDecodedBytes - kDecodedPerTextByte * std::string_view(text).size()));
  }
}

}  // namespace
}  // namespace quorix::kvclient::cluster
