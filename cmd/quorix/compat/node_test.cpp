// join, leave, suspend, resume and cleanup-broken, run as the tool runs them, against a fake
// master.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorix/compat/tool_test.h"
#include "pkg/quorix/annotations/annotations.h"

namespace quorix::compat::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// This is the compact starting content of the local file. A save writes tab-indented JSON, so an
// equal read after a run shows the file was not rewritten.
constexpr char kConfigC1[] = R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}}})";

// The file join writes for the cluster c9 when there was none.
constexpr char kJoinedC9[] =
    "{\n"
    "\t\"backend\": {\n"
    "\t\t\"fendrake_kv\": {\n"
    "\t\t\t\"cluster_name\": \"c9\"\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"daemon_log_level\": \"debug\",\n"
    "\t\"tool_log_level\": \"info\",\n"
    "\t\"log_dir\": \"/var/log/quorix\"\n"
    "}";

// Returns the permission bits of a path, such as 0600, or -1 when stat fails, so a missing file is
// told apart from a mode of zero.
int FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Join tests start with the local node unregistered, so a join is not refused as registered.
struct JoinTest : ToolFixture {
  JoinTest() {
    // The local node is not registered yet.
    proto::ClusterState s = Cluster();
    s.Nodes.erase(kNodeId);
    store.SetState(s);
  }
};

TEST_F(JoinTest, WithoutWaitingWritesTheRequestAndCreatesTheLocalFile) {
  // With no local file, join creates one and writes kJoinedC9.
  std::filesystem::remove(configPath);
  // No master runs here. With "--master-timeout -1" the tool writes the request to the outbox and
  // returns without waiting.
  const Outcome r = Run({"join", "-c", "c9", "--ignore-res", "--master-timeout", "-1"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out + r.err, "");
  const std::vector<proto::OutboxMessage> sent = Outbox();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "node_join");
  ASSERT_TRUE(sent[0].Data.NodeJoin);
  EXPECT_EQ(sent[0].Data.NodeJoin->NodeAddress, kNodeAddress);
  EXPECT_EQ(sent[0].Data.NodeJoin->Annotations, annotations::Make());
  EXPECT_TRUE(sent[0].Data.NodeJoin->Resources.empty());
  // The request carries the tool's current capability list.
  EXPECT_EQ(sent[0].Capabilities, proto::CurrentCapabilities());
  EXPECT_EQ(ReadFile(configPath), kJoinedC9);
  // The created file is readable by its owner only.
  EXPECT_EQ(FileMode(configPath), 0600);
}

TEST_F(JoinTest, ResourcesOfTheEnumerateScriptsAndTheFileAfterTheMasterApplied) {
  // Three records, the last without its final line break.
  Script("10-enumerate", "printf '100\\nnfs-a\\n/mnt/a\\n\\nnfs-b\\n/mnt/b\\n5\\nnfs-c\\n/mnt/c'\n");
  FakeMaster master(store);
  const Outcome r = Run({"join", "-c", "c9"});
  EXPECT_EQ(r.code, 0) << r;
  // Records are a priority line, an id line and a path line. nfs-b's empty priority line gives a
  // resource with no priority in its JSON.
  const proto::ClusterNode node = store.State().Nodes.at(kNodeId);
  ASSERT_EQ(node.Resources.size(), 3u);
  EXPECT_EQ(proto::ToJSON(node.Resources.at("nfs-a")), R"({"priority":100,"path":"/mnt/a"})");
  EXPECT_EQ(proto::ToJSON(node.Resources.at("nfs-b")), R"({"path":"/mnt/b"})");
  EXPECT_EQ(proto::ToJSON(node.Resources.at("nfs-c")), R"({"priority":5,"path":"/mnt/c"})");
  EXPECT_EQ(node.Address, kNodeAddress);
  // The existing file with the cluster name of the command line.
  EXPECT_EQ(ReadFile(configPath),
            "{\n"
            "\t\"backend\": {\n"
            "\t\t\"fendrake_kv\": {\n"
            "\t\t\t\"cluster_name\": \"c9\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"daemon_log_level\": \"\",\n"
            "\t\"tool_log_level\": \"\",\n"
            "\t\"log_dir\": \"/var/log/quorix\"\n"
            "}");
}

