// get-config, set-config and get-config-local, run as the tool runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorix/compat/tool_test.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::compat::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The default problem report server URL, which get-config prints as PROBLEM_REPORT_SERVER_URL when
// the store holds no config record.
const std::string kURL = config::global::DefaultProblemReportServerURL;

// Each test starts with the state written by Cluster() in the fake store, so set-config sees a
// cluster with nodes; tests that need other nodes, or none, replace or delete that state before
// running the tool.
struct ConfigTest : ToolFixture {
  ConfigTest() { store.SetState(Cluster()); }
  // Writes a global config record straight into the fake store under the config key, bypassing the
  // tool; the put must succeed or the test stops here.
  void PutStored(const proto::GlobalConfig& s) {
    ASSERT_FALSE(store.fake->Put(base::Context(), kvclient::ConfigKey, *kvclient::Marshal(s)));
  }
  // Reads back the record the tool last wrote and expects exactly one key-value under the config
  // key; with none, the failure is recorded and a default-constructed record is returned.
  proto::GlobalConfig Stored() {
    proto::GlobalConfig s;
    base::Result<keyvalue::RangeResult> r = store.fake->Get(base::Context(), kvclient::ConfigKey);
    EXPECT_EQ(r->Kvs.size(), 1u);
    if (!r->Kvs.empty()) {
      EXPECT_FALSE(kvclient::Unmarshal(r->Kvs[0].Value, s));
    }
    return s;
  }
};

// With no record stored, get-config prints the values it uses in their place; then one stored
// record is printed as text, JSON and XML, and selecting two formats at once is a usage error.
TEST_F(ConfigTest, GetConfigInItsThreeForms) {
  // With -v 4 the log also receives the line about the missing cluster config that is checked
  // below.
  EXPECT_EQ(Run({"get-config", "-v", "4"}).out,
            "WATCHDOG_TIMEOUT=10\n"
            "LOCKOUT_THRESHOLD=2\n"
            "SOFT_LOCKOUT_PERIOD=60\n"
            "RESOURCE_SYNC_PERIOD=0\n"
            "PROBLEM_REPORT_SERVER_URL=" + kURL + "\n"
            "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=yes\n"
            "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT=2048\n");
  EXPECT_THAT(logs->str(), HasSubstr("cluster config doesn't exist, using empty one"));

  proto::GlobalConfig s;
  // The current capabilities let the tool read the record back; a capability it does not know
  // makes get-config fail, as the capabilities test shows.
  s.Capabilities = proto::CurrentCapabilities();
  s.LockoutThreshold = 3;
  s.SoftLockoutPeriod = 45;
  s.WatchdogTimeout = 20;
  s.ResourceSyncPeriod = 600;
  // The characters &, < and > test how each output form escapes them.
  s.ProblemReportServerURL = "https://r.example/quorix?a=1&b=<2>";
  s.CollectProblemReportOnNodeCrash = false;
  s.ProblemReportLocalStoreSizeLimit = 512;
  PutStored(s);
  const Outcome text = Run({"get-config"});
  EXPECT_EQ(text.code, 0) << text;
  EXPECT_EQ(text.out,
            "WATCHDOG_TIMEOUT=20\n"
            "LOCKOUT_THRESHOLD=3\n"
            "SOFT_LOCKOUT_PERIOD=45\n"
            "RESOURCE_SYNC_PERIOD=600\n"
            "PROBLEM_REPORT_SERVER_URL=https://r.example/quorix?a=1&b=<2>\n"
            "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=no\n"
            "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT=512\n");
  EXPECT_EQ(Run({"get-config", "-j"}).out,
            "{\n"
            "\t\"lockout_threshold\": 3,\n"
            "\t\"soft_lockout_period\": 45,\n"
            "\t\"watchdog_timeout\": 20,\n"
            "\t\"resource_sync_period\": 600,\n"
            "\t\"problem_report_server_url\": \"https://r.example/quorix?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "\t\"collect_problem_report_on_node_crash\": false,\n"
            "\t\"problem_report_local_store_size_limit\": 512\n"
            "}\n");
  // XML uses the same element names and order as the JSON keys and writes &, < and > as entities.
  EXPECT_EQ(Run({"get-config", "--xml"}).out,
            "<Config>\n"
            "\t<lockout_threshold>3</lockout_threshold>\n"
            "\t<soft_lockout_period>45</soft_lockout_period>\n"
            "\t<watchdog_timeout>20</watchdog_timeout>\n"
            "\t<resource_sync_period>600</resource_sync_period>\n"
            "\t<problem_report_server_url>https://r.example/quorix?a=1&amp;b=&lt;2&gt;</problem_report_server_url>\n"
            "\t<collect_problem_report_on_node_crash>false</collect_problem_report_on_node_crash>\n"
            "\t<problem_report_local_store_size_limit>512</problem_report_local_store_size_limit>\n"
            "</Config>\n");

  // Two formats fail the output flags' validation in PreRun: exit code 4, the error line followed
  // by the usage, and nothing on standard output.
  const Outcome both = Run({"get-config", "-X", "-j"});
  EXPECT_EQ(both.code, 4);
  EXPECT_THAT(both.err, StartsWith(ErrorLine("only a single output format may be selected") + "Usage:\n"));
  EXPECT_EQ(both.out, "");
}

