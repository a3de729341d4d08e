/*
 * Checks the hex text of node ids at both ends of the 64-bit range, loading a host id from a test
 * file tree, and the order of the two cluster id halves.
 */
#include "kestrand-core/tqs/tqs_io/types/types.h"

#include <gtest/gtest.h>

#include "platform/fendrake/test_support.h"

namespace quorix::tqs_io::types {
namespace {

namespace ft = platform::fendrake::testing;

TEST(TqsNodeId, String) {
  struct Case {
    uint64_t id;
    const char* text;
  };
  const Case cases[] = {
      {0, "0000000000000000"},
      {26, "000000000000001a"},
      {0xdeadbeef00000001, "deadbeef00000001"},
      {~uint64_t{0}, "ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeId{c.id}.String(), c.text);
}

TEST(TqsNodeId, LoadHostId) {
  // Sets up the test root so the default path /etc/fendrake/host_id resolves to a file the test
  // writes.
  ft::TestRoot();
  ft::WriteHostId(0x1a);
  NodeId id;
  ASSERT_TRUE(id.LoadHostId());
  EXPECT_EQ(id.value, 0x1au);
  EXPECT_EQ(id.String(), "000000000000001a");

  ft::WriteFile("/etc/fendrake/host_id", "not a host id\n");
  NodeId bad{7};
  // A file the library cannot parse makes LoadHostId fail and leaves the value at 7.
  EXPECT_FALSE(bad.LoadHostId());
  EXPECT_EQ(bad.value, 7u);
  // A missing file fails the same way.
  EXPECT_FALSE(bad.LoadHostId("/etc/fendrake/no_such_file"));
}

TEST(TqsClusterId, InitKeepsOrder) {
  ClusterId c;
  c.Init(1, 2);
  EXPECT_EQ(c.Val[0], 1u);
  EXPECT_EQ(c.Val[1], 2u);
}

}  // namespace
}  // namespace quorix::tqs_io::types
