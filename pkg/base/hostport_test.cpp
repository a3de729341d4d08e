/*
 * Table tests of SplitHostPort's accepted forms and its exact error texts, and a round trip
 * showing that JoinHostPort's brackets come off again.
 */
#include "pkg/base/hostport.h"

#include <gtest/gtest.h>

namespace quorix::base {
namespace {

TEST(SplitHostPort, Splits) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:80", "localhost", "80"},
      {"127.0.0.1:9601", "127.0.0.1", "9601"},
      {":9601", "", "9601"},
      {"host:", "host", ""},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80"},
      {"[]:80", "", "80"},
      {"[host]:http", "host", "http"},
  };
  // ASSERT stops at the first refused input, printing it with its error text.
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

// "[a]b]:80" reads as a missing port: the first ']' at 2 is not before the last colon and 'b'
// follows it. In "::1:80" the unbracketed host "::1" holds colons.
TEST(SplitHostPort, RefusesWithGoTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x", "address x: missing port in address"},
      {"", "address : missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"[a]b]:80", "address [a]b]:80: missing port in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Only a host containing a colon gets brackets; an empty host gives a bare ":port".
TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("localhost", "80"), "localhost:80");
  EXPECT_EQ(JoinHostPort("", "9601"), ":9601");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  // The zoned host holds colons, so it is joined as "[fe80::1%lo]:443" and splits back unchanged.
  auto back = SplitHostPort(JoinHostPort("fe80::1%lo", "443"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, "fe80::1%lo");
  EXPECT_EQ(back->second, "443");
}

}  // namespace
}  // namespace quorix::base
