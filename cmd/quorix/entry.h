// The entry of the tool `quorix`: picks the command tree, runs the parser and maps the outcome to
// the exit code.
//
//   1. QUORIX_CLI_VERSION (any letter case): unset, empty or "v1" picks the version 1 tree, "v2"
//      the version 2 tree; any other value writes
//      "QUORIX_CLI_VERSION" environment variable contains invalid quorix CLI version "<value>"
//      (no line end) to standard error and ends with 4.
//   2. QUORIX_CLI_SHOW_HIDDEN present, with any value: hidden commands and flags are shown.
//   3. The parser runs the tree with the arguments.
//   4. The exit code: 0 without error, a tool error's own code, 4 for any other error (every
//      parser error).
//   5. With 4, the usage of the failing command goes to standard error, except after an error that
//      is not a tool error and whose message begins "unknown command".
//   6. "exited with code N" is logged at info level.
// Until the root's pre-run sets logging up, the logger writes only errors, to standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/command.h"
#include "pkg/cli/writer.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/scripting/scripting.h"

namespace quorix::tool {

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

struct Options {
  Getenv getenv;             // the process environment when empty
  cli::Writer* out = nullptr;  // standard output when null
  cli::Writer* err = nullptr;  // standard error when null
  commandline::LogOptions log;
  // How the commands that talk to the cluster run (local configuration file, client factory,
  // clock), and where the scripts are.
  commandline::RunnerOptions runner;
  std::string scriptsDir = scripting::kDefaultScriptsDir;
};

// Runs the tool with the arguments (without the program name) and gives the exit code.
int Main(const std::vector<std::string>& args, const Options& opts = {});

// Clears the hidden mark of the command, its flags and, depth first, of every subcommand.
void unhideAll(cli::Command& cmd);

}  // namespace quorix::tool
