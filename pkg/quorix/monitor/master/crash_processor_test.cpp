/*
 * Drives CrashProcessor through scripted scenarios on a fake clock and checks both its hand-overs
 * and its captured log lines. Each Case seeds the processor before Start, and RunCase then plays
 * its Steps in order. Because commands run on the processor's own task, RunCase counts the one
 * debug line each command logs to learn when a command has been carried out. Next takes whichever
 * of Status or Crash comes first, within a bound. Every case ends with two forced deletes, which
 * show that no hand-over is left waiting, and then a Stop whose line must be the last one logged.
 */
#include "pkg/quorix/monitor/master/crash_processor.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/base/select.h"
#include "pkg/logging/capture.h"

namespace quorix::monitor::master {
namespace {

using base::Duration;
using base::Second;
using nlohmann::json;

// Advancing the fake clock by exactly this amount fires a grace timer armed at the current time:
// kGrace less one nanosecond, then a Probe, finds nothing yet.
constexpr Duration kGrace = CrashProcessor::kGracePeriod;

// The debug lines of the commands: one per command carried out.
const std::set<std::string> kCommandLines = {
    "add node",
    "node already in processing",
    "delete node",
    "not deleting node since stored client differs from the provided one",
    "node is not being processed",
    "force delete node",
};

// One step of a scenario.
struct Step {
  // kAdd, kDel, kForce and kProbe wait until the command-line count catches up; kSubmit does not,
  // so the next waiting step also waits for the submitted commands.
  enum Kind {
    kAdd,        // AddNode, then wait until the processor has carried it out
    kDel,        // DeleteNode, likewise
    kForce,      // DeleteNodeForcefully, likewise
    kSubmit,     // AddNode/DeleteNodeForcefully without waiting (a: "+" add, "-" forced delete)
    kAdvance,    // move the fake clock
    kNext,       // the next hand-over must be `want`
    kLog,        // wait for a line with this message and these fields
    kThreshold,  // SetLockoutThreshold
    kPeriod,     // SetSoftLockoutPeriod
    kProbe,      // see Probe
    kCount,      // exactly `d` lines with this message so far (after a Probe: all that will come)
  } kind = kAdd;
  // Node and client ids, except that a kSubmit node carries a "+" or "-" prefix, kCount keeps its
  // message here and kThreshold keeps the decimal threshold.
  std::string a, b;
  // A clock step or a soft lockout period; for kCount it holds the expected number of lines, read
  // back with count().
  Duration d{0};
  // The exact string that Next must return.
  std::string want;
  // For kLog, the fields a record must carry, "msg" among them.
  json fields;
};

// The single builder behind the helpers below; unused parameters keep their defaults, so fields
// stays an empty object.
Step Make(Step::Kind kind, std::string a = "", std::string b = "", Duration d = Duration(0), std::string want = "",
          json fields = json::object()) {
  Step s;
  s.kind = kind;
  s.a = std::move(a);
  s.b = std::move(b);
  s.d = d;
  s.want = std::move(want);
  s.fields = std::move(fields);
  return s;
}
Step Add(std::string node, std::string client) { return Make(Step::kAdd, node, client); }
Step Del(std::string node, std::string client) { return Make(Step::kDel, node, client); }
Step Force(std::string node) { return Make(Step::kForce, node); }
// Two forced deletes, one after the other, of a node that is never in the set: the second is
// carried out only when no expiry that was due hands something over.
Step Probe() { return Make(Step::kProbe); }
// The prefix tells RunCase which call to make, and it strips the prefix before the call.
Step SubmitAdd(std::string node, std::string client) { return Make(Step::kSubmit, "+" + node, client); }
Step SubmitForce(std::string node) { return Make(Step::kSubmit, "-" + node); }
Step Advance(Duration d) { return Make(Step::kAdvance, "", "", d); }
// Built in the same "status <type>" form that Next produces.
Step Status(std::string s) { return Make(Step::kNext, "", "", Duration(0), "status " + s); }
// The batch's members as "node/client", in any order.
Step Batch(std::vector<std::string> members) {
  std::sort(members.begin(), members.end());
  std::string want = "batch";
  for (const auto& m : members) want += " " + m;
  return Make(Step::kNext, "", "", Duration(0), want);
}
// The message goes in with the other fields, so Matches checks all of them together.
Step Log(std::string msg, json fields = json::object()) {
  fields["msg"] = msg;
  return Make(Step::kLog, "", "", Duration(0), "", fields);
}
// The count rides in d as a Duration so Step needs no extra field.
Step Count(std::string msg, int64_t n) { return Make(Step::kCount, msg, "", Duration(n)); }
// RunCase parses the string back with stoull.
Step Threshold(uint64_t t) { return Make(Step::kThreshold, std::to_string(t)); }
Step Period(Duration d) { return Make(Step::kPeriod, "", "", d); }

// RunCase sets threshold before Start, so it is never submitted as a command; seed goes to
// InitialNodes.
struct Case {
  const char* name;
  uint64_t threshold;
  // Absent means InitialState is never called; a present value that is not a known type is still
  // passed through unchanged.
  std::optional<std::string> stored;  // the lockout stored in the cluster state
  CrashedNodes seed;
  std::vector<Step> steps;
};

// A subset match: every key in fields must be present with an equal value, extra keys in the
// record are ignored, and empty fields match any record.
bool Matches(const json& record, const json& fields) {
  for (const auto& [k, v] : fields.items()) {
    if (!record.contains(k) || record[k] != v) return false;
  }
  return true;
}

// The next hand-over, as "status <type>" or "batch <node/client>..." (sorted); "" when none
// comes within the bound.
std::string Next(CrashProcessor& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10 * Second);
  std::string got;
  base::Select()
      .Recv<std::string>(p.Status(), [&](std::optional<std::string> s) { got = "status " + s.value_or("<closed>"); })
      .Recv<CrashEvents>(p.Crash(),
                         [&](std::optional<CrashEvents> b) {
                           std::vector<std::string> members;
                           for (const auto& ev : b.value_or(CrashEvents{})) members.push_back(ev.NodeId + "/" + ev.ClientId);
                           std::sort(members.begin(), members.end());
                           got = "batch";
                           for (const auto& m : members) got += " " + m;
                         })
      .Done(ctx)
      .Wait();
  // Releases the timeout context once the select has returned.
  cancel();
  return got;
}

// Builds a processor per case with its own fake clock and log capture, so no timers or lines leak
// between cases; an ASSERT failure returns from RunCase only.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  logging::CaptureLogs logs(logging::Level::Debug);
  base::FakeClock clock;
  CrashProcessor p(clock);
  if (c.stored) p.InitialState(proto::LockoutState{*c.stored});
  p.InitialNodes(c.seed).SetLockoutThreshold(c.threshold);
  ASSERT_TRUE(p.Start(base::Context::Background()).ok());

