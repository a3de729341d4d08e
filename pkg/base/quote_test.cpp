/*
 * Tests the quoting functions against fixed expected strings. The shell quoting is checked by
 * running the real shell and comparing what it reads back.
 */
#include "pkg/base/quote.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorix::base {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\x07\x08\x09\x0a\x0b\x0c\x0d", R"("\a\b\t\n\v\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\u007f")"},
      // Invalid UTF-8: each byte on its own.
      {"a\xff\xfe", R"("a\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},           // over-long form of '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Printable non-ASCII stays.
      {"gr\u00fc\u00dfe \u65e5\u672c \U0001F600 \u00b5s \ufffd", "\"gr\u00fc\u00dfe \u65e5\u672c \U0001F600 \u00b5s \ufffd\""},
      // Non-printable code points.
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u0085", R"("\u0085")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b", R"("\u200b")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0378", R"("\u0378")"},  // unassigned
  };
  for (const auto& c : cases) {
    // Streaming the expected text names the failing case in the message.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// Only what a terminal may take for a control changes: C0, DEL, C1 and the stray bytes 0x80 to
// 0x9F; other invalid bytes, quotes and backslashes stay.
TEST(Quote, EscapeControlsLeavesTheRest) {
  // Escape and CSI sequences lose their ESC, BEL and C1 bytes. The printable rest of the sequence
  // stays as it is.
  EXPECT_EQ(EscapeControls("\x1b]0;t\a\x1b[2J\n\t\x7f\u0085\u009b31m"), R"(\x1b]0;t\a\x1b[2J\n\t\u007f\u0085\u009b31m)");
  EXPECT_EQ(EscapeControls("caf\u00e9 \"q\" \\ \u00a0\u2028"), "caf\u00e9 \"q\" \\ \u00a0\u2028");
  // 0x9b is a stray C1 byte and is escaped. 0xe9 and 0xff are also invalid here but lie above
  // 0x9F, so they stay.
  EXPECT_EQ(EscapeControls("a\x9b\xe9\xff"), "a\\x9b\xe9\xff");
  // The explicit length is needed to put a NUL byte into the string.
  EXPECT_EQ(EscapeControls(std::string("\0", 1)), R"(\x00)");
}

TEST(Quote, EscapeXMLTakesTheFiveEntitiesAndNothingElse) {
  EXPECT_EQ(EscapeXML(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(EscapeXML("plain \u00e9 \t"), "plain \u00e9 \t");
  EXPECT_EQ(EscapeXML(""), "");
}

TEST(Quote, ShellQuoteIsReadBackByTheShellAsOneWord) {
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
  // The inputs include an empty word, a quote alone, shell metacharacters and a newline, all of
  // which must come back unchanged.
  for (const std::string in : {"", "a b", "it's", "'", "$HOME `id` \\ \" ;*", "two\nlines"}) {
    // printf wraps its single argument in angle brackets, so a word that the shell split or
    // changed would show in the output.
    FILE* sh = ::popen(("printf '<%s>' " + ShellQuote(in)).c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
    // A non-zero status means the shell itself failed to run the command.
    ASSERT_EQ(::pclose(sh), 0);
    EXPECT_EQ(out, "<" + in + ">");
  }
}

TEST(Quote, Lists) {
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"a"}), R"(["a"])");
  EXPECT_EQ(QuoteList({"a", "", "b c", "\n"}), R"(["a" "" "b c" "\n"])");
  EXPECT_EQ(FormatList({}), "[]");
  // The empty last item shows only as the space before the closing bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace quorix::base
