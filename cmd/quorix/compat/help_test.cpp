// Help texts of the cluster commands.
#include <gtest/gtest.h>

#include "cmd/quorix/compat/tool_test.h"

namespace quorix::compat::testing {
namespace {

// The persistent flags from the root, printed after each command's own flags block.
constexpr char kGlobalFlags[] =
    "\n"
    "Global Flags:\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n";

// The kvstore flags fill the flags block in name order, around -h: cluster, help, then
// kvstore-timeout. Each block aligns its help texts to its own longest flag, so get-config-local
// aligns to -h alone.
constexpr char kKvstoreFlags[] =
    "  -c, --cluster string           the name of the cluster to operate on\n";
constexpr char kKvstoreTimeout[] =
    "      --kvstore-timeout uint32   initial key-value store connection timeout; possible values are: 0 - infinite "
    "timeout, >0 - timeout in seconds (default 30)\n";
// This flag is printed only for commands that wait for the master instance, such as del here, and
// not for set-config.
constexpr char kMasterTimeout[] =
    "      --master-timeout int32     timeout to wait for a response from the master instance of quorix; possible "
    "values are: -1 - do not wait for response, 0 - infinite timeout, >0 - timeout in seconds (default 30)\n";

// For each command, --help exits with 0 and prints the full text, from the short description
// through the global flags, to standard output.
TEST_F(ToolFixture, HelpTexts) {
  struct Case {
    std::string command;
    std::string help;
  };
  const Case cases[] = {
      {"set-config",
       std::string("Set global configuration data from command line\n"
                   "\n"
                   "Usage:\n"
                   "  quorix set-config key=value [key=value...] [flags]\n"
                   "\n"
                   "Examples:\n"
                   "  # Set the watchdog timeout to 30 seconds and the lockout threshold to 2\n"
                   "  quorix set-config WATCHDOG_TIMEOUT=30 LOCKOUT_THRESHOLD=2\n"
                   "\n"
                   "Flags:\n") +
           kKvstoreFlags + "  -h, --help                     help for set-config\n" + kKvstoreTimeout + kGlobalFlags},
      {"del",
       std::string("Delete the resource by its name\n"
                   "\n"
                   "Usage:\n"
                   "  quorix del <type-name> [flags]\n"
                   "\n"
                   "Examples:\n"
                   "  # This will delete NFS resource with name \"share1\".\n"
                   "  # Resource data, located on fendrake at resource path, will be left intact.\n"
                   "\n"
                   "  quorix del nfs-share1\n"
                   "\n"
                   "Flags:\n") +
           kKvstoreFlags + "  -h, --help                     help for del\n" + kKvstoreTimeout + kMasterTimeout +
           kGlobalFlags},
      {"get-config-local",
       std::string("Get local configuration\n"
                   "\n"
                   "Usage:\n"
                   "  quorix get-config-local [flags]\n"
                   "\n"
                   "Aliases:\n"
                   "  get-config-local, get-local-config\n"
                   "\n"
                   "Flags:\n"
                   "  -h, --help   help for get-config-local\n") +
           kGlobalFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome r = Run({c.command, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.help);
  }
}

}  // namespace
}  // namespace quorix::compat::testing