// All cases run in turn against one store, so each success changes the record the later cases see,
// and only the successes shape the record checked at the end; a refused value fails with code 1
// and writes nothing.
TEST_F(ConfigTest, SetConfigArgumentsAndResults) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the error line's text
  };
  // The line that follows a refused WATCHDOG_TIMEOUT value: the parameter's canonical name and
  // what it takes, even when the name was written in lower case.
  const std::string watchdogRange = "\nWATCHDOG_TIMEOUT takes a whole number of seconds from 1 to 65535";
  const Case cases[] = {
      {{"set-config", "WATCHDOG_TIMEOUT=30", "LOCKOUT_THRESHOLD=4"}, 0, ""},
      {{"set-config", "soft_lockout_period=15"}, 0, ""},
      // One parameter in two spellings: the last value wins.
      {{"set-config", "resource_sync_period=5", "RESOURCE_SYNC_PERIOD=7"}, 0, ""},
      {{"set-config", "PROBLEM_REPORT_SERVER_URL=https://x/y=1,z"}, 0, ""},
      // The comma form is one value for the first name.
      {{"set-config", "WATCHDOG_TIMEOUT=31,LOCKOUT_THRESHOLD=2"}, 1,
       "invalid value \"31,LOCKOUT_THRESHOLD=2\" for \"WATCHDOG_TIMEOUT\" parameter" + watchdogRange},
      // A number refused says what the parameter takes.
      {{"set-config", "WATCHDOG_TIMEOUT=65536"}, 1, "invalid value \"65536\" for \"WATCHDOG_TIMEOUT\" parameter" + watchdogRange},
      {{"set-config", "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT=-1"}, 1,
       "invalid value \"-1\" for \"PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT\" parameter\n"
       "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT takes a whole number of MiB from 0 to 4294967295"},
      // Applied in the order of the parameter table, unknown names last.
      {{"set-config", "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=maybe", "WATCHDOG_TIMEOUT=0"}, 1,
       "value of parameter \"WATCHDOG_TIMEOUT\" must be greater than zero" + watchdogRange},
      {{"set-config", "AAA=1", "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=maybe"}, 1,
       "invalid value \"maybe\" for \"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH\" parameter, must be either \"yes\" or \"no\""},
      // The messages quote the names as written.
      {{"set-config", "bogus=1"}, 1, "unknown config parameter \"bogus\""},
      {{"set-config", "watchdog_timeout=0"}, 1,
       "value of parameter \"watchdog_timeout\" must be greater than zero" + watchdogRange},
      {{"set-config", "LOCKOUT_THRESHOLD=1", "Lockout_Threshold=256"}, 1,
       "invalid value \"256\" for \"Lockout_Threshold\" parameter\nLOCKOUT_THRESHOLD takes a whole number of nodes from 0 to 255"},
      {{"set-config", "collect_problem_report_on_node_crash=maybe"}, 1,
       "invalid value \"maybe\" for \"collect_problem_report_on_node_crash\" parameter, must be either \"yes\" or "
       "\"no\""},
  };
  // A failed set-config writes only the single error line, without usage, and no run writes
  // anything to standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.code == 0 ? "" : ErrorLine(c.err));
  }
  // The end record holds the last successful values: RESOURCE_SYNC_PERIOD is 7, from the later of
  // its two spellings, and the two parameters never set successfully keep the values get-config
  // prints when nothing is stored.
  proto::GlobalConfig want;
  want.Capabilities = proto::CurrentCapabilities();
  want.LockoutThreshold = 4;
  want.SoftLockoutPeriod = 15;
  want.WatchdogTimeout = 30;
  want.ResourceSyncPeriod = 7;
  want.ProblemReportServerURL = "https://x/y=1,z";
  want.CollectProblemReportOnNodeCrash = true;
  want.ProblemReportLocalStoreSizeLimit = 2048;
  EXPECT_EQ(Stored(), want);
}