// Each case is refused before anything reaches the outbox, and the local file keeps its starting
// content.
TEST_F(JoinTest, RefusalsLeaveTheFileAndTheOutboxAlone) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error, or its start when it ends with "..."
  };
  // Script failures and bad output end with exit status 1, a registered node with 14, and flag
  // errors with 4. With "-q" only the usage text is printed, without the error line.
  const Case cases[] = {
      {"no enumerate script", [] {}, {"join", "-c", "c9"}, 1,
       "Error: \"" + scriptsDir + "/enumerate\" script is absent\n"},
      {"bad priority", [this] { Script("enumerate", "printf '1x\\nnfs-a\\n/mnt/a\\n'\n"); }, {"join", "-c", "c9"}, 1,
       ErrorLine("\"enumerate\" script output: the priority line \"1x\" of resource \"nfs-a\" is not an integer "
                 "from -9223372036854775808 to 9223372036854775807")},
      {"failing script", [this] { Script("enumerate", "exit 3\n"); }, {"join", "-c", "c9"}, 1,
       ErrorLine("\"" + scriptsDir + "/enumerate\" failed: exit status 3")},
      {"incomplete last record", [this] { Script("enumerate", "printf '1\\nvm-a\\n/pa\\n1\\nvm-x\\n'\n"); },
       {"join", "-c", "c9", "--master-timeout", "-1"}, 1,
       ErrorLine("\"enumerate\" script output ends in an incomplete record: resource \"vm-x\" has no path")},
      // The ids and paths that the master would refuse, and an id listed twice.
      {"control character in an id", [this] { Script("enumerate", "printf '1\\nvm-a\\n/pa\\n1\\nvm\\001x\\n/px\\n'\n"); },
       {"join", "-c", "c9", "--master-timeout", "-1"}, 1,
       ErrorLine("\"enumerate\" script output: resource id \"vm\\x01x\" holds a control character")},
      {"invalid UTF-8 in a path", [this] { Script("enumerate", "printf '1\\nvm-a\\n/p\\377\\n'\n"); },
       {"join", "-c", "c9", "--master-timeout", "-1"}, 1,
       ErrorLine("\"enumerate\" script output: the path \"/p\\xff\" of resource \"vm-a\" is not valid UTF-8")},
      {"id listed twice", [this] { Script("enumerate", "printf '1\\nvm-a\\n/pa\\n2\\nvm-a\\n/pb\\n'\n"); },
       {"join", "-c", "c9", "--master-timeout", "-1"}, 1,
       ErrorLine("\"enumerate\" script output: resource \"vm-a\" is listed twice (paths \"/pa\" and \"/pb\")")},
      {"registered already",
       [this] {
         Script("enumerate", "");
         store.SetState(Cluster());
       },
       {"join", "-c", "c9"}, 14, ErrorLine("this node is already registered in cluster \"c9\"")},
      {"no cluster name", [] {}, {"join", "-r"}, 4, "Error: required flag(s) \"cluster\" not set\nUsage:..."},
      {"no cluster name, quiet", [] {}, {"-q", "join"}, 4, "Usage:\n  quorix join --cluster=<cluster_name> [flags]\n..."},
      {"master timeout below -1", [] {}, {"join", "-c", "c9", "--master-timeout", "-2"}, 4,
       "Error: invalid value for --master-timeout: -2\nUsage:..."},
  };
  // Setups accumulate: the "registered already" case leaves the full cluster in the store. That is
  // harmless, because every later case fails on its flags before the state is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    // The "..." suffix is dropped and the rest is matched as a prefix, since the usage text that
    // follows is long.
    if (c.err.ends_with("...")) {
      EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(store.OutboxKeys().empty());
    EXPECT_EQ(ReadFile(configPath), kConfigC1);
  }
}

// A join lists resources that are registered elsewhere (on another node, broken): the tool names
// each and where it is, as add does for one, and sends nothing; "--ignore-res" joins the node
// without them. A node registered already is refused for that, whatever it lists.
TEST_F(JoinTest, ResourcesRegisteredElsewhereAreNamedAndIgnoreResJoinsWithoutThem) {
  // Three records without priorities: vm-1, vm-2 and vm-3.
  Script("enumerate", "printf '\\nvm-1\\n/a\\n\\nvm-2\\n/b\\n\\nvm-3\\n/c\\n'\n");
  proto::ClusterState s = store.State();
  // vm-1 sits on the other node and vm-3 is broken. vm-2 is free, so it gets no line in the error.
  s.Nodes.at(kOther).Resources["vm-1"] = proto::ClusterResource{0, "/a", std::nullopt};
  s.Broken["vm-3"] = proto::ClusterResource{0, "/c", std::nullopt};
  store.SetState(s);
  const Outcome refused = Run({"join", "-c", "c9"});
  EXPECT_EQ(refused.code, 1) << refused;
  EXPECT_EQ(refused.err, "Error: resource \"vm-1\" is already registered on node " + std::string(kOther) +
                             "\nresource \"vm-3\" is already registered and is in broken state"
                             "\njoin with --ignore-res to register the node without its resources\n");
  EXPECT_TRUE(store.OutboxKeys().empty());
  EXPECT_EQ(ReadFile(configPath), kConfigC1);

  {
    // The master lives only for this join, so the last run below goes without one.
    FakeMaster master(store);
    const Outcome r = Run({"join", "-c", "c9", "--ignore-res"});
    EXPECT_EQ(r.code, 0) << r;
  }
  const proto::ClusterState joined = store.State();
  EXPECT_TRUE(joined.Nodes.at(kNodeId).Resources.empty());
  // The other node keeps vm-1, because "--ignore-res" registered the local node without touching
  // it.
  EXPECT_EQ(joined.Nodes.at(kOther).Resources.size(), 1u);

  // Now that the node is registered, its clashing resources are no longer reported; the refusal as
  // registered (14) takes their place.
  const Outcome again = Run({"join", "-c", "c9"});
  EXPECT_EQ(again.code, 14) << again;
  EXPECT_EQ(again.err, ErrorLine("this node is already registered in cluster \"c9\""));
}

