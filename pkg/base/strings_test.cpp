/*
 * Tests that fix the Go-compatible behaviour of the string helpers: split edge cases and piece
 * limits, trimming and ASCII-only case mapping, and the exact accepted inputs and error texts of
 * the number and boolean parsers.
 */
#include "pkg/base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace quorix::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Split, GoSemantics) {
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a", ","), ElementsAre("a"));
  EXPECT_THAT(Split(",a,,b,", ","), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(Split("a::b::c", "::"), ElementsAre("a", "b", "c"));
  // Matches do not overlap: after "aa" is cut, the search resumes at the last "a", giving "" and
  // "a".
  EXPECT_THAT(Split("aaa", "aa"), ElementsAre("", "a"));
  // An empty separator splits into UTF-8 sequences, invalid bytes one by one.
  EXPECT_THAT(Split("a\u00e9\xff", ""), ElementsAre("a", "\u00e9", "\xff"));
  // Unlike with a non-empty separator, exploding empty text yields no piece at all.
  EXPECT_THAT(Split("", ""), IsEmpty());
}

TEST(Split, SplitNLimitsPieces) {
  EXPECT_THAT(SplitN("a,b,c", ",", 0), IsEmpty());
  // n = 1 returns the input whole, and an n above the piece count behaves like -1.
  EXPECT_THAT(SplitN("a,b,c", ",", 1), ElementsAre("a,b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 2), ElementsAre("a", "b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 5), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitN("a,b,c", ",", -1), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitN("abc", "", 2), ElementsAre("a", "bc"));
  // Empty input with a real separator still gives one empty piece.
  EXPECT_THAT(SplitN("", ",", 2), ElementsAre(""));
}

TEST(Strings, JoinTrimAndCase) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimPrefix("x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("x.json", ".json"), "x");
  EXPECT_EQ(TrimSuffix("x.json", ".yaml"), "x.json");
  // The accented letters are multi-byte and left as they are, since only A-Z and a-z are mapped.
  EXPECT_EQ(ToLower("WARNING \u00c9"), "warning \u00c9");
  EXPECT_EQ(ToUpper("debug \u00e9"), "DEBUG \u00e9");
  EXPECT_TRUE(EqualFold("Log_Dir", "log_DIR"));
  EXPECT_FALSE(EqualFold("log_dir", "log_di"));
  EXPECT_FALSE(EqualFold("\u00e9", "\u00c9"));  // ASCII only
}

// Covers the boundaries of 64 and 8 bits, a negative minimum one past the positive maximum,
// leading zeros, and bits 0 standing for 64.
TEST(ParseInt, AcceptsDecimalWithSign) {
  const struct {
    const char* text;
    int bits;
    int64_t want;
  } cases[] = {
      {"0", 64, 0},
      {"42", 64, 42},
      {"+42", 64, 42},
      {"-42", 64, -42},
      {"007", 64, 7},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min()},
      {"127", 8, 127},
      {"-128", 8, -128},
      {"-2147483648", 32, -2147483648LL},
      {"5", 0, 5},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.text, c.bits);
    // ASSERT ends the test at the first refused case and prints its error text.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

// Checks the exact message, quoted input included, for syntax, range and bit-size failures.
TEST(ParseInt, RefusesWithGoTexts) {
  const struct {
    const char* text;
    int bits;
    const char* want;
  } cases[] = {
      {"5x", 64, R"(strconv.ParseInt: parsing "5x": invalid syntax)"},
      {"", 64, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 5", 64, R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"5 ", 64, R"(strconv.ParseInt: parsing "5 ": invalid syntax)"},
      {"+", 64, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"+-5", 64, R"(strconv.ParseInt: parsing "+-5": invalid syntax)"},
      {"1.5", 64, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"0x10", 64, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", 64, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"999999999999999999999", 64,
       R"(strconv.ParseInt: parsing "999999999999999999999": value out of range)"},
      {"9223372036854775808", 64,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"128", 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"1", 7, R"(strconv.ParseInt: parsing "1": invalid bit size 7)"},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.text, c.bits);
    // ASSERT_FALSE stops before error() is read on a value that parsed.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.want);
  }
}

// ParseUint is checked at its 64-bit maximum and 16-bit bound, and for refusing any sign, a
// trailing newline, empty text and overflow.
TEST(ParseUint, AcceptsDigitsOnly) {
  // UINT64_MAX is reached through the bits == 64 branch, which skips the shift.
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("65535", 16).value(), 65535u);
  EXPECT_EQ(ParseUint("42").value(), 42u);
  const struct {
    const char* text;
    int bits;
    const char* want;
  } cases[] = {
      {"+5", 64, R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {"-1", 64, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"42\n", 64, R"(strconv.ParseUint: parsing "42\n": invalid syntax)"},
      {"", 64, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"18446744073709551616", 64,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"65536", 16, R"(strconv.ParseUint: parsing "65536": value out of range)"},
  };
  for (const auto& c : cases) {
    auto v = ParseUint(c.text, c.bits);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.want);
  }
}

TEST(ParseBool, GoSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t).value(), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f).value(), false) << f;
  }
  // Mixed case, surrounding blanks, empty text and other digits are all refused.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    auto v = ParseBool(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    // The expected text is built from the input, which works because none of these needs escaping
    // when quoted.
    EXPECT_EQ(v.error().text(), "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace quorix::base
