// A tab-aligned text writer with elastic tab stops.
//
// Text is collected until Flush. A cell is the text of a line up to a tab; the text after the last
// tab of a line (or the whole line when it has no tab) belongs to no column and is written as it
// is. The tab-terminated cells of column k on consecutive lines form one alignment block: every
// cell of the block is padded with the fill character to the width of the block's widest cell plus
// the padding, and at least to the minimum cell width. A line without a cell in column k ends the
// block of that column, so an empty line ends every block. Widths count UTF-8 code points (each
// byte that is not part of valid UTF-8 counts as one). Only the tab and the newline are special.
//
// Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::base {

class TabWriter {
 public:
  struct Options {
    size_t MinWidth = 0;  // smallest width of a cell, padding included
    size_t Padding = 1;   // added to the widest cell of a block
    char PadChar = ' ';
  };

  TabWriter() : TabWriter(Options{}) {}
  explicit TabWriter(Options opts) : opts_(opts) {}

  void Write(std::string_view text) { buf_.append(text); }
  // The collected text, aligned; the writer starts over empty.
  std::string Flush();

 private:
  struct Cell {
    std::string_view text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const;
  void writeLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const;

  Options opts_;
  std::string buf_;
  std::vector<Line> lines_;  // only while Flush runs
};

}  // namespace quorix::base
