// add, del, set, move-from, move-to, rename, list and info, run as the tool runs them, against a
// fake master.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorix/compat/tool_test.h"

namespace quorix::compat::testing {
namespace {

using ::testing::StartsWith;

// Fixture that starts every test with the base cluster plus one resource per node: "nfs-a"
// (priority 10, path "/a") on the local node and "nfs-o" (priority 20, path "/o") on the other.
// Every case can then check both nodes' lists.
struct ResourceTest : ToolFixture {
  ResourceTest() {
    // State is changed by copying it out, editing the copy and storing it back with SetState. The
    // tests below follow the same pattern.
    proto::ClusterState s = Cluster();
    s.Nodes[kNodeId].Resources["nfs-a"] = proto::ClusterResource{10, "/a", std::nullopt};
    s.Nodes[kOther].Resources["nfs-o"] = proto::ClusterResource{20, "/o", std::nullopt};
    store.SetState(s);
  }
  // The resources of the node as "id:priority:path", in order.
  std::vector<std::string> Resources(const std::string& node) {
    // Each entry is written as "id:priority:path", e.g. "nfs-share1:100:/p". The expected lists
    // below are written in the order this loop yields them.
    std::vector<std::string> out;
    const proto::ClusterState s = store.State();
    // Nodes.at needs the node to be present, so call this only while the node is still registered
    // in the state.
    for (const auto& [id, r] : s.Nodes.at(node).Resources) {
      out.push_back(id + ":" + std::to_string(r.Priority) + ":" + r.Path);
    }
    return out;
  }
};

using Ids = std::vector<std::string>;

// The cases run in sequence on one store, and each builds on the state the previous one left.
// nfs-share1 is added, its priority and then its path are set, it is renamed to nfs-share2 and
// moved to the other node, nfs-o is moved back, and nfs-a is deleted. Reordering or dropping a
// case changes the expected lists of every later case.
TEST_F(ResourceTest, ChangesAppliedByTheMaster) {
  // One fake master serves the whole loop. Its seen() count rises by one for each request it
  // receives, and it applies the change to the store.
  FakeMaster master(store);
  struct Case {
    std::vector<std::string> args;
    std::string payload;  // the "resource_modify" member of the request
    Ids local, other;     // the resources afterwards
  };
  // With "--prio 0" the payload carries no "priority" key, yet the stored priority becomes 0.
  // "move-to" sends the local node as source and the named node as target; "move-from" sends the
  // reverse, e.g. source "0000000000000002" and target "0000000000000001".
  const Case cases[] = {
      {{"add", "nfs-share1", "--path", "/p", "--prio", "100"},
       R"({"name":"nfs-share1","resource":{"priority":100,"path":"/p"},"operation":"resource_operation_add"})",
       {"nfs-a:10:/a", "nfs-share1:100:/p"},
       {"nfs-o:20:/o"}},
      {{"set", "nfs-share1", "--prio", "0"},
       R"({"name":"nfs-share1","resource":{"path":"/p"},"operation":"resource_operation_set"})",
       {"nfs-a:10:/a", "nfs-share1:0:/p"},
       {"nfs-o:20:/o"}},
      {{"set", "nfs-share1", "-P", "/q"},
       R"({"name":"nfs-share1","resource":{"path":"/q"},"operation":"resource_operation_set"})",
       {"nfs-a:10:/a", "nfs-share1:0:/q"},
       {"nfs-o:20:/o"}},
      {{"rename", "nfs-share1", "nfs-share2"},
       R"({"name":"nfs-share1","operation":"resource_operation_rename","target":"nfs-share2"})",
       {"nfs-a:10:/a", "nfs-share2:0:/q"},
       {"nfs-o:20:/o"}},
      {{"move-to", "nfs-share2", kOther},
       R"({"name":"nfs-share2","operation":"resource_operation_move","source":"0000000000000001",)"
       R"("target":"0000000000000002"})",
       {"nfs-a:10:/a"},
       {"nfs-o:20:/o", "nfs-share2:0:/q"}},
      {{"move-from", "nfs-o", kOther},
       R"({"name":"nfs-o","operation":"resource_operation_move","source":"0000000000000002",)"
       R"("target":"0000000000000001"})",
       {"nfs-a:10:/a", "nfs-o:20:/o"},
       {"nfs-share2:0:/q"}},
      {{"del", "nfs-a"}, R"({"name":"nfs-a","operation":"resource_operation_delete"})", {"nfs-o:20:/o"},
       {"nfs-share2:0:/q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Taking the count before each run lets the check below demand exactly one request per case,
    // even though earlier cases have already sent some.
    const int before = master.seen();
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r;
    // A successful change prints nothing on either stream.
    EXPECT_EQ(r.out + r.err, "");
    // ASSERT stops this case here, so back() below never reads a request left over from an earlier
    // case.
    ASSERT_EQ(master.seen(), before + 1);
    const proto::OutboxMessage sent = master.Requests().back().Msg;
    EXPECT_EQ(sent.Type, "resource_modify");
    // The whole JSON text is compared, so both key order and omitted keys are part of what is
    // checked.
    EXPECT_EQ(proto::ToJSON(*sent.Data.ResourceModify), c.payload);
    // Comparing both nodes catches moves that would add a resource to one node without removing it
    // from the other.
    EXPECT_EQ(Resources(kNodeId), c.local);
    EXPECT_EQ(Resources(kOther), c.other);
  }
}

// A set that changes only the priority still sends the full resource: priority 7 from the flag,
// plus the path "/a" and the broken record taken from the stored resource.
TEST_F(ResourceTest, SetKeepsTheBrokenMark) {
  proto::ClusterState s = store.State();
  // The mark is stamped from the fixture's clock, so the timestamp in the expected JSON is fixed.
  s.Nodes[kNodeId].Resources["nfs-a"].SetBroken("relocation failed", clock);
  store.SetState(s);
  FakeMaster master(store);
  EXPECT_EQ(Run({"set", "nfs-a", "--prio", "7"}).code, 0);
  ASSERT_EQ(master.seen(), 1);
  EXPECT_EQ(proto::ToJSON(*master.Requests()[0].Msg.Data.ResourceModify->Resource),
            R"({"priority":7,"path":"/a","broken":{"msg":"relocation failed","timestamp":"2026-01-01T00:00:00Z"}})");
}

// Every case is refused from the state alone. Exit code 1 is for name conflicts and missing
// resources, and 5 for an unknown node; seen() must stay 0 afterwards.
TEST_F(ResourceTest, Refusals) {
  FakeMaster master(store);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the error line's text
  };
  const Case cases[] = {
      {{"add", "nfs-o", "--path", "/x"}, 1, "resource \"nfs-o\" is already registered on node 0000000000000002"},
      {{"set", "nfs-zz", "--prio", "1"}, 1, "resource \"nfs-zz\" is not registered on node \"0000000000000001\""},
      {{"del", "nfs-zz"}, 1, "resource \"nfs-zz\" is not registered on node \"0000000000000001\""},
      {{"rename", "nfs-a", "nfs-a"}, 1, "resource \"nfs-a\" is already registered on node 0000000000000001"},
      {{"rename", "nfs-a", "nfs-o"}, 1, "resource \"nfs-o\" is already registered on node 0000000000000002"},
      {{"move-to", "nfs-a", kNodeId}, 1, "resource \"nfs-a\" is already registered on node 0000000000000001"},
      {{"move-from", "nfs-a", kOther}, 1, "resource \"nfs-a\" is not registered on node \"0000000000000002\""},
      {{"move-to", "nfs-a", "00000000000000ff"}, 5, "node \"00000000000000ff\" is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    // Streaming r prints the whole outcome when the code differs.
    EXPECT_EQ(r.code, c.code) << r;
    EXPECT_EQ(r.err, ErrorLine(c.err));
  }
  // None of the refused commands reached the master.
  EXPECT_EQ(master.seen(), 0);

  // The local node not registered.
  proto::ClusterState s = store.State();
  // With the local node erased, add, set, del and rename all fail with code 5, naming the local
  // node.
  s.Nodes.erase(kNodeId);
  store.SetState(s);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "nfs-b", "-P", "/b"}, std::vector<std::string>{"set", "nfs-a", "-p", "1"},
        std::vector<std::string>{"del", "nfs-a"}, std::vector<std::string>{"rename", "nfs-a", "nfs-b"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 5) << r;
    EXPECT_EQ(r.err, ErrorLine("node \"0000000000000001\" is not registered"));
  }
}

// Every case fails while arguments and flags are being checked. The result is exit code 4, the
// error line, then "Usage:" with the command's first usage line; made staying 0 shows that no
// store connection was made.
TEST_F(ResourceTest, UsageErrorsBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string use;  // the first usage line
  };
  // "--master-timeout -2" is refused while -1 is accepted (see WithoutWaitingForTheMaster). The
  // --prio range is the signed 64-bit one, and the --kvstore-timeout range is the unsigned 32-bit
  // one, so -1 is refused there.
  const Case cases[] = {
      {{"add", "nfs-b", "--prio", "5"}, "required flag(s) \"path\" not set", "quorix add <type-name> --path=<path> [flags]"},
      {{"add", "nfs-b", "--path", "/p", "--master-timeout", "-2"}, "invalid value for --master-timeout: -2",
       "quorix add <type-name> --path=<path> [flags]"},
      {{"-q", "add", "--path", "/p"}, "accepts 1 arg(s), received 0", "quorix add <type-name> --path=<path> [flags]"},
      {{"set", "nfs-a"}, "at least one resource parameter must be specified",
       "quorix set <resource_name> --path=<path>|--prio=<prio> [flags]"},
      {{"move-to", "nfs-a"}, "accepts 2 arg(s), received 1", "quorix move-to <type-name> <target_node_id> [flags]"},
      {{"rename", "a", "b", "c"}, "accepts 2 arg(s), received 3", "quorix rename <old_name> <new_name> [flags]"},
      // Empty names, which the master would refuse as a malformed request (not waited for, should
      // one be sent).
      {{"add", "vm-x", "--path", "", "--master-timeout", "-1"}, "invalid value \"\" for --path: it must not be empty",
       "quorix add <type-name> --path=<path> [flags]"},
      {{"set", "nfs-a", "-P", "", "--master-timeout", "-1"}, "invalid value \"\" for --path: it must not be empty",
       "quorix set <resource_name> --path=<path>|--prio=<prio> [flags]"},
      {{"add", "", "--path", "/p", "--master-timeout", "-1"}, "invalid value \"\" for <type-name>: it must not be empty",
       "quorix add <type-name> --path=<path> [flags]"},
      {{"move-from", "nfs-o", "", "--master-timeout", "-1"}, "invalid value \"\" for <source_node_id>: it must not be empty",
       "quorix move-from <type-name> <source_node_id> [flags]"},
      {{"rename", "nfs-a", "", "--master-timeout", "-1"}, "invalid value \"\" for <new_name>: it must not be empty",
       "quorix rename <old_name> <new_name> [flags]"},
      // Flag values name the flag and what it takes.
      {{"add", "vm-x", "--path", "/p", "--prio", "abc"},
       "invalid argument \"abc\" for \"-p, --prio\" flag: a whole number from -9223372036854775808 to "
       "9223372036854775807 is expected",
       "quorix add <type-name> --path=<path> [flags]"},
      {{"list", "--kvstore-timeout", "-1"},
       "invalid argument \"-1\" for \"--kvstore-timeout\" flag: a whole number from 0 to 4294967295 is expected",
       "quorix list [flags]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 4) << r;
    // StartsWith, because the usage text goes on with the flag list.
    EXPECT_THAT(r.err, StartsWith(ErrorLine(c.err) + "Usage:\n  " + c.use + "\n"));
  }
  // Checked once after the loop, so no case in it may have made a store connection.
  EXPECT_EQ(store.made, 0);
}

// Names that would add lines to the master's script input, or that the store's encoding would
// change, are refused before any connection, naming the argument; names beyond ASCII go through
// as typed.
TEST_F(ResourceTest, NamesWithControlCharactersOrInvalidUTF8) {
  // Shared tail of the message used by every control-character case.
  const std::string control = "control characters are not allowed";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"add", "vm-1\n0\n/etc", "--path", "/p"}, R"(invalid value "vm-1\n0\n/etc" for <type-name>: )" + control},
      {{"add", "vm-\xff\xfe", "--path", "/p"}, R"(invalid value "vm-\xff\xfe" for <type-name>: not valid UTF-8)"},
      {{"add", "vm-1", "--path", "/p\x1b[2J"}, R"(invalid value "/p\x1b[2J" for --path: )" + control},
      {{"set", "nfs-a", "-P", "/a\n"}, R"(invalid value "/a\n" for --path: )" + control},
      {{"set", "nfs-\xc2\x9b", "-p", "1"}, R"(invalid value "nfs-\u009b" for <resource_name>: )" + control},
      {{"del", "nfs-a\r"}, R"(invalid value "nfs-a\r" for <type-name>: )" + control},
      {{"move-from", "nfs-o", "0000000000000002\n"}, R"(invalid value "0000000000000002\n" for <source_node_id>: )" + control},
      {{"move-to", "nfs-a", "\t"}, R"(invalid value "\t" for <target_node_id>: )" + control},
      {{"rename", "nfs-\xe9", "nfs-b"}, R"(invalid value "nfs-\xe9" for <old_name>: not valid UTF-8)"},
      {{"rename", "nfs-a", "nfs-\x7f"}, R"(invalid value "nfs-\u007f" for <new_name>: )" + control},
      {{"suspend", "--token", "t1\n"}, R"(invalid value "t1\n" for --token: )" + control},
      {{"suspend", "--token", "t1,t2", "--description", "d1,d2\x1b]0;x\a"},
       R"(invalid value "d2\x1b]0;x\a" for --description: )" + control},
      {{"resume", "--token", "a,\x1b"}, R"(invalid value "\x1b" for --token: )" + control},
      {{"leave", "-N", "00\n"}, R"(invalid value "00\n" for --node-id: )" + control},
      {{"add-role", "NFS\n10.0.0.9"}, R"(invalid value "NFS\n10.0.0.9" for <role[,role...]>: )" + control},
      {{"del-role", "NFS\n"}, R"(invalid value "NFS\n" for <role[,role]>: )" + control},
      {{"set-roles", "A,B\x0b"}, R"(invalid value "A,B\v" for <role[,role...]>: )" + control},
  };
  {
    // Ends a run that sends its request after all.
    FakeMaster refusing(store, FakeMaster::Mode::Reject);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      const Outcome r = Run(c.args);
      EXPECT_EQ(r.code, 4) << r;
      EXPECT_THAT(r.err, StartsWith(ErrorLine(c.err) + "Usage:\n"));
    }
    // The rejecting master stays unused, so every case stopped before sending.
    EXPECT_EQ(refusing.seen(), 0);
  }
  EXPECT_EQ(store.made, 0);

  // Non-ASCII UTF-8 names and a path containing a space are accepted and stored byte for byte.
  // Without --prio the resource is stored with priority 0, as the expected list shows.
  FakeMaster master(store);
  EXPECT_EQ(Run({"add", "nfs-caf\xc3\xa9", "--path", "/mnt/caf\xc3\xa9 1"}).code, 0);
  EXPECT_EQ(Resources(kNodeId), (Ids{"nfs-a:10:/a", "nfs-caf\xc3\xa9:0:/mnt/caf\xc3\xa9 1"}));
  EXPECT_EQ(Run({"del", "nfs-caf\xc3\xa9"}).code, 0);
  EXPECT_EQ(Resources(kNodeId), Ids{"nfs-a:10:/a"});
}

