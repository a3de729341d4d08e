// The command runner: every tool command that talks to the cluster runs through RunCommand.
//
// A run reads the local configuration, connects to the key-value store under the connection
// time-out ("--kvstore-timeout"), starts the command with a command environment and waits for its
// result or for a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT; one of the last two that the process
// was started to ignore stays ignored), turns every failure into a tool error, and starts the command
// again, after a back-off wait that grows over the run (10ms, 20ms, ... 10.24s, then 10s), when
// the store reports an error after which the client must be made anew.
//
// Outcomes (exit code, message):
//   a "--cluster" that names no file in /etc/fendrake/clusters    4, see KvstoreFlags::Validate
//   configuration file absent and the defaults do not validate   5, the validation's text
//   the file cannot be examined, read, parsed or validated       1, the failure's text
//   no cluster name in the file nor in "--cluster"                5, "fendrake cluster name is not
//                                          defined neither in the local config nor on the command line"
//   (both 5s are followed by the line "name the cluster with --cluster NAME, or join this node to a
//   cluster first: quorix join --cluster NAME")
//   the connection time-out ended the attempts (also when it fired during a back-off wait or just
//   after the store answered)            15, "<timeout> timeout elapsed while trying to connect to master MDS"
//   a signal                                                     15, "interrupted"
//   a key-value error with the restart flag        restart (logged "restarting command after error (...)")
//   another key-value error, a storage library error             2, the error's text
//   a cluster state that cannot be read (HandleKVError)          3, the key, the cause, the mend
//   a client that its settings cannot make (keyvalue::ConfigError, such as a cluster file that
//   cannot be read)                                              1, the error's text
//   a tool error of the command                                  its own
//   any other error                                              1, the error's text
//
// A run never leaves a command's task behind: after a signal it waits for the command's result.
// A request to the master that an attempt wrote is remembered for the run: a restarted attempt
// waits for the master's reply to that same request instead of sending another (see
// outbox_sender.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"
#include "pkg/quorix/commandline/command.h"
#include "pkg/quorix/config/local/local.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::commandline {

using ClientFactory = std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(
    const base::Context& ctx, const keyvalue::config::Backend& backend)>;

struct RunnerOptions {
  std::string ConfigPath = config::local::kConfigPath;
  // Makes the key-value client of an attempt; the client factory by default.
  ClientFactory NewClient;
  // Times the connection time-out and the back-off waits.
  base::Clock* Clock = &base::RealClock();
};

// Runs the command as described above and returns nothing or a tool error. Blocks until the run
// is over; installs handlers of the signals above for its duration.
base::Error RunCommand(Command& cmd, const cliflags::KvstoreFlags& flags, const RunnerOptions& opts = {});

// Runs the body of a command that works without the store (and so without RunCommand) under a
// context that the signals above end, with their handlers installed for the run; the body must
// end soon after its context (script runs end their scripts' process groups). After a signal the
// result is the tool error 15 "interrupted", whatever the body returned.
base::Error RunInterruptible(const std::function<base::Error(const base::Context&)>& body);

// The local configuration for a run: the file, or the defaults for the cluster when there is no
// file; failures are tool errors (see above). Nothing is written.
base::Result<config::local::StoredConfig> initLocalConfig(const std::string& clusterName,
                                                          const std::string& path = config::local::kConfigPath);

// nil stays nil, a key-value error stays itself (so the runner sees its restart flag), a cluster
// state that cannot be read (kvclient::cluster::UnreadableState) becomes the tool error 3 that
// names the key, the cause and the mend, any other error becomes the tool error 2 with its text.
// Commands pass the failures of their store steps through it.
base::Error HandleKVError(const base::Error& err);

// The local node's record in the cluster state. A failure to load the state goes through
// HandleKVError; an unregistered node is the tool error 5 "This node is not registered in cluster
// %q" with the cluster name of the client's settings.
base::Result<proto::ClusterNode> GetCurrentNode(const base::Context& ctx, keyvalue::Interface& c);

}  // namespace quorix::commandline