TEST_F(JoinTest, MasterRejectionAndTimeOutLeaveTheFileAlone) {
  {
    // In reject mode the tool reports the master's rejection with exit status 11.
    FakeMaster master(store, FakeMaster::Mode::Reject);
    const Outcome r = Run({"join", "-c", "c9", "-r"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, ErrorLine(kRejected));
  }
  // With no master running, the wait ends in a time-out (exit status 15).
  const Outcome r = RunToTimeout({"join", "-c", "c9", "-r"});
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.err, TimeoutLine());
  EXPECT_EQ(store.OutboxKeys().size(), 1u);  // stays for the master
  EXPECT_EQ(ReadFile(configPath), kConfigC1);
}

// A join that timed out may still be applied by the master, and its local file was not written:
// joined again, the node is registered already (14, naming the cluster), and a local file that
// names no cluster is written now; one that names a cluster is left alone.
TEST_F(JoinTest, RegisteredNodeGetsTheClusterIntoALocalFileThatNamesNone) {
  // The refusal line comes first, and for a file that gets written, the line saying so follows.
  const std::string registered = "Error: this node is already registered in cluster \"c9\"\n";
  const std::string written =
      "the local configuration \"" + configPath + "\" named no cluster and now names \"c9\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string err;
    std::string after;  // the file afterwards
  };
  const Case cases[] = {
      {"no file", std::nullopt, registered + written, kJoinedC9},
      {"a file without a cluster name", R"({"backend":{"fendrake_kv":{"cluster_name":""}},"tool_log_level":"debug"})",
       registered + written,
       "{\n\t\"backend\": {\n\t\t\"fendrake_kv\": {\n\t\t\t\"cluster_name\": \"c9\"\n\t\t}\n\t},\n"
       "\t\"daemon_log_level\": \"\",\n\t\"tool_log_level\": \"debug\",\n\t\"log_dir\": \"/var/log/quorix\"\n}"},
      {"a file naming the cluster", R"({"backend":{"fendrake_kv":{"cluster_name":"c9"}}})", registered,
       R"({"backend":{"fendrake_kv":{"cluster_name":"c9"}}})"},
      {"a file naming another cluster", kConfigC1, registered, kConfigC1},
  };
  // The local node is registered in every case, so each join is refused with exit status 14.
  store.SetState(Cluster());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own file, or from none.
    std::filesystem::remove(configPath);
    if (c.file) dir.Write("quorix.json", *c.file);
    // "-r" skips enumeration, so no script is needed.
    const Outcome r = Run({"join", "-c", "c9", "-r"});
    EXPECT_EQ(r.code, 14) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(configPath), c.after);
    // The refusal comes before anything is written to the outbox.
    EXPECT_TRUE(store.OutboxKeys().empty());
  }
}

// A fresh node has no directory for its local configuration yet: join makes it.
TEST_F(JoinTest, FreshNodeGetsTheDirectoryOfItsLocalFile) {
  ::umask(022);
  // A directory that does not exist yet, inside the test's temporary directory.
  const std::string etc = dir.path() + "/etc-quorix";
  configPath = etc + "/quorix.json";
  FakeMaster master(store);
  const Outcome r = Run({"join", "-c", "c9", "-r"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(store.State().Nodes.contains(kNodeId));
  EXPECT_EQ(ReadFile(configPath), kJoinedC9);
  // The directory gets 0700 even though the umask of 022 would allow 0755, and the file gets 0600.
  EXPECT_EQ(FileMode(etc), 0700);
  EXPECT_EQ(FileMode(configPath), 0600);
}

// Whether the local file can be written is found out before anything is sent.
TEST_F(JoinTest, UnwritableLocalFileSendsNothing) {
  // The 250-character name is accepted on its own, but the hidden temporary file beside it gets a
  // longer name, which the filesystem refuses.
  const std::string etc = dir.path() + "/etc-quorix", name(250, 'q');
  configPath = etc + "/" + name;  // the temporary file beside it gets too long a name
  FakeMaster master(store);
  const Outcome r = Run({"join", "-c", "c9", "-r"});
  EXPECT_EQ(r.code, 1) << r;
  // The error names the temporary path: the directory, a dot and the name.
  EXPECT_THAT(r.err, StartsWith("Error: cannot write config to \"" + configPath + "\": open " + etc + "/." + name));
  EXPECT_THAT(r.err, ::testing::EndsWith(": file name too long; the join request was not sent\n"));
  EXPECT_TRUE(store.OutboxKeys().empty());
  // The master saw nothing, because the check runs before the request is written.
  EXPECT_EQ(master.seen(), 0);
  // No directory is left behind either.
  EXPECT_FALSE(std::filesystem::exists(etc));
}

// Files of this process cannot grow past a few bytes while it lives (a full disk, as writes see
// it).
class TinyFileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit fails with "file too large" instead of
  // killing the test process.
  TinyFileSizeLimit() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction_), 0);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit_), 0);
    struct rlimit tiny = oldLimit_;
    // 16 bytes is shorter than any saved configuration, so the save fails while the request still
    // reaches the fake store.
    tiny.rlim_cur = 16;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  }
  // Restoring the limit before the signal action means no write can hit the tiny limit once the
  // default action is back.
  ~TinyFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &oldLimit_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }

 private:
  struct sigaction oldAction_ {};
  struct rlimit oldLimit_ {};
};

