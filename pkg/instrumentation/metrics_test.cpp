/*
 * Tests Metrics against a fresh registry per test by serialising it to the Prometheus text format
 * and comparing lines. The checks cover exact help and type lines, samples per family, label
 * escaping, series removal on reset, and counts under concurrent updates. Samples filters one
 * family's sample lines out of the exposition, so checks ignore comments and other families. The
 * last test uses the process-wide functions, whose counts build up across tests in the same
 * process.
 */
#include "pkg/instrumentation/metrics.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace quorix::instrumentation {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Collects every family in the registry and renders them in the text exposition format, one sample
// per line.
std::string Expose(prometheus::Registry& r) { return prometheus::TextSerializer().Serialize(r.Collect()); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Splits on newlines; the exposition's trailing newline yields no extra empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sample lines (no comments) of one family.
std::vector<std::string> Samples(const std::string& text, const std::string& family) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) {
    // A sample line starts with the family name followed by "{" for a labelled series or a space
    // for an unlabelled one. Matching both keeps the name from also matching a longer family name
    // that begins with it.
    if (line.rfind(family + "{", 0) == 0 || line.rfind(family + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

class MetricsTest : public ::testing::Test {
 protected:
  // Declared before m_, so it exists when m_'s constructor registers the families in it.
  prometheus::Registry registry_;
  Metrics m_{registry_};
};

TEST_F(MetricsTest, FreshSetShowsOnlyTheMasterGaugeAtZero) {
  // Only the master gauge has a series at construction; families with no series print no HELP or
  // TYPE lines.
  EXPECT_EQ(Expose(registry_),
            "# HELP quorix_is_master Set to 1 when running in master node, 0 - otherwise.\n"
            "# TYPE quorix_is_master gauge\n"
            "quorix_is_master 0\n");
}

TEST_F(MetricsTest, NamesHelpTextsKindsAndLabels) {
  m_.SetNodeMaster();
  m_.SetNodeOnline("n1");
  m_.IncScriptExecution("/usr/share/quorix/reboot", base::Error());
  m_.IncKVRequests("get", base::Error());
  m_.IncHeartbeatExpirations("7");
  m_.SetLockoutStatus("none");
  m_.SetRegisteredResources({{"vm", 1}});
  m_.SetClusterStateSizeRatio(0.5);
  m_.SetMasterStallSeconds(2.5);
  // IsSupersetOf tolerates lines the list leaves out, such as the lockout samples, and ignores the
  // order of the families.
  EXPECT_THAT(
      Lines(Expose(registry_)),
      IsSupersetOf({
          "# HELP quorix_is_master Set to 1 when running in master node, 0 - otherwise.",
          "# TYPE quorix_is_master gauge",
          "quorix_is_master 1",
          "# HELP quorix_node_online Set to 1 if the node is online (i.e. storage is mounted), 0 - otherwise.",
          "# TYPE quorix_node_online gauge",
          "quorix_node_online{client_node=\"n1\"} 1",
          "# HELP quorix_script_executions_total Total amount of script executions.",
          "# TYPE quorix_script_executions_total counter",
          "quorix_script_executions_total{err=\"ok\",type=\"/usr/share/quorix/reboot\"} 1",
          "# HELP quorix_kvstore_requests_total Total amount of kvstore requests.",
          "# TYPE quorix_kvstore_requests_total counter",
          "quorix_kvstore_requests_total{err=\"ok\",req=\"get\"} 1",
          "# HELP quorix_heartbeat_expirations_total Total amount of heartbeat keys expiration events, seen on "
          "the current node.",
          "# TYPE quorix_heartbeat_expirations_total counter",
          "quorix_heartbeat_expirations_total{client_node=\"7\"} 1",
          "# HELP quorix_lockout_status Current HA cluster lockout status is set to 1, other possible statuses "
          "are set to 0.",
          "# TYPE quorix_lockout_status gauge",
          "# HELP quorix_registered_resources The amount of resources, registered in the HA cluster.",
          "# TYPE quorix_registered_resources gauge",
          "quorix_registered_resources{type=\"vm\"} 1",
          "# HELP quorix_cluster_state_size_ratio Share of the room that requests may use which the stored cluster "
          "state takes: the state with the room kept for crash handling against one store message, or the state "
          "against seven eighths of what its readers decode, whichever is more; at 1 requests are refused.",
          "# TYPE quorix_cluster_state_size_ratio gauge",
          "quorix_cluster_state_size_ratio 0.5",
          "# HELP quorix_master_loop_stall_seconds Seconds since the master loop last made progress (waited for "
          "work, or started); 0 while it waits.",
          "# TYPE quorix_master_loop_stall_seconds gauge",
          "quorix_master_loop_stall_seconds 2.5",
      }));
  // Going back sets the same series to 0 rather than removing them, so one sample of each remains.
  m_.UnsetNodeMaster();
  m_.SetNodeOffline("n1");
  std::string text = Expose(registry_);
  EXPECT_THAT(Samples(text, "quorix_is_master"), UnorderedElementsAre("quorix_is_master 0"));
  EXPECT_THAT(Samples(text, "quorix_node_online"), UnorderedElementsAre("quorix_node_online{client_node=\"n1\"} 0"));
}

TEST_F(MetricsTest, CountersSplitByErrorText) {
  m_.IncScriptExecution("/s/x", base::Error());
  m_.IncScriptExecution("/s/x", base::Error());
  // Two successes and one failure on the same path make two series: err="ok" counting 2 and
  // err="exit status 1" counting 1.
  m_.IncScriptExecution("/s/x", base::NewError("exit status 1"));
  m_.IncKVRequests("put", base::NewError("boom"));
  m_.IncHeartbeatExpirations("7");
  m_.IncHeartbeatExpirations("7");
  std::string text = Expose(registry_);
  EXPECT_THAT(Samples(text, "quorix_script_executions_total"),
              UnorderedElementsAre("quorix_script_executions_total{err=\"ok\",type=\"/s/x\"} 2",
                                   "quorix_script_executions_total{err=\"exit status 1\",type=\"/s/x\"} 1"));
  EXPECT_THAT(Samples(text, "quorix_kvstore_requests_total"),
              UnorderedElementsAre("quorix_kvstore_requests_total{err=\"boom\",req=\"put\"} 1"));
  EXPECT_THAT(Samples(text, "quorix_heartbeat_expirations_total"),
              UnorderedElementsAre("quorix_heartbeat_expirations_total{client_node=\"7\"} 2"));
}

TEST_F(MetricsTest, LockoutStatus) {
  struct Case {
    std::string status;
    int none, soft, hard;
  };
  // Each case sets all three types, the matching one to 1 and the others to 0; "Hard" and "bogus"
  // match none, yet all three series still appear.
  for (const Case& c : std::vector<Case>{{"soft", 0, 1, 0}, {"none", 1, 0, 0}, {"hard", 0, 0, 1},
                                         {"Hard", 0, 0, 0}, {"bogus", 0, 0, 0}}) {
    m_.SetLockoutStatus(c.status);
    EXPECT_THAT(Samples(Expose(registry_), "quorix_lockout_status"),
                UnorderedElementsAre("quorix_lockout_status{status=\"none\"} " + std::to_string(c.none),
                                     "quorix_lockout_status{status=\"soft\"} " + std::to_string(c.soft),
                                     "quorix_lockout_status{status=\"hard\"} " + std::to_string(c.hard)))
        << c.status;
  }
}

TEST_F(MetricsTest, RegisteredResourcesReplaceAllSeriesWithLowerCaseKinds) {
  m_.SetRegisteredResources({{"VM", 3}, {"CT", 2}});
  EXPECT_THAT(Samples(Expose(registry_), "quorix_registered_resources"),
              UnorderedElementsAre("quorix_registered_resources{type=\"vm\"} 3",
                                   "quorix_registered_resources{type=\"ct\"} 2"));
  // Replacing the map with only VM removes the ct series instead of leaving it at 2.
  m_.SetRegisteredResources({{"VM", 1}});
  EXPECT_THAT(Samples(Expose(registry_), "quorix_registered_resources"),
              UnorderedElementsAre("quorix_registered_resources{type=\"vm\"} 1"));
  // Kinds that differ only in case share one series.
  m_.SetRegisteredResources({{"Vm", 4}, {"vM", 5}});
  // Two keys fold to vm; the test checks only the number of samples and the label, not which value
  // wins.
  auto samples = Samples(Expose(registry_), "quorix_registered_resources");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_THAT(samples[0], HasSubstr("{type=\"vm\"}"));
  // An empty map removes every series, and with no series left the family's HELP and TYPE lines go
  // too.
  m_.SetRegisteredResources({});
  EXPECT_THAT(Expose(registry_), Not(HasSubstr("quorix_registered_resources")));
}

TEST_F(MetricsTest, ResetMasterMetricsLeavesNoLockoutOrResourceLine) {
  m_.SetNodeMaster();
  m_.SetLockoutStatus("hard");
  m_.SetRegisteredResources({{"vm", 3}});
  m_.SetClusterStateSizeRatio(0.8);
  m_.SetMasterStallSeconds(40);
  m_.IncScriptExecution("/s/x", base::Error());
  // Reset removes the master-only series but leaves counters such as script executions untouched.
  m_.ResetMasterMetrics();
  std::string text = Expose(registry_);
  EXPECT_THAT(Samples(text, "quorix_is_master"), UnorderedElementsAre("quorix_is_master 0"));
  EXPECT_THAT(text, Not(HasSubstr("lockout_status")));
  EXPECT_THAT(text, Not(HasSubstr("registered_resources")));
  EXPECT_THAT(text, Not(HasSubstr("cluster_state_size_ratio")));
  EXPECT_THAT(text, Not(HasSubstr("master_loop_stall_seconds")));
  EXPECT_THAT(text, HasSubstr("quorix_script_executions_total{err=\"ok\",type=\"/s/x\"} 1"));
  // The families come back when set again.
  m_.SetLockoutStatus("soft");
  // All three lockout series come back, since the reset cleared the cached pointers.
  EXPECT_EQ(Samples(Expose(registry_), "quorix_lockout_status").size(), 3u);
  m_.SetClusterStateSizeRatio(0.25);
  EXPECT_THAT(Samples(Expose(registry_), "quorix_cluster_state_size_ratio"),
              UnorderedElementsAre("quorix_cluster_state_size_ratio 0.25"));
}

TEST_F(MetricsTest, LabelValuesAreEscaped) {
  // Label values with quotes, backslashes and newlines must come out escaped by the serializer.
  m_.IncScriptExecution("/s/a \"b\"", base::NewError("line1\nline2 \\ end"));
  EXPECT_THAT(Samples(Expose(registry_), "quorix_script_executions_total"),
              UnorderedElementsAre(
                  "quorix_script_executions_total{err=\"line1\\nline2 \\\\ end\",type=\"/s/a \\\"b\\\"\"} 1"));
}

// Updates from several tasks while the registry is collected: every collection sees a
// consistent family and the counters add up.
TEST_F(MetricsTest, ConcurrentUpdatesAndCollections) {
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Three writer threads each run 200 rounds. On every 50th round (i = 0, 50, 100, 150) a thread
  // also resets, racing the other threads' setters, which mu_ serialises.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        m_.IncKVRequests("get", base::Error());
        m_.SetRegisteredResources({{"vm", static_cast<uint64_t>(i)}, {"CT", static_cast<uint64_t>(t)}});
        m_.SetLockoutStatus(i % 2 ? "soft" : "hard");
        if (i % 50 == 0) m_.ResetMasterMetrics();
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    // While the writers run, every resource sample seen must be one of the two lower-cased kinds;
    // "CT" shows up as ct.
    for (const auto& line : Samples(Expose(registry_), "quorix_registered_resources")) {
      EXPECT_TRUE(line.rfind("quorix_registered_resources{type=\"vm\"}", 0) == 0 ||
                  line.rfind("quorix_registered_resources{type=\"ct\"}", 0) == 0)
          << line;
    }
  }
  for (auto& t : threads) t.join();
  // After the join, 3 threads × 200 increments give 600, since ResetMasterMetrics does not touch
  // the kvstore counters.
  EXPECT_THAT(Samples(Expose(registry_), "quorix_kvstore_requests_total"),
              UnorderedElementsAre("quorix_kvstore_requests_total{err=\"ok\",req=\"get\"} 600"));
}

TEST(GlobalMetricsTest, ProcessRegistryHoldsTheProcessMetrics) {
  // Registry() hands out the same shared registry on every call, already holding the process
  // metrics.
  auto registry = Registry();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry, Registry());
  IncKVRequests("watch", base::Error());
  // The count is process-wide, so the expected 1 relies on this being the only watch request
  // counted in the process.
  EXPECT_THAT(Expose(*registry), HasSubstr("quorix_kvstore_requests_total{err=\"ok\",req=\"watch\"} 1"));
  // The master gauge is present whatever its value, since it was created along with the process
  // metrics.
  EXPECT_THAT(Expose(*registry), HasSubstr("quorix_is_master "));
}

}  // namespace
}  // namespace quorix::instrumentation
