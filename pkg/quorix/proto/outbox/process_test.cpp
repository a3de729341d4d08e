/*
 * Tests Process by sending each message through Validate, Require and Process in that order, as
 * the master does. It then compares the state as JSON, along with the captured log records. The
 * fixture holds a debug-level log capture, a component logger named test, and a fake clock that
 * the tests advance explicitly, so suspend tokens and broken marks get predictable timestamps.
 * Each test builds its nodes, transitions and broken list directly. It applies messages, then
 * checks what changed and what stayed equal.
 */
#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/proto/outbox/outbox.h"
#include "pkg/quorix/proto/outbox/outbox_test_util.h"

namespace quorix::proto::outbox {
namespace {

using namespace fixtures;
using nlohmann::json;

class ProcessTest : public ::testing::Test {
 protected:
  // Require, then Process, as the master does; Require must accept.
  void Apply(const OutboxMessage& msg, const std::string& sender) {
    // Validate runs a second time only to print its text. An ASSERT inside this helper returns
    // from the helper only, so a test goes on after a failed Apply.
    ASSERT_FALSE(Validate(msg)) << Validate(msg).text();
    base::Error e = Require(msg, sender, state_);
    ASSERT_FALSE(e) << e.text();
    e = Process(msg, sender, state_, log_, clock_);
    ASSERT_FALSE(e) << e.text();
  }

  // The captured records as (level, msg) pairs.
  std::vector<std::pair<std::string, std::string>> Logged() const {
    std::vector<std::pair<std::string, std::string>> out;
    // A record without level or msg shows up with empty strings instead of throwing.
    for (const auto& r : capture_.Records()) out.emplace_back(r.value("level", ""), r.value("msg", ""));
    return out;
  }

  json Record(const std::string& msg) const {
    // Gives the first record with this message, so a test that logs one message several times sees
    // only the earliest of them.
    for (const auto& r : capture_.Records()) {
      if (r.value("msg", "") == msg) return r;
    }
    ADD_FAILURE() << "no record " << msg;
    return json();
  }

