// add-role, del-role, disable-roles, enable-roles, set-roles, get-roles and list-supported-roles:
// the roles of the nodes, kept in their annotations.
#include <memory>

#include "cmd/quorix/compat/commands.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/scanner.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/node-roles/node_roles.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/scripting/scripting.h"

namespace quorix::compat {

namespace clierror = commandline::clierror;

// ---- flag records ----

void RoleAddFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
}

base::Error RoleAddFlags::Validate() const {
  if (base::Error e = Request.Validate()) return e;
  return validateNames(Address.Validate(), {{"<role[,role...]>", Role}});
}

void RoleDelFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
}

base::Error RoleDelFlags::Validate() const {
  if (base::Error e = Request.Validate()) return e;
  // The label "<role[,role]>" matches del-role's Use string and its error text, not the add-role
  // label.
  return validateNames(Address.Validate(), {{"<role[,role]>", Role}});
}

void DisableRolesFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
}

// enable-roles and disable-roles take no positional argument, so only request and address flags
// are checked.
base::Error DisableRolesFlags::Validate() const {
  if (base::Error e = Request.Validate()) return e;
  return Address.Validate();
}

void RolesSetFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
}

base::Error RolesSetFlags::Validate() const {
  // The role-list syntax is checked before anything else, e.g. "ISCSI,NFS" passes while
  // "ISCSI,,NFS" or "NFS,*" fails. The error text is kept but is re-filed as a parameter error,
  // which the usage-error tests see as exit code 4.
  if (base::Error e = node_roles::NodeRoles(Roles).Validate()) {
    return clierror::NewError(clierror::ErrParam, e.text());
  }
  if (base::Error e = Request.Validate()) return e;
  return validateNames(Address.Validate(), {{"<role[,role...]>", Roles}});
}

void RolesGetFlags::Install(cli::FlagSet& fs) {
  Output.Install(fs);
  Kvstore.Install(fs);
  Address.Install(fs);
}

base::Error RolesGetFlags::Validate() const {
  // The output format is checked first, so "-X -j" is refused before the store and address flags
  // are looked at.
  if (base::Error e = Output.Validate()) return e;
  if (base::Error e = Kvstore.Validate()) return e;
  return Address.Validate();
}

namespace {

// The node id is left unquoted and filed as a system error, e.g. "node 00000000000000ff is not
// registered" with exit code 1.
base::Error notRegistered(const std::string& nodeId) {
  return clierror::NewErrorf(clierror::ErrSystem, "node {} is not registered", nodeId);
}

// Prepares the request that changes one annotation key of the node: with guarded updates, only
// the key, guarded by its current value (empty when absent); otherwise all of the node's
// annotations, replaced as a whole. The caller sets the key's new value.
void prepareUpdate(proto::NodeSetAnnotations& payload, const proto::ClusterNode& node, const std::string& key,
                   const proto::Capabilities& caps) {
  if (caps.Contain(proto::CapAnnotationsGuard)) {
    // Guarded form: only the key is sent, and the guard holds the value the update expects to
    // replace.
    payload.Annotations = proto::Annotations{};
    auto current = node.Annotations.find(key);
    // An absent key is guarded as "", which is what set-roles sends on a node without node-roles:
    // {"guard":{"node-roles":""}}.
    payload.Guard = proto::Annotations{{key, current != node.Annotations.end() ? current->second : ""}};
  } else {
    // Unguarded form: the caller then overwrites one key of a full copy, so every other annotation
    // is sent back unchanged. The second set-roles test shows node-capabilities and node-hostname
    // resent this way.
    payload.Annotations = node.Annotations.Clone();
    payload.Guard = proto::Annotations{};
  }
}

// An absent annotation reads as "", so get-roles prints "\n" (or "[]" with -j) for a node with no
// roles.
std::string nodeRoles(const proto::ClusterNode& node) {
  auto it = node.Annotations.find(proto::AnnotationNodeRoles);
  return it != node.Annotations.end() ? it->second : "";
}

// The payload slot is created here, so every Fill callback can dereference
// *m.Data.NodeSetAnnotations without checking it first.
proto::OutboxMessage setAnnotations() {
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgNodeSetAnnotations;
  msg.Data.NodeSetAnnotations.emplace();
  return msg;
}

// set-roles sends the list exactly as typed, because PreRun has already validated its syntax. The
// node is resolved from the state the Fill callback receives.
base::Error rolesSet(commandline::CommandEnvironment& env, const RolesSetFlags& flags, const RootOptions& opts) {
  commandline::OutboxSender sender = newSender(opts, *env.Client, setAnnotations());
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
    base::Result<std::string> id = getNodeIdFromFlags(flags.Address, state, *env.Client);
    if (!id) return id.error();
    return updateRoles(*m.Data.NodeSetAnnotations, *id, flags.Roles, state);
  });
  return sender.Do(env.Ctx, flags.Request.MasterTimeout);
}

