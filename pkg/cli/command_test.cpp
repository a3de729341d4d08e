/*
 * Checks Execute and the help texts on a fixture tree whose hooks append to a journal, so each
 * case can assert which steps ran and in what order. Cases cover flags placed anywhere, aliases
 * and "--", the error of each step and the steps it prevents, suggestions for unknown root words,
 * SilenceErrors, the ways help is reached, and the exact help and usage text of root and leaf
 * commands.
 */
#include "pkg/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/strings.h"

namespace quorix::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A small tree: "tool" with a persistent -v, a pre-run that records, and children of every
// argument rule; each step appends to the journal.
struct Tree {
  // Root "tool" with a persistent -v and a recording PersistentPreRun; children cover each
  // argument rule, plus a hidden one and a group holding a leaf.
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::vector<std::string> journal;
  uint64_t verbose = 0;
  std::string path;
  int64_t prio = 0;
  bool rootPreRunFails = false;
  // Capture everything Execute writes, so each case can check both streams.
  StringWriter out, err;

  // Each child gets Short from the first word of Use, a PreRun that logs "prerun <name>" and a Run
  // that logs "run <name> <args joined by commas>".
  Command* add(std::string use, ArgsRule rule) {
    auto c = std::make_unique<Command>();
    c->Use = std::move(use);
    c->Short = "The " + c->Use.substr(0, c->Use.find(' ')) + " command";
    c->Args = std::move(rule);
    c->PreRun = [this](Command& cmd, const std::vector<std::string>&) -> base::Error {
      journal.push_back("prerun " + cmd.Name());
      return {};
    };
    c->Run = [this](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      journal.push_back("run " + cmd.Name() + " " + base::Join(args, ","));
      return {};
    };
    return root->AddCommand(std::move(c));
  }

  Tree() {
    root->Use = "tool";
    root->Short = "A tool";
    root->PersistentFlags().UintVar(&verbose, "verbose", 'v', 2, "set the verbosity");
    // cmd is the command being run, not the root, so the journal shows "persistent add" for add.
    root->PersistentPreRun = [this](Command& cmd, const std::vector<std::string>&) -> base::Error {
      journal.push_back("persistent " + cmd.Name());
      if (rootPreRunFails) return base::NewError("pre-run failed");
      return {};
    };
    Command* addCmd = add("add <name> --path=<path>", ExactArgs(1));
    addCmd->Flags().StringVar(&path, "path", 'P', "", "full path");
    addCmd->Flags().Int64Var(&prio, "prio", 'p', 0, "priority");
    addCmd->Flags().MarkRequired("path");
    addCmd->Example = "  # Add one\n  tool add x --path /p";
    add("none", NoArgs());
    add("atleast", MinimumNArgs(2));
    add("atmost", MaximumNArgs(1));
    add("any", ArbitraryArgs())->Aliases = {"anything"};
    // A null rule leaves Args empty, so the command accepts no positional argument.
    add("secret", nullptr)->Hidden = true;
    auto group = std::make_unique<Command>();
    group->Use = "group";
    group->Short = "A group";
    // group has no Run, so running it shows its help.
    Command* g = root->AddCommand(std::move(group));
    auto leaf = std::make_unique<Command>();
    leaf->Use = "leaf";
    leaf->Short = "A leaf";
    leaf->Args = ArbitraryArgs();
    leaf->Run = [this](Command&, const std::vector<std::string>& args) -> base::Error {
      journal.push_back("run leaf " + base::Join(args, ","));
      return {};
    };
    g->AddCommand(std::move(leaf));
  }

  ExecResult exec(std::vector<std::string> args) { return Execute(*root, args, out, err); }
};

