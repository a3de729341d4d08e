// The script runner: administrator-supplied scripts are the extension points of the system.
//
// An action name N and a scripts directory D select the scripts: every regular file of D (a
// symbolic link never counts) whose name is N preceded by exactly three characters, such as
// "10-reboot" for the action "reboot", in byte order of their names, and then D/N itself.
// Unless all are asked for, the first prefixed script that succeeds ends the run; D/N runs when
// none succeeded and its result is the result.
//
// Each script runs in a process group of its own, with an environment of only
// "X_QUORIX_CALLER=1" and the caller's entries, an empty standard input, no descriptor beyond
// 0-2, an empty signal mask and default signal dispositions; its standard error is logged line by
// line at debug level and its standard output goes to the caller's handler (or nowhere).
//
// A run ends soon after its script: output that children of the script still write is read for
// at most 2 s after the script has ended, then the pipes are closed; such children are left
// alone (a script may start a service). After a script that exited with status 0 that close is
// the end of its output for the handler, and what was read counts (a warning is logged); after
// any other ending the handler's next read fails. When the caller's context ends while the
// script runs, the script's group gets SIGTERM, and SIGKILL once the script has ended or 2 s have
// passed.
//
// Threads: each run has up to three helper threads (the standard-error reader, the output
// handler's and an exit watcher), all started before the script: when the system refuses one,
// the run returns "failed to start a task: pthread_create: <reason>" and starts no script. Two
// kinds of them may be left behind by a run, each holding only shared state: an output handler
// that has not returned 5 s after the pipes were closed (it ends when it returns), and the exit
// watcher of a script that has not ended 5 s after SIGKILL (a process in uninterruptible sleep):
// it reaps the script when the script ends, so no script is left unreaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace quorix::scripting {

inline constexpr char kDefaultScriptsDir[] = "/usr/share/quorix";
inline constexpr char kCallerMarker[] = "X_QUORIX_CALLER=1";
// The most of a script's standard output that its caller keeps whole (the lists that "enumerate"
// and "schedule" print): handlers read it through a base::LimitedReader of this size, so more
// fails with an error that names the limit and is not kept.
inline constexpr size_t kListOutputLimit = size_t{4} << 20;  // 4 MiB

// Receives a script's standard output on a task of its own and reads it to its end (or until
// a read fails). The stream fails once the caller's context has ended; it ends when the run stops
// reading the output of a script that succeeded while its children still hold it open.
using OutputHandlerFunc = std::function<void(base::Reader& stdout_stream)>;

// The options of one run.
struct ScriptOps {
  OutputHandlerFunc OutputHandler;                 // absent: standard output is discarded
  std::optional<std::vector<std::string>> Args;    // arguments after the script's path
  std::vector<std::string> Environment;            // name=value entries after the caller marker
  bool IgnoreMissingScript = false;                // a missing script file is a success
  std::string ScriptsDir;                          // D; empty becomes kDefaultScriptsDir
  bool ExecuteAll = false;                         // run every prefixed script
  std::string MetricName;                          // empty: runs are counted under their path

  using Op = std::function<void(ScriptOps&)>;
  // Applies the options in order, then fills in the default scripts directory.
  void Apply(const std::vector<Op>& ops);
};

using Op = ScriptOps::Op;

Op WithOutputHandler(OutputHandlerFunc handler);
// Appends entries to the environment; several calls add up in order.
Op WithEnvironment(std::vector<std::string> entries);
Op WithIgnoreMissingScript();
Op WithScriptsDir(std::string dir);
Op WithExecuteAll();
// Counts the runs under this name in the script-execution metric instead of the script's path:
// for scripts run from paths that change with every run.
Op WithMetricName(std::string name);

// How a script's process ended (from its wait status).
class ExitState {
 public:
  ExitState(int pid, int wait_status) : pid_(pid), status_(wait_status) {}