// The body of add-role (add) or del-role.
template <class Flags>
base::Error roleEdit(commandline::CommandEnvironment& env, const Flags& flags, const RootOptions& opts, bool add) {
  commandline::OutboxSender sender = newSender(opts, *env.Client, setAnnotations());
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
    base::Result<std::string> id = getNodeIdFromFlags(flags.Address, state, *env.Client);
    if (!id) return id.error();
    auto node = state.Nodes.find(*id);
    // The id from the flags may name a node that is not in the state.
    if (node == state.Nodes.end()) return notRegistered(*id);
    const node_roles::NodeRoles current(nodeRoles(node->second));
    base::Result<node_roles::NodeRoles> roles =
        add ? node_roles::AddRole(current, flags.Role) : node_roles::DeleteRole(current, flags.Role);
    // A list the edit cannot produce, such as "~NFS" after "*", becomes a system error (exit code
    // 1), and nothing is sent.
    if (!roles) return systemError(roles.error());
    return updateRoles(*m.Data.NodeSetAnnotations, *id, roles->str(), state);
  });
  return sender.Do(env.Ctx, flags.Request.MasterTimeout);
}

// get-roles reads the state straight from the store. No request is built and no master is
// involved.
base::Error rolesGet(commandline::CommandEnvironment& env, const RolesGetFlags& flags, cli::Writer& out) {
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(env.Ctx, *env.Client);
  if (!state) {
    return commandline::HandleKVError(state.error());
  }
  base::Result<std::string> id = getNodeIdFromFlags(flags.Address, *state, *env.Client);
  if (!id) {
    return id.error();
  }
  auto node = state->Nodes.find(*id);
  // This error is filed as not-registered and quotes both the id and the cluster id, e.g. Node
  // "00000000000000ff" is not registered in cluster "c1"; the tests see exit code 5.
  if (node == state->Nodes.end()) {
    return clierror::NewErrorf(clierror::ErrNotRegistered, "Node {} is not registered in cluster {}", base::Quote(*id),
                               base::Quote(env.Client->Config().ClusterId()));
  }
  const node_roles::NodeRoles roles(nodeRoles(node->second));
  // The plain comma list is the default, and XML or JSON replace it. Validate allows at most one
  // of the two flags.
  base::Result<std::string> text = roles.str();
  if (flags.Output.XML) {
    text = roles.ToXML();
  } else if (flags.Output.JSON) {
    text = roles.ToJSON();
  }
  if (!text) {
    return systemError(text.error());
  }
  // A newline is always added, so an empty plain list prints a single "\n".
  print(out, *text + "\n");
  return {};
}

// Prints what the "get-property" scripts tell of the node's roles, line by line.
base::Error listSupportedRoles(const base::Context& ctx, const std::string& scriptsDir, cli::Writer& out) {
  // Only a failure while reading script output is kept here; the error of RunAllScripts itself is
  // returned separately.
  struct ReadError {
    base::Mutex mu;
    base::Error err GUARDED_BY(mu);  // the last failure to read an output
  };
  auto kept = std::make_shared<ReadError>();
  auto handler = [kept, &out](base::Reader& r) {
    // Each line is printed with its line ending normalised: "ISCSI\r\nNFS" prints as
    // "ISCSI\nNFS\n", including the last line, which had no newline. A 65536-byte line makes Err()
    // report a failure, and the tests see exit code 1.
    base::LineScanner lines(r);
    while (lines.Scan()) {
      print(out, std::string(lines.Text()) + "\n");
    }
    if (base::Error e = lines.Err()) {
      base::MutexLock lk(kept->mu);
      kept->err = e;
    }
  };
  base::Error err = scripting::RunAllScripts(
      ctx, "get-property",
      {scripting::WithScriptsDir(scriptsDir), scripting::WithEnvironment({"PROPERTY_NAME=type", "OUTPUT_FD=1"}),
       scripting::WithOutputHandler(handler)});
  // The error from RunAllScripts takes precedence; a kept read failure is reported only when the
  // run itself succeeded.
  if (!err) {
    base::MutexLock lk(kept->mu);
    err = kept->err;
  }
  return err ? systemError(err) : base::Error();
}

}  // namespace