// A file that cannot be saved after the request was sent: the error says where the node stands
// and how to get back.
TEST_F(JoinTest, SaveFailureAfterTheRequestSaysHowToGetBack) {
  // Each pair holds the arguments and the opening the error must have. When waited for, the node
  // is registered; with "-1", the request was only sent.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"join", "-c", "c9", "-r"}, "the node is registered in cluster \"c9\""},
      {{"join", "-c", "c9", "-r", "--master-timeout", "-1"}, "the join request to cluster \"c9\" was sent"},
  };
  for (const auto& [args, done] : cases) {
    SCOPED_TRACE(done);
    // Makes the local node unregistered again, since the previous case registered it.
    proto::ClusterState s = Cluster();
    s.Nodes.erase(kNodeId);
    store.SetState(s);
    FakeMaster master(store);
    Outcome r;
    {
      // The limit holds only for the run itself, so the test's own file reads are unaffected.
      TinyFileSizeLimit full;
      r = Run(args);
    }
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_THAT(r.err, StartsWith("Error: " + done + ", but its local configuration was not saved: failed to save "
                                  "config to \"" + configPath + "\": write "));
    EXPECT_THAT(r.err, ::testing::EndsWith(": file too large; once the cause is mended, run \"quorix leave --cluster "
                                           "c9\" and then \"quorix join --cluster c9\"\n"));
    // The request did reach the master, which is why the error advises a way back.
    EXPECT_TRUE(master.WaitForRequests(1));
    // The failed save left the old content in place.
    EXPECT_EQ(ReadFile(configPath), kConfigC1);
  }
}

struct LeaveTest : ToolFixture {
  // Leave tests start from the full cluster, with the local node registered.
  LeaveTest() { store.SetState(Cluster()); }
};

TEST_F(LeaveTest, LocalNodeClearsTheClusterNameOfTheLocalFile) {
  FakeMaster master(store);
  const Outcome r = Run({"leave"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(store.State().Nodes.contains(kNodeId));
  // The single request names the local node, taken from the client because no flag was given.
  EXPECT_EQ(OnlyRequest(master),
            R"({"capabilities":["basic","gc:rsp","ob:nsag","pr","ob:nst"],"type":"node_leave",)"
            R"("data":{"node_leave":{"node_id":"0000000000000001"}}})");
  // The file is rewritten, tab-indented, with an empty cluster name.
  EXPECT_EQ(ReadFile(configPath),
            "{\n"
            "\t\"backend\": {\n"
            "\t\t\"fendrake_kv\": {\n"
            "\t\t\t\"cluster_name\": \"\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"daemon_log_level\": \"\",\n"
            "\t\"tool_log_level\": \"\",\n"
            "\t\"log_dir\": \"/var/log/quorix\"\n"
            "}");
}

// The first attempt fails after the master applied the request: the next one waits for the same
// request and still updates the local file.
TEST_F(LeaveTest, RestartAfterTheRequestWasWritten) {
  FakeMaster master(store);
  int stateReads = 0;
  // Makes the second read of the state key by the first client fail, after the master has applied
  // the leave. That attempt therefore ends after the request already took effect.
  store.hooks->get = [&](int client, std::string_view key) -> base::Error {
    if (client != 1 || key != "/ha/quorix/master/state" || ++stateReads < 2) return {};
    // The read of the outcome, once the master has applied the leave.
    EXPECT_TRUE(master.first().WaitFor(10 * base::Second));
    return keyvalue::NewError(base::NewError("not master"), true);
  };
  // No time-out of the wait for the master: the back-off is the only timer.
  std::future<Outcome> done = Start({"leave", "--kvstore-timeout", "0", "--master-timeout", "0"});
  // The failed attempt schedules a timer; advancing the clock by 10 milliseconds lets the retry
  // start.
  ASSERT_TRUE(clock.WaitForTimers(1));  // the back-off
  clock.Advance(10 * base::Millisecond);
  const Outcome r = done.get();
  EXPECT_EQ(r.code, 0) << r;
  // The retry waits for the request already written instead of sending another one.
  EXPECT_EQ(master.seen(), 1);
  // Two store clients were made, one for each attempt.
  EXPECT_EQ(store.made, 2);
  // The file is cleared even though the retry's filler never ran, because the node id comes from
  // the message that was sent.
  EXPECT_THAT(ReadFile(configPath), HasSubstr("\"cluster_name\": \"\""));
}

TEST_F(LeaveTest, OtherNodesByIdOrAddress) {
  proto::ClusterState s = Cluster();
  // Node 3's address does not parse; node 4 has an IPv4 address.
  s.Nodes["0000000000000003"] = proto::NewClusterNode("not an address", {}, {});
  s.Nodes["0000000000000004"] = proto::NewClusterNode("10.0.0.4", {}, {});
  store.SetState(s);
  FakeMaster master(store);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"leave", "-N", kOther},
                                               std::vector<std::string>{"leave", "-v", "3", "-n", "::ffff:10.0.0.4"}}) {
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 0) << r;
  }
  // Node 3 is logged as unparsable and skipped, and the lookup still finds node 4.
  EXPECT_THAT(logs->str(), HasSubstr("level=warning msg=\"cannot parse node IP address\" node_id=0000000000000003 "
                                     "node_ip=\"not an address\""));
  const proto::ClusterState after = store.State();
  EXPECT_FALSE(after.Nodes.contains(kOther));
  EXPECT_FALSE(after.Nodes.contains("0000000000000004"));
  EXPECT_TRUE(after.Nodes.contains(kNodeId));
  EXPECT_EQ(ReadFile(configPath), kConfigC1);  // the local file is not touched
}

