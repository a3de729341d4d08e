/*
 * Builds a small tree, generates its bash completion script and has RunCompletion run that script
 * against a list of completion requests, comparing everything printed with one expected line per
 * request line. The cases cover command names and aliases, flag names, values completed by a
 * flag's own function, flags without one, hidden commands and flags, words that name no command,
 * the "--" end marker and the registration line that `complete -p` shows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cli/command.h"
#include "pkg/cli/run_bash.h"

namespace quorix::cli {
namespace {

using testing::BashResult;
using testing::RunCompletion;
using base::testing::TempDir;

// Root has a persistent -v; beta has -N/--node-id with a value function, a non-bool --count
// without one, a bool --all and a hidden bool flag; secret is hidden; grp holds one subcommand.
struct CompletionTree {
  Command root;
  uint64_t verbose = 0;
  std::string nodeId;
  uint64_t count = 0;
  bool all = false;

  CompletionTree() {
    root.Use = "tool";
    root.PersistentFlags().UintVar(&verbose, "verbose", 'v', 2, "");
    // The value function shows what it was given.
    root.BashCompletionFunction = "__tool_ids()\n{\n\tCOMPREPLY=(\"got:$cur\")\n}\n\n";
    auto leaf = [](std::string use) {
      auto c = std::make_unique<Command>();
      c->Use = std::move(use);
      c->Run = [](Command&, const std::vector<std::string>&) -> base::Error { return {}; };
      return c;
    };
    root.AddCommand(leaf("alpha"))->Aliases = {"al"};
    Command* beta = root.AddCommand(leaf("beta <x>"));
    beta->Flags().StringVar(&nodeId, "node-id", 'N', "", "");
    beta->Flags().SetCompletion("node-id", "__tool_ids");
    beta->Flags().Uint64Var(&count, "count", 0, 0, "");
    beta->Flags().BoolVar(&all, "all", 0, false, "");
    // Binds the same variable as --all, only to be hidden; the expected flag list of beta leaves
    // it out.
    beta->Flags().BoolVar(&all, "hidden-flag", 0, false, "");
    beta->Flags().MarkHidden("hidden-flag");
    root.AddCommand(leaf("secret"))->Hidden = true;
    auto grp = std::make_unique<Command>();
    grp->Use = "grp";
    grp->AddCommand(leaf("leaf"));
    root.AddCommand(std::move(grp));
  }
};

TEST(BashCompletionTest, ScriptParsesAndCompletesCommandsFlagsAndValues) {
  CompletionTree tree;
  const std::string script = GenBashCompletion(tree.root);
  TempDir dir;

  // "--node-id = ab" is the three-word form that bash's "=" word break makes; "x be" stops the
  // walk at an unknown word, and "-- --" ends it, so neither offers anything.
  const std::string cases = R"(
t tool ''
t tool a
t tool al ''
t tool beta --
t tool beta -N ''
t tool beta --node-id x1
t tool -v 3 beta -N ab
t tool beta --node-id = ab
t tool beta --count ''
t tool grp ''
t tool grp leaf --h
t tool secret ''
t tool x be
t tool beta -- --
complete -p tool
)";
  BashResult r = RunCompletion(dir, "tool", script, cases);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "alpha|beta|grp|help|\n"   // hidden commands are left out
            "alpha|\n"
            "|\n"                       // alpha has no subcommands
            "--all|--count|--help|--node-id|--verbose|\n"
            "got:|\n"
            "got:x1|\n"
            "got:ab|\n"
            "got:ab|\n"
            "|\n"                       // a value without a completion function
            "leaf|\n"
            "--help|\n"
            "|\n"
            "|\n"
            "|\n"
            "complete -o default -F __tool_start tool\n");
}

}  // namespace
}  // namespace quorix::cli
