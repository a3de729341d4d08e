/*
 * Tests that the configuration record writes optional members whenever set and counters only when
 * not zero, reads back what it writes, accepts keys in any letter case, and reports a precise
 * error for a negative count.
 */
#include "pkg/quorix/proto/global_config.h"

#include <gtest/gtest.h>

#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::proto {
namespace {

TEST(GlobalConfigTest, WritesOptionalMembersWhenSetAndCountersWhenNotZero) {
  GlobalConfig c;
  // A default record writes only capabilities, as null because the list is absent; unset optionals
  // and zero counters are left out.
  EXPECT_EQ(ToJSON(c), R"({"capabilities":null})");
  // A lockout threshold of 0 is a value of its own, written like any other.
  c.LockoutThreshold = 0;
  EXPECT_EQ(ToJSON(c), R"({"capabilities":null,"lockout_threshold":0})");
  c.Capabilities = Capabilities{"basic", "gc:rsp", "pr"};
  c.LockoutThreshold = 3;
  // Zero, empty text and false in optional members are still written, each in member order after
  // the threshold.
  c.ResourceSyncPeriod = 0;
  c.ProblemReportServerURL = "";
  c.CollectProblemReportOnNodeCrash = false;
  c.ProblemReportLocalStoreSizeLimit = 0;
  EXPECT_EQ(
      ToJSON(c),
      R"({"capabilities":["basic","gc:rsp","pr"],"lockout_threshold":3,"resource_sync_period":0,)"
      R"("problem_report_server_url":"","collect_problem_report_on_node_crash":false,)"
      R"("problem_report_local_store_size_limit":0})");
}

TEST(GlobalConfigTest, ReadsWhatItWritesAndAnyLetterCase) {
  GlobalConfig c;
  c.Capabilities = Capabilities{"basic"};
  c.SoftLockoutPeriod = 60;
  c.WatchdogTimeout = 10;
  c.ProblemReportServerURL = "https://x/quorix?a<b";
  c.ProblemReportLocalStoreSizeLimit = 4294967295u;
  GlobalConfig back;
  ASSERT_FALSE(DecodeJSON(base::json::ParseDocument(ToJSON(c))->root(), back));
  EXPECT_EQ(back, c);

  GlobalConfig upper;
  // An upper-case key still fills its member, and the unknown "other" is ignored.
  ASSERT_FALSE(DecodeJSON(base::json::ParseDocument(R"({"WATCHDOG_TIMEOUT":7,"other":1})")->root(), upper));
  EXPECT_EQ(upper.WatchdogTimeout, 7u);

  GlobalConfig bad;
  // The error text names the record, the member and the target type.
  EXPECT_EQ(
      DecodeJSON(base::json::ParseDocument(R"({"lockout_threshold":-1})")->root(), bad).text(),
      "json: cannot unmarshal number -1 into field GlobalConfig.lockout_threshold of type uint64");
}

}  // namespace
}  // namespace quorix::proto
