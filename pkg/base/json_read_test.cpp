/*
 * Exercises the parsers and the decoder against the rules of json_read.h. Parse and ParseFirst are
 * checked for what they accept and for their limits, and the Document parsers are compared case by
 * case with nlohmann's results. Decode is driven through DecodeText, which parses a fresh Document
 * for every call and decodes its root. The records namespace declares small records with their
 * DecodeJSON beside them, so Decode finds them by argument-dependent lookup as packages do; the
 * ObjectReader tests go through DecodeConfig. The allowance tests rely on one Document's allowance
 * being shared by every decoding from it.
 */
#include "pkg/base/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorix::base::json {
namespace {

TEST(Parse, ExactlyOneValue) {
  auto j = Parse(" \n{\"a\": [1, 2]}\t ");
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ((*j)["a"][1], 2);
  // Each bad text fails for a different reason: nothing at all, only white space, bytes after the
  // value, a second value, a text cut short, a trailing comma, a partial literal, two numbers.
  for (const char* bad : {"", "  ", "{} x", "{}{}", "{\"a\":", "[1,]", "nul", "1 2"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("parse error at line")) << r.error().text();
  }
}

TEST(Parse, FirstValueIgnoresTrailingBytes) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"a":1}garbage)", R"({"a":1})"},
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {"[1,2]\n\x01\xff", "[1,2]"},
      {"  17x", "17"},
      {"\"s\"\"t\"", "\"s\""},
  };
  for (const auto& c : cases) {
    auto j = ParseFirst(c.text);
    ASSERT_TRUE(j.has_value()) << c.text << ": " << j.error().text();
    EXPECT_EQ(j->dump(), c.want);
    // Every case has bytes after its first value, so the strict parser must refuse the same text
    // that ParseFirst accepts.
    EXPECT_FALSE(Parse(c.text).has_value()) << c.text;
  }
  EXPECT_FALSE(ParseFirst("").has_value());
  // ParseFirst still needs one complete value at the start: a cut-short value or leading garbage
  // fails.
  EXPECT_FALSE(ParseFirst("{\"a\":").has_value());
  EXPECT_FALSE(ParseFirst("x{}").has_value());
}

