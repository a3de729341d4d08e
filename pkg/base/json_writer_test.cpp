/*
 * Checks the writer against the rules stated in json_writer.h: string escapes with and without
 * EscapeAllControls, number forms, compact and tab-indented layout, Raw and Value output, chunked
 * output through a sink, and the panics on misuse. Expected texts are spelled out in full, so any
 * change in output shows up byte for byte. Parse from json_read.h checks that escaped output reads
 * back to the original strings.
 */
#include "pkg/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/base/json_read.h"

namespace quorix::base::json {
namespace {

TEST(EncodeString, GoEscaping) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\v", R"("\u0008\u000c\u000b")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      // Each invalid byte becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString(c.in), c.want) << c.want;
  }
}

// A character that needs care, at many positions in longer texts.
TEST(EncodeString, EscapesAtEveryPosition) {
  const struct {
    std::string in;
    std::string out;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"},
                  {"&", "\\u0026"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\n", "\\n"},
                  {"\xff", "\\ufffd"}, {"\u00e9", "\u00e9"}, {"\u2028", "\\u2028"}, {"\x7f", "\x7f"},
                  {" ", " "}};
  for (const auto& sp : specials) {
    // The special piece is preceded by 0 to 19 plain bytes and followed by up to 9, so the pending
    // run before and after it is checked both empty and non-empty.
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string in = std::string(before, 'a') + sp.in + std::string(after, 'z');
        EXPECT_EQ(EncodeString(in), "\"" + std::string(before, 'a') + sp.out + std::string(after, 'z') + "\"")
            << before << " " << after;
      }
    }
  }
}

// For output a terminal shows: DEL and C1 controls escaped as well, in keys, strings and raw
// values; everything else as by the ordinary rules, and a reader gets the same texts.
TEST(Writer, EscapeAllControls) {
  const std::string text = "a\x7f\u0080\u009b[2J\u00a0\u00e9\x1b\xc2z<";
  Writer w;
  // The raw string shows that Raw applies the same option to the strings inside its text.
  w.EscapeAllControls().BeginObject().Key(text).String(text).Key("raw").Raw("\"\x7f\u009b\u00a0\"").EndObject();
  const std::string want = R"("a\u007f\u0080\u009b[2J)" "\u00a0\u00e9" R"(\u001b\ufffdz\u003c")";
  EXPECT_EQ(w.str(), "{" + want + ":" + want + R"(,"raw":"\u007f\u009b)" "\u00a0" R"("})");
  // Reading the output back gives the original bytes, so the extra escapes change only how the
  // text looks.
  base::Result<nlohmann::json> back = Parse(w.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("raw"), "\x7f\u009b\u00a0");
  // Without the option they stay as they are.
  EXPECT_EQ(EncodeString("\x7f\u009b"), "\"\x7f\u009b\"");
}

// With a sink the output goes out in pieces of at least the chunk size, each ending after a
// token; together they are the text a writer without a sink gives. Reset starts over.
TEST(Writer, SinkGetsThePieces) {
  const auto write = [](Writer& w) {
    w.BeginObject().Key("list").BeginArray().Int(1).String("two").Null().EndArray();
    w.Key("nested").BeginObject().Key("x").Double(2.5).Key("y").Bool(true).EndObject().EndObject();
  };
  Writer plain;
  write(plain);
  const std::string want = plain.Take();

  std::vector<std::string> pieces;
  Writer w;
  // A chunk of 5 bytes forces many pieces. Pieces are cut only in Done, after a token, so each but
  // the last is at least 5 bytes.
  w.SetSink([&](std::string_view p) { pieces.emplace_back(p); }, 5);
  for (int round = 0; round < 2; ++round) {
    pieces.clear();
    // Two rounds with Reset between them show that the sink survives Reset.
    w.Reset();
    write(w);
    w.Flush();
    // A second Flush with nothing pending must not add an empty piece.
    w.Flush();  // nothing more
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i].size(), 5u) << pieces[i];
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, want);
    EXPECT_GT(pieces.size(), 3u);
    EXPECT_TRUE(w.str().empty());
  }
}

TEST(Writer, CompactRecordAndExactIntegers) {
  Writer w;
  w.BeginObject()
      .Key("capabilities").BeginArray().String("basic").EndArray()
      .Key("max").Uint(std::numeric_limits<uint64_t>::max())
      .Key("min").Int(std::numeric_limits<int64_t>::min())
      .Key("ok").Bool(true)
      .Key("none").Null()
      .Key("empty_object").BeginObject().EndObject()
      .Key("empty_array").BeginArray().EndArray()
      .Key("amp").String("a&b")
      .EndObject();
  // uint64 max and int64 min come out exactly, and the empty containers stay {} and [].
  EXPECT_EQ(w.str(),
            R"({"capabilities":["basic"],"max":18446744073709551615,)"
            R"("min":-9223372036854775808,"ok":true,"none":null,"empty_object":{},)"
            R"("empty_array":[],"amp":"a\u0026b"})");
}

