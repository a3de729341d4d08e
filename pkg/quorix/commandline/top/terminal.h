// What the dashboard asks of a terminal, and the process's own terminal through ncursesw.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/quorix/commandline/top/layout.h"

namespace quorix::commandline::top {

// Key codes of the handlers: the character itself ('q', 'g', ...), and Ctrl-C.
inline constexpr int KeyCtrlC = 3;

class Screen {
 public:
  using Handlers = std::map<int, std::function<void()>>;

  virtual ~Screen() = default;
  // Hands over the newest screen; the event loop draws it as soon as it can, and draws it again at
  // the new size whenever the terminal is resized. Each drawing repaints the whole terminal, so
  // that what others wrote to it meanwhile is gone. Any task; never blocks.
  virtual void Show(std::shared_ptr<const Painter> painter) = 0;
  // Makes Run return. Any task; never blocks.
  virtual void Stop() = 0;
  // The event loop: draws the screens, calls the handler of each key pressed, one at a time, and
  // redraws on a resize, until Stop. Runs on the task that opened the screen; blocks.
  virtual void Run(const Handlers& handlers) = 0;
  // True when standard error is the terminal this screen draws on, so that lines written there
  // would land on the screen.
  virtual bool SharesStandardError() const = 0;
};

// The process's terminal (standard input and output) in raw mode, so that Ctrl-C is a key. Every
// curses call is made by the task that opens it: Run and the destruction, which restores the
// terminal, must happen on that task too. Fails, touching nothing, when standard input or
// output is not a terminal or the terminal type is not known.
base::Result<std::unique_ptr<Screen>> OpenTerminal();

// Puts the terminal that OpenTerminal opened back as it was (attributes, cursor, keypad, the
// screen it replaced, and the settings of the line), without curses and from any task: for the
// way out of a panic, which never gets to destroy the screen. Does nothing when no terminal is
// open or it has been put back already.
void RestoreTerminalAfterPanic();

}  // namespace quorix::commandline::top
