// kvtool: the hidden command group that reads, writes, deletes and watches raw keys of the
// cluster key-value store, below the HA protocol.
//
//   kvtool get <key[ key...]|--prefix <string>|--all>    items and their metadata
//   kvtool put <key> <value>                              create a key or set its value
//   kvtool del <key[ key...]|--prefix <string>>           delete keys (alias delete)
//   kvtool watch <key[ key...]|--prefix <string>|--all>  print changes as they happen
//
// Every subcommand checks its flags before it connects and runs through RunCommand. The
// problem reports of the daemon file the output of
//   quorix kvtool get --decode --json --prefix /ha/ --ignore-errors
// so the JSON form of get is fixed: one compact object per item and line,
//   {"key":"...","value":"<decoded text>","generation":N,"ttl":<whole seconds>}
//
// Outcomes (exit code, message):
//   a flag check fails                              4, the check's message
//   --encode fails                                  4, "failed to encode value: <error>"
//   an item does not decode (no --ignore-errors)    1, "failed to decode \"<key>\" value: <error>"
//   writing to standard output fails                1, the write's failure; a closed pipe ends
//                                                      the output quietly with success
//   a read, write or delete of the store fails      2, "error in the kvstore backend: <error>"
//   a watch reports a failure                       2, the failure's text
// An item or event that does not decode is logged at error level, and skipped with
// --ignore-errors. Once started, a command is never restarted: only a failed connection is.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/cli/command.h"
#include "pkg/quorix/commandline/runner.h"

namespace quorix::commandline::kvtool {

struct Options {
  // Where the runner reads the local configuration and how it connects.
  RunnerOptions Runner;
  // The times printed with watch events.
  base::Clock* Clock = &base::RealClock();
};

// The "kvtool" command with its subcommands. Output goes to the writer of the command tree that
// runs it (cli::Command::Out).
std::unique_ptr<cli::Command> NewRootCmd(const Options& opts = {});

}  // namespace quorix::commandline::kvtool