  // Debug level, so that the record about clearing a broken mark is captured too.
  logging::CaptureLogs capture_{logging::Level::Debug};
  logging::Entry log_ = logging::NewComponent("test", this);
  // Tests advance this clock explicitly, so each expected timestamp can be worked out by hand;
  // e.g. one added hour gives 13:00.
  base::FakeClock clock_{*base::Time::ParseRFC3339("2026-06-01T12:00:00+02:00")};
  ClusterState state_ = NewClusterState();
};

TEST_F(ProcessTest, JoinAndLeaveUpdateCapabilities) {
  Apply(Join("10.0.0.1", {{"node-capabilities", "basic,pr"}}, {{"r", Res("/r", 2)}}), "n1");
  // A join stores the payload's resources, annotations and address and sets status ok; the
  // priority and the cluster capabilities come out as the node announced them.
  EXPECT_EQ(ToJSON(state_),
            R"({"capabilities":["basic","pr"],"nodes":{"n1":{"resources":{"r":{"priority":2,"path":"/r"}},)"
            R"("annotations":{"node-capabilities":"basic,pr"},"address":"10.0.0.1","status":"ok"}},)"
            R"("lockout":{"type":"none"}})");

  // A node without the capability annotation empties the cluster capabilities.
  Apply(Join("10.0.0.2"), "n2");
  // One node without the capability annotation leaves the cluster capabilities absent, not merely
  // empty.
  EXPECT_TRUE(state_.Capabilities.IsAbsent());

  // n1 sends the leave of another node, which Require accepts.
  Apply(Leave("n2"), "n1");
  EXPECT_EQ(state_.Capabilities, (Capabilities{"basic", "pr"}));
  // A node may also send its own leave.
  Apply(Leave("n1"), "n1");
  EXPECT_TRUE(state_.Nodes.empty());
  // With no nodes left, the expected cluster capabilities are basic alone.
  EXPECT_EQ(state_.Capabilities, Capabilities{"basic"});
  // Joins and leaves write no log records.
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ProcessTest, SuspendAndResumeWithTokens) {
  state_.Nodes["n1"] = Node(NodeStatusOK);
  // The suspended node n1 is not the sender n2, so the tokens belong to the named node, not to the
  // sender.
  state_.Capabilities = Capabilities{"basic", "ob:nst"};

  // Two of the three tokens share id b; all are kept in request order with the clock's time, and
  // the empty description is left out of the JSON.
  Apply(Suspend("n1", {{"a", "first"}, {"b", ""}, {"b", "again"}}), "n2");
  // A reference into the state, read again after each later Apply.
  const ClusterNode& n = state_.Nodes.at("n1");
  EXPECT_EQ(n.Status, "suspended");
  EXPECT_EQ(ToJSON(n),
            R"({"annotations":{"node-capabilities":"basic,pr"},"address":"addr","status":"suspended",)"
            R"("suspend_tokens":[{"id":"a","description":"first","timestamp":"2026-06-01T12:00:00+02:00"},)"
            R"({"id":"b","timestamp":"2026-06-01T12:00:00+02:00"},)"
            R"({"id":"b","description":"again","timestamp":"2026-06-01T12:00:00+02:00"}]})");

  // A suspended node takes more tokens.
  clock_.Advance(base::Hour);
  Apply(Suspend("n1", {{"c", ""}}), "n2");
  ASSERT_EQ(n.SuspendTokens.size(), 4u);
  // The fourth token carries the advanced time, 12:00 plus one hour.
  EXPECT_EQ(n.SuspendTokens[3].Timestamp.FormatRFC3339Nano(), "2026-06-01T13:00:00+02:00");

  // The first of two tokens with the same id goes; the node stays suspended.
  Apply(Resume("n1", {"b", "a"}), "n2");
  ASSERT_EQ(n.SuspendTokens.size(), 2u);
  // From a, b, b, c the request removes a and the first b, leaving b ("again") and c.
  EXPECT_EQ(n.SuspendTokens[0].Description, "again");
  EXPECT_EQ(n.Status, "suspended");

  // Removing c and the last b empties the list, and only then does the status return to ok.
  Apply(Resume("n1", {"c", "b"}), "n2");
  EXPECT_TRUE(n.SuspendTokens.empty());
  EXPECT_EQ(n.Status, "ok");
}

TEST_F(ProcessTest, ResumeWithoutTokens) {
  state_.Nodes["n1"] = Node(NodeStatusSuspended);
  state_.Capabilities = Capabilities{"basic", "ob:nst"};
  // An id that matches no token is no refusal; the node has no tokens left, so it resumes.
  Apply(Resume("n1", {""}), "n1");
  EXPECT_EQ(state_.Nodes.at("n1").Status, "ok");

  // Without ob:nst, a suspend with no tokens changes the status alone.
  state_.Capabilities = Capabilities{"basic"};
  Apply(Suspend("n1"), "n1");
  EXPECT_EQ(state_.Nodes.at("n1").Status, "suspended");
  EXPECT_TRUE(state_.Nodes.at("n1").SuspendTokens.empty());
  Apply(Resume("n1"), "n1");
  EXPECT_EQ(state_.Nodes.at("n1").Status, "ok");
}

// The ids new to the sender that are registered elsewhere (on another node, on their way to the
// sender, broken) stay where they are, named by one warning; the rest of the list is applied.
TEST_F(ProcessTest, ResourceListMakesSenderEqualToList) {
  ClusterResource broken_same = Res("/same", 1);
  // same is stored with a broken mark, while the listed copy below has none.
  broken_same.SetBroken("old", clock_);
  state_.Nodes["n1"] = Node(NodeStatusOK, {{"changed", Res("/old", 1)},
                                           {"gone", Res("/gone")},
                                           {"same", broken_same}});
  state_.Nodes["n2"] = Node(NodeStatusOK, {{"vm-2", Res("/elsewhere")}});
  // Transition.Add takes source then target: vm-t is on its way from n2 to n1.
  state_.Transition.Add("n2", "n1", {{"vm-t", Res("/t")}});
  state_.Broken["vm-b"] = Res("/b");
  // Everything outside n1, serialized so the test can show that the list touched nothing there.
  const auto others = [&] {
    return ToJSON(state_.Nodes.at("n2")) + ToJSON(state_.Transition) + ToJSON(ResourceList{state_.Broken});
  };
  const std::string before = others();

  // The list has no generation, so nothing is left alone and no info record appears.
  Apply(List({{"changed", Res("/new", 1)},
              {"new", Res("/n", 7)},
              {"same", Res("/same", 1)},
              {"vm-2", Res("/2")},
              {"vm-b", Res("/b")},
              {"vm-t", Res("/t")}}),
        "n1");

  const Resources& r = state_.Nodes.at("n1").Resources;
  // changed is replaced, new is added, gone is removed, and same keeps its stored broken mark.
  EXPECT_EQ(ToJSON(ResourceList{r}),
            R"({"resources":{"changed":{"priority":1,"path":"/new"},"new":{"priority":7,"path":"/n"},)"
            R"("same":{"priority":1,"path":"/same","broken":{"msg":"old","timestamp":"2026-06-01T12:00:00+02:00"}}}})");
  // vm-2, vm-t and vm-b stayed on n2, in transition and in the broken list.
  EXPECT_EQ(others(), before);

  // The elsewhere warning comes first because it is written before any resource is applied; then
  // come the listed ids in key order, then the missing held ones.
  EXPECT_EQ(Logged(), (std::vector<std::pair<std::string, std::string>>{
                          {"warning", "listed resources that are registered elsewhere are left out"},
                          {"warning", "existing resource contents differ"},
                          {"warning", "detect new resource"},
                          {"warning", "detect resource absence"}}));
  json elsewhere = Record("listed resources that are registered elsewhere are left out");
  // The ids and reasons line up in the same order: vm-2, vm-b, vm-t.
  EXPECT_EQ(elsewhere["resource_ids"], json::parse(R"(["vm-2","vm-b","vm-t"])"));
  EXPECT_EQ(elsewhere["reasons"],
            json::parse(R"(["resource \"vm-2\" is already registered on node n2",)"
                        R"("resource \"vm-b\" is already registered and is in broken state",)"
                        R"("resource \"vm-t\" is already registered and is being transitioned"])"));
  json differ = Record("existing resource contents differ");
  EXPECT_EQ(differ["mod_resource"], json::parse(R"({"priority":1,"path":"/new"})"));
  EXPECT_EQ(differ["orig_resource"], json::parse(R"({"priority":1,"path":"/old"})"));
  // The component field comes from the fixture's logger.
  EXPECT_EQ(differ["component"], "test");
  EXPECT_EQ(Record("detect new resource")["resource"], json::parse(R"({"priority":7,"path":"/n"})"));
  // Priority 0 is left out of the logged resource as well.
  EXPECT_EQ(Record("detect resource absence")["resource"], json::parse(R"({"path":"/gone"})"));
}