// Every parser refuses what is nested too deep or holds too many values, whichever path it takes.
TEST(Parse, Limits) {
  // levels of arrays and objects ("a": arrays only, "o": objects only, "ao": alternating)
  // around a value.
  auto nested = [](size_t levels, std::string_view kinds = "ao", std::string_view inner = "0") {
    // Example: nested(3) builds "[", "{\"k\":", "[", then "0", then closes from the innermost
    // level out with "]", "}", "]", giving [{"k":[0]}].
    std::string t;
    for (size_t i = 0; i < levels; ++i) t += kinds[i % kinds.size()] == 'a' ? "[" : "{\"k\":";
    t += inner;
    for (size_t i = levels; i > 0; --i) t += kinds[(i - 1) % kinds.size()] == 'a' ? "]" : "}";
    return t;
  };
  // n zeros in an array: n + 1 values.
  auto zeros = [](size_t n, std::string_view tail = "") {
    // The text has 2n + 1 bytes: "[0", n - 1 times ",0" and "]".
    std::string t = "[0";
    for (size_t i = 1; i < n; ++i) t += ",0";
    t += "]";
    t += tail;
    return t;
  };
  // n members: 2n + 1 values.
  auto members = [](size_t n) {
    // Every key is "a": repeated keys still count, so members(kMaxValues / 2) holds 2,000,001
    // values, one over the limit.
    std::string t = "{\"a\":0";
    for (size_t i = 1; i < n; ++i) t += ",\"a\":0";
    return t + "}";
  };
  // The error texts must match exactly, for the nlohmann and the Document parsers alike.
  const std::string depth = "json: nested deeper than 64 levels";
  const std::string values = "json: more than 2000000 values";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"64 levels", nested(kMaxDepth), ""},
      {"65 levels", nested(kMaxDepth + 1), depth},
      {"64 arrays", nested(kMaxDepth, "a"), ""},
      {"65 arrays", nested(kMaxDepth + 1, "a"), depth},
      {"64 objects", nested(kMaxDepth, "o"), ""},
      {"65 objects", nested(kMaxDepth + 1, "o"), depth},
      {"63 levels around an empty array", nested(kMaxDepth - 1, "ao", "[]"), ""},
      {"64 levels around an empty object", nested(kMaxDepth, "ao", "{}"), depth},
      {"64 arrays around an empty array", nested(kMaxDepth, "a", "[]"), depth},
      {"9000 arrays", std::string(9000, '[') + std::string(9000, ']'), depth},
      {"9000 arrays, cut short", std::string(9000, '['), depth},
      {"as many values as allowed", zeros(kMaxValues - 1), ""},
      {"one value more", zeros(kMaxValues), values},
      {"one value more, text cut short", zeros(kMaxValues).substr(0, 2 * kMaxValues), values},
      {"keys count as values", members(kMaxValues / 2), values},
      // Separators inside a string hold no values.
      {"commas in a string", "[\"" + std::string(kMaxValues + 5, ',') + "\",1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool first : {false, true}) {
      // 1 << 20 is 1,048,576 bytes; the zeros and members texts run to millions of bytes and are
      // parsed only by Parse and ParseDocument.
      if (first && c.text.size() > 1 << 20) {
        continue;  // the long texts once
      }
      const Result<json> j = first ? ParseFirst(c.text) : Parse(c.text);
      const Result<Document> d = first ? ParseFirstDocument(c.text) : ParseDocument(c.text);
      // Acceptance is checked before the error texts, so a case that parses where it should fail
      // stops here.
      ASSERT_EQ(j.has_value(), c.error.empty()) << (j ? "" : j.error().text());
      ASSERT_EQ(d.has_value(), c.error.empty()) << (d ? "" : d.error().text());
      if (!c.error.empty()) {
        EXPECT_EQ(j.error().text(), c.error);
        EXPECT_EQ(d.error().text(), c.error);
      }
    }
  }
}

TEST(Parse, RepeatedKeyKeepsTheLast) {
  auto j = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], 2);
}

// Every parsed text must read as nlohmann's parser reads it: accepted or refused alike, the same
// values (numbers of the same kind), the same error text.
TEST(ParseDocument, AgreesWithTheNlohmannParser) {
  // The cases cover the edges of int64 and uint64, numbers that only fit a double, escapes, lone
  // surrogates, invalid UTF-8 and control bytes in strings, a byte order mark, many malformed
  // texts and nesting beyond kMaxDepth.
  const std::string cases[] = {
      "null", "true", "false", "0", "-0", "-0.0", "1.0", "1E2", "2.5e-3", "-9223372036854775808",
      "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616",   // beyond 64 bits: a double
      "-9223372036854775809",   // likewise
      "1e400", "-1e400",        // out of range
      R"("a\u00e9\ud83d\ude00\n\"")", R"("\ud800")", R"("\udc00x")", "\"\xff\"", "\"a\x01\"",
      "\xEF\xBB\xBF{\"bom\":1}", R"({"a":1,"a":[2,{"b":null}],"A":3})", R"({"":{}})", "[[],[[]]]",
      "", "  ", "nul", "tru", "[1,]", "{\"a\":}", "{\"a\" 1}", "[1 2]", "{} x", "1 2", "[1]]",
      "01", "1.", ".5", "+1", "-", "NaN", "\"unterminated", "{\"a\":1}\n\x01\xff",
      std::string(65, '[') + std::string(65, ']'), std::string(1025, '[') + std::string(1025, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    for (const bool first : {false, true}) {
      const Result<json> want = first ? ParseFirst(text) : Parse(text);
      const Result<Document> got = first ? ParseFirstDocument(text) : ParseDocument(text);
      ASSERT_EQ(got.has_value(), want.has_value()) << (want ? want->dump() : want.error().text());
      if (!want) {
        EXPECT_EQ(got.error().text(), want.error().text());
        continue;
      }
      // Comparing dumps as well as values makes the kind of each number count, not only its value.
      const json back = ToJSON(got->root());
      EXPECT_EQ(back.dump(), want->dump());  // dump tells -0.0 from 0 and 1.0 from 1
      EXPECT_EQ(back, *want);
    }
  }
}