// Both usage errors end with code 4 and the usage. The missing argument is caught by the minimum
// argument count; the name without '=' is caught in PreRun, even after a valid A=1.
TEST_F(ConfigTest, SetConfigUsageErrors) {
  const Outcome none = Run({"set-config"});
  EXPECT_EQ(none.code, 4);
  EXPECT_THAT(none.err, StartsWith(ErrorLine("requires at least 1 arg(s), only received 0") +
                                   "Usage:\n  quorix set-config key=value [key=value...] [flags]\n"));
  const Outcome noEq = Run({"set-config", "A=1", "WATCHDOG_TIMEOUT"});
  EXPECT_EQ(noEq.code, 4);
  EXPECT_THAT(noEq.err, StartsWith(ErrorLine("invalid command line syntax for a config parameter \"WATCHDOG_TIMEOUT\"") +
                                   "Usage:\n"));
  // No connection is opened for either usage error, because both fail before Run.
  EXPECT_EQ(store.made, 0);  // no connection was made
}

// With nodes that carry only "basic", RESOURCE_SYNC_PERIOD=0 is stored but 5 is refused with code
// 2; the record written by the first run holds no value for the parameter, although 0 was given.
TEST_F(ConfigTest, ClusterCapabilitiesAndRecordsOfANewerTool) {
  store.SetState(Cluster({"basic"}));
  EXPECT_EQ(Run({"set-config", "RESOURCE_SYNC_PERIOD=0"}).code, 0);
  const Outcome sync = Run({"set-config", "RESOURCE_SYNC_PERIOD=5"});
  EXPECT_EQ(sync.code, 2);
  EXPECT_EQ(sync.err, ErrorLine("global config capabilities are not sufficient to store RESOURCE_SYNC_PERIOD"));
  EXPECT_EQ(Stored().ResourceSyncPeriod, std::nullopt);

  // A record carrying a capability the tool does not know makes both get-config and set-config
  // fail with code 2, and the stored record stays byte for byte the same.
  proto::GlobalConfig newer;
  newer.Capabilities = proto::Capabilities{"basic", "gc:future"};
  newer.LockoutThreshold = 2;
  PutStored(newer);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"get-config"},
                                               std::vector<std::string>{"set-config", "LOCKOUT_THRESHOLD=3"}}) {
    const Outcome r = Run(args);
    EXPECT_EQ(r.code, 2) << r;
    EXPECT_EQ(r.err, ErrorLine("global config has unsupported capabilities"));
  }
  EXPECT_EQ(Stored(), newer);
}

// Before the first join the cluster can keep only the basic parameters: the refusal of the others
// says what to do, as a general failure (the store itself answered nothing wrong).
TEST_F(ConfigTest, SetConfigBeforeTheFirstJoin) {
  // Deleting the state key leaves the cluster with no nodes. The URL, even when empty, and
  // RESOURCE_SYNC_PERIOD are then refused with code 1, and no record is created. WATCHDOG_TIMEOUT
  // is still accepted.
  ASSERT_FALSE(store.fake->Delete(base::Context(), kvclient::StateKey));
  for (const char* arg : {"PROBLEM_REPORT_SERVER_URL=", "RESOURCE_SYNC_PERIOD=5"}) {
    const Outcome r = Run({"set-config", arg});
    EXPECT_EQ(r.code, 1) << r;
    // The parameter's name is the argument up to its '='.
    const std::string name(arg, std::string_view(arg).find('='));
    EXPECT_EQ(r.err, ErrorLine("cannot store " + name + " while the cluster has no nodes: a node must join first"));
  }
  EXPECT_TRUE(store.fake->Get(base::Context(), kvclient::ConfigKey)->Kvs.empty());
  EXPECT_EQ(Run({"set-config", "WATCHDOG_TIMEOUT=30"}).code, 0);
}