TEST_F(ProcessTest, ResourceListEqualToStateChangesNothing) {
  state_.Nodes["n1"] = Node(NodeStatusOK, {{"a", Res("/a", 1)}});
  const std::string before = ToJSON(state_);
  ClusterResource listed = Res("/a", 1);
  listed.SetBroken("only the mark differs", clock_);
  // The two copies differ only in the broken mark, which IsEqual ignores, so the state stays equal
  // and nothing is logged.
  Apply(List({{"a", listed}}), "n1");
  EXPECT_EQ(ToJSON(state_), before);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ProcessTest, ResourceModify) {
  state_.Nodes["n1"] = Node(NodeStatusOK, {{"a", Res("/a")}, {"b", Res("/b")}});
  state_.Nodes["n2"] = Node(NodeStatusSuspended, {{"x", Res("/x")}});

  // Each operation is sent by the node whose resources it changes; the move below is sent by its
  // target n2, a suspended node.
  Apply(Modify(ResourceOperationAdd, "c", "", "", Res("/c", 3)), "n1");
  Apply(Modify(ResourceOperationSet, "a", "", "", Res("/a2")), "n1");
  Apply(Modify(ResourceOperationMove, "b", "n1", "n2"), "n2");
  Apply(Modify(ResourceOperationRename, "x", "", "y"), "n2");
  Apply(Modify(ResourceOperationDelete, "c"), "n1");
  // Set replaced a, and c was added and then deleted; b moved away, so only a remains on n1.
  EXPECT_EQ(ToJSON(state_.Nodes.at("n1").Resources.at("a")), R"({"path":"/a2"})");
  EXPECT_EQ(state_.Nodes.at("n1").Resources.size(), 1u);
  // x was renamed to y and keeps its path /x.
  EXPECT_EQ(ToJSON(ResourceList{state_.Nodes.at("n2").Resources}),
            R"({"resources":{"b":{"path":"/b"},"y":{"path":"/x"}}})");

  // An operation that Validate refuses changes nothing here either.
  const std::string before = ToJSON(state_);
  // Process is called directly here, without Validate and Require, to show that both unknown-value
  // branches return an error.
  EXPECT_EQ(Process(Modify("resource_operation_copy", "a"), "n1", state_, log_, clock_).text(),
            R"(unknown resource operation type "resource_operation_copy")");
  EXPECT_EQ(Process(Msg("bogus"), "n1", state_, log_, clock_).text(),
            R"(unknown message type "bogus")");
  // Neither failed call changed the state.
  EXPECT_EQ(ToJSON(state_), before);
}

