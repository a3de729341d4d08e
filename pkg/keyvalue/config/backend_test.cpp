/*
 * Tests JSON writing and reading of the backend settings through ToJSON and FromJSON, plus the
 * Backend accessors, Clone and the validation texts. The round-trip cases write a Backend, compare
 * the text with the expected JSON, then read that text back and require a Backend equal to the
 * original.
 */
#include "pkg/keyvalue/config/backend.h"

#include <gtest/gtest.h>

#include "pkg/base/json_read.h"

namespace quorix::keyvalue::config {
namespace {

// Writes v with its own WriteJSON and returns the writer's text.
template <class T>
std::string ToJSON(const T& v) {
  base::json::Writer w;
  v.WriteJSON(w);
  return w.Take();
}

// Parses and then decodes; a parse error or a decode error becomes the failed result.
template <class T>
base::Result<T> FromJSON(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return base::Fail(j.error());
  T out;
  if (base::Error e = base::json::Decode(*j, out)) return base::Fail(e);
  return out;
}

TEST(BackendJSON, NewFendrakeKVBackendWritesOnlyTheClusterName) {
  Backend b = NewFendrakeKVBackend("c1");
  // Fake is set only to show that it never appears in the output.
  b.Fake = true;
  EXPECT_EQ(ToJSON(b), R"({"fendrake_kv":{"cluster_name":"c1"}})");
  EXPECT_EQ(ToJSON(Backend{}), "{}");
}

TEST(BackendJSON, WritesMembersInOrderAndPresentZerosRoundTrip) {
  struct Case {
    const char* name;
    Backend b;
    const char* json;
  };
  // Present zeros must be written and must read back as present, unlike absent fields.
  Backend zeros = NewFendrakeKVBackend("", {[](FendrakeKVConfig& c) {
    c.TqsLogLevel = 0;
    c.SetMasterChangeEventDelay(0);
  }});
  Backend full = NewFendrakeKVBackend(
      "c<&>", {[](FendrakeKVConfig& c) { c.TqsLogLevel = -3; },
               [](FendrakeKVConfig& c) { c.DisableTqsLogHandler = true; },
               [](FendrakeKVConfig& c) { c.Endpoint = "10.0.0.1:2510"; },
               [](FendrakeKVConfig& c) { c.SetMasterChangeEventDelay(18446744073709551615u); }});
  full.Etcdv3 = Etcdv3Config{{"a:1", "b:2"}, "n1"};
  Backend etcdEmpty;
  // Present etcd settings with an empty list: the list is written as null and the empty node id as
  // "".
  etcdEmpty.Etcdv3.emplace();
  const Case cases[] = {
      {"present zeros", zeros,
       R"({"fendrake_kv":{"cluster_name":"","tqs_log_level":0,"master_change_event_delay":0}})"},
      {"every field", full,
       R"({"fendrake_kv":{"cluster_name":"c\u003c\u0026\u003e","tqs_log_level":-3,"disable_tqs_log":true,)"
       R"("endpoint":"10.0.0.1:2510","master_change_event_delay":18446744073709551615},)"
       R"("etcdv3":{"cluster_endpoints":["a:1","b:2"],"node_id":"n1"}})"},
      {"empty etcd settings", etcdEmpty, R"({"etcdv3":{"cluster_endpoints":null,"node_id":""}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.b), c.json) << c.name;
    // Reading the expected text back and comparing it with the original checks that the writer and
    // the reader agree.
    auto back = FromJSON<Backend>(c.json);
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.b) << c.name;
  }
}

TEST(BackendJSON, ReadsMembersInAnyCaseAndIgnoresUnknownOnes) {
  // Member names in other letter cases still match; "unknown", "other" and "fake" are ignored, so
  // Fake stays false.
  auto b = FromJSON<Backend>(R"({
    "Fendrake_KV": {"CLUSTER_NAME": "x", "Master_Change_Event_Delay": 0, "Disable_Tqs_Log": true,
                    "unknown": [1, 2]},
    "fake": true, "other": {}
  })");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(b->FendrakeKV);
  EXPECT_EQ(b->FendrakeKV->ClusterName, "x");
  EXPECT_EQ(b->FendrakeKV->MasterChangeEventDelay, std::optional<uint64_t>(0));
  // A member absent from the input leaves the optional absent.
  EXPECT_FALSE(b->FendrakeKV->TqsLogLevel);
  EXPECT_TRUE(b->FendrakeKV->DisableTqsLogHandler);
  EXPECT_FALSE(b->Etcdv3);
  EXPECT_FALSE(b->Fake);