// Only the values given are checked against what the cluster can carry: stored values the
// operator did not give are kept as they are, also after the last node left (or beside nodes too
// old to carry them), and a value given still is refused.
TEST_F(ConfigTest, SetConfigChecksOnlyTheValuesGiven) {
  proto::GlobalConfig stored;
  stored.Capabilities = proto::CurrentCapabilities();
  stored.LockoutThreshold = 2;
  stored.SoftLockoutPeriod = 60;
  stored.WatchdogTimeout = 10;
  stored.ResourceSyncPeriod = 300;
  stored.ProblemReportServerURL = "";
  stored.CollectProblemReportOnNodeCrash = true;
  stored.ProblemReportLocalStoreSizeLimit = 2048;
  struct Case {
    const char* name;
    std::function<void()> setup;
    proto::Capabilities written;  // those shared with the cluster, and those of the values kept
    int refusedCode;
    std::string refused;
  };
  const Case cases[] = {
      {"no nodes", [this] { ASSERT_FALSE(store.fake->Delete(base::Context(), kvclient::StateKey)); },
       {"basic", "gc:rsp", "pr"}, 1,
       "cannot store PROBLEM_REPORT_SERVER_URL while the cluster has no nodes: a node must join first"},
      {"nodes without the capabilities", [this] { store.SetState(Cluster({"basic", "ob:nsag", "ob:nst"})); },
       proto::CurrentCapabilities(), 2,
       "global config capabilities are not sufficient to store PROBLEM_REPORT_SERVER_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cluster state is changed before the record is put, so each case starts from the same
    // stored values under different nodes.
    c.setup();
    PutStored(stored);
    const Outcome r = Run({"set-config", "LOCKOUT_THRESHOLD=3"});
    EXPECT_EQ(r.code, 0) << r;
    // The whole record is compared, so a stored value the command did not take would show here;
    // the other values must survive a LOCKOUT_THRESHOLD write and the refused URL write.
    proto::GlobalConfig want = stored;
    want.Capabilities = c.written;
    want.LockoutThreshold = 3;
    EXPECT_EQ(Stored(), want);
    const Outcome given = Run({"set-config", "PROBLEM_REPORT_SERVER_URL=https://r.example/quorix"});
    EXPECT_EQ(given.code, c.refusedCode) << given;
    EXPECT_EQ(given.err, ErrorLine(c.refused));
    EXPECT_EQ(Stored(), want);
  }
}

// A get of the config key that the store refuses makes get-config end with code 2 and the store's
// message, and the failure is also logged.
TEST_F(ConfigTest, StoreFailuresEndWithTheirCodes) {
  store.hooks->get = [](int, std::string_view key) {
    return key == kvclient::ConfigKey ? keyvalue::NewError(base::NewError("read refused"), false) : base::Error();
  };
  const Outcome r = Run({"get-config"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, ErrorLine("read refused"));
  EXPECT_THAT(logs->str(), HasSubstr("failed to get global config"));
}

// get-config-local reads the local configuration file directly, with no store connection. It
// prints only the cluster name and the daemon log level, and tool_log_level is ignored.
TEST_F(ConfigTest, GetConfigLocal) {
  dir.Write("quorix.json", R"({"backend":{"fendrake_kv":{"cluster_name":"c7"}},"daemon_log_level":"WARN",
                             "tool_log_level":"error"})");
  for (const char* name : {"get-config-local", "get-local-config"}) {
    const Outcome r = Run({name});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, "CLUSTER_NAME=c7\nLOG_LEVEL=WARN\n");
  }
  dir.Write("quorix.json", R"({"backend":{}})");
  // A backend without a cluster and a missing daemon log level both print as empty values.
  EXPECT_EQ(Run({"get-config-local"}).out, "CLUSTER_NAME=\nLOG_LEVEL=\n");

  // A file that is not valid JSON, or no file at all, ends with code 1 and the file's path in the
  // error.
  dir.Write("quorix.json", "{");
  const Outcome bad = Run({"get-config-local"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: failed to parse config from \"" + configPath + "\": "));
  std::filesystem::remove(configPath);
  const Outcome missing = Run({"get-config-local"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, ErrorLine("failed to load config from \"" + configPath + "\": open " + configPath +
                                   ": no such file or directory"));
  EXPECT_EQ(store.made, 0);
}

}  // namespace
}  // namespace quorix::compat::testing