// Used by both set-roles and the add/del path. The node is looked up again in the given state, so
// a stale id is reported as not registered.
base::Error updateRoles(proto::NodeSetAnnotations& payload, const std::string& nodeId, const std::string& roles,
                        const proto::ClusterState& state) {
  auto node = state.Nodes.find(nodeId);
  if (node == state.Nodes.end()) {
    return notRegistered(nodeId);
  }
  prepareUpdate(payload, node->second, proto::AnnotationNodeRoles, state.Capabilities);
  // Written after prepareUpdate, so the new list overrides any cloned value. For set-roles "B,C"
  // on a node without guarded updates, the sent annotations are the node's other keys plus
  // node-roles "B,C", with no guard.
  payload.Annotations[proto::AnnotationNodeRoles] = roles;
  payload.NodeId = nodeId;
  return {};
}

commandline::BasicCommandFunc toggleRoles(bool disable, std::shared_ptr<const DisableRolesFlags> flags,
                                          const RootOptions& opts) {
  // The returned body captures the shared flags record and a copy of opts, so it holds no
  // reference to the registration scope.
  return [disable, flags, opts](commandline::CommandEnvironment& env) -> base::Error {
    // Made anew for each run and compared by identity.
    const base::Error already = base::NewError("roles are already enabled/disabled");
    commandline::OutboxSender sender = newSender(opts, *env.Client, setAnnotations());
    sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
      base::Result<std::string> id = getNodeIdFromFlags(flags->Address, state, *env.Client);
      if (!id) return id.error();
      auto node = state.Nodes.find(*id);
      if (node == state.Nodes.end()) return notRegistered(*id);
      // If the node is already in the requested state, the sentinel ends the Fill without building
      // a payload, and nothing is sent. For example, enable-roles on a fresh node sends nothing.
      if (node->second.Annotations.AreRolesDisabled() == disable) return already;
      proto::NodeSetAnnotations& p = *m.Data.NodeSetAnnotations;
      // The guard applies to the node-disable-roles key. DisableRoles and EnableRoles then write
      // that key, which the tests see as "yes" and "no".
      prepareUpdate(p, node->second, proto::AnnotationNodeDisableRoles, state.Capabilities);
      if (disable) {
        p.Annotations.DisableRoles();
      } else {
        p.Annotations.EnableRoles();
      }
      p.NodeId = *id;
      return {};
    });
    const base::Error err = sender.Do(env.Ctx, flags->Request.MasterTimeout);
    // Only this run's sentinel is turned into success; any other error, including one with the
    // same text, is returned as it is.
    return err.Is(already) ? base::Error() : err;
  };
}

