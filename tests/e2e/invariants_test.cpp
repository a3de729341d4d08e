#include "tests/e2e/invariants.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

namespace quorix::e2e {
namespace {

using harness::ScriptRecord;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const base::Time kStart = base::Time::Unix(1700000000, 0);

base::Time at(double seconds) { return kStart.Add(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds))); }

// The master's settling time, less a second, as the runs give it, and the soft lockout period.
constexpr base::Duration kSettle = 3 * base::Second;
constexpr base::Duration kSoft = 3 * base::Second;

// A run's steps and the records of its scripts, on nodes node1 to node3 (storage clients 101 to
// 103), the times in seconds since its start.
struct run {
  Invariants inv{kStart, {{"node1", "n1", "101"}, {"node2", "n2", "102"}, {"node3", "n3", "103"}}, kSettle, kSoft};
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
      // With a second client beside the first (a second mount), what the node runs may run with
      // either: it is cut off once both were revoked, also the one whose heartbeat ended first.
      {"a second client, then the first revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(4), Invariants::Ending::Expired);
         r.revoke("node1", "103", 10, 11, 0);
       }, true},
      {"a second client, then both revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(4), Invariants::Ending::Expired);
         r.revoke("node1", "103", 10, 11, 0);
         r.revoke("node1", "153", 11, 12, 0);
       }, false},
      {"revoked, then a second client", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.revoke("node1", "103", 10, 11, 0);
         r.inv.SecondClient("node3", "153", at(12));
       }, false},
      {"a second client, then a new client revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.NewClient("node3", "203", at(5));
         r.revoke("node1", "203", 10, 11, 0);
       }, false},
      // An expired client stays to be cut off however many clients come after it; one that ended
      // in order (its key deleted) runs nothing.
      {"a second client expired, the first mount made anew twice, the newest revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(3), Invariants::Ending::Expired);
         r.inv.Remounted("node3", "203", at(4));
         r.inv.Remounted("node3", "303", at(6));
         r.revoke("node1", "303", 10, 11, 0);
       }, true},
      {"a second client expired, the first mount made anew twice, the newest and the expired revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(3), Invariants::Ending::Expired);
         r.inv.Remounted("node3", "203", at(4));
         r.inv.Remounted("node3", "303", at(6));
         r.revoke("node1", "303", 10, 11, 0);
         r.revoke("node1", "153", 11, 12, 0);
       }, false},
      {"a second client ended in order, then the first revoked", [](run& r) {
         r.inv.Added("r1", "node3", at(1));
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(4), Invariants::Ending::Deleted);
         r.revoke("node1", "103", 10, 11, 0);
       }, false},
      // A node whose every client ended (in order, or by a new client) runs nothing: a revoke of
      // one of its clients cuts it off; without one it is not cut off.
      {"a new client, added, that client ended in order, then the old one revoked", [](run& r) {
         r.inv.NewClient("node3", "203", at(1));
         r.inv.Added("r1", "node3", at(2));
         r.inv.ClientEnded("node3", "203", at(4), Invariants::Ending::Deleted);
         r.revoke("node1", "103", 10, 11, 0);
       }, false},
      {"a new client, added, that client ended in order, nothing revoked", [](run& r) {
         r.inv.NewClient("node3", "203", at(1));
         r.inv.Added("r1", "node3", at(2));
         r.inv.ClientEnded("node3", "203", at(4), Invariants::Ending::Deleted);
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

// A sample in which node3 has the status and the stored crash clients, and holds nothing.
nlohmann::json handledSample(const std::string& status, const std::vector<std::string>& crashClients) {
  nlohmann::json st = sample(status, false);
  st["nodes"]["n3"]["crash_client_ids"] = crashClients;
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
      // The master counts no more than that (and stores a lockout: invariant 5).
      {"as many nodes lost as the threshold", [](run& r) {
         crash(r, "node3", 1);
         crash(r, "node2", 1);
       }, [] { return sample("ok", true, "soft"); }},
      {"as many nodes lost as the threshold until one is back", [](run& r) {
         crash(r, "node3", 1);
         crash(r, "node2", 1);
         r.inv.FailedOver(sample("ok", true), at(20), kBound);
         r.inv.HeartbeatBack("node2", at(21));
       }, {}, 31},
      // Its crash handling goes on through a lockout that began after its release.
      {"released before a lockout", [](run& r) {
         crash(r, "node3", 1);
         r.inv.Released("node3", at(4.5));
         crash(r, "node2", 6);
       }, [] { return sample("pending", true, "soft"); }, 16},
      {"released once the lockout began", [](run& r) {
         crash(r, "node3", 1);
         crash(r, "node2", 1);
         r.inv.Released("node3", at(4.5));
       }, [] { return sample("pending", true, "soft"); }},
      // A master loop that an error of the store ended starts anew, as a new master; one that
      // ended for anything else holds nothing back.
      {"a master loop ended by an error of the store", [](run& r) {
         crash(r, "node3", 1);
         r.inv.MasterEnded(at(7), "failed to write the cluster state: tqs error 5: I/O error");
       }, {}, 17},
      {"a master loop ended by a watcher's failed watch", [](run& r) {
         crash(r, "node3", 1);
         r.inv.MasterEnded(at(7), "detected error in the outbox watcher");
       }, {}, 17},
      {"a master loop ended for a value that does not decode", [](run& r) {
         crash(r, "node3", 1);
         r.inv.MasterEnded(at(7), "failed to decode \"/ha/quorix/members/client/n1\" value: invalid character");
       }, {}, 11},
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
      // The key in use expired beside a live second client that no record names: lost, and cut
      // off with every client of it; deleted beside one, the node is up with that one.
      {"its key in use expired beside a live second client", [](run& r) {
         r.inv.SecondClient("node3", "153", at(0.5));
         r.inv.ClientEnded("node3", "103", at(1), Invariants::Ending::Expired);
       }, {}, 11},
      {"its key in use deleted beside a live second client", [](run& r) {
         r.inv.SecondClient("node3", "153", at(0.5));
         r.inv.ClientEnded("node3", "103", at(1), Invariants::Ending::Deleted);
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

// "revoke" of a storage client only once its heartbeat had ended at least the settling time (3 s)
// before, or once the master had released its node while it was ended; "fence" (EVENT=FENCE) of a
// node likewise for the client it runs with. Each case ends with the script at `at` (a revoke of
// node3's client 103 on node1 unless it says otherwise).
TEST(InvariantsTest, NoRevokeOrFenceOfAClientThatWasNotCutOff) {
  struct testCase {
    const char* name;
    std::function<void(run&)> steps;
    double at = 40;
    bool false_ = false;  // one false crash of node3 is reported
    std::string client = "103";
    std::string fence = "";  // the script is a fence of node3 with this event instead
  };
  const auto back = [](run& r, double t) {
    r.inv.HeartbeatBack("node3", at(t));
    r.inv.Started("node3", at(t));
  };
  const auto remount = [](run& r, double t) {
    r.inv.HeartbeatLost("node3", at(t));
    r.inv.Remounted("node3", "203", at(t));
    r.inv.HeartbeatBack("node3", at(t));
  };
  const std::vector<testCase> cases = {
      {"left alone", [](run&) {}, 40, true},
      {"crashed", [](run& r) { crash(r, "node3", 35); }},
      // The master could not have taken a loss that new for a crash: a live node revoked.
      {"crashed a moment before", [](run& r) { crash(r, "node3", 38); }, 40, true},
      {"crashed after the revoke", [](run& r) { crash(r, "node3", 45); }, 40, true},
      // A crashed node comes back with a new client, as from a reboot; the old one stays ended.
      {"crashed, back with a new client, the old one revoked", [](run& r) {
         crash(r, "node3", 1);
         r.inv.NewClient("node3", "203", at(10));
         r.inv.HeartbeatBack("node3", at(10));
       }, 100},
      {"crashed and back with the same client", [&](run& r) {
         crash(r, "node3", 1);
         back(r, 10);
       }, 100, true},
      // A handling the master began rightly goes on after the node is back.
      {"crashed, released, back with the same client", [&](run& r) {
         crash(r, "node3", 1);
         r.inv.Released("node3", at(4.5));
         back(r, 10);
       }, 100},
      {"cut off", [](run& r) { r.inv.HeartbeatLost("node3", at(20)); }},
      {"cut off the settling time before", [](run& r) { r.inv.HeartbeatLost("node3", at(37)); }},
      {"cut off and let in again", [](run& r) {
         r.inv.HeartbeatLost("node3", at(5));
         r.inv.HeartbeatBack("node3", at(8));
       }, 99, true},
      {"cut off, released, let in again", [](run& r) {
         r.inv.HeartbeatLost("node3", at(5));
         r.inv.Released("node3", at(9));
         r.inv.HeartbeatBack("node3", at(10));
       }},
      // Released once it was back: its batch taken after its return, its live client revoked.
      {"cut off, let in again, then released", [](run& r) {
         r.inv.HeartbeatLost("node3", at(5));
         r.inv.HeartbeatBack("node3", at(8));
         r.inv.Released("node3", at(9));
       }, 10, true},
      {"pending in a sample while cut off", [](run& r) {
         r.inv.HeartbeatLost("node3", at(5));
         r.inv.FailedOver(sample("pending", true), at(9), kBound);
         r.inv.HeartbeatBack("node3", at(10));
       }},
      {"pending in a sample once let in again", [](run& r) {
         r.inv.HeartbeatLost("node3", at(5));
         r.inv.HeartbeatBack("node3", at(8));
         r.inv.FailedOver(sample("pending", true), at(9), kBound);
       }, 40, true},
      // Its storage client lives on: the node is up, whatever its daemon does.
      {"its daemon stopped and started", [](run& r) {
         r.inv.Stopped("node3", at(20));
         r.inv.Started("node3", at(21));
       }, 40, true},
      {"its daemon killed", [](run& r) { r.inv.Killed("node3", at(20)); }, 40, true},
      {"its daemon killed, then its heartbeat ended", [](run& r) {
         r.inv.Killed("node3", at(5));
         r.inv.HeartbeatLost("node3", at(20));
       }},
      // The span without a heartbeat of a storage mounted anew ends the old client only.
      {"remounted: its old client", [&](run& r) { remount(r, 20); }},
      {"remounted: its new client", [&](run& r) { remount(r, 40); }, 100, true, "203"},
      // A second client's heartbeat ends on its own.
      {"a second client, its heartbeat ended", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(20), Invariants::Ending::Expired);
       }, 40, false, "153"},
      {"a second client, its heartbeat live", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.HeartbeatLost("node3", at(20));
       }, 40, true, "153"},
      // The key in use expired beside a live second client that no record names: the node is
      // lost, and once released every client it may run with is cut off, the live one too.
      {"the key in use expired beside a live second client, released", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.HeartbeatLost("node3", at(20));
         r.inv.Released("node3", at(24));
       }, 30, false, "153"},
      {"the key in use expired beside a live second client, released before it expired", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.Released("node3", at(19));
         r.inv.HeartbeatLost("node3", at(20));
       }, 21, true, "153"},
      // Deleted beside a live second client, the node is up with that one.
      {"the key in use deleted beside a live second client", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "103", at(20), Invariants::Ending::Deleted);
       }, 40, true, "153"},
      // A client that ended in order runs nothing: its revoke is harmless, however soon.
      {"a client that ended in order a moment before", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "103", at(39.5), Invariants::Ending::Deleted);
       }, 40},
      {"a second client that ended in order a moment before", [](run& r) {
         r.inv.SecondClient("node3", "153", at(2));
         r.inv.ClientEnded("node3", "153", at(39.5), Invariants::Ending::Deleted);
       }, 40, false, "153"},
      {"another node crashed", [](run& r) { crash(r, "node2", 35); }, 40, true},
      {"a client of no node", [](run&) {}, 40, false, "999"},
      {"fenced, left alone", [](run&) {}, 40, true, "", "FENCE"},
      {"fenced, cut off", [](run& r) { r.inv.HeartbeatLost("node3", at(20)); }, 40, false, "", "FENCE"},
      {"fenced after a remount, with the new client", [&](run& r) { remount(r, 20); }, 40, true, "", "FENCE"},
      {"unfenced", [](run&) {}, 40, false, "", "UNFENCE"},
  };
  for (const auto& c : cases) {
    run r;
    c.steps(r);
    if (c.fence.empty()) {
      r.revoke("node1", c.client, c.at, c.at + 1, 0);
    } else {
      r.fence("node3", c.fence, c.at, c.at + 1, 0);
    }
    const std::vector<std::string> faults = r.inv.NoFalseCrash(r.records);
    if (c.false_) {
      EXPECT_THAT(faults, ElementsAre(AllOf(HasSubstr("node3"), HasSubstr(fmt::format("at {:.1f} s", c.at)),
                                            HasSubstr("a false crash"))))
          << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// As many nodes without a heartbeat as LOCKOUT_THRESHOLD (2 here), none of them released before: a
// sample shows a lockout stored within the lockout bound (10 s, or 5 s beside a failover bound of
// 40 s) of the moment as many were lost, or of the last step that started the master's settling
// anew (a new master's start adding 10 s); and no node is released between two samples that show
// a lockout. node2 and node3 crash at 1 s in each case, and samples come every half second until
// 30 s, showing the lockout the case gives for their time (node3 holds nothing: it is not due for a
// failover).
TEST(InvariantsTest, ALockoutHolds) {
  struct testCase {
    const char* name;
    std::function<void(run&)> before;           // before the crashes
    std::function<std::string(double)> lockout;  // the lockout stored at a sample's time
    std::function<void(run&, double)> during;    // before the sample at that time
    std::vector<std::string> faults;             // a fault naming each
    bool short_ = false;                         // a lockout bound of 5 s, a failover bound of 40 s
  };
  const auto from = [](double at) { return [at](double t) { return std::string(t >= at ? "soft" : "none"); }; };
  const auto none = [](double) { return std::string("none"); };
  const auto from5 = [](double t) { return std::string(t >= 5 ? "soft" : "none"); };
  const std::vector<testCase> cases = {
      {"stored", {}, from5, {}, {}},
      {"never stored", {}, none, {}, {"no lockout: node2, node3"}},
      {"never stored, one back at 8 s", {}, none, [](run& r, double t) {
         if (t == 8) r.inv.HeartbeatBack("node2", at(8));
       }, {}},
      {"never stored, a threshold of 3", [](run& r) { r.inv.LockoutThreshold(3, at(0)); }, none, {}, {}},
      // The master restarted by an error of the store decides anew.
      {"stored at 15 s, a master loop ended at 8 s", {}, [](double t) { return std::string(t >= 15 ? "soft" : "none"); },
       [](run& r, double t) {
         if (t == 8) r.inv.MasterEnded(at(8), "tqs error 10: busy");
       }, {}},
      {"released while stored", {}, from5, [](run& r, double t) {
         if (t == 12.5) r.inv.Released("node3", at(12.2));
       }, {"node3 released at 12.2 s while a lockout was stored"}},
      // The master stores "none" before it releases the batch.
      {"released as it ends", {}, [](double t) { return std::string(t >= 5 && t < 12.5 ? "soft" : "none"); },
       [](run& r, double t) {
         if (t == 12) r.inv.HeartbeatBack("node2", at(12));
         if (t == 13) r.inv.Released("node3", at(12.7));
       }, {}},
      // Held, but stored past its deadline (or never): the nodes were kept down until then.
      {"stored by the lockout's deadline", {}, from(5.5), {}, {}, true},
      {"stored past the lockout's deadline", {}, from(9), {}, {"no lockout: node2, node3"}, true},
      {"never stored, one back after the deadline", {}, none, [](run& r, double t) {
         if (t == 8) r.inv.HeartbeatBack("node2", at(8));
       }, {"no lockout: node2, node3"}, true},
      {"stored late after a new master's start", {}, from(18), [](run& r, double t) {
         if (t == 3) r.inv.Started("node1", at(3));
       }, {}, true},
      {"never stored after a new master's start", {}, none, [](run& r, double t) {
         if (t == 3) r.inv.Started("node1", at(3));
       }, {"no lockout: node2, node3"}, true},
      // A node back from a crash holds no master: its daemon's start adds nothing.
      {"stored late after a node's return", [](run& r) { crash(r, "node1", 0.2); }, from(9), [](run& r, double t) {
         if (t == 0.5) {
           r.inv.HeartbeatBack("node1", at(0.5));
           r.inv.Started("node1", at(0.5));
         }
       }, {"no lockout: node2, node3"}, true},
  };
  for (const auto& c : cases) {
    run r;
    if (c.before) c.before(r);
    crash(r, "node2", 1);
    crash(r, "node3", 1);
    std::vector<std::string> faults;
    for (double t = 0.5; t <= 30; t += 0.5) {
      if (c.during) c.during(r, t);
      const nlohmann::json st = sample("ok", false, c.lockout(t));
      for (auto& f : c.short_ ? r.inv.FailedOver(st, at(t), 40 * base::Second, 5 * base::Second)
                              : r.inv.FailedOver(st, at(t), kBound)) {
        faults.push_back(std::move(f));
      }
    }
    std::vector<::testing::Matcher<std::string>> expected;
    for (const auto& f : c.faults) expected.push_back(HasSubstr(f));
    EXPECT_THAT(faults, ElementsAreArray(expected)) << c.name;
  }
}

// A node whose key in use expired beside a live second client that no record names counts as lost:
// with another crash, a lockout is due (threshold 2); whose key in use was deleted, it is up with
// that client and counts for nothing. node3 runs with 153 beside 103 from 0.5 s, 103 ends at 1 s
// as the case says, node2 crashes at 1 s, and samples every half second until 30 s show none.
TEST(InvariantsTest, ANodeWhoseKeyInUseExpiredBesideALiveSecondClientCountsTowardALockout) {
  for (const auto how : {Invariants::Ending::Expired, Invariants::Ending::Deleted}) {
    run r;
    r.inv.SecondClient("node3", "153", at(0.5));
    r.inv.ClientEnded("node3", "103", at(1), how);
    crash(r, "node2", 1);
    std::vector<std::string> faults;
    for (double t = 0.5; t <= 30; t += 0.5) {
      for (auto& f : r.inv.FailedOver(sample("ok", false), at(t), kBound)) faults.push_back(std::move(f));
    }
    if (how == Invariants::Ending::Expired) {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("no lockout: node2, node3")));
    } else {
      EXPECT_THAT(faults, IsEmpty());
    }
  }
}