template <class T>
Error DecodeText(const char* text, T& out) {
  // A parse failure is returned as the error, so a test can tell it from a decoding failure only
  // by its text.
  auto doc = ParseDocument(text);
  if (!doc) {
    return doc.error();
  }
  return Decode(doc->root(), out);
}

TEST(Decode, IntegersMustBeExactAndInRange) {
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  EXPECT_FALSE(DecodeText("-128", i8));
  EXPECT_EQ(i8, -128);
  EXPECT_FALSE(DecodeText("65535", u16));
  EXPECT_EQ(u16, 65535);
  EXPECT_FALSE(DecodeText("18446744073709551615", u64));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(DecodeText("-9223372036854775808", i64));
  EXPECT_EQ(i64, INT64_MIN);

  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"-1", "json: cannot unmarshal number -1 into value of type uint16"},
      {"65536", "json: cannot unmarshal number 65536 into value of type uint16"},
      {"2.5", "json: cannot unmarshal number 2.5 into value of type uint16"},
      {"2.0", "json: cannot unmarshal number 2.0 into value of type uint16"},
      {"1e2", "json: cannot unmarshal number 100.0 into value of type uint16"},
      {"\"5\"", "json: cannot unmarshal string into value of type uint16"},
      {"true", "json: cannot unmarshal bool into value of type uint16"},
      {"[]", "json: cannot unmarshal array into value of type uint16"},
  };
  for (const auto& c : cases) {
    u16 = 7;
    Error e = DecodeText(c.text, u16);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.text(), c.want);
    EXPECT_NE(e.As<UnmarshalTypeError>(), nullptr);
  }
  EXPECT_EQ(DecodeText("128", i8).text(), "json: cannot unmarshal number 128 into value of type int8");
  EXPECT_EQ(DecodeText("-129", i8).text(), "json: cannot unmarshal number -129 into value of type int8");
  EXPECT_EQ(DecodeText("9223372036854775808", i64).text(),
            "json: cannot unmarshal number 9223372036854775808 into value of type int64");
  EXPECT_EQ(DecodeText("2.0", i64).text(), "json: cannot unmarshal number 2.0 into value of type int64");
  EXPECT_EQ(DecodeText("-1", u64).text(), "json: cannot unmarshal number -1 into value of type uint64");
  // 99999999999999999999 does not fit 64 bits, so it is parsed as a double, and its text is the
  // double's 1e+20.
  int32_t i32 = 0;
  EXPECT_EQ(DecodeText("99999999999999999999", i32).text(),
            "json: cannot unmarshal number 1e+20 into value of type int32");
}

