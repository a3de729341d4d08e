/*
 * Tests the record codec of codec.h against zlib's own one-shot calls, which serve as an
 * independent reference for the stored bytes. Encoding is checked for the level 9 header, the
 * compact text with its newline, equality with compressing the whole text at once for any chunk
 * size and with buffers reused, and re-entry from inside a record's WriteJSON. Decoding is checked
 * for raw values kept byte for byte, nesting refused before it recurses, only the first JSON value
 * read, each stream failure's exact text, and the kMaxInflated bound. The last test checks the key
 * layout of KeyGen.
 */
#include "pkg/quorix/kvclient/codec.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "pkg/base/json_read.h"
#include "pkg/quorix/kvclient/hostile_values_test.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient {
namespace {

// Inflates with zlib's own one-shot call, independent of the code under test.
std::string Uncompress(const std::string& data) {
  // The output buffer is 1 MiB, so any text the tests compare here must inflate to less than that,
  // or uncompress fails and the expectation below reports it.
  std::string out(1 << 20, '\0');
  uLongf n = out.size();
  const int ret = uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                             reinterpret_cast<const Bytef*>(data.data()), data.size());
  EXPECT_EQ(ret, Z_OK);
  // On failure the result is empty rather than the zero-filled buffer, so a comparison that
  // follows fails visibly instead of matching garbage.
  out.resize(ret == Z_OK ? n : 0);
  return out;
}

std::string Compress(const std::string& text) {
  // Deflate here adds no tail, so these values carry exactly the text given, newline only if the
  // test writes one.
  auto r = detail::Deflate(text);
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or("");
}

// A record with an unsigned member, as the global configuration has.
struct Counter {
  uint64_t N = 0;
  std::string S;
};
base::Error DecodeJSON(const base::json::Value& j, Counter& out) {
  return base::json::ObjectReader(j, "Counter").Read("n", out.N).Read("s", out.S).error();
}

TEST(Marshal, NewClusterStateIsLevel9ZlibOfCompactJSONWithNewline) {
  auto data = Marshal(proto::NewClusterState());
  ASSERT_TRUE(data) << data.error().text();
  ASSERT_GE(data->size(), 2u);
  // 0x78 and 0xDA are the zlib header for a 32 KiB window with the flag for maximum compression,
  // which is how level 9 shows in the stored bytes.
  EXPECT_EQ(static_cast<uint8_t>((*data)[0]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>((*data)[1]), 0xDA);
  // The compact text of a new cluster state, with the newline that Marshal appends.
  EXPECT_EQ(Uncompress(*data), "{\"capabilities\":[\"basic\"],\"lockout\":{\"type\":\"none\"}}\n");
}

TEST(Marshal, LargeRecordRoundTrips) {
  proto::ClusterState st = proto::NewClusterState();
  for (int n = 0; n < 50; ++n) {
    proto::ClusterNode node;
    node.Address = "10.0.0." + std::to_string(n);
    node.Status = proto::NodeStatusOK;
    node.Annotations["node-capabilities"] = "basic,pr";
    for (int r = 0; r < 40; ++r) {
      node.Resources["vm-" + std::to_string(n) + "-" + std::to_string(r)] =
          proto::ClusterResource{r - 20, "/data/private/" + std::to_string(r) + "<&>", std::nullopt};
    }
    st.Nodes[fmt::format("{:016x}", 0xabc000 + n)] = node;
  }
  st.Broken["lost"].Path = "/p/lost";
  auto data = Marshal(st);
  ASSERT_TRUE(data) << data.error().text();
  const std::string text = proto::ToJSON(st) + "\n";
  EXPECT_EQ(Uncompress(*data), text);
  // The repetitive state of 50 nodes with 40 resources each must shrink to under a quarter of its
  // text.
  EXPECT_LT(data->size(), text.size() / 4);

  proto::ClusterState back;
  ASSERT_TRUE(Unmarshal(*data, back).ok());
  // Writing the decoded state again gives the same text, so nothing was lost or reordered in
  // decoding.
  EXPECT_EQ(proto::ToJSON(back) + "\n", text);
}

// The text compressed at once by zlib itself.
std::string Level9(const std::string& text) {
  // compressBound gives the largest size level 9 can produce for this text, so compress2 never
  // runs out of room.
  std::string out(compressBound(text.size()), '\0');
  uLongf n = out.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(n);
  return out;
}

proto::ClusterState StateOf(int nodes) {
  proto::ClusterState st = proto::NewClusterState();
  for (int n = 0; n < nodes; ++n) {
    proto::ClusterNode node = proto::NewClusterNode("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256),
                                                    {{"node-capabilities", "basic,pr"}}, {});
    for (int r = 0; r < 20; ++r) {
      node.Resources[fmt::format("{:08x}-{}", n * 7919 + r * 104729, r)] =
          proto::ClusterResource{r - 10, fmt::format("/data/private/{:x}", (n + 1) * (r + 3) * 2654435761u), std::nullopt};
    }
    st.Nodes[fmt::format("{:016x}", 0xabc000 + n * 17)] = node;
  }
  return st;
}

// Compressing the text while it is written, in pieces of any size, and with buffers kept from
// a larger record, gives exactly the bytes of compressing the whole text at once.
TEST(Marshal, StreamedBytesAreThoseOfLevel9AtOnce) {
  const proto::ClusterState large = StateOf(300);
  const proto::ClusterState small = StateOf(2);
  // Chunks range from one byte, which feeds the compressor byte by byte, to 1 << 30, larger than
  // any text here, so the whole text goes in one piece.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{64 * 1024}, size_t{1} << 30}) {
    SCOPED_TRACE(chunk);
    detail::Encoder e(chunk);
    // Large, then small, then large again: the small record must not pick up bytes kept from the
    // larger one, and growing again must not either.
    for (const proto::ClusterState* st : {&large, &small, &large}) {
      auto data = e.Encode(*st);
      ASSERT_TRUE(data) << data.error().text();
      EXPECT_TRUE(*data == Level9(proto::ToJSON(*st) + "\n"));
    }
  }
  // Marshal keeps its encoder between calls.
  for (const proto::ClusterState* st : {&large, &small, &large}) {
    auto data = Marshal(*st);
    ASSERT_TRUE(data);
    EXPECT_TRUE(*data == Level9(proto::ToJSON(*st) + "\n"));
  }
}

