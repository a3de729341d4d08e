/*
 * Adds the top command to a root. It reuses the stat command's long help text, validates its flags
 * in the pre-run, and runs a new top body through RunCommand against the store the flags pick.
 */
#include "cmd/quorix/compat/compat.h"
#include "pkg/quorix/commandline/stat/command.h"
#include "pkg/quorix/commandline/top/top.h"

namespace quorix::compat {

void addTopCommand(cli::Command& root, const RootOptions& opts) {
  namespace top = commandline::top;
  auto flags = std::make_shared<top::TopFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "top";
  cmd->Short = "Show dynamic real-time cluster statistics";
  cmd->Long = commandline::stat::LongHelp("Show dynamic real-time cluster statistics.");
  flags->Install(cmd->Flags());
  cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>&) { return flags->Validate(); };
  cmd->Run = [flags, runner = opts.Runner](cli::Command&, const std::vector<std::string>&) {
    // A new body is made for each run; of the flags, the run reads only Kvstore.
    std::shared_ptr<top::TopCommand> body = top::NewTopCommand();
    return commandline::RunCommand(*body, flags->Kvstore, runner);
  };
  root.AddCommand(std::move(cmd));
}

}  // namespace quorix::compat
