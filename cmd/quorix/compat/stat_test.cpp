/*
 * Runs the whole tool through tool::Main against a seeded in-memory store and checks the stat
 * command's texts and exit codes. It covers the text, JSON and XML forms, the help, a conflicting
 * pair of format flags, and a store where the local node is not registered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorix/entry.h"
#include "pkg/base/temp_dir.h"
#include "pkg/quorix/commandline/stat/fixture_test.h"

namespace quorix::compat {
namespace {

using ::testing::HasSubstr;
namespace st = commandline::stat::testing;

// The usage that follows the long help and any parameter error. The full help is kStatHelpHead
// followed by this text.
constexpr char kStatUsage[] =
    "Usage:\n"
    "  quorix stat [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --cluster string           the name of the cluster to operate on\n"
    "  -h, --help                     help for stat\n"
    "  -j, --json                     print data in JSON format\n"
    "      --kvstore-timeout uint32   initial key-value store connection timeout; possible values are: 0 - "
    "infinite timeout, >0 - timeout in seconds (default 30)\n"
    "\n"
    "Global Flags:\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n";

constexpr char kStatHelpHead[] =
    "Show cluster statistics.\n"
    "\n"
    "Node marked with an asterisk ('*') is the local node.\n"
    "Node marked with 'M' runs the master instance of quorix-monitor.\n"
    "Node that has roles marked with '!' is ignored as a destination for resource relocation.\n"
    "\n"
    "The node status field can have one of the following values:\n"
    "\n"
    "    Active: The fendrake filesystem is mounted on the node and the mount point is healthy.\n"
    "    Inactive: The fendrake filesystem is not mounted on the node.\n"
    "    Pending: The node has crashed and its resources are being relocated to other nodes in the HA cluster.\n"
    "    Suspended: The node membership in the HA cluster has been suspended.\n"
    "\n"
    "Resources marked with 'B' are broken.\n"
    "Resources marked with 'T' are in transit from a failed node to another node in the HA cluster.\n"
    "\n";

// The tool against the fixture cluster in an in-memory store.
struct StatCommandTest : ::testing::Test {
  // Holds the local configuration file, which names the cluster c1.
  base::testing::TempDir dir;
  // The fake store that every run's client wraps, so a change made between runs is seen by the
  // next run.
  std::shared_ptr<keyvalue::fake::Client> store = keyvalue::fake::NewClient();
  cli::StringWriter out, err;

  StatCommandTest() {
    st::Seed(*store);
    dir.Write("quorix.json", R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}}})");
  }
  // Main changes the process-wide logger, so its level, hooks and output are put back for the next
  // test.
  ~StatCommandTest() override {
    logging::Logger& l = logging::Logger::Get();
    l.ClearHooks();
    l.SetLevel(logging::Level::Info);
    l.SetOutput(std::make_shared<logging::FdSink>(2));
  }
  int Run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    tool::Options o;
    // No variable is ever set, so Main builds the version 1 tree.
    o.getenv = [](const std::string&) { return std::nullopt; };
    o.out = &out;
    o.err = &err;
    // A path with nothing there, so the syslog hook fails to connect; that failure is only logged
    // as a warning.
    o.log.SyslogPath = dir.path() + "/no-syslog";
    o.runner.ConfigPath = dir.path() + "/quorix.json";
    o.runner.NewClient = [this](const base::Context&, const keyvalue::config::Backend&)
        -> base::Result<std::shared_ptr<keyvalue::Interface>> { return std::make_shared<st::Client>(store); };
    return tool::Main(args, o);
  }
};

TEST_F(StatCommandTest, FormsFlagsAndExitCodes) {
  EXPECT_EQ(Run({"stat"}), 0);
  EXPECT_THAT(out.str(), ::testing::StartsWith(" Cluster 'c1'\n Nodes: 4\n"));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(Run({"stat", "-j"}), 0);
  EXPECT_THAT(out.str(), ::testing::StartsWith(R"({"name":"c1","status":{"nodes":{)"));
  EXPECT_EQ(Run({"stat", "--xml"}), 0);
  EXPECT_THAT(out.str(), ::testing::StartsWith("<?xml version=\"1.0\"?>\n<cluster>\n"));

  EXPECT_EQ(Run({"stat", "-h"}), 0);
  EXPECT_EQ(out.str(), std::string(kStatHelpHead) + kStatUsage);
  // Two output formats together fail validation in the pre-run: exit code 4, nothing on standard
  // output, and the usage after the error line.
  EXPECT_EQ(Run({"stat", "-X", "-j"}), 4);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), std::string("Error: only a single output format may be selected\n") + kStatUsage);

  // After this node entry is changed, the command no longer finds the local node in the cluster
  // and ends with the tool error's own code, 5, without usage.
  store->SetNode("00000000000000aa", "10.0.0.10");
  EXPECT_EQ(Run({"stat"}), 5);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Error: This node is not registered in cluster \"c1\"\n");
}

}  // namespace
}  // namespace quorix::compat