TEST_F(LeaveTest, Refusals) {
  proto::ClusterState s = Cluster();
  // The other node is pending, a state that leave refuses.
  s.Nodes[kOther].Status = proto::NodeStatusPending;
  // Resources on their way to the local node.
  s.Transition.Add(kOther, kNodeId, {{"vm-2", proto::ClusterResource{0, "/2", std::nullopt}}});
  s.Transition.Add(proto::TransitionSourceBroken, kNodeId, {{"vm-1", proto::ClusterResource{0, "/1", std::nullopt}}});
  store.SetState(s);
  FakeMaster master(store);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // An unmatched IP fails in the tool with exit status 1, an unknown id gives 5, a pending node or
  // resources in transit give 1, and the two flags together give a usage error (4).
  const Case cases[] = {
      {{"leave", "-n", "10.0.0.5"}, 1, ErrorLine("node with IP address \"10.0.0.5\" is not found among registered nodes")},
      {{"leave", "-N", "00000000000000ff"}, 5, ErrorLine("node \"00000000000000ff\" is not registered")},
      {{"leave"}, 1,
       ErrorLine("node \"0000000000000001\" cannot leave while resources are on their way to it ([\"vm-1\" \"vm-2\"]): "
                 "wait until they arrive; if its daemon is down, start it; if the node is gone, stop its storage "
                 "client, so that crash handling cuts it off and places them elsewhere")},
      {{"leave", "-N", kOther}, 1,
       ErrorLine("node \"0000000000000002\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])")},
      {{"leave", "-N", kOther, "-n", "10.0.0.2"}, 4,
       ErrorLine("only one of --node-id or --node-ip flags could be specified at the same time")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    // Usage errors also print the command's usage after the error line.
    if (c.code == 4) {
      EXPECT_THAT(r.err, StartsWith(c.err + "Usage:\n  quorix leave [flags]\n"));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // No case reached the master, and the local file kept its content.
  EXPECT_EQ(master.seen(), 0);
  EXPECT_EQ(ReadFile(configPath), kConfigC1);
}

// An empty node id or address (a script's unset variable) names no node: it is a usage error in
// every command that takes them, never the local node.
TEST_F(LeaveTest, EmptyNodeIdOrAddressIsAUsageErrorEverywhere) {
  FakeMaster master(store);
  // Empty values fail as flag arguments, so every command that takes node flags reports them as
  // usage errors.
  const std::string emptyId = "invalid argument \"\" for \"-N, --node-id\" flag: a node id must not be empty";
  const std::string emptyIp =
      "invalid argument \"\" for \"-n, --node-ip\" flag: an IPv4 or IPv6 address is expected";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"leave", "-N", ""}, emptyId},
      {{"leave", "--node-id="}, emptyId},
      {{"leave", "-n", ""}, emptyIp},
      {{"leave", "-N", "", "-n", kOtherAddress}, emptyId},
      {{"suspend", "--node-id", ""}, emptyId},
      {{"resume", "-N="}, emptyId},
      {{"set-roles", "A", "-N", ""}, emptyId},
      {{"add-role", "A", "-n", ""}, emptyIp},
      {{"del-role", "A", "-N", ""}, emptyId},
      {{"disable-roles", "-N", ""}, emptyId},
      {{"enable-roles", "--node-ip="}, emptyIp},
      {{"get-roles", "-N", ""}, emptyId},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 4) << r;
    EXPECT_THAT(r.err, StartsWith(ErrorLine(err) + "Usage:\n"));
  }
  // No store client was made, because the flags fail during parsing.
  EXPECT_EQ(store.made, 0);
  EXPECT_EQ(master.seen(), 0);
  EXPECT_TRUE(store.State().Nodes.contains(kNodeId));
  EXPECT_EQ(ReadFile(configPath), kConfigC1);
}

