// The bash completion script of a command tree.
//
// The script is data plus one driver: three table functions answer, for a command path, its
// subcommand names and flag names, the command a word leads to, and the function that completes
// a flag's value; the driver walks the words before the cursor to find the command path and then
// offers flag names, subcommand names or a flag's values. Only names from the tree itself go
// through compgen's word list; values come from the flags' own functions.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/cli/command.h"

namespace quorix::cli {

namespace {

struct Tables {
  std::string words;     // case branches of <prefix>_words
  std::string children;  // case branches of <prefix>_child
  std::string values;    // case branches of <prefix>_value
};

void walk(const Command& cmd, Tables& t) {
  const std::string path = cmd.CommandPath();
  std::vector<std::string> cmds;
  for (const auto& c : cmd.Commands()) {
    if (c->Hidden) continue;
    cmds.push_back(c->Name());
    const std::string childPath = c->CommandPath();
    t.children += fmt::format("    {}) child={} ;;\n", base::ShellQuote(path + " " + c->Name()), base::ShellQuote(childPath));
    for (const auto& alias : c->Aliases) {
      t.children += fmt::format("    {}) child={} ;;\n", base::ShellQuote(path + " " + alias), base::ShellQuote(childPath));
    }
  }
  std::sort(cmds.begin(), cmds.end());

  std::vector<Flag*> flags = cmd.LocalFlags();
  for (Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::string> names, valueNames;
  for (const Flag* f : flags) {
    std::vector<std::string> forms{"--" + f->Name};
    if (f->Shorthand != 0) forms.push_back(std::string("-") + f->Shorthand);
    names.insert(names.end(), forms.begin(), forms.end());
    if (!f->Value->IsBool()) {
      valueNames.insert(valueNames.end(), forms.begin(), forms.end());
    }
    if (!f->Completion.empty()) {
      std::vector<std::string> labels;
      for (const auto& form : forms) labels.push_back(base::ShellQuote(path + " " + form));
      t.values += fmt::format("    {}) fn={} ;;\n", base::Join(labels, "|"), base::ShellQuote(f->Completion));
    }
  }
  t.words += fmt::format("    {})\n        cmds={}\n        flags={}\n        vflags={}\n        ;;\n",
                         base::ShellQuote(path), base::ShellQuote(base::Join(cmds, " ")), base::ShellQuote(base::Join(names, " ")),
                         base::ShellQuote(base::Join(valueNames, " ")));
  for (const auto& c : cmd.Commands()) {
    if (!c->Hidden) walk(*c, t);
  }
}

}  // namespace

std::string GenBashCompletion(Command& root) {
  root.AddHelpCommand();
  Tables t;
  walk(root, t);
  const std::string name = root.Name();
  const std::string p = "__" + name;
  std::string s = fmt::format("# bash completion for {}\n\n", name);
  s += root.BashCompletionFunction;
  s += fmt::format(R"({p}_words()
{{
    cmds=
    flags=
    vflags=
    case "$1" in
{words}    esac
}}

{p}_child()
{{
    child=
    case "$1 $2" in
{children}    esac
}}

{p}_value()
{{
    fn=
    case "$1 $2" in
{values}    esac
}}

{p}_start()
{{
    local cur path w i skip=0 stop=0 flag= cmds flags vflags child fn
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    path={root}
    for (( i = 1; i < COMP_CWORD; i++ )); do
        w="${{COMP_WORDS[i]}}"
        if (( skip )); then
            # With "=" among the word breaks "--flag=value" comes as three words.
            [[ $w == = ]] || skip=0
            continue
        fi
        case "$w" in
        --)
            return 0
            ;;
        -*=*)
            ;;
        -*)
            {p}_words "$path"
            if [[ " $vflags " == *" $w "* ]]; then
                skip=1
                flag=$w
            fi
            ;;
        *)
            if (( ! stop )); then
                {p}_child "$path" "$w"
                if [[ -n $child ]]; then
                    path=$child
                else
                    stop=1
                fi
            fi
            ;;
        esac
    done
    if (( skip )); then
        {p}_value "$path" "$flag"
        if [[ -n $fn ]]; then
            "$fn"
        fi
        return 0
    fi
    {p}_words "$path"
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
    elif (( ! stop )) && [[ -n $cmds ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$cmds" -- "$cur")
    fi
    return 0
}}

complete -o default -F {p}_start {name}
)",
                   fmt::arg("p", p), fmt::arg("words", t.words), fmt::arg("children", t.children),
                   fmt::arg("values", t.values), fmt::arg("root", base::ShellQuote(name)), fmt::arg("name", name));
  return s;
}

}  // namespace quorix::cli
