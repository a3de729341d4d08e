/*
 * Adds the stat command to a root. The shared flags are installed on it, validated in the pre-run
 * and read again by the run, which hands stats printing to RunCommand.
 */
#include "cmd/quorix/compat/compat.h"
#include "pkg/quorix/commandline/command.h"
#include "pkg/quorix/commandline/stat/command.h"

namespace quorix::compat {

void addStatCommand(cli::Command& root, const RootOptions& opts) {
  namespace stat = commandline::stat;
  auto flags = std::make_shared<stat::StatFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "stat";
  cmd->Short = "Show cluster statistics";
  cmd->Long = stat::LongHelp("Show cluster statistics.");
  flags->Install(cmd->Flags());
  // A validation error here stops the command before Run, and Main turns such an error into exit
  // code 4 followed by the usage.
  cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>&) { return flags->Validate(); };
  cmd->Run = [flags, runner = opts.Runner](cli::Command& c, const std::vector<std::string>&) {
    cli::Writer& out = c.Out();
    auto body = commandline::NewBasicCommand(
        [flags, &out](commandline::CommandEnvironment& env) { return stat::showStats(env, *flags, out); });
    return commandline::RunCommand(*body, flags->Kvstore, runner);
  };
  root.AddCommand(std::move(cmd));
}

}  // namespace quorix::compat
