// The entry of the daemon `quorix-monitor`, which runs on every node of the HA cluster as a
// system service.
//
// In this order it reads the command line and the local configuration, sets up the process-wide
// JSON log in the daemon's log file, installs the signal handlers (SIGINT and SIGTERM end the
// run, SIGHUP reopens the log file for rotation), makes the key-value client, waits until the
// store answers and reports readiness to systemd, locks the process's memory, runs the idle loop
// (the root of the daemon's loops) under a loop guard and serves the metrics endpoint. It then
// waits until a signal or the idle loop's guard ends the run and turns that into the exit status;
// a reboot request from the loops is carried out by running the "reboot" scripts.
//
// While it waits for the store the entry runs a watchdog of its own, so that a node cut off from
// the store fences itself also while the daemon has been restarted by the store's outage (the
// watchdog's state carries over between the watchdogs of the entry and of the idle loop). It does
// so only from a state that an earlier run saved since the node booted: at the first start after
// a boot, fencing starts with the idle loop, once the store has answered.
//
// A key-value client that cannot be made because of its configuration (keyvalue::ConfigError: the
// storage cluster's file of the cluster name is missing or unreadable) ends the daemon with one
// line on standard error that says why, as a wrong cluster name would otherwise keep it waiting
// without a word: except when an earlier run of this boot saved the watchdog's state, since a
// fence may be due then; the daemon says so once and goes on trying, as it does after every other
// failure to make the client.
//
// Exit statuses: 0 when SIGINT or SIGTERM ended a running daemon; 1 for a usage error, a local
// configuration that cannot be loaded, a key-value client that its configuration cannot make, a
// signal before the idle loop ran, an idle loop that failed to start or whose guard reported an
// error, and after a reboot request; 2 when the parser refused the flags or help was asked for.
// Every end before the log file is open writes one line on standard error that says why,
// "<program>: <reason>" (the parser's own message for a refused flag), before the usage text
// where there is one: an unexpected argument, an empty cluster name (which the service takes from
// QUORIX_CLUSTER in /etc/default/quorix-monitor), or the local configuration's failure with its
// file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/config/local/local.h"
#include "pkg/quorix/monitor/idle_loop.h"

namespace quorix::daemon {

struct Options {
  // The program's name as invoked, for the usage text.
  std::string programName = "quorix-monitor";
  std::string configPath = config::local::kConfigPath;
  // A client to use instead of the one the backend factory makes from the configuration (the
  // in-memory backend, which no configuration selects). The master loop then works on this
  // client too.
  std::shared_ptr<keyvalue::Interface> client;
  // Makes the key-value client when there is no client above; the backend factory by default.
  std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(const base::Context&,
                                                                    const keyvalue::config::Backend&)>
      newClient;
  // The idle loop's options (runtime directory, scripts, clock, ...); the entry's watchdog and
  // the reboot path use its runtime directory, clock, scripts and configuration monitor too.
  monitor::IdleLoopOptions idle;
  // Locks the pages mapped now into memory; default mlockall(MCL_CURRENT).
  std::function<base::Error()> lockMemory;
};

// Runs the daemon with the arguments after the program name and gives the exit status. The
// reboot path does not return: it ends the process with status 1.
int Main(const std::vector<std::string>& args, const Options& opts = {});

// The listening address of the metrics server in the form of its HTTP library ("port" for every
// interface, "ip:port"), from a "host:port" address; an empty address is port 80 of every
// interface and a host name is resolved to its first IPv4 address.
base::Result<std::string> listeningPorts(const std::string& address);

}  // namespace quorix::daemon
