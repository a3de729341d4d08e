// join, leave, suspend, resume and cleanup-broken: a node's membership in the HA cluster.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "cmd/quorix/compat/commands.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/annotations/annotations.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/config/local/local.h"
#include "pkg/quorix/enumerate/enumerate.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/outbox/outbox.h"
#include "pkg/scripting/scripting.h"

namespace quorix::compat {

namespace clierror = commandline::clierror;

// ---- flag records ----

namespace {

// Checks each token as a name under the flag "--token" and returns the first failure. An empty
// list passes, so suspend and resume without tokens still validate.
base::Error validateTokens(const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    if (base::Error e = cliflags::ValidateName("--token", token)) return e;
  }
  return {};
}

}  // namespace

void JoinFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  fs.BoolVar(&IgnoreResources, "ignore-res", 'r', false,
             "do not automatically add resources when enabling high availability support");
}

// Join takes no node address flags because it always acts on the local node, so only the request
// flags are checked.
base::Error JoinFlags::Validate() const { return Request.Validate(); }

void LeaveFlags::Install(cli::FlagSet& fs) {
  Address.Install(fs);
  Request.Install(fs);
}

// The request flags are checked before the address flags, so a bad "--master-timeout" is reported
// even when the address flags also conflict.
base::Error LeaveFlags::Validate() const {
  if (base::Error e = Request.Validate()) return e;
  return Address.Validate();
}

void SuspendFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
  // Both slices take a comma list or a repeated flag, and the values add up. The tests pass
  // "--description d1 --description d2" alongside "--token t1,t2".
  fs.StringSliceVar(&Token, "token", 0, {}, "comma separated list of tokens");
  fs.StringSliceVar(&Description, "description", 0, {}, "a comma-separated list of token descriptions");
}

// This runs before any store connection is made, so each refusal here ends as a usage error (exit
// status 4 in the tests).
base::Error SuspendFlags::Validate() const {
  if (base::Error e = Request.Validate()) return e;
  if (base::Error e = Address.Validate()) return e;
  // Descriptions are optional, but once given they pair with tokens by position. "--token a,b
  // --description x" gives 2 against 1 and is refused, and "--description x" alone gives 0 against
  // 1 and is refused too. nodeSuspend relies on this rule when it indexes Description[i].
  if (!Description.empty() && Description.size() != Token.size()) {
    return clierror::NewError(clierror::ErrParam, "the number of tokens must be equal to the number of descriptions");
  }
  if (base::Error e = validateTokens(Token)) return e;
  for (const std::string& description : Description) {
    if (base::Error e = cliflags::ValidateName("--description", description)) return e;
  }
  return {};
}

void ResumeFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
  // With "-a" the tokens come from the cluster state at send time, not from the command line.
  fs.BoolVar(&All, "all", 'a', false, "resume node using all currently active tokens");
  fs.StringSliceVar(&Token, "token", 0, {}, "comma separated list of tokens");
}

base::Error ResumeFlags::Validate() const {
  // This is checked before the request flags, so the conflict is reported whatever else is wrong.
  // "-a" with a bad "--master-timeout" and no token reaches the timeout check instead.
  if (All && !Token.empty()) {
    return clierror::NewError(clierror::ErrParam, "the flags '--all' and '--token' are mutually exclusive");
  }
  if (base::Error e = Request.Validate()) return e;
  if (base::Error e = Address.Validate()) return e;
  return validateTokens(Token);
}

void cleanupBrokenFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  fs.BoolVar(&WithoutRelocation, "without-relocation", 'r', false, "delete broken resources without relocating them");
  // The tests show this value sent as "delete_on_failure" in the request.
  fs.BoolVar(&Force, "force", 'f', false,
             "forcefully delete broken resources that cannot be relocated due to errors");
}

base::Error cleanupBrokenFlags::Validate() const { return Request.Validate(); }

// ---- the node a command acts on ----