TEST(ExecuteTest, StepsRunInOrderWithFlagsAnywhere) {
  Tree t;
  // "-v 5" is the root's persistent flag, so find skips "5"; "--prio=3" carries its value inline
  // and "-P /p" is parsed by add itself, leaving "x" as the only positional argument.
  ExecResult r = t.exec({"-v", "5", "add", "--prio=3", "x", "-P", "/p"});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.cmd->Name(), "add");
  EXPECT_THAT(t.journal, ElementsAre("persistent add", "prerun add", "run add x"));
  EXPECT_EQ(t.verbose, 5u);
  EXPECT_EQ(t.prio, 3);
  EXPECT_EQ(t.path, "/p");
  EXPECT_TRUE(r.cmd->Changed("verbose"));
  EXPECT_THAT(t.err.str(), IsEmpty());
  EXPECT_THAT(r.cmd->ExecutedArgs(), ElementsAre("-v", "5", "add", "--prio=3", "x", "-P", "/p"));

  Tree alias;
  ASSERT_FALSE(alias.exec({"anything", "a", "b"}).err);
  EXPECT_THAT(alias.journal, ElementsAre("persistent any", "prerun any", "run any a,b"));

  Tree nested;
  // Everything after "--" is positional; leaf has no PreRun, so only the root's hook and Run are
  // logged.
  ASSERT_FALSE(nested.exec({"group", "-v", "1", "leaf", "--", "-x"}).err);
  EXPECT_THAT(nested.journal, ElementsAre("persistent leaf", "run leaf -x"));
}

TEST(ExecuteTest, ErrorsStopTheSequenceAtTheirStep) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string cmd;
    std::vector<std::string> journal;
    bool rootPreRunFails = false;
  };
  // Rule and flag-parse errors stop before any hook, leaving the journal empty; the required-flag
  // check fails only after both hooks ran.
  const std::vector<Case> cases = {
      {{"add"}, "accepts 1 arg(s), received 0", "add", {}},
      {{"add", "a", "b", "--path=/p"}, "accepts 1 arg(s), received 2", "add", {}},
      {{"add", "a"}, "required flag(s) \"path\" not set", "add", {"persistent add", "prerun add"}},
      {{"add", "a", "--path"}, "flag needs an argument: --path", "add", {}},
      {{"add", "a", "--bogus"}, "unknown flag: --bogus", "add", {}},
      {{"none", "x"}, "unknown command \"x\" for \"tool none\"", "none", {}},
      // Without a rule a command takes no argument.
      {{"secret", "x"}, "accepts 0 arg(s), received 1", "secret", {}},
      {{"secret", "-v", "3", "x", "y"}, "accepts 0 arg(s), received 2", "secret", {}},
      {{"atleast", "x"}, "requires at least 2 arg(s), only received 1", "atleast", {}},
      {{"atmost", "x", "y"}, "accepts at most 1 arg(s), received 2", "atmost", {}},
      {{"any"}, "pre-run failed", "any", {"persistent any"}, true},
      {{"-v", "x", "any"},
       R"(invalid argument "x" for "-v, --verbose" flag: a whole number from 0 to 18446744073709551615 is expected)",
       "any",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    t.rootPreRunFails = c.rootPreRunFails;
    ExecResult r = t.exec(c.args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_EQ(r.cmd->Name(), c.cmd);
    EXPECT_EQ(t.journal, c.journal);
    // Each failure writes exactly one "Error: " line to err and nothing to out.
    EXPECT_EQ(t.err.str(), "Error: " + c.error + "\n");
    EXPECT_THAT(t.out.str(), IsEmpty());
  }
}

TEST(ExecuteTest, UnknownCommandOfTheRootSuggestsAndPointsToHelp) {
  Tree t;
  // "ad" names no child: suggestions are "add" at distance 1 and "any" at distance 2, and no hook
  // runs.
  ExecResult r = t.exec({"-v", "3", "ad", "x"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.cmd, t.root.get());
  EXPECT_EQ(r.err.text(), "unknown command \"ad\" for \"tool\"\n\nDid you mean this?\n\tadd\n\tany\n");
  EXPECT_EQ(t.err.str(), "Error: " + r.err.text() + "\nRun 'tool --help' for usage.\n");
  EXPECT_THAT(t.journal, IsEmpty());

  Tree hidden;  // hidden commands run, but are never suggested
  EXPECT_FALSE(hidden.exec({"secret"}).err);
  // "secre" is one edit from the hidden secret, yet the message carries no suggestion block.
  EXPECT_EQ(hidden.exec({"secre"}).err.text(), "unknown command \"secre\" for \"tool\"");
}

TEST(ExecuteTest, SilencedCommandPrintsNoErrorLine) {
  Tree t;
  // The hook sets SilenceErrors on the target while it runs, before the required-flag check fails,
  // so err stays empty.
  t.root->PersistentPreRun = [](Command& cmd, const std::vector<std::string>&) -> base::Error {
    cmd.SilenceErrors = true;
    return {};
  };
  ExecResult r = t.exec({"add", "a"});
  EXPECT_EQ(r.err.text(), "required flag(s) \"path\" not set");
  EXPECT_THAT(t.err.str(), IsEmpty());
}

TEST(ExecuteTest, HelpInsteadOfRunning) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"add", "--help"}, {"group"}, {"group", "nonsense"}, {"help"}, {"help", "group", "leaf"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree t;
    ExecResult r = t.exec(args);
    EXPECT_FALSE(r.err);
    EXPECT_THAT(t.out.str(), HasSubstr("Usage:"));
    EXPECT_THAT(t.err.str(), IsEmpty());
  }
  Tree t;
  t.exec({"help", "group", "leaf"});
  EXPECT_EQ(t.out.str(), t.root->FindChild("group")->FindChild("leaf")->HelpString());
  // The help command runs like any command, after the root's pre-run.
  EXPECT_THAT(t.journal, ElementsAre("persistent help"));

  // Help of a command that does not exist fails as that command would.
  Tree unknown;
  // "bogus" is refused by the root just as "tool bogus" would be, with the --help hint and nothing
  // on out.
  const ExecResult r = unknown.exec({"help", "bogus"});
  EXPECT_EQ(r.err.text(), "unknown command \"bogus\" for \"tool\"");
  EXPECT_EQ(unknown.out.str(), "");
  EXPECT_EQ(unknown.err.str(), "Error: unknown command \"bogus\" for \"tool\"\nRun 'tool --help' for usage.\n");
}

