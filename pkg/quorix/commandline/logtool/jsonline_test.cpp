/*
 * Table tests for the JSON line scanner and string decoder. Scan flattens each ScanObject result
 * into "key=raw" strings, or one "error: ..." string, so successes and failures compare against
 * the same vector type. The cases cover values kept exactly as written, the exact failure
 * messages, nesting up to and past the depth limit, and DecodeString's handling of escapes,
 * surrogates and invalid bytes.
 */
#include "pkg/quorix/commandline/logtool/jsonline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::commandline::logtool::detail {
namespace {

// "key=raw" of each member, or "error: ..." for a failure.
std::vector<std::string> Scan(std::string_view text) {
  base::Result<std::vector<Member>> r = ScanObject(text);
  // A failure yields a one-element vector, which Failures compares against V{"error: " + err}.
  if (!r) return {"error: " + r.error().text()};
  std::vector<std::string> out;
  for (const auto& m : *r) out.push_back(m.key + "=" + std::string(m.raw));
  return out;
}

using V = std::vector<std::string>;

TEST(ScanObjectTest, MembersWithTheirValuesAsWritten) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"{}", {}},
      {" \t{ }\r\n", {}},
      {R"({"a":1,"b":"x"})", {"a=1", "b=\"x\""}},
      // White space around values is not part of them; inside nested values it stays.
      {R"( { "n" : -0.5e+10 , "l" : [ 1, {"x":[]} ] , "t":true,"f":false,"z":null } )",
       {"n=-0.5e+10", "l=[ 1, {\"x\":[]} ]", "t=true", "f=false", "z=null"}},
      {R"({"s":"a\"b\\c\u00e9\n"})", {"s=\"a\\\"b\\\\c\\u00e9\\n\""}},
      // Keys are decoded; a key given twice keeps its first place with the later value.
      {R"({"k\u0041":1,"b":2,"kA":3})", {"kA=3", "b=2"}},
      {"{\"raw\":\"\xff\xfe\"}", {"raw=\"\xff\xfe\""}},
      {"{\"\":0}", {"=0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scan(c.text), c.want) << c.text;
  }
}

// Messages match exactly, including the quoted byte: a NUL after the object shows as '\x00' (the
// string is built with length 8 to keep it). A well-formed non-object names its kind, but "[1,2"
// fails on syntax first.
TEST(ScanObjectTest, Failures) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"plain text", "invalid character 'p' looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}{})", "invalid character '{' after top-level value"},
      {std::string("{\"a\":1}\0", 8), "invalid character '\\x00' after top-level value"},
      {R"({a:1})", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":-})", "invalid character '}' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"tab\there\"}", "invalid character '\\t' in string literal"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {"[1,2]", "json: cannot unmarshal array into value of type map[string]json.RawMessage"},
      {"\"text\"", "json: cannot unmarshal string into value of type map[string]json.RawMessage"},
      {"12", "json: cannot unmarshal number into value of type map[string]json.RawMessage"},
      {"null", "json: cannot unmarshal null into value of type map[string]json.RawMessage"},
      {"[1,2", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scan(c.text), V{"error: " + c.err}) << c.text;
  }
}

// The 9000 arrays plus the outer object stay under the 10000-level limit, while 200000 exceed it.
TEST(ScanObjectTest, DeepNestingWithoutRecursion) {
  const std::string ok = "{\"a\":" + std::string(9000, '[') + std::string(9000, ']') + "}";
  EXPECT_EQ(Scan(ok).size(), 1u);
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(Scan(deep), V{"error: exceeded max depth"});
  // The second '{' stands where a key string is expected, so this fails on syntax long before
  // depth matters.
  const std::string open = "{\"a\":" + std::string(200000, '{');
  EXPECT_EQ(Scan(open), V{"error: invalid character '{' looking for beginning of object key string"});
}

TEST(DecodeStringTest, EscapesSurrogatesAndInvalidBytes) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain é")", "plain é"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "Aé€"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83dx")", "\uFFFDx"},           // a lone high surrogate
      {R"("\ude00")", "\uFFFD"},             // a lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},      // a high surrogate followed by no low one
      {"\"a\xff\xc3\"", "a\uFFFD\uFFFD"},   // each invalid byte on its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeString(c.raw), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace quorix::commandline::logtool::detail