// A rejected request exits with code 11 and the kRejected line.
TEST_F(ResourceTest, MasterRejectionAndTimeOut) {
  {
    FakeMaster master(store, FakeMaster::Mode::Reject);
    const Outcome r = Run({"add", "nfs-b", "--path", "/b"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, ErrorLine(kRejected));
  }
  // With "--master-timeout 2" and no master answering, the run ends with code 15 and the timeout
  // line for 2.
  const Outcome r = RunToTimeout({"del", "nfs-a", "--master-timeout", "2"}, 2);
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.err, TimeoutLine(2));
  // Nothing applied the delete, so nfs-a is still stored.
  EXPECT_EQ(Resources(kNodeId), Ids{"nfs-a:10:/a"});
}

// With "--master-timeout -1" the run does not wait and succeeds with no master at all. The request
// is left in the outbox, which is read directly below.
TEST_F(ResourceTest, WithoutWaitingForTheMaster) {
  const Outcome r = Run({"del", "nfs-a", "--master-timeout", "-1"});
  EXPECT_EQ(r.code, 0) << r;
  ASSERT_EQ(Outbox().size(), 1u);
  // In the outbox the payload is wrapped under its "resource_modify" member.
  EXPECT_EQ(proto::ToJSON(Outbox()[0].Data), R"({"resource_modify":{"name":"nfs-a","operation":"resource_operation_delete"}})");
}

