// Fuzz target: the command-line parser. The input is the argument list, one argument per
// NUL-separated piece, run against a tree with subcommands, aliases, persistent and local flags of
// every kind, required flags and every argument rule. The parser must refuse or run, never crash;
// the same arguments give the same outcome on a fresh tree; an accepted command's values survive
// being written out and parsed again; the help and usage of whatever command was reached render.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/cli/command.h"
#include "pkg/cli/flags.h"
#include "pkg/cli/writer.h"

namespace {

namespace cli = quorix::cli;
using quorix::base::Error;
using quorix::base::Panic;

struct Values {
  bool quiet = false, force = false;
  std::string cluster, path;
  uint64_t level = 0;
  uint32_t count = 0;
  int64_t prio = 0;
  int32_t delta = 0;
  quorix::base::Duration wait{};
  std::vector<std::string> nodes;
  std::optional<cli::IP> ip;
  std::string ran;                // the command path of the run, empty when nothing ran
  std::vector<std::string> args;  // and its arguments

  bool operator==(const Values&) const = default;
};

struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>();
  Values v;
  cli::StringWriter out, err;

  cli::Command* add(cli::Command* parent, std::string use, cli::ArgsRule rule) {
    auto c = std::make_unique<cli::Command>();
    c->Use = std::move(use);
    c->Short = "a command";
    c->Args = std::move(rule);
    c->Run = [this](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
      v.ran = cmd.CommandPath();
      v.args = args;
      return {};
    };
    return parent->AddCommand(std::move(c));
  }

  Tree() {
    root->Use = "tool";
    root->Short = "a tool";
    root->PersistentFlags().BoolVar(&v.quiet, "quiet", 'q', false, "quiet");
    root->PersistentFlags().StringVar(&v.cluster, "cluster", 'c', "", "cluster");
    root->PersistentFlags().UintVar(&v.level, "level", 'l', 1, "level");
    cli::Command* add1 = add(root.get(), "add <name> --path=<path>", cli::ExactArgs(1));
    add1->Aliases = {"create"};
    add1->Flags().StringVar(&add1Path(), "path", 'P', "", "path");
    add1->Flags().MarkRequired("path");
    add1->Flags().Int64Var(&v.prio, "prio", 'p', 0, "priority");
    add1->Flags().Int32Var(&v.delta, "delta", 0, -1, "delta");
    add1->Flags().DurationVar(&v.wait, "wait", 'w', quorix::base::Duration{}, "wait");
    cli::Command* node = add(root.get(), "node", cli::NoArgs());
    node->Flags().StringSliceVar(&v.nodes, "nodes", 'n', {"a"}, "nodes");
    node->Flags().IPVar(&v.ip, "ip", 'i', "address");
    node->Flags().Uint32Var(&v.count, "count", 0, 3, "count");
    node->Flags().BoolVar(&v.force, "force", 'f', false, "force");
    cli::Command* sub = add(node, "sub [args]", cli::MaximumNArgs(2));
    sub->Hidden = true;
    add(root.get(), "many", cli::MinimumNArgs(2));
    add(root.get(), "any", cli::ArbitraryArgs());
    root->AddHelpCommand();
  }
  std::string& add1Path() { return v.path; }
};

struct Outcome {
  std::string cmd;
  std::string err;
  Values values;
  std::string out, errText;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(const std::vector<std::string>& args) {
  Tree t;
  cli::ExecResult r = cli::Execute(*t.root, args, t.out, t.err);
  Outcome o{r.cmd != nullptr ? r.cmd->CommandPath() : "", r.err.text(), t.v, t.out.str(),
            t.err.str()};
  if (r.cmd != nullptr) {
    (void)r.cmd->HelpString();
    (void)r.cmd->UsageString();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  if (args.size() > 64) return -1;
  const Outcome first = Run(args);
  if (!(Run(args) == first)) Panic("the same arguments gave another outcome");
  if (first.err.empty() && !first.values.ran.empty() && first.values.ran.rfind("tool help", 0) != 0) {
    // Written out again as "--name=value" and parsed, the values come back the same.
    std::vector<std::string> again;
    const std::string& path = first.values.ran;
    for (size_t i = path.find(' '); i != std::string::npos;) {
      size_t j = path.find(' ', i + 1);
      again.push_back(path.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1));
      i = j;
    }
    const Values& v = first.values;
    again.push_back("--quiet=" + std::string(v.quiet ? "true" : "false"));
    again.push_back("--cluster=" + v.cluster);
    again.push_back("--level=" + std::to_string(v.level));
    if (path == "tool add") {
      again.push_back("--path=" + v.path);
      again.push_back("--prio=" + std::to_string(v.prio));
      again.push_back("--delta=" + std::to_string(v.delta));
    }
    again.emplace_back("--");
    again.insert(again.end(), v.args.begin(), v.args.end());
    const Outcome second = Run(again);
    if (!second.err.empty()) Panic("accepted values written out again were refused: " + second.err);
    if (second.values.quiet != v.quiet || second.values.cluster != v.cluster || second.values.level != v.level ||
        second.values.path != v.path || second.values.prio != v.prio || second.values.delta != v.delta ||
        second.values.ran != v.ran || second.values.args != v.args) {
      Panic("accepted values written out again read back differently");
    }
  }
  return 0;
}
