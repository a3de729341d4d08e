// add, del, set, move-from, move-to, rename, list and info: the HA resources of the nodes.
#include <memory>

#include "cmd/quorix/compat/commands.h"
#include "pkg/base/quote.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"

namespace quorix::compat {

namespace clierror = commandline::clierror;

// ---- flag records ----

void ResourceFlags::Install(cli::FlagSet& fs) {
  // Path starts empty, so its value cannot show whether --path was typed; PathGiven carries that
  // instead and is set from the command, by notePathGiven for add and by set's own pre-run.
  fs.StringVar(&Path, "path", 'P', "", "full path to the resource contents");
  fs.Int64Var(&Priority, "prio", 'p', 0, "priority for resource relocation");
  Request.Install(fs);
}

// The request flags are checked first, so their error is reported before any problem with --path.
base::Error ResourceFlags::Validate() const {
  if (base::Error e = Request.Validate()) return e;
  // Not given, the path is not sent (set) or the parser's required-flag check refuses it (add).
  if (PathGiven && Path.empty()) return emptyName("--path");
  // This is also reached when --path was absent and Path still holds its empty default.
  return cliflags::ValidateName("--path", Path);
}

namespace {

// validateNames of names that a request cannot do without: each must not be empty either.
base::Error validateRequired(base::Error first,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  // An error from the record's own Validate is passed on unchanged, so flag errors come before
  // errors in positional arguments.
  if (first) return first;
  // Pairs are checked in the order listed, so the first empty one is reported: move-from with both
  // a blank name and a blank node reports only the name.
  for (const auto& [argument, value] : names) {
    if (value.empty()) return emptyName(argument);
  }
  // Only non-empty values reach the shared name check, and no extra leading error is passed to it.
  return validateNames({}, names);
}

}  // namespace

void ResourceAddFlags::Install(cli::FlagSet& fs) { Res.Install(fs); }
// add validates through Res, so the --path rules apply, and its single positional type name must
// not be empty.
base::Error ResourceAddFlags::Validate() const { return validateRequired(Res.Validate(), {{kTypeName, Name}}); }

void ResourceDelFlags::Install(cli::FlagSet& fs) { Request.Install(fs); }
base::Error ResourceDelFlags::Validate() const { return validateRequired(Request.Validate(), {{kTypeName, Name}}); }

void ResourceSetFlags::Install(cli::FlagSet& fs) { Res.Install(fs); }
base::Error ResourceSetFlags::Validate() const {
  // set labels its one argument "<resource_name>" in errors instead of kTypeName.
  return validateRequired(Res.Validate(), {{"<resource_name>", Name}});
}

void ResourceMoveFromFlags::Install(cli::FlagSet& fs) { Request.Install(fs); }
base::Error ResourceMoveFromFlags::Validate() const {
  // Both the resource name and the source node id must be non-empty; the target is the local node
  // and is not validated here.
  return validateRequired(Request.Validate(), {{kTypeName, Name}, {"<source_node_id>", SourceNode}});
}

void ResourceMoveToFlags::Install(cli::FlagSet& fs) { Request.Install(fs); }
base::Error ResourceMoveToFlags::Validate() const {
  return validateRequired(Request.Validate(), {{kTypeName, Name}, {"<target_node_id>", TargetNode}});
}

void ResourceRenameFlags::Install(cli::FlagSet& fs) { Request.Install(fs); }
base::Error ResourceRenameFlags::Validate() const {
  return validateRequired(Request.Validate(), {{"<old_name>", OldName}, {"<new_name>", NewName}});
}

void ResourcesListFlags::Install(cli::FlagSet& fs) { Kvstore.Install(fs); }
// list and info take no positional arguments, so there is nothing to check beyond what the flag
// parser does.
base::Error ResourcesListFlags::Validate() const { return {}; }

void InfoShowFlags::Install(cli::FlagSet& fs) { Kvstore.Install(fs); }
base::Error InfoShowFlags::Validate() const { return {}; }

namespace {

// emplace makes ResourceModify present, so callers can fill Resource, Source or Target through the
// arrow without checking it first.
proto::OutboxMessage modify(std::string name, const char* operation) {
  proto::OutboxMessage msg;
  msg.Type = proto::OutboxMsgResourceModify;
  msg.Data.ResourceModify.emplace();
  msg.Data.ResourceModify->Name = std::move(name);
  msg.Data.ResourceModify->Operation = operation;
  return msg;
}

// Sends the request and waits for the master as the request flags say.
base::Error send(commandline::CommandEnvironment& env, const RootOptions& opts, const cliflags::RequestFlags& request,
                 proto::OutboxMessage msg) {
  // add, del, move-from, move-to and rename use this; set builds its own sender because it must
  // fill the message from the cluster state.
  return newSender(opts, *env.Client, std::move(msg)).Do(env.Ctx, request.MasterTimeout);
}

void printResourceList(const proto::Resources& resources, cli::Writer& out) {
  std::string text;
  // Only the ids are printed, one per line, in the map's iteration order, and the text goes out in
  // a single print; an empty map prints an empty string.
  for (const auto& [id, res] : resources) text += id + "\n";
  print(out, text);
}

// Which of set's parameters were given on the command line.
struct SetParams {
  bool path = false;
  bool prio = false;
};

// Reads the local node's current registration of the resource and overlays only the given fields,
// so set never resets a field the user did not name.
base::Error resourceSet(commandline::CommandEnvironment& env, const ResourceSetFlags& flags, SetParams given,
                        const RootOptions& opts) {
  commandline::OutboxSender sender = newSender(opts, *env.Client, modify(flags.Name, proto::ResourceOperationSet));
  // The callback captures env and flags by reference; both stay valid because sender.Do below runs
  // before this function returns.
  sender.Fill([&](proto::OutboxMessage& m, const proto::ClusterState& state) -> base::Error {
    // Only the local node is searched, so a resource registered elsewhere cannot be changed with
    // set.
    const std::string local = env.Client->GetNodeId();
    auto node = state.Nodes.find(local);
    if (node == state.Nodes.end()) {
      return clierror::NewErrorf(clierror::ErrNotRegistered, "node {} is not registered", base::Quote(local));
    }
    // The lookup uses the exact name from the command line, and a miss is ErrSystem, not
    // ErrNotRegistered.
    auto res = node->second.Resources.find(flags.Name);
    if (res == node->second.Resources.end()) {
      return clierror::NewErrorf(clierror::ErrSystem, "resource {} is not registered on node {}",
                                 base::Quote(flags.Name), base::Quote(local));
    }
    // What is not given, the broken mark included, is sent as registered.
    proto::ClusterResource r = res->second;
    // For a resource registered with priority 50 and path /a, "set x --prio=100" sends priority
    // 100 and path /a.
    if (given.path) r.Path = flags.Res.Path;
    if (given.prio) r.Priority = flags.Res.Priority;
    m.Data.ResourceModify->Resource = std::move(r);
    return {};
  });
  return sender.Do(env.Ctx, flags.Res.Request.MasterTimeout);
}

// Whether --path was on the command line, for the records that have it.
template <class Flags>
void notePathGiven(Flags&, const cli::Command&) {}
// A non-template overload is preferred over the template for ResourceAddFlags, so only add records
// PathGiven here; every other record goes to the no-op.
void notePathGiven(ResourceAddFlags& f, const cli::Command& c) { f.Res.PathGiven = c.Changed("path"); }

// A changing command: its record gets the positional arguments and is validated by the pre-run;
// the body runs under the command runner.
template <class Flags>
using Body =
    std::function<base::Error(commandline::CommandEnvironment& env, const Flags& flags, const RootOptions& opts)>;

// The record is shared between PreRun and Run through flags, so it outlives this call. kvstore is
// captured by reference; every caller here passes a member of *flags, which the captured flags
// pointer keeps alive.
template <class Flags>
std::unique_ptr<cli::Command> newCommand(const RootOptions& opts, std::shared_ptr<Flags> flags,
                                         const cliflags::KvstoreFlags& kvstore,
                                         std::function<void(Flags&, const std::vector<std::string>&)> setArgs,
                                         Body<Flags> body) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Hidden = true;
  flags->Install(cmd->Flags());
  // setArgs indexes args directly, so each command's Args count has to match what its setArgs
  // reads.
  cmd->PreRun = [flags, setArgs](cli::Command& c, const std::vector<std::string>& args) {
    setArgs(*flags, args);
    notePathGiven(*flags, c);
    return flags->Validate();
  };
  // opts is copied into this lambda, and the inner lambda's &opts refers to that copy, which lives
  // as long as Run does.
  cmd->Run = [flags, &kvstore, opts, body](cli::Command&, const std::vector<std::string>&) {
    return runBody(opts, kvstore,
                   [flags, body, &opts](commandline::CommandEnvironment& env) { return body(env, *flags, opts); });
  };
  return cmd;
}

}  // namespace