// A record that encodes another one while it is written.
struct Nested {
  void WriteJSON(base::json::Writer& w) const {
    // This Marshal runs while the outer Marshal's thread encoder is busy, so Marshal encodes it
    // with a fresh Encoder and leaves the outer stream untouched.
    auto inner = Marshal(proto::NewClusterState());
    w.BeginObject().Key("inner_size").Uint(inner ? inner->size() : 0).EndObject();
  }
};

TEST(Marshal, NestedMarshal) {
  auto inner = Marshal(proto::NewClusterState());
  auto data = Marshal(Nested{});
  ASSERT_TRUE(data && inner);
  // The outer text holds the size of a stand-alone encoding of the same state, showing the nested
  // call gave the same bytes and the outer value stayed intact.
  EXPECT_EQ(Uncompress(*data), "{\"inner_size\":" + std::to_string(inner->size()) + "}\n");
}

// A message carrying values of any kind, as the master writes it, reads back and is written again
// byte for byte: a raw value keeps the text it was written with.
TEST(Unmarshal, RawValuesWrittenAgainUnchanged) {
  proto::InboxMessage m = proto::NewInboxMessage(proto::CurrentCapabilities());
  m.Type = proto::InboxMsgProblemReportRequest;
  auto& a = m.Data.ProblemReportRequest.emplace().Annotations;
  const auto raw = [](auto write) {
    base::json::Writer w;
    write(w);
    return base::json::RawValue{w.Take()};
  };
  a["format_version"] = raw([](auto& w) { w.String("v1"); });
  a["event_timestamp"] = raw([](auto& w) { w.String("2026-12-14T12:00:00.123456789+02:00"); });
  // The largest uint64 value, 18446744073709551615.
  a["total_reports"] = raw([](auto& w) { w.Uint(18446744073709551615u); });
  a["crashed_node_id"] = raw([](auto& w) { w.String("0123456789abcdef"); });
  a["text"] = raw([](auto& w) { w.String("<a&b>\n\t\x01\"\\ é \u2028 \xff"); });
  a["numbers"] = raw([](auto& w) {
    // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
    // signed literal.
    w.BeginArray().Int(-9223372036854775807 - 1).Double(2.5).Double(1e21).Double(1e-7).EndArray();
  });
  a["record"] = raw([](auto& w) {
    w.BeginObject().Key("b").Null().Key("a").BeginArray().Bool(true).EndArray().EndObject();
  });
  auto stored = Marshal(m);
  ASSERT_TRUE(stored);
  proto::InboxMessage back;
  // A failing base::Error is truthy, so ASSERT_FALSE requires that decoding succeeded.
  ASSERT_FALSE(Unmarshal(*stored, back));
  EXPECT_EQ(back.Data.ProblemReportRequest->Annotations, a);
  auto again = Marshal(back);
  ASSERT_TRUE(again);
  // Byte-for-byte equality of the stored values shows that each raw value kept the exact text it
  // was written with.
  EXPECT_TRUE(*again == *stored);
}