  // Commands submitted so far that log exactly one line from kCommandLines. Threshold changes log
  // other lines and are never counted here.
  size_t commands = 0;
  std::map<std::string, size_t> seen;  // log steps so far, by their fields
  // Succeeds once the number of command lines equals commands. While a hand-over waits, the task
  // carries out no command, so the count stays short; the assertion messages read a false result
  // that way.
  auto waitCommands = [&] {
    return logs.WaitFor([&](const std::vector<json>& records) {
      return static_cast<size_t>(std::count_if(records.begin(), records.end(), [](const json& r) {
               return r.contains("msg") && kCommandLines.count(r["msg"].get<std::string>()) > 0;
             })) == commands;
    });
  };
  // Each step runs after the one before it has had its own wait, if it has one; kAdvance,
  // kThreshold and kPeriod do not wait at all.
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.kind) {
      case Step::kAdd:
      case Step::kDel:
      case Step::kForce:
        // The three calls share one case so that counting and waiting stay a single path.
        if (s.kind == Step::kAdd) p.AddNode(s.a, s.b);
        if (s.kind == Step::kDel) p.DeleteNode(s.a, s.b);
        if (s.kind == Step::kForce) p.DeleteNodeForcefully(s.a);
        ++commands;
        ASSERT_TRUE(waitCommands()) << "command not carried out: a hand-over is waiting";
        break;
      case Step::kProbe:
        // Two forced deletes of a node never added, each waited for in turn; if an expiry that was
        // due hands something over, the second is never carried out and the assertion fails.
        for (int k = 0; k < 2; ++k) {
          p.DeleteNodeForcefully("probe");
          ++commands;
          ASSERT_TRUE(waitCommands()) << "a hand-over is waiting";
        }
        break;
      // Not waited for: in a case where a batch is waiting, these queue up behind it and run only
      // after Next has taken the batch.
      case Step::kSubmit:
        if (s.a[0] == '+') p.AddNode(s.a.substr(1), s.b);
        if (s.a[0] == '-') p.DeleteNodeForcefully(s.a.substr(1));
        ++commands;
        break;
      // Fires whatever timers fall due on the processor's task; a later kNext, kLog or Probe
      // observes the effect.
      case Step::kAdvance:
        clock.Advance(s.d);
        break;
      // Fails when the next hand-over differs from want or none comes within Next's bound.
      case Step::kNext:
        ASSERT_EQ(Next(p), s.want);
        break;
      case Step::kLog: {
        // Keyed by the fields' JSON dump, so a repeated identical Log step needs one more matching
        // record than before. For example, the second of two equal steps waits for two matching
        // lines.
        const size_t want = ++seen[s.fields.dump()];
        ASSERT_TRUE(logs.WaitFor([&](const std::vector<json>& records) {
          return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                                   [&](const json& r) { return Matches(r, s.fields); })) >= want;
        })) << "no line " << s.fields.dump();
        break;
      }
      case Step::kCount: {
        // Reads the records already captured without waiting, so it proves an absence only after a
        // Probe. An EXPECT lets the case go on after a wrong count.
        const auto records = logs.Records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const json& r) { return r.value("msg", "") == s.a; }),
                  s.d.count())
            << s.a;
        break;
      }
      // After Start this becomes a command that runs after the commands submitted before it, yet
      // it is not added to commands.
      case Step::kThreshold:
        p.SetLockoutThreshold(std::stoull(s.a));
        break;
      case Step::kPeriod:
        p.SetSoftLockoutPeriod(s.d);
        break;
    }
  }
  // Nothing is left waiting for the master.
  for (int k = 0; k < 2; ++k) {
    p.DeleteNodeForcefully("end");
    ++commands;
    ASSERT_TRUE(waitCommands()) << "a hand-over is left waiting";
  }
  // Stop must leave its "stop" debug line as the very last record; any line logged after it would
  // fail the check below.
  p.Stop();
  EXPECT_TRUE(Matches(logs.Records().back(), {{"msg", "stop"}, {"level", "debug"}, {"component", "crash_processor"}}));
}