TEST_F(ProcessTest, CleanupBrokenChangesNothing) {
  state_.Broken["b"] = Res("/b");
  const std::string before = ToJSON(state_);
  // The node is added after the first snapshot, so the sender is registered for Apply.
  state_.Nodes["n1"] = Node(NodeStatusOK);
  const std::string with_node = ToJSON(state_);
  Apply(Cleanup(), "n1");
  EXPECT_EQ(ToJSON(state_), with_node);
  // The snapshots differ, which shows that the comparison above would notice a change to the
  // nodes.
  EXPECT_NE(before, with_node);
}

TEST_F(ProcessTest, RelocationReplies) {
  state_.Nodes["tgt"] = Node(NodeStatusOK);
  // The source's status plays no part in Process, which never looks up the source node.
  state_.Nodes["src"] = Node(NodeStatusPending);
  ClusterResource was_broken = Res("/ok-broken");
  was_broken.SetBroken("earlier", clock_);
  ClusterResource doomed = Res("/doomed");
  doomed.SetBroken("earlier", clock_);
  doomed.Broken->DeleteOnRelocationFailure = true;
  ClusterResource retried = Res("/retried");
  retried.SetBroken("earlier", clock_);
  // retried carries the flag set to false, so it is broken again, this time with the new message.
  retried.Broken->DeleteOnRelocationFailure = false;
  state_.Transition.Add("src", "tgt", {{"ok", Res("/ok", 4)},
                                       {"ok-broken", was_broken},
                                       {"fail", Res("/fail")},
                                       {"doomed", doomed},
                                       {"retried", retried},
                                       {"stays", Res("/stays")}});
  // elsewhere is on its way to another target, so the reply sent by tgt does not find it.
  state_.Transition.Add("src", "other", {{"elsewhere", Res("/e")}});
  // The new broken marks will show 12:01, while the marks set above carry 12:00.
  clock_.Advance(base::Minute);

  // missing is in no transition at all; retried has a status other than RelocationOK, which counts
  // as a failure.
  Apply(Reply("src", {{"ok", {RelocationOK, ""}},
                      {"ok-broken", {RelocationOK, ""}},
                      {"fail", {RelocationFatalError, "exit status 1"}},
                      {"doomed", {RelocationFatalError, "again"}},
                      {"retried", {"something_else", "no"}},
                      {"missing", {RelocationOK, ""}},
                      {"elsewhere", {RelocationOK, ""}}}),
        "tgt");

  // Both successes arrive on tgt, and ok-broken has lost its old mark.
  EXPECT_EQ(ToJSON(ResourceList{state_.Nodes.at("tgt").Resources}),
            R"({"resources":{"ok":{"priority":4,"path":"/ok"},"ok-broken":{"path":"/ok-broken"}}})");
  // Failures are broken with the result's message and the current time; a resource marked
  // for deletion on failure is dropped from the whole state.
  EXPECT_EQ(ToJSON(state_.Broken.at("fail")),
            R"({"path":"/fail","broken":{"msg":"exit status 1","timestamp":"2026-06-01T12:01:00+02:00"}})");
  EXPECT_EQ(ToJSON(state_.Broken.at("retried")),
            R"({"path":"/retried","broken":{"msg":"no","timestamp":"2026-06-01T12:01:00+02:00"}})");
  // Only fail and retried are broken, and doomed appears nowhere in the state.
  EXPECT_EQ(state_.Broken.size(), 2u);
  EXPECT_FALSE(state_.Transition.ResourceExists("doomed"));
  for (const auto& [id, node] : state_.Nodes) EXPECT_FALSE(node.Resources.contains("doomed")) << id;
  // Only the answered entries leave the transition.
  EXPECT_EQ(ToJSON(state_.Transition),
            R"({"other":{"src":{"elsewhere":{"path":"/e"}}},"tgt":{"src":{"stays":{"path":"/stays"}}}})");

  // Records follow the reply's result keys in order, since Process handles the results one entry
  // at a time.
  EXPECT_EQ(Logged(), (std::vector<std::pair<std::string, std::string>>{
                          {"warning", "failed to relocate resource to node"},              // doomed
                          {"warning", "received relocation reply for missing resource"},   // elsewhere
                          {"warning", "failed to relocate resource to node"},              // fail
                          {"warning", "received relocation reply for missing resource"},   // missing
                          {"info", "relocated resource to node"},                          // ok
                          {"info", "relocated resource to node"},                          // ok-broken
                          {"debug", "clear broken status for resource"},
                          {"warning", "failed to relocate resource to node"}}));           // retried
  // Record gives the first failure record, which belongs to doomed.
  json failed = Record("failed to relocate resource to node");
  EXPECT_EQ(failed["resource_id"], "doomed");
  EXPECT_EQ(failed["node_id"], "tgt");
  EXPECT_EQ(failed["relocation_result"], json::parse(R"({"status":"fatal_error","msg":"again"})"));
  json missing = Record("received relocation reply for missing resource");
  EXPECT_EQ(missing["resource_id"], "elsewhere");
  EXPECT_EQ(missing["reply"]["SourceNodeId"], "src");
  // Each missing entry logs the whole reply, all seven results.
  EXPECT_EQ(missing["reply"]["results"].size(), 7u);
  EXPECT_EQ(Record("relocated resource to node")["node_id"], "tgt");
  EXPECT_EQ(Record("clear broken status for resource")["resource_id"], "ok-broken");
}

