/*
 * Runs administrator scripts for a named action and provides the helpers around that.
 * ScriptOps::Apply folds the With* option closures into one options record. FindAllScripts lists
 * the prefixed scripts of a directory, and RunAllScripts runs each one through RunScript before
 * running the plain script. DirRunner and TimeLimited wrap RunAllScripts: the first rewrites the
 * scripts directory, the second bounds the run's duration through its context. ExitState,
 * SignalName and JoinPath supply the error texts and cleaned paths that these runners use.
 */
#include "pkg/scripting/scripting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "pkg/base/quote.h"
#include "pkg/base/time.h"
#include "pkg/logging/logging.h"
#include "pkg/scripting/internal.h"

namespace quorix::scripting {

// Null ops are skipped. The default directory is filled in only after every op has run, so an op
// that sets an empty directory still ends with kDefaultScriptsDir.
void ScriptOps::Apply(const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op) op(*this);
  }
  if (ScriptsDir.empty()) {
    ScriptsDir = kDefaultScriptsDir;
  }
}

Op WithOutputHandler(OutputHandlerFunc handler) {
  return [handler = std::move(handler)](ScriptOps& o) { o.OutputHandler = handler; };
}

Op WithEnvironment(std::vector<std::string> entries) {
  return [entries = std::move(entries)](ScriptOps& o) {
    // Appends rather than replaces, so entries from repeated calls accumulate in call order.
    o.Environment.insert(o.Environment.end(), entries.begin(), entries.end());
  };
}

Op WithIgnoreMissingScript() {
  return [](ScriptOps& o) { o.IgnoreMissingScript = true; };
}

Op WithScriptsDir(std::string dir) {
  return [dir = std::move(dir)](ScriptOps& o) { o.ScriptsDir = dir; };
}

Op WithExecuteAll() {
  return [](ScriptOps& o) { o.ExecuteAll = true; };
}

Op WithMetricName(std::string name) {
  return [name = std::move(name)](ScriptOps& o) { o.MetricName = name; };
}

// ---- exit states ----

bool ExitState::Exited() const { return WIFEXITED(status_); }

// A signalled or stopped status gives -1, never a code.
int ExitState::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

bool ExitState::Signaled() const { return WIFSIGNALED(status_); }

int ExitState::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : -1; }

std::string ExitState::String() const {
  if (Signaled()) {
    return "signal: " + SignalName(Signal());
  }
  return "exit status " + std::to_string(ExitCode());
}

std::string SignalName(int sig) {
  // Fixed English names, independent of the C library's locale.
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Index 0 is null and is excluded by the lower bound; only 1..31 have names, so 40 becomes
  // "signal 40".
  if (sig > 0 && sig < static_cast<int>(kNames.size())) {
    return kNames[sig];
  }
  return "signal " + std::to_string(sig);
}

// ---- paths ----

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = name;
  } else if (name.empty()) {
    joined = dir;
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  // Both parts empty yields "", not "."; every other empty result becomes "." below.
  if (joined.empty()) {
    return "";
  }
  // Lexical cleaning: drop empty and "." elements, resolve ".." against the element before it.
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // ".." removes the previous element unless that element is itself an unresolvable "..". In a
      // rooted path a leading ".." is dropped ("/.." + "x" gives "/x"); in a relative path it is
      // kept ("../a" + "x" gives "../a/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// ---- selection ----

base::Result<std::vector<std::string>> FindAllScripts(std::string_view name, const std::string& dir) {
  DIR* d = opendir(dir.c_str());  // close-on-exec
  if (d == nullptr) {
    return base::Fail(base::NewOSError("open", dir, errno));
  }
  std::vector<std::string> found;
  base::Error err;
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: end of directory leaves
    // errno at 0, a failure sets it.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        err = base::NewOSError("readdirent", dir, errno);
      }
      break;
    }
    std::string_view entry = ent->d_name;
    // Keeps names whose bytes after the first three equal the action: "10-x" and "xyzx" match "x",
    // but "05-xx" does not.
    if (entry.size() < 3 || entry.substr(3) != name) {
      continue;
    }
    bool regular = ent->d_type == DT_REG;
    // When the file system gives no type, lstat-like fstatat without following links decides, so a
    // symbolic link never counts as regular.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) {
      found.emplace_back(entry);
    }
  }
  // The directory is closed on both the success and the read-error paths before returning.
  closedir(d);
  if (err) {
    return base::Fail(err);
  }
  std::sort(found.begin(), found.end());
  return found;
}

base::Error RunAllScripts(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops,
                          base::Clock& clock) {
  ScriptOps o;
  o.Apply(ops);
  // Options are applied here only to learn the directory; RunScript receives the raw ops and
  // applies them itself.
  auto names = FindAllScripts(name, o.ScriptsDir);
  if (!names) {
    return names.error();
  }
  for (const std::string& script : *names) {
    // A successful prefixed script ends the run with success unless ExecuteAll is set; a failure
    // is discarded and the loop goes on.
    if (!RunScript(ctx, JoinPath(o.ScriptsDir, script), ops, clock) && !o.ExecuteAll) {
      return {};
    }
  }
  return RunScript(ctx, JoinPath(o.ScriptsDir, name), ops, clock);
}

namespace {

class DefaultRunner : public Interface {
 public:
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops) override {
    return RunAllScripts(ctx, name, ops);
  }
};

}  // namespace

Interface& Default() {
  // Allocated once and never deleted, so the reference stays valid for the whole process.
  static DefaultRunner* runner = new DefaultRunner();
  return *runner;
}

base::Error DirRunner::RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops) {
  ScriptOps o;
  o.Apply(ops);
  // Joining with an empty name only cleans the directory: "/usr/share/quorix//./cluster-wide/"
  // becomes "/usr/share/quorix/cluster-wide".
  const std::string asked = JoinPath(o.ScriptsDir, "");
  const std::string_view root = kDefaultScriptsDir;
  std::vector<Op> all = ops;
  if (asked == root) {
    // Appended last, so it overrides any earlier WithScriptsDir because Apply runs ops in order.
    all.push_back(WithScriptsDir(dir_));
  } else if (asked.starts_with(root) && asked[root.size()] == '/') {
    all.push_back(WithScriptsDir(JoinPath(dir_, std::string_view(asked).substr(root.size() + 1))));
  }
  return RunAllScripts(ctx, name, all, clock_);
}

base::Error TimeLimited::RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit_);
  base::Error err = inner_.RunAll(limited, name, ops);
  // Computed before cancel(), which would also mark limited as done. The limit counts as the cause
  // only when the caller's context is still live.
  const bool expired = limited.IsDone() && !ctx.IsDone();
  cancel();
  if (err && expired) {
    return base::Errorf("{} scripts did not end within {}", base::Quote(name), base::FormatDuration(limit_));
  }
  return err;
}

namespace detail {

const logging::Entry& Log() {
  static const char anchor = 0;
  // Built on first use and never deleted.
  static const logging::Entry* entry = new logging::Entry(logging::NewComponent("scripting", &anchor));
  return *entry;
}

}  // namespace detail

}  // namespace quorix::scripting
