/*
 * Implements "log view". logPath picks the file, and makeReader opens it (through a gzip reader
 * for ".gz"), positioned at its end when following. view then writes either to standard output or
 * to a spawned pager, running copyLines once or, when following, again after each inotify modify
 * event. transformer::process turns each line into the short text form or keeps it as it is.
 * SIGINT and SIGTERM set a shared stop flag and, when following, close the notifier, so both the
 * copy loop and the wait end. SIGPIPE is ignored during the run, so a vanished reader shows up as
 * EPIPE, which becomes the outputClosed sentinel and then success.
 */
#include "pkg/quorix/commandline/logtool/view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/base/quote.h"
#include "pkg/base/scanner.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/logtool/jsonline.h"
#include "pkg/quorix/config/local/local.h"
#include "pkg/scripting/scripting.h"
#include "pkg/sighandler/sighandler.h"

// The process environment, read by environment::Process when Options gives none; it may be null.
extern char** environ;

namespace quorix::commandline::logtool {

namespace {

constexpr size_t kChunk = 64 * 1024;  // the scanner's limit and the buffer that skips a ".gz" file
constexpr char kMonitorLog[] = "quorix-monitor.log";
constexpr char kDefaultPager[] = "/usr/bin/less";

template <class... A>
base::Error systemError(fmt::format_string<A...> f, A&&... args) {
  return clierror::NewError(clierror::ErrSystem, fmt::format(f, std::forward<A>(args)...));
}

// The extension of the last element of a path: from its last dot on, or empty.
std::string_view extension(std::string_view path) {
  // Walks back from the end and stops at the last slash, so a dot in a directory never counts:
  // "/a.d/log" gives empty, "/x/log.1.gz" gives ".gz".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// Any other text is returned as a view of the caller's string; process copies it into its own
// level before that string goes away.
std::string_view abbreviation(std::string_view level) {
  if (level == "info") return "INF";
  if (level == "debug") return "DBG";
  if (level == "error") return "ERR";
  if (level == "fatal") return "FTL";
  if (level == "panic") return "PNC";
  if (level == "warning") return "WRN";
  return level;
}

// The reader of the output has gone: the viewer ends quietly.
bool closedPipe(const base::Error& err) {
  // Only an OS error with EPIPE counts; every other write failure is reported.
  const auto* os = err.As<base::OSError>();
  return os != nullptr && os->errnum() == EPIPE;
}

// Stands for "the output has been closed" between the copy step and the run.
const base::Error& outputClosed() {
  // One static instance, so view can recognise it with Is after the copy and turn it into success.
  static const base::Error e = base::NewError("output closed");
  return e;
}

// The copy step: the lines from the reader's position to its end, transformed, one write each.
base::Error copyLines(base::Reader& r, cli::Writer& w, transformer& t, const std::atomic<int32_t>& stop) {
  // A line longer than the scanner's limit stops Scan, and Err then reports it as a parse failure.
  base::LineScanner s(r, kChunk);
  while (s.Scan()) {
    // A signal stops the copy between lines with no error, so an interrupted view ends with exit
    // code 0.
    if (stop.load() == 1) return {};
    std::optional<std::string> out = t.process(s.Text());
    // Nothing is returned for a debug record hidden without --debug; no empty line is written for
    // it.
    if (!out) continue;
    out->push_back('\n');
    if (base::Error e = w.Write(*out)) {
      if (closedPipe(e)) return outputClosed();
      return clierror::NewError(clierror::ErrSystem, e.text());
    }
  }
  // Checked only once Scan returns false, so the lines before a read error or an overlong line
  // have already been written.
  if (base::Error e = s.Err()) return systemError("failed to parse log file: {}", e);
  return {};
}

// Changes of one file, from inotify. Close may be called from any thread (the signal handler's)
// and wakes a waiting Next.
class notifier {
 public:
  enum class Kind { kEvent, kClosed, kError };
  struct Next {
    Kind kind;
    uint32_t mask = 0;  // the events that arrived together (kEvent)
    base::Error err;    // kError
  };

  // Both descriptors are non-blocking and close-on-exec; when eventfd fails, the inotify
  // descriptor is closed before returning.
  static base::Result<std::unique_ptr<notifier>> New() {
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return base::Fail(base::NewSyscallError("inotify_init1", errno));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int e = errno;
      ::close(in);
      return base::Fail(base::NewSyscallError("eventfd", e));
    }
    return std::unique_ptr<notifier>(new notifier(in, wake));
  }
  ~notifier() {
    ::close(in_);
    ::close(wake_);
  }

  base::Error Add(const std::string& path) {
    // view acts only on IN_MODIFY; any other bit just wakes Wait, and the caller loops.
    constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE;
    if (::inotify_add_watch(in_, path.c_str(), kMask) < 0) return base::NewOSError("inotify_add_watch", path, errno);
    return {};
  }

  // The flag is set before the eventfd write, so a Wait woken by that write sees closed_. The
  // write's result is ignored because a counter too full to add to is already readable.
  void Close() {
    closed_.store(true);
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Blocks until events arrive or Close is called.
  Next Wait() {
    for (;;) {
      // Checked before polling, so a Close that came earlier ends the wait at once.
      if (closed_.load()) return {Kind::kClosed, 0, {}};
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // No timeout. EINTR from a caught signal restarts the loop, whose closed_ check then ends
      // the wait.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {Kind::kError, 0, base::NewSyscallError("poll", errno)};
      }
      if (closed_.load()) return {Kind::kClosed, 0, {}};
      if ((fds[0].revents & POLLIN) == 0) continue;
      // One read returns as many whole events as fit in this aligned buffer.
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(in_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {Kind::kError, 0, base::NewSyscallError("read", errno)};
      }
      uint32_t mask = 0;
      // Each event is the fixed header plus len bytes of name. Their masks are ORed, so one Next
      // reports everything this read returned.
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        mask |= ev->mask;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // An overflow means events were lost; this is reported as an error rather than as a change.
      if ((mask & IN_Q_OVERFLOW) != 0) return {Kind::kError, 0, base::NewError("queue or buffer overflow")};
      return {Kind::kEvent, mask, {}};
    }
  }

 private:
  notifier(int in, int wake) : in_(in), wake_(wake) {}

  int in_;
  int wake_;
  std::atomic<bool> closed_{false};
};

// The program a pager name stands for: a name with a slash as it is, otherwise the first
// executable file of that name in the directories of PATH.
base::Result<std::string> lookPath(const std::string& name, const environment& env) {
  // A name with a slash is used as given, even if relative. An empty PAGER is never searched and
  // ends in "not found".
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    for (std::string dir : base::Split(env.Get("PATH").value_or(""), ":")) {
      // An empty PATH element means the current directory, which is then refused below as relative
      // if the program is found there.
      if (dir.empty()) dir = ".";
      const std::string path = dir + "/" + name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      // A program found through a relative directory depends on where the tool was started.
      if (dir[0] != '/') {
        return base::Fail(base::NewError("exec: " + base::Quote(name) +
                                         ": cannot run executable found relative to current directory"));
      }
      return path;
    }
  }
  return base::Fail(base::NewError("exec: " + base::Quote(name) + ": executable file not found in $PATH"));
}

// SIGPIPE is ignored while the viewer runs: a write to a pager that has quit, or to a closed
// standard output, fails with EPIPE instead of ending the process.
class ignoreSigpipe {
 public:
  // The previous disposition is saved in old_, so the destructor restores exactly it.
  ignoreSigpipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_);
  }
  ~ignoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  ignoreSigpipe(const ignoreSigpipe&) = delete;
  ignoreSigpipe& operator=(const ignoreSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

// An explicit path wins. A config that fails to load is only logged at debug level, and the
// default log directory is used instead.
std::string logPath(const viewFlags& flags, const Options& opts) {
  if (!flags.path.empty()) return flags.path;
  base::Result<config::local::StoredConfig> c = config::local::NewFromFile(opts.ConfigPath);
  if (!c) {
    logging::Entry().Debugf("failed to load local config: {}", c.error());
    return scripting::JoinPath(config::local::kDefaultLogDir, kMonitorLog);
  }
  return scripting::JoinPath(c->LogDir, kMonitorLog);
}

}  // namespace

