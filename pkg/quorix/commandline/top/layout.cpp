/*
 * Lays out the text screen of top: a Painter holds items (plain lines, inverted lines, tables), a
 * Trimmer shrinks their heights to fit the screen, each item draws a widget of its given height,
 * and the widgets paint one below another into a Canvas of character cells. The canvas becomes
 * text by encoding each cell's rune as UTF-8 and trimming spaces at the end of each line. compose
 * builds the whole screen from an aggregated state: header lines, a node table, and resource
 * tables per kind, split into Active, Broken and Transitioned sections in Group mode.
 */
#include "pkg/quorix/commandline/top/layout.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace quorix::commandline::top {

namespace {

// Non-printable runes become the replacement rune, so control characters never reach the terminal.
char32_t shown(char32_t r) { return base::IsPrint(r) ? r : base::kRuneError; }

// Encodes one rune in 1 to 4 bytes by its range; U+00E9 is below 0x800, so it gives 0xC0|3 = 0xC3
// and 0x80|0x29 = 0xA9.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// ---- widgets ----

class Paragraph : public Widget {
 public:
  Paragraph(std::string text, int height) : text_(std::move(text)), height_(height) {}
  int Height() const override { return height_; }
  void Paint(Canvas& c, int x, int y, int width) const override {
    // A height of zero or less draws nothing; the text is cut at width.
    if (height_ > 0) c.Text(x, y, text_, width);
  }

 private:
  std::string text_;
  int height_;
};

// A gauge filled to 100 %: a white bar with the label in black on its left.
class Gauge : public Widget {
 public:
  Gauge(std::string label, int height) : label_(std::move(label)), height_(height) {}
  int Height() const override { return height_; }
  void Paint(Canvas& c, int x, int y, int width) const override {
    for (int i = 0; i < height_; ++i) c.Fill(x, y + i, width, true);
    // The label sits on the middle row, the upper one on even heights: height 3 gives row 1,
    // height 2 gives row 0.
    if (height_ > 0) c.Text(x, y + (height_ - 1) / 2, label_, width, true);
  }

 private:
  std::string label_;
  int height_;
};

class TableWidget : public Widget {
 public:
  TableWidget(std::shared_ptr<const TableRows> rows, int height) : rows_(std::move(rows)), height_(height) {}
  int Height() const override { return height_; }
  void Paint(Canvas& c, int x, int y, int width) const override {
    // Column widths span every row, shown or not, so trimming rows never moves a column; rows of
    // different lengths grow the vector.
    std::vector<int> widths;
    const TableRows& rows = *rows_;
    for (const auto& row : rows) {
      if (widths.size() < row.size()) widths.resize(row.size(), 0);
      for (size_t j = 0; j < row.size(); ++j) widths[j] = std::max(widths[j], TextWidth(row[j]));
    }
    // A negative height counts as zero rows.
    const size_t shownRows = std::min(rows.size(), static_cast<size_t>(std::max(height_, 0)));
    for (size_t i = 0; i < shownRows; ++i) {
      int col = 0;
      for (size_t j = 0; j < rows[i].size() && col < width; ++j) {
        c.Text(x + col, y + static_cast<int>(i), rows[i][j], width - col);
        // Each cell is cut at the remaining width; with widths {4, 7} the second column starts at
        // x + 6.
        col += widths[j] + kGap;
      }
    }
  }

 private:
  static constexpr int kGap = 2;
  std::shared_ptr<const TableRows> rows_;
  int height_;
};

// ---- items ----

class Line : public Trimmable {
 public:
  explicit Line(std::string title) : title_(std::move(title)) {}
  std::unique_ptr<Widget> Draw(int height) const override { return std::make_unique<Paragraph>(title_, height); }
  int Min() const override { return 1; }
  int Want() const override { return 1; }

 private:
  std::string title_;
};

class InvertedLine : public Trimmable {
 public:
  explicit InvertedLine(std::string title) : title_(std::move(title)) {}
  std::unique_ptr<Widget> Draw(int height) const override { return std::make_unique<Gauge>(title_, height); }
  int Min() const override { return 1; }
  int Want() const override { return 1; }