base::Result<std::string> getNodeIdFromFlags(const cliflags::NodeAddressFlags& f, const proto::ClusterState& state,
                                             keyvalue::Interface& c) {
  // An explicit id is returned as given, without checking that it is registered. Later checks
  // refuse an unknown id (exit status 5 in the tests).
  if (!f.NodeId.empty()) {
    return f.NodeId;
  }
  // With neither flag the command means the local node, whose id comes from the key-value client.
  if (!f.NodeIP) {
    return c.GetNodeId();
  }
  for (const auto& [id, node] : state.Nodes) {
    const std::optional<cli::IP> ip = cli::IP::Parse(node.Address);
    // An address that does not parse cannot match. It is logged with its node id and skipped, so
    // one bad entry does not block commands aimed at other nodes.
    if (!ip) {
      logging::Entry().WithField("node_ip", node.Address).WithField("node_id", id).Warn("cannot parse node IP address");
      continue;
    }
    if (*ip == *f.NodeIP) {
      return id;
    }
  }
  // No registered node has the address. The flag itself was valid, so this is a system error (exit
  // status 1 in the tests) rather than a usage error.
  return base::Fail(clierror::NewErrorf(clierror::ErrSystem, "node with IP address {} is not found among registered nodes",
                                        base::Quote(f.NodeIP->String())));
}

namespace {

// Fills the node id of a request from the flags.
template <class Payload>
commandline::OutboxFiller nodeIdFiller(const cliflags::NodeAddressFlags& address, keyvalue::Interface& c,
                                       std::optional<Payload> proto::OutboxData::*payload) {
  // The address flags and the client are captured by reference, so the filler must run while the
  // command's flags and environment live. The payload member must already be emplaced, as each
  // caller does before building its sender, since it is dereferenced without a check. The id is
  // resolved against the state handed in at send time.
  return [&address, &c, payload](proto::OutboxMessage& msg, const proto::ClusterState& state) -> base::Error {
    base::Result<std::string> id = getNodeIdFromFlags(address, state, c);
    if (!id) return id.error();
    (msg.Data.*payload)->NodeId = *id;
    return {};
  };
}

// The resources of a join that are registered already, each with where it is, as the refusal
// that add gives for one (exit status 1). Nothing for a registered node, whose join is refused for
// that.
base::Error joinResourcesFree(const proto::Resources& resources, const proto::ClusterState& state,
                              const std::string& nodeId) {
  // The join of a registered node is refused on its own grounds (exit status 14), and
  // registeredAlready builds on that refusal. Reporting resource clashes here would hide it, as
  // the test that joins twice shows.
  if (state.Nodes.contains(nodeId)) {
    return {};
  }
  std::vector<std::string> inUse;
  // Every clash is collected so one run names them all. With vm-1 on another node, vm-2 free and
  // vm-3 broken, the error has a line for vm-1, a line for vm-3 and then the hint.
  for (const auto& [id, res] : resources) {
    if (base::Error e = proto::outbox::AssertUniqueResource(state, id)) inUse.push_back(e.text());
  }
  if (inUse.empty()) {
    return {};
  }
  inUse.push_back("join with --ignore-res to register the node without its resources");
  return clierror::NewError(clierror::ErrSystem, base::Join(inUse, "\n"));
}

// A join refused because the node is registered in the cluster already (exit code 14). A join
// whose wait timed out may have been applied by the master later, and then its local file was never
// written: when the file names no cluster, the configuration of this run (with the cluster of
// "--cluster") is written now and the refusal says so. A file that names a cluster is left alone.
base::Error registeredAlready(const base::Error& refusal, const commandline::CommandEnvironment& env,
                              const RootOptions& opts) {
  // Only the already-registered refusal is handled here. Rejections, time-outs and any other error
  // are returned untouched.
  const auto* toolErr = refusal.As<clierror::Error>();
  if (toolErr == nullptr || toolErr->Code() != clierror::ErrAlreadyInCluster) {
    return refusal;
  }
  // The runner has just read the file, or found none; one that cannot be read now is left alone.
  std::error_code ec;
  // A file whose existence cannot be checked counts as present and is read. Only a missing file,
  // or one whose backend is absent or names no cluster, goes on to be written.
  if (std::filesystem::exists(opts.Runner.ConfigPath, ec) || ec) {
    const base::Result<config::local::StoredConfig> file = config::local::NewFromFileRaw(opts.Runner.ConfigPath);
    if (!file || (file->Backend && !file->Backend->ClusterId().empty())) {
      return refusal;
    }
  }
  // env.Config is saved rather than the raw file. The tests show that settings from a file without
  // a cluster, such as its tool log level, survive, while the cluster becomes the one of
  // "--cluster".
  if (base::Error e = env.Config.Save(opts.Runner.ConfigPath)) {
    return systemError(base::Errorf("{}, but its local configuration was not saved: {}", refusal, e));
  }
  const std::string cluster = env.Config.Backend ? env.Config.Backend->ClusterId() : "";
  // The status stays ErrAlreadyInCluster (14 in the tests), so callers still see a refusal, now
  // with a second line saying the file was written.
  return clierror::NewErrorf(clierror::ErrAlreadyInCluster, "{}\nthe local configuration {} named no cluster and now names {}",
                             refusal, base::Quote(opts.Runner.ConfigPath), base::Quote(cluster));
}

base::Error nodeJoin(commandline::CommandEnvironment& env, const JoinFlags& flags, const RootOptions& opts) {
  // A node registered without its local configuration would not know its cluster, and a second
  // join would be refused: find out first that the file can be written (a fresh node may not
  // even have its directory yet).
  if (base::Error e = config::local::PrepareSave(opts.Runner.ConfigPath)) {
    // Nothing has been written to the outbox, so the node's membership is unchanged. The test with
    // a 250-character file name checks that the master saw nothing.
    return systemError(base::Errorf("{}; the join request was not sent", e));
  }
  // The resources are not set here because they depend on the cluster state, which only the
  // sender's filler receives.
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgNodeJoin;
  msg.Data.NodeJoin.emplace();
  msg.Data.NodeJoin->NodeAddress = env.Client->GetNodeAddress();
  msg.Data.NodeJoin->Annotations = annotations::Make();
  commandline::OutboxSender sender = newSender(opts, *env.Client, std::move(msg));
  // With "--ignore-res" the enumerate scripts never run and no clash is checked, so the request
  // carries an empty resource map.
  if (!flags.IgnoreResources) {
    sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
      // Enumeration runs each time the filler runs. A failing script or malformed output becomes a
      // system error (exit status 1 in the tests), and nothing is sent.
      scripting::DirRunner scripts(opts.ScriptsDir);
      // The enumeration refuses what the master would (control characters, invalid UTF-8) and an
      // id listed twice.
      base::Result<proto::Resources> resources = enumerate::EnumerateResources(env.Ctx, scripts);
      if (!resources) return systemError(resources.error());
      // The clash check uses the local node's id, since a join is always for this node.
      if (base::Error e = joinResourcesFree(*resources, state, env.Client->GetNodeId())) return e;
      m.Data.NodeJoin->Resources = std::move(*resources);
      return {};
    });
  }
  // Only a refusal as registered can still lead to the local file being written. Rejections (11)
  // and time-outs (15) leave the file alone, as the tests check.
  if (base::Error e = sender.Do(env.Ctx, flags.Request.MasterTimeout)) {
    return registeredAlready(e, env, opts);
  }
  // The configuration of this run carries the cluster name of "--cluster".
  if (base::Error e = env.Config.Save(opts.Runner.ConfigPath)) {
    // At this point the request has already been sent or applied, so the error must say which.
    const std::string cluster = env.Config.Backend ? env.Config.Backend->ClusterId() : "";
    // A negative MasterTimeout means the tool did not wait, so the text says only that the request
    // was sent.
    const std::string done = flags.Request.MasterTimeout < 0
                                 ? fmt::format("the join request to cluster {} was sent", base::Quote(cluster))
                                 : fmt::format("the node is registered in cluster {}", base::Quote(cluster));
    // Joining again alone would be refused as registered, so the advice starts with a leave.
    return systemError(base::Errorf(
        "{}, but its local configuration was not saved: {}; once the cause is mended, run "
        "\"quorix leave --cluster {}\" and then \"quorix join --cluster {}\"",
        done, e, cluster, cluster));
  }
  return {};
}