// Another node leaves with its resources: the tool says in one line that HA no longer manages
// them (they may still run on that node), unless -q.
TEST_F(LeaveTest, OtherNodeLeavingWithItsResourcesSaysSo) {
  proto::ClusterState s = Cluster();
  // The other node holds two resources, node 4 holds one and node 5 none.
  s.Nodes[kOther].Resources["vm-1"] = proto::ClusterResource{0, "/1", std::nullopt};
  s.Nodes[kOther].Resources["vm-2"] = proto::ClusterResource{0, "/2", std::nullopt};
  s.Nodes["0000000000000004"] = proto::NewClusterNode("10.0.0.4", {}, {{"vm-4", proto::ClusterResource{0, "/4", {}}}});
  s.Nodes["0000000000000005"] = proto::NewClusterNode("10.0.0.5", {}, {});
  store.SetState(s);
  FakeMaster master(store);
  const Outcome byId = Run({"leave", "-N", kOther});
  EXPECT_EQ(byId.code, 0) << byId;
  EXPECT_EQ(byId.out, "");
  // The plural wording for two resources goes to standard error, not standard output.
  EXPECT_EQ(byId.err, "node \"0000000000000002\" left the HA cluster with its 2 resources: HA no longer manages them\n");
  // "-q" before the subcommand silences the line.
  const Outcome quiet = Run({"-q", "leave", "-n", "10.0.0.4"});
  EXPECT_EQ(quiet.code, 0) << quiet;
  EXPECT_EQ(quiet.out + quiet.err, "");
  const Outcome none = Run({"leave", "-N", "0000000000000005"});  // no resources: nothing to say
  EXPECT_EQ(none.code, 0) << none;
  EXPECT_EQ(none.out + none.err, "");
  // Only the local node is left after the three leaves.
  EXPECT_EQ(store.State().Nodes.size(), 1u);
  // Not waited for, the line does not say that it happened.
  store.SetState(s);
  const Outcome sent = Run({"leave", "-n", "10.0.0.4", "--master-timeout", "-1"});
  EXPECT_EQ(sent.code, 0) << sent;
  // Singular wording, in the future tense of a request not waited for.
  EXPECT_EQ(sent.err, "node \"0000000000000004\" leaves the HA cluster with its 1 resource once the master applies "
                      "the request: HA will no longer manage it\n");
}

TEST_F(LeaveTest, MasterRejectionAndTimeOutLeaveTheFileAlone) {
  {
    FakeMaster master(store, FakeMaster::Mode::Reject);
    const Outcome r = Run({"leave"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, ErrorLine(kRejected));
  }
  // A five-second master timeout, which the time-out line names.
  const Outcome r = RunToTimeout({"leave", "--master-timeout", "5"}, 5);
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.err, TimeoutLine(5));
  EXPECT_EQ(ReadFile(configPath), kConfigC1);
}

// A cluster state that cannot be read (a value put without --encode): every command that reads it
// ends with its own status, naming the key, the cause and the mend, and sends nothing.
TEST_F(ToolFixture, CommandsMeetingAnUnreadableStateNameTheKeyAndTheMend) {
  // A raw value that the state decoder cannot read.
  ASSERT_TRUE(store.fake->Put(base::Context(), "/ha/quorix/master/state", "not encoded").ok());
  const std::vector<std::vector<std::string>> commands = {
      {"stat"},          {"stat", "-j"},      {"top"},      {"join", "-c", "c1", "-r"}, {"leave"},
      {"leave", "-n", kOtherAddress},        {"suspend"},  {"resume", "--all"},        {"cleanup-broken"},
      {"get-roles"},     {"set-roles", "a"},  {"add", "r1", "--path", "/p"},           {"list"},
      {"info"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = Run(args);
    // Every listed command ends with exit status 3 and prints nothing on standard output.
    EXPECT_EQ(r.code, 3) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: cluster state \"/ha/quorix/master/state\" cannot be read (zlib: "));
    EXPECT_THAT(r.err, HasSubstr("); mend the value of the key: write a cluster state that this version can read "
                                 "(quorix kvtool put --encode)"));
  }
  // Nothing was sent by any of them.
  EXPECT_TRUE(store.OutboxKeys().empty());
}

