// Temporary directories and files, and other helpers, for the tests of this package.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/base/time.h"

namespace quorix::problemreport::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "prtest.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (making its directory) and returns its path.
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::string path_;
};

// Sets a file's access and modification times.
inline void SetTimes(const std::string& path, const base::Time& mtime, const base::Time& atime) {
  struct timespec ts[2] = {{atime.UnixSeconds(), atime.Nanoseconds()}, {mtime.UnixSeconds(), mtime.Nanoseconds()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

inline void SetMTime(const std::string& path, const base::Time& mtime) { SetTimes(path, mtime, mtime); }

// A compiled regular expression, as a pattern or a timestamp decoder holds one.
inline std::shared_ptr<const re2::RE2> re(const std::string& expr) { return std::make_shared<const re2::RE2>(expr); }

}  // namespace quorix::problemreport::testing