base::Error nodeLeave(commandline::CommandEnvironment& env, const LeaveFlags& flags, const RootOptions& opts,
                      bool quiet, cli::Writer& errOut) {
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgNodeLeave;
  msg.Data.NodeLeave.emplace();
  commandline::OutboxSender sender = newSender(opts, *env.Client, std::move(msg));
  // This counter is set by the filler from the state it sees. It stays 0 when the node is not
  // registered or the filler did not run.
  size_t resources = 0;  // of the node leaving, as registered when the request was sent
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
    // Builds the shared id filler and calls it at once, reusing the lookup that suspend and resume
    // use.
    if (base::Error e = nodeIdFiller(flags.Address, *env.Client, &proto::OutboxData::NodeLeave)(m, state)) {
      return e;
    }
    if (auto node = state.Nodes.find(m.Data.NodeLeave->NodeId); node != state.Nodes.end()) {
      resources = node->second.Resources.size();
    }
    return {};
  });
  // Any failure returns before the local file is touched, so a rejected or timed-out leave keeps
  // the cluster name.
  if (base::Error e = sender.Do(env.Ctx, flags.Request.MasterTimeout)) {
    return e;
  }
  // The node of the request sent: after a restart the filler of this run has not run.
  const std::string& left = sender.Message().Data.NodeLeave->NodeId;
  // Only the local node's leave clears the local file. Leaving another node by id or address
  // leaves the file alone, as the tests check.
  if (left == env.Client->GetNodeId()) {
    // The cluster id is cleared on a copy, so env.Config keeps the cluster for the rest of this
    // run and only the saved file loses it.
    config::local::StoredConfig conf = env.Config;
    if (conf.Backend) {
      conf.Backend->SetClusterId("");
    }
    // The leave has already taken effect or been sent, so this error concerns only the file.
    if (base::Error e = conf.Save(opts.Runner.ConfigPath)) {
      return systemError(e);
    }
  }
  // A node named on the command line may be up and run its resources: nothing manages them now
  // (or, not waited for, once the master has applied the request).
  const bool named = !flags.Address.NodeId.empty() || flags.Address.NodeIP;
  // Example: two resources give "2 resources" and "them", and one gives "1 resource" and "it". A
  // node with none prints nothing.
  if (named && resources > 0 && !quiet) {
    const std::string what = fmt::format("{} {}", resources, resources == 1 ? "resource" : "resources");
    const char* them = resources == 1 ? "it" : "them";
    // A negative timeout means the request was not waited for, so the line speaks of the future.
    print(errOut, flags.Request.MasterTimeout < 0
                      ? fmt::format("node {} leaves the HA cluster with its {} once the master applies the request: "
                                    "HA will no longer manage {}\n",
                                    base::Quote(left), what, them)
                      : fmt::format("node {} left the HA cluster with its {}: HA no longer manages {}\n",
                                    base::Quote(left), what, them));
  }
  return {};
}