TEST_F(ToolFixture, SuspendAndResumeWithTokens) {
  store.SetState(Cluster());
  FakeMaster master(store);
  auto tokens = [&] {
    std::vector<std::string> ids;
    const proto::ClusterState state = store.State();
    // Each token is shown as "id:description", in the node's order.
    for (const auto& t : state.Nodes.at(kNodeId).SuspendTokens) ids.push_back(t.Id + ":" + t.Description);
    return ids;
  };
  auto status = [&] { return store.State().Nodes.at(kNodeId).Status; };
  using Ids = std::vector<std::string>;

  EXPECT_EQ(Run({"suspend"}).code, 0);
  // A plain suspend stores one token with an empty id and description.
  EXPECT_EQ(tokens(), Ids{":"});
  EXPECT_EQ(status(), "suspended");
  const Outcome again = Run({"suspend"});
  EXPECT_EQ(again.code, 1);
  // A second plain suspend collides with that empty token.
  EXPECT_EQ(again.err, ErrorLine("token \"\" already present"));
  EXPECT_EQ(Run({"resume"}).code, 0);
  EXPECT_EQ(status(), "ok");

  // The comma list and the repeated "--description" combine into the pairs t1/d1 and t2/d2.
  EXPECT_EQ(Run({"suspend", "--token", "t1,t2", "--description", "d1", "--description", "d2"}).code, 0);
  EXPECT_EQ(tokens(), (Ids{"t1:d1", "t2:d2"}));
  EXPECT_EQ(Run({"resume", "--token", "t2"}).code, 0);
  EXPECT_EQ(tokens(), Ids{"t1:d1"});
  // t1 still holds the node suspended.
  EXPECT_EQ(status(), "suspended");
  const Outcome unknown = Run({"resume", "--token", "t9"});
  EXPECT_EQ(unknown.code, 1);
  // A token the node does not hold is refused.
  EXPECT_EQ(unknown.err, ErrorLine("token \"t9\" is not present in the node state"));
  EXPECT_EQ(Run({"suspend", "--token", "t3"}).code, 0);
  // "--all" resumes with t1 and t3, the node's tokens, and lifts the suspension.
  EXPECT_EQ(Run({"resume", "--all"}).code, 0);
  EXPECT_EQ(status(), "ok");

  const std::vector<FakeMaster::Request> reqs = master.Requests();
  // The six sent requests are the plain suspend and resume, the t1/t2 suspend, the t2 resume, the
  // t3 suspend and the resume with all tokens.
  ASSERT_EQ(reqs.size(), 6u);  // the refused ones were not sent
  EXPECT_EQ(proto::ToJSON(reqs[0].Msg.Data),
            R"({"node_suspend":{"node_id":"0000000000000001","tokens":[{}]}})");
  // The plain resume carries one empty token id.
  EXPECT_EQ(proto::ToJSON(reqs[1].Msg.Data), R"({"node_resume":{"node_id":"0000000000000001","tokens":[""]}})");
  EXPECT_EQ(proto::ToJSON(reqs[2].Msg.Data),
            R"({"node_suspend":{"node_id":"0000000000000001","tokens":[{"id":"t1","description":"d1"},)"
            R"({"id":"t2","description":"d2"}]}})");
  EXPECT_EQ(proto::ToJSON(reqs[5].Msg.Data),
            R"({"node_resume":{"node_id":"0000000000000001","tokens":["t1","t3"]}})");  // the node's order
}

TEST_F(ToolFixture, SuspendAndResumeWithoutTheTokenCapability) {
  // The capability list lacks "ob:nst", which requests of the current tool carry; the errors below
  // show token requests are then refused.
  store.SetState(Cluster({"basic", "gc:rsp", "ob:nsag", "pr"}));
  FakeMaster master(store);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::string status;  // of the other node afterwards
  };
  const std::string noSuspendTokens =
      ErrorLine("cluster capabilities are insufficient to process a suspend request with tokens");
  const std::string noResumeTokens =
      ErrorLine("cluster capabilities are insufficient to process a resume request with suspend tokens");
  // Token requests, including "-a", end with exit status 21 and nothing sent. Resuming a node that
  // is not suspended is refused with 1, and a plain suspend of a suspended node succeeds again.
  const Case cases[] = {
      {{"suspend", "-N", kOther, "--token", "t1"}, 21, noSuspendTokens, "ok"},
      {{"resume", "-N", kOther}, 1,
       ErrorLine("node \"0000000000000002\" is in unexpected state (actual \"ok\", expected [\"suspended\"])"), "ok"},
      {{"suspend", "-n", kOtherAddress}, 0, "", "suspended"},
      {{"suspend", "-N", kOther}, 0, "", "suspended"},  // once more: no tokens to collide
      {{"resume", "-N", kOther, "--token", "t1"}, 21, noResumeTokens, "suspended"},
      {{"resume", "-N", kOther, "-a"}, 21, noResumeTokens, "suspended"},
      {{"resume", "-N", kOther}, 0, "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(store.State().Nodes.at(kOther).Status, c.status);
  }
  const std::vector<FakeMaster::Request> reqs = master.Requests();
  // Only the three commands that succeeded were sent.
  ASSERT_EQ(reqs.size(), 3u);
  // Neither request has a tokens field.
  EXPECT_EQ(proto::ToJSON(reqs[0].Msg.Data), R"({"node_suspend":{"node_id":"0000000000000002"}})");
  EXPECT_EQ(proto::ToJSON(reqs[2].Msg.Data), R"({"node_resume":{"node_id":"0000000000000002"}})");
}

