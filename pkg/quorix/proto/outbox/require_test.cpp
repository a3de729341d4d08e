/*
 * Tests for two outbox checks. Validate looks only at a message's shape and text. Require checks a
 * message from a named sender against a cluster state. The Validate tests compare the full refusal
 * text (empty means accepted) and, for malformed messages, the type, reason and resource id
 * carried by the Malformed error. Each Require case builds a fresh fixture cluster, compares the
 * refusal text and the optional numeric code, and then serialises the state again to confirm
 * Require left it unchanged. Messages are built with the helpers from the fixtures namespace.
 */
#include <gtest/gtest.h>

#include "pkg/quorix/proto/outbox/outbox.h"
#include "pkg/quorix/proto/outbox/outbox_test_util.h"

namespace quorix::proto::outbox {
namespace {

using namespace fixtures;

TEST(ValidateTest, Messages) {
  // The missing-field refusals carry only the "malformed "type" message" prefix, while
  // control-character refusals append a colon and a detail naming the field and its escaped value.
  struct Case {
    const char* name;
    OutboxMessage msg;
    std::string want;  // empty: valid
  };
  // Takes the message by value and returns the copy, so one base message such as Join("a") can be
  // reused with different capability lists.
  auto with_caps = [](OutboxMessage m, Capabilities c) {
    m.Capabilities = std::move(c);
    return m;
  };
  // Sets only the type and leaves the payload absent, which is how the "without payload" cases
  // reach each type's malformed branch.
  auto bare = [](const char* type) { return Msg(type); };
  const Case cases[] = {
      {"join", Join("10.0.0.1"), ""},
      {"join without address", Join(""), R"(malformed "node_join" message)"},
      {"join without payload", bare(OutboxMsgNodeJoin), R"(malformed "node_join" message)"},
      {"null capabilities", with_caps(Join("a"), Capabilities()), ""},
      {"all capabilities", with_caps(Join("a"), CurrentCapabilities()), ""},
      {"unknown capability first", with_caps(bare("bogus"), Capabilities{"basic", "future"}),
       "message has unsupported capabilities"},
      {"leave", Leave("n"), ""},
      {"leave without node", Leave(""), R"(malformed "node_leave" message)"},
      {"suspend", Suspend("n"), ""},
      {"suspend without node", Suspend(""), R"(malformed "node_suspend" message)"},
      {"resume", Resume("n"), ""},
      {"resume without node", Resume(""), R"(malformed "node_resume" message)"},
      {"resource list", List({}), ""},
      {"resource list without payload", bare(OutboxMsgResourceList),
       R"(malformed "resource_list" message)"},
      {"cleanup", Cleanup(), ""},
      {"cleanup without payload", bare(OutboxMsgCleanupBroken),
       R"(malformed "cleanup_broken" message)"},
      {"modify without payload", bare(OutboxMsgResourceModify),
       R"(malformed "resource_modify" message)"},
      {"add", Modify(ResourceOperationAdd, "r", "", "", Res("/p")), ""},
      {"add without resource", Modify(ResourceOperationAdd, "r"),
       R"(malformed "resource_modify" message)"},
      {"add without path", Modify(ResourceOperationAdd, "r", "", "", Res("")),
       R"(malformed "resource_modify" message)"},
      {"set without name", Modify(ResourceOperationSet, "", "", "", Res("/p")),
       R"(malformed "resource_modify" message)"},
      {"move", Modify(ResourceOperationMove, "r", "s", "t"), ""},
      {"move without source", Modify(ResourceOperationMove, "r", "", "t"),
       R"(malformed "resource_modify" message)"},
      {"move without target", Modify(ResourceOperationMove, "r", "s", ""),
       R"(malformed "resource_modify" message)"},
      {"delete", Modify(ResourceOperationDelete, "r"), ""},
      {"delete without name", Modify(ResourceOperationDelete, ""),
       R"(malformed "resource_modify" message)"},
      {"rename", Modify(ResourceOperationRename, "r", "", "r2"), ""},
      {"rename without new id", Modify(ResourceOperationRename, "r"),
       R"(malformed "resource_modify" message)"},
      {"unknown operation", Modify("resource_operation_copy", "r"),
       R"(unknown resource operation type "resource_operation_copy")"},
      {"reply", Reply("broken", {}), ""},
      {"reply without source", Reply("", {}), R"(malformed "relocation_reply" message)"},
      {"annotations", SetAnnotations("n", {}), ""},
      {"annotations without node", SetAnnotations("", {}),
       R"(malformed "node_set_annotations" message)"},
      {"unknown type", bare("relocate_request"), R"(unknown message type "relocate_request")"},
      {"quoted type", bare("a\"b\n"), R"(unknown message type "a\"b\n")"},
      // Names with control characters would add lines to the input of the "schedule" script.
      {"join address with a newline", Join("10.0.0.1\n0000000000000009 *"),
       R"(malformed "node_join" message: node address "10.0.0.1\n0000000000000009 *" holds a control character)"},
      {"join roles with a newline", Join("a", {{"node-roles", "NFS\n10.0.0.9 x"}}),
       R"(malformed "node_join" message: role list "NFS\n10.0.0.9 x" holds a control character)"},
      {"join host name", Join("a", {{"node-hostname", "h\x1b]0;x\a"}}),
       R"(malformed "node_join" message: host name "h\x1b]0;x\a" holds a control character)"},
      {"join other annotations", Join("a", {{"package-version", "1\n"}}), ""},
      {"join resource id", Join("a", {}, {{"vm-1\n0\n/p", Res("/p")}}),
       R"(malformed "node_join" message: resource id "vm-1\n0\n/p" holds a control character)"},
      {"join resource path", Join("a", {}, {{"vm-1", Res("/p\x1b[2J")}}),
       R"(malformed "node_join" message: resource path "/p\x1b[2J" holds a control character)"},
      {"leave node id", Leave("n\r"), R"(malformed "node_leave" message: node id "n\r" holds a control character)"},
      {"suspend token id", Suspend("n", {{"t\x7f", "description\n"}}),
       R"(malformed "node_suspend" message: token id "t\u007f" holds a control character)"},
      {"suspend token description", Suspend("n", {{"t", "d\x1b[2J"}}),
       R"(malformed "node_suspend" message: token description "d\x1b[2J" holds a control character)"},
      {"resume token id", Resume("n", {"t", "t\t"}),
       R"(malformed "node_resume" message: token id "t\t" holds a control character)"},
      {"resource list path", List({{"vm-1", Res("/1")}, {"vm-2", Res("/2\n")}}),
       R"(malformed "resource_list" message: resource path "/2\n" holds a control character)"},
      {"add id", Modify(ResourceOperationAdd, "vm\xc2\x9b" "1", "", "", Res("/p")),
       R"(malformed "resource_modify" message: resource id "vm\u009b1" holds a control character)"},
      {"set path", Modify(ResourceOperationSet, "r", "", "", Res("/p\n")),
       R"(malformed "resource_modify" message: resource path "/p\n" holds a control character)"},
      {"move target", Modify(ResourceOperationMove, "r", "s", "t\n"),
       R"(malformed "resource_modify" message: node id "t\n" holds a control character)"},
      {"rename new id", Modify(ResourceOperationRename, "r", "", "r\n2"),
       R"(malformed "resource_modify" message: resource id "r\n2" holds a control character)"},
      {"reply source", Reply("n\n", {}),
       R"(malformed "relocation_reply" message: node id "n\n" holds a control character)"},
      {"annotations roles", SetAnnotations("n", {{"node-roles", "*,~A\n"}}),
       R"(malformed "node_set_annotations" message: role list "*,~A\n" holds a control character)"},
      {"annotations host name", SetAnnotations("n", {{"node-capabilities", "basic"}, {"node-hostname", "h\xc2\x9b"}}),
       R"(malformed "node_set_annotations" message: host name "h\u009b" holds a control character)"},
      {"names beyond ASCII", Join("a", {{"node-roles", "caf\xc3\xa9"}}, {{"vm-\xc3\xa9", Res("/\xc3\xa9")}}), ""},
  };
  // Validate's result is compared through text(), so an accepted message must yield an error whose
  // text is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.msg).text(), c.want);
  }
}

// A malformed message's refusal keeps its text and says why, with the resource it names.
TEST(ValidateTest, MalformedSaysWhy) {
  // resource is the Malformed's ResourceId(). It stays empty when the message names no resource or
  // when the named id is itself the empty field.
  struct Case {
    OutboxMessage msg;
    std::string reason;
    std::string resource;
  };
  // Add without a record and a set with an empty path both name "vm-x" as the resource. The last
  // case shows that a control-character refusal is also a Malformed, with the detail after the
  // colon as its reason.
  const Case cases[] = {
      {Msg(OutboxMsgNodeJoin), "the message has no \"node_join\" payload", ""},
      {Join(""), "the node address is empty", ""},
      {Leave(""), "the node id is empty", ""},
      {Modify(ResourceOperationAdd, "vm-x"), "the resource has no record", "vm-x"},
      {Modify(ResourceOperationSet, "vm-x", "", "", Res("")), "the resource path is empty", "vm-x"},
      {Modify(ResourceOperationDelete, ""), "the resource id is empty", ""},
      {Modify(ResourceOperationMove, "vm-x", "s", ""), "the target node id is empty", "vm-x"},
      {Modify(ResourceOperationRename, "vm-x"), "the new resource id is empty", "vm-x"},
      {Reply("", {}), "the source node id is empty", ""},
      {Modify(ResourceOperationSet, "vm-x", "", "", Res("/p\n")), "resource path \"/p\\n\" holds a control character",
       "vm-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // As<Malformed> yields null when the error is of another kind. The ASSERT below ends the case
    // before that null pointer is dereferenced.
    const base::Error err = Validate(c.msg);
    const auto* malformed = err.As<Malformed>();
    ASSERT_NE(malformed, nullptr) << err.text();
    EXPECT_EQ(malformed->Type(), c.msg.Type);
    EXPECT_EQ(malformed->Reason(), c.reason);
    EXPECT_EQ(malformed->ResourceId(), c.resource);
  }
}

// Nodes: "ok1" (ok, vm-1), "ok2" (ok, vm-2), "susp" (suspended, tokens t1 and t2), "susp0"
// (suspended, no tokens), "pend" (pending). The transition holds vm-t from "pend" and vm-b from
// the broken list to "ok1"; the broken list holds b-1.
ClusterState Fixture(bool suspend_tokens) {
  // Each node's status and resources are set directly, without going through Require, so every
  // case starts from the layout described above.
  ClusterState s = NewClusterState();
  s.Nodes["ok1"] = Node(NodeStatusOK, {{"vm-1", Res("/1")}});
  s.Nodes["ok2"] = Node(NodeStatusOK, {{"vm-2", Res("/2")}});
  s.Nodes["susp"] = Node(NodeStatusSuspended);
  // The tokens are assigned after the node is created, so "susp" holds t1 and t2 while "susp0"
  // holds none.
  s.Nodes["susp"].SuspendTokens = {Token("t1"), Token("t2")};
  s.Nodes["susp0"] = Node(NodeStatusSuspended);
  s.Nodes["pend"] = Node(NodeStatusPending);
  // The first argument is the source, the second the target, then the resources moving between
  // them. Both entries target "ok1", which is why "ok1" cannot leave in the membership cases.
  s.Transition.Add("pend", "ok1", {{"vm-t", Res("/t")}});
  // The pseudo-source "broken" is the name that Reply("broken", ...) matches in the relocation
  // tests, although no node has that name.
  s.Transition.Add("broken", "ok1", {{"vm-b", Res("/b")}});
  s.Broken["b-1"] = Res("/b");
  // Adding "ob:nst" switches the cluster to token mode: suspend and resume must then carry tokens,
  // and without it tokens are refused.
  s.Capabilities = suspend_tokens ? Capabilities{"basic", "pr", "ob:nst"} : Capabilities{"basic", "pr"};
  return s;
}

// Without the suspend_tokens flag a case runs against the cluster capabilities "basic" and "pr"
// only.
struct RequireCase {
  const char* name;
  OutboxMessage msg;
  std::string sender;
  std::string want;  // empty: accepted
  int code;          // 0: a plain error (or none)
  bool suspend_tokens = false;
};

// Builds a new fixture per case so that no case sees another case's state. The JSON snapshot taken
// before Require is compared afterwards, which fails any case in which Require modified the state.
void RunRequireCases(const std::vector<RequireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClusterState state = Fixture(c.suspend_tokens);
    const std::string before = ToJSON(state);
    base::Error e = Require(c.msg, c.sender, state);
    EXPECT_EQ(e.text(), c.want);
    // A null result means the refusal is a plain error. A code of 0 demands exactly that, and a
    // nonzero code demands a coded Error with that Code().
    const auto* coded = e.As<Error>();
    if (c.code == 0) {
      EXPECT_EQ(coded, nullptr);
    } else if (coded == nullptr) {
      // Reported as a failure instead of dereferencing the null pointer in the next branch.
      ADD_FAILURE() << "no code";
    } else {
      EXPECT_EQ(coded->Code(), c.code);
    }
    EXPECT_EQ(ToJSON(state), before);
  }
}

// Expected whenever "pend" is a node that must be ok or suspended, whether as sender, subject,
// move source or target, or reply target.
const char kNotOK[] = R"(node "pend" is in unexpected state (actual "pending", expected ["ok" "suspended"]))";

TEST(RequireTest, Membership) {
  // "basic" lacks "pr", which the fixture cluster has. "more" also carries "ob:nst" beyond the
  // cluster's set.
  Annotations basic{{"node-capabilities", "basic"}};
  Annotations more{{"node-capabilities", "basic,pr,ob:nst"}};
  // A join without a capabilities annotation is accepted, while one listing fewer than the
  // cluster's capabilities is refused. A suspended node may leave. The relocation-target refusal
  // lists the incoming ids in sorted order and carries no code. An unregistered joining sender is
  // still checked for control characters in its id, which yields a plain error. The
  // fewer-capabilities annotation case expects the sender "ok1" named in the text.
  RunRequireCases({
      {"join of a registered node", Join("a", more), "ok1",
       R"(node "ok1" is already registered)", ErrNodeAlreadyRegistered},
      {"join of a registered pending node", Join("a"), "pend",
       R"(node "pend" is already registered)", ErrNodeAlreadyRegistered},
      {"join without capabilities", Join("a"), "new", "", 0},
      {"join with more capabilities", Join("a", more), "new", "", 0},
      {"join of a sender with a newline in its id", Join("a"), "new\n10.0.0.9 x",
       R"(node id "new\n10.0.0.9 x" holds a control character)", 0},
      {"join with fewer capabilities", Join("a", basic), "new",
       R"(node "new" has insufficient capabilities to join the cluster)",
       ErrInsufficientCapabilities},
      {"join with free resource ids", Join("a", {}, {{"vm-3", Res("/3")}, {"vm-4", Res("/4")}}), "new", "", 0},
      {"join with an id of another node", Join("a", {}, {{"vm-3", Res("/3")}, {"vm-2", Res("/2")}}), "new",
       R"(resource "vm-2" is already registered on node ok2)", ErrResourceAlreadyRegistered},
      {"join with an id in transition", Join("a", {}, {{"vm-t", Res("/t")}}), "new",
       R"(resource "vm-t" is already registered and is being transitioned)", ErrResourceAlreadyRegistered},
      {"join with a broken id", Join("a", {}, {{"b-1", Res("/b")}}), "new",
       R"(resource "b-1" is already registered and is in broken state)", ErrResourceAlreadyRegistered},
      {"leave", Leave("susp"), "ok1", "", 0},
      {"leave of a relocation target", Leave("ok1"), "ok2",
       R"(node "ok1" cannot leave while resources are on their way to it (["vm-b" "vm-t"]): wait until they )"
       R"(arrive; if its daemon is down, start it; if the node is gone, stop its storage client, so that crash )"
       R"(handling cuts it off and places them elsewhere)",
       0},
      {"leave of a pending node", Leave("pend"), "ok1", kNotOK, ErrNodeStateUnexpected},
      {"leave of an unknown node", Leave("gone"), "ok1", R"(node "gone" is not registered)",
       ErrNodeNotRegistered},
      {"annotations", SetAnnotations("ok2", more), "ok1", "", 0},
      {"annotations without capabilities", SetAnnotations("ok2", {}), "ok1", "", 0},
      {"annotations of a pending node", SetAnnotations("pend", {}), "ok1", kNotOK,
       ErrNodeStateUnexpected},
      {"annotations with fewer capabilities", SetAnnotations("ok2", basic), "ok1",
       R"(node "ok1" has insufficient capabilities to stay in the cluster)",
       ErrInsufficientCapabilities},
      {"unknown type", Msg("bogus"), "ok1", R"(unknown message type "bogus")", 0},
  });
}

TEST(RequireTest, SuspendAndResume) {
  // Resume accepts only a suspended subject, so an "ok" node is refused with this text.
  const char not_suspended[] =
      R"(node "ok1" is in unexpected state (actual "ok", expected ["suspended"]))";
  // In token mode, both a suspend and a resume without tokens are refused with this text.
  const char required[] = "cluster capabilities prohibit usage of suspend requests without tokens";
  // Without token mode, any suspend or resume that carries tokens is refused with this text.
  const char unsupported[] = "suspend tokens are not supported by cluster capabilities";
  const int kCap = ErrInsufficientCapabilities;
  // Duplicate ids within one request are accepted, but an id already on the node gives a plain
  // refusal even after a new id such as t3. Resume accepts ids in any order. A node with no tokens
  // accepts exactly one empty id but not two, and a node holding tokens refuses an empty id.
  // Without token mode, resume without ids is accepted even when the node still holds tokens.
  RunRequireCases({
      {"suspend without tokens", Suspend("ok1"), "ok2", "", 0, false},
      {"suspend a suspended node", Suspend("susp", {{"t3", ""}}), "ok2", "", 0, true},
      {"suspend with a duplicated id in the request", Suspend("ok1", {{"t", ""}, {"t", ""}}),
       "ok2", "", 0, true},
      {"suspend a pending node", Suspend("pend", {{"t", ""}}), "ok2", kNotOK,
       ErrNodeStateUnexpected, true},
      {"suspend an unknown node", Suspend("gone"), "ok2", R"(node "gone" is not registered)",
       ErrNodeNotRegistered, false},
      {"tokens required", Suspend("ok1"), "ok2", required, kCap, true},
      {"tokens not supported", Suspend("ok1", {{"t", ""}}), "ok2", unsupported, kCap, false},
      {"token already present", Suspend("susp", {{"t3", ""}, {"t2", "x"}}), "ok2",
       R"(token "t2" already present)", 0, true},
      {"resume an ok node", Resume("ok1", {"t1"}), "ok2", not_suspended, ErrNodeStateUnexpected,
       true},
      {"resume an unknown node", Resume("gone", {"t1"}), "ok2",
       R"(node "gone" is not registered)", ErrNodeNotRegistered, true},
      {"resume with tokens", Resume("susp", {"t2", "t1"}), "ok2", "", 0, true},
      {"resume without tokens", Resume("susp"), "ok2", required, kCap, true},
      {"resume with an unknown token", Resume("susp", {"t1", "x"}), "ok2",
       R"(token "x" is not present in the node state)", 0, true},
      {"resume a node without tokens by one empty id", Resume("susp0", {""}), "ok2", "", 0, true},
      {"resume a node without tokens by two empty ids", Resume("susp0", {"", ""}), "ok2",
       R"(token "" is not present in the node state)", 0, true},
      {"resume a node with tokens by an empty id", Resume("susp", {""}), "ok2",
       R"(token "" is not present in the node state)", 0, true},
      {"resume without token capability", Resume("susp0"), "ok2", "", 0, false},
      {"resume a node holding tokens without token capability", Resume("susp"), "ok2", "", 0,
       false},
      {"resume with tokens without token capability", Resume("susp", {"t1"}), "ok2", unsupported,
       kCap, false},
  });
}

TEST(RequireTest, Resources) {
  // Copied into strings only to keep the case lines short.
  const std::string add = ResourceOperationAdd;
  const std::string set = ResourceOperationSet;
  const std::string move = ResourceOperationMove;
  const std::string del = ResourceOperationDelete;
  const std::string rename = ResourceOperationRename;
  const int kInUse = ErrResourceAlreadyRegistered;
  const int kMissing = ErrResourceNotRegistered;
  // List and add are allowed from a suspended sender but not from a pending one. Set, delete and
  // rename require the id on the sender itself. A move is checked against its named source, not
  // the sender, so "ok2" may move "vm-1" off "ok1". Moving to the current holder is refused as
  // already registered. A rename target must be free everywhere, including on the sender.
  RunRequireCases({
      {"list", List({}), "susp", "", 0},
      {"list from a pending node", List({}), "pend", kNotOK, ErrNodeStateUnexpected},
      {"list from an unknown node", List({}), "gone", R"(node "gone" is not registered)",
       ErrNodeNotRegistered},
      {"cleanup", Cleanup(), "ok1", "", 0},
      {"add", Modify(add, "new", "", "", Res("/n")), "susp", "", 0},
      {"add from a pending node", Modify(add, "new", "", "", Res("/n")), "pend", kNotOK,
       ErrNodeStateUnexpected},
      {"add an id of another node", Modify(add, "vm-2", "", "", Res("/n")), "ok1",
       R"(resource "vm-2" is already registered on node ok2)", kInUse},
      {"add an id in transition", Modify(add, "vm-t", "", "", Res("/n")), "ok1",
       R"(resource "vm-t" is already registered and is being transitioned)", kInUse},
      {"add a broken id", Modify(add, "b-1", "", "", Res("/n")), "ok1",
       R"(resource "b-1" is already registered and is in broken state)", kInUse},
      {"set", Modify(set, "vm-1", "", "", Res("/n")), "ok1", "", 0},
      {"set an id of another node", Modify(set, "vm-2", "", "", Res("/n")), "ok1",
       R"(resource "vm-2" is not registered on node "ok1")", kMissing},
      {"delete", Modify(del, "vm-1"), "ok1", "", 0},
      {"delete a missing id", Modify(del, "vm-x"), "ok1",
       R"(resource "vm-x" is not registered on node "ok1")", kMissing},
      {"delete from an unknown node", Modify(del, "vm-x"), "gone",
       R"(node "gone" is not registered)", ErrNodeNotRegistered},
      {"move", Modify(move, "vm-1", "ok1", "susp"), "ok2", "", 0},
      {"move from a missing id", Modify(move, "vm-2", "ok1", "susp"), "ok2",
       R"(resource "vm-2" is not registered on node "ok1")", kMissing},
      {"move from a pending node", Modify(move, "vm-1", "pend", "ok1"), "ok2", kNotOK,
       ErrNodeStateUnexpected},
      {"move to a pending node", Modify(move, "vm-1", "ok1", "pend"), "ok2", kNotOK,
       ErrNodeStateUnexpected},
      {"move to the node that holds it", Modify(move, "vm-1", "ok1", "ok1"), "ok2",
       R"(resource "vm-1" is already registered on node ok1)", kInUse},
      {"rename", Modify(rename, "vm-1", "", "vm-9"), "ok1", "", 0},
      {"rename to an id of another node", Modify(rename, "vm-1", "", "vm-2"), "ok1",
       R"(resource "vm-2" is already registered on node ok2)", kInUse},
      {"rename to an id in transition", Modify(rename, "vm-1", "", "vm-t"), "ok1",
       R"(resource "vm-t" is already registered and is being transitioned)", kInUse},
      {"rename to a broken id", Modify(rename, "vm-1", "", "b-1"), "ok1",
       R"(resource "b-1" is already registered and is in broken state)", kInUse},
      {"rename to an id of the sender", Modify(rename, "vm-1", "", "vm-1"), "ok1",
       R"(resource "vm-1" is already registered on node ok1)", kInUse},
      {"rename a missing id", Modify(rename, "vm-2", "", "x"), "ok1",
       R"(resource "vm-2" is not registered on node "ok1")", kMissing},
      {"unknown operation", Modify("resource_operation_copy", "vm-1"), "ok1",
       R"(unknown resource operation type "resource_operation_copy")", 0},
  });

  // With no broken resources, cleanup is refused with a plain error. The fixture's "b-1" is what
  // lets the "cleanup" case above pass.
  ClusterState empty = NewClusterState();
  base::Error e = Require(Cleanup(), "n", empty);
  EXPECT_EQ(e.text(), "there are no broken resources in the cluster");
  EXPECT_EQ(e.As<Error>(), nullptr);
}

TEST(RequireTest, RelocationReply) {
  // The sender is the relocation target and must be ok or suspended. The "broken" source is
  // accepted through the fixture's transition entry. An unknown source with no transition entries
  // is refused as unregistered.
  RunRequireCases({
      {"from a registered source", Reply("pend", {}), "ok1", "", 0},
      {"from the broken list", Reply("broken", {}), "ok1", "", 0},
      {"to a pending node", Reply("ok1", {}), "pend", kNotOK, ErrNodeStateUnexpected},
      {"to an unknown node", Reply("ok1", {}), "gone", R"(node "gone" is not registered)",
       ErrNodeNotRegistered},
      {"from an unknown source", Reply("gone", {}), "ok1", R"(node "gone" is not registered)",
       ErrNodeNotRegistered},
  });

  // A source removed after its resources were moved away: its replies are taken while the
  // transition holds entries under (sender, source), and only then.
  ClusterState s = Fixture(false);
  // Removing "pend" leaves its transition entry to "ok1" holding "vm-t".
  s.Nodes.erase("pend");
  // An Error converts to false when there is no refusal. "ok1" is the target of a remaining entry
  // from "pend", so its reply is accepted.
  EXPECT_FALSE(Require(Reply("pend", {{"vm-t", {RelocationOK, ""}}}), "ok1", s));
  // "ok2" is the target of no entry from "pend", so the missing source is refused with a
  // not-registered code.
  base::Error e = Require(Reply("pend", {}), "ok2", s);
  EXPECT_EQ(e.text(), R"(node "pend" is not registered)");
  ASSERT_NE(e.As<Error>(), nullptr);
  EXPECT_EQ(e.As<Error>()->Code(), ErrNodeNotRegistered);
  // Once the last entry from "pend" to "ok1" is gone, the same reply from "ok1" is refused as
  // well.
  s.Transition.Delete("vm-t", "pend", "ok1");
  EXPECT_TRUE(Require(Reply("pend", {}), "ok1", s));
  // The sender's own status is still checked.
  s.Transition.Add("pend", "ok1", {{"vm-t", Res("/t")}});
  // The transition entry is back, but making the sender pending still gets the reply refused.
  s.Nodes["ok1"].Status = NodeStatusPending;
  EXPECT_TRUE(Require(Reply("pend", {}), "ok1", s));
}

TEST(RequireTest, MessageWithoutPayloadIsRefusedNotRead) {
  const ClusterState state = Fixture(true);
  // For each listed type, a message without its payload is refused with the bare malformed text.
  // The sender "new" is unregistered, yet that refusal never appears, so validation runs before
  // any payload or state is read.
  for (const char* type : {OutboxMsgNodeJoin, OutboxMsgNodeLeave, OutboxMsgNodeSuspend,
                           OutboxMsgNodeResume, OutboxMsgResourceModify, OutboxMsgRelocationReply,
                           OutboxMsgNodeSetAnnotations}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Require(Msg(type), "new", state).text(),
              fmt::format("malformed \"{}\" message", type));
  }
}

}  // namespace
}  // namespace quorix::proto::outbox