  // An exact match wins over one in another case.
  auto exact = FromJSON<FendrakeKVConfig>(R"({"CLUSTER_NAME": "upper", "cluster_name": "exact"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->ClusterName, "exact");

  // null leaves the settings absent.
  auto nulls = FromJSON<Backend>(R"({"fendrake_kv": null, "etcdv3": null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Backend{});
}

TEST(BackendJSON, RefusesValuesOfTheWrongKind) {
  // Each value has the wrong kind: a negative number for an unsigned field, a fraction for an
  // integer, a number for a string, a string for an object and a string for an array. Each one
  // must make the whole decode fail.
  for (const char* text : {R"({"fendrake_kv": {"master_change_event_delay": -1}})",
                           R"({"fendrake_kv": {"tqs_log_level": 2.5}})",
                           R"({"fendrake_kv": {"cluster_name": 5}})",
                           R"({"fendrake_kv": "c"})",
                           R"({"etcdv3": {"cluster_endpoints": "a"}})"}) {
    EXPECT_FALSE(FromJSON<Backend>(text)) << text;
  }
}

TEST(Backend, AccessorsAndSettersFollowTheStorageClusterSettings) {
  Backend none;
  // With only etcd settings present, the setters change nothing and the getters give empty
  // strings.
  none.Etcdv3 = Etcdv3Config{{"a"}, "n"};
  none.SetClusterId("c");
  none.SetEndpoint("e:1");
  EXPECT_EQ(none.ClusterId(), "");
  EXPECT_EQ(none.Endpoint(), "");
  EXPECT_FALSE(none.FendrakeKV);

  Backend b = NewFendrakeKVBackend("c1");
  b.SetClusterId("c2");
  b.SetEndpoint("e:2");
  EXPECT_EQ(b.ClusterId(), "c2");
  EXPECT_EQ(b.Endpoint(), "e:2");
}

TEST(Backend, CloneIsIndependent) {
  Backend src = NewFendrakeKVBackend("c", {[](FendrakeKVConfig& c) { c.SetMasterChangeEventDelay(0); }});
  src.Etcdv3 = Etcdv3Config{{"a"}, "n"};
  src.Fake = true;
  Backend copy = src.Clone();
  EXPECT_EQ(copy, src);
  EXPECT_EQ(copy.FendrakeKV->MasterChangeEventDelay, std::optional<uint64_t>(0));

  // Changes made through the copy, including a new vector element, must leave src untouched; this
  // checks that Clone copies deeply.
  copy.FendrakeKV->SetMasterChangeEventDelay(7);
  copy.FendrakeKV->TqsLogLevel = 2;
  copy.SetClusterId("other");
  copy.Etcdv3->ClusterEndpoints.push_back("b");
  EXPECT_EQ(src.FendrakeKV->MasterChangeEventDelay, std::optional<uint64_t>(0));
  EXPECT_FALSE(src.FendrakeKV->TqsLogLevel);
  EXPECT_EQ(src.ClusterId(), "c");
  EXPECT_EQ(src.Etcdv3->ClusterEndpoints, std::vector<std::string>{"a"});
}

TEST(Validate, TextsInTheirOrder) {
  EXPECT_EQ(FendrakeKVConfig{}.Validate().text(),
            "fendrake config validation: cluster name is empty, possibly node is not registered "
            "in cluster");
  EXPECT_TRUE(NewFendrakeKVBackend("c").FendrakeKV->Validate().ok());

  struct Case {
    Etcdv3Config c;
    const char* want;
  };
  // The second case has a node id but no endpoints and still gets the endpoints text, which
  // confirms the order of the checks; a valid record gives an empty text.
  const Case cases[] = {
      {{{}, ""}, "etcdv3 config validation error: cluster endpoints are absent"},
      {{{}, "n"}, "etcdv3 config validation error: cluster endpoints are absent"},
      {{{"a"}, ""}, "etcdv3 config validation error: node identifier is empty"},
      {{{"a"}, "n"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.Validate().text(), c.want);
  }
}

}  // namespace
}  // namespace quorix::keyvalue::config
