/*
 * Tests the role derivation and the monitor task against fake key-value clients. A table test
 * feeds LocalMemberStatus member lists for node "a". The monitor tests push snapshots through a
 * fake client, take events with RecvWithin and inspect the captured log records. They check one
 * record per reported change, the shape and key order of WriteJSON, and which warning and error
 * lines a watch failure leaves. Watch failures come from MembersClient's error queue and its
 * queued results for the next watches.
 */
#include "pkg/quorix/monitor/local_storage_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/monitor/runtime/testing.h"

namespace quorix::monitor {
namespace {

using keyvalue::Member;
using keyvalue::MemberStatusDown;
using keyvalue::MemberStatusFollower;
using keyvalue::MemberStatusLeader;
using runtime::testing::RecvWithin;

using runtime::testing::kBg;

Member Mem(const std::string& node, keyvalue::MemberStatus st, std::vector<std::string> endpoints) {
  // Member is built positionally: endpoints, status, node id.
  return Member{std::move(endpoints), st, node};
}

// Each case names the role that node "a" should get from its member list.
TEST(LocalMemberStatusTest, FirstLeaderOfTheNodeElseItsLastMember) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    LocalMemberEvent want;
  } cases[] = {
      {"no member of the node", {Mem("b", MemberStatusLeader, {"eb"})}, {}},
      {"no members at all", {}, {}},
      {"follower", {Mem("b", MemberStatusLeader, {"eb"}), Mem("a", MemberStatusFollower, {"ea"})},
       {MemberStatusFollower, ""}},
      {"leader takes its first endpoint", {Mem("a", MemberStatusLeader, {"e1", "e2"})},
       {MemberStatusLeader, "e1"}},
      {"follower then leader", {Mem("a", MemberStatusFollower, {"e1"}), Mem("a", MemberStatusLeader, {"e2"})},
       {MemberStatusLeader, "e2"}},
      {"leader then follower", {Mem("a", MemberStatusLeader, {"e1"}), Mem("a", MemberStatusFollower, {"e2"})},
       {MemberStatusLeader, "e1"}},
      {"twice follower", {Mem("a", MemberStatusFollower, {"e1"}), Mem("a", MemberStatusFollower, {"e2"})},
       {MemberStatusFollower, ""}},
      {"leader without endpoint", {Mem("a", MemberStatusLeader, {})}, {MemberStatusLeader, ""}},
  };
  for (const auto& c : cases) {
    // LocalMemberStatus reads only Members, so the first field of MemberEvent is arbitrary here.
    EXPECT_EQ(LocalMemberStatus(keyvalue::MemberEvent{1, c.members}, "a"), c.want) << c.name;
  }
}

TEST(LocalStorageMonitorTest, ReportsOnlyChangesOfTheLocalRole) {
  auto client = keyvalue::fake::NewClient();
  client->SetNode("a", "10.0.0.1");
  logging::CaptureLogs logs;
  auto m = NewStorageMonitor(client);
  // A successful Start returns an empty error, which tests false.
  ASSERT_FALSE(m->Start(kBg));

  // The first snapshot has no member of this node: "down" is where the monitor starts, so
  // nothing is reported. Nor is a snapshot that gives the same role again.
  client->SetMembers({Mem("b", MemberStatusLeader, {"eb"})});
  // The preceding snapshot gives (down, ""), equal to the starting value, so the first event
  // received is the follower from this snapshot.
  client->SetMembers({Mem("b", MemberStatusLeader, {"eb"}), Mem("a", MemberStatusFollower, {"ea"})});
  EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusFollower, ""}));
  // Still follower for "a" (the endpoint does not count for followers), so nothing is sent; the
  // next receive gets the leader from the following snapshot.
  client->SetMembers({Mem("b", MemberStatusLeader, {"eb2"}), Mem("a", MemberStatusFollower, {"ea2"})});
  client->SetMembers({Mem("b", MemberStatusFollower, {"eb"}), Mem("a", MemberStatusLeader, {"ea"})});
  EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusLeader, "ea"}));
  // Same leader role with a new endpoint counts as a change.
  client->SetMembers({Mem("a", MemberStatusLeader, {"ea2"})});
  EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusLeader, "ea2"}));
  // With no member of "a" the role falls back to (down, ""), which is reported because the last
  // report was leader.
  client->SetMembers({Mem("b", MemberStatusLeader, {"eb"})});
  EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusDown, ""}));

  // Stop waits for the task, so every record is logged before the records are read.
  m->Stop();
  std::vector<nlohmann::json> received;
  for (const auto& r : logs.Records()) {
    if (r.value("msg", "") == "received event") received.push_back(r["member_event"]);
  }
  // The four changes are follower, leader ea, leader ea2 and down; the second record is the leader
  // with endpoint ea.
  ASSERT_EQ(received.size(), 4u) << "one record per reported change";
  EXPECT_EQ(received[1], (nlohmann::json{{"Status", 2}, {"Endpoint", "ea"}}));
  bool ordered = false;
  // The raw line is searched so that the order of keys written by WriteJSON, Status before
  // Endpoint, is checked.
  for (const auto& line : logs.Lines()) {
    ordered |= line.find(R"("member_event":{"Status":2,"Endpoint":"ea"})") != std::string::npos;
  }
  EXPECT_TRUE(ordered) << "the record's members in their own order";
  EXPECT_TRUE(logs.WaitForMsg("stop"));
}

