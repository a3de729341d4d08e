/*
 * Tests the tool's entry end to end. Each test runs Main with a fake environment, collecting
 * writers, and a log sink that writes into the same standard error, then compares exit codes and
 * texts exactly. They cover the choice of tree by QUORIX_CLI_VERSION, when usage follows an error,
 * when logging starts, command failures, cluster names checked by the real storage backend, and
 * the bash completion script. They also cover the argument limits of every command of both trees,
 * the log viewer, hidden commands and unhideAll.
 */
#include "cmd/quorix/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <fmt/core.h>

#include "cmd/quorix/compat/compat.h"
#include "cmd/quorix/v2/v2.h"
#include "pkg/base/strings.h"
#include "pkg/cli/run_bash.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "platform/fendrake/test_support.h"

namespace quorix::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The v1 root's full help: the short text, a blank line, then the usage. kvtool is not listed, as
// it is hidden until QUORIX_CLI_SHOW_HIDDEN is set.
constexpr char kRootHelp[] =
    "The command-line tool for managing and monitoring the high availability cluster\n"
    "\n"
    "Usage:\n"
    "  quorix [command]\n"
    "\n"
    "Available Commands:\n"
    "  cleanup-broken       Clean up all broken resources in the cluster\n"
    "  gen-completion       Generate bash completion scripts and print them to the standard output\n"
    "  get-config           Get global configuration\n"
    "  get-config-local     Get local configuration\n"
    "  get-roles            Show the list of roles set for the local node\n"
    "  help                 Help about any command\n"
    "  join                 Enable high availability support for the local node\n"
    "  leave                Disable high availability support for the specified node\n"
    "  list-supported-roles Show the list of all roles supported by the local node\n"
    "  log                  Log related tools\n"
    "  resume               Resume node membership in the HA cluster\n"
    "  set-config           Set global configuration data from command line\n"
    "  set-roles            Set the list of roles for the local node\n"
    "  stat                 Show cluster statistics\n"
    "  suspend              Temporary suspend node membership in the HA cluster\n"
    "  top                  Show dynamic real-time cluster statistics\n"
    "  version              Show program version\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for quorix\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n"
    "\n"
    "Use \"quorix [command] --help\" for more information about a command.\n";

// kRootHelp without its first two lines, as printed after a parameter error at the root, such as a
// bad -v value.
constexpr char kRootUsage[] =
    "Usage:\n"
    "  quorix [command]\n"
    "\n"
    "Available Commands:\n"
    "  cleanup-broken       Clean up all broken resources in the cluster\n"
    "  gen-completion       Generate bash completion scripts and print them to the standard output\n"
    "  get-config           Get global configuration\n"
    "  get-config-local     Get local configuration\n"
    "  get-roles            Show the list of roles set for the local node\n"
    "  help                 Help about any command\n"
    "  join                 Enable high availability support for the local node\n"
    "  leave                Disable high availability support for the specified node\n"
    "  list-supported-roles Show the list of all roles supported by the local node\n"
    "  log                  Log related tools\n"
    "  resume               Resume node membership in the HA cluster\n"
    "  set-config           Set global configuration data from command line\n"
    "  set-roles            Set the list of roles for the local node\n"
    "  stat                 Show cluster statistics\n"
    "  suspend              Temporary suspend node membership in the HA cluster\n"
    "  top                  Show dynamic real-time cluster statistics\n"
    "  version              Show program version\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for quorix\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n"
    "\n"
    "Use \"quorix [command] --help\" for more information about a command.\n";

// The usage after a parameter error of version; its global flags come from the root's persistent
// flags.
constexpr char kVersionUsage[] =
    "Usage:\n"
    "  quorix version [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for version\n"
    "\n"
    "Global Flags:\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n";

