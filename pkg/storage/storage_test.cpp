#include "pkg/storage/storage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/temp_dir.h"

namespace quorix::storage {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& rel, const std::string& content) { return tmp_.Write(rel, content); }

  base::testing::TempDir tmp_{"storage_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(StorageTest, FindMountPoint) {
  const std::string proc = "proc /proc proc rw,nosuid 0 0\n";
  struct Case {
    const char* label;
    std::string table;
    std::string cluster;
    std::string want;  // the mount point, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"match", proc + "fendrake://c1 /mnt/c1 fuse.fendrake rw 0 0\n", "c1", "/mnt/c1", true},
      {"first match wins", "fendrake://c1 /a fuse rw 0 0\nfendrake://c1 /b fuse rw 0 0\n", "c1", "/a", true},
      {"longer name does not match", proc + "fendrake://c10 /mnt/c10 fuse rw 0 0\n", "c1",
       "mountpoint for c1 is not found in /proc/mounts", false},
      {"scheme must match exactly", "xfendrake://c1 /x fuse rw 0 0\nfendrake:/c1 /y fuse rw 0 0\n", "c1",
       "mountpoint for c1 is not found in /proc/mounts", false},
      {"empty lines and tabs", "\n\nfendrake://c1\t/mnt/t  fuse\trw 0 0\n\n", "c1", "/mnt/t", true},
      {"escaped mount point decoded", "fendrake://c1 /mnt/my\\040mount\\011x\\012y\\134z fuse rw 0 0\n", "c1",
       "/mnt/my mount\tx\ny\\z", true},
      {"escaped source decoded", "fendrake://my\\040cluster /mnt/x fuse rw 0 0\n", "my cluster", "/mnt/x", true},
      {"other backslashes kept", "fendrake://c1 /mnt/a\\101\\04 fuse rw 0 0\n", "c1", "/mnt/a\\101\\04", true},
      {"bad line before the match", "proc /proc proc rw 0\nfendrake://c1 /mnt/c1 fuse rw 0 0\n", "c1",
       "wrong number of fields in a /proc/mountsrecord (expected 6, got 5): proc /proc proc rw 0", false},
      {"bad line after the match is not read", "fendrake://c1 /mnt/c1 fuse rw 0 0\nbad\n", "c1", "/mnt/c1", true},
      {"blank line has no fields", "   \nfendrake://c1 /mnt/c1 fuse rw 0 0\n", "c1",
       "wrong number of fields in a /proc/mountsrecord (expected 6, got 0):    ", false},
  };
  for (const Case& c : cases) {
    std::string path = Write("mounts", c.table);
    auto got = FindMountPoint(c.cluster, path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label << ": " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.label;
    }
  }
}

TEST_F(StorageTest, FindMountPointReadFailure) {
  auto got = FindMountPoint("c1", dir_ + "/missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read /proc/mounts: open " + dir_ + "/missing: no such file or directory");
}

TEST(StorageSystemTest, SystemMountTableIsReadable) {
  auto got = FindMountPoint("no-such-cluster-for-tests");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mountpoint for no-such-cluster-for-tests is not found in /proc/mounts");
}

TEST_F(StorageTest, GetClientId) {
  struct Case {
    std::string content;
    bool ok;
    uint64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"42\n", true, 42, ""},
      {" \t18446744073709551615 \n", true, 18446744073709551615ull, ""},
      {"", false, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1\n", false, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"4 2\n", false, 0, "strconv.ParseUint: parsing \"4 2\": invalid syntax"},
      {"18446744073709551616", false, 0, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Case& c : cases) {
    Write("mnt/.kestrand.info/clientid", c.content);
    auto got = GetClientId(dir_ + "/mnt");
    if (c.ok) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  Write("mnt/.kestrand.info/clientid", "7\n");
  auto trailing = GetClientId(dir_ + "/mnt/");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, 7u);

  auto missing = GetClientId(dir_ + "/other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/other/.kestrand.info/clientid: no such file or directory");
}

}  // namespace
}  // namespace quorix::storage