// Runs fn on a thread with a stack of the daemon's size (1 MiB).
void OnDaemonStack(void (*fn)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 << 20 bytes, the daemon's stack size.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  // A lambda with no captures converts to the plain function pointer pthread_create needs; fn
  // travels through its void* argument.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* f) -> void* { reinterpret_cast<void (*)()>(f)(); return nullptr; },
                           reinterpret_cast<void*>(fn)),
            0);
  // The attributes are only read at creation, so destroying them before the join does not affect
  // the thread.
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

// Nesting is refused before anything recurses over it, and what is allowed decodes on the
// daemon's stack: a raw value is kept as its text.
TEST(Unmarshal, NestingOnTheDaemonsStack) {
  OnDaemonStack([] {
    const auto message = [](const std::string& annotation) {
      return testing::Stored(
          R"({"type":"problem_report_request","data":{"problem_report_request":{"annotations":{"a":)" + annotation +
          "}}}}");
    };
    proto::InboxMessage m;
    // 9000 levels would overflow a 1 MiB stack if recursed over; the depth error shows the limit
    // is applied before that.
    EXPECT_EQ(Unmarshal(message(testing::Nested(9000)), m).text(), testing::kDepthError);
    // The annotation sits inside four objects (the message, data, problem_report_request and
    // annotations), so kMaxDepth - 4 levels of arrays bring the whole text to exactly kMaxDepth.
    const std::string deepest = testing::Nested(base::json::kMaxDepth - 4);
    ASSERT_FALSE(Unmarshal(message(deepest), m));
    // The annotation is a raw value, so its text equals the nested arrays written in.
    EXPECT_EQ(m.Data.ProblemReportRequest->Annotations["a"].text, deepest);
  });
}

TEST(Unmarshal, DecodesOnlyTheFirstValue) {
  // Trailing bytes inside the inflated text, and bytes after the end of the stream.
  const std::string data = Compress("{\"n\":7,\"s\":\"x\"}\n} not json {{{") + "trailing junk";
  Counter c;
  ASSERT_TRUE(Unmarshal(data, c).ok());
  EXPECT_EQ(c.N, 7u);
  EXPECT_EQ(c.S, "x");
}

TEST(Unmarshal, Failures) {
  const std::string good = Compress("{\"n\":7}\n");
  std::string bad_checksum = good;
  // Flipping one bit of the last byte damages the Adler-32 checksum that ends a zlib stream and
  // leaves the deflate data intact.
  bad_checksum.back() ^= 0x01;
  std::string corrupt = good;
  corrupt[2] = static_cast<char>(0xff);  // first deflate block header: reserved block type

  struct Case {
    const char* name;
    std::string data;
    std::string error;  // exact text; empty: any error
  } cases[] = {
      {"empty value", "", "EOF"},
      {"one byte", good.substr(0, 1), "unexpected EOF"},
      {"not zlib", "{\"n\":7}\n", "zlib: invalid header"},
      {"cut short", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"bad checksum", bad_checksum, "zlib: invalid checksum"},
      {"corrupt deflate data", corrupt, ""},
      {"not JSON", Compress("hello\n"), ""},
      {"empty text", Compress(""), ""},
      {"negative unsigned", Compress("{\"n\":-1}\n"),
       "json: cannot unmarshal number -1 into field Counter.n of type uint64"},
      {"fraction for unsigned", Compress("{\"n\":2.5}\n"),
       "json: cannot unmarshal number 2.5 into field Counter.n of type uint64"},
      {"wrong kind", Compress("{\"s\":1}\n"),
       "json: cannot unmarshal number into field Counter.s of type string"},
      {"zip bomb", testing::Bomb(), testing::kInflateLimitError},
      {"deep nesting", Compress("{\"x\":" + testing::Nested(9000) + "}"), testing::kDepthError},
  };
  for (const Case& c : cases) {
    Counter out;
    const base::Error err = Unmarshal(c.data, out);
    // Every case must fail; only those with a non-empty error also have its exact text checked.
    ASSERT_FALSE(err.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(err.text(), c.error) << c.name;
    }
  }
}