// Each command shares one flags record between its PreRun and Run. PreRun copies the positional
// argument into the record and validates it, and Run builds the environment through runBody with
// the record's store options.
void addRoleCommands(cli::Command& root, const RootOptions& opts) {
  {
    auto flags = std::make_shared<RoleAddFlags>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "add-role <role[,role...]>";
    cmd->Short = "Add the specified role(s) for the local node";
    cmd->Example =
        "  # Add roles \"ISCSI\" and \"NFS\" to the list of roles, set for the local node\n"
        "  quorix add-role ISCSI,NFS";
    cmd->Hidden = true;
    cmd->Args = cli::ExactArgs(1);
    flags->Install(cmd->Flags());
    cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>& args) {
      // Indexing args[0] relies on the ExactArgs(1) count check set above.
      flags->Role = args[0];
      return flags->Validate();
    };
    cmd->Run = [flags, opts](cli::Command&, const std::vector<std::string>&) {
      // The &opts here names the Run closure's own copy, which lives as long as the command.
      return runBody(opts, flags->Request.Kvstore, [flags, &opts](commandline::CommandEnvironment& env) {
        return roleEdit(env, *flags, opts, /*add=*/true);
      });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<RoleDelFlags>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "del-role <role[,role]>";
    cmd->Short = "Delete the specified role(s) from the local node";
    cmd->Example =
        "  # Delete role \"NFS\" from the local node\n"
        "  quorix del-role NFS";
    cmd->Hidden = true;
    cmd->Args = cli::ExactArgs(1);
    flags->Install(cmd->Flags());
    cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>& args) {
      flags->Role = args[0];
      return flags->Validate();
    };
    cmd->Run = [flags, opts](cli::Command&, const std::vector<std::string>&) {
      return runBody(opts, flags->Request.Kvstore, [flags, &opts](commandline::CommandEnvironment& env) {
        return roleEdit(env, *flags, opts, /*add=*/false);
      });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    // One record for both; only one of the two commands runs in a process.
    auto flags = std::make_shared<DisableRolesFlags>();
    for (const bool disable : {true, false}) {
      auto cmd = std::make_unique<cli::Command>();
      cmd->Use = disable ? "disable-roles" : "enable-roles";
      cmd->Short = disable ? "Disable the list of roles for the local node" : "Enable the list of roles for the local node";
      cmd->Hidden = true;
      cmd->Args = cli::NoArgs();
      // Both commands install onto the same record, so their flags write the same fields.
      flags->Install(cmd->Flags());
      cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>&) { return flags->Validate(); };
      // The body is built once, at registration, and is reused for every run of the command.
      cmd->Run = [flags, body = toggleRoles(disable, flags, opts), opts](cli::Command&, const std::vector<std::string>&) {
        return runBody(opts, flags->Request.Kvstore, body);
      };
      root.AddCommand(std::move(cmd));
    }
  }
  {
    auto flags = std::make_shared<RolesSetFlags>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "set-roles <role[,role...]>";
    cmd->Short = "Set the list of roles for the local node";
    cmd->Example =
        "  # Set the list of roles for the local node to \"ISCSI,NFS\"\n"
        "  quorix set-roles ISCSI,NFS";
    // Unlike add-role and del-role, set-roles is not hidden.
    cmd->Args = cli::ExactArgs(1);
    flags->Install(cmd->Flags());
    cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>& args) {
      flags->Roles = args[0];
      return flags->Validate();
    };
    cmd->Run = [flags, opts](cli::Command&, const std::vector<std::string>&) {
      return runBody(opts, flags->Request.Kvstore,
                     [flags, &opts](commandline::CommandEnvironment& env) { return rolesSet(env, *flags, opts); });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<RolesGetFlags>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "get-roles";
    // The alias runs the same body; the tests call "list-role -j".
    cmd->Aliases = {"list-role"};
    cmd->Short = "Show the list of roles set for the local node";
    flags->Install(cmd->Flags());
    cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>&) { return flags->Validate(); };
    cmd->Run = [flags, opts](cli::Command& c, const std::vector<std::string>&) {
      // The writer reference is used only during the runBody call made in this Run.
      cli::Writer& out = c.Out();
      return runBody(opts, flags->Kvstore,
                     [flags, &out](commandline::CommandEnvironment& env) { return rolesGet(env, *flags, out); });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "list-supported-roles";
    cmd->Short = "Show the list of all roles supported by the local node";
    // Runs without the command runner (no store, no local configuration); an interruption ends
    // the scripts it started before the tool ends.
    cmd->Run = [dir = opts.ScriptsDir](cli::Command& c, const std::vector<std::string>&) {
      cli::Writer& out = c.Out();
      // The scripts directory was copied when the command was registered, so a later change to
      // opts does not affect it.
      return commandline::RunInterruptible(
          [&](const base::Context& ctx) { return listSupportedRoles(ctx, dir, out); });
    };
    root.AddCommand(std::move(cmd));
  }
}

}  // namespace quorix::compat
