#include "tests/e2e/invariants.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::e2e {
namespace {

using harness::ScriptRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const base::Time kStart = base::Time::Unix(1700000000, 0);

base::Time at(double seconds) { return kStart.Add(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds))); }

// A run's steps and the records of its scripts, on nodes node1 to node3 (storage clients 101 to
// 103), the times in seconds since its start.
struct run {
  Invariants inv{kStart, {{"node1", "n1", "101"}, {"node2", "n2", "102"}, {"node3", "n3", "103"}}};
  std::vector<ScriptRecord> records;
  int pid = 1000;

  // A script run on the node from `from` to `to` (no end when to < 0: killed).
  void script(const std::string& node, const std::string& name, const std::string& event, const std::string& resource,
              const std::string& client, double from, double to, int status) {
    ScriptRecord r{ScriptRecord::Kind::Start, node, name, event, resource, client, ++pid, at(from), 0};
    records.push_back(r);
    if (to < 0) return;
    r.kind = ScriptRecord::Kind::End;
    r.at = at(to);
    r.status = status;
    records.push_back(r);
  }
  void relocate(const std::string& node, const std::string& resource, double from, double to, int status = 0) {
    script(node, "relocate", "-", resource, "-", from, to, status);
  }
  void revoke(const std::string& by, const std::string& client, double from, double to, int status) {
    script(by, "revoke", "-", "-", client, from, to, status);
  }
  void fence(const std::string& node, const std::string& event, double from, double to, int status) {
    script(node, "fence", event, "-", "-", from, to, status);
  }
  std::vector<std::string> faults() const { return inv.StartedAfterCutOff(records); }
};

// Where a resource may still run when it is relocated elsewhere, and whether that node was cut
// off in between (a leave is no cut-off): each case ends with "relocate" of r1 on node2 at 20 s.
TEST(InvariantsTest, RelocatedOnlyAfterEveryOtherCopyWasCutOff) {
  struct testCase {
    const char* name;
    std::function<void(run&)> before;
    bool broken;  // the relocation on node2 breaks the invariant (naming node3)
  };
  const std::vector<testCase> cases = {
      {"added, then its daemon killed", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.Killed("node3", at(5));
       }, false},
      {"added, then its client revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.revoke("node1", "103", 10, 11, 0);
       }, false},
      {"added, then it fenced itself", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.fence("node3", "FENCE", 10, 11, 0);
       }, false},
      // The master gave the node up and cleanup-broken placed its resources while it still ran.
      {"revoke and fence failed", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         for (double t : {5, 8, 12}) r.revoke("node1", "103", t, t + 0.1, 1);
         r.fence("node3", "FENCE", 10, 11, 1);
       }, true},
      {"unfenced is not fenced", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.fence("node3", "UNFENCE", 10, 11, 0);
       }, true},
      {"another node's client revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.revoke("node1", "101", 10, 11, 0);
       }, true},
      {"cut off before it got the resource", [](run& r) {
         r.inv.Killed("node3", at(1));
         r.inv.Added("r1", "node3", at(2));
       }, true},
      {"a revoke that ended after the relocation began", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.revoke("node1", "103", 19, 21, 0);
       }, true},
      // The second of two relocations, the first not undone: a write of an ended master loop.
      {"relocated there, not cut off", [](run& r) { r.relocate("node3", "r1", 5, 6); }, true},
      {"relocated there, still running, succeeding later", [](run& r) { r.relocate("node3", "r1", 15, 25); }, true},
      {"relocated there, then its daemon killed", [](run& r) {
         r.relocate("node3", "r1", 5, 6);
         r.inv.Killed("node3", at(10));
       }, false},
      {"cut off while the relocation there ran", [](run& r) {
         r.relocate("node3", "r1", 5, 12);
         r.inv.Killed("node3", at(8));
       }, false},
      {"the relocation there failed", [](run& r) { r.relocate("node3", "r1", 5, 6, 1); }, false},
      {"the relocation there was killed", [](run& r) { r.relocate("node3", "r1", 5, -1); }, false},
      {"another resource there", [](run& r) { r.relocate("node3", "r2", 5, 6); }, false},
      {"added here before", [](run& r) { r.inv.Added("r1", "node2", at(1)); }, false},
  };
  for (const auto& c : cases) {
    run r;
    c.before(r);
    r.relocate("node2", "r1", 20, 21);
    const std::vector<std::string> faults = r.faults();
    if (c.broken) {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("resource r1 relocated on node2 (at 20.0 s) while it may still run on node3")))
          << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// A relocation still running counts once its end is recorded.
TEST(InvariantsTest, ARelocationCountsOnceItSucceeded) {
  run r;
  r.relocate("node3", "r1", 5, -1);
  r.relocate("node2", "r1", 20, 21);
  EXPECT_THAT(r.faults(), IsEmpty());
  ScriptRecord end = r.records[0];
  end.kind = ScriptRecord::Kind::End;
  end.at = at(30);
  r.records.push_back(end);
  EXPECT_THAT(r.faults(), SizeIs(1));
}

TEST(InvariantsTest, PlacedOnce) {
  const nlohmann::json state = nlohmann::json::parse(R"({
    "nodes": {
      "n1": {"status": "ok", "resources": {"a": {}, "b": {}, "d": {}}},
      "n2": {"status": "ok", "resources": {"b": {}, "e": {}}}
    },
    "broken": {"d": {}},
    "transition": {"n2": {"n1": {"e": {}, "f": {}}}}
  })");
  const run r;
  EXPECT_THAT(r.inv.PlacedOnce(state, {"a", "b", "c", "d", "e", "f"}),
              ElementsAre("resource c is lost", "resource b is at once node1 and node2",
                          "resource d is at once node1 and broken", "resource e is at once node2 and on its way node1 -> node2"));
  // Ids the run does not know are in one place only as well.
  EXPECT_THAT(r.inv.PlacedOnce(state, {}), SizeIs(3));
}

}  // namespace
}  // namespace quorix::e2e
