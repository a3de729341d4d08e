// Commands: a tree of subcommands with persistent and local flags, argument rules, hooks that run
// before a command, help and usage texts, and bash completion.
//
// Execute finds the command named by the leading words of the arguments (flags may stand
// anywhere), parses its flags (its own, its persistent ones and those its ancestors made
// persistent) and runs, in this order, stopping at the first error:
//   1. "-h"/"--help", or a command without Run: its help on `out`, no error;
//   2. the argument rule;
//   3. the PersistentPreRun of the nearest command up the tree that has one;
//   4. PreRun;
//   5. the required-flag check: required flag(s) "a", "b" not set;
//   6. Run.
// Argument rules: NoArgs ("unknown command %q for %q" with the first argument and the command
// path), ExactArgs ("accepts %d arg(s), received %d"), MinimumNArgs ("requires at least %d
// arg(s), only received %d"), MaximumNArgs ("accepts at most %d arg(s), received %d"),
// ArbitraryArgs. A command declares the positional arguments it takes by its rule: without one it
// takes none ("accepts 0 arg(s), received %d"), so that a word typed by mistake is never ignored.
// The root of a tree with subcommands and without a rule refuses a word that names none of them:
// "unknown command %q for %q" with suggestions of close names, followed on `err` by the line
// "Run '<path> --help' for usage.".
// Every error is written to `err` as "Error: " and its text unless the failing command has
// SilenceErrors set. Usage texts are never printed by Execute.
//
// The tree gets a "help [command]" command when its root has subcommands; help of a word that
// names no command of the root fails as that word would ("unknown command ..." and the line
// "Run '<path> --help' for usage."). Hidden commands and flags work normally but are left out of
// help, usage and completion.
//
// A tree is built and run by one task; commands hold raw pointers to their parents.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/flags.h"
#include "pkg/cli/writer.h"

namespace quorix::cli {

class Command;
struct ExecResult;

using ArgsRule = std::function<base::Error(const Command& cmd, const std::vector<std::string>& args)>;
// A hook or a command's action, with the positional arguments.
using RunFunc = std::function<base::Error(Command& cmd, const std::vector<std::string>& args)>;

ArgsRule NoArgs();
ArgsRule ArbitraryArgs();
ArgsRule ExactArgs(int n);
ArgsRule MinimumNArgs(int n);
ArgsRule MaximumNArgs(int n);

class Command {
 public:
  // Use line: its first word is the command's name ("add <type-name> --path=<path>").
  std::string Use;
  std::vector<std::string> Aliases;
  std::string Short;    // one line in the parent's command list
  std::string Long;     // the help's description; Short when empty
  std::string Example;  // shown as it is, under "Examples:"
  bool Hidden = false;
  // No "Error: " line for this command's failures.
  bool SilenceErrors = false;
  ArgsRule Args;
  RunFunc PersistentPreRun;
  RunFunc PreRun;
  RunFunc Run;
  // Bash text added to the completion script (bash functions that flags name).
  std::string BashCompletionFunction;

  Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it.
  Command* AddCommand(std::unique_ptr<Command> cmd);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  // The subcommand with this name or alias, or null.
  Command* FindChild(std::string_view name) const;

  // The command's own flags.
  FlagSet& Flags() { return local_; }
  // Flags of this command that its subcommands have too.
  FlagSet& PersistentFlags() { return persistent_; }
  // The flag of this name that the command accepts (own, persistent, inherited), or null.
  Flag* LookupFlag(std::string_view name) const;
  // That flag was given on the command line.
  bool Changed(std::string_view name) const;

  std::string Name() const;
  // The names from the root down to this command, joined with blanks.
  std::string CommandPath() const;
  // The parent's path followed by Use, and " [flags]" when the command has visible flags.
  std::string UseLine() const;
  bool IsAvailable() const;  // not hidden, and not the help command
  // Adds the "help [command]" command when the command has subcommands and no help command yet;
  // Execute and GenBashCompletion do it for the root.
  void AddHelpCommand();
  bool HasAvailableSubCommands() const;

  std::string HelpString() const;
  std::string UsageString() const;

  // The arguments Execute was called with, and its writers; valid on every command of the tree
  // while Execute runs.
  const std::vector<std::string>& ExecutedArgs() const;
  Writer& Out() const;
  Writer& Err() const;

  // The flag sets the command parses: own, own persistent, then the ancestors' persistent ones.
  std::vector<const FlagSet*> FlagSets() const;
  // The visible flags of help's two sections.
  std::vector<Flag*> LocalFlags() const;
  std::vector<Flag*> InheritedFlags() const;

 private:
  friend ExecResult Execute(Command& root, const std::vector<std::string>& args, Writer& out, Writer& err);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  bool help_ = false;  // "-h"/"--help"
  bool isHelpCommand_ = false;

  // Set on the root while Execute runs.
  std::vector<std::string> execArgs_;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
};

struct ExecResult {
  Command* cmd = nullptr;  // the command that ran or failed (the root when none was found)
  base::Error err;
};

ExecResult Execute(Command& root, const std::vector<std::string>& args, Writer& out, Writer& err);

// The bash completion script of the tree: completes command names (with aliases), flag names and,
// for flags with a completion function, their values. The root's BashCompletionFunction is
// included; the function a flag names is called with `cur` set to the word being completed and
// fills COMPREPLY.
std::string GenBashCompletion(Command& root);

}  // namespace quorix::cli