base::Error nodeSuspend(commandline::CommandEnvironment& env, const SuspendFlags& flags, const RootOptions& opts) {
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgNodeSuspend;
  msg.Data.NodeSuspend.emplace();
  commandline::OutboxSender sender = newSender(opts, *env.Client, std::move(msg));
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
    if (base::Error e = nodeIdFiller(flags.Address, *env.Client, &proto::OutboxData::NodeSuspend)(m, state)) {
      return e;
    }
    proto::NodeSuspend& p = *m.Data.NodeSuspend;
    // A cluster without the token capability gets a suspend with no tokens field. Only a suspend
    // that names tokens is refused, with exit status 21 in the tests.
    if (!state.Capabilities.Contain(proto::CapSuspendTokens)) {
      if (!flags.Token.empty()) {
        return clierror::NewError(clierror::ErrInsufficientClusterCapabilities,
                                  "cluster capabilities are insufficient to process a suspend request with tokens");
      }
      return {};
    }
    if (flags.Token.empty()) {
      // A plain suspend sends one default token. A second plain suspend of the same node is
      // therefore refused as "token \"\" already present" until a plain resume.
      p.Tokens = {proto::SuspendToken{}};
      return {};
    }
    for (size_t i = 0; i < flags.Token.size(); ++i) {
      // Validate guarantees Description is either empty or as long as Token, so index i is in
      // range. "--token t1,t2 --description d1,d2" yields the pairs t1/d1 and t2/d2.
      p.Tokens.push_back(proto::SuspendToken{flags.Token[i], flags.Description.empty() ? "" : flags.Description[i]});
    }
    return {};
  });
  return sender.Do(env.Ctx, flags.Request.MasterTimeout);
}

