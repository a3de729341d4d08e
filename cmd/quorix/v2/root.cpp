/*
 * Builds the version 2 root command. Its persistent pre-run sets up logging from the global flags,
 * silences errors under Quiet and logs the executed arguments. One shared GlobalFlags object is
 * both installed into the flag set and read by the pre-run.
 */
#include "cmd/quorix/v2/v2.h"

#include "pkg/base/quote.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"

namespace quorix::v2 {

std::unique_ptr<cli::Command> NewRootCmd(const RootOptions& opts) {
  auto root = std::make_unique<cli::Command>();
  root->Use = "quorix";
  root->Short = "The command-line tool for managing and monitoring clustering resources on OVK nodes (v2)";
  auto global = std::make_shared<commandline::cliflags::GlobalFlags>();
  // The lambda holds the shared pointer, so it reads the values parsed into the same object that
  // Install registered below.
  root->PersistentPreRun = [global, log = opts.Log](cli::Command& cmd, const std::vector<std::string>&) {
    commandline::InitLogging(*global, log);
    if (global->Quiet) {
      cmd.SilenceErrors = true;
    }
    logging::Entry().Infof("v2 started with args {}", base::FormatList(cmd.ExecutedArgs()));
    return base::Error();
  };
  global->Install(root->PersistentFlags());
  return root;
}

}  // namespace quorix::v2