TEST(Writer, DoublesLikeGo) {
  // -0 keeps its sign and 1e21 is the first value given an exponent. 1e-7 loses the leading zero
  // of e-07, while 5e-324 keeps all three digits. NaN and infinity become null.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e20, "1.23456789e+28"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.v);
    EXPECT_EQ(w.str(), c.want) << c.want;
  }
}

TEST(Writer, IndentedWithTabs) {
  Writer w(true);
  w.BeginObject()
      .Key("backend").BeginObject()
      .Key("fendrake_kv").BeginObject().Key("cluster_name").String("c1").EndObject()
      .EndObject()
      .Key("daemon_log_level").String("debug")
      .Key("list").BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("log_dir").String("/var/log/quorix")
      .EndObject();
  // The empty object and array in the list each take their own line but stay {} and []; no newline
  // follows the final brace.
  EXPECT_EQ(w.str(),
            "{\n"
            "\t\"backend\": {\n"
            "\t\t\"fendrake_kv\": {\n"
            "\t\t\t\"cluster_name\": \"c1\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"daemon_log_level\": \"debug\",\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\t{},\n"
            "\t\t[]\n"
            "\t],\n"
            "\t\"log_dir\": \"/var/log/quorix\"\n"
            "}");
}

TEST(Writer, ValueWritesParsedJSONInKeyOrder) {
  // Keys come out in byte order: a, b, c at the top, and "B" before "z" since uppercase letters
  // sort before lowercase. Integers at both ends of the 64-bit ranges stay exact.
  auto j = Parse(R"({"b":[1,-2,2.5,18446744073709551615,-9223372036854775808],"a":{"z":null,"B":"x<"},"c":true})");
  ASSERT_TRUE(j.has_value()) << j.error().text();
  Writer w;
  w.Value(*j);
  EXPECT_EQ(w.str(),
            R"({"a":{"B":"x\u003c","z":null},"b":[1,-2,2.5,18446744073709551615,-9223372036854775808],"c":true})");
}

TEST(Writer, RawCompactsOrIndents) {
  // The spaces, comma and colon inside the quoted string are kept; only white space between tokens
  // is dropped.
  const std::string raw = R"({ "k" : [1, {"x":"a, b: <c>"}, []], "e": {} })";
  Writer compact;
  compact.BeginArray().Raw(raw).Raw("2").EndArray();
  EXPECT_EQ(compact.str(), R"([{"k":[1,{"x":"a, b: \u003cc\u003e"},[]],"e":{}},2])");

  Writer indented(true);
  // Indented, the raw value is laid out from the key's depth, and its [] and {} stay compact.
  indented.BeginObject().Key("raw").Raw(raw).EndObject();
  EXPECT_EQ(indented.str(),
            "{\n"
            "\t\"raw\": {\n"
            "\t\t\"k\": [\n"
            "\t\t\t1,\n"
            "\t\t\t{\n"
            "\t\t\t\t\"x\": \"a, b: \\u003cc\\u003e\"\n"
            "\t\t\t},\n"
            "\t\t\t[]\n"
            "\t\t],\n"
            "\t\t\"e\": {}\n"
            "\t}\n"
            "}");
}

TEST(Writer, TakeStartsOver) {
  Writer w;
  w.BeginObject().Key("a").Int(1).EndObject();
  EXPECT_EQ(w.Take(), R"({"a":1})");
  // A new top-level value is accepted because Take cleared top_written_.
  w.String("next");
  EXPECT_EQ(w.Take(), R"("next")");
}

TEST(WriterDeathTest, MisusePanics) {
  // EXPECT_DEATH matches its message as a regular expression within the output, so part of a
  // message, such as "EndObject after a key", is enough.
  EXPECT_DEATH(Writer().BeginObject().Int(1), "panic: json.Writer: a value in an object without a key");
  EXPECT_DEATH(Writer().BeginArray().Key("k"), "panic: json.Writer: a key outside an object");
  EXPECT_DEATH(Writer().BeginArray().EndObject(), "panic: json.Writer: EndObject outside an object");
  EXPECT_DEATH(Writer().BeginObject().Key("k").EndObject(), "panic: json.Writer: EndObject after a key");
  EXPECT_DEATH(Writer().Int(1).Int(2), "panic: json.Writer: a second top-level value");
}

}  // namespace
}  // namespace quorix::base::json
