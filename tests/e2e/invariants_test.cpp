#include "tests/e2e/invariants.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::e2e {
namespace {

using harness::ScriptRecord;
using ::testing::AllOf;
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
      // A node runs with its current storage client: after a new one (its storage mounted anew),
      // a revoke of the old client cuts nothing off, and a revoke of the new one cuts off what it
      // got before.
      {"a new client, then the old one revoked", [](run& r) {
         r.inv.NewClient("node3", "203", at(3));
         r.relocate("node3", "r1", 5, 6);
         r.revoke("node1", "103", 10, 11, 0);
       }, true},
      {"added, a new client, then the old one revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.NewClient("node3", "203", at(3));
         r.revoke("node1", "103", 10, 11, 0);
       }, true},
      {"added, a new client, then it revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.NewClient("node3", "203", at(3));
         r.revoke("node1", "203", 10, 11, 0);
       }, false},
      {"added, revoked, then a new client", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.revoke("node1", "103", 10, 11, 0);
         r.inv.NewClient("node3", "203", at(15));
       }, false},
      {"a new client while the old one's revoke ran", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.revoke("node1", "103", 10, 12, 0);
         r.inv.NewClient("node3", "203", at(11));
       }, true},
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

// The bound of failing over in the cases below.
constexpr base::Duration kBound = 10 * base::Second;

// A sample of the state in which node3 is registered with the status, holding r1 or not (and r2
// on its way to it, when `coming`), with the stored lockout; node2 is "ok" with nothing.
nlohmann::json sample(const std::string& status, bool holds, const std::string& lockout = "none", bool coming = false) {
  nlohmann::json st = {{"nodes", {{"n2", {{"status", "ok"}}}, {"n3", {{"status", status}}}}},
                       {"lockout", {{"type", lockout}}}};
  if (holds) st["nodes"]["n3"]["resources"] = {{"r1", nlohmann::json::object()}};
  if (coming) st["transition"] = {{"n3", {{"n1", {{"r2", nlohmann::json::object()}}}}}};
  return st;
}

// The run crashes the node at t: its daemon killed, its heartbeat ended.
void crash(run& r, const std::string& node, double t) {
  r.inv.Killed(node, at(t));
  r.inv.HeartbeatLost(node, at(t));
}

