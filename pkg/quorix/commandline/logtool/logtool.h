// The "log" command group with "log view": the daemon's JSON log (or any log file) as short text
// lines, from plain or gzip-compressed files, through a terminal pager, optionally following the
// file as it grows.
//
//   log view [/path/to/log/file] [--color auto|never|always] [-n/--no-pager] [-F/--follow]
//            [-d/--debug] [-a/--all] [-U/--utc]
//
// Without a path the daemon's log, "quorix-monitor.log" in the log directory of the local
// configuration ("/var/log/quorix" when it cannot be loaded), is shown. A record
//   {"component":"agent","level":"warning","msg":"slow","time":"2026-03-05T07:08:09.5+03:00","n":1}
// prints as
//   Mar  5 07:08:09.500000 WRN [agent] slow n=1
// (time in the record's offset, or UTC with --utc; levels INF DBG ERR FTL PNC WRN, other level
// texts as they are; the other members as key=<value as written>, "parent", "parent_id" and
// "instance_id" only with --all; debug records only with --debug). A line that is not such a
// record is written as it is. With colour (--color always, or auto on a terminal) DBG lines are
// grey, WRN yellow, ERR, FTL and PNC red.
//
// On a terminal, without --no-pager and --follow, the lines go through the pager: $PAGER when
// set (even empty), else /usr/bin/less, with LESS=FRX added when LESS is not set; it is started
// with an empty signal mask and every signal at its default action. --follow waits for writes to
// the file it opened and prints only what is appended after the start; a rotated file is not
// followed. The store is never contacted.
//
// Outcomes (exit code, message):
//   a bad --color value, more than one argument        4, the flag's or the parser's message
//   the file cannot be opened                          1, "failed to open log file: <error>"
//   a ".gz" file without a readable gzip header        1, "failed to open compressed log file: <error>"
//   reading or splitting the log fails (a damaged gzip stream, a line of 64 KiB or more)
//                                                      1, "failed to parse log file: <error>"
//   writing a line fails                               1, the write's failure
//   the reader of the output has gone (closed pipe, pager quit), SIGINT, SIGTERM   0
//   and, with --follow or the pager, the failures to set them up (see view.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/command.h"
#include "pkg/quorix/config/local/local.h"

namespace quorix::commandline::logtool {

struct Options {
  // The local configuration that names the log directory.
  std::string ConfigPath = config::local::kConfigPath;
  // Standard output: where the lines (and the pager's output) go; a terminal here selects the
  // pager and the colours of --color auto.
  int Stdout = 1;
  // The environment ("NAME=value") in which PAGER, LESS and PATH are looked up and that the pager
  // gets; the process's own when absent.
  std::optional<std::vector<std::string>> Environ;
  // Called in follow mode once the viewer waits for changes of the file (for tests).
  std::function<void()> OnFollow;
};

// The "log" command with its subcommand "view".
std::unique_ptr<cli::Command> NewRootCmd(const Options& opts = {});

}  // namespace quorix::commandline::logtool
