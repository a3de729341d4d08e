// The reboot and problem-report requests of a released node, by the capabilities of the node and
// of the master and by whether reports are collected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/quorix/monitor/crash-orders/report_request.h"
#include "pkg/quorix/monitor/master/master_fixture_test.h"
#include "pkg/quorix/prformat/prformat.h"

namespace quorix::monitor::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT

using MasterRebootTest = MasterFixture;

// Collects each group's GlobPattern in the groups' order, so that ElementsAre below also checks
// the order of the groups.
std::vector<std::string> globs(const std::vector<proto::FileGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.GlobPattern);
  return out;
}

// The log globs expected in problem-report groups; kMDS appears only when the master itself
// crashed or in the master's own request.
const std::string kMount = "/var/log/fendrake/alpha/fendrake-mount.*";
const std::string kMDS = "/var/log/fendrake/alpha/mds-*/mds.log.*";
const std::string kMessages = "/var/log/messages*";
const std::string kCLI = "/var/log/quorix/quorix.log*";
const std::string kMonitor = "/var/log/quorix/quorix-monitor.log*";

TEST_F(MasterRebootTest, ItemMatrix) {
  struct Case {
    std::string name;
    std::string crashed;       // the crashed node
    std::string nodeCaps;      // its "node-capabilities" ("-": not registered, "": no annotation)
    std::string masterCaps;    // the master's
    bool collect;
    std::string nodeType;      // type of the crashed node's message
    bool nodeReport;           // it carries a problem report
    bool masterRequest;        // the master gets its own request
    int total;
  };
  // total is the expected "total_reports" annotation: 2 when both the node and the master get a
  // report request, 1 when only one does; it is not checked when neither does.
  const Case cases[] = {
      {"node and master with pr", kNodeB, kPRCaps, kPRCaps, true, "reboot_request", true, true, 2},
      {"collection off", kNodeB, kPRCaps, kPRCaps, false, "reboot_request", false, false, 0},
      {"node without annotation", kNodeB, "", kPRCaps, true, "execute_request", false, true, 1},
      {"node without pr", kNodeB, "basic", kPRCaps, true, "execute_request", false, true, 1},
      {"node not registered", "00000000000000f6", "-", kPRCaps, true, "execute_request", false, true, 1},
      {"master without pr", kNodeB, kPRCaps, "basic", true, "reboot_request", true, false, 1},
      {"master is the crashed node", kMaster, kPRCaps, kPRCaps, true, "reboot_request", true, false, 1},
  };
  // The 500000000 ns fraction is what gives the ".5" seconds in the expected "event_timestamp"
  // text.
  const base::Time t = base::Time::Unix(1767268800, 500000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ClusterState s = proto::NewClusterState();
    s.Nodes[kMaster] = node("10.0.0.1", c.masterCaps);
    // A "-" leaves the crashed node out of Nodes, so it is unregistered and its NODE_ADDRESS in
    // the expected environment is empty.
    if (c.nodeCaps != "-") s.Nodes[c.crashed] = node("10.0.0.2", c.nodeCaps);
    store(s);
    conf.SetQuietly(config::global::ParamCollectProblemReportOnNodeCrash, config::global::Value::OfBool(c.collect));
    // Loaded after store and the config change, so the loop works from this case's state and
    // setting.
    auto l = loaded();
    auto items = l->prepareRebootRequest(c.crashed, t);
    ASSERT_TRUE(items.has_value());
    // The crashed node's inbox item always comes first; a second item exists only when the master
    // gets its own request.
    ASSERT_EQ(items->size(), c.masterRequest ? 2u : 1u);

    const keyvalue::KeyValue& first = items->at(0);
    // rfind with position 0 is a starts-with test: the key lies under the crashed node's inbox.
    EXPECT_EQ(first.Key.rfind(kvclient::KeyGen{c.crashed}.InboxKey() + "/", 0), 0u);
    EXPECT_EQ(first.Generation, 0u);
    proto::InboxMessage m = decode<proto::InboxMessage>(first);
    EXPECT_EQ(m.Type, c.nodeType);
    EXPECT_TRUE(m.Validate().ok());
    // When the master is the crashed node, its one reboot request also carries the MDS glob and
    // four actions, and no separate master request is made.
    const bool isMaster = c.crashed == kMaster;
    const std::string address = c.nodeCaps == "-" ? "" : "10.0.0.2";
    const std::vector<std::string> env = {"CLUSTER_NAME=alpha", "NODE_ADDRESS=" + address};
    // A node that cannot take a report gets a plain execute request of the "reboot" script;
    // otherwise the execute part sits inside the reboot request.
    if (c.nodeType == "execute_request") {
      EXPECT_EQ(m.Data.ExecuteRequest->WellKnownName, "reboot");
      EXPECT_EQ(m.Data.ExecuteRequest->Environment, env);
      EXPECT_FALSE(m.Data.RebootRequest.has_value());
    } else {
      EXPECT_EQ(m.Data.RebootRequest->Execute->Environment, env);
      EXPECT_EQ(m.Data.RebootRequest->ProblemReport.has_value(), c.nodeReport);
      EXPECT_FALSE(m.Data.ExecuteRequest.has_value());
    }
    // For an unregistered node or one without the annotation, the message carries no capabilities
    // at all.
    if (c.nodeCaps == "-" || c.nodeCaps.empty()) {
      EXPECT_TRUE(m.Capabilities.IsAbsent());
    }
    // The report fields are the same for every case that carries one; only the groups and actions
    // depend on whether the master crashed.
    if (c.nodeReport) {
      const proto::ProblemReportRequest& pr = *m.Data.RebootRequest->ProblemReport;
      EXPECT_EQ(pr.Annotations.at("total_reports").text, std::to_string(c.total));
      EXPECT_EQ(pr.Annotations.at("event_timestamp").text, R"("2026-01-01T12:00:00.5Z")");
      EXPECT_EQ(pr.Annotations.at("crashed_node_id").text, base::json::EncodeString(c.crashed));
      EXPECT_EQ(pr.Annotations.at("format_version").text, R"("v1")");
      EXPECT_EQ(pr.Files, prformat::CommonFiles());
      if (isMaster) {
        EXPECT_THAT(globs(pr.Groups), ElementsAre(kMount, kMessages, kCLI, kMonitor, kMDS));
        EXPECT_EQ(pr.Actions.size(), 4u);
      } else {
        EXPECT_THAT(globs(pr.Groups), ElementsAre(kMount, kMessages, kCLI, kMonitor));
        EXPECT_THAT(pr.Actions, IsEmpty());
      }
    }
    // The master's own request is stamped with the current capabilities, not with its registered
    // ones, and lists the MDS glob first.
    if (c.masterRequest) {
      const keyvalue::KeyValue& second = items->at(1);
      EXPECT_EQ(second.Key.rfind(kvclient::KeyGen{kMaster}.InboxKey() + "/", 0), 0u);
      proto::InboxMessage own = decode<proto::InboxMessage>(second);
      EXPECT_EQ(own.Type, "problem_report_request");
      EXPECT_EQ(own.Capabilities, proto::CurrentCapabilities());
      const proto::ProblemReportRequest& pr = *own.Data.ProblemReportRequest;
      EXPECT_EQ(pr.Annotations.at("total_reports").text, std::to_string(c.total));
      EXPECT_EQ(pr.Annotations.at("crashed_node_id").text, base::json::EncodeString(c.crashed));
      EXPECT_EQ(pr.Files, prformat::CommonFiles());
      EXPECT_THAT(globs(pr.Groups), ElementsAre(kMDS, kMessages, kCLI, kMonitor));
      // Only the first two of the four actions are checked by content.
      ASSERT_EQ(pr.Actions.size(), 4u);
      EXPECT_EQ(pr.Actions[1].Content, "#!/bin/bash\n/usr/bin/fendrake --cluster alpha stat --xml");
      EXPECT_EQ(pr.Actions[0].Content,
                "#!/bin/bash\n/usr/sbin/quorix kvtool get --decode --json --prefix /ha/ --ignore-errors");
    }
  }
}

}  // namespace
}  // namespace quorix::monitor::master
