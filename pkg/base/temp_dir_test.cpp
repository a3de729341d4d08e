/*
 * Tests that TempDir removes its tree even after a fatal failure and with an unreadable
 * subdirectory, and that Write gives files their modes below a chosen parent.
 */
#include "pkg/base/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "pkg/base/io.h"

namespace quorix::base::testing {
namespace {

namespace fs = std::filesystem;

// The directory goes with everything in it, also a directory without permissions and after a
// failed assertion.
TEST(TempDirTest, RemovedWithEverythingInItAlsoAfterAFailure) {
  // Static, since the statement given to EXPECT_FATAL_FAILURE cannot refer to local variables.
  static std::string path;
  EXPECT_FATAL_FAILURE(
      {
        TempDir d("temp_dir_test");
        path = d.path();
        EXPECT_EQ(d.Write("a/b/file", "data"), d / "a/b/file");
        d.WriteExecutable("run", "#!/bin/sh\n");
        ::chmod((d / "a").c_str(), 0);
        FAIL() << "the test fails";
      },
      "the test fails");
  ASSERT_FALSE(path.empty());
  // fs::temp_directory_path also reads TMPDIR, so it matches the constructor's default parent.
  EXPECT_TRUE(path.starts_with(fs::temp_directory_path().string() + "/temp_dir_test.")) << path;
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, WritesFilesWithTheirModesBelowTheParent) {
  TempDir parent;
  TempDir d("x", parent.path());
  EXPECT_EQ(fs::path(d.path()).parent_path(), parent.path());
  struct stat st {};
  // The embedded NUL checks that the whole view is written, not just up to the first zero byte.
  ASSERT_EQ(::stat(d.Write("f", std::string("a\0b", 3)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(base::ReadFile(d / "f").value_or(""), std::string("a\0b", 3));
  ASSERT_EQ(::stat(d.WriteExecutable("s", "#!/bin/sh\n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Writing again truncates the earlier content.
  d.Write("f", "c");
  EXPECT_EQ(base::ReadFile(d / "f").value_or(""), "c");
}

}  // namespace
}  // namespace quorix::base::testing
