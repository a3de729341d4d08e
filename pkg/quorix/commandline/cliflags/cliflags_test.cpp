/*
 * Tests the shared flag groups by installing all of them on one flag set, parsing argument lists,
 * and then checking several things: the defaults, the parsed values, the ErrParam refusals of
 * Validate, the help table and the completion function each flag names. The last test builds a
 * small command tree and generates its bash completion script. It runs that script in bash against
 * a stub "quorix" that prints a fixed stat JSON, and compares the words offered. The stub's data
 * includes an address holding shell syntax, and the test checks that the shell never runs it.
 */
#include "pkg/quorix/commandline/cliflags/cliflags.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cli/command.h"
#include "pkg/cli/run_bash.h"
#include "pkg/quorix/commandline/bashcomp/bashcomp.h"
#include "pkg/quorix/commandline/clierror/clierror.h"

namespace quorix::commandline::cliflags {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fails unless err is a clierror::Error with code ErrParam and exactly this text. The ASSERTs
// return only from this helper, so the calling test goes on after a failure here.
void expectParamError(const base::Error& err, const std::string& text) {
  ASSERT_TRUE(err);
  const auto* e = err.As<clierror::Error>();
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code(), clierror::ErrParam);
  EXPECT_EQ(e->text(), text);
}

// Parses the arguments into the groups installed on one flag set, then validates them.
struct Groups {
  // Install binds fs to these fields, so a Groups must stay in place for as long as fs is used.
  GlobalFlags global;
  RequestFlags request;
  NodeAddressFlags address;
  OutputFlags output;
  ColorFlags color;
  cli::FlagSet fs;

  // All groups go on the same fs, so one Parse sees every flag and the help test prints them in
  // one table. That table is sorted by long name, not by this install order.
  Groups() {
    global.Install(fs);
    request.Install(fs);
    address.Install(fs);
    output.Install(fs);
    color.Install(fs);
  }
  // Only the parser's error counts; the positional arguments left over in r are dropped.
  base::Error Parse(std::vector<std::string> args) {
    base::Result<std::vector<std::string>> r = cli::ParseFlags({&fs}, args);
    return r ? base::Error() : r.error();
  }
  // Returns the first failure in the order request, address, output, color; GlobalFlags has no
  // Validate. All four Validate calls run before the loop, because the initializer list is built
  // first.
  base::Error Validate() const {
    for (const base::Error& e : {request.Validate(), address.Validate(), output.Validate(), color.Validate()}) {
      if (e) return e;
    }
    return {};
  }
};

TEST(CliflagsTest, DefaultsAndParsedValues) {
  Groups g;
  EXPECT_EQ(g.global.Verbose, 2u);
  EXPECT_FALSE(g.global.Quiet);
  EXPECT_EQ(g.request.MasterTimeout, 30);
  EXPECT_EQ(g.request.Kvstore.Timeout, 30u);
  EXPECT_EQ(g.color.When, "auto");
  EXPECT_FALSE(g.address.NodeIP);
  // -v9 takes the value attached to the short flag, and "-1" after --master-timeout is read as its
  // value. Both -1 and --kvstore-timeout 0 are the lowest values Validate accepts.
  ASSERT_FALSE(g.Parse({"-q", "-v9", "-c", "c1", "--kvstore-timeout", "0", "--master-timeout", "-1", "-n",
                        "10.0.0.5", "-X", "--color=never"}));
  EXPECT_TRUE(g.global.Quiet);
  EXPECT_EQ(g.global.Verbose, 9u);
  EXPECT_EQ(g.request.Kvstore.ClusterName, "c1");
  EXPECT_EQ(g.request.Kvstore.Timeout, 0u);
  EXPECT_EQ(g.request.MasterTimeout, -1);
  EXPECT_EQ(g.address.NodeIP->String(), "10.0.0.5");
  EXPECT_TRUE(g.output.XML);
  EXPECT_EQ(g.color.When, "never");
  // -X alone passes OutputFlags' check; only -X together with -j is refused.
  EXPECT_FALSE(g.Validate());
  // An empty --node-id names no node: the parser refuses it (also next to --node-ip).
  Groups empty;
  // The error names -N, not the one-of rule, so the empty id is refused by Parse itself rather
  // than by Validate seeing both flags.
  const base::Error refused = empty.Parse({"-N", "", "-n", "10.0.0.5"});
  EXPECT_EQ(refused.text(), "invalid argument \"\" for \"-N, --node-id\" flag: a node id must not be empty");
}

// Each argument list parses without error and fails only in Validate, with exactly the ErrParam
// text given.
TEST(CliflagsTest, ValidationRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"--master-timeout", "-2"}, "invalid value for --master-timeout: -2"},
           {{"-N", "abc", "-n", "::1"}, "only one of --node-id or --node-ip flags could be specified at the same time"},
           {{"-X", "-j"}, "only a single output format may be selected"},
           {{"--color", "AUTO"}, "invalid --color value \"AUTO\"; possible values are: [auto never always]"},
           {{"--color", ""}, "invalid --color value \"\"; possible values are: [auto never always]"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Groups g;
    ASSERT_FALSE(g.Parse(c.args));
    expectParamError(g.Validate(), c.error);
  }
}