// Help of gen-completion, the same whether asked by -h or by help gen-completion.
constexpr char kGenCompletionHelp[] =
    "Generate bash completion scripts and print them to the standard output\n"
    "\n"
    "Usage:\n"
    "  quorix gen-completion [flags]\n"
    "\n"
    "Examples:\n"
    "  # Load the completion of quorix into the running bash shell\n"
    "  source <(quorix gen-completion)\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for gen-completion\n"
    "\n"
    "Global Flags:\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n";

// The v2 root has no commands, so its usage lists only flags.
constexpr char kV2Usage[] =
    "Usage:\n"
    "  quorix [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for quorix\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n";

// Log lines go to the same place as the parser's texts, as both do to standard error.
class ErrSink : public logging::Sink {
 public:
  explicit ErrSink(cli::StringWriter& w) : w_(w) {}
  // Write errors are dropped, and log lines land in err interleaved with the parser's text in the
  // order written.
  void Write(std::string_view line) override { (void)w_.Write(line); }

 private:
  // The logger keeps this sink after Main returns; the fixture's destructor replaces it before err
  // goes away.
  cli::StringWriter& w_;
};

// A standard output whose every write fails, to reach a command's own failure path.
class FailingWriter : public cli::Writer {
 public:
  base::Error Write(std::string_view) override { return base::NewError("write /dev/stdout: broken pipe"); }
};

// Runs Main with an environment taken only from env, writers that collect the output, log lines
// sent to err, and no configuration file or scripts of the machine.
struct EntryFixture : ::testing::Test {
  base::testing::TempDir dir;
  cli::StringWriter out, err;
  // The only variables Main sees; each test sets or clears them itself.
  std::map<std::string, std::string> env;
  commandline::ClientFactory newClient;  // the client factory when empty

  // Puts the process-wide logger back to its defaults, as Main and the root's pre-run change it.
  ~EntryFixture() override {
    logging::Logger& l = logging::Logger::Get();
    l.ClearHooks();
    l.SetLevel(logging::Level::Info);
    l.SetOutput(std::make_shared<logging::FdSink>(2));
  }
  // Clears both writers first, so out and err hold only this run's text; stdoutWriter replaces out
  // when given.
  int Run(std::vector<std::string> args, cli::Writer* stdoutWriter = nullptr) {
    out.clear();
    err.clear();
    Options o;
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.out = stdoutWriter != nullptr ? stdoutWriter : &out;
    o.err = &err;
    o.log.SyslogPath = dir.path() + "/no-syslog";
    // Log lines share err with the parser's text, so a test can check both and their order.
    o.log.Stderr = std::make_shared<ErrSink>(err);
    // Nothing of the machine: no local configuration file, no scripts.
    o.runner.ConfigPath = dir.path() + "/no-quorix.json";
    // The member is passed as is; ClusterNameWithoutAReadableClusterFileSaysWhy sets it before
    // running.
    o.runner.NewClient = newClient;
    o.scriptsDir = dir.path() + "/no-scripts";
    return Main(args, o);
  }
};

