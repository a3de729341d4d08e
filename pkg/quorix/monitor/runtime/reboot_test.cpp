/*
 * Tests two runtime pieces. FatalKVErrorFilter must accept only an unwrapped reboot request and a
 * key-value error marked restartable. The boot marker from NewRuntimeBootTimestamp must create its
 * directory with mode 0700 and an empty "boot" file, log only its first update, and report a
 * status failure other than absence as an error from both Exists and Update.
 */
#include "pkg/quorix/monitor/runtime/reboot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/capture.h"

namespace quorix::monitor::runtime {
namespace {

TEST(FatalKVErrorFilterTest, MatchesOnlyTheKindsThemselves) {
  // One reboot request is used three ways: as a case of its own, wrapped inside another error, and
  // for its text and environment below.
  base::Error reboot = NewRebootRequest({"CLUSTER_NAME=c"});
  struct Case {
    const char* name;
    base::Error err;
    bool fatal;
  } cases[] = {
      {"restartable key-value error", keyvalue::NewError(base::NewError("net"), true), true},
      {"key-value error without restart", keyvalue::NewError(base::NewError("net"), false), false},
      {"reboot request", reboot, true},
      {"wrapped reboot request", base::Errorf("loop failed: {}", reboot), false},
      {"cancelled context", base::Canceled(), false},
      {"plain error", base::NewError("x"), false},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message so a failing row can be found.
    EXPECT_EQ(FatalKVErrorFilter(c.err), c.fatal) << c.name;
  }
  EXPECT_EQ(reboot.text(), "node reboot is requested");
  // The environment given to NewRebootRequest is carried unchanged on the RebootRequest that As
  // extracts.
  EXPECT_EQ(reboot.As<RebootRequest>()->Environment, std::vector<std::string>{"CLUSTER_NAME=c"});
}

class BootMarkerTest : public ::testing::Test {
 protected:
  // The test may take the write permission of the directory away.
  base::testing::TempDir tmp_{"quorix-marker"};
  // Initialised from tmp_, so tmp_ must stay declared above it.
  const std::string root_ = tmp_.path();
};

TEST_F(BootMarkerTest, UpdateCreatesDirectoryAndMarkerOnce) {
  std::string dir = root_ + "/run";
  auto m = NewRuntimeBootTimestamp(dir);
  // The directory does not exist yet, so this checks that absence reads as false and not as an
  // error.
  EXPECT_EQ(m->Exists(), false);

  logging::CaptureLogs logs;
  ASSERT_TRUE(m->Update().ok());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits of st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/boot").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(m->Exists(), true);
  // The records are read again on each call, so the second count also sees records from the later
  // update.
  auto count = [&] {
    int n = 0;
    for (const auto& r : logs.Records()) n += r.value("msg", "") == "updated node boot timestamp";
    return n;
  };
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(m->Update().ok());
  EXPECT_EQ(count(), 1) << "a second update writes no record";
}

TEST_F(BootMarkerTest, StatusFailureOtherThanAbsenceIsAnError) {
  // The runtime "directory" is a plain file: the query fails, but not for absence.
  std::string dir = root_ + "/run";
  // A plain file at the directory's path makes stat of "<dir>/boot" fail with "not a directory"
  // rather than "no such file".
  FILE* f = fopen(dir.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  auto m = NewRuntimeBootTimestamp(dir);
  auto exists = m->Exists();
  // The failure comes back as an error instead of as false.
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().text(), "stat " + dir + "/boot: not a directory");
  EXPECT_EQ(m->Update().text(), "stat " + dir + "/boot: not a directory");
}

}  // namespace
}  // namespace quorix::monitor::runtime
