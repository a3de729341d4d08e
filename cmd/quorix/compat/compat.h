// The version 1 command tree of the tool: every command.
//
// A command is built by a function of this package that adds it to the root (NewRootCmd calls
// them). Its flag record is made with std::make_shared and captured by its hooks, so it lives as
// long as the tree and the flags stay bound to it. A command's PreRun copies its positional
// arguments into its record and validates the record; its Run hands a body to RunCommand.
#pragma once

#include <memory>

#include "pkg/cli/command.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/scripting/scripting.h"

namespace quorix::compat {

struct RootOptions {
  // Where the tool logs once the root's pre-run has set logging up.
  commandline::LogOptions Log;
  // How the commands that talk to the cluster run. Its ConfigPath is also the local configuration
  // file that join and leave write and get-config-local reads.
  commandline::RunnerOptions Runner;
  // The directory of the "enumerate" and "get-property" scripts.
  std::string ScriptsDir = scripting::kDefaultScriptsDir;
};

// The root "quorix" with the persistent GlobalFlags and a pre-run that sets up logging, silences
// the "Error: " line of the running command with "-q", and logs "started with args [...]".
std::unique_ptr<cli::Command> NewRootCmd(const RootOptions& opts = {});

// The commands of this package.
void addGenCompletionCommand(cli::Command& root);
void addVersionCommand(cli::Command& root);
// get-config, set-config, get-config-local.
void addConfigCommands(cli::Command& root, const RootOptions& opts);
// join, leave, suspend, resume, cleanup-broken.
void addNodeCommands(cli::Command& root, const RootOptions& opts);
// add, del, set, move-from, move-to, rename, list, info.
void addResourceCommands(cli::Command& root, const RootOptions& opts);
// add-role, del-role, disable-roles, enable-roles, set-roles, get-roles, list-supported-roles.
void addRoleCommands(cli::Command& root, const RootOptions& opts);

}  // namespace quorix::compat