base::Error nodeResume(commandline::CommandEnvironment& env, const ResumeFlags& flags, const RootOptions& opts) {
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgNodeResume;
  msg.Data.NodeResume.emplace();
  commandline::OutboxSender sender = newSender(opts, *env.Client, std::move(msg));
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
    if (base::Error e = nodeIdFiller(flags.Address, *env.Client, &proto::OutboxData::NodeResume)(m, state)) {
      return e;
    }
    proto::NodeResume& p = *m.Data.NodeResume;
    // Without the capability, only a resume with neither "--token" nor "--all" is sent, and it
    // carries no tokens.
    if (!state.Capabilities.Contain(proto::CapSuspendTokens)) {
      if (!flags.Token.empty() || flags.All) {
        return clierror::NewError(clierror::ErrInsufficientClusterCapabilities,
                                  "cluster capabilities are insufficient to process a resume request with suspend tokens");
      }
      return {};
    }
    std::vector<std::string> tokens;
    if (flags.All) {
      // "--all" resolves to the node's tokens at send time, in the order the node holds them. A
      // node missing from the state is refused here with ErrNotRegistered (exit status 5 in the
      // tests).
      auto node = state.Nodes.find(p.NodeId);
      if (node == state.Nodes.end()) {
        return clierror::NewErrorf(clierror::ErrNotRegistered, "node {} is not registered in the cluster", p.NodeId);
      }
      for (const proto::NodeSuspendToken& t : node->second.SuspendTokens) tokens.push_back(t.Id);
    } else {
      tokens = flags.Token;
    }
    // An empty list, from a plain resume or from "--all" on a node holding no tokens, becomes the
    // one empty token that a plain suspend sets.
    if (tokens.empty()) {
      tokens = {""};
    }
    p.Tokens = std::move(tokens);
    return {};
  });
  return sender.Do(env.Ctx, flags.Request.MasterTimeout);
}

// Printed only when a rejected cleanup still leaves broken resources behind.
constexpr char kCleanupAdvice[] =
    "Some broken resources are still present in the HA cluster.\n"
    "Check quorix-monitor.log on the master node for details.\n"
    "You can specify the --force flag to forcefully remove broken resources.\n";

base::Error cleanupBroken(commandline::CommandEnvironment& env, const cleanupBrokenFlags& flags, const RootOptions& opts,
                          bool quiet, cli::Writer& errOut) {
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgCleanupBroken;
  // The fields are positional, WithoutRelocation then Force; the request shows them as
  // "without_relocation" and "delete_on_failure".
  msg.Data.CleanupBroken = proto::CleanupBroken{flags.WithoutRelocation, flags.Force};
  const base::Error err = newSender(opts, *env.Client, std::move(msg)).Do(env.Ctx, flags.Request.MasterTimeout);
  const auto* toolErr = err.As<clierror::Error>();
  // Success, time-outs and every error other than a rejection go back unchanged.
  if (toolErr == nullptr || toolErr->Code() != clierror::ErrRejected) {
    return err;
  }
  // The master consumed the request, but broken resources remain: those it could not relocate.
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(env.Ctx, *env.Client);
  if (!state) {
    return commandline::HandleKVError(state.error());
  }
  // With nothing broken, the rejection had another cause and is reported as it is (exit status 1
  // in the tests).
  if (state->Broken.empty()) {
    return err;
  }
  // Broken resources remain, so the command ends with exit status 0 and advice on standard error,
  // unless "-q" was given.
  if (!quiet) {
    print(errOut, kCleanupAdvice);
  }
  return {};
}

// Shared by the long help of suspend and of resume, so both describe the same nesting.
constexpr char kTokensExample[] =
    "Tokens given with '--token' (a single token or a comma-separated list) allow\n"
    "nested suspends of one node, for example:\n"
    "  - client1 suspends the node with the token \"t1\";\n"
    "  - client2 suspends the same node with the token \"t2\": the node is now\n"
    "    suspended with both tokens;\n"
    "  - client2 resumes the node with the token \"t2\": the node stays suspended\n"
    "    with the token \"t1\";\n"
    "  - client1 resumes the node with the token \"t1\": the node is fully resumed.\n";

constexpr char kSuspendedNode[] =
    "While a node is suspended, the failure of the node is not handled, and resources\n"
    "of other failed nodes are not relocated to it.\n";

// A command of this file: its record is installed, validated by the pre-run and handed to the
// body, which runs under the command runner. The body is also given whether "-q" was given (no
// advice on standard error then) and the command's error writer.
template <class Flags, class Body>
std::unique_ptr<cli::Command> newAdvisingCommand(const RootOptions& opts, Body body) {
  // One record is shared by the pre-run and run closures, so the values the flag set parses into
  // it are the ones validated and then used.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  flags->Install(cmd->Flags());
  // Validation runs before the body, so flag errors end as usage errors before any store client is
  // made, as the tests check with store.made being zero.
  cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>&) { return flags->Validate(); };
  cmd->Run = [flags, opts, body](cli::Command& c, const std::vector<std::string>&) {
    // "-q" is looked up by name through the command, and the tests show it works both before and
    // after the subcommand. An absent flag counts as not quiet.
    const cli::Flag* q = c.LookupFlag("quiet");
    const bool quiet = q != nullptr && q->Value->String() == "true";
    cli::Writer& errOut = c.Err();
    // The store connection flags come from the request record, so every flag record used here
    // needs a Request member.
    return runBody(opts, flags->Request.Kvstore, [flags, &opts, body, quiet, &errOut](commandline::CommandEnvironment& env) {
      return body(env, *flags, opts, quiet, errOut);
    });
  };
  return cmd;
}