// A lockout stored ends once fewer nodes are lost than LOCKOUT_THRESHOLD (a soft one) or none (any,
// with a threshold above 0), within the lockout bound (10 s here) of the last step that could
// change it, a new threshold included. Each case crashes its nodes at 1 s; samples every half
// second until 60 s show the lockout the case gives for their time.
TEST(InvariantsTest, ALockoutEndsOnceFewerAreLostThanTheThreshold) {
  struct testCase {
    const char* name;
    std::function<void(run&, double)> steps;     // before the sample at that time
    std::function<std::string(double)> lockout;  // stored at a sample's time
    std::string fault;                           // empty: none
  };
  const auto back = [](run& r, const std::string& node, double t) {
    r.inv.HeartbeatBack(node, at(t));
    r.inv.Started(node, at(t));
  };
  const auto two = [](run& r, double t) {
    if (t == 1) {
      crash(r, "node2", 1);
      crash(r, "node3", 1);
    }
  };
  const auto raised = [two](run& r, double t) {
    two(r, t);
    if (t == 6) r.inv.LockoutThreshold(3, at(6));
  };
  // Threshold 0: one crash is a lockout, hard at 9 s; the node is back at 12 s, and the threshold
  // is 2 again at 20 s.
  const auto zero = [back](run& r, double t) {
    if (t == 0.5) r.inv.LockoutThreshold(0, at(0.5));
    if (t == 1) crash(r, "node3", 1);
    if (t == 12) back(r, "node3", 12);
    if (t == 20) r.inv.LockoutThreshold(2, at(20));
  };
  const auto until = [](double from, double hard, double end) {
    return [=](double t) { return std::string(t < from || t >= end ? "none" : t < hard ? "soft" : "hard"); };
  };
  const std::vector<testCase> cases = {
      {"soft, the threshold raised, ended at once", raised, until(5, 99, 7), ""},
      {"soft, the threshold raised, turned hard", raised, until(5, 8, 99), ""},
      {"soft, the threshold raised, stays soft", raised, until(5, 99, 99), "a soft lockout still stored at 16.5 s"},
      {"soft, as many lost, stays soft", two, until(5, 99, 99), ""},
      {"hard, one back, the other still lost", [two, back](run& r, double t) {
         two(r, t);
         if (t == 12) back(r, "node2", 12);
       }, until(5, 8, 99), ""},
      {"hard, both back, ended", [two, back](run& r, double t) {
         two(r, t);
         if (t == 12) back(r, "node2", 12);
         if (t == 13) back(r, "node3", 13);
       }, until(5, 8, 17), ""},
      {"hard, both back, stays", [two, back](run& r, double t) {
         two(r, t);
         if (t == 12) back(r, "node2", 12);
         if (t == 13) back(r, "node3", 13);
       }, until(5, 8, 99), "a hard lockout still stored at 23.5 s"},
      // No master runs while the daemon of a node that is up is stopped.
      {"hard, both back, a master's daemon stopped", [two, back](run& r, double t) {
         two(r, t);
         if (t == 12) back(r, "node2", 12);
         if (t == 13) back(r, "node3", 13);
         if (t == 14) r.inv.Stopped("node1", at(14));
         if (t == 40) r.inv.Started("node1", at(40));
       }, until(5, 8, 55), ""},
      {"threshold 0, hard with none lost", zero, until(5, 8, 99), "a hard lockout still stored at 30.5 s"},
      {"threshold 0, hard with none lost, ended at the new threshold", zero, until(5, 8, 21), ""},
  };
  for (const auto& c : cases) {
    run r;
    std::vector<std::string> faults;
    for (double t = 0.5; t <= 60; t += 0.5) {
      c.steps(r, t);
      for (auto& f : r.inv.FailedOver(sample("ok", false, c.lockout(t)), at(t), kBound)) {
        if (f.find("lockout still stored") != std::string::npos) faults.push_back(std::move(f));
      }
    }
    if (c.fault.empty()) {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(faults, ElementsAre(HasSubstr(c.fault))) << c.name;
    }
  }
  // The run waits while a lockout stored is due to end: until a sample shows none, or its deadline.
  run r;
  for (double t = 0.5; t <= 8; t += 0.5) {
    raised(r, t);
    r.inv.FailedOver(sample("ok", false, t >= 5 ? "soft" : "none"), at(t), kBound);
  }
  const std::optional<base::Time> due = r.inv.LockoutEndDue();
  EXPECT_TRUE(due && due->Equal(at(16)));
  r.inv.FailedOver(sample("ok", false), at(8.5), kBound);
  EXPECT_EQ(r.inv.LockoutEndDue(), std::nullopt);
}

