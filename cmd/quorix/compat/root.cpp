#include "cmd/quorix/compat/compat.h"

#include "pkg/base/quote.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/bashcomp/bashcomp.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"

namespace quorix::compat {

std::unique_ptr<cli::Command> NewRootCmd(const RootOptions& opts) {
  auto root = std::make_unique<cli::Command>();
  root->Use = "quorix";
  root->Short = "The command-line tool for managing and monitoring the high availability cluster";
  auto global = std::make_shared<commandline::cliflags::GlobalFlags>();
  root->PersistentPreRun = [global, log = opts.Log](cli::Command& cmd, const std::vector<std::string>&) {
    commandline::InitLogging(*global, log);
    if (global->Quiet) {
      cmd.SilenceErrors = true;
    }
    logging::Entry().Infof("started with args {}", base::FormatList(cmd.ExecutedArgs()));
    return base::Error();
  };

  // The commands with their flags, in the order of their names.
  addGenCompletionCommand(*root);
  addVersionCommand(*root);
  addConfigCommands(*root, opts);
  addNodeCommands(*root, opts);
  addResourceCommands(*root, opts);
  addRoleCommands(*root, opts);

  // Every completion function is registered by now.
  root->BashCompletionFunction = commandline::bashcomp::Func();
  global->Install(root->PersistentFlags());
  // Command groups of their own packages (with their own subcommands) are attached last.
  return root;
}

}  // namespace quorix::compat