 private:
  std::string title_;
};

class Table : public Trimmable {
 public:
  explicit Table(TableRows rows) : rows_(std::make_shared<const TableRows>(std::move(rows))) {}
  std::unique_ptr<Widget> Draw(int height) const override { return std::make_unique<TableWidget>(rows_, height); }
  // A table keeps at least three rows; it wants one row per entry, header included.
  int Min() const override { return 3; }
  int Want() const override { return static_cast<int>(rows_->size()); }

 private:
  std::shared_ptr<const TableRows> rows_;
};

}  // namespace

// ---- canvas ----

int TextWidth(std::string_view text) {
  int n = 0;
  while (!text.empty()) {
    // Counts runes, not bytes: "é" is two bytes and width 1.
    text.remove_prefix(base::DecodeRune(text).size);
    ++n;
  }
  return n;
}

Canvas::Canvas(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), cells_(static_cast<size_t>(width_) * height_) {}

int Canvas::Text(int x, int y, std::string_view text, int max_width, bool inverted) {
  // Rows outside the canvas write nothing and report width 0.
  if (y < 0 || y >= height_) {
    return 0;
  }
  int n = 0;
  while (!text.empty() && n < max_width) {
    const base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    // Runes left or right of the canvas still count in n, so the result is the runes taken within
    // max_width, not those painted.
    if (x + n >= 0 && x + n < width_) {
      Cell& cell = cells_[static_cast<size_t>(y) * width_ + x + n];
      cell.ch = shown(r.rune);
      cell.inverted = inverted;
    }
    ++n;
  }
  return n;
}

void Canvas::Fill(int x, int y, int width, bool inverted) {
  if (y < 0 || y >= height_) {
    return;
  }
  // The run is clipped to columns 0 to width_ - 1.
  for (int i = std::max(x, 0); i < std::min(x + width, width_); ++i) {
    cells_[static_cast<size_t>(y) * width_ + i] = Cell{U' ', inverted};
  }
}

std::string Canvas::Line(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) appendUTF8(out, At(x, y).ch);
  // find_last_not_of gives npos on an all-space line; npos + 1 wraps to 0, so the whole line is
  // erased.
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

std::string Canvas::String() const {
  std::string out;
  // Every line, the last one too, ends with a newline.
  for (int y = 0; y < height_; ++y) out += Line(y) + "\n";
  return out;
}

// ---- items and layout ----

Item NewLine(std::string title) { return std::make_shared<const Line>(std::move(title)); }
Item NewInvertedLine(std::string title) { return std::make_shared<const InvertedLine>(std::move(title)); }
Item NewTable(TableRows rows) { return std::make_shared<const Table>(std::move(rows)); }

std::vector<std::unique_ptr<Widget>> Trimmer::Do(const std::vector<Item>& items) const {
  std::vector<int> heights;
  int total = 0;
  for (const Item& it : items) {
    heights.push_back(it->Want());
    total += heights.back();
  }
  // Takes one row at a time from the tallest item, the first one on ties, and stops when that item
  // is at its minimum, so the total can stay above the height. Height 5 with a line (1) and a
  // six-row table: the table goes 6, 5, 4 and the total reaches 5.
  while (total > height_ && !heights.empty()) {
    const size_t tallest = std::max_element(heights.begin(), heights.end()) - heights.begin();
    if (heights[tallest] <= items[tallest]->Min()) {
      break;
    }
    --heights[tallest];
    --total;
  }
  std::vector<std::unique_ptr<Widget>> widgets;
  for (size_t i = 0; i < items.size(); ++i) {
    const int want = items[i]->Want();
    if (heights[i] < want) {
      // A trimmed item draws one row less and a note takes that row: a six-row table cut to 4
      // draws 3 rows, header included, then "3 more lines ...".
      const int h = heights[i] - 1;
      widgets.push_back(items[i]->Draw(h));
      widgets.push_back(NewLine(fmt::format("{} more lines ...", want - h))->Draw(1));
    } else {
      widgets.push_back(items[i]->Draw(heights[i]));
    }
  }
  return widgets;
}

Canvas Painter::Render(int width, int height) const {
  Canvas c(width, height);
  int y = 0;
  for (const auto& w : Trimmer(height).Do(items_)) {
    w->Paint(c, OffsetX, y, MaxWidth(width));
    // Widgets stack downward; those past the bottom row are dropped by the canvas's row check.
    y += w->Height();
  }
  return c;
}

