/*
 * Tests resource id splitting (upper-casing, a trailing dash, non-ASCII text, missing dashes) and
 * the per-kind summary over several nodes.
 */
#include "pkg/quorix/proto/resource_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::proto {
namespace {

TEST(SplitResourceIdTest, Cases) {
  struct Case {
    const char* id;
    const char* kind;
    const char* rest;
  } cases[] = {
      {"vm-1-a", "VM", "1-a"},
      {"ct-101", "CT", "101"},
      {"-x", "", "x"},
      {"abc", "", ""},
      {"", "", ""},
      {"vm-", "VM", ""},
      {"Vm-ä-1", "VM", "ä-1"},
  };
  for (const auto& c : cases) {
    auto [kind, rest] = SplitResourceId(c.id);
    EXPECT_EQ(kind, c.kind) << c.id;
    EXPECT_EQ(rest, c.rest) << c.id;
  }
}

TEST(GetTotalResourcesSummaryTest, CountsRegisteredResourcesWithAKind) {
  std::map<std::string, ClusterNode> nodes;
  // "plain" and "-7" have no kind and are skipped. "VM-3" is counted with the lower-case "vm" ids,
  // so VM counts 3 and CT counts 2.
  nodes["n1"].Resources = {{"vm-1", {}}, {"vm-2", {}}, {"ct-1", {}}, {"plain", {}}};
  nodes["n2"].Resources = {{"VM-3", {}}, {"-7", {}}, {"ct-2-x", {}}};
  nodes["n3"];  // no resources
  EXPECT_THAT(GetTotalResourcesSummary(nodes),
              ::testing::ElementsAre(::testing::Pair("CT", 2u), ::testing::Pair("VM", 3u)));
  // An empty node map gives an empty summary.
  EXPECT_TRUE(GetTotalResourcesSummary({}).empty());
}

}  // namespace
}  // namespace quorix::proto