void viewFlags::Install(cli::FlagSet& fs) {
  color.Install(fs);
  fs.BoolVar(&noPager, "no-pager", 'n', false, "do not start terminal pager");
  fs.BoolVar(&follow, "follow", 'F', false, "output appended data as the log file grows");
  fs.BoolVar(&debug, "debug", 'd', false, "show debug log records");
  fs.BoolVar(&allFields, "all", 'a', false, "show all fields (including auxiliary) from log records");
  fs.BoolVar(&utc, "utc", 'U', false, "print UTC timestamps");
}

// Wraps the already escaped line in a colour code and a reset; INF and unknown levels stay
// uncoloured.
std::string colorizeLevel(std::string_view level, std::string text) {
  const char* color = nullptr;
  if (level == "DBG") {
    color = "\033[90m";
  } else if (level == "WRN") {
    color = "\033[33m";
  } else if (level == "ERR" || level == "FTL" || level == "PNC") {
    color = "\033[31m";
  }
  if (color == nullptr) return text;
  return color + std::move(text) + "\033[0m";
}

// Only a JSON string or null yields text (null as empty). Any other kind is logged at debug level
// with an unmarshal-style message and yields nothing.
std::optional<std::string> transformer::getJSONString(std::string_view key, std::string_view raw) const {
  const std::string_view kind = detail::KindOf(raw);
  if (kind == "null") return std::string();
  if (kind == "string") return detail::DecodeString(raw);
  logging::Entry().Debugf("failed to unmarshal key {} value {} into string at line {}: json: cannot unmarshal {} into "
                          "value of type string",
                          base::Quote(key), base::Quote(raw), line_, kind);
  return std::nullopt;
}

