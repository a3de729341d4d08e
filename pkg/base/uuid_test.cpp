/*
 * Makes 100 UUIDs and checks that each has the canonical version 4 layout and that no two are the
 * same.
 */
#include "pkg/base/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quorix::base {
namespace {

TEST(NewUUID, RandomVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    // The version digit must be 4 and the variant digit one of 8, 9, a or b.
    EXPECT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorix::base
