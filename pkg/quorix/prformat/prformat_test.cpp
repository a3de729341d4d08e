/*
 * Checks that the problem-report format version is "v1" and that the common crash-report files are
 * exactly these two paths, in this order.
 */
#include "pkg/quorix/prformat/prformat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::prformat {
namespace {

TEST(PRFormat, VersionAndCommonFiles) {
  EXPECT_EQ(CurrentFormatVersion, "v1");
  EXPECT_THAT(CommonFiles(), ::testing::ElementsAre("/etc/quorix/quorix.json", "/etc/ovk-release"));
}

}  // namespace
}  // namespace quorix::prformat