TEST(Decode, ScalarsContainersAndNull) {
  std::string s = "keep";
  bool b = true;
  double d = 1;
  EXPECT_FALSE(DecodeText("null", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(DecodeText("null", b));
  EXPECT_TRUE(b);
  // An integer literal decodes into a double.
  EXPECT_FALSE(DecodeText("3", d));
  EXPECT_EQ(d, 3.0);
  EXPECT_FALSE(DecodeText("-2.5e-3", d));
  EXPECT_EQ(d, -0.0025);
  EXPECT_EQ(DecodeText("1", s).text(), "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(DecodeText("\"x\"", d).text(), "json: cannot unmarshal string into value of type float64");
  EXPECT_EQ(DecodeText("0", b).text(), "json: cannot unmarshal number into value of type bool");

  std::optional<int> opt;
  EXPECT_FALSE(DecodeText("5", opt));
  EXPECT_EQ(opt, 5);
  EXPECT_FALSE(DecodeText("null", opt));
  EXPECT_EQ(opt, std::nullopt);

  // A list is replaced as a whole: the old element is gone after decoding.
  std::vector<std::string> list = {"old"};
  EXPECT_FALSE(DecodeText(R"(["a","b"])", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(DecodeText("null", list));
  EXPECT_TRUE(list.empty());
  // Outside a record the element's own error is reported, with no path and no list type.
  EXPECT_EQ(DecodeText(R"(["a",1])", list).text(),
            "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(DecodeText(R"({"a":1})", list).text(),
            "json: cannot unmarshal object into value of type []string");

  std::optional<std::vector<int>> absent_or_empty;
  // An empty list makes the optional present, so an empty list is told from an absent one.
  EXPECT_FALSE(DecodeText("[]", absent_or_empty));
  ASSERT_TRUE(absent_or_empty.has_value());
  EXPECT_TRUE(absent_or_empty->empty());

  std::map<std::string, uint8_t> m = {{"old", 1}, {"b", 9}};
  // A map merges: "old" stays, "b" is replaced and "c" is added.
  EXPECT_FALSE(DecodeText(R"({"b":2,"c":3})", m));
  EXPECT_EQ(m, (std::map<std::string, uint8_t>{{"old", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(DecodeText(R"({"x":256})", m).text(),
            "json: cannot unmarshal number 256 into value of type uint8");

  json raw;
  EXPECT_FALSE(DecodeText(R"({"any":[1,"x"]})", raw));
  EXPECT_EQ(raw.dump(), R"({"any":[1,"x"]})");
}

// A repeated key counts with its last member only, as if the object held that member alone.
TEST(Decode, RepeatedKeysCountWithTheLastMember) {
  std::map<std::string, uint8_t> m;
  // The keys are not ascending, so DecodeMembers takes its backward pass, where the failing first
  // "a" is skipped because the later "a" decoded.
  EXPECT_FALSE(DecodeText(R"({"a":"x","b":1,"a":2})", m));
  EXPECT_EQ(m, (std::map<std::string, uint8_t>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(DecodeText(R"({"a":1,"a":"x"})", m).text(), "json: cannot unmarshal string into value of type uint8");
  // Of several failures the smallest key's is reported, whatever the order of the keys.
  const struct {
    const char* text;
    const char* failed;  // the value whose failure is reported
  } failures[] = {
      {R"({"z":256,"b":300,"c":-1})", "300"},
      {R"({"b":300,"c":-1,"z":256})", "300"},
      {R"({"a":-2,"z":-3,"a":1})", "-3"},
      {R"({"c":-4,"b":-5,"b":1})", "-4"},
      {R"({"b":1,"a":-6,"a":-7,"c":-8,"a":2})", "-8"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(DecodeText(f.text, m).text(), std::string("json: cannot unmarshal number ") + f.failed +
                                                " into value of type uint8")
        << f.text;
  }
  std::vector<int> v;
  // Lists keep repeated items; only object keys are folded.
  EXPECT_FALSE(DecodeText(R"([1,1,2])", v));
  EXPECT_EQ(v, (std::vector<int>{1, 1, 2}));
}

// Each failing member is weighed against the later members once, not by a scan of the rest of
// the object: an object of many failing members with one key decodes in one pass.
TEST(Decode, ManyRepeatedFailingKeys) {
  std::string text = "{";
  // 200,000 failing members of one key, then "b" and a last "a" that fails as well.
  for (int i = 0; i < 200'000; ++i) text += "\"a\":-1,";
  text += "\"b\":1,\"a\":1000}";
  std::map<std::string, uint8_t> m;
  // From the back, "a":1000 fails first; "b" and every earlier "a" are not smaller than "a" and
  // are skipped without decoding.
  EXPECT_EQ(DecodeText(text.c_str(), m).text(), "json: cannot unmarshal number 1000 into value of type uint8");
  // Position size - 5 is the "1" of 1000; its four digits become 3, so the last member ends as
  // "a":3}.
  text.replace(text.size() - 5, 4, "3");  // the last "a" decodes
  ASSERT_FALSE(DecodeText(text.c_str(), m));
  EXPECT_EQ(m, (std::map<std::string, uint8_t>{{"a", 3}, {"b", 1}}));
}

// A raw value is the text of the value as it was written; one from a nlohmann value is written
// by Writer.
TEST(Decode, RawValuesKeepTheirText) {
  // Each text must come back byte for byte: numbers beyond 64 bits, -0.0 and 1E+2 as written,
  // escapes unexpanded, repeated keys, inner white space and kMaxDepth levels.
  const std::string cases[] = {
      "null",
      "18446744073709551616",
      "-0.0",
      "1E+2",
      R"("a\u0041\/\"]}")",
      R"({"z":1,"a":[true,{}],"z":2})",
      "[ 1 ,\n\t{ \"k\" : \"v\" } ]",
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
  };
  for (const std::string& c : cases) {
    RawValue raw;
    ASSERT_FALSE(DecodeText(c.c_str(), raw)) << c;
    EXPECT_EQ(raw.text, c);
  }
  // Inside records, lists and maps, among other values, after a byte order mark and before
  // trailing bytes.
  auto doc = ParseFirstDocument("\xEF\xBB\xBF {\"a\":[\"x\\\\\",{\"b\":\"]\"} ],\"n\":-1.5e3 ,\"t\":true}garbage");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  std::map<std::string, RawValue> m;
  ASSERT_FALSE(Decode(doc->root(), m));
  EXPECT_EQ(m["a"].text, R"(["x\\",{"b":"]"} ])");
  EXPECT_EQ(m["n"].text, "-1.5e3");
  EXPECT_EQ(m["t"].text, "true");
  std::vector<RawValue> list;
  ASSERT_FALSE(DecodeText(R"([1, "2",[3] ])", list));
  ASSERT_EQ(list.size(), 3u);
  // An element's text stops at its own closing bracket, without the white space after it.
  EXPECT_EQ(list[2].text, "[3]");

  RawValue raw;
  ASSERT_FALSE(Decode(json::parse(R"({"z":[1,2.5,"<"],"a":null})"), raw));
  // A value from nlohmann has no source text, so it is written anew: compact, keys in ascending
  // order and "<" escaped, as the expected text shows.
  EXPECT_EQ(raw.text, R"({"a":null,"z":[1,2.5,"\u003c"]})");
}

TEST(Decode, TimesAndDurations) {
  Time t;
  EXPECT_FALSE(DecodeText(R"("2026-12-14T12:00:00.12+02:00")", t));
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-12-14T12:00:00.12+02:00");
  // A text that is no time gives the time parser's error, not an UnmarshalTypeError.
  EXPECT_TRUE(DecodeText(R"("yesterday")", t).text().starts_with("parsing time \"yesterday\""));
  EXPECT_EQ(DecodeText("5", t).text(), "json: cannot unmarshal number into value of type Time");
  Duration d{};
  EXPECT_FALSE(DecodeText("1500000000", d));
  // 1,500,000,000 nanoseconds are 1500 milliseconds.
  EXPECT_EQ(d, 1500 * Millisecond);
  // The integer's error is renamed, so the type reads Duration rather than int64.
  EXPECT_EQ(DecodeText("1.5", d).text(), "json: cannot unmarshal number 1.5 into value of type Duration");
}

}  // namespace

// Records taking part through DecodeJSON, as packages declare them.
namespace records {

struct FendrakeKV {
  std::string cluster_name;
  uint32_t port = 0;
};

struct Backend {
  std::optional<FendrakeKV> fendrake_kv;
};

struct StoredConfig {
  std::optional<Backend> backend;
  std::string daemon_log_level;
  // A default other than empty shows that an absent or null member leaves the field unchanged.
  std::string log_dir = "default";
  // Records inside a list: their errors show how the path runs through the list.
  std::vector<FendrakeKV> extra;
};

Error DecodeJSON(const Value& j, FendrakeKV& out) {
  // No KeyMatch is given, so keys must match exactly.
  return ObjectReader(j, "FendrakeKV").Read("cluster_name", out.cluster_name).Read("port", out.port).error();
}

Error DecodeJSON(const Value& j, Backend& out) {
  return ObjectReader(j, "Backend").Read("fendrake_kv", out.fendrake_kv).error();
}

// A record that takes much memory and reads nothing.
struct Wide {
  // 1024 bytes per element, so each {} in a list weighs sizeof(Wide) against the allowance without
  // reading anything.
  std::array<char, 1024> bytes{};
};

Error DecodeJSON(const Value& j, Wide&) { return ObjectReader(j, "Wide").error(); }

Error DecodeJSON(const Value& j, StoredConfig& out) {
  // Case-insensitive matching, so the tests can use keys of mixed case.
  return ObjectReader(j, "StoredConfig", KeyMatch::kCaseInsensitive)
      .Read("backend", out.backend)
      .Read("daemon_log_level", out.daemon_log_level)
      .Read("log_dir", out.log_dir)
      .Read("extra", out.extra)
      .error();
}

namespace {

Error DecodeConfig(const char* text, StoredConfig& out) {
  auto doc = ParseDocument(text);
  if (!doc) {
    return doc.error();
  }
  return Decode(doc->root(), out);
}

// The lists, maps and texts decoded from one Document may take kMaxDecodedBytes; their memory is
// weighed before it is taken.
TEST(DecodeAllowance, ListsMapsAndTexts) {
  auto repeat = [](std::string_view open, std::string_view item, size_t n, std::string_view close) {
    std::string t(open);
    for (size_t i = 0; i < n; ++i) (t += i == 0 ? "" : ",") += item;
    return t += close;
  };
  // By the limit's text, 100,663,296 / 1024 = 98,304 items weigh exactly the whole allowance,
  // which the first list may take.
  const size_t items = kMaxDecodedBytes / sizeof(Wide);
  const std::string limit = "json: decoded value takes more than 100663296 bytes";
  {
    auto doc = ParseDocument(repeat("[", "{}", items, "]"));
    ASSERT_TRUE(doc.has_value());
    std::vector<Wide> v;
    ASSERT_FALSE(Decode(doc->root(), v));
    EXPECT_EQ(v.size(), items);
    // The allowance is the Document's: a second decoding of it finds it spent.
    std::vector<Wide> again;
    EXPECT_EQ(Decode(doc->root(), again).text(), limit);
  }
  const struct {
    const char* name;
    std::string text;
  } over[] = {
      {"list", repeat("[", "{}", items + 1, "]")},
      {"map", repeat("{", R"("k":{})", items, "}")},
      {"lists in a list", repeat("[", repeat("[", "{}", items / 2, "]"), 3, "]")},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.name);
    auto doc = ParseDocument(c.text);
    ASSERT_TRUE(doc.has_value());
    std::vector<Wide> v;
    std::map<std::string, Wide> m;
    std::vector<std::vector<Wide>> vv;
    const Error e = c.text.starts_with("[[") ? Decode(doc->root(), vv)
                    : c.text.starts_with("{")  ? Decode(doc->root(), m)
                                               : Decode(doc->root(), v);
    EXPECT_EQ(e.text(), limit);
  }
  // A list that leaves 1 KiB of the allowance, then texts: a short one is held in its std::string.
  auto doc = ParseDocument("[" + repeat("[", "{}", items - 1, "]") + R"(,"short","long)" + std::string(2000, 'g') +
                           "\"]");
  ASSERT_TRUE(doc.has_value());
  auto it = doc->root().begin();
  std::vector<Wide> v;
  ASSERT_FALSE(Decode((*it++).value, v));
  std::string text;
  EXPECT_FALSE(Decode((*it++).value, text));
  // The 2000-byte text weighs (2000 + 24) & ~15 = 2016 bytes, more than the 1024 left; "short"
  // weighs nothing, and since the weighing comes before the assignment the text keeps "short".
  EXPECT_EQ(Decode((*it).value, text).text(), limit);
  EXPECT_EQ(text, "short");
}

TEST(ObjectReader, DecodesNestedRecords) {
  StoredConfig c;
  ASSERT_FALSE(DecodeConfig(
      R"({"backend":{"fendrake_kv":{"cluster_name":"c1","port":7}},"daemon_log_level":"debug","unknown":[1]})",
      c));
  ASSERT_TRUE(c.backend.has_value());
  ASSERT_TRUE(c.backend->fendrake_kv.has_value());
  EXPECT_EQ(c.backend->fendrake_kv->cluster_name, "c1");
  EXPECT_EQ(c.backend->fendrake_kv->port, 7u);
  EXPECT_EQ(c.daemon_log_level, "debug");
  EXPECT_EQ(c.log_dir, "default");  // absent: unchanged
}

TEST(ObjectReader, NullAndNonObjects) {
  StoredConfig c;
  c.daemon_log_level = "info";
  EXPECT_FALSE(DecodeConfig("null", c));
  EXPECT_EQ(c.daemon_log_level, "info");
  // A null member empties the optional but leaves the text at its default.
  EXPECT_FALSE(DecodeConfig(R"({"backend":null,"log_dir":null})", c));
  EXPECT_FALSE(c.backend.has_value());
  EXPECT_EQ(c.log_dir, "default");
  // A record decoded on its own is named by its type name, with no field path.
  EXPECT_EQ(DecodeConfig("[]", c).text(), "json: cannot unmarshal array into value of type StoredConfig");
  EXPECT_EQ(DecodeConfig(R"({"backend":"x"})", c).text(),
            "json: cannot unmarshal string into field StoredConfig.backend of type Backend");
}

TEST(ObjectReader, ErrorsNameThePath) {
  StoredConfig c;
  EXPECT_EQ(DecodeConfig(R"({"log_dir":5})", c).text(),
            "json: cannot unmarshal number into field StoredConfig.log_dir of type string");
  EXPECT_EQ(DecodeConfig(R"({"backend":{"fendrake_kv":{"port":-1}}})", c).text(),
            "json: cannot unmarshal number -1 into field StoredConfig.backend.fendrake_kv.port of type uint32");
  // The list adds no step to the path: the element's key follows the list's key.
  EXPECT_EQ(DecodeConfig(R"({"extra":[{"port":2.5}]})", c).text(),
            "json: cannot unmarshal number 2.5 into field StoredConfig.extra.port of type uint32");
  // The first failure is kept; later members are still read.
  Error e = DecodeConfig(R"({"backend":1,"daemon_log_level":"trace","log_dir":2})", c);
  EXPECT_EQ(e.text(), "json: cannot unmarshal number into field StoredConfig.backend of type Backend");
  EXPECT_EQ(c.daemon_log_level, "trace");
}

TEST(ObjectReader, CaseInsensitiveWhenAskedPreferringExact) {
  StoredConfig c;
  // An exact key wins over a key equal in another case, wherever it stands in the object.
  ASSERT_FALSE(DecodeConfig(R"({"Daemon_Log_Level":"x","LOG_DIR":"/a","log_dir":"/b"})", c));
  EXPECT_EQ(c.daemon_log_level, "x");
  EXPECT_EQ(c.log_dir, "/b");
  // A repeated key: its last member; of keys equal in any case, the exact one, else the first in
  // byte order.
  ASSERT_FALSE(DecodeConfig(R"({"log_dir":"/a","log_dir":"/b","Log_Dir":"/c"})", c));
  EXPECT_EQ(c.log_dir, "/b");
  // No key is exact; in byte order upper-case letters come first, so "LOG_DIR" is chosen, and of
  // its two members the last, "/d", counts.
  ASSERT_FALSE(DecodeConfig(R"({"log_DIR":"/a","LOG_DIR":"/b","Log_Dir":"/c","LOG_DIR":"/d"})", c));
  EXPECT_EQ(c.log_dir, "/d");
  // The earlier member of the wrong kind gives no error, since only the last member of a repeated
  // key is decoded.
  ASSERT_FALSE(DecodeConfig(R"({"log_dir":1,"log_dir":"/e"})", c));
  EXPECT_EQ(c.log_dir, "/e");
  // FendrakeKV reads exact keys only.
  FendrakeKV kv;
  auto j = Parse(R"({"Cluster_Name":"c9"})");
  ASSERT_TRUE(j.has_value());
  // Decoded from a nlohmann value, through the Document that FromJSON builds.
  ASSERT_FALSE(Decode(*j, kv));
  EXPECT_EQ(kv.cluster_name, "");
}

}  // namespace
}  // namespace records
}  // namespace quorix::base::json
