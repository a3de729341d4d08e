/*
 * Implements the command tree: argument rules, navigation and flag lookup over parent pointers,
 * help and usage texts, and running. Execute adds the help command, stores the arguments and
 * writers on the root, lets find walk the leading non-flag words down through FindChild, then lets
 * execute parse flags and run the rule, the hooks, the required-flag check and Run, stopping at
 * the first error. A shared help error makes Execute print the target's help instead, and an
 * unknownCommand error adds a pointer to --help.
 */
#include "pkg/cli/command.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace quorix::cli {

// ---- argument rules ----

ArgsRule NoArgs() {
  // The error quotes the first extra argument and the full command path, as in "unknown command
  // "x" for "tool none"".
  return [](const Command& cmd, const std::vector<std::string>& args) -> base::Error {
    if (!args.empty()) {
      return base::Errorf("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath()));
    }
    return {};
  };
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> base::Error { return {}; };
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Error {
    if (static_cast<int>(args.size()) != n) {
      return base::Errorf("accepts {} arg(s), received {}", n, args.size());
    }
    return {};
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Error {
    if (static_cast<int>(args.size()) < n) {
      return base::Errorf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return {};
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Error {
    if (static_cast<int>(args.size()) > n) {
      return base::Errorf("accepts at most {} arg(s), received {}", n, args.size());
    }
    return {};
  };
}

// ---- the tree ----

Command::Command() {
  // The usage text names the command, which is known only once Use is set.
  local_.BoolVar(&help_, "help", 'h', false, "");
}

// Only adding a command to itself is refused; the returned pointer stays owned by this command's
// children_ and lives as long as it does.
Command* Command::AddCommand(std::unique_ptr<Command> cmd) {
  if (cmd.get() == this) {
    base::Panic("command can't be a child of itself");
  }
  cmd->parent_ = this;
  children_.push_back(std::move(cmd));
  return children_.back().get();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// All names are checked before any alias, so a child's name wins over another child's equal alias.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& a : c->Aliases) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

// The order is the precedence: own local, own persistent, then each ancestor's persistent set,
// nearest first; LookupFlag takes the first match, so a nearer flag shadows a farther one of the
// same name.
std::vector<const FlagSet*> Command::FlagSets() const {
  std::vector<const FlagSet*> sets{&local_, &persistent_};
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    sets.push_back(&p->persistent_);
  }
  return sets;
}

Flag* Command::LookupFlag(std::string_view name) const {
  for (const FlagSet* s : FlagSets()) {
    if (Flag* f = s->Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->Changed;
}

// The first blank-separated word of Use, or all of Use when it has no blank: "add <name>
// --path=<path>" gives "add".
std::string Command::Name() const {
  const size_t sp = Use.find(' ');
  return Use.substr(0, sp);
}

// Built recursively from the root: leaf under group under tool gives "tool group leaf".
std::string Command::CommandPath() const {
  if (parent_ != nullptr) {
    return parent_->CommandPath() + " " + Name();
  }
  return Name();
}

namespace {

std::vector<Flag*> visible(std::vector<Flag*> flags) {
  std::erase_if(flags, [](const Flag* f) { return f->Hidden; });
  return flags;
}

// Strips trailing blanks, tabs and line breaks so sections can be joined with exactly one blank
// line.
std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

std::vector<Flag*> Command::LocalFlags() const {
  // The help flag's text names the command, whose Use is set after construction.
  local_.Lookup("help")->Usage = "help for " + Name();
  // Own flags first, then own persistent ones; hidden flags are then dropped.
  std::vector<Flag*> out = local_.All();
  for (Flag* f : persistent_.All()) out.push_back(f);
  return visible(std::move(out));
}

// Ancestors are visited nearest first; a flag is kept only when LookupFlag from this command finds
// that very flag, so shadowed ones are left out.
std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.All()) {
      // A flag of a nearer command hides an ancestor's flag of the same name.
      if (LookupFlag(f->Name) == f) out.push_back(f);
    }
  }
  return visible(std::move(out));
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  // " [flags]" is added once; a Use that already spells "[flags]" keeps its own.
  if ((!LocalFlags().empty() || !InheritedFlags().empty()) && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

bool Command::IsAvailable() const { return !Hidden && !isHelpCommand_; }

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

std::string Command::HelpString() const {
  std::string out;
  const std::string desc = trimRight(Long.empty() ? Short : Long);
  if (!desc.empty()) {
    out += desc;
    out += "\n\n";
  }
  out += UsageString();
  return out;
}

// The use line shows when the command can run or has nothing to list; the "[command]" line shows
// whenever it has available subcommands, so a root without Run shows only the latter.
std::string Command::UsageString() const {
  std::string s = "Usage:";
  const bool subs = HasAvailableSubCommands();
  if (Run || !subs) {
    s += "\n  " + UseLine();
  }
  if (subs) {
    s += "\n  " + CommandPath() + " [command]";
  }
  if (!Aliases.empty()) {
    std::vector<std::string> names{Name()};
    names.insert(names.end(), Aliases.begin(), Aliases.end());
    s += "\n\nAliases:\n  " + base::Join(names, ", ");
  }
  if (!Example.empty()) {
    s += "\n\nExamples:\n" + Example;
  }
  if (subs) {
    std::vector<const Command*> listed;
    for (const auto& c : children_) {
      // The help command is not "available" but is still listed here.
      if (c->IsAvailable() || c->isHelpCommand_) listed.push_back(c.get());
    }
    std::sort(listed.begin(), listed.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    // Names are padded to at least 11 columns plus one blank: "add" gets 11 - 3 + 1 = 9 blanks
    // before its Short text.
    size_t width = 11;
    for (const Command* c : listed) width = std::max(width, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      const std::string name = c->Name();
      s += "\n  " + name + std::string(width - name.size() + 1, ' ') + c->Short;
    }
  }
  if (const std::vector<Flag*> local = LocalFlags(); !local.empty()) {
    s += "\n\nFlags:\n" + trimRight(FlagUsages(local));
  }
  if (const std::vector<Flag*> inherited = InheritedFlags(); !inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + trimRight(FlagUsages(inherited));
  }
  if (subs) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  s += "\n";
  return s;
}

// Everything reads the root's state; the writers are reset when Execute returns, but execArgs_ is
// left as it was set.
const std::vector<std::string>& Command::ExecutedArgs() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c->execArgs_;
}

Writer& Command::Out() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  // Outside Execute the root has no writer, so the process's standard output is used.
  return c->out_ != nullptr ? *c->out_ : Stdout();
}

Writer& Command::Err() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c->err_ != nullptr ? *c->err_ : Stderr();
}

// ---- finding the command ----

namespace {

// The words of args that are not flags or flag values, as far as the flags of cmd tell; stops
// at "--".
std::vector<std::string> stripFlags(const Command& cmd, const std::vector<std::string>& args) {
  // Flags are looked up only in this command's sets; a flag it does not know counts as taking no
  // value, so a following word stays a word.
  const std::vector<const FlagSet*> sets = cmd.FlagSets();
  auto takesValue = [&](const Flag* f) { return f != nullptr && !f->Value->IsBool(); };
  auto longFlag = [&](std::string_view name) -> const Flag* {
    for (const FlagSet* s : sets) {
      if (const Flag* f = s->Lookup(name)) return f;
    }
    return nullptr;
  };
  auto shortFlag = [&](char c) -> const Flag* {
    for (const FlagSet* s : sets) {
      if (const Flag* f = s->LookupShorthand(c)) return f;
    }
    return nullptr;
  };
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    // A lone "-" and any word not starting with '-' are plain words.
    if (s.size() < 2 || s[0] != '-') {
      words.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      // "--name value" of a non-bool flag also swallows the next argument; "--name=value" swallows
      // nothing.
      if (s.find('=') == std::string::npos && takesValue(longFlag(std::string_view(s).substr(2)))) {
        ++i;
      }
      continue;
    }
    // Letters of a cluster are scanned in order and the first value-taking one ends it: "-v 5"
    // takes the next argument as the value, "-v5" or "-v=5" carry it inline.
    for (size_t k = 1; k < s.size(); ++k) {
      const Flag* f = shortFlag(s[k]);
      if (f == nullptr || !takesValue(f)) continue;
      if (k + 1 == s.size()) ++i;  // "-n value"
      break;                       // "-nvalue" or "-n=value"
    }
  }
  return words;
}

// Edit distance kept in one row, with diag holding the previous row's entry at j - 1; letters
// compare case-insensitively. "ad" against "add" gives 1.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const size_t cost = base::ToLower(a.substr(i - 1, 1)) == base::ToLower(b.substr(j - 1, 1)) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string suggestions(const Command& cmd, std::string_view typed) {
  std::vector<std::string> names;
  for (const auto& c : cmd.Commands()) {
    if (!c->IsAvailable()) continue;
    const std::string name = c->Name();
    // A name qualifies within distance 2 or when it starts with the typed word, ignoring case:
    // "ad" picks "add" (1) and "any" (2), not "atleast".
    if (levenshtein(typed, name) <= 2 || base::ToLower(name).starts_with(base::ToLower(typed))) {
      names.push_back(name);
    }
  }
  // An empty string adds no suggestion block to the message.
  if (names.empty()) return "";
  std::string s = "\n\nDid you mean this?\n";
  for (const auto& n : names) s += "\t" + n + "\n";
  return s;
}

// The root's refusal of a word that names no command: "unknown command %q for %q" with suggestions;
// Execute follows its "Error: " line with the line "Run '<path> --help' for usage.".
class unknownCommand : public base::ErrorBase {
 public:
  // Keeps the command path apart from the text so Execute can print the "--help" hint.
  unknownCommand(std::string text, std::string path) : text_(std::move(text)), path_(std::move(path)) {}
  std::string text() const override { return text_; }
  const std::string& path() const { return path_; }

 private:
  std::string text_;
  std::string path_;
};

// The command that args name, the arguments left for it (flags included), and the root's
// refusal of a word that names no command.
std::tuple<Command*, std::vector<std::string>, base::Error> find(Command& root,
                                                                 const std::vector<std::string>& args) {
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  // Each round strips flags with the current command's sets, tries the first remaining word as a
  // child and stops at the first word that is not one.
  while (!cmd->Commands().empty()) {
    const std::vector<std::string> words = stripFlags(*cmd, rest);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words[0]);
    if (next == nullptr) break;
    // The consumed command word is removed so that rest keeps the flags and later words in their
    // order for the found command.
    rest.erase(std::find(rest.begin(), rest.end(), words[0]));
    cmd = next;
  }
  // Only the root, when it has children and no rule, refuses a leftover word here; a group below
  // it falls through to execute, which shows its help because it has no Run.
  if (!cmd->Args && cmd->Parent() == nullptr && !cmd->Commands().empty()) {
    const std::vector<std::string> words = stripFlags(*cmd, rest);
    if (!words.empty()) {
      return {cmd, rest,
              base::MakeError<unknownCommand>(fmt::format("unknown command {} for {}{}", base::Quote(words[0]),
                                                          base::Quote(cmd->CommandPath()), suggestions(*cmd, words[0])),
                                              cmd->CommandPath())};
    }
  }
  return {cmd, rest, {}};
}

// Stands for "show the help" inside execute.
const base::Error& helpRequested() {
  // One shared error value; Execute tests for it with Is to tell a help request from a real
  // failure.
  static const base::Error e = base::NewError("help requested");
  return e;
}

base::Error execute(Command& cmd, bool& helpFlag, const std::vector<std::string>& args) {
  // Flags are parsed first, so a bad flag fails even where help would otherwise be shown.
  base::Result<std::vector<std::string>> positional = ParseFlags(cmd.FlagSets(), args);
  if (!positional) return positional.error();
  // Help wins over every later step, including the argument rule, so "-h" with extra words still
  // shows help.
  if (helpFlag || !cmd.Run) return helpRequested();
  // A command takes the positional arguments that its rule allows, and none without a rule.
  static const ArgsRule none = ExactArgs(0);
  const ArgsRule& rule = cmd.Args ? cmd.Args : none;
  if (base::Error e = rule(cmd, *positional)) return e;
  // Walks up from the target and runs only the nearest PersistentPreRun found; the target's own
  // hook counts as nearest.
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->PersistentPreRun) {
      if (base::Error e = c->PersistentPreRun(cmd, *positional)) return e;
      break;
    }
  }
  if (cmd.PreRun) {
    if (base::Error e = cmd.PreRun(cmd, *positional)) return e;
  }
  std::vector<std::string> missing;
  std::vector<Flag*> all;
  // Collects every flag the command parses, sorted by name so the message lists them in a stable
  // order: required flag(s) "a", "b" not set.
  for (const FlagSet* s : cmd.FlagSets()) {
    for (Flag* f : s->All()) all.push_back(f);
  }
  std::sort(all.begin(), all.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  for (const Flag* f : all) {
    // The identity check skips a required flag that a nearer flag of the same name shadows.
    if (f->Required && !f->Changed && cmd.LookupFlag(f->Name) == f) missing.push_back(f->Name);
  }
  if (!missing.empty()) {
    return base::Errorf("required flag(s) \"{}\" not set", base::Join(missing, "\", \""));
  }
  return cmd.Run(cmd, *positional);
}

}  // namespace

