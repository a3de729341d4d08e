// The `stat` command: its flags, its help text and its body.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/cli/flags.h"
#include "pkg/cli/writer.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"
#include "pkg/quorix/commandline/command.h"

namespace quorix::commandline::stat {

struct StatFlags {
  cliflags::OutputFlags Output;
  cliflags::KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs);
  // The output flags, then the store flags.
  base::Error Validate() const;
};

// The long help of `stat` (first line "Show cluster statistics."), which explains the marks and
// the statuses; `top` shows it with its own first line.
std::string LongHelp(std::string_view first_line);

// The body of `stat`:
//   1. loads the cluster state (its failure through HandleKVError);
//   2. a local node that is not registered: tool error 5 "This node is not registered in cluster
//      %q" (nothing is printed);
//   3. builds the picture (ProduceAggregatedState, which reads the store again); a failure is the
//      tool error 2 with the failure's text;
//   4. renders it as XML (--xml), JSON (--json) or text, and writes it and one newline to out.
// A failed write is the tool error 1 with the write error's text, except for a pipe whose reader
// has gone away: the output is not wanted any more, and the command ends successfully.
base::Error showStats(CommandEnvironment& env, const StatFlags& flags, cli::Writer& out);

// Writes text to standard output by the rule of showStats.
base::Error writeOutput(cli::Writer& out, std::string_view text);

}  // namespace quorix::commandline::stat