TEST_F(ToolFixture, SuspendAndResumeFlagChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case is refused during the flag checks, followed by the usage text.
  const Case cases[] = {
      {{"suspend", "--token", "a,b", "--description", "x"}, "the number of tokens must be equal to the number of descriptions"},
      {{"suspend", "--description", "x"}, "the number of tokens must be equal to the number of descriptions"},
      {{"resume", "--all", "--token", "t1"}, "the flags '--all' and '--token' are mutually exclusive"},
      {{"resume", "-a", "-N", "x", "--master-timeout", "-5"}, "invalid value for --master-timeout: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 4) << r;
    EXPECT_THAT(r.err, StartsWith(ErrorLine(c.err) + "Usage:\n"));
  }
  EXPECT_EQ(store.made, 0);  // before any connection
}

TEST_F(ToolFixture, ResumeAllOfAnUnregisteredNode) {
  store.SetState(Cluster());
  // "--all" reads the node's tokens from the state, so an unregistered node is refused in the tool
  // with exit status 5.
  const Outcome r = Run({"resume", "--all", "-N", "00000000000000ff"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, ErrorLine("node 00000000000000ff is not registered in the cluster"));
}

TEST_F(ToolFixture, SuspendRejectedAndTimedOut) {
  store.SetState(Cluster());
  {
    FakeMaster master(store, FakeMaster::Mode::Reject);
    // A rejection gives exit status 11 for a suspend with tokens as well.
    const Outcome r = Run({"suspend", "--token", "x"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, ErrorLine(kRejected));
  }
  // Naming another node still ends in a time-out (15) when no master runs.
  const Outcome r = RunToTimeout({"suspend", "-N", kOther});
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.err, TimeoutLine());
}

struct CleanupTest : ToolFixture {
  CleanupTest() {
    proto::ClusterState s = Cluster();
    // One broken resource, shared by every cleanup test.
    s.Broken["nfs-x"] = proto::ClusterResource{1, "/x", {}};
    store.SetState(s);
  }
};

TEST_F(CleanupTest, RequestAndSuccess) {
  FakeMaster::Options o;
  // This master also clears the broken set when it applies a cleanup, so no rejection follows and
  // no advice is printed.
  o.alsoApply = [](const proto::OutboxMessage& m, proto::ClusterState& s) {
    if (m.Type == proto::OutboxMsgCleanupBroken) s.Broken.clear();
  };
  FakeMaster master(store, o);
  const Outcome r = Run({"cleanup-broken", "--without-relocation"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out + r.err, "");
  // The request carries "without_relocation" only.
  EXPECT_EQ(OnlyRequest(master),
            R"({"capabilities":["basic","gc:rsp","ob:nsag","pr","ob:nst"],"type":"cleanup_broken",)"
            R"("data":{"cleanup_broken":{"without_relocation":true}}})");
}

TEST_F(CleanupTest, RemainingBrokenResourcesGiveAdvice) {
  FakeMaster master(store);  // applies nothing for this request: the broken resource stays
  const Outcome r = Run({"cleanup-broken", "-f"});
  // Broken resources left after the master's handling end in success with advice, not in an error.
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.err,
            "Some broken resources are still present in the HA cluster.\n"
            "Check quorix-monitor.log on the master node for details.\n"
            "You can specify the --force flag to forcefully remove broken resources.\n");
  // "-f" is sent as "delete_on_failure".
  EXPECT_EQ(proto::ToJSON(master.Requests().at(0).Msg.Data), R"({"cleanup_broken":{"delete_on_failure":true}})");
  // "-q" after the subcommand also silences the advice.
  const Outcome quiet = Run({"cleanup-broken", "-q"});
  EXPECT_EQ(quiet.code, 0) << quiet;
  EXPECT_EQ(quiet.err, "");
  // With no flags the payload is empty.
  EXPECT_EQ(proto::ToJSON(master.Requests().at(1).Msg.Data), R"({"cleanup_broken":{}})");
}

TEST_F(CleanupTest, NothingBrokenAndTimeOut) {
  // With no master running, the wait times out (exit status 15).
  const Outcome timedOut = RunToTimeout({"cleanup-broken"});
  EXPECT_EQ(timedOut.code, 15);
  EXPECT_EQ(timedOut.err, TimeoutLine());
  store.SetState(Cluster());
  // With nothing broken, the refusal is reported as an error (exit status 1) and no advice is
  // printed.
  const Outcome r = Run({"cleanup-broken"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, ErrorLine("there are no broken resources in the cluster"));
}

}  // namespace
}  // namespace quorix::compat::testing
