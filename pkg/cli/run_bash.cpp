#include "pkg/cli/run_bash.h"

#include <stdio.h>
#include <sys/wait.h>

namespace quorix::cli::testing {

BashResult RunBash(const base::testing::TempDir& dir, const std::string& script) {
  const std::string file = dir.Write("script.sh", script);
  const std::string cmd = "PATH='" + dir.path() + "':\"$PATH\" bash '" + file + "' 2>&1";
  BashResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace quorix::cli::testing
