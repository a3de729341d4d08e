// The role commands, run as the tool runs them, against a fake master; list-supported-roles with
// scripts of its own.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "cmd/quorix/compat/tool_test.h"
#include "pkg/base/strings.h"

namespace quorix::compat::testing {
namespace {

using ::testing::StartsWith;

// Starts from the base cluster alone, without resources; annotations are set per case.
struct RolesTest : ToolFixture {
  RolesTest() { store.SetState(Cluster()); }
  // Sets (or, for none, removes) an annotation of the node.
  void Annotate(const std::string& node, const std::string& key, std::optional<std::string> value) {
    // Copies the state, edits one annotation and stores the copy back.
    proto::ClusterState s = store.State();
    if (value) {
      s.Nodes.at(node).Annotations[key] = *value;
    } else {
      s.Nodes.at(node).Annotations.erase(key);
    }
    store.SetState(s);
  }
  // Returns nullopt for a missing key, which keeps it distinct from a key stored with an empty
  // value.
  std::optional<std::string> Annotation(const std::string& node, const std::string& key) {
    const proto::ClusterState s = store.State();
    const proto::Annotations& a = s.Nodes.at(node).Annotations;
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    return it->second;
  }
};

// Each case resets node-roles first (see the Annotate call in the loop), so, unlike the resource
// cases, these cases do not depend on one another.
TEST_F(RolesTest, AddAndDeleteRole) {
  FakeMaster master(store);
  struct Case {
    std::optional<std::string> roles;  // the node's list before; none: no annotation
    std::vector<std::string> args;
    int code;
    std::string want;  // the list sent, or the error line's text
  };
  // "*,~NFS" with add "NFS" gives "NFS", "ISCSI" with add "*" gives "*", and del "NFS" removes
  // every copy from "ISCSI,NFS,NFS".
  const Case cases[] = {
      {"ISCSI", {"add-role", "NFS"}, 0, "ISCSI,NFS"},
      {std::nullopt, {"add-role", "NFS"}, 0, "NFS"},
      {"ISCSI,NFS", {"add-role", "NFS"}, 0, "ISCSI,NFS"},  // unchanged, sent all the same
      {"*,~NFS", {"add-role", "NFS"}, 0, "NFS"},
      {"ISCSI", {"add-role", "*"}, 0, "*"},
      {"*,~NFS", {"add-role", "*"}, 0, "*,~NFS"},
      {"ISCSI", {"add-role", "ISCSI,NFS"}, 0, "ISCSI,ISCSI,NFS"},  // the argument is one item
      {"*", {"add-role", "~NFS"}, 1, "excluded rules must follow the asterisk ('*')"},
      {"ISCSI,NFS,NFS", {"del-role", "NFS"}, 0, "ISCSI"},
      {"ISCSI,NFS", {"del-role", "ISCSI,NFS"}, 0, "ISCSI,NFS"},
      {"*,~NFS", {"del-role", "*"}, 1, "excluded rules must follow the asterisk ('*')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " on " + c.roles.value_or("<none>"));
    Annotate(kNodeId, "node-roles", c.roles);
    const int before = master.seen();
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    // A refused edit shows its error line, and nothing reaches the master.
    if (c.code != 0) {
      EXPECT_EQ(r.err, ErrorLine(c.want));
      EXPECT_EQ(master.seen(), before);
      continue;
    }
    ASSERT_EQ(master.seen(), before + 1);
    const proto::NodeSetAnnotations sent = *master.Requests().back().Msg.Data.NodeSetAnnotations;
    // Both the list sent and the list the master stored must equal the expected text.
    EXPECT_EQ(sent.Annotations.at("node-roles"), c.want);
    EXPECT_EQ(Annotation(kNodeId, "node-roles"), c.want);
  }
}

// With the default cluster's capabilities, the request carries only node-roles and its guard. With
// the capability list {"basic","pr"}, it instead carries all of the node's annotations and no
// guard.
TEST_F(RolesTest, SetRolesWithAndWithoutGuardedUpdates) {
  {
    FakeMaster master(store);
    const Outcome r = Run({"set-roles", "A"});
    EXPECT_EQ(r.code, 0) << r;
    // The whole request is compared as JSON, including its capability list and message type.
    EXPECT_EQ(OnlyRequest(master),
              R"({"capabilities":["basic","gc:rsp","ob:nsag","pr","ob:nst"],"type":"node_set_annotations",)"
              R"("data":{"node_set_annotations":{"annotations":{"node-roles":"A"},"guard":{"node-roles":""},)"
              R"("node_id":"0000000000000001"}}})");
    EXPECT_EQ(Annotation(kNodeId, "node-roles"), "A");
  }
  store.SetState(Cluster({"basic", "pr"}));
  // A hostname annotation on the other node shows that unrelated keys are sent back unchanged in
  // the unguarded form.
  Annotate(kOther, "node-hostname", "other");
  FakeMaster master(store);
  const Outcome r = Run({"set-roles", "B,C", "-N", kOther});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(proto::ToJSON(master.Requests().at(0).Msg.Data),
            R"({"node_set_annotations":{"annotations":{"node-capabilities":"basic,pr","node-hostname":"other",)"
            R"("node-roles":"B,C"},"node_id":"0000000000000002"}})");
  EXPECT_EQ(Annotation(kOther, "node-roles"), "B,C");
}

TEST_F(RolesTest, DisableAndEnableRoles) {
  FakeMaster master(store);
  // A fresh node has roles enabled, so enable-roles succeeds without sending anything.
  EXPECT_EQ(Run({"enable-roles"}).code, 0);  // enabled already: nothing is sent
  EXPECT_EQ(master.seen(), 0);
  const Outcome r = Run({"disable-roles"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(OnlyRequest(master),
            R"({"capabilities":["basic","gc:rsp","ob:nsag","pr","ob:nst"],"type":"node_set_annotations",)"
            R"("data":{"node_set_annotations":{"annotations":{"node-disable-roles":"yes"},)"
            R"("guard":{"node-disable-roles":""},"node_id":"0000000000000001"}}})");
  EXPECT_EQ(Annotation(kNodeId, "node-disable-roles"), "yes");
  // A second disable is also a no-op, and the count stays at 1.
  EXPECT_EQ(Run({"disable-roles"}).code, 0);  // disabled already
  EXPECT_EQ(master.seen(), 1);
  // Selecting the node by address (-n) reaches the same node and sends the second request.
  EXPECT_EQ(Run({"enable-roles", "-n", kNodeAddress}).code, 0);
  EXPECT_EQ(master.seen(), 2);
  EXPECT_EQ(Annotation(kNodeId, "node-disable-roles"), "no");

  // An extra argument is refused as an unknown command, with code 4 and no usage text.
  const Outcome extra = Run({"disable-roles", "now"});
  EXPECT_EQ(extra.code, 4);
  EXPECT_EQ(extra.err, ErrorLine("unknown command \"now\" for \"quorix disable-roles\""));  // no usage
}

TEST_F(RolesTest, Refusals) {
  proto::ClusterState s = store.State();
  // Node 2 is pending and node 3 is added with an odd address, so the lookups and state checks
  // below meet both.
  s.Nodes[kOther].Status = proto::NodeStatusPending;
  s.Nodes["0000000000000003"] = proto::NewClusterNode("bad address", {}, {});
  store.SetState(s);
  FakeMaster master(store);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the error line's text
  };
  const std::string pending =
      "node \"0000000000000002\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])";
  const Case cases[] = {
      {{"set-roles", "A", "-N", "00000000000000ff"}, 1, "node 00000000000000ff is not registered"},
      {{"add-role", "A", "-N", "00000000000000ff"}, 1, "node 00000000000000ff is not registered"},
      {{"del-role", "A", "-N", "00000000000000ff"}, 1, "node 00000000000000ff is not registered"},
      {{"disable-roles", "-N", "00000000000000ff"}, 1, "node 00000000000000ff is not registered"},
      {{"add-role", "A", "-n", "10.9.9.9"}, 1, "node with IP address \"10.9.9.9\" is not found among registered nodes"},
      {{"set-roles", "A", "-N", kOther}, 1, pending},
      {{"enable-roles", "-N", kOther, "--master-timeout", "-1"}, 0, ""},  // enabled already: no check
      {{"disable-roles", "-N", kOther}, 1, pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    // A successful case must leave stderr empty.
    EXPECT_EQ(r.err, c.code == 0 ? "" : ErrorLine(c.err));
  }
  // None of the cases sent anything, not even the one that succeeded.
  EXPECT_EQ(master.seen(), 0);
}

// Role-list syntax, conflicting node selectors, argument counts and conflicting output formats all
// fail with exit code 4 and usage text, before any store connection is made.
TEST_F(RolesTest, UsageErrorsBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"set-roles", "ISCSI,,NFS"}, "empty role is not allowed"},
      {{"set-roles", "NFS,*"}, "the asterisk ('*') must be the first item in the list"},
      {{"set-roles", "A", "-N", "x", "-n", "10.0.0.1"}, "only one of --node-id or --node-ip flags could be specified at the same time"},
      {{"set-roles"}, "accepts 1 arg(s), received 0"},
      {{"add-role", "A", "B"}, "accepts 1 arg(s), received 2"},
      {{"get-roles", "-X", "-j"}, "only a single output format may be selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 4) << r;
    EXPECT_THAT(r.err, StartsWith(ErrorLine(c.err) + "Usage:\n"));
  }
  EXPECT_EQ(store.made, 0);
}

TEST_F(RolesTest, MasterRejectionAndTimeOut) {
  {
    FakeMaster master(store, FakeMaster::Mode::Reject);
    const Outcome r = Run({"set-roles", "A"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, ErrorLine(kRejected));
  }
  // The timeout leaves the annotation absent, so no edit was applied.
  const Outcome r = RunToTimeout({"add-role", "A"});
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.err, TimeoutLine());
  EXPECT_EQ(Annotation(kNodeId, "node-roles"), std::nullopt);
}

// A missing annotation and an empty one both print an empty list in every form.
TEST_F(RolesTest, GetRolesInItsThreeForms) {
  struct Case {
    std::optional<std::string> roles;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"ISCSI,NFS", {"get-roles"}, "ISCSI,NFS\n"},
      {"ISCSI,NFS", {"list-role", "-j"}, "[\"ISCSI\",\"NFS\"]\n"},
      {"ISCSI,NFS", {"get-roles", "--xml"}, "<role_list>\n<role>ISCSI</role>\n<role>NFS</role>\n</role_list>\n"},
      {std::nullopt, {"get-roles"}, "\n"},
      {std::nullopt, {"get-roles", "-j"}, "[]\n"},
      {"", {"get-roles", "-X"}, "<role_list>\n</role_list>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " on " + c.roles.value_or("<none>"));
    Annotate(kNodeId, "node-roles", c.roles);
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, c.out);
  }
  // The node can be selected by id or by address, with the same output.
  Annotate(kOther, "node-roles", "*,~NFS");
  EXPECT_EQ(Run({"get-roles", "-N", kOther}).out, "*,~NFS\n");
  EXPECT_EQ(Run({"get-roles", "-n", kOtherAddress}).out, "*,~NFS\n");
  // An unknown node gives code 5 and the get-roles wording, which is capitalised and quoted,
  // unlike the other commands.
  const Outcome r = Run({"get-roles", "-N", "00000000000000ff"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, ErrorLine("Node \"00000000000000ff\" is not registered in cluster \"c1\""));
}

TEST_F(ToolFixture, ListSupportedRoles) {
  // The first candidate in byte order fails; the second succeeds; the base script is not run.
  Script("10-get-property", "echo \"$PROPERTY_NAME:$OUTPUT_FD\"\nexit 1\n");
  // The script prints CRLF line endings and no final newline, which come out as "ISCSI\nNFS\n".
  Script("20-get-property", "printf 'ISCSI\\r\\nNFS'\n");
  Script("get-property", "echo BASE\n");
  const Outcome r = Run({"list-supported-roles"});
  EXPECT_EQ(r.code, 0) << r;
  // "type:1" comes from the first script, which printed before it exited with code 1.
  EXPECT_EQ(r.out, "type:1\nISCSI\nNFS\n");
  EXPECT_EQ(store.made, 0);  // no store

  // An output line of 64 KiB.
  Script("20-get-property", "head -c 65536 /dev/zero | tr '\\0' x\n");
  const Outcome longLine = Run({"list-supported-roles"});
  EXPECT_EQ(longLine.code, 1);
  EXPECT_EQ(longLine.err, ErrorLine("bufio.Scanner: token too long"));

  // With every script removed, the error names the base script's path, with code 1.
  for (const char* name : {"10-get-property", "20-get-property", "get-property"}) {
    std::filesystem::remove(scriptsDir + "/" + name);
  }
  const Outcome none = Run({"list-supported-roles"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, ErrorLine("\"" + scriptsDir + "/get-property\" script is absent"));
}

// A process that runs: it exists and is not a zombie waiting to be reaped.
bool Running(const std::string& pid) {
  // In /proc/<pid>/stat the state letter comes two characters after the last ')'. For example,
  // "123 (sleep) S ..." gives 'S', while 'Z' marks a zombie. rfind is used because the command
  // name in parentheses may itself contain ')'.
  base::Result<std::string> stat = base::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->size() > paren + 2 && (*stat)[paren + 2] != 'Z';
}

// Waits up to 10 s for the condition.
bool Eventually(const std::function<bool()>& cond) {
  // 1000 polls, 10 ms apart, make up the 10 s, followed by one last check.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Ctrl-C ends the "get-property" script and what it started, before the tool ends.
TEST_F(ToolFixture, ListSupportedRolesInterruptedEndsItsScripts) {
  const std::string scriptPid = dir.path() + "/script.pid", childPid = dir.path() + "/child.pid";
  // Each pid file is written to ".tmp" and then renamed, so a reader never sees a half-written
  // file. The child's file is renamed before the script's, so once the script's file exists the
  // child's can be read too.
  Script("get-property", "sleep 60 &\necho $! > " + childPid + ".tmp && mv " + childPid + ".tmp " + childPid +
                             "\necho $$ > " + scriptPid + ".tmp && mv " + scriptPid + ".tmp " + scriptPid + "\nwait\n");
  std::future<Outcome> done = Start({"list-supported-roles"});
  ASSERT_TRUE(Eventually([&] { return base::ReadFile(scriptPid).has_value(); }));
  const std::string script(base::TrimSpace(*base::ReadFile(scriptPid)));
  const std::string child(base::TrimSpace(*base::ReadFile(childPid)));
  ASSERT_TRUE(Running(script) && Running(child));

  ::kill(::getpid(), SIGINT);
  // The wait is bounded, so a hang fails the test instead of blocking it.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Outcome r = done.get();
  EXPECT_EQ(r.code, 15) << r;
  EXPECT_EQ(r.err, ErrorLine("interrupted"));
  // The script must already be gone when the tool returns; the child is given time below.
  EXPECT_FALSE(Running(script));
  EXPECT_TRUE(Eventually([&] { return !Running(child); })) << "the script's child " << child << " runs on";
}

}  // namespace
}  // namespace quorix::compat::testing