std::optional<std::string> transformer::process(std::string_view line) {
  // Counts every line given, including rejected ones, so debug messages name the line's position
  // since this transformer began.
  ++line_;
  base::Result<std::vector<detail::Member>> members = detail::ScanObject(line);
  if (!members) {
    logging::Entry().Debugf("log contains invalid JSON at line {}: {}", line_, members.error());
    // A line that is not a JSON object is returned as written, with its control characters
    // escaped.
    return base::EscapeControls(line);
  }
  base::Time time;
  std::string level, component, msg;
  std::vector<std::string> fields;
  for (const detail::Member& m : *members) {
    if (m.key == "msg") {
      // A msg or component of the wrong kind is simply dropped, whereas a bad time or level makes
      // the whole line print raw.
      msg = getJSONString(m.key, m.raw).value_or("");
    } else if (m.key == "time") {
      std::optional<std::string> text = getJSONString(m.key, m.raw);
      if (!text) return base::EscapeControls(line);
      base::Result<base::Time> t = base::Time::ParseRFC3339(*text);
      if (!t) {
        logging::Entry().Debugf("invalid timestamp in JSON log record at line {}: {}", line_, t.error());
        return base::EscapeControls(line);
      }
      // Kept in the record's own offset unless --utc is given.
      time = flags_.utc ? t->UTC() : *t;
    } else if (m.key == "level") {
      std::optional<std::string> text = getJSONString(m.key, m.raw);
      if (!text) return base::EscapeControls(line);
      if (!flags_.debug && *text == "debug") return std::nullopt;
      level = abbreviation(*text);
    } else if (m.key == "component") {
      component = getJSONString(m.key, m.raw).value_or("");
    } else if (!flags_.allFields && (m.key == "parent" || m.key == "parent_id" || m.key == "instance_id")) {
      continue;
    } else {
      // Other members keep their value as written; a null prints as "key=" with nothing after it.
      fields.push_back(m.key + "=" + std::string(detail::KindOf(m.raw) == "null" ? std::string_view() : m.raw));
    }
  }
  // A record without time formats the default-constructed Time, and one without level leaves an
  // empty level between the two spaces.
  std::string out = time.FormatStamp(6) + " " + level;
  if (!component.empty()) out += " [" + component + "]";
  if (!msg.empty()) out += " " + msg;
  for (const auto& f : fields) out += " " + f;
  // Escaping the assembled line shows decoded control characters from msg or component in escaped
  // form, while the colour codes added next are left untouched.
  out = base::EscapeControls(out);
  if (colorize_) return colorizeLevel(level, std::move(out));
  return out;
}