// Each case sets or unsets QUORIX_CLI_VERSION, runs Main and compares the exit code and both
// writers exactly. The cases cover help, version, parser errors, the refused versions and the v2
// tree.
TEST_F(EntryFixture, TextsAndExitCodes) {
  struct Case {
    std::optional<std::string> version;  // QUORIX_CLI_VERSION
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string unknownFlag = "Error: unknown flag: --bogus\n";
  const std::vector<Case> cases = {
      {std::nullopt, {}, 0, kRootHelp, ""},
      {"", {"--help"}, 0, kRootHelp, ""},
      {"V1", {"help"}, 0, kRootHelp, ""},
      {std::nullopt, {"version"}, 0, "version: 1.2.17\n", ""},
      // An argument that a command does not take is refused, even with -q (before the pre-run).
      {std::nullopt, {"-q", "version", "extra"}, 4, "", "Error: accepts 0 arg(s), received 1\n" + std::string(kVersionUsage)},
      {std::nullopt, {"gen-completion", "-h"}, 0, kGenCompletionHelp, ""},
      {std::nullopt, {"help", "gen-completion"}, 0, kGenCompletionHelp, ""},
      {std::nullopt, {"bogus"}, 4, "", "Error: unknown command \"bogus\" for \"quorix\"\nRun 'quorix --help' for usage.\n"},
      // Help of a command that does not exist fails as the command would.
      {std::nullopt, {"help", "bogus"}, 4, "",
       "Error: unknown command \"bogus\" for \"quorix\"\nRun 'quorix --help' for usage.\n"},
      {std::nullopt, {"help", "versoin"}, 4, "",
       "Error: unknown command \"versoin\" for \"quorix\"\n\nDid you mean this?\n\tversion\n\nRun 'quorix --help' for "
       "usage.\n"},
      {std::nullopt,
       {"-v", "3", "versoin"},
       4,
       "",
       "Error: unknown command \"versoin\" for \"quorix\"\n\nDid you mean this?\n\tversion\n\nRun 'quorix --help' for usage.\n"},
      {std::nullopt, {"version", "--bogus"}, 4, "", unknownFlag + kVersionUsage},
      // Errors before the pre-run are printed even with -q.
      {std::nullopt, {"-q", "version", "--bogus"}, 4, "", unknownFlag + kVersionUsage},
      {std::nullopt,
       {"-v", "x"},
       4,
       "",
       std::string("Error: invalid argument \"x\" for \"-v, --verbose\" flag: a whole number from 0 to "
                   "18446744073709551615 is expected\n") +
           kRootUsage},
      {" v1", {"version"}, 4, "", "\"QUORIX_CLI_VERSION\" environment variable contains invalid quorix CLI version \" v1\""},
      {"v3", {}, 4, "", "\"QUORIX_CLI_VERSION\" environment variable contains invalid quorix CLI version \"v3\""},
      {"V2", {"anything", "-q"}, 0,
       std::string("The command-line tool for managing and monitoring clustering resources on OVK nodes (v2)\n\n") + kV2Usage,
       ""},
      {"v2", {"--bogus"}, 4, "", unknownFlag + kV2Usage},
  };
  for (const auto& c : cases) {
    // The trace names the arguments and the version, or <unset>, of a failing case.
    SCOPED_TRACE(::testing::PrintToString(c.args) + " with " + c.version.value_or("<unset>"));
    // Clearing first keeps a variable of an earlier case from leaking into the next.
    env.clear();
    if (c.version) env["QUORIX_CLI_VERSION"] = *c.version;
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// With -v 4, both the start and exit lines are logged, in that order. With -v 3, only warnings are
// logged. By default nothing is logged. The v2 help with -v 4 also logs nothing, as no pre-run
// runs before help.
TEST_F(EntryFixture, LoggingStartsWithThePreRun) {
  EXPECT_EQ(Run({"-v", "4", "version"}), 0);
  const std::string& e = err.str();
  const size_t started = e.find("level=info msg=\"started with args [-v 4 version]\"");
  const size_t exited = e.find("level=info msg=\"exited with code 0\"");
  EXPECT_NE(started, std::string::npos) << e;
  EXPECT_NE(exited, std::string::npos) << e;
  EXPECT_LT(started, exited);
  // The missing system log is a warning.
  EXPECT_THAT(e, HasSubstr("level=warning msg=\"cannot add a syslog hook for logger: dial unixgram " + dir.path() +
                           "/no-syslog: no such file or directory\""));

  EXPECT_EQ(Run({"-v", "3", "version"}), 0);
  EXPECT_THAT(err.str(), HasSubstr("level=warning"));
  EXPECT_EQ(err.str().find("level=info"), std::string::npos);

  EXPECT_EQ(Run({"version"}), 0);  // errors only by default
  EXPECT_EQ(err.str(), "");

  env["QUORIX_CLI_VERSION"] = "v2";
  EXPECT_EQ(Run({"-v", "4"}), 0);  // help, before any pre-run: nothing is logged
  EXPECT_EQ(err.str(), "");
}

// A command's own failure gives exit code 1 and the error line without usage. With -q, the root's
// pre-run silences errors, so standard error stays empty.
TEST_F(EntryFixture, FailingCommandPrintsItsErrorWithoutUsage) {
  FailingWriter broken;
  EXPECT_EQ(Run({"gen-completion"}, &broken), 1);
  EXPECT_EQ(err.str(), "Error: failed to generate bashcomp scripts: write /dev/stdout: broken pipe\n");
  EXPECT_EQ(Run({"-q", "gen-completion"}, &broken), 1);
  EXPECT_EQ(err.str(), "");
}

// A cluster name that names no file is a usage error; one whose file the storage library cannot
// read ends the command with the file and the cause in its last line.
TEST_F(EntryFixture, ClusterNameWithoutAReadableClusterFileSaysWhy) {
  namespace ft = platform::fendrake::testing;
  ft::WriteHostId(0x1a);
  // The clusters directory under the test root, given to the backend in place of the system one.
  const std::string clusters = ft::TestRoot() + "/etc/fendrake/clusters";
  // Builds the real fendrake_kv backend, so a cluster name is looked up as a file in that
  // directory.
  newClient = [clusters](const base::Context& ctx, const keyvalue::config::Backend& backend)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    keyvalue::config::FendrakeKVConfig settings = *backend.FendrakeKV;
    settings.DisableTqsLogHandler = true;  // the library's own log lines would come at any time
    keyvalue::fendrake_kv::Deps deps;
    deps.clustersDir = clusters;
    auto b = keyvalue::fendrake_kv::New(ctx, settings, deps);
    // A backend failure becomes the factory's error; the c9 case shows it ending the command with
    // code 1.
    if (!b) return base::Fail(b.error());
    return std::shared_ptr<keyvalue::Interface>(*b);
  };
  // The start of standard error for a name refused by validation: the error line, then the usage.
  const auto notAFileName = [](const std::string& name) {
    return "Error: invalid value \"" + name +
           "\" for --cluster: a cluster name is the name of a file in /etc/fendrake/clusters\nUsage:\n";
  };
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the end of standard error, or its start for a usage error
  } cases[] = {
      {{"stat", "--cluster", "c9"},
       1,
       "Error: can't initialize MDS client: -2: cluster \"c9\": open " + clusters + "/c9: no such file or directory\n"},
      {{"stat", "--cluster", "../c9"}, 4, notAFileName("../c9")},
      {{"kvtool", "get", "-c", "..", "/k"}, 4, notAFileName("..")},
      {{"join", "--cluster="}, 4, notAFileName("")},
      {{"leave", "-c", "."}, 4, notAFileName(".")},
  };
  // Code 4 is a validation failure, checked by the start of standard error; otherwise only its end
  // is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.code);
    if (c.code == 4) {
      EXPECT_THAT(err.str(), ::testing::StartsWith(c.err));
    } else {
      EXPECT_THAT(err.str(), ::testing::EndsWith(c.err));
    }
  }
}