void Command::AddHelpCommand() {
  // Does nothing without children or when a help command already exists, so repeated calls from
  // Execute and GenBashCompletion add it once.
  if (children_.empty()) return;
  for (const auto& c : children_) {
    if (c->isHelpCommand_) return;
  }
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = "Help shows the help of any command.\nType " + Name() + " help [path to command] for full details.";
  help->isHelpCommand_ = true;
  help->Args = ArbitraryArgs();
  help->Run = [](Command& self, const std::vector<std::string>& args) -> base::Error {
    Command& root = self.Root();
    // Resolves the topic words from the root exactly as Execute would resolve a command line.
    auto [target, rest, err] = find(root, args);
    // Help of a command that does not exist fails as that command would.
    if (err) {
      return err;
    }
    // find returns the root without error when no word names a child and the root raised no
    // refusal, as when the root has its own rule.
    if (target == &root && !args.empty()) {
      (void)self.Out().Write("Unknown help topic " + base::QuoteList(args) + "\n" + root.UsageString());
      return {};
    }
    (void)self.Out().Write(target->HelpString());
    return {};
  };
  AddCommand(std::move(help));
}

ExecResult Execute(Command& root, const std::vector<std::string>& args, Writer& out, Writer& err) {
  root.AddHelpCommand();
  root.execArgs_ = args;
  root.out_ = &out;
  root.err_ = &err;
  // The destructor clears the writer pointers on every return path, so no command keeps pointing
  // at the caller's writers.
  struct Reset {
    Command& r;
    ~Reset() {
      r.out_ = nullptr;
      r.err_ = nullptr;
    }
  } reset{root};

  auto [cmd, rest, findErr] = find(root, args);
  // A refusal from find skips execute entirely, so no hook runs for an unknown command.
  base::Error e = findErr ? findErr : execute(*cmd, cmd->help_, rest);
  // The help goes to `out` for the found command and the result carries no error.
  if (e.Is(helpRequested())) {
    (void)out.Write(cmd->HelpString());
    return {cmd, {}};
  }
  // SilenceErrors is read from the command that was found, after the hooks had their chance to set
  // it.
  if (e && !cmd->SilenceErrors) {
    (void)err.Write("Error: " + e.text() + "\n");
    if (const auto* unknown = e.As<unknownCommand>()) {
      (void)err.Write("Run '" + unknown->path() + " --help' for usage.\n");
    }
  }
  return {cmd, e};
}

}  // namespace quorix::cli