TEST(HelpTest, RootAndLeafTexts) {
  Tree t;
  // Adds the help command as Execute would, so it appears in the list; secret stays out because it
  // is hidden.
  t.root->AddHelpCommand();
  EXPECT_EQ(t.root->HelpString(),
            "A tool\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  add         The add command\n"
            "  any         The any command\n"
            "  atleast     The atleast command\n"
            "  atmost      The atmost command\n"
            "  group       A group\n"
            "  help        Help about any command\n"
            "  none        The none command\n"
            "\n"
            "Flags:\n"
            "  -h, --help           help for tool\n"
            "  -v, --verbose uint   set the verbosity (default 2)\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  Command* add = t.root->FindChild("add");
  // The trailing newline of Long is trimmed, so exactly one blank line separates it from "Usage:".
  add->Long = "The add command\n\nAdds things.\n";
  EXPECT_EQ(add->HelpString(),
            "The add command\n"
            "\n"
            "Adds things.\n"
            "\n"
            "Usage:\n"
            "  tool add <name> --path=<path> [flags]\n"
            "\n"
            "Examples:\n"
            "  # Add one\n"
            "  tool add x --path /p\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for add\n"
            "  -P, --path string   full path\n"
            "  -p, --prio int64    priority\n"
            "\n"
            "Global Flags:\n"
            "  -v, --verbose uint   set the verbosity (default 2)\n");
  // No Long or Short description is printed by UsageString; the alias section lists the name
  // first.
  EXPECT_EQ(t.root->FindChild("any")->UsageString(),
            "Usage:\n"
            "  tool any [flags]\n"
            "\n"
            "Aliases:\n"
            "  any, anything\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for any\n"
            "\n"
            "Global Flags:\n"
            "  -v, --verbose uint   set the verbosity (default 2)\n");
}

TEST(HelpTest, CommandWithoutSubcommandsOrRun) {
  Command root;
  root.Use = "tool";
  root.Short = "Nothing here";
  StringWriter out, err;
  // Without children find keeps "whatever" as a positional word, and "-h" shows help before any
  // rule could reject it.
  ExecResult r = Execute(root, {"whatever", "-h"}, out, err);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out.str(),
            "Nothing here\n"
            "\n"
            "Usage:\n"
            "  tool [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n");
  // AddHelpCommand from Execute does nothing for a command without subcommands.
  EXPECT_TRUE(root.Commands().empty());  // no help command without subcommands
  // Flag errors still come first.
  EXPECT_EQ(Execute(root, {"--bogus"}, out, err).err.text(), "unknown flag: --bogus");
}

}  // namespace
}  // namespace quorix::cli