  int Pid() const { return pid_; }
  bool Exited() const;
  // The exit code, or -1 when the process did not exit by itself.
  int ExitCode() const;
  bool Signaled() const;
  // The terminating signal, or -1.
  int Signal() const;
  bool Success() const { return Exited() && ExitCode() == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;

 private:
  int pid_;
  int status_;
};

// The English name of a signal ("killed" for 9); "signal N" for one without a name.
std::string SignalName(int sig);

// A script that ended unsuccessfully: the text "<quoted path> failed: <exit state>" and the
// process's exit state.
class Error : public base::ErrorBase {
 public:
  Error(std::string s, ExitState p) : s_(std::move(s)), p_(p) {}
  std::string text() const override { return s_; }
  const ExitState& ProcessState() const { return p_; }

 private:
  std::string s_;
  ExitState p_;
};

// The names (without the directory) of the prefixed scripts of the action in dir, in byte
// order; the listing's failure (such as a missing directory) as the error.
base::Result<std::vector<std::string>> FindAllScripts(std::string_view name, const std::string& dir);

// Runs the prefixed scripts of the action and then, when none succeeded or all are asked for,
// D/N, whose result is the result. A prefixed script's failure is only logged. The clock times
// the runs' grace periods.
base::Error RunAllScripts(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops = {},
                          base::Clock& clock = base::RealClock());

// Runs one script file. Returns after the process has ended and been reaped, and both of its
// output readers have returned or been given up: after the pipes are closed (2 s after the
// script's end, or at once when ctx has ended) the readers get at most 5 s more, then the run
// goes on without them. A cancelled run waits at most 2 s for the script after its SIGTERM and
// then at most 5 s after its SIGKILL; a script that has still not ended then is reaped in the
// background, and the run returns "<quoted path> has not ended after SIGKILL". A run whose
// helper threads cannot all be started returns that error without starting the script.
base::Error RunScript(const base::Context& ctx, const std::string& path, const std::vector<Op>& ops = {},
                      base::Clock& clock = base::RealClock());

// The runner that components receive, so that tests can replace it.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops = {}) = 0;
};

// The process-wide runner: RunAll is RunAllScripts.
Interface& Default();

// RunAllScripts with the scripts directory at another place: a run in kDefaultScriptsDir, or in
// a directory below it, takes its scripts from the same place below dir (the run in
// "/usr/share/quorix/cluster-wide" from "<dir>/cluster-wide"); a run in any other directory
// keeps it. The tool runs the scripts of the directory it was given so, tests their own.
// The clock times the runs' grace periods.
class DirRunner : public Interface {
 public:
  explicit DirRunner(std::string dir, base::Clock& clock = base::RealClock()) : dir_(std::move(dir)), clock_(clock) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops = {}) override;

 private:
  std::string dir_;
  base::Clock& clock_;
};

// Runs the scripts of another runner with a time limit: a run that has not ended `limit` after
// it began is ended as the end of its context ends it (its script is stopped, see above) and fails
// with "<quoted action name> scripts did not end within <limit>". A run that the caller's context
// ends keeps its own error. The limit is measured on the real clock.
class TimeLimited : public Interface {
 public:
  TimeLimited(Interface& inner, base::Duration limit) : inner_(inner), limit_(limit) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<Op>& ops = {}) override;

 private:
  Interface& inner_;
  const base::Duration limit_;
};

// Joins the parts with one slash and cleans the result lexically ("a//b/../c" is "a/c").
std::string JoinPath(std::string_view dir, std::string_view name);

// Starts the program at path (taken as it is, not looked up in PATH) with argv (argv[0]
// included) and exactly the environment envp, as scripts are started: standard input from in_r
// (/dev/null when -1), standard output to out_w (/dev/null when -1), standard error to err_w, no
// other descriptor, an empty signal mask and every signal at its default action; with new_group,
// in a process group of its own whose id is its pid. Failure reads "fork/exec <path>: <errno
// text>".
base::Error SpawnProcess(const std::string& path, std::vector<std::string> argv, std::vector<std::string> envp,
                         int in_r, int out_w, int err_w, pid_t* pid, bool new_group = false);

}  // namespace quorix::scripting