// With end set, a plain file is seeked to its end. A gzip stream cannot seek, so it is
// decompressed into a scratch buffer until Read returns 0.
base::Result<std::unique_ptr<reader>> makeReader(const std::string& path, bool end) {
  base::Result<base::FdReader> file = base::OpenFile(path);
  if (!file) return base::Fail(systemError("failed to open log file: {}", file.error()));
  // Held on the heap, so the GzipReader opened on it keeps a valid reference when both are moved
  // into reader.
  auto f = std::make_unique<base::FdReader>(std::move(*file));
  if (extension(path) == ".gz") {
    base::Result<std::unique_ptr<base::GzipReader>> gzr = base::GzipReader::Open(*f);
    if (!gzr) return base::Fail(systemError("failed to open compressed log file: {}", gzr.error()));
    if (end) {
      std::string buf(kChunk, '\0');
      for (;;) {
        base::Result<size_t> n = (*gzr)->Read(buf.data(), buf.size());
        if (!n) return base::Fail(systemError("failed to seek to the end of compressed log file: {}", n.error()));
        if (*n == 0) break;
      }
    }
    return std::make_unique<reader>(std::move(f), std::move(*gzr));
  }
  if (end && ::lseek(f->fd(), 0, SEEK_END) < 0) {
    return base::Fail(systemError("failed to seek to the end of log file: {}", base::NewOSError("seek", path, errno)));
  }
  return std::make_unique<reader>(std::move(f), nullptr);
}

void pager::Close() {
  // A negative stdin_ marks the pager as already closed. Closing the pipe gives the pager end of
  // input; the wait retries on EINTR, and the exit status is ignored.
  if (stdin_ < 0) return;
  ::close(stdin_);
  stdin_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

environment environment::Process() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return environment(std::move(entries));
}

std::optional<std::string> environment::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    // Requires "NAME=" exactly, so PATH does not match "PATHX=..." and an entry without '=' is
    // skipped; the first match wins.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// A PAGER that is set, even to empty, is used; only an unset one falls back to less.
std::string getPager(const environment& env) { return env.Get("PAGER").value_or(kDefaultPager); }

base::Result<std::unique_ptr<pager>> newPager(const environment& env, int outFd) {
  const std::string name = getPager(env);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(systemError("failed to create pipe for terminal pager: {}", base::NewSyscallError("pipe2", errno)));
  }
  std::vector<std::string> entries = env.entries();
  // Added only when LESS is unset; an empty LESS counts as set.
  if (!env.Get("LESS")) entries.push_back("LESS=FRX");
  base::Result<std::string> path = lookPath(name, env);
  pid_t pid = -1;
  // A failed lookup is treated like a failed spawn, so both read "failed to start terminal pager".
  // The read end is closed here in every case, and the write end too on failure.
  base::Error err = path ? scripting::SpawnProcess(*path, {name}, std::move(entries), fds[0], outFd, 2, &pid)
                         : path.error();
  ::close(fds[0]);
  if (err) {
    ::close(fds[1]);
    return base::Fail(systemError("failed to start terminal pager: {}", err));
  }
  return std::make_unique<pager>(pid, fds[1]);
}

// A descriptor counts as a terminal when the TCGETS ioctl succeeds on it.
bool isatty(int fd) {
  struct termios t;
  return ::ioctl(fd, TCGETS, &t) == 0;
}