// ---- screens ----

void drawNodeStats(Painter& p, const stat::AggregatedState& picture, Mode mode) {
  const bool all = (mode & All) != 0;
  TableRows rows;
  std::vector<std::string> header{"", "NODE_IP", "STATUS"};
  // NODE_ID appears only in All mode; header and rows add columns in the same order, so they line
  // up.
  if (all) header.push_back("NODE_ID");
  header.insert(header.end(), {"ROLES", "RESOURCES"});
  rows.push_back(std::move(header));
  for (const stat::Row& r : picture.NodesTable()) {
    std::vector<std::string> row{r[stat::NodeColumnMarks], r[stat::NodeColumnAddress], r[stat::NodeColumnStatus]};
    if (all) row.push_back(r[stat::NodeColumnId]);
    row.insert(row.end(), {r[stat::NodeColumnRoles], r[stat::NodeColumnResources]});
    rows.push_back(std::move(row));
  }
  p.DrawTable(std::move(rows));
}

namespace {

// One table per resource kind of the filter's rows, each after an empty line.
void drawKindTables(Painter& p, stat::GroupedResources& resources, stat::ResourceFlags filter, Mode mode) {
  const bool all = (mode & All) != 0;
  // The marks column is left out in Group mode, where the section heading already sorts the rows.
  const bool marks = (mode & Group) == 0;
  TableRows rows;
  std::string kind;
  auto flush = [&] {
    if (!rows.empty()) {
      p.DrawLine("");
      p.DrawTable(std::move(rows));
      rows.clear();
    }
  };
  for (const stat::Row& r : resources.FilteredTable(filter)) {
    // A new table starts at each change of kind, so a kind that comes back after another gets a
    // second table.
    if (rows.empty() || r[stat::ResourceColumnKind] != kind) {
      flush();
      kind = r[stat::ResourceColumnKind];
      std::vector<std::string> header;
      if (marks) header.push_back("");
      header.insert(header.end(), {kind + "_ID", "OWNER_IP"});
      if (all) header.push_back("OWNER_ID");
      header.push_back("PRIORITY");
      rows.push_back(std::move(header));
    }
    std::vector<std::string> row;
    if (marks) row.push_back(r[stat::ResourceColumnMarks]);
    row.insert(row.end(), {r[stat::ResourceColumnId], r[stat::ResourceColumnNodeAddress]});
    if (all) row.push_back(r[stat::ResourceColumnNodeId]);
    row.push_back(r[stat::ResourceColumnPriority]);
    rows.push_back(std::move(row));
  }
  // Writes the last table, which no change of kind flushed.
  flush();
}

}  // namespace

void drawResourceStats(Painter& p, stat::GroupedResources& resources, Mode mode) {
  if ((mode & Group) == 0) {
    // Without Group, one pass covers every resource with no section headings.
    drawKindTables(p, resources, stat::ResourceAll, mode);
    return;
  }
  const std::pair<const char*, stat::ResourceFlags> sections[] = {
      {"Active", stat::ResourceActive}, {"Broken", stat::ResourceBroken}, {"Transitioned", stat::ResourceTransitioned}};
  for (const auto& [name, flag] : sections) {
    // Each section is an empty line, its name inverted, then its tables; a section with no rows
    // still shows its heading.
    p.DrawLine("");
    p.DrawInvertedLine(name);
    drawKindTables(p, resources, flag, mode);
  }
}

Painter compose(const stat::AggregatedState& picture, Mode mode) {
  Painter p;
  stat::GroupedResources resources = picture.GroupResources();
  p.DrawLine(fmt::format("Cluster '{}'", picture.Name));
  p.DrawLine(fmt::format("Nodes: {}", picture.State.Nodes.size()));
  p.DrawLine(fmt::format("Resources: {}", resources.Total()));
  // The lockout line shows only when a lockout is set and its type is not LockoutNone.
  if (picture.State.Lockout != nullptr && picture.State.Lockout->Type != proto::LockoutNone) {
    p.DrawLine(fmt::format("Lockout: {}", picture.State.Lockout->Type));
  }
  p.DrawLine("");
  drawNodeStats(p, picture, mode);
  drawResourceStats(p, resources, mode);
  return p;
}

}  // namespace quorix::commandline::top
