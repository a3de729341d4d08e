#include "pkg/quorix/commandline/top/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/sighandler/sighandler.h"

// Last: curses defines macros with common names.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace quorix::commandline::top {

namespace {

constexpr short kInvertedPair = 1;

// What RestoreTerminalAfterPanic needs, written before `armed` is set and never freed, so that a
// panic on any task may read it without a lock.
struct PanicRestore {
  termios settings{};  // the line's settings before curses took it
  char reset[512] = {};  // the terminal's sequences that undo what curses set up
  size_t resetLength = 0;
  std::atomic<bool> armed{false};
};
PanicRestore g_panicRestore;

// Appends the terminal's string capability, when it has one.
void appendCapability(PanicRestore& r, const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) {
    return;
  }
  const size_t n = std::strlen(value);
  if (n <= sizeof r.reset - r.resetLength) {
    std::memcpy(r.reset + r.resetLength, value, n);
    r.resetLength += n;
  }
}

class Terminal : public Screen {
 public:
  ~Terminal() override {
    g_panicRestore.armed.store(false);
    if (screen_ != nullptr) {
      endwin();
      delscreen(screen_);
      std::fflush(stdout);
    }
    if (winch_) {
      winch_->Uninstall();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  base::Error open() {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) {
      return base::NewError("cannot initialize the terminal: standard input and output must be a terminal");
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::NewSyscallError("pipe2", errno);
    }
    // Resizes come through the process's signal dispatcher; curses then keeps no handler of its
    // own, and nothing depends on which thread the signal hits.
    winch_ = sighandler::New(
        [this](int) {
          resized_.store(true);
          wake();
        },
        {SIGWINCH});
    struct stat out {}, err {};
    sharesStderr_ = ::isatty(STDERR_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
                    ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
    const bool saved = ::tcgetattr(STDOUT_FILENO, &g_panicRestore.settings) == 0;
    std::setlocale(LC_CTYPE, "");
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      const char* term = std::getenv("TERM");
      return base::Errorf("cannot initialize the terminal of type \"{}\"", term != nullptr ? term : "");
    }
    set_term(screen_);
    raw();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      init_pair(kInvertedPair, COLOR_BLACK, COLOR_WHITE);
      inverted_ = COLOR_PAIR(kInvertedPair);
    }
    if (saved) {
      g_panicRestore.resetLength = 0;
      for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) appendCapability(g_panicRestore, cap);
      g_panicRestore.armed.store(true);
    }
    return {};
  }

  void Show(std::shared_ptr<const Painter> painter) override {
    {
      base::MutexLock lk(mu_);
      pending_ = std::move(painter);
    }
    wake();
  }

  void Stop() override {
    stopped_.store(true);
    wake();
  }

  bool SharesStandardError() const override { return sharesStderr_; }

  void Run(const Handlers& handlers) override {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::shared_ptr<const Painter> current;
    while (!stopped_.load()) {
      bool redraw = false;
      if (std::shared_ptr<const Painter> p = takePending()) {
        current = std::move(p);
        redraw = true;
      }
      if (resized_.exchange(false)) {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
          resizeterm(ws.ws_row, ws.ws_col);
        }
        redraw = true;
      }
      if (redraw && current) {
        draw(*current);
      }
      if (::poll(fds, 2, -1) < 0) {
        continue;  // interrupted
      }
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & POLLIN) {
        wint_t key = 0;
        for (int got; (got = get_wch(&key)) != ERR;) {
          if (got == KEY_CODE_YES) {
            if (key == KEY_RESIZE) resized_.store(true);
          } else if (auto it = handlers.find(static_cast<int>(key)); it != handlers.end()) {
            it->second();
          }
        }
      } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // The terminal has gone away: nobody can quit any more, so quit.
        fds[0].fd = -1;
        if (auto it = handlers.find('q'); it != handlers.end()) it->second();
      }
    }
  }

 private:
  void wake() {
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);  // a full pipe is as good as a byte
  }

  std::shared_ptr<const Painter> takePending() {
    base::MutexLock lk(mu_);
    return std::move(pending_);
  }

  void draw(const Painter& painter) {
    const Canvas c = painter.Render(COLS, LINES);
    // Cleared and drawn in full, not as the difference to what curses believes the terminal
    // shows: another program (or anything else writing to the terminal) may have changed or
    // scrolled it since.
    clear();
    std::wstring run;
    for (int y = 0; y < c.Height(); ++y) {
      int x = 0;
      while (x < c.Width()) {
        const bool inv = c.At(x, y).inverted;
        const int start = x;
        run.clear();
        for (; x < c.Width() && c.At(x, y).inverted == inv; ++x) {
          run.push_back(static_cast<wchar_t>(c.At(x, y).ch));
        }
        if (inv) attron(inverted_);
        mvaddnwstr(y, start, run.c_str(), static_cast<int>(run.size()));
        if (inv) attroff(inverted_);
      }
    }
    refresh();
  }

  SCREEN* screen_ = nullptr;
  int wake_[2] = {-1, -1};
  std::unique_ptr<sighandler::Sighandler> winch_;
  attr_t inverted_ = A_REVERSE;
  bool sharesStderr_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> resized_{false};
  base::Mutex mu_;
  std::shared_ptr<const Painter> pending_ GUARDED_BY(mu_);
};

}  // namespace

void RestoreTerminalAfterPanic() {
  PanicRestore& r = g_panicRestore;
  if (!r.armed.exchange(false)) {
    return;
  }
  (void)!::write(STDOUT_FILENO, r.reset, r.resetLength);
  (void)::tcsetattr(STDOUT_FILENO, TCSANOW, &r.settings);
}

base::Result<std::unique_ptr<Screen>> OpenTerminal() {
  auto t = std::make_unique<Terminal>();
  if (base::Error e = t->open()) {
    return base::Fail(e);
  }
  return std::unique_ptr<Screen>(std::move(t));
}

}  // namespace quorix::commandline::top