// A node that stays down must be failed over within the bound (10 s here) of the last moment at
// which the master could have been held back from it. Each case ends with samples; `overdue` is
// the moment after which node3 is reported (none: never).
TEST(InvariantsTest, ADownNodeIsFailedOverWithinTheBound) {
  struct testCase {
    const char* name;
    std::function<void(run&)> steps;
    std::function<nlohmann::json()> state = nullptr;  // the samples' state (none: node3 "ok" with r1)
    double overdue = -1;
  };
  const std::vector<testCase> cases = {
      {"crashed", [](run& r) { crash(r, "node3", 1); }, {}, 11},
      {"failed over", [](run& r) { crash(r, "node3", 1); }, [] { return sample("ok", false); }},
      {"failed over but for what is on its way to it", [](run& r) { crash(r, "node3", 1); },
       [] { return sample("ok", false, "none", true); }, 11},
      {"pending with its resources", [](run& r) { crash(r, "node3", 1); }, [] { return sample("pending", true); }, 11},
      {"only its daemon stopped", [](run& r) { r.inv.Stopped("node3", at(1)); }},
      // Cut off from the store with its daemon running on, it is down for the master too.
      {"cut off", [](run& r) { r.inv.HeartbeatLost("node3", at(1)); }, {}, 11},
      {"cut off, then rebooted as asked", [](run& r) {
         r.inv.HeartbeatLost("node3", at(1));
         r.inv.Killed("node3", at(6));
       }, {}, 16},
      {"cut off and let in again", [](run& r) {
         r.inv.HeartbeatLost("node3", at(1));
         r.inv.HeartbeatBack("node3", at(5));
       }},
      // Its "revoke" made to fail: it stays "pending" with its resources until the revoke is
      // mended and the master's next attempt (up to 20 s later here) comes.
      {"cut off, its revoke failing", [](run& r) {
         r.inv.Hold("node3");
         r.inv.HeartbeatLost("node3", at(1));
       }, [] { return sample("pending", true); }},
      {"cut off, its revoke failing until mended", [](run& r) {
         r.inv.Hold("node3");
         r.inv.HeartbeatLost("node3", at(1));
         r.inv.FailedOver(sample("pending", true), at(40), kBound);
         r.inv.Release("node3", at(41), 20 * base::Second);
       }, [] { return sample("pending", true); }, 71},
      {"back", [](run& r) {
         crash(r, "node3", 1);
         r.inv.HeartbeatBack("node3", at(2));
         r.inv.Started("node3", at(2));
       }},
      {"its heartbeat ended later than its daemon", [](run& r) {
         r.inv.Killed("node3", at(1));
         r.inv.HeartbeatLost("node3", at(4));
       }, {}, 14},
      {"another node lost and back", [](run& r) {
         crash(r, "node3", 1);
         r.inv.HeartbeatLost("node2", at(5));
         r.inv.HeartbeatBack("node2", at(6));
       }, {}, 16},
      {"another node's daemon started", [](run& r) {
         crash(r, "node3", 1);
         r.inv.Started("node1", at(7));
       }, {}, 17},
      {"a new storage master", [](run& r) {
         crash(r, "node3", 1);
         r.inv.Unsettled(at(8));
       }, {}, 18},
      {"a new threshold", [](run& r) {
         crash(r, "node3", 1);
         r.inv.LockoutThreshold(3, at(4));
       }, {}, 14},
      {"as many nodes lost as the threshold", [](run& r) {
         crash(r, "node3", 1);
         crash(r, "node2", 1);
       }},
      {"as many nodes lost as the threshold until one is back", [](run& r) {
         crash(r, "node3", 1);
         crash(r, "node2", 1);
         r.inv.FailedOver(sample("ok", true), at(20), kBound);
         r.inv.HeartbeatBack("node2", at(21));
       }, {}, 31},
      {"fewer nodes lost than a threshold of 3", [](run& r) {
         r.inv.LockoutThreshold(3, at(0));
         crash(r, "node3", 1);
         crash(r, "node2", 1);
       }, {}, 11},
      {"a lockout stored until a sample shows none", [](run& r) {
         crash(r, "node3", 1);
         r.inv.FailedOver(sample("ok", true, "soft"), at(5), kBound);
         r.inv.FailedOver(sample("ok", true, "hard"), at(9), kBound);
         r.inv.FailedOver(sample("ok", true), at(12), kBound);
       }, {}, 22},
      {"suspended until a sample shows it resumed", [](run& r) {
         crash(r, "node3", 1);
         r.inv.FailedOver(sample("suspended", true), at(30), kBound);
         r.inv.FailedOver(sample("ok", true), at(33), kBound);
       }, {}, 43},
      {"not registered", [](run& r) { crash(r, "node3", 1); }, [] {
         nlohmann::json st = sample("ok", true);
         st["nodes"].erase("n3");
         return st;
       }},
      {"held by the run", [](run& r) {
         crash(r, "node3", 1);
         r.inv.Hold("node3");
         r.inv.FailedOver(sample("ok", true), at(40), kBound);
       }},
      {"held by the run and let go", [](run& r) {
         crash(r, "node3", 1);
         r.inv.Hold("node3");
         r.inv.FailedOver(sample("ok", true), at(40), kBound);
         r.inv.Release("node3", at(41));
       }, {}, 51},
  };
  for (const auto& c : cases) {
    run r;
    c.steps(r);
    // Samples around the moment the case gives (or long after, when it gives none).
    const double overdue = c.overdue < 0 ? 100 : c.overdue;
    const nlohmann::json st = c.state ? c.state() : sample("ok", true);
    EXPECT_THAT(r.inv.FailedOver(st, at(overdue - 0.5), kBound), IsEmpty()) << c.name;
    const std::vector<std::string> faults = r.inv.FailedOver(st, at(overdue + 0.5), kBound);
    if (c.overdue < 0) {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("node3 was not failed over: down since"))) << c.name;
      const std::optional<base::Time> due = r.inv.Due("node3", kBound);
      EXPECT_TRUE(due && due->Equal(at(c.overdue))) << c.name;
    }
  }
}