TEST(DecodeToString, InflatesTheWholeStreamAsText) {
  // A stored record keeps its newline; the JSON inside is not looked at.
  auto state = Marshal(proto::NewClusterState());
  ASSERT_TRUE(state);
  auto text = DecodeToString(*state);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "{\"capabilities\":[\"basic\"],\"lockout\":{\"type\":\"none\"}}\n");
  // The explicit length of 13 keeps the zero byte, where the C-string constructor would stop at
  // it: "not json " is 9 bytes, then \x00, \xff, \n and {.
  const std::string binary("not json \x00\xff\n{", 13);
  // value_or("?") turns a failure into "?", which can never equal the expected text.
  EXPECT_EQ(DecodeToString(Compress(binary)).value_or("?"), binary);
  EXPECT_EQ(DecodeToString(Compress("")).value_or("?"), "");

  const std::string good = Compress("{\"n\":7}\n");
  struct Case {
    std::string data, error;
  } cases[] = {
      {"", "EOF"},  // an emptied mailbox message
      {good.substr(0, good.size() - 3), "unexpected EOF"},
      {"plain text", "zlib: invalid header"},
  };
  for (const Case& c : cases) {
    auto r = DecodeToString(c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// A value inflates to at most kMaxInflated bytes, whatever follows them in the stream; the
// bound holds for records and for text alike.
TEST(Inflate, UpToTheLimit) {
  // Six bytes of {"s":" and three of "}\n around kMaxInflated - 9 x's give exactly kMaxInflated
  // bytes.
  std::string text = "{\"s\":\"" + std::string(kMaxInflated - 9, 'x') + "\"}\n";
  ASSERT_EQ(text.size(), kMaxInflated);
  const std::string at = testing::Stored(text);
  auto decoded = DecodeToString(at);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->size(), kMaxInflated);
  Counter c;
  ASSERT_FALSE(Unmarshal(at, c));
  // Only the x's land in the string member: 9 bytes fewer than the whole text.
  EXPECT_EQ(c.S.size(), kMaxInflated - 9);

  // One blank more makes the text exceed the bound by one byte, although the JSON is unchanged.
  text += ' ';
  // Both a real over-long text and a bomb padded with blanks must be refused, by DecodeToString
  // and by Unmarshal alike.
  for (const std::string& over : {testing::Stored(text), testing::Bomb()}) {
    auto text = DecodeToString(over);
    // A success shows up as "decoded", so it fails the comparison instead of reading an error from
    // a good result.
    EXPECT_EQ(text ? "decoded" : text.error().text(), testing::kInflateLimitError);
    EXPECT_EQ(Unmarshal(over, c).text(), testing::kInflateLimitError);
  }
}

TEST(EncodeFromString, Level9ZlibOfTheTextAlone) {
  // A short JSON text, an empty text (whose stream still has its header) and a long repetitive
  // one.
  for (const std::string& text : {std::string("{\"a\":1}"), std::string(), std::string(100000, 'x')}) {
    auto data = EncodeFromString(text);
    ASSERT_TRUE(data) << data.error().text();
    ASSERT_GE(data->size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>((*data)[0]), 0x78);
    EXPECT_EQ(static_cast<uint8_t>((*data)[1]), 0xDA);
    EXPECT_EQ(Uncompress(*data), text);  // no newline added
    EXPECT_EQ(DecodeToString(*data).value_or("?"), text);
  }
}

TEST(KeyGen, InsertsTheIdUnchanged) {
  struct Case {
    std::string id, inbox, outbox, boot;
  } cases[] = {
      {"0123456789abcdef", "/ha/quorix/members/inbox/0123456789abcdef",
       "/ha/quorix/members/outbox/0123456789abcdef", "/ha/quorix/members/boot/0123456789abcdef"},
      {"", "/ha/quorix/members/inbox/", "/ha/quorix/members/outbox/",
       "/ha/quorix/members/boot/"},
      {"a/b c", "/ha/quorix/members/inbox/a/b c", "/ha/quorix/members/outbox/a/b c",
       "/ha/quorix/members/boot/a/b c"},
  };
  for (const Case& c : cases) {
    const KeyGen g{c.id};
    EXPECT_EQ(g.InboxKey(), c.inbox);
    EXPECT_EQ(g.OutboxKey(), c.outbox);
    EXPECT_EQ(g.BootKey(), c.boot);
    // ClientKey has no column in the table; it is checked against its prefix joined to the id.
    EXPECT_EQ(g.ClientKey(), "/ha/quorix/members/client/" + c.id);
  }
}

}  // namespace
}  // namespace quorix::kvclient