// Generates the completion script of the v1 tree and checks that it holds the completion functions
// the commands register. It then runs the script in bash and checks the candidates for an empty
// word, a prefix, and flags after -- and after -.
TEST_F(EntryFixture, CompletionScriptOfTheTree) {
  ASSERT_EQ(Run({"gen-completion"}), 0);
  const std::string script = out.str();
  for (const char* fn : {"__quorix_get_cluster_names()", "__quorix_get_color_when()", "__quorix_get_node_ids()",
                         "__quorix_get_node_ips()"}) {
    EXPECT_THAT(script, HasSubstr(fn));
  }
  // Each t line gives one line of the expected output, with each candidate followed by |.
  cli::testing::BashResult r = cli::testing::RunCompletion(dir, "quorix", script, R"sh(
t quorix ''
t quorix ver
t quorix -v 3 version --
t quorix version -
)sh");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "cleanup-broken|gen-completion|get-config|get-config-local|get-roles|help|join|leave|list-supported-roles|log|resume|set-config|set-roles|stat|suspend|top|version|\n"
            "version|\n"
            "--help|--quiet|--verbose|\n"
            "--help|-h|--quiet|-q|--verbose|-v|\n");
}

// Every command of both trees with the positional arguments it takes; given one more, it refuses
// them as a usage error before anything runs. A command missing from the table fails the test.
TEST_F(EntryFixture, EveryCommandRefusesArgumentsItDoesNotTake) {
  // How many positional words a command takes, and the failure expected when it gets one too many.
  // None, Exact and AtMost expect the parser's count error with usage. NoneUnknownCommand expects
  // an unknown-command error without usage. HelpOnly expects the help and code 0. AtLeast, Any and
  // CommandNames are not run.
  enum Takes { None, Exact, AtMost, NoneUnknownCommand, AtLeast, Any, HelpOnly, CommandNames };
  struct Case {
    Takes takes;
    int n = 0;
  };
  // Keys are command paths without the leading "quorix "; the root is the empty path.
  const std::map<std::string, Case> v1 = {
      {"", {CommandNames}},  // the root: a word names a command (an unknown one is refused, above)
      {"add", {Exact, 1}},
      {"add-role", {Exact, 1}},
      {"cleanup-broken", {None}},
      {"del", {Exact, 1}},
      {"del-role", {Exact, 1}},
      {"disable-roles", {NoneUnknownCommand}},
      {"enable-roles", {NoneUnknownCommand}},
      {"gen-completion", {None}},
      {"get-config", {None}},
      {"get-config-local", {None}},
      {"get-roles", {None}},
      {"help", {Any}},
      {"info", {None}},
      {"join", {None}},
      {"kvtool", {HelpOnly}},
      {"kvtool del", {Any}},
      {"kvtool get", {Any}},
      {"kvtool put", {Exact, 2}},
      {"kvtool watch", {Any}},
      {"leave", {None}},
      {"list", {None}},
      {"list-supported-roles", {None}},
      {"log", {HelpOnly}},
      {"log view", {AtMost, 1}},
      {"move-from", {Exact, 2}},
      {"move-to", {Exact, 2}},
      {"rename", {Exact, 2}},
      {"resume", {None}},
      {"set", {Exact, 1}},
      {"set-config", {AtLeast, 1}},
      {"set-roles", {Exact, 1}},
      {"stat", {None}},
      {"suspend", {None}},
      {"top", {None}},
      {"version", {None}},
  };
  // The v2 root alone, which prints its help whatever follows.
  const std::map<std::string, Case> v2 = {{"", {HelpOnly}}};

  for (const auto& [version, table] : {std::pair{"v1", &v1}, std::pair{"v2", &v2}}) {
    std::unique_ptr<cli::Command> root =
        std::string(version) == "v1" ? compat::NewRootCmd({}) : v2::NewRootCmd({});
    // The help command is added so that help is part of the walk, matching the table and the
    // listed commands.
    root->AddHelpCommand();
    std::set<std::string> seen;
    // Children first, then the command itself; every command reached must be in the table.
    std::function<void(cli::Command&)> check = [&](cli::Command& cmd) {
      for (const auto& child : cmd.Commands()) check(*child);
      // sizeof "quorix" is 7, the name plus its terminating zero, the same length as "quorix "
      // with its space. So "quorix log view" gives "log view", and std::min turns the root
      // "quorix" into the empty path.
      const std::string path = cmd.CommandPath().substr(std::min(cmd.CommandPath().size(), sizeof "quorix"));
      seen.insert(path);
      SCOPED_TRACE(std::string(version) + " \"" + path + "\"");
      auto it = table->find(path);
      ASSERT_NE(it, table->end()) << "a command missing from the table";
      const Case& c = it->second;
      // These kinds have no count to exceed, so no run is made for them.
      if (c.takes == Any || c.takes == AtLeast || c.takes == CommandNames) return;
      // The command's own words, then the extras: for "kvtool put" (Exact, 2) this gives kvtool
      // put extra extra extra.
      std::vector<std::string> args = base::Split(path, " ");
      // The root has no words of its own, only the extras.
      if (path.empty()) args.clear();
      // One more than the limit for Exact and AtMost (log view, at most 1, gets two extras), and a
      // single extra otherwise.
      const int given = c.takes == Exact || c.takes == AtMost ? c.n + 1 : 1;
      for (int i = 0; i < given; ++i) args.push_back("extra");
      env.clear();
      env["QUORIX_CLI_VERSION"] = version;
      const int code = Run(args);
      switch (c.takes) {
        case None:
          EXPECT_EQ(code, 4);
          EXPECT_EQ(err.str(), "Error: accepts 0 arg(s), received 1\n" + cmd.UsageString());
          break;
        case Exact:
          EXPECT_EQ(code, 4);
          EXPECT_EQ(err.str(), fmt::format("Error: accepts {} arg(s), received {}\n", c.n, given) + cmd.UsageString());
          break;
        case AtMost:
          EXPECT_EQ(code, 4);
          EXPECT_EQ(err.str(),
                    fmt::format("Error: accepts at most {} arg(s), received {}\n", c.n, given) + cmd.UsageString());
          break;
        case NoneUnknownCommand:
          EXPECT_EQ(code, 4);
          // No usage follows, as Main skips it after a parser error that begins "unknown command".
          EXPECT_EQ(err.str(), "Error: unknown command \"extra\" for \"" + cmd.CommandPath() + "\"\n");
          break;
        case HelpOnly:  // a group, or a root without commands: its help, whatever follows
          EXPECT_EQ(code, 0);
          EXPECT_EQ(out.str(), cmd.HelpString());
          break;
        default:
          break;
      }
      // Apart from a group's help, no case writes to standard output.
      if (c.takes != HelpOnly) {
        EXPECT_EQ(out.str(), "");
      }
    };
    check(*root);
    // Every table entry must also exist in the tree, so an entry with no command fails too.
    for (const auto& [path, c] : *table) EXPECT_TRUE(seen.contains(path)) << version << " has no command " << path;
  }
}

