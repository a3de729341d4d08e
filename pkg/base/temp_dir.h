// A test helper: a directory of the test's own. It lives in the library base_testing, which only
// test programs link.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorix::base::testing {

// A fresh directory <parent>/<prefix>.XXXXXX, removed with everything in it when the object
// ends: at the end of the test or fixture that holds it, also when an assertion failed. A
// directory below it that the test made unwritable is removed too. A directory that cannot be
// made ends the test program; one that cannot be removed fails the test.
class TempDir {
 public:
  // The parent is TMPDIR when set and not empty, otherwise /tmp.
  explicit TempDir(std::string_view prefix = "quorix-test", std::string parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a name below the directory.
  std::string operator/(std::string_view name) const;
  // Writes a file below the directory with the mode, making its missing directories, and gives
  // its path. A failure fails the test.
  std::string Write(std::string_view name, std::string_view data, mode_t mode = 0644) const;
  // Writes an executable file (mode 0755).
  std::string WriteExecutable(std::string_view name, std::string_view data) const {
    return Write(name, data, 0755);
  }

 private:
  std::string path_;
};

}  // namespace quorix::base::testing
