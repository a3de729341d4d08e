/*
 * Sets a file's access and modification times for tests with utimensat; a failure is recorded as a
 * nonfatal test failure that names the path.
 */
#include "pkg/problemreport/testing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quorix::problemreport::testing {

void SetTimes(const std::string& path, const base::Time& mtime, const base::Time& atime) {
  // utimensat takes the access time first and the modification time second.
  struct timespec ts[2] = {{atime.UnixSeconds(), atime.Nanoseconds()}, {mtime.UnixSeconds(), mtime.Nanoseconds()}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

}  // namespace quorix::problemreport::testing