TEST_F(ResourceTest, ListAndInfo) {
  proto::ClusterState s = store.State();
  s.Nodes[kNodeId].Resources["ct-b"] = proto::ClusterResource{1, "/b", std::nullopt};
  store.SetState(s);
  // Ids are printed one per line in sorted order, so "ct-b" comes before "nfs-a" even though it
  // was added later. info prints its "ID" and "Directory" lines first, then the same list.
  EXPECT_EQ(Run({"list"}).out, "ct-b\nnfs-a\n");
  EXPECT_EQ(Run({"info"}).out, "ID :\t0000000000000001\nDirectory :\t0000000000000001\nct-b\nnfs-a\n");

  s.Nodes[kNodeId].Resources.clear();
  store.SetState(s);
  // An empty resource list still succeeds: list prints nothing, and info prints only its two
  // header lines.
  const Outcome empty = Run({"list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Run({"info"}).out, "ID :\t0000000000000001\nDirectory :\t0000000000000001\n");

  s.Nodes.erase(kNodeId);
  store.SetState(s);
  // With the local node missing, both commands fail with code 5, print nothing on stdout, and name
  // cluster "c1".
  for (const char* name : {"list", "info"}) {
    const Outcome r = Run({name});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ErrorLine("This node is not registered in cluster \"c1\""));
  }
}

}  // namespace
}  // namespace quorix::compat::testing