// newAdvisingCommand for a body that gives no advice.
template <class Flags, class Body>
std::unique_ptr<cli::Command> newCommand(const RootOptions& opts, Body body) {
  // Adapts a three-argument body so all five commands are built the same way; the quiet flag and
  // the error writer are dropped.
  return newAdvisingCommand<Flags>(
      opts, [body](commandline::CommandEnvironment& env, const Flags& flags, const RootOptions& o, bool, cli::Writer&) {
        return body(env, flags, o);
      });
}

}  // namespace

void addNodeCommands(cli::Command& root, const RootOptions& opts) {
  {
    // Join requires "--cluster". Without it the run ends with exit status 4 and the usage text,
    // before any work is done.
    std::unique_ptr<cli::Command> cmd = newCommand<JoinFlags>(opts, nodeJoin);
    cmd->Use = "join --cluster=<cluster_name>";
    cmd->Short = "Enable high availability support for the local node";
    cmd->Flags().MarkRequired("cluster");
    root.AddCommand(std::move(cmd));
  }
  {
    // Leave and cleanup-broken use the advising form because they can print to standard error on
    // success.
    std::unique_ptr<cli::Command> cmd = newAdvisingCommand<LeaveFlags>(opts, nodeLeave);
    cmd->Use = "leave";
    cmd->Short = "Disable high availability support for the specified node";
    cmd->Long =
        "Disable high availability support for the specified node.\n"
        "\n"
        "Without the arguments, the local node will leave the high availability cluster.\n"
        "In order to remove some other node, registered in the HA cluster, you need to\n"
        "specify either the node identifier (--node-id flag) or the node IP address\n"
        "(--node-ip flag).\n";
    root.AddCommand(std::move(cmd));
  }
  {
    std::unique_ptr<cli::Command> cmd = newCommand<SuspendFlags>(opts, nodeSuspend);
    cmd->Use = "suspend [--token <t1,t2,...> [--description <t1_description,t2_description,...>]]";
    cmd->Short = "Temporary suspend node membership in the HA cluster";
    cmd->Long = std::string(
                    "Temporary suspend node membership in the HA cluster\n"
                    "\n") +
                kSuspendedNode +
                "Use \"quorix resume\" to restore the node's membership.\n"
                "\n" +
                kTokensExample +
                "\n"
                "The '--description' value, if set, must hold as many comma-separated values as\n"
                "'--token', for example:\n"
                "  quorix suspend --token t1,t2,t3 --description d1,d2,d3\n";
    root.AddCommand(std::move(cmd));
  }
  {
    std::unique_ptr<cli::Command> cmd = newCommand<ResumeFlags>(opts, nodeResume);
    cmd->Use = "resume [--token <t1,t2,...>]";
    cmd->Short = "Resume node membership in the HA cluster";
    cmd->Long = std::string(
                    "Resume node membership in the HA cluster\n"
                    "\n"
                    "This command reverts the effect of \"quorix suspend\".\n") +
                kSuspendedNode + "\n" + kTokensExample +
                "\n"
                "With '--all', all tokens currently active for the node are supplied to '--token'.\n";
    root.AddCommand(std::move(cmd));
  }
  {
    std::unique_ptr<cli::Command> cmd = newAdvisingCommand<cleanupBrokenFlags>(opts, cleanupBroken);
    cmd->Use = "cleanup-broken";
    cmd->Short = "Clean up all broken resources in the cluster";
    cmd->Long =
        "Clean up all broken resources in the cluster\n"
        "\n"
        "By default, this command attempts to relocate all broken resources in the cluster\n"
        "to role-compatible nodes. Resources are not started after relocation and can be\n"
        "manually assigned to desired nodes.\n"
        "\n"
        "If the --without-relocation flag is specified, broken resources will be deleted\n"
        "without relocation to cluster nodes. The corresponding files on the cluster\n"
        "filesystem will be left intact.\n";
    root.AddCommand(std::move(cmd));
  }
}

}  // namespace quorix::compat
