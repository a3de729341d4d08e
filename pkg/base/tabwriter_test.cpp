/*
 * Table-driven checks of elastic alignment: where blocks end, unpadded last cells, width by code
 * point, and that Flush leaves the writer empty. Options and text written in pieces are checked
 * last.
 */
#include "pkg/base/tabwriter.h"

#include <gtest/gtest.h>

namespace quorix::base {
namespace {

TEST(TabWriterTest, ElasticColumns) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"one block", "a\tbbb\tc\naa\tb\tc\n", "a  bbb c\naa b   c\n"},
      {"a line without a tab ends the blocks", "a\tb\nxyz\naaaa\tb\n", "a b\nxyz\naaaa b\n"},
      {"an empty line ends the blocks", "aaaa\tb\n\na\tb\n", "aaaa b\n\na b\n"},
      {"the text after the last tab is not padded", "a\tb\naaa\tbbbbbb\n", "a   b\naaa bbbbbb\n"},
      {"a column's blocks end where lines have fewer cells",
       "a\tb\tc\naa\tb\na\tbbbb\tc\n", "a  b c\naa b\na  bbbb c\n"},
      {"empty cells are padded", "\tx\nlong\t\ty\n", "     x\nlong  y\n"},
      {"code points count, not bytes", "\xc3\xa4\tx\nab\ty\n", "\xc3\xa4  x\nab y\n"},
      {"an invalid byte counts as one", "\xff\xfe\tx\nabc\ty\n", "\xff\xfe  x\nabc y\n"},
      {"text without a final newline", "a\tb\naa\tb", "a  b\naa b"},
      {"nothing", "", ""},
      {"empty lines only", "\n\n", "\n\n"},
  };
  for (const auto& c : cases) {
    TabWriter w;
    w.Write(c.in);
    EXPECT_EQ(w.Flush(), c.want) << c.name;
    // The second Flush returns nothing, since the first cleared the buffer.
    EXPECT_EQ(w.Flush(), "") << c.name;  // the writer starts over
  }
}

TEST(TabWriterTest, OptionsAndPiecewiseWrites) {
  TabWriter w(TabWriter::Options{.MinWidth = 5, .Padding = 2, .PadChar = '.'});
  w.Write("a\tb");
  w.Write("\nabcd\t");
  w.Write("b\n");
  // The widest cell "abcd" plus padding 2 is 6, above MinWidth 5, so "a" gets five dots and "abcd"
  // two; the three writes join as one text.
  EXPECT_EQ(w.Flush(), "a.....b\nabcd..b\n");
}

}  // namespace
}  // namespace quorix::base