TEST_F(ProcessTest, RelocationReplyFromBrokenList) {
  state_.Nodes["tgt"] = Node(NodeStatusOK);
  ClusterResource r = Res("/r");
  r.SetBroken("was broken", clock_);
  // No node is named broken, yet the reply is applied and the old mark is cleared on arrival.
  state_.Transition.Add("broken", "tgt", {{"r", r}});
  Apply(Reply("broken", {{"r", {RelocationOK, ""}}}), "tgt");
  EXPECT_EQ(ToJSON(state_.Nodes.at("tgt").Resources.at("r")), R"({"path":"/r"})");
  EXPECT_TRUE(state_.Transition.empty());
}

// A crashed node was evacuated and then removed before the target answered: the reply is still
// applied, so the resources do not stay in transition for ever.
TEST_F(ProcessTest, RelocationReplyFromRemovedSource) {
  state_.Nodes["tgt"] = Node(NodeStatusOK);
  state_.Nodes["crashed"] = Node(NodeStatusOK);
  state_.Transition.Add("crashed", "tgt", {{"a", Res("/a")}, {"b", Res("/b")}});
  // The source leaves while two resources are still on their way from it to tgt.
  Apply(Leave("crashed"), "tgt");

  // Each reply settles only the entry it names.
  Apply(Reply("crashed", {{"a", {RelocationOK, ""}}}), "tgt");
  EXPECT_TRUE(state_.Nodes.at("tgt").Resources.contains("a"));
  Apply(Reply("crashed", {{"b", {RelocationFatalError, "failed"}}}), "tgt");
  EXPECT_TRUE(state_.Broken.contains("b"));
  EXPECT_TRUE(state_.Transition.empty());

  // Nothing is left under (target, source): further replies are refused again.
  base::Error e = Require(Reply("crashed", {{"a", {RelocationOK, ""}}}), "tgt", state_);
  // With no entries left, a reply that names the removed source gets the plain not-registered
  // text.
  EXPECT_EQ(e.text(), R"(node "crashed" is not registered)");
}