// A loss is reported once, however many samples follow; the next loss of the node again.
TEST(InvariantsTest, ANodeNotFailedOverIsReportedOncePerLoss) {
  run r;
  crash(r, "node3", 1);
  EXPECT_THAT(r.inv.FailedOver(sample("ok", true), at(12), kBound),
              ElementsAre("node3 was not failed over: down since 1.0 s (its heartbeat ended, its daemon not running), it "
                          "is \"ok\" with r1 at 12.0 s, more than 10.0 s after 1.0 s, the last moment the master could "
                          "have been held back from it (no lockout, not suspended, not held)"));
  EXPECT_THAT(r.inv.FailedOver(sample("ok", true), at(13), kBound), IsEmpty());
  r.inv.HeartbeatBack("node3", at(14));
  r.inv.Started("node3", at(14));
  crash(r, "node3", 20);
  EXPECT_THAT(r.inv.FailedOver(sample("ok", true), at(31), kBound), SizeIs(1));
}

// "revoke" and "fence" (EVENT=FENCE) only of a node whose heartbeat the run had ended within the
// window (30 s) before, and at least the settling time (3 s) before; each case ends with a revoke
// of node3's client 103 at 40 s unless it says otherwise.
TEST(InvariantsTest, NoRevokeOrFenceOfANodeTheRunLeftAlone) {
  constexpr base::Duration kWindow = 30 * base::Second, kSettle = 3 * base::Second;
  struct testCase {
    const char* name;
    std::function<void(run&)> steps;
    bool revoke;  // the case ends with the revoke of node3's client at 40 s
    bool false_;  // one false crash is reported
  };
  const std::vector<testCase> cases = {
      {"left alone", [](run&) {}, true, true},
      {"crashed", [](run& r) { crash(r, "node3", 35); }, true, false},
      {"down until within the window", [](run& r) {
         crash(r, "node3", 1);
         r.inv.HeartbeatBack("node3", at(15));
         r.inv.Started("node3", at(15));
       }, true, false},
      {"down until before the window", [](run& r) {
         crash(r, "node3", 1);
         r.inv.HeartbeatBack("node3", at(5));
         r.inv.Started("node3", at(5));
       }, true, true},
      {"crashed after the revoke", [](run& r) { crash(r, "node3", 45); }, true, true},
      {"cut off", [](run& r) { r.inv.HeartbeatLost("node3", at(20)); }, true, false},
      // The master could not have taken a loss that new for a crash: a live node revoked.
      {"cut off a moment before", [](run& r) { r.inv.HeartbeatLost("node3", at(38)); }, true, true},
      {"cut off the settling time before", [](run& r) { r.inv.HeartbeatLost("node3", at(37)); }, true, false},
      // Its storage client lives on: the node is up, whatever its daemon does.
      {"its daemon stopped and started", [](run& r) {
         r.inv.Stopped("node3", at(20));
         r.inv.Started("node3", at(21));
       }, true, true},
      {"its daemon killed", [](run& r) { r.inv.Killed("node3", at(20)); }, true, true},
      {"its daemon killed, then its heartbeat ended", [](run& r) {
         r.inv.Killed("node3", at(5));
         r.inv.HeartbeatLost("node3", at(20));
       }, true, false},
      {"a new client (its storage mounted anew)", [](run& r) { r.inv.NewClient("node3", "203", at(20)); }, true, false},
      {"its old client, after a new one", [](run& r) {
         r.inv.NewClient("node3", "203", at(20));
         r.revoke("node1", "103", 40, 41, 0);
       }, false, false},
      {"another node crashed", [](run& r) { crash(r, "node2", 35); }, true, true},
      {"a client of no node", [](run& r) { r.revoke("node1", "999", 40, 41, 0); }, false, false},
      {"its new client, long after", [](run& r) {
         r.inv.NewClient("node3", "203", at(1));
         r.revoke("node1", "203", 40, 41, 0);
       }, false, true},
      {"fenced, left alone", [](run& r) { r.fence("node3", "FENCE", 40, 41, 0); }, false, true},
      {"fenced, cut off", [](run& r) {
         r.inv.HeartbeatLost("node3", at(20));
         r.fence("node3", "FENCE", 40, 41, 0);
       }, false, false},
      {"unfenced", [](run& r) { r.fence("node3", "UNFENCE", 40, 41, 0); }, false, false},
  };
  for (const auto& c : cases) {
    run r;
    c.steps(r);
    if (c.revoke) r.revoke("node1", "103", 40, 41, 0);
    const std::vector<std::string> faults = r.inv.NoFalseCrash(r.records, kWindow, kSettle);
    if (c.false_) {
      EXPECT_THAT(faults, ElementsAre(AllOf(HasSubstr("node3"), HasSubstr("at 40.0 s"), HasSubstr("a false crash")))) << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// What the faults add to the bound of a failover: only the hangs whose script ran while they were
// armed, and only the store errors that can meet the HA master's requests, as retries of a crash
// handling that double from the settling time (1 s here) up to the longest wait (4 s).
TEST(InvariantsTest, TheBoundCountsOnlyWhatCouldHoldTheMasterBack) {
  struct testCase {
    const char* name;
    std::function<void(run&)> steps;
    double added, armed;  // seconds
  };
  const std::vector<testCase> cases = {
      {"nothing", [](run&) {}, 0, 0},
      {"a hang whose script ran", [](run& r) {
         r.inv.Hang("node2", "unregister", 7 * base::Second, at(1));
         r.script("node2", "unregister", "-", "r1", "-", 2, 9, 0);
       }, 7, 0},
      // A hang armed on every node but the crashed one: one runs it.
      {"hangs of which one ran", [](run& r) {
         for (const char* n : {"node1", "node2"}) r.inv.Hang(n, "relocate", 7 * base::Second, at(1));
         r.relocate("node1", "r1", 2, 9);
         r.inv.Unhang("node2", "relocate", at(3));
         r.relocate("node2", "r2", 20, 21);
       }, 7, 0},
      {"a hang whose script has not run", [](run& r) { r.inv.Hang("node2", "revoke", 7 * base::Second, at(1)); }, 0, 7},
      {"a hang whose script ran before it was armed", [](run& r) {
         r.script("node2", "revoke", "-", "-", "103", 1, 2, 0);
         r.inv.Hang("node2", "revoke", 7 * base::Second, at(3));
       }, 0, 7},
      {"a hang on another node's script", [](run& r) {
         r.inv.Hang("node2", "notify", 7 * base::Second, at(1));
         r.script("node1", "notify", "-", "-", "-", 2, 3, 0);
       }, 0, 7},
      {"errors that meet the master's requests", [](run& r) { r.inv.StoreErrors(4, true); }, 1 + 2 + 4 + 4, 0},
      {"errors of another node's requests", [](run& r) { r.inv.StoreErrors(6, false); }, 0, 0},
      {"delays", [](run& r) {
         r.inv.Delayed(1500 * base::Millisecond);
         r.inv.Delayed(500 * base::Millisecond);
       }, 2, 0},
  };
  for (const auto& c : cases) {
    run r;
    c.steps(r);
    const auto seconds = [](base::Duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_DOUBLE_EQ(seconds(r.inv.Added(r.records, base::Second, 4 * base::Second)), c.added) << c.name;
    EXPECT_DOUBLE_EQ(seconds(r.inv.Armed(r.records)), c.armed) << c.name;
  }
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