TEST(CliflagsTest, HelpOfTheGroups) {
  Groups g;
  // Expects "--color" to list its three values and every flag with a default other than zero or
  // empty to show it; -X is absent because it is hidden.
  EXPECT_EQ(cli::FlagUsages(g.fs.All()),
            "  -c, --cluster string           the name of the cluster to operate on\n"
            "      --color string             set colored output behavior, possible values are: [auto never always] (default \"auto\")\n"
            "  -j, --json                     print data in JSON format\n"
            "      --kvstore-timeout uint32   initial key-value store connection timeout; possible values are: 0 - infinite timeout, >0 - timeout in seconds (default 30)\n"
            "      --master-timeout int32     timeout to wait for a response from the master instance of quorix; possible values are: -1 - do not wait for response, 0 - infinite timeout, >0 - timeout in seconds (default 30)\n"
            "  -N, --node-id string           perform action for the node with the specified identifier\n"
            "  -n, --node-ip ip               perform action for the node with the specified IP address\n"
            "  -q, --quiet                    disable printing of messages to the console\n"
            "  -v, --verbose uint             set the output verbosity (default 2)\n");
  // Each flag that takes a node, cluster or fixed value names the bash function that completes it.
  EXPECT_EQ(g.fs.Lookup("cluster")->Completion, "__quorix_get_cluster_names");
  EXPECT_EQ(g.fs.Lookup("node-id")->Completion, "__quorix_get_node_ids");
  EXPECT_EQ(g.fs.Lookup("node-ip")->Completion, "__quorix_get_node_ips");
  EXPECT_EQ(g.fs.Lookup("color")->Completion, "__quorix_get_color_when");
}

// bashcomp::Func returns the registry's script text; each function must appear there defined as
// name(), a brace and a tab.
TEST(CliflagsTest, RegistryHoldsTheFourFunctions) {
  const std::string f = bashcomp::Func();
  for (const char* name : {"__quorix_get_cluster_names", "__quorix_get_color_when", "__quorix_get_node_ids",
                           "__quorix_get_node_ips"}) {
    EXPECT_THAT(f, HasSubstr(std::string(name) + "()\n{\n\t")) << name;
  }
  // Store data never goes through compgen's word list, which the shell expands.
  EXPECT_THAT(f, Not(HasSubstr("compgen")));
}

// What the stub "quorix stat -j" prints: one address that would run a command if the shell
// expanded it.
constexpr char kStat[] = R"json({"name":"c1","status":{"nodes":{
  "0123456789abcdef":{"address":"10.0.0.1","status":"Active"},
  "00000000000000ff":{"address":"$(touch @DIR@/PWNED)","status":"Active"},
  "0000000000000abc":{"status":"Inactive"}}},"master_node":"","current_node":"0123456789abcdef"}
)json";

TEST(CliflagsTest, CompletionOfNodeIdsAddressesAndColorsFromBash) {
  cli::Command root;
  root.Use = "quorix";
  GlobalFlags global;
  // The global flags go on the root's persistent set, so -v and -q reach leave and view as well.
  global.Install(root.PersistentFlags());
  // The registry's functions become part of the generated script, so the names in the flags'
  // Completion fields resolve when bash runs it.
  root.BashCompletionFunction = bashcomp::Func();
  auto leave = std::make_unique<cli::Command>();
  leave->Use = "leave";
  leave->Run = [](cli::Command&, const std::vector<std::string>&) -> base::Error { return {}; };
  NodeAddressFlags address;
  address.Install(leave->Flags());
  auto view = std::make_unique<cli::Command>();
  view->Use = "view";
  view->Run = leave->Run;
  ColorFlags color;
  color.Install(view->Flags());
  root.AddCommand(std::move(leave));
  root.AddCommand(std::move(view));

  base::testing::TempDir dir;
  std::string stat = kStat;
  // Replaces the 5 characters of "@DIR@", so the address in the data names a file inside the temp
  // dir that the test checks at the end.
  stat.replace(stat.find("@DIR@"), 5, dir.path());
  dir.Write("stat.json", stat);
  // The stub prints stat.json only for exactly "stat -j" and only while no file "down" exists;
  // otherwise it fails, which the last case uses.
  dir.WriteExecutable("quorix",
                      "#!/bin/bash\n"
                      "[ \"$*\" = 'stat -j' ] && [ ! -e '" + dir.path() + "/down' ] || { echo failed >&2; exit 1; }\n"
                      "cat '" + dir.path() + "/stat.json'\n");

  cli::testing::BashResult r = cli::testing::RunCompletion(dir, "quorix", cli::GenBashCompletion(root), R"sh(
t quorix leave -N ''
t quorix leave --node-id 01
t quorix leave -n ''
t quorix leave --node-ip '$'
t quorix view --color a
t quorix view --color ''
touch down
t quorix leave -N ''
)sh");
  EXPECT_EQ(r.status, 0) << r.out;
  // Worked through: -N '' offers all three ids sorted, including the inactive one with no address.
  // "01" keeps only the id starting with it. -n '' offers both addresses, the second escaped so it
  // stays literal, and '$' keeps only that one. "a" gives auto and always. Once "down" exists, the
  // stub fails and nothing is offered.
  EXPECT_EQ(r.out,
            "00000000000000ff|0000000000000abc|0123456789abcdef|\n"
            "0123456789abcdef|\n"
            "10.0.0.1|\\$\\(touch\\ " + dir.path() + "/PWNED\\)|\n"
            "\\$\\(touch\\ " + dir.path() + "/PWNED\\)|\n"
            "auto|always|\n"
            "auto|never|always|\n"
            "|\n");
  // access returns 0 when the file exists, which would mean the address text was executed.
  EXPECT_NE(::access((dir.path() + "/PWNED").c_str(), F_OK), 0) << "store data was run by the shell";
}

}  // namespace
}  // namespace quorix::commandline::cliflags