// A node to which resources are on their way leaves only once they have arrived (or failed),
// and then takes what arrived with it; what is on its way from it to others stays in transition.
TEST_F(ProcessTest, LeaveOfARelocationTarget) {
  state_.Nodes["tgt"] = Node(NodeStatusOK, {{"own", Res("/own")}});
  state_.Nodes["other"] = Node(NodeStatusOK);
  state_.Transition.Add("src", "tgt", {{"a", Res("/a", 3)}});
  state_.Transition.Add("broken", "tgt", {{"x", Res("/x")}});
  state_.Transition.Add("tgt", "other", {{"e", Res("/e")}});
  // Require returns an error here, since a and x are still on their way to tgt.
  EXPECT_TRUE(Require(Leave("tgt"), "other", state_));

  Apply(Reply("src", {{"a", {RelocationOK, ""}}}), "tgt");
  // x is still on its way, so the leave is still refused.
  EXPECT_TRUE(Require(Leave("tgt"), "other", state_));
  Apply(Reply("broken", {{"x", {RelocationFatalError, "failed"}}}), "tgt");
  // Nothing is on its way any more, so the leave is accepted; tgt's own resource and the arrived a
  // go with it.
  Apply(Leave("tgt"), "other");

  EXPECT_FALSE(state_.Nodes.contains("tgt"));
  // Transition JSON is keyed by target, then source: e, going from tgt to other, stays.
  EXPECT_EQ(ToJSON(state_.Transition), R"({"other":{"tgt":{"e":{"path":"/e"}}}})");
  // The broken mark carries 12:00, as this test never advances the clock.
  EXPECT_EQ(ToJSON(ResourceList{state_.Broken}),
            R"({"resources":{"x":{"path":"/x","broken":{"msg":"failed","timestamp":"2026-06-01T12:00:00+02:00"}}}})");
}

TEST_F(ProcessTest, AnnotationsReplacedOrPatched) {
  state_.Nodes["n1"] = Node(NodeStatusOK, {}, "basic,pr");
  state_.Nodes["n1"].Annotations["node-hostname"] = "h1";
  state_.Nodes["n2"] = Node(NodeStatusOK, {}, "basic,pr,ob:nsag");
  // n1 lacks ob:nsag, so the cluster capabilities computed here lack it too.
  state_.UpdateCapabilities();

  // Without a guard the whole map is replaced.
  Apply(SetAnnotations("n1", {{"node-capabilities", "basic,pr,ob:nsag"}}), "n1");
  // The stored hostname h1 is gone, since the request's map held no such key.
  EXPECT_EQ(state_.Nodes.at("n1").Annotations,
            (Annotations{{"node-capabilities", "basic,pr,ob:nsag"}}));
  // Both nodes now list ob:nsag, so the recomputed cluster capabilities contain it.
  EXPECT_EQ(state_.Capabilities, (Capabilities{"basic", "pr", "ob:nsag"}));

  // A matching guard (capabilities compared as sets) patches.
  Apply(SetAnnotations("n2", {{"node-capabilities", "ob:nsag,basic,pr"}, {"node-hostname", "h2"}},
                       {{"node-capabilities", "ob:nsag,pr,basic"}, {"node-hostname", ""}}),
        "n2");
  // The empty hostname guard matched n2, which had no hostname before.
  EXPECT_EQ(state_.Nodes.at("n2").Annotations,
            (Annotations{{"node-capabilities", "ob:nsag,basic,pr"}, {"node-hostname", "h2"}}));
  // Equal rather than ==, as n2's stored list is now in another order.
  EXPECT_TRUE(state_.Capabilities.Equal(Capabilities{"basic", "pr", "ob:nsag"}));
  EXPECT_TRUE(Logged().empty());

  // A guard that no longer matches changes nothing and is no error.
  const std::string before = ToJSON(state_);
  // The guard expects h1 while n2 holds h2.
  Apply(SetAnnotations("n2", {{"node-hostname", "h3"}}, {{"node-hostname", "h1"}}), "n2");
  EXPECT_EQ(ToJSON(state_), before);
  json r = Record("annotations patch cannot be applied");
  EXPECT_EQ(r["level"], "warning");
  EXPECT_EQ(r["orig_annotations"],
            json::parse(R"({"node-capabilities":"ob:nsag,basic,pr","node-hostname":"h2"})"));
  EXPECT_EQ(r["new_annotations"], json::parse(R"({"node-hostname":"h3"})"));
  EXPECT_EQ(r["guard_annotations"], json::parse(R"({"node-hostname":"h1"})"));
}

TEST_F(ProcessTest, AnnotationsUpdateRecomputesCapabilities) {
  // Even a refused patch recomputes the cluster capabilities from the nodes.
  state_.Nodes["n1"] = Node(NodeStatusOK, {}, "basic,pr");
  state_.Capabilities = Capabilities{"stale"};
  // The guard x=0 cannot match a node without x, so the patch is refused; the stale capabilities
  // are still replaced by n1's.
  Apply(SetAnnotations("n1", {{"x", "1"}}, {{"x", "0"}}), "n1");
  EXPECT_EQ(state_.Capabilities, (Capabilities{"basic", "pr"}));
}

}  // namespace
}  // namespace quorix::proto::outbox
