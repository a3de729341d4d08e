/*
 * Main picks the writers and the environment reader, limits the process-wide logger to errors, and
 * builds the version 1 or version 2 command tree. It optionally unhides the whole tree, runs the
 * parser, and turns the result into an exit code. unhideAll walks the tree so that hidden commands
 * and flags show in help.
 */
#include "cmd/quorix/entry.h"

#include <cstdlib>

#include "cmd/quorix/compat/compat.h"
#include "cmd/quorix/v2/v2.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/clierror/clierror.h"

namespace quorix::tool {

namespace {

void unhideFlag(cli::Flag& f) { f.Hidden = false; }

void unhideCmd(cli::Command& cmd) {
  cmd.Hidden = false;
  for (cli::Flag* f : cmd.Flags().All()) unhideFlag(*f);
  for (cli::Flag* f : cmd.PersistentFlags().All()) unhideFlag(*f);
}

std::optional<std::string> processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

void unhideAll(cli::Command& cmd) {
  // Children are unhidden before their parent, so the walk is depth first and reaches every level.
  for (const auto& c : cmd.Commands()) unhideAll(*c);
  unhideCmd(cmd);
}

int Main(const std::vector<std::string>& args, const Options& opts) {
  cli::Writer& out = opts.out != nullptr ? *opts.out : cli::Stdout();
  cli::Writer& err = opts.err != nullptr ? *opts.err : cli::Stderr();
  const Getenv getenv = opts.getenv ? opts.getenv : Getenv(processGetenv);

  logging::Logger& logger = logging::Logger::Get();
  logger.SetLevel(logging::Level::Error);
  logger.SetOutput(opts.log.Stderr);

  static constexpr char kVersionVar[] = "QUORIX_CLI_VERSION";
  const std::optional<std::string> version = getenv(kVersionVar);
  // Only letter case is folded. " v1" keeps its space and is refused, while an unset variable
  // counts as empty.
  const std::string lower = base::ToLower(version.value_or(""));
  std::unique_ptr<cli::Command> root;
  if (lower.empty() || lower == "v1") {
    root = compat::NewRootCmd(compat::RootOptions{opts.log, opts.runner, opts.scriptsDir});
  } else if (lower == "v2") {
    root = v2::NewRootCmd(v2::RootOptions{opts.log});
  } else {
    (void)err.Write(base::Quote(kVersionVar) + " environment variable contains invalid quorix CLI version " +
                    base::Quote(*version));
    // The message has no line end, and no usage follows it, unlike a parser error.
    return commandline::clierror::ErrParam;
  }
  if (getenv("QUORIX_CLI_SHOW_HIDDEN")) {
    unhideAll(*root);
  }

  const cli::ExecResult res = cli::Execute(*root, args, out, err);
  int code = 0;
  if (res.err) {
    const auto* toolErr = res.err.As<commandline::clierror::Error>();
    code = toolErr != nullptr ? toolErr->Code() : commandline::clierror::ErrParam;
    // A tool error with ErrParam always gets the usage, whatever its text. The usage is that of
    // the command the parser reached, or the root's when it reached none.
    if (code == commandline::clierror::ErrParam && (toolErr != nullptr || !res.err.text().starts_with("unknown command"))) {
      (void)err.Write((res.cmd != nullptr ? res.cmd : root.get())->UsageString());
    }
  }
  // Written only when the pre-run raised the level; by default only errors reach the output.
  logging::Entry().Infof("exited with code {}", code);
  return code;
}

}  // namespace quorix::tool
