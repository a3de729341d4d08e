// A terminal for tests of full-screen programs: a private tmux server (its socket in a directory of
// the test) with one window that runs a shell command, whose screen the test reads and into which
// it types. The server is killed when the Tmux goes away.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "tests/harness/harness.h"

namespace quorix::harness {

class Tmux {
 public:
  // The server's socket and configuration go into dir (which must exist); a window that ends
  // stays on the screen.
  explicit Tmux(const std::string& dir);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts the server with one window of the size running the shell command; false when tmux
  // failed.
  bool Start(const std::string& command, int columns = 100, int lines = 40);
  // Runs a tmux command on the server.
  CommandResult Run(std::vector<std::string> args) const;
  // The visible lines, or with the lines scrolled off the top too.
  std::string Capture(bool history = false) const;
  // Waits (at most `bound`) until the window's text satisfies pred; gives the last text seen.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string* last = nullptr,
               base::Duration bound = 20 * base::Second) const;
  bool WaitForText(const std::string& text, std::string* last = nullptr) const;
  // Waits until the text is neither on the screen nor in the lines scrolled off it: tmux draws
  // what a program wrote some time after it wrote it, possibly after the program has ended.
  bool WaitUntilGone(const std::string& text, std::string* last = nullptr) const;
  // Types the keys into the window (tmux key names, such as "q" or "Enter").
  void Keys(const std::string& keys) const;

 private:
  std::string dir_, sock_, conf_;
  bool started_ = false;
};

}  // namespace quorix::harness
