/*
 * Tests the cluster state records: byte-exact JSON for new and fully filled states, decoding rules
 * and round trips, capability recomputation, node creation and cloning, and client id handling. It
 * also covers resource and broken-mark equality, SetBroken with a fake clock, transition map
 * operations and the lockout type list. The shared kFullState text serves both as the expected
 * output of a state built by hand and as the input of the decode round trip.
 */
#include "pkg/quorix/proto/state.h"

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/json_read.h"

namespace quorix::proto {
namespace {

// On bad input the test fails, but a zero time is still returned so the caller can go on.
base::Time At(const char* rfc3339) {
  auto t = base::Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time());
}

// A parse failure decodes a default Value instead. Any decode error fails the test and prints its
// text.
ClusterState Decoded(const std::string& text) {
  auto j = base::json::ParseDocument(text);
  EXPECT_TRUE(j.has_value()) << text;
  ClusterState s;
  base::Error e = DecodeJSON(j ? j->root() : base::json::Value(), s);
  EXPECT_FALSE(e) << e.text();
  return s;
}

TEST(ClusterStateJSONTest, NewStateLeavesOutEmptyMaps) {
  // Nodes, broken and transition are empty in a fresh state, so only capabilities and lockout are
  // written.
  EXPECT_EQ(ToJSON(NewClusterState()), R"({"capabilities":["basic"],"lockout":{"type":"none"}})");

  ClusterState s;
  // A default state has absent capabilities, written as null, and no lockout member.
  EXPECT_EQ(ToJSON(s), R"({"capabilities":null})");
  s.Lockout = LockoutState{};
  // The lockout object is written because the optional now holds a value. Its empty type is
  // omitted, leaving {}.
  EXPECT_EQ(ToJSON(s), R"({"capabilities":null,"lockout":{}})");
}

// Every member of every part, in table order, with maps in byte order of their keys.
const char kFullState[] =
    R"({"capabilities":["basic","pr"],)"
    R"("nodes":{)"
    R"("00000000000000a1":{"resources":{"vm-1":{"priority":5,"path":"/s/vm-1"},)"
    R"("vm-2":{"path":"/s/vm-2","broken":{"timestamp":"0001-01-01T00:00:00Z"}}},)"
    R"("annotations":{"node-capabilities":"basic,pr","node-roles":"\u003cweb\u003e\u0026db"},)"
    R"("address":"10.0.0.1","status":"suspended",)"
    R"("suspend_tokens":[{"id":"t1","description":"maint","timestamp":"2026-03-01T10:00:00.5+02:00"},)"
    R"({"timestamp":"2026-03-01T08:00:00Z"}]},)"
    R"("00000000000000b2":{"status":"pending","pending_client_id":"4711","client_ids":["4712","4713"],)"
    R"("crash_client_ids":["4711","4712"]}},)"
    R"("broken":{"db-1":{"priority":-3,"broken":{"msg":"script failed","timestamp":"2026-03-01T10:00:00.123456789-05:30","delete_on_relocation_failure":true}}},)"
    R"("transition":{"00000000000000a1":{"00000000000000b2":{"vm-3":{"path":"/s/vm-3"}},"broken":{"db-2":{}}}},)"
    R"("lockout":{"type":"soft"}})";

TEST(ClusterStateJSONTest, FullStateByteExact) {
  ClusterState s;
  s.Capabilities = Capabilities{"basic", "pr"};
  ClusterNode& a = s.Nodes["00000000000000a1"];
  a.Resources["vm-2"].Path = "/s/vm-2";
  a.Resources["vm-2"].Broken.emplace();  // zero time, no message: the time is still written
  // vm-1 is inserted after vm-2 but written first, because map keys are written in byte order.
  a.Resources["vm-1"] = ClusterResource{5, "/s/vm-1", std::nullopt};
  a.Annotations["node-roles"] = "<web>&db";
  a.Annotations["node-capabilities"] = "basic,pr";
  a.Address = "10.0.0.1";
  a.Status = NodeStatusSuspended;
  NodeSuspendToken t1;
  t1.Id = "t1";
  t1.Description = "maint";
  // The ".500" given here appears as ".5" in the expected text.
  t1.Timestamp = At("2026-03-01T10:00:00.500+02:00");
  NodeSuspendToken t2;
  // A token with an empty id and description writes only its timestamp.
  t2.Timestamp = At("2026-03-01T08:00:00Z");
  a.SuspendTokens = {t1, t2};
  ClusterNode& b = s.Nodes["00000000000000b2"];
  b.Status = NodeStatusPending;
  b.PendingClientId = "4711";
  b.ClientIds = {"4712", "4713"};
  b.CrashClientIds = {"4711", "4712"};
  // The empty path is omitted, so db-1 writes only priority and broken. The priority -3 is written
  // because it is not 0.
  ClusterResource db1{-3, "", proto::Broken{}};
  db1.Broken->Msg = "script failed";
  db1.Broken->Timestamp = At("2026-03-01T10:00:00.123456789-05:30");
  db1.Broken->DeleteOnRelocationFailure = true;
  s.Broken["db-1"] = db1;
  // Add takes the source first and then the target, so the entry sits under target a1 and source
  // b2.
  s.Transition.Add("00000000000000b2", "00000000000000a1", {{"vm-3", ClusterResource{0, "/s/vm-3", {}}}});
  // The "broken" source sorts after the digit-led node id, and the empty resource is written as
  // {}.
  s.Transition.Add("broken", "00000000000000a1", {{"db-2", ClusterResource{}}});
  s.Lockout = LockoutState{LockoutSoft};

  EXPECT_EQ(ToJSON(s), kFullState);
}

TEST(ClusterStateJSONTest, DecodeRoundTripKeepsOffsets) {
  // Decoding and re-writing kFullState gives the same bytes, so offsets, fraction digits and
  // escapes all survive.
  ClusterState s = Decoded(kFullState);
  EXPECT_EQ(ToJSON(s), kFullState);
  // The -05:30 offset is kept in seconds: -(5*3600 + 30*60) = -19800.
  EXPECT_EQ(s.Broken.at("db-1").Broken->Timestamp.Offset(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(s.Nodes.at("00000000000000a1").Annotations.at("node-roles"), "<web>&db");
}

TEST(ClusterStateJSONTest, DecodeRules) {
  // Members in any letter case, exact match first; unknown members ignored; null leaves a
  // field as it is.
  ClusterState s = Decoded(
      R"({"Capabilities":["basic"],"NODES":{"n1":{"Status":"ok","status":"suspended",)"
      R"("address":null,"extra":[1,2]}},"lockout":null,"unknown":{"a":1}})");
  // "Capabilities" and "NODES" were matched despite their letter case.
  EXPECT_EQ(s.Capabilities, Capabilities{"basic"});
  ASSERT_TRUE(s.Nodes.contains("n1"));
  // Both "Status" and "status" are present, and the exact-case "status" wins, giving "suspended".
  EXPECT_EQ(s.Nodes.at("n1").Status, "suspended");
  // A null address leaves the empty default.
  EXPECT_EQ(s.Nodes.at("n1").Address, "");
  // A null lockout leaves the optional absent.
  EXPECT_FALSE(s.Lockout.has_value());

  ClusterState keep = NewClusterState();
  auto j = base::json::ParseDocument(R"({"capabilities":null})");
  ASSERT_TRUE(j);
  ASSERT_FALSE(DecodeJSON(j->root(), keep));
  // A null capabilities member keeps the value preset by NewClusterState.
  EXPECT_EQ(keep.Capabilities, Capabilities{"basic"});

  // Integers are strict.
  const char* bad[] = {
      R"({"broken":{"r":{"priority":2.5}}})",
      R"({"broken":{"r":{"priority":1e2}}})",
      R"({"broken":{"r":{"priority":"1"}}})",
      R"({"broken":{"r":{"priority":9223372036854775808}}})",
      R"({"nodes":{"n":{"suspend_tokens":[{"timestamp":"yesterday"}]}}})",
      R"({"capabilities":"basic"})",
      R"({"nodes":[]})",
  };
  // Each text is valid JSON but must fail to decode. The cases are non-integral, exponent-form,
  // string and out-of-range priorities (2^63 is one above the int64 maximum), an unparsable time,
  // a string where a list is expected and a list where a map is expected.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto parsed = base::json::ParseDocument(text);
    ASSERT_TRUE(parsed);
    ClusterState st;
    // A set error converts to true.
    EXPECT_TRUE(DecodeJSON(parsed->root(), st));
  }
}

TEST(ClusterStateTest, UpdateCapabilities) {
  ClusterState s = NewClusterState();
  // Capabilities are cleared to show that recomputing with no nodes restores the defaults.
  s.Capabilities = Capabilities();
  s.UpdateCapabilities();
  EXPECT_EQ(s.Capabilities, Capabilities{"basic"});

  Annotations a1;
  a1["node-capabilities"] = "basic,pr";
  s.Nodes["n1"] = NewClusterNode("10.0.0.1", a1, {});
  s.UpdateCapabilities();
  // With a single node, its annotation's set is the result.
  EXPECT_EQ(s.Capabilities, (Capabilities{"basic", "pr"}));

  // Not limited to this build's capabilities.
  Annotations a2;
  a2["node-capabilities"] = "future,pr,basic";
  s.Nodes["n2"] = NewClusterNode("10.0.0.2", a2, {});
  s.UpdateCapabilities();
  EXPECT_TRUE(s.Capabilities.Equal(Capabilities{"basic", "pr"}));
  a1["node-capabilities"] = "future,basic";
  s.Nodes["n1"].Annotations = a1;
  s.UpdateCapabilities();
  // With n1 now "future,basic", the result follows n1's order, which Equal accepts against the
  // literal basic, future.
  EXPECT_TRUE(s.Capabilities.Equal(Capabilities{"basic", "future"}));

  // A node without the annotation empties the set, written as null.
  s.Nodes["n3"] = NewClusterNode("10.0.0.3", {}, {});
  // n3 has no node-capabilities annotation, so the intersection becomes empty, reports as absent
  // and is written as null.
  s.UpdateCapabilities();
  EXPECT_TRUE(s.Capabilities.IsAbsent());
  EXPECT_EQ(ToJSON(s).substr(0, 20), R"({"capabilities":null)");

  s.Nodes.clear();
  s.UpdateCapabilities();
  // Removing every node brings back the defaults.
  EXPECT_EQ(s.Capabilities, Capabilities{"basic"});
}

TEST(ClusterNodeTest, NewAndClone) {
  ClusterNode n = NewClusterNode("addr", {}, {});
  EXPECT_EQ(n.Status, "ok");
  // A new node writes only its address and its "ok" status.
  EXPECT_EQ(ToJSON(n), R"({"address":"addr","status":"ok"})");

  n.Resources["r"] = ClusterResource{1, "/p", proto::Broken{}};
  n.Annotations["k"] = "v";
  n.PendingClientId = "7";
  n.ClientIds = {"8"};
  n.CrashClientIds = {"7", "8"};
  n.SuspendTokens.push_back(NodeSuspendToken{});
  ClusterNode c = n.Clone();
  EXPECT_TRUE(c.SuspendTokens.empty());  // tokens are not part of the copy
  c.SuspendTokens = n.SuspendTokens;
  // With the tokens put back, the clone writes exactly the same bytes as the original.
  EXPECT_EQ(ToJSON(c), ToJSON(n));
  c.Resources["r"].Broken->Msg = "changed";
  c.Annotations["k"] = "changed";
  // Edits to the clone's broken mark and annotations did not reach the original.
  EXPECT_EQ(n.Resources["r"].Broken->Msg, "");
  EXPECT_EQ(n.Annotations["k"], "v");
}

// The clients seen of a node: a state written before the list names one ("client_id"), read as
// that one client; the list has no bound (a client whose key expired stays until it was revoked).
// The generation of the node's last return and its expired key in use are written when set.
TEST(ClusterNodeTest, ClientIds) {
  const struct {
    const char* json;
    std::vector<std::string> want;
  } reads[] = {
      {R"({"client_id":"5"})", {"5"}},
      {R"({"client_id":"5","client_ids":["6","7"]})", {"6", "7"}},
      {R"({"client_ids":["6"]})", {"6"}},
      {R"({})", {}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.json);
    auto j = base::json::ParseDocument(r.json);
    ASSERT_TRUE(j);
    ClusterNode n;
    ASSERT_FALSE(DecodeJSON(j->root(), n));
    EXPECT_EQ(n.ClientIds, r.want);
  }

  ClusterNode n;
  EXPECT_FALSE(AddClientId(n, ""));
  for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(AddClientId(n, std::to_string(i)));
  EXPECT_FALSE(AddClientId(n, "3"));  // known already
  ASSERT_EQ(n.ClientIds.size(), 20u);
  // The first id added stays at the front of the list.
  EXPECT_EQ(n.ClientIds.front(), "0");
  ClusterNode one;
  AddClientId(one, "5");
  EXPECT_EQ(ToJSON(one), R"({"client_ids":["5"]})");  // the list alone is written
  one.BackGeneration = 41;
  one.ExpiredClientId = "3";
  one.ExpiredGeneration = 40;
  one.EndedClientId = "2";
  const std::string json = ToJSON(one);
  // Members follow field order: client_ids, ended_client_id, back_generation, expired_client_id
  // and expired_generation. The empty others are omitted.
  EXPECT_EQ(json,
            R"({"client_ids":["5"],"ended_client_id":"2","back_generation":41,"expired_client_id":"3","expired_generation":40})");
  auto j = base::json::ParseDocument(json);
  ASSERT_TRUE(j);
  ClusterNode back;
  ASSERT_FALSE(DecodeJSON(j->root(), back));
  EXPECT_EQ(back.BackGeneration, 41u);
  EXPECT_EQ(back.ExpiredClientId, "3");
  EXPECT_EQ(back.ExpiredGeneration, 40u);
  // Clone carries the generation and ended-client fields as well.
  EXPECT_EQ(back.Clone().ExpiredGeneration, 40u);
  EXPECT_EQ(back.Clone().EndedClientId, "2");
}

TEST(ClusterResourceTest, EqualityIgnoresBrokenMark) {
  ClusterResource a{1, "/p", std::nullopt};
  ClusterResource b{1, "/p", proto::Broken{}};
  EXPECT_TRUE(a.IsEqual(b));
  // The broken marks differ, yet equality holds in both directions. Only priority or path make a
  // difference, and path is compared with letter case.
  EXPECT_TRUE(b.IsEqual(a));
  EXPECT_FALSE(a.IsEqual(ClusterResource{2, "/p", std::nullopt}));
  EXPECT_FALSE(a.IsEqual(ClusterResource{1, "/P", std::nullopt}));
}

TEST(ClusterResourceTest, SetBrokenKeepsFlag) {
  base::FakeClock clock(At("2026-05-01T12:00:00+02:00"));
  ClusterResource r{1, "/p", std::nullopt};
  r.SetBroken("first", clock);
  ASSERT_TRUE(r.Broken);
  EXPECT_EQ(r.Broken->Msg, "first");
  EXPECT_FALSE(r.Broken->DeleteOnRelocationFailure);
  // A new mark starts with the flag false and the fake clock's current time.
  EXPECT_TRUE(r.Broken->Timestamp.Equal(clock.Now()));

  r.Broken->DeleteOnRelocationFailure = true;
  clock.Advance(base::Minute);
  // A second call a minute later keeps the true flag but replaces the message and the time.
  r.SetBroken("second", clock);
  EXPECT_EQ(r.Broken->Msg, "second");
  EXPECT_TRUE(r.Broken->DeleteOnRelocationFailure);
  EXPECT_TRUE(r.Broken->Timestamp.Equal(clock.Now()));
}

TEST(BrokenTest, Equality) {
  proto::Broken a;
  a.Msg = "m";
  a.Timestamp = At("2026-01-01T12:00:00Z");
  proto::Broken b = a.Clone();
  b.Timestamp = At("2026-01-01T14:00:00+02:00");  // same instant, other zone
  // 12:00Z and 14:00+02:00 are the same instant, so the marks are equal.
  EXPECT_TRUE(a.IsEqual(b));
  b.DeleteOnRelocationFailure = true;
  EXPECT_FALSE(a.IsEqual(b));
  // The base comparison ignores the flag, so it still reports equal.
  EXPECT_TRUE(static_cast<const BrokenEntry&>(a).IsEqual(b));
  b = a;
  b.Msg = "other";
  EXPECT_FALSE(a.IsEqual(b));
  b = a;
  b.Timestamp = At("2026-01-01T12:00:00.000000001Z");
  // One nanosecond later is a different instant.
  EXPECT_FALSE(a.IsEqual(b));
}

TEST(TransitionTest, Operations) {
  Transition t = NewTransition();
  t.Add("src", "tgt", {{"r1", ClusterResource{1, "/1", {}}}, {"r2", ClusterResource{}}});
  t.Add("broken", "tgt", {{"r3", ClusterResource{}}});
  // r3, held under the broken source, is found by the id search.
  EXPECT_TRUE(t.ResourceExists("r3"));
  EXPECT_FALSE(t.ResourceExists("r4"));
  // src still holds r1 and r2 for tgt.
  EXPECT_FALSE(t.Complete("src"));
  ASSERT_NE(t.GetResource("r1", "src", "tgt"), nullptr);
  EXPECT_EQ(t.GetResource("r1", "src", "tgt")->Path, "/1");
  // The right resource under a wrong source or target gives null.
  EXPECT_EQ(t.GetResource("r1", "broken", "tgt"), nullptr);
  EXPECT_EQ(t.GetResource("r1", "src", "other"), nullptr);

  // Add replaces the map of (target, source).
  t.Add("src", "tgt", {{"r9", ClusterResource{}}});
  // Add replaced the (tgt, src) map, so r1 is gone.
  EXPECT_FALSE(t.ResourceExists("r1"));
  EXPECT_TRUE(t.ResourceExists("r9"));

  // Missing levels: nothing happens.
  t.Delete("r9", "nosrc", "tgt");
  t.Delete("r9", "src", "notgt");
  t.Delete("nores", "src", "tgt");
  EXPECT_TRUE(t.ResourceExists("r9"));

  // The last resource of a source removes the source level; the last source the target.
  t.Delete("r9", "src", "tgt");
  EXPECT_TRUE(t.Complete("src"));
  ASSERT_TRUE(t.contains("tgt"));
  // The emptied src level is removed, while tgt stays because it still holds the broken source.
  EXPECT_FALSE(t.at("tgt").contains("src"));
  t.Delete("r3", "broken", "tgt");
  // Removing r3 empties the broken source and then tgt, leaving the whole map empty.
  EXPECT_TRUE(t.empty());

  // An empty resource map counts as complete.
  t.Add("src", "tgt", {});
  EXPECT_TRUE(t.Complete("src"));
}

TEST(LockoutTest, Types) {
  EXPECT_EQ(NewLockoutState().Type, "none");
  // The lockout type list holds exactly none, soft and hard, in that order.
  ASSERT_EQ(LockoutTypes.size(), 3u);
  EXPECT_EQ(LockoutTypes[0], "none");
  EXPECT_EQ(LockoutTypes[1], "soft");
  EXPECT_EQ(LockoutTypes[2], "hard");
}

}  // namespace
}  // namespace quorix::proto
