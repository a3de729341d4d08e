/*
 * Table test of Expect: each case pairs an outbox message with a cluster state and gives the
 * verdict Expect must return when the local node is the sender. States start from Cluster, a
 * two-node cluster in which only the local node holds nfs-a, and are varied through With, which
 * edits a copy. Named variants cover a suspended other node with chosen token ids, a resource left
 * in the broken list, and stored role and capability annotations in another order than the
 * requests use.
 */
#include <gtest/gtest.h>

#include "pkg/quorix/proto/outbox/outbox.h"
#include "pkg/quorix/proto/outbox/outbox_test_util.h"

namespace quorix::proto::outbox {
namespace {

using namespace fixtures;

// Every case passes kLocal as the sender; an id such as 0000000000000009 is registered in no state
// here and serves as the unknown node.
constexpr char kLocal[] = "0000000000000001";
constexpr char kOther[] = "0000000000000002";

// A cluster of the local and the other node; `tokens` adds the suspend-token capability.
ClusterState Cluster(bool tokens = true) {
  ClusterState s = NewClusterState();
  // The cases named "without ob:nst" build the state without it, and there Expect ignores tokens.
  s.Capabilities = tokens ? Capabilities{"basic", "ob:nst"} : Capabilities{"basic"};
  // nfs-a with path /a and priority 1 is what the add, set and resource list cases compare
  // against.
  s.Nodes[kLocal] = Node(NodeStatusOK, {{"nfs-a", Res("/a", 1)}});
  s.Nodes[kOther] = Node(NodeStatusOK);
  return s;
}

// Takes the state by value, so a case never changes the named base states it starts from.
ClusterState With(ClusterState s, const std::function<void(ClusterState&)>& change) {
  change(s);
  return s;
}

// Suspends the other node even for an empty id list, which gives a suspended node without tokens.
ClusterState SuspendedWith(std::vector<std::string> ids, bool tokens = true) {
  return With(Cluster(tokens), [&](ClusterState& s) {
    ClusterNode& n = s.Nodes[kOther];
    n.Status = NodeStatusSuspended;
    for (const auto& id : ids) n.SuspendTokens.push_back(Token(id));
  });
}

// A request token with an empty description; Expect compares tokens by id only.
SuspendToken T(const std::string& id) { return SuspendToken{id, ""}; }

TEST(ExpectTest, Rules) {
  struct Case {
    const char* name;
    OutboxMessage msg;
    ClusterState state;
    bool want;
  };
  const ClusterState base = Cluster();
  // nfs-b is held by no node and sits only in the broken list, which the cleanup and reply cases
  // need.
  const ClusterState brokenLeft = With(Cluster(), [](ClusterState& s) { s.Broken["nfs-b"] = Res("/b"); });
  const ClusterState withRoles = With(Cluster(), [](ClusterState& s) {
    // Stored in another order than the requests below use, so the cases show that Expect compares
    // these values as sets.
    s.Nodes[kOther].Annotations = {{"node-roles", "B,A"}, {"node-capabilities", "pr,basic"}, {"node-hostname", "h"}};
  });
  // Some verdicts traced. Leave of an unregistered id is true because the node is gone. Resume of
  // t1 on base is true: no token is left and the status is OK. An empty-id resume on a tokenless
  // suspended node is false, since the node should be OK by then. Move checks the node given last,
  // the target. An empty reply is vacuously true.
  const Case cases[] = {
      {"join: registered", Join("a"), base, true},
      {"join: missing", Join("a"), With(base, [](ClusterState& s) { s.Nodes.erase(kLocal); }), false},
      {"leave: gone", Leave("0000000000000009"), base, true},
      {"leave: still there", Leave(kOther), base, false},
      {"suspend: status ok", Suspend(kOther, {T("t1")}), base, false},
      {"suspend: tokens present", Suspend(kOther, {T("t1"), T("t2")}), SuspendedWith({"t2", "t1", "t0"}), true},
      {"suspend: a token missing", Suspend(kOther, {T("t1"), T("t2")}), SuspendedWith({"t1"}), false},
      {"suspend: tokens not compared without ob:nst", Suspend(kOther, {T("t1")}), SuspendedWith({}, false), true},
      {"suspend: unknown node", Suspend("0000000000000009"), base, false},
      {"resume: token still present", Resume(kOther, {"t1"}), SuspendedWith({"t1"}), false},
      {"resume: other tokens remain, suspended", Resume(kOther, {"t1"}), SuspendedWith({"t2"}), true},
      {"resume: no tokens left, ok", Resume(kOther, {"t1"}), base, true},
      {"resume: no tokens left but suspended", Resume(kOther, {""}), SuspendedWith({}), false},
      {"resume without ob:nst: ok", Resume(kOther), Cluster(false), true},
      {"resume without ob:nst: suspended", Resume(kOther), SuspendedWith({}, false), false},
      {"resource list: equal", List({{"nfs-a", Res("/a", 1)}}), base, true},
      {"resource list: other priority", List({{"nfs-a", Res("/a", 2)}}), base, false},
      {"resource list: one more", List({{"nfs-a", Res("/a", 1)}, {"nfs-b", Res("/b")}}), base, false},
      {"cleanup: none left", Cleanup(), base, true},
      {"cleanup: broken left", Cleanup(), brokenLeft, false},
      {"add: same path and priority", Modify(ResourceOperationAdd, "nfs-a", "", "", Res("/a", 1)), base, true},
      {"add: other path", Modify(ResourceOperationAdd, "nfs-a", "", "", Res("/x", 1)), base, false},
      {"add: no resource in payload", Modify(ResourceOperationAdd, "nfs-a"), base, false},
      {"set: equal", Modify(ResourceOperationSet, "nfs-a", "", "", Res("/a", 1)), base, true},
      {"move: on target", Modify(ResourceOperationMove, "nfs-a", kOther, kLocal), base, true},
      {"move: not on target", Modify(ResourceOperationMove, "nfs-a", kLocal, kOther), base, false},
      {"move: unknown target", Modify(ResourceOperationMove, "nfs-a", kLocal, "0000000000000009"), base, false},
      {"delete: gone", Modify(ResourceOperationDelete, "nfs-b"), base, true},
      {"delete: still there", Modify(ResourceOperationDelete, "nfs-a"), base, false},
      {"delete: local node removed meanwhile", Modify(ResourceOperationDelete, "nfs-b"),
       With(base, [](ClusterState& s) { s.Nodes.erase(kLocal); }), false},
      {"rename: new id present", Modify(ResourceOperationRename, "nfs-x", "", "nfs-a"), base, true},
      {"rename: new id missing", Modify(ResourceOperationRename, "nfs-a", "", "nfs-b"), base, false},
      {"unknown operation", Modify("resource_operation_other", "nfs-a"), base, false},
      {"reply: ok on local node, failure broken",
       Reply(kOther, {{"nfs-a", {RelocationOK, ""}}, {"nfs-b", {RelocationFatalError, "x"}}}), brokenLeft, true},
      {"reply: ok but missing", Reply(kOther, {{"nfs-b", {RelocationOK, ""}}}), brokenLeft, false},
      {"reply: failure not broken", Reply(kOther, {{"nfs-a", {RelocationFatalError, ""}}}), base, false},
      {"reply: empty", Reply(kOther, {}), base, true},
      {"annotations without guard: equal as sets",
       SetAnnotations(kOther, {{"node-roles", "A,B"}, {"node-capabilities", "basic,pr"}, {"node-hostname", "h"}}),
       withRoles, true},
      {"annotations without guard: extra stored key",
       SetAnnotations(kOther, {{"node-roles", "A,B"}, {"node-capabilities", "basic,pr"}}), withRoles, false},
      {"annotations with guard: extra stored keys are fine",
       SetAnnotations(kOther, {{"node-roles", "A,B"}}, {{"node-roles", ""}}), withRoles, true},
      {"annotations with guard: value differs",
       SetAnnotations(kOther, {{"node-roles", "A"}}, {{"node-roles", ""}}), withRoles, false},
      {"annotations: unknown node", SetAnnotations("0000000000000009", {}), base, false},
      {"unknown type", Msg("bogus"), base, false},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output, since all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Expect(c.msg, kLocal, c.state), c.want);
  }
}

}  // namespace
}  // namespace quorix::proto::outbox
