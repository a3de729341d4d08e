/*
 * Runs shell scripts for tests. RunBash writes the script into the directory and reads everything
 * bash prints through popen, with standard error merged in. RunCompletion wraps a completion
 * script in such a run and exits 2 when the directory or the script's syntax fails.
 */
#include "pkg/cli/run_bash.h"

#include <stdio.h>
#include <sys/wait.h>

namespace quorix::cli::testing {

BashResult RunBash(const base::testing::TempDir& dir, const std::string& script) {
  const std::string file = dir.Write("script.sh", script);
  const std::string cmd = "PATH='" + dir.path() + "':\"$PATH\" bash '" + file + "' 2>&1";
  BashResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // When popen fails, the result keeps status -1 and empty output.
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // A bash ended by a signal, or one that did not otherwise exit normally, is reported as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

BashResult RunCompletion(const base::testing::TempDir& dir, const std::string& program, const std::string& script,
                         const std::string& cases) {
  dir.Write("completion.bash", script);
  return RunBash(dir, "cd '" + dir.path() + "' || exit 2\n"
                      "bash -n ./completion.bash || exit 2\n"
                      "source ./completion.bash\n"
                      "t() {\n"
                      "    COMP_WORDS=(\"$@\")\n"
                      "    COMP_CWORD=$(( $# - 1 ))\n"
                      "    COMPREPLY=()\n"
                      "    __" + program + "_start\n"
                      "    printf '%s|' \"${COMPREPLY[@]}\"\n"
                      "    echo\n"
                      "}\n" +
                      cases);
}

}  // namespace quorix::cli::testing