TEST(CrashProcessorTest, DecisionTable) {
  // JSON strings compared against the lockout status fields in the log lines.
  const json soft = "soft", hard = "hard", none = "none";
  // Times count from the last real change: kGrace is 3333333333 ns. In the case where only real
  // changes re-arm, n1 is added at 0 and ignored commands follow at 2 s, yet the batch still
  // arrives at kGrace. Adding n3 at 2 s after n2 moves the expiry to kGrace + 2 s.
  const std::vector<Case> cases = {
      {"one node is released after the grace period and becomes pending",
       2,
       {},
       {},
       {Add("n1", "c1"), Log("add node", {{"level", "debug"}, {"node_id", "n1"}, {"client_id", "c1"}}),
        Advance(kGrace - base::Nanosecond), Probe(), Advance(base::Nanosecond),
        Log("send crash event",
            {{"level", "debug"}, {"crash_event", json::array({{{"NodeId", "n1"}, {"ClientId", "c1"}}})}}),
        Batch({"n1/c1"}),
        // Released, still counted: n2 makes two, the threshold.
        Add("n2", "c2"), Advance(kGrace), Status("soft")}},

      {"handled nodes still lost one short of the threshold: a warning when that becomes true, not more often "
       "than every ten minutes",
       3,
       {},
       {},
       {Add("n1", "c1"), Advance(kGrace), Batch({"n1/c1"}), Probe(),
        Count("1 handled nodes are still lost; the next crash starts a lockout", 0),
        Add("n2", "c2"), Advance(kGrace), Batch({"n2/c2"}),
        Log("2 handled nodes are still lost; the next crash starts a lockout",
            {{"level", "warning"}, {"num_lost", 2}, {"lockout_threshold", 3}, {"node_ids", {"n1", "n2"}}}),
        // n2 comes back and is lost again: true again within ten minutes, no second warning.
        Force("n2"), Advance(kGrace), Batch({}), Add("n2", "c3"), Advance(kGrace), Batch({"n2/c3"}), Probe(),
        Count("2 handled nodes are still lost; the next crash starts a lockout", 1),
        // Later, once more.
        Force("n2"), Advance(kGrace), Batch({}), Advance(10 * 60 * Second), Add("n2", "c4"), Advance(kGrace),
        Batch({"n2/c4"}), Probe(), Count("2 handled nodes are still lost; the next crash starts a lockout", 2),
        // A threshold of 1 (every crash a lockout) and the lockouts themselves say enough: the two
        // handled nodes still lost reach it at once.
        Threshold(1), Status("soft"), Force("n2"), Advance(kGrace), Probe(),
        Count("1 handled nodes are still lost; the next crash starts a lockout", 0)}},

      {"the ten minutes between two warnings count from the release that warned, however soon the clock moves on "
       "once the master has the batch",
       3,
       {},
       {},
       {Add("n1", "c1"), Advance(kGrace), Batch({"n1/c1"}), Add("n2", "c2"), Advance(kGrace), Batch({"n2/c2"}),
        Advance(10 * 60 * Second - kGrace), Force("n2"), Advance(kGrace), Batch({}), Add("n2", "c3"), Advance(kGrace),
        Batch({"n2/c3"}), Probe(), Count("2 handled nodes are still lost; the next crash starts a lockout", 2)}},

      {"only real changes re-arm the grace timer",
       3,
       {},
       {},
       {Add("n1", "c1"), Advance(2 * Second),
        Del("n1", "other"),
        Log("not deleting node since stored client differs from the provided one",
            {{"node_id", "n1"}, {"stored_client_id", "c1"}, {"received_client_id", "other"}}),
        Del("n9", "c9"), Log("node is not being processed", {{"node_id", "n9"}}),
        Force("n9"), Add("n1", "c1-new"), Log("node already in processing", {{"level", "warning"}, {"node_id", "n1"}}),
        Advance(kGrace - 2 * Second), Batch({"n1/c1"}),
        // A real change two seconds after the next add moves the expiry.
        Add("n2", "c2"), Advance(2 * Second), Add("n3", "c3"), Advance(kGrace - 2 * Second), Probe(),
        Del("n3", "c3"), Log("delete node", {{"node_id", "n3"}, {"client_id", "c3"}}), Advance(kGrace - Second),
        Probe(), Advance(Second), Batch({"n2/c2"}),
        // Every member released: an empty batch.
        Force("n2"), Log("force delete node", {{"node_id", "n2"}, {"stored_client_id", "c2"}}), Advance(kGrace),
        Batch({})}},

      {"none to soft at the threshold, soft to hard after the period, hard to none at zero",
       2,
       {},
       {},
       {Add("n1", "c1"), Advance(2 * Second), Add("n2", "c2"), Advance(kGrace),
        Log("number of simultaneously crashed nodes exceeds the configured threshold",
            {{"level", "warning"}, {"num_crashed", 2}, {"lockout_threshold", 2}, {"lockout_status", soft}}),
        Status("soft"), Advance(60 * Second - base::Nanosecond), Probe(), Advance(base::Nanosecond),
        Log("soft lockout period is over",
            {{"level", "warning"}, {"num_crashed", 2}, {"prev_lockout_status", soft}, {"lockout_status", hard}}),
        Status("hard"),
        // Hard: one member left changes nothing.
        Del("n2", "c2"), Advance(kGrace), Log("grace timer expired", {{"level", "debug"}, {"lockout_status", hard}}),
        Probe(), Force("n1"), Advance(kGrace),
        Log("number of crashed nodes reaches zero",
            {{"level", "info"}, {"num_crashed", 0}, {"prev_lockout_status", hard}, {"lockout_status", none}}),
        Status("none"),
        // Back to none: a crash is released again.
        Add("n3", "c3"), Advance(kGrace), Batch({"n3/c3"})}},

      {"soft back to none below the threshold hands the status over before the batch",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Del("n2", "c2"), Advance(kGrace),
        Log("number of simultaneously crashed nodes dropped below the configured threshold",
            {{"level", "info"},
             {"num_crashed", 1},
             {"lockout_threshold", 2},
             {"prev_lockout_status", soft},
             {"lockout_status", none}}),
        Status("none"), Batch({"n1/c1"}),
        // The soft lockout timer is gone.
        Advance(60 * Second), Probe()}},

      {"soft to none when the set empties",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Del("n1", "c1"), Force("n2"),
        Advance(kGrace),
        Log("number of crashed nodes reaches zero",
            {{"level", "info"}, {"num_crashed", 0}, {"prev_lockout_status", soft}, {"lockout_status", none}}),
        Status("none"), Advance(60 * Second), Probe()}},

      {"an expiry during a soft lockout keeps its timer running",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Advance(30 * Second), Add("n3", "c3"),
        Advance(kGrace), Log("grace timer expired", {{"level", "debug"}, {"lockout_status", soft}}),
        Advance(30 * Second - kGrace - base::Nanosecond), Probe(), Advance(base::Nanosecond),
        Log("soft lockout period is over", {{"num_crashed", 3}}), Status("hard")}},

      {"a set that empties just before the soft lockout period ends: none at its end, never hard",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Advance(59 * Second), Del("n1", "c1"),
        Force("n2"), Advance(Second),
        Log("number of crashed nodes reaches zero", {{"prev_lockout_status", soft}, {"lockout_status", none}}),
        Status("none"), Add("n3", "c3"), Advance(kGrace), Batch({"n3/c3"}), Probe(),
        Count("soft lockout period is over", 0)}},

      {"a node back within the soft lockout's last settling time, one still lost: none and its batch, never hard",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Advance(59 * Second), Del("n1", "c1"),
        Advance(Second),
        Log("number of simultaneously crashed nodes dropped below the configured threshold",
            {{"num_crashed", 1}, {"prev_lockout_status", soft}, {"lockout_status", none}}),
        Status("none"), Batch({"n2/c2"}), Advance(kGrace), Probe(), Count("soft lockout period is over", 0)}},

      {"a new soft lockout period applies to the next soft lockout only",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Period(10 * Second),
        Log("set soft lockout period", {{"level", "debug"}, {"soft_lockout_period", "10s"}}), Advance(10 * Second),
        Probe(), Advance(50 * Second), Status("hard"), Force("n1"), Force("n2"), Advance(kGrace), Status("none"),
        Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Advance(10 * Second), Status("hard")}},

      {"a new threshold applies at the next expiry",
       3,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Threshold(2),
        Log("set lockout threshold", {{"level", "debug"}, {"lockout_threshold", 2}}), Advance(kGrace),
        Status("soft")}},

      {"a threshold raised during a soft lockout above the nodes lost ends it at once and releases its batch",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Threshold(3),
        Log("number of simultaneously crashed nodes dropped below the configured threshold",
            {{"level", "info"},
             {"num_crashed", 2},
             {"lockout_threshold", 3},
             {"prev_lockout_status", soft},
             {"lockout_status", none}}),
        Status("none"), Batch({"n1/c1", "n2/c2"}),
        // The soft lockout timer is gone; the next crash is the third lost: a lockout again.
        Advance(60 * Second), Probe(), Add("n3", "c3"), Advance(kGrace), Status("soft")}},

      {"a threshold set back from 0 after the return ends the hard lockout at once; the next crash is released",
       0,
       {},
       {},
       {Add("n1", "c1"), Advance(kGrace), Status("soft"), Advance(60 * Second), Status("hard"), Force("n1"),
        Advance(kGrace), Log("grace timer expired", {{"lockout_status", hard}}), Threshold(2),
        Log("number of crashed nodes reaches zero",
            {{"level", "info"}, {"num_crashed", 0}, {"prev_lockout_status", hard}, {"lockout_status", none}}),
        Status("none"), Add("n2", "c2"), Advance(kGrace), Batch({"n2/c2"})}},

      {"a threshold change that the table does not act on changes nothing",
       2,
       {},
       {},
       {// Nothing counted and no lockout: a lower threshold starts nothing.
        Threshold(0), Log("apply changed lockout threshold", {{"lockout_threshold", 0}, {"lockout_status", none}}),
        Probe(),
        // Raised during a soft lockout, still reached: the soft lockout runs its whole period.
        Threshold(2), Add("n1", "c1"), Add("n2", "c2"), Add("n3", "c3"), Advance(kGrace), Status("soft"),
        Advance(30 * Second), Threshold(3),
        Log("apply changed lockout threshold", {{"lockout_threshold", 3}, {"num_crashed", 3}, {"lockout_status", soft}}),
        Probe(), Advance(30 * Second), Status("hard"),
        // Hard with a node still lost: it ends only once none is.
        Force("n1"), Force("n2"), Advance(kGrace), Log("grace timer expired", {{"lockout_status", hard}}),
        Threshold(5),
        Log("apply changed lockout threshold", {{"lockout_threshold", 5}, {"num_crashed", 1}, {"lockout_status", hard}}),
        Probe(),
        // While the set settles, its expiry reads the new value.
        Force("n3"), Threshold(4),
        Log("apply changed lockout threshold", {{"lockout_threshold", 4}, {"num_crashed", 0}, {"lockout_status", hard}}),
        Probe(), Advance(kGrace), Status("none")}},

      {"threshold 0: an empty set starts a soft lockout and a hard one never ends",
       0,
       {},
       {},
       {Add("n1", "c1"), Del("n1", "c1"), Advance(kGrace),
        Log("number of simultaneously crashed nodes exceeds the configured threshold",
            {{"num_crashed", 0}, {"lockout_threshold", 0}}),
        Status("soft"), Advance(60 * Second), Status("hard"), Add("n1", "c1"), Del("n1", "c1"), Advance(kGrace),
        Log("grace timer expired", {{"lockout_status", hard}}), Probe()}},

      {"threshold 1: a single crash starts a soft lockout",
       1,
       {},
       {},
       {Add("n1", "c1"), Advance(kGrace), Status("soft")}},

      {"commands submitted while a hand-over waits are carried out afterwards, in order",
       3,
       {},
       {},
       {Add("n1", "c1"), Advance(kGrace), Log("send crash event"), SubmitAdd("n2", "c2"), SubmitForce("n2"), SubmitAdd("n3", "c3"),
        Batch({"n1/c1"}), Probe(), Advance(kGrace), Batch({"n3/c3"})}},

      {"start with members and a stored soft lockout still reached: a whole period again",
       2,
       "soft",
       {{"n1", {"pending", "c1"}}, {"n2", {"ok", "c2"}}},
       {Advance(kGrace), Log("grace timer expired", {{"lockout_status", soft}}), Probe(),
        Advance(60 * Second - kGrace), Log("soft lockout period is over", {{"num_crashed", 2}}), Status("hard")}},

      {"start with fewer members than the threshold and a stored soft lockout: none and its batch once settled",
       2,
       "soft",
       {{"n1", {"ok", "c1"}}},
       {Advance(kGrace - base::Nanosecond), Probe(), Advance(base::Nanosecond),
        Log("number of simultaneously crashed nodes dropped below the configured threshold",
            {{"num_crashed", 1}, {"lockout_threshold", 2}, {"prev_lockout_status", soft}, {"lockout_status", none}}),
        Status("none"), Batch({"n1/c1"}), Advance(60 * Second), Probe(), Count("soft lockout period is over", 0)}},

      {"a stored soft lockout whose members come back one by one: none and the last one's batch once it settles",
       2,
       "soft",
       {{"n1", {"ok", "c1"}}, {"n2", {"ok", "c2"}}, {"n3", {"ok", "c3"}}},
       {Advance(kGrace), Log("grace timer expired", {{"lockout_status", soft}}), Del("n1", "c1"), Advance(Second),
        Del("n2", "c2"), Advance(kGrace - base::Nanosecond), Probe(), Advance(base::Nanosecond),
        Log("number of simultaneously crashed nodes dropped below the configured threshold",
            {{"num_crashed", 1}, {"prev_lockout_status", soft}, {"lockout_status", none}}),
        Status("none"), Batch({"n3/c3"}), Advance(60 * Second), Probe(), Count("soft lockout period is over", 0)}},

      {"a threshold raised as the soft lockout period ends: none and its batch, never hard",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Threshold(3), Advance(60 * Second),
        Log("number of simultaneously crashed nodes dropped below the configured threshold",
            {{"num_crashed", 2}, {"lockout_threshold", 3}, {"prev_lockout_status", soft}, {"lockout_status", none}}),
        Status("none"), Batch({"n1/c1", "n2/c2"}), Probe(), Count("soft lockout period is over", 0)}},

      {"a member back just before the soft lockout period ends and lost again just after: its batch, then a "
       "lockout of its own counted with the one released",
       2,
       {},
       {},
       {Add("n1", "c1"), Add("n2", "c2"), Advance(kGrace), Status("soft"), Advance(60 * Second - base::Millisecond),
        Del("n1", "c1"), Advance(base::Millisecond), Status("none"), Batch({"n2/c2"}), Add("n1", "c1b"),
        Advance(kGrace), Status("soft"), Advance(60 * Second), Status("hard")}},

      {"start with members and a stored hard lockout",
       2,
       "hard",
       {{"n1", {"pending", "c1"}}},
       {Advance(120 * Second), Probe(), Add("n2", "c2"), Del("n2", "c2"), Advance(kGrace),
        Log("grace timer expired", {{"lockout_status", hard}}), Force("n1"), Advance(kGrace), Status("none")}},

      {"start with members and no lockout arms the grace timer; released members stay out",
       3,
       "none",
       {{"n1", {"ok", "c1"}}, {"n2", {"pending", "c2"}}},
       {Advance(kGrace - base::Nanosecond), Probe(), Advance(base::Nanosecond), Batch({"n1/c1"})}},

      {"start with members and an unknown stored type (compared exactly) arms the grace timer",
       2,
       "Soft",
       {{"n1", {"ok", "c1"}}},
       {Advance(kGrace), Batch({"n1/c1"})}},

      {"start without members and a stored hard lockout hands none over",
       2,
       "hard",
       {},
       {Log("reset initial lockout status since there are no crashed nodes",
            {{"level", "warning"}, {"prev_lockout_status", hard}, {"lockout_status", none}}),
        Status("none"), Add("n1", "c1"), Advance(kGrace), Batch({"n1/c1"})}},

      {"start without members and a stored none lockout hands nothing over",
       2,
       "none",
       {},
       {Probe(), Advance(120 * Second), Probe()}},
  };
  // RunCase returns on an ASSERT failure, but the loop would go on; HasFatalFailure stops at the
  // first failed case.
  for (const Case& c : cases) {
    RunCase(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Stop must return even while the task is blocked handing a batch over on the capacity-0 Crash
// channel.
TEST(CrashProcessorTest, StopReleasesAWaitingHandOverAndDropsLaterCommands) {
  logging::CaptureLogs logs(logging::Level::Debug);
  base::FakeClock clock;
  // Built through the factory and stopped without ever starting.
  auto p = NewCrashProcessor(clock);
  p->Stop();  // safe before Start
  CrashProcessor q(clock);
  // At threshold 2, one lost node stays below the threshold, so its expiry releases a batch
  // instead of entering a lockout.
  q.SetLockoutThreshold(2);
  ASSERT_TRUE(q.Start(base::Context::Background()).ok());
  q.AddNode("n1", "c1");
  ASSERT_TRUE(logs.WaitForMsg("add node"));
  clock.Advance(kGrace);
  // The batch is now held, because no one receives from Crash.
  ASSERT_TRUE(logs.WaitForMsg("send crash event"));  // the task now waits for the master
  q.Stop();
  // A snapshot taken after Stop; the dropped AddNode and the second Stop must log nothing beyond
  // it.
  auto records = logs.Records();
  EXPECT_EQ(records.back()["msg"], "stop");
  q.AddNode("n2", "c2");  // dropped
  q.Stop();
  EXPECT_EQ(logs.Records().size(), records.size());
  // The abandoned batch is not left on the channel for a later receiver.
  EXPECT_FALSE(q.Crash().TryRecv().has_value());
}

// The init line comes from the ctx given to Start: it carries the parent component's name, and the
// task's "start" debug line follows it.
TEST(CrashProcessorTest, InitLineNamesTheParent) {
  logging::CaptureLogs logs(logging::Level::Debug);
  const int parent = 0;
  // A child context named "master_loop", whose component is built from parent's address.
  base::Context ctx = logging::NewChildContext(base::Context::Background(), logging::NewComponent("master_loop", &parent));
  CrashProcessor p;
  ASSERT_TRUE(p.Start(ctx).ok());
  p.Stop();
  auto records = logs.Records();
  // At least init, start and stop are logged, even though no command is given.
  ASSERT_GE(records.size(), 3u);
  EXPECT_TRUE(Matches(records[0], {{"msg", "init"}, {"component", "crash_processor"}, {"parent", "master_loop"}}));
  EXPECT_TRUE(Matches(records[1], {{"msg", "start"}, {"level", "debug"}}));
}

}  // namespace
}  // namespace quorix::monitor::master
