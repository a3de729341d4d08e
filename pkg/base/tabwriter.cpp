#include "pkg/base/tabwriter.h"

#include <algorithm>

#include "pkg/base/utf8.h"

namespace quorix::base {

namespace {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

}  // namespace

std::string TabWriter::Flush() {
  // Every line ended by a newline has at least one cell; the text after the last newline is one
  // more line, with no cell when it is empty.
  lines_.clear();
  lines_.emplace_back();
  size_t start = 0;
  const std::string_view text = buf_;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\t' && text[i] != '\n') {
      continue;
    }
    const std::string_view cell = text.substr(start, i - start);
    lines_.back().push_back(Cell{cell, runeCount(cell)});
    start = i + 1;
    if (text[i] == '\n') {
      lines_.emplace_back();
    }
  }
  if (start < text.size()) {
    const std::string_view cell = text.substr(start);
    lines_.back().push_back(Cell{cell, runeCount(cell)});
  }

  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::vector<size_t> widths;
  format(out, 0, lines_.size(), widths);
  lines_.clear();
  buf_.clear();
  return out;
}

// Writes lines [line0, line1), whose cells in the columns left of widths.size() are known to be
// aligned with those widths, working out the blocks of the next column.
void TabWriter::format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const {
  const size_t column = widths.size();
  for (size_t line = line0; line < line1; ++line) {
    // The last cell of a line is in no column: a line has a cell in `column` when it has more
    // cells than that.
    if (lines_[line].size() <= column + 1) {
      continue;
    }
    writeLines(out, line0, line, widths);
    line0 = line;
    size_t width = opts_.MinWidth;
    for (; line < line1 && lines_[line].size() > column + 1; ++line) {
      width = std::max(width, lines_[line][column].width + opts_.Padding);
    }
    widths.push_back(width);
    format(out, line0, line, widths);
    widths.pop_back();
    line0 = line;
    if (line == line1) {
      break;
    }
    // lines_[line] has no cell in this column; it is written with the lines that follow.
  }
  writeLines(out, line0, line1, widths);
}

void TabWriter::writeLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out.append(line[j].text);
      if (j < widths.size()) {
        out.append(widths[j] - line[j].width, opts_.PadChar);
      }
    }
    if (i + 1 < lines_.size()) {
      out.push_back('\n');
    }
  }
}

}  // namespace quorix::base