base::Error view(const viewFlags& flags, const Options& opts) {
  const std::string path = logPath(flags, opts);
  base::Result<std::unique_ptr<reader>> r = makeReader(path, flags.follow);
  if (!r) return r.error();

  const environment env = opts.Environ ? environment(*opts.Environ) : environment::Process();
  const bool terminal = isatty(opts.Stdout);
  cli::FdWriter stdoutWriter(opts.Stdout, "/dev/stdout");
  std::unique_ptr<pager> p;
  // Follow mode never uses the pager.
  if (terminal && !flags.noPager && !flags.follow) {
    base::Result<std::unique_ptr<pager>> made = newPager(env, opts.Stdout);
    if (!made) return made.error();
    p = std::move(*made);
  }
  cli::Writer& w = p ? static_cast<cli::Writer&>(*p) : stdoutWriter;
  transformer t(flags, flags.color.When == "always" || (flags.color.When == "auto" && terminal));
  std::atomic<int32_t> stop{0};
  // Installed after the pager is started and restored when view returns.
  ignoreSigpipe sigpipe;

  base::Error err;
  std::unique_ptr<notifier> n;
  std::unique_ptr<sighandler::Sighandler> handler;
  if (!flags.follow) {
    handler = sighandler::New([&stop](int) { stop.exchange(1); }, {SIGINT, SIGTERM});
    err = copyLines(**r, w, t, stop);
  } else {
    base::Result<std::unique_ptr<notifier>> made = notifier::New();
    if (!made) {
      err = systemError("failed to create inotify watcher: {}", made.error());
    } else if (base::Error e = (*made)->Add(path)) {
      err = systemError("failed to add an inotify watcher: {}", e);
    } else {
      n = std::move(*made);
      notifier* np = n.get();
      // The handler also closes the notifier, because the loop may be blocked in Wait, which the
      // stop flag alone would not wake.
      handler = sighandler::New(
          [&stop, np](int) {
            stop.exchange(1);
            np->Close();
          },
          {SIGINT, SIGTERM});
      if (opts.OnFollow) opts.OnFollow();
      // Starts from the end set by makeReader, so only appended text is printed. Events without
      // IN_MODIFY, and kClosed after a signal, loop back to the stop check.
      while (stop.load() != 1) {
        const notifier::Next next = n->Wait();
        if (next.kind == notifier::Kind::kError) {
          err = systemError("inotify watcher error: {}", next.err);
          break;
        }
        if (next.kind == notifier::Kind::kEvent && (next.mask & IN_MODIFY) != 0) {
          // Any copy error, including the output-closed sentinel, ends following.
          if ((err = copyLines(**r, w, t, stop))) break;
        }
      }
    }
  }
  // The pager is waited for while the handler still catches SIGINT and SIGTERM: a key the user
  // presses in the pager must not end the viewer under it and leave the pager on the terminal.
  if (p) p->Close();
  // Uninstalled before the notifier is destroyed, since the handler holds a raw pointer to it.
  if (handler) handler->Uninstall();
  n.reset();
  r->reset();
  // The sentinel becomes success; every other error is returned as it is.
  return err.Is(outputClosed()) ? base::Error() : err;
}

namespace {

std::unique_ptr<cli::Command> newViewCmd(const Options& opts) {
  // Shared between the PreRun and Run lambdas, which outlive this function.
  auto f = std::make_shared<viewFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "view [/path/to/log/file]";
  cmd->Short = "View the contents of quorix-monitor log file (default) or a specified log file";
  cmd->Long =
      "View the contents of quorix logs.\n"
      "\n"
      "Without the arguments, the contents of quorix-monitor log file are displayed.\n"
      "By default, the terminal pager is started in order to display log contents.\n"
      "The --no-pager flag disables the terminal pager.\n"
      "\n"
      "To view debug log records, use the --debug flag.\n"
      "To view all fields in log entries, including auxiliary, use the --all flag.\n"
      "\n"
      "Also, gzip-compressed log files with .gz file extension can be viewed without\n"
      "manually decompressing them.\n";
  cmd->Args = cli::MaximumNArgs(1);
  f->Install(cmd->Flags());
  cmd->PreRun = [f](cli::Command&, const std::vector<std::string>& args) {
    // The optional argument sets path before validation; an empty path means the daemon's log.
    if (!args.empty()) f->path = args[0];
    return f->Validate();
  };
  cmd->Run = [f, opts](cli::Command&, const std::vector<std::string>&) { return view(*f, opts); };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCmd(const Options& opts) {
  auto root = std::make_unique<cli::Command>();
  root->Use = "log";
  root->Short = "Log related tools";
  root->AddCommand(newViewCmd(opts));
  return root;
}

}  // namespace quorix::commandline::logtool