// Usage of log view, printed after its help and after a refused --color value.
constexpr char kLogViewUsage[] =
    "Usage:\n"
    "  quorix log view [/path/to/log/file] [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all            show all fields (including auxiliary) from log records\n"
    "      --color string   set colored output behavior, possible values are: [auto never always] (default \"auto\")\n"
    "  -d, --debug          show debug log records\n"
    "  -F, --follow         output appended data as the log file grows\n"
    "  -h, --help           help for view\n"
    "  -n, --no-pager       do not start terminal pager\n"
    "  -U, --utc            print UTC timestamps\n"
    "\n"
    "Global Flags:\n"
    "  -q, --quiet          disable printing of messages to the console\n"
    "  -v, --verbose uint   set the output verbosity (default 2)\n";

// Checks the log viewer's help and its refusal of --color AUTO, since values are case sensitive. A
// missing file is a run failure. kvtool, though hidden, runs and prints its group help, and is
// listed only with QUORIX_CLI_SHOW_HIDDEN. It refuses -z with -x as a usage error.
TEST_F(EntryFixture, KeyValueToolAndLogViewer) {
  EXPECT_EQ(Run({"log", "view", "--help"}), 0);
  EXPECT_EQ(out.str(), std::string("View the contents of quorix logs.\n"
                                   "\n"
                                   "Without the arguments, the contents of quorix-monitor log file are displayed.\n"
                                   "By default, the terminal pager is started in order to display log contents.\n"
                                   "The --no-pager flag disables the terminal pager.\n"
                                   "\n"
                                   "To view debug log records, use the --debug flag.\n"
                                   "To view all fields in log entries, including auxiliary, use the --all flag.\n"
                                   "\n"
                                   "Also, gzip-compressed log files with .gz file extension can be viewed without\n"
                                   "manually decompressing them.\n"
                                   "\n") +
                           kLogViewUsage);
  EXPECT_EQ(Run({"log", "view", "--color", "AUTO", "/nonexistent/file"}), 4);
  EXPECT_EQ(err.str(), std::string("Error: invalid --color value \"AUTO\"; possible values are: [auto never always]\n") +
                           kLogViewUsage);
  // The path passes validation, so opening it fails in the run: code 1 and no usage.
  EXPECT_EQ(Run({"log", "view", "/nonexistent/file"}), 1);
  EXPECT_EQ(err.str(), "Error: failed to open log file: open /nonexistent/file: no such file or directory\n");

  // kvtool is hidden until hidden commands are shown; alone, a group prints its help.
  EXPECT_EQ(Run({"kvtool"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("\nAvailable Commands:\n"
                                   "  del         Delete keys\n"
                                   "  get         Get keys and their values\n"
                                   "  put         Create a key or set its value\n"
                                   "  watch       Watch for changes in keys\n"));
  EXPECT_EQ(Run({"help"}), 0);
  EXPECT_EQ(out.str().find("kvtool"), std::string::npos);
  // An empty value is enough, as only the variable's presence is checked.
  env["QUORIX_CLI_SHOW_HIDDEN"] = "";
  EXPECT_EQ(Run({"help"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("  kvtool               Key-value store manipulation tool\n"));
  // The error names --decode and --hex for the short forms -z and -x given here.
  EXPECT_EQ(Run({"kvtool", "get", "-z", "-x", "/k"}), 4);
  EXPECT_THAT(err.str(), ::testing::StartsWith("Error: --decode and --hex cannot be set at the same time\nUsage:\n"
                                               "  quorix kvtool get <key[ key...]|--prefix <string>|--all> [flags]\n"));
}

// Builds a root with a hidden persistent flag, a hidden child with a hidden flag, and a hidden
// grandchild with a hidden flag. One unhideAll call must clear all five marks, and the child must
// then appear in the root's usage.
TEST(UnhideAllTest, CommandsAndFlagsAtEveryLevel) {
  cli::Command root;
  root.Use = "quorix";
  bool a = false, b = false, c = false;
  root.PersistentFlags().BoolVar(&a, "a", 0, false, "");
  root.PersistentFlags().MarkHidden("a");
  auto child = std::make_unique<cli::Command>();
  child->Use = "child";
  child->Hidden = true;
  child->Flags().BoolVar(&b, "b", 0, false, "");
  child->Flags().MarkHidden("b");
  auto grandchild = std::make_unique<cli::Command>();
  grandchild->Use = "grandchild";
  grandchild->Hidden = true;
  grandchild->Flags().BoolVar(&c, "c", 0, false, "");
  grandchild->Flags().MarkHidden("c");
  // AddCommand takes the command and returns a pointer to it, kept for the checks; the grandchild
  // is added before the child is moved into the root.
  cli::Command* g = child->AddCommand(std::move(grandchild));
  cli::Command* ch = root.AddCommand(std::move(child));
  unhideAll(root);
  EXPECT_FALSE(ch->Hidden);
  EXPECT_FALSE(g->Hidden);
  EXPECT_FALSE(root.PersistentFlags().Lookup("a")->Hidden);
  EXPECT_FALSE(ch->Flags().Lookup("b")->Hidden);
  EXPECT_FALSE(g->Flags().Lookup("c")->Hidden);
  EXPECT_THAT(root.UsageString(), HasSubstr("  child "));
}

}  // namespace
}  // namespace quorix::tool
