/*
 * Checks the crash-order builders against exact expected text. Action scripts and shell words are
 * compared byte for byte. The reboot request is compared as serialized JSON. Annotations are
 * compared as an assembled JSON object. File groups are checked field by field: glob, policy kind,
 * count, timestamp, window and parser.
 */
#include "pkg/quorix/monitor/crash-orders/report_request.h"

#include <gtest/gtest.h>

#include "pkg/base/json_writer.h"

namespace quorix::monitor::crash_orders {
namespace {

// Works for any record with a WriteJSON(Writer&) member, so expectations pin the exact JSON text,
// including field order.
std::string jsonOf(const auto& record) {
  base::json::Writer w;
  record.WriteJSON(w);
  return w.Take();
}

TEST(ReportRequestTest, ActionScriptsByteForByte) {
  struct Case {
    std::string cluster;
    std::vector<std::string> contents;
  };
  const std::string kv = "#!/bin/bash\n/usr/sbin/quorix kvtool get --decode --json --prefix /ha/ --ignore-errors";
  // A plain name passes through unchanged. A name holding a space, ';', '$(...)' and a quote
  // becomes one single-quoted word, with the quote written '\''. An empty name becomes ''.
  Case cases[] = {
      {"prod-1.a_b",
       {kv, "#!/bin/bash\n/usr/bin/fendrake --cluster prod-1.a_b stat --xml",
        "#!/bin/bash\n/usr/bin/fendrake --cluster prod-1.a_b get-event --both-time --xml",
        "#!/bin/bash\n/usr/bin/fendrake --cluster prod-1.a_b get-config"}},
      // Anything else is one shell word, whatever it holds.
      {"a b;$(reboot)'x",
       {kv, "#!/bin/bash\n/usr/bin/fendrake --cluster 'a b;$(reboot)'\\''x' stat --xml",
        "#!/bin/bash\n/usr/bin/fendrake --cluster 'a b;$(reboot)'\\''x' get-event --both-time --xml",
        "#!/bin/bash\n/usr/bin/fendrake --cluster 'a b;$(reboot)'\\''x' get-config"}},
      {"", {kv, "#!/bin/bash\n/usr/bin/fendrake --cluster '' stat --xml",
            "#!/bin/bash\n/usr/bin/fendrake --cluster '' get-event --both-time --xml",
            "#!/bin/bash\n/usr/bin/fendrake --cluster '' get-config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    std::vector<proto::PRAction> actions = masterActions(c.cluster);
    ASSERT_EQ(actions.size(), 4u);
    // Output names are compared with literals rather than the header constants, so changing a
    // constant's value fails this test.
    const char* names[] = {".report/quorix-kvtool-get-ha-keys.json", ".report/fendrake-stat.xml",
                           ".report/fendrake-get-event.xml", ".report/fendrake-get-config"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(actions[i].OutputName, names[i]);
      EXPECT_EQ(actions[i].Content, c.contents[i]);
    }
  }
}

TEST(ReportRequestTest, ShellWord) {
  struct Case {
    std::string in, out;
  };
  // Non-ASCII bytes and a newline are wrapped in quotes unchanged, not escaped; only the single
  // quote gets the '\'' form.
  Case cases[] = {
      {"abcXYZ019._-", "abcXYZ019._-"}, {"", "''"},         {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},           {"x/y", "'x/y'"},   {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"a\nb", "'a\nb'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shellWord(c.in), c.out) << c.in;
}

TEST(ReportRequestTest, RebootActionAndAnnotations) {
  EXPECT_EQ(jsonOf(newRebootAction("c1", "10.0.0.7")),
            R"({"well_known_name":"reboot","environment":["CLUSTER_NAME=c1","NODE_ADDRESS=10.0.0.7"]})");
  // An empty node address still produces the variable, with an empty value.
  EXPECT_EQ(jsonOf(newRebootAction("c1", "")),
            R"({"well_known_name":"reboot","environment":["CLUSTER_NAME=c1","NODE_ADDRESS="]})");

  struct Case {
    base::Time t;
    std::string stamp;
  };
  const int64_t noon = 1767268800;  // 2026-01-01T12:00:00Z
  // The fraction drops trailing zeros (500000000 ns prints as .5) and is omitted when zero. A +3 h
  // offset prints the wall time shifted by three hours, with all nine digits and a +03:00 suffix.
  Case cases[] = {
      {base::Time::Unix(noon, 500000000), "2026-01-01T12:00:00.5Z"},
      {base::Time::Unix(noon, 0), "2026-01-01T12:00:00Z"},
      {base::Time::Unix(noon, 123456789, 3 * 3600), "2026-01-01T15:00:00.123456789+03:00"},
  };
  for (const Case& c : cases) {
    base::json::Writer w;
    w.BeginObject();
    // Raw copies each value's text into the output unchanged. Keys appear alphabetically because
    // the returned std::map iterates in key order, which fixes the expected key order.
    for (const auto& [k, v] : newReportAnnotations(c.t, 2, "00000000000000aa")) w.Key(k).Raw(v.text);
    w.EndObject();
    // total_reports appears unquoted, and format_version is expected to be "v1".
    EXPECT_EQ(w.Take(), R"({"crashed_node_id":"00000000000000aa","event_timestamp":")" + c.stamp +
                            R"(","format_version":"v1","total_reports":2})");
  }
}

TEST(ReportRequestTest, Groups) {
  const base::Time t = base::Time::Unix(1767268800, 0);
  std::vector<proto::FileGroup> common = commonGroups();
  ASSERT_EQ(common.size(), 3u);
  const char* globs[] = {"/var/log/messages*", "/var/log/quorix/quorix.log*", "/var/log/quorix/quorix-monitor.log*"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(common[i].GlobPattern, globs[i]);
    // Common groups carry only a LatestFilename policy with a count of 2, never an ExactContent
    // policy.
    ASSERT_TRUE(common[i].Policy && common[i].Policy->LatestFilename);
    EXPECT_EQ(common[i].Policy->LatestFilename->Count, 2u);
    EXPECT_FALSE(common[i].Policy->ExactContent);
  }

  std::vector<proto::FileGroup> node = nodeGroups("c1", t);
  std::vector<proto::FileGroup> master = masterGroups("c1", t);
  ASSERT_EQ(node.size(), 1u);
  ASSERT_EQ(master.size(), 1u);
  EXPECT_EQ(node[0].GlobPattern, "/var/log/fendrake/c1/fendrake-mount.*");
  EXPECT_EQ(master[0].GlobPattern, "/var/log/fendrake/c1/mds-*/mds.log.*");
  // Both groups use ExactContent anchored at t, with a 600 s lookback and the plain timestamp
  // parser.
  for (const proto::FileGroup* g : {&node[0], &master[0]}) {
    ASSERT_TRUE(g->Policy && g->Policy->ExactContent);
    EXPECT_TRUE(g->Policy->ExactContent->Timestamp.Equal(t));
    EXPECT_EQ(g->Policy->ExactContent->Before, 600 * base::Second);
    ASSERT_TRUE(g->Policy->ExactContent->TimestampParser);
    EXPECT_TRUE(g->Policy->ExactContent->TimestampParser->Plain);
  }
}

}  // namespace
}  // namespace quorix::monitor::crash_orders