// The run keeps lost nodes down while a lockout is due and not shown: until its deadline.
TEST(InvariantsTest, ALockoutIsDueUntilShownOrPastItsDeadline) {
  run r;
  crash(r, "node2", 1);
  r.inv.FailedOver(sample("ok", false), at(1.5), kBound, 5 * base::Second);
  EXPECT_EQ(r.inv.LockoutDue(), std::nullopt);
  crash(r, "node3", 2);
  r.inv.FailedOver(sample("ok", false), at(2.5), kBound, 5 * base::Second);
  const std::optional<base::Time> due = r.inv.LockoutDue();
  EXPECT_TRUE(due && due->Equal(at(7)));
  r.inv.FailedOver(sample("ok", false, "soft"), at(4), kBound, 5 * base::Second);
  EXPECT_EQ(r.inv.LockoutDue(), std::nullopt);
}

// A node whose key in use is gone counts for certain by what its live second clients are: every
// one revoked by its last crash handling, it is lost whatever released it before; one that no
// handling revoked leaves the master's rule for it unsettled. node2 runs with a second client 152
// beside 102 from 0.5 s; both end at 1 s (a crash), node2 is released at 4.5 s and shows handled
// from 6 s with the crash clients the case gives; 152 heartbeats again at 8 s; node3 crashes at
// 10 s; samples come every half second until 40 s and show no lockout.
TEST(InvariantsTest, ANodeUpWithNothingButRevokedSecondClientsCountsTowardALockout) {
  struct testCase {
    const char* name;
    std::vector<std::string> crashClients;
    bool back;    // 152 heartbeats again at 8 s
    bool due;     // one fault: no lockout
  };
  const std::vector<testCase> cases = {
      {"revoked, back", {"102", "152"}, true, true},
      {"not revoked, back", {"102"}, true, false},
      {"revoked, not back: released before", {"102", "152"}, false, false},
  };
  for (const auto& c : cases) {
    run r;
    r.inv.SecondClient("node2", "152", at(0.5));
    crash(r, "node2", 1);
    r.inv.ClientEnded("node2", "152", at(1), Invariants::Ending::Expired);
    r.inv.Released("node2", at(4.5));
    std::vector<std::string> faults;
    for (double t = 0.5; t <= 40; t += 0.5) {
      if (c.back && t == 8) r.inv.ClientBack("node2", "152", at(8));
      if (t == 10) crash(r, "node3", 10);
      nlohmann::json st = sample("ok", false);
      st["nodes"]["n2"]["status"] = t < 6 ? "pending" : "ok";
      if (t >= 6) st["nodes"]["n2"]["crash_client_ids"] = c.crashClients;
      for (auto& f : r.inv.FailedOver(st, at(t), kBound)) faults.push_back(std::move(f));
    }
    if (c.due) {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("no lockout: node2, node3"))) << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// A lockout begins only for as many nodes lost as LOCKOUT_THRESHOLD (2 here) by the master's rule,
// together for the settling time (3 s here) within the window before the first sample that shows
// it: without a heartbeat, "pending", or up with a client a revoke cut off. node3 crashes at 1 s in
// each case; samples come every half second until 20 s and show a lockout from 6 s on (and node2
// with the status the case gives).
TEST(InvariantsTest, ALockoutBeginsOnlyForAsManyNodesLost) {
  struct testCase {
    const char* name;
    std::function<void(run&)> steps;
    bool false_ = false;  // one fault
    std::function<std::string(double)> node2 = nullptr;  // node2's status in the samples (none: "ok")
  };
  const std::vector<testCase> cases = {
      {"another crashed", [](run& r) { crash(r, "node2", 2); }},
      {"alone", [](run&) {}, true},
      // Up with a client that no revoke cut off, a node counts for nothing, whether or not its
      // daemon has recorded it yet: a storage mounted anew without a suspension. A moment without
      // its heartbeat is not a settling time.
      {"another remounted a moment after", [](run& r) {
         r.inv.HeartbeatLost("node2", at(2));
         r.inv.Remounted("node2", "202", at(2.1));
         r.inv.HeartbeatBack("node2", at(2.1));
       }, true},
      {"another remounted before", [](run& r) {
         r.inv.FailedOver(sample("ok", false), at(0.2), kBound);
         r.inv.HeartbeatLost("node2", at(0.3));
         r.inv.Remounted("node2", "202", at(0.4));
         r.inv.HeartbeatBack("node2", at(0.4));
       }, true},
      {"another cut off and let in again before", [](run& r) {
         r.inv.HeartbeatLost("node2", at(0.3));
         r.inv.HeartbeatBack("node2", at(0.6));
       }, true},
      // Its client revoked while it was cut off, it is cut off until a new client replaces it.
      {"another cut off, revoked and let in again before", [](run& r) {
         r.inv.HeartbeatLost("node2", at(0.3));
         r.revoke("node1", "102", 0.5, 0.6, 0);
         r.inv.HeartbeatBack("node2", at(0.8));
       }},
      {"another cut off, revoked, let in again and rebooted before", [](run& r) {
         r.inv.HeartbeatLost("node2", at(0.3));
         r.revoke("node1", "102", 0.5, 0.6, 0);
         r.inv.HeartbeatBack("node2", at(0.8));
         r.inv.NewClient("node2", "202", at(0.9));
       }, true},
      {"another pending in the samples", [](run&) {}, false,
       [](double t) { return std::string(t >= 2 ? "pending" : "ok"); }},
      {"another pending in a sample", [](run&) {}, true, [](double t) { return std::string(t == 3 ? "pending" : "ok"); }},
      // The lowest threshold meanwhile counts.
      {"alone, a threshold of 1 until a moment before", [](run& r) {
         r.inv.LockoutThreshold(1, at(0));
         r.inv.LockoutThreshold(2, at(3));
       }},
  };
  for (const auto& c : cases) {
    run r;
    crash(r, "node3", 1);
    c.steps(r);
    for (double t = 0.5; t <= 20; t += 0.5) {
      nlohmann::json st = sample("ok", false, t >= 6 ? "soft" : "none");
      if (c.node2) st["nodes"]["n2"]["status"] = c.node2(t);
      r.inv.FailedOver(st, at(t), kBound);
    }
    const std::vector<std::string> faults = r.inv.NoFalseLockout(r.records);
    if (c.false_) {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("a lockout without as many nodes lost: a sample at 6.0 s showed a lockout "
                                                "stored (none at 5.5 s)")))
          << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// A lockout that begins is justified only by nodes lost together for the settling time after the
// last lockout shown: not by an earlier double loss whose lockout has ended since, nor by a second
// in which two nodes were lost and one let in again. Samples come every half second until 40 s;
// node3 crashes at 14 s, and a lockout shows from 20 s on (and where the case says, 5 to 12 s).
TEST(InvariantsTest, ALockoutIsJustifiedOnlyByNodesLostTogetherSinceTheLastOne) {
  struct testCase {
    const char* name;
    std::function<void(run&, double)> during;  // before the sample at that time
    bool earlier;                              // a lockout shows from 5 to 12 s
    bool false_;
  };
  const std::vector<testCase> cases = {
      {"an earlier double loss whose lockout has ended", [](run& r, double t) {
         if (t == 1) {
           crash(r, "node1", 1);
           crash(r, "node2", 1);
         }
         if (t == 10) {
           for (const char* n : {"node1", "node2"}) {
             r.inv.HeartbeatBack(n, at(10));
             r.inv.Started(n, at(10));
           }
         }
       }, true, true},
      {"another cut off and let in again within a second", [](run& r, double t) {
         if (t == 14.5) r.inv.HeartbeatLost("node2", at(14.5));
         if (t == 15) r.inv.HeartbeatBack("node2", at(15.2));
       }, false, true},
      {"another crashed", [](run& r, double t) {
         if (t == 14.5) crash(r, "node2", 14.5);
       }, false, false},
  };
  for (const auto& c : cases) {
    run r;
    for (double t = 0.5; t <= 40; t += 0.5) {
      c.during(r, t);
      if (t == 14) crash(r, "node3", 14);
      const bool shown = t >= 20 || (c.earlier && t >= 5 && t <= 12);
      r.inv.FailedOver(sample("ok", false, shown ? "soft" : "none"), at(t), kBound);
    }
    const std::vector<std::string> faults = r.inv.NoFalseLockout(r.records);
    if (c.false_) {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("a lockout without as many nodes lost: a sample at 20.0 s showed a lockout "
                                                "stored (none at 19.5 s)")))
          << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// A batch of the crash processor releases no node once the master has counted as many lost as
// LOCKOUT_THRESHOLD (2 here) for more than a second: node2 and node3 crash at 1 s, and each case
// ends with a batch at 4.5 s that holds node3.
TEST(InvariantsTest, NoneOfThoseTheMasterCountedIsReleasedInsteadOfALockout) {
  struct testCase {
    const char* name;
    std::function<void(run&)> steps;
    bool released;  // one fault naming node3
  };
  const auto counted = [](run& r, double node2, double node3) {
    r.inv.Counted("node2", at(node2));
    r.inv.Counted("node3", at(node3));
  };
  const std::vector<testCase> cases = {
      {"both counted", [&](run& r) { counted(r, 1.1, 1.1); }, true},
      // The run takes the moment of a crash once its step has returned.
      {"one counted a moment before the run took its crash", [&](run& r) { counted(r, 0.9, 1.1); }, true},
      {"one counted for a loss before its last return", [](run& r) {
         r.inv.Counted("node2", at(1.1));
         r.inv.Counted("node3", at(1.1));
         r.inv.HeartbeatBack("node2", at(2));
         r.inv.HeartbeatLost("node2", at(2.5));
       }, false},
      // The master learned of it late (a cut node's key expires later; a busy main task takes the
      // event late), after the settling time had begun for the other alone.
      {"one counted a moment before", [&](run& r) { counted(r, 1.1, 4.0); }, false},
      {"one back", [&](run& r) {
         counted(r, 1.1, 1.1);
         r.inv.HeartbeatBack("node2", at(3));
       }, false},
      // Released before and still down, it still counts.
      {"one released before", [&](run& r) {
         counted(r, 1.1, 1.1);
         r.inv.Released("node2", at(2));
       }, true},
      {"a threshold of 3", [&](run& r) {
         r.inv.LockoutThreshold(3, at(0));
         counted(r, 1.1, 1.1);
       }, false},
      {"one suspended", [&](run& r) {
         counted(r, 1.1, 1.1);
         nlohmann::json st = sample("ok", false);
         st["nodes"]["n2"]["status"] = "suspended";
         r.inv.FailedOver(st, at(2), kBound);
       }, false},
  };
  for (const auto& c : cases) {
    run r;
    r.inv.FailedOver(sample("ok", false), at(0.5), kBound);
    crash(r, "node2", 1);
    crash(r, "node3", 1);
    c.steps(r);
    const std::vector<std::string> faults = r.inv.Batch({"node3"}, at(4.5));
    if (c.released) {
      EXPECT_THAT(faults, ElementsAre(HasSubstr("node3 released by a batch at 4.5 s, though the master had counted "
                                                "node2, node3 lost at once (LOCKOUT_THRESHOLD 2): a lockout was due")))
          << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
}

// Two nodes lost at once, one of them released before the other was lost: the master counts both,
// and the rule asks for nothing.
TEST(InvariantsTest, NoLockoutIsAskedForWhenOneWasReleasedBefore) {
  run r;
  crash(r, "node3", 1);
  r.inv.Released("node3", at(4.5));
  crash(r, "node2", 6);
  EXPECT_THAT(r.inv.FailedOver(sample("ok", false), at(30), kBound), IsEmpty());
}

// Once a sample shows node3, kept down by the run, "ok" with the clients of its crash after the
// master released it, nothing of it is handled again until it is back: node3 crashes at 1 s, is
// released at 4.5 s and shows so at 5 s, and a sample at 6 s shows what the case gives; the case
// then ends with a revoke of 103 at 20 s or a release at 20 s.
TEST(InvariantsTest, AHandledNodeIsNotHandledAgain) {
  struct testCase {
    const char* name;
    std::function<nlohmann::json()> at6;
    std::function<void(run&)> then;
    bool again;  // one fault
  };
  const auto revoke = [](run& r) { r.revoke("node1", "103", 20, 20.5, 0); };
  const auto release = [](run& r) { r.inv.Released("node3", at(20)); };
  const std::vector<testCase> cases = {
      {"revoked again", [] { return handledSample("ok", {"103"}); }, revoke, true},
      {"released again", [] { return handledSample("ok", {"103"}); }, release, true},
      {"back with a new client, then its old client revoked", [] { return handledSample("ok", {"103"}); },
       [&](run& r) {
         r.inv.NewClient("node3", "203", at(10));
         r.inv.HeartbeatBack("node3", at(10));
         revoke(r);
       }, false},
      {"still pending", [] { return handledSample("pending", {"103"}); }, revoke, false},
      // A crash handled before (the master has not cleared it yet), not this one.
      {"crash clients without its client", [] { return handledSample("ok", {"99"}); }, release, false},
  };
  for (const auto& c : cases) {
    run r;
    crash(r, "node3", 1);
    r.inv.Released("node3", at(4.5));
    r.inv.FailedOver(handledSample("pending", {"103"}), at(5), kBound);
    r.inv.FailedOver(c.at6(), at(6), kBound);
    c.then(r);
    const std::vector<std::string> faults = r.inv.HandledOnce(r.records);
    if (c.again) {
      EXPECT_THAT(faults, ElementsAre(AllOf(HasSubstr("at 20.0 s"), HasSubstr("a sample at 6.0 s showed node3 \"ok\""),
                                            HasSubstr("handled again"))))
          << c.name;
    } else {
      EXPECT_THAT(faults, IsEmpty()) << c.name;
    }
  }
  // A sample that shows it "ok" with its crash clients before any release in this loss shows
  // nothing handled.
  run r;
  crash(r, "node3", 1);
  r.inv.FailedOver(handledSample("ok", {"103"}), at(2), kBound);
  r.inv.Released("node3", at(4.5));
  revoke(r);
  EXPECT_THAT(r.inv.HandledOnce(r.records), IsEmpty());
}

// What the faults add to the bound of a failover: only the hangs whose script ran while they were
// armed, and the delays.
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
      {"delays", [](run& r) {
         r.inv.Delayed(1500 * base::Millisecond);
         r.inv.Delayed(500 * base::Millisecond);
       }, 2, 0},
  };
  for (const auto& c : cases) {
    run r;
    c.steps(r);
    const auto seconds = [](base::Duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_DOUBLE_EQ(seconds(r.inv.Added(r.records)), c.added) << c.name;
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
