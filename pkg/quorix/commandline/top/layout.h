// The dashboard's screens, apart from any terminal: the items of a screen (lines, title bars and
// tables), the trimming that fits them into the terminal's height, and their painting into a grid
// of character cells that a terminal then shows.
//
// A screen is a Painter with its items in the order they were added. Render lays them out for a
// terminal of a given size: the Trimmer gives every item a height (shortening the tallest ones
// while the screen is taller than the terminal), and the widgets are stacked from the top at
// x = OffsetX, each as wide as the terminal minus 2. What lies outside the terminal is cut off.
//
// Painters and items are immutable once built and may be shared between tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/quorix/commandline/stat/aggregated.h"

namespace quorix::commandline::top {

// Display mode bits; each is toggled by its key.
using Mode = uint32_t;
inline constexpr Mode Group = 1;  // g: resources in "Active", "Broken", "Transitioned" sections, no marks
inline constexpr Mode Debug = 2;  // i: no visible change
inline constexpr Mode All = 4;    // v: node ids and owner ids

// The left offset of the screen grid.
inline constexpr int OffsetX = 1;

// The character cells of a terminal. Cells hold code points; text that is not printable is shown
// as U+FFFD, so that no control sequence reaches the terminal.
class Canvas {
 public:
  struct Cell {
    char32_t ch = U' ';
    bool inverted = false;  // black on white
  };

  Canvas(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  const Cell& At(int x, int y) const { return cells_[static_cast<size_t>(y) * width_ + x]; }
  // Writes the text from (x, y) on, not beyond x + max_width nor the canvas; gives the number of
  // cells written.
  int Text(int x, int y, std::string_view text, int max_width, bool inverted = false);
  // Fills cells of a line.
  void Fill(int x, int y, int width, bool inverted);
  // The line as UTF-8, without trailing blanks.
  std::string Line(int y) const;
  // Every line, each followed by a newline.
  std::string String() const;

 private:
  int width_;
  int height_;
  std::vector<Cell> cells_;
};

// The number of cells the text takes.
int TextWidth(std::string_view text);

// A laid-out element of a screen.
class Widget {
 public:
  virtual ~Widget() = default;
  virtual int Height() const = 0;
  virtual void Paint(Canvas& c, int x, int y, int width) const = 0;
};

// An item of a screen.
class Trimmable {
 public:
  virtual ~Trimmable() = default;
  // The widget for this many lines.
  virtual std::unique_ptr<Widget> Draw(int height) const = 0;
  // The fewest lines it may get.
  virtual int Min() const = 0;
  // The lines it would like.
  virtual int Want() const = 0;
};

using Item = std::shared_ptr<const Trimmable>;
using TableRows = std::vector<std::vector<std::string>>;

// A text line (Want and Min 1).
Item NewLine(std::string title);
// A black-on-white title bar with the title on its left (Want and Min 1).
Item NewInvertedLine(std::string title);
// A table in the default colours: the first row is its header; Want is the number of rows, Min 3.
// Drawn with h lines it shows its first min(h, rows) rows.
Item NewTable(TableRows rows);

class Trimmer {
 public:
  explicit Trimmer(int height) : height_(height) {}
  // The widgets of the items, in their order. Every item starts with its Want; while the total
  // exceeds the height the tallest item loses a line, until the tallest one is at its Min. An item
  // left below its Want loses one more line and is followed by the line "N more lines ...", N
  // being the lines it does not show.
  std::vector<std::unique_ptr<Widget>> Do(const std::vector<Item>& items) const;

 private:
  int height_;
};

class Painter {
 public:
  void Add(Item item) { items_.push_back(std::move(item)); }
  void DrawLine(std::string text) { Add(NewLine(std::move(text))); }
  void DrawInvertedLine(std::string text) { Add(NewInvertedLine(std::move(text))); }
  void DrawTable(TableRows rows) { Add(NewTable(std::move(rows))); }
  const std::vector<Item>& Items() const { return items_; }

  // The screen on a terminal of this size.
  Canvas Render(int width, int height) const;

 private:
  std::vector<Item> items_;
};

// The width of the screen grid on a terminal this wide.
inline int MaxWidth(int terminal_width) { return terminal_width - 2; }

// The screen of a picture in a mode: the cluster lines (with "Lockout: <type>" unless there is no
// lockout or it is "none"), an empty line, the node table and the resource tables.
Painter compose(const stat::AggregatedState& picture, Mode mode);
void drawNodeStats(Painter& p, const stat::AggregatedState& picture, Mode mode);
void drawResourceStats(Painter& p, stat::GroupedResources& resources, Mode mode);

}  // namespace quorix::commandline::top