// Each block builds a record, wires it into a command and hands ownership of the command to root.
void addResourceCommands(cli::Command& root, const RootOptions& opts) {
  {
    auto flags = std::make_shared<ResourceAddFlags>();
    auto cmd = newCommand<ResourceAddFlags>(
        opts, flags, flags->Res.Request.Kvstore,
        [](ResourceAddFlags& f, const std::vector<std::string>& args) { f.Name = args[0]; },
        [](commandline::CommandEnvironment& env, const ResourceAddFlags& f, const RootOptions& opts) {
          proto::OutboxMessage msg = modify(f.Name, proto::ResourceOperationAdd);
          // A fresh resource is sent with the given priority and path and the third field left
          // empty.
          msg.Data.ResourceModify->Resource = proto::ClusterResource{f.Res.Priority, f.Res.Path, std::nullopt};
          return send(env, opts, f.Res.Request, std::move(msg));
        });
    cmd->Use = "add <type-name> --path=<path>";
    cmd->Short = "Add the resource with specified parameters";
    cmd->Example =
        "  # Add an NFS resource with name \"share1\", placed at /mnt/fendrake/vols/nfs/share1 with priority 100\n"
        "  quorix add nfs-share1 --path /mnt/fendrake/vols/nfs/share1 --prio 100";
    cmd->Args = cli::ExactArgs(1);
    // The parser refuses add without --path, so add's body never runs with a path the user did not
    // give.
    cmd->Flags().MarkRequired("path");
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<ResourceDelFlags>();
    auto cmd = newCommand<ResourceDelFlags>(
        opts, flags, flags->Request.Kvstore,
        [](ResourceDelFlags& f, const std::vector<std::string>& args) { f.Name = args[0]; },
        [](commandline::CommandEnvironment& env, const ResourceDelFlags& f, const RootOptions& opts) {
          // del sends only the name and the operation; no Resource is attached.
          return send(env, opts, f.Request, modify(f.Name, proto::ResourceOperationDelete));
        });
    cmd->Use = "del <type-name>";
    cmd->Short = "Delete the resource by its name";
    cmd->Example =
        "  # This will delete NFS resource with name \"share1\".\n"
        "  # Resource data, located on fendrake at resource path, will be left intact.\n"
        "\n"
        "  quorix del nfs-share1";
    cmd->Args = cli::ExactArgs(1);
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<ResourceSetFlags>();
    // set is built by hand because its pre-run must require at least one of the two flags and
    // record --path, which newCommand's hooks do not do.
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "set <resource_name> --path=<path>|--prio=<prio>";
    cmd->Short = "Change the parameters of an existing resource";
    cmd->Example =
        "  # Set relocation priority for NFS resource \"share1\", registered on the local node, to 100\n"
        "  quorix set nfs-share1 --prio=100";
    cmd->Hidden = true;
    cmd->Args = cli::ExactArgs(1);
    flags->Install(cmd->Flags());
    cmd->PreRun = [flags](cli::Command& c, const std::vector<std::string>& args) -> base::Error {
      // A flag counts as given also when its value is the default.
      if (!c.Changed("path") && !c.Changed("prio")) {
        // Checked before the name is stored, so this error comes first even when the name would
        // also fail validation.
        return clierror::NewError(clierror::ErrParam, "at least one resource parameter must be specified");
      }
      flags->Name = args[0];
      flags->Res.PathGiven = c.Changed("path");
      return flags->Validate();
    };
    cmd->Run = [flags, opts](cli::Command& c, const std::vector<std::string>&) {
      // Changed is read again at run time and passed by value in SetParams, so resourceSet sees
      // exactly the flags the parser marked.
      const SetParams given{c.Changed("path"), c.Changed("prio")};
      return runBody(opts, flags->Res.Request.Kvstore, [flags, given, &opts](commandline::CommandEnvironment& env) {
        return resourceSet(env, *flags, given, opts);
      });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<ResourceMoveFromFlags>();
    auto cmd = newCommand<ResourceMoveFromFlags>(
        opts, flags, flags->Request.Kvstore,
        [](ResourceMoveFromFlags& f, const std::vector<std::string>& args) {
          f.Name = args[0];
          f.SourceNode = args[1];
        },
        [](commandline::CommandEnvironment& env, const ResourceMoveFromFlags& f, const RootOptions& opts) {
          // move-from takes the source from its second argument and uses the local node as the
          // target.
          proto::OutboxMessage msg = modify(f.Name, proto::ResourceOperationMove);
          msg.Data.ResourceModify->Source = f.SourceNode;
          msg.Data.ResourceModify->Target = env.Client->GetNodeId();
          return send(env, opts, f.Request, std::move(msg));
        });
    cmd->Use = "move-from <type-name> <source_node_id>";
    cmd->Short = "Move the resource from the specified node to the local one";
    cmd->Example =
        "  # Move registration of NFS resource named \"share1\" from hardware node \"0123456789abcdef\" to the local "
        "node\n"
        "\n"
        "  quorix move-from nfs-share1 0123456789abcdef";
    cmd->Args = cli::ExactArgs(2);
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<ResourceMoveToFlags>();
    auto cmd = newCommand<ResourceMoveToFlags>(
        opts, flags, flags->Request.Kvstore,
        [](ResourceMoveToFlags& f, const std::vector<std::string>& args) {
          f.Name = args[0];
          f.TargetNode = args[1];
        },
        [](commandline::CommandEnvironment& env, const ResourceMoveToFlags& f, const RootOptions& opts) {
          // move-to is the reverse: the local node is the source and the second argument is the
          // target.
          proto::OutboxMessage msg = modify(f.Name, proto::ResourceOperationMove);
          msg.Data.ResourceModify->Source = env.Client->GetNodeId();
          msg.Data.ResourceModify->Target = f.TargetNode;
          return send(env, opts, f.Request, std::move(msg));
        });
    cmd->Use = "move-to <type-name> <target_node_id>";
    cmd->Short = "Move the resource from the local node to the specified one";
    cmd->Example =
        "  # Move registration of NFS resource named \"share1\" from the local node to hardware node "
        "\"0123456789abcdef\"\n"
        "  quorix move-to nfs-share1 0123456789abcdef";
    cmd->Args = cli::ExactArgs(2);
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<ResourceRenameFlags>();
    auto cmd = newCommand<ResourceRenameFlags>(
        opts, flags, flags->Request.Kvstore,
        [](ResourceRenameFlags& f, const std::vector<std::string>& args) {
          f.OldName = args[0];
          f.NewName = args[1];
        },
        [](commandline::CommandEnvironment& env, const ResourceRenameFlags& f, const RootOptions& opts) {
          // rename reuses Target to carry the new name; no Source or Resource is set.
          proto::OutboxMessage msg = modify(f.OldName, proto::ResourceOperationRename);
          msg.Data.ResourceModify->Target = f.NewName;
          return send(env, opts, f.Request, std::move(msg));
        });
    cmd->Use = "rename <old_name> <new_name>";
    cmd->Short = "Rename the specified resource";
    cmd->Example =
        "  # Set the name of NFS resource \"share1\", registered on the local node, to \"share2\"\n"
        "  quorix rename nfs-share1 nfs-share2";
    cmd->Args = cli::ExactArgs(2);
    root.AddCommand(std::move(cmd));
  }
  // The two readers: no pre-run.
  for (const bool info : {false, true}) {
    // This is only a placeholder; each branch below replaces it with a pointer into that branch's
    // record.
    auto kvstore = std::make_shared<cliflags::KvstoreFlags>();
    auto cmd = std::make_unique<cli::Command>();
    if (info) {
      auto flags = std::make_shared<InfoShowFlags>();
      flags->Install(cmd->Flags());
      // The aliasing constructor points at flags->Kvstore but shares ownership of the whole
      // record, so the record lives as long as the Run lambda holds kvstore.
      kvstore = std::shared_ptr<cliflags::KvstoreFlags>(flags, &flags->Kvstore);
      cmd->Use = "info";
      cmd->Short = "Show local quorix info";
    } else {
      auto flags = std::make_shared<ResourcesListFlags>();
      flags->Install(cmd->Flags());
      kvstore = std::shared_ptr<cliflags::KvstoreFlags>(flags, &flags->Kvstore);
      cmd->Use = "list";
      cmd->Short = "Show list of resources";
    }
    cmd->Hidden = true;
    // out is captured by reference in the inner lambda and stays valid because runBody finishes
    // before Run returns.
    cmd->Run = [kvstore, opts, info](cli::Command& c, const std::vector<std::string>&) {
      cli::Writer& out = c.Out();
      return runBody(opts, *kvstore, [&out, info](commandline::CommandEnvironment& env) -> base::Error {
        // Both readers need the current node; if it cannot be fetched, its error is returned and
        // nothing is printed.
        base::Result<proto::ClusterNode> node = commandline::GetCurrentNode(env.Ctx, *env.Client);
        if (!node) {
          return node.error();
        }
        if (info) {
          const std::string id = env.Client->GetNodeId();
          // The node id is printed both as the ID and as the directory.
          print(out, "ID :\t" + id + "\nDirectory :\t" + id + "\n");
        }
        // info prints its header first, then the same list that list prints.
        printResourceList(node->Resources, out);
        return {};
      });
    };
    root.AddCommand(std::move(cmd));
  }
}

}  // namespace quorix::compat