TEST(LocalStorageMonitorTest, WatchFailures) {
  const base::Error failed = base::NewError("watch failed");
  const base::Error restart = base::NewError("no connection");
  struct Case {
    const char* name;
    // A non-empty reported marks cases where the task ends; restarted tells whether a second
    // watcher is made.
    base::Error watchErr;       // of the watcher's error queue
    base::Error restartErr;     // of the restart, if one is made
    base::Error reported;       // on the monitor's error queue; none: it goes on
    bool restarted;
  } cases[] = {
      {"recovers with a new watcher", failed, {}, {}, true},
      {"restart fails", failed, restart, restart, true},
      {"cancelled context is not retried", base::Canceled(), {}, base::Canceled(), false},
      {"expired deadline is not retried", base::DeadlineExceeded(), {}, base::DeadlineExceeded(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<runtime::testing::MembersClient>();
    client->SetNode("a", "");
    // The first queued result is empty so the watch opened by Start succeeds; the second applies
    // to the restart.
    if (c.restartErr) client->FailNextWatches({base::Error(), c.restartErr});
    logging::CaptureLogs logs;
    auto m = NewStorageMonitor(client);
    ASSERT_FALSE(m->Start(kBg));
    // Injects the error into the watcher opened by Start.
    client->memberErrors.Send(c.watchErr);
    // The failed watcher is closed in every case, whether it is replaced or the task ends.
    EXPECT_TRUE(RecvWithin(client->memberWatchersClosed)) << "the failed watcher is closed";
    if (c.reported) {
      // Context errors are reported unchanged, and a failed restart reports the restart's error
      // rather than the watch error.
      EXPECT_TRUE(RecvWithin(m->Error()).value_or(base::Error()).Is(c.reported));
      EXPECT_TRUE(logs.WaitForMsg("stop")) << "the task ends";
    } else {
      // The new watcher goes on reporting.
      client->SetMembers({Mem("a", MemberStatusLeader, {"e"})});
      EXPECT_EQ(RecvWithin(m->Chan()), (LocalMemberEvent{MemberStatusLeader, "e"}));
    }
    m->Stop();
    // A restart that fails to watch still counts, since the watcher is created before Watch is
    // called.
    EXPECT_EQ(client->MemberWatchersMade(), c.restarted ? 2 : 1);
    int warned = 0, failedRestart = 0;
    for (const auto& r : logs.Records()) {
      if (r.value("msg", "") == "restarting members watcher to recover from error") {
        ++warned;
        EXPECT_EQ(r["level"], "warning");
        EXPECT_EQ(r["error"], c.watchErr.text());
      }
      if (r.value("msg", "") == "failed to restart members watcher") {
        ++failedRestart;
        EXPECT_EQ(r["error"], c.restartErr.text());
      }
    }
    // Context errors leave neither the restart warning nor the restart error record.
    EXPECT_EQ(warned, c.restarted ? 1 : 0);
    EXPECT_EQ(failedRestart, c.restartErr ? 1 : 0);
  }
}

TEST(LocalStorageMonitorTest, StartFailureAndAbsentMonitor) {
  auto client = std::make_shared<runtime::testing::MembersClient>();
  client->FailNextWatches({base::NewError("refused")});
  auto m = NewStorageMonitor(client);
  // Start hands back the watch error unchanged and leaves no task; Stop afterwards must still
  // return.
  EXPECT_EQ(m->Start(kBg).text(), "refused");
  m->Stop();
  // The free functions take a null monitor and must give queues that are null rather than
  // dereference it.
  EXPECT_TRUE(Chan(static_cast<const LocalStorageMonitor*>(nullptr)).IsNull());
  EXPECT_TRUE(Error(static_cast<const LocalStorageMonitor*>(nullptr)).IsNull());
}

}  // namespace
}  // namespace quorix::monitor
