// A test helper: runs bash scripts in a temporary directory that is removed afterwards.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorix::cli::testing {

// A fresh directory under the test's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorix-test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file below the directory and gives its path.
  std::string Write(const std::string& name, const std::string& content, bool executable = false) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    if (executable) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    return p;
  }

 private:
  std::string path_;
};

struct BashResult {
  int status = -1;  // exit status, -1 when bash did not exit normally
  std::string out;  // standard output (standard error goes along)
};

// Runs `bash <script file>` with the directory first on PATH.
inline BashResult RunBash(const TempDir& dir, const std::string& script) {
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
