// The version 2 command tree of the tool: the root alone, which prints its help.
#pragma once

#include <memory>

#include "pkg/cli/command.h"
#include "pkg/quorix/commandline/logging.h"

namespace quorix::v2 {

struct RootOptions {
  commandline::LogOptions Log;
};

// The root "quorix" with the persistent GlobalFlags and the pre-run of the version 1 root, which
// logs "v2 started with args [...]". It has no run and no subcommands.
std::unique_ptr<cli::Command> NewRootCmd(const RootOptions& opts = {});

}  // namespace quorix::v2
