// The cluster commands of the version 1 tree: their flag records and what their bodies share.
//
// Every record has Install, which adds its groups' flags (through the groups' own Install) and its
// own flags to a command's flag set, and Validate, which runs its groups' checks in the order the
// command needs and returns the first failure (a tool error, exit code 4 unless a group says
// otherwise). One record per command lives as long as the tree; the parser fills it, the pre-run
// copies the positional arguments into it, and the body only reads it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quorix/compat/compat.h"
#include "pkg/base/error.h"
#include "pkg/cli/command.h"
#include "pkg/cli/flags.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"
#include "pkg/quorix/commandline/command.h"
#include "pkg/quorix/commandline/outbox_sender.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::compat {

namespace cliflags = commandline::cliflags;

// The name of a resource argument as the use lines show it.
inline constexpr char kTypeName[] = "<type-name>";

// ---- configuration ----

struct ConfigGetFlags {
  cliflags::OutputFlags Output;
  cliflags::KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Output, then Kvstore
};

struct ConfigSetFlags {
  // Parameter names, upper-cased, to value texts, from the arguments "NAME=value".
  std::map<std::string, std::string> Variables;
  // The same names to their spelling in the argument that gave the value, for the messages.
  std::map<std::string, std::string> Spellings;
  cliflags::KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Kvstore
};

// ---- node membership ----

struct JoinFlags {
  cliflags::RequestFlags Request;
  bool IgnoreResources = false;  // -r, --ignore-res

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Request
};

struct LeaveFlags {
  cliflags::NodeAddressFlags Address;
  cliflags::RequestFlags Request;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Request, Address
};

struct SuspendFlags {
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;
  std::vector<std::string> Token;        // --token
  std::vector<std::string> Description;  // --description

  void Install(cli::FlagSet& fs);
  // Request, Address, then "the number of tokens must be equal to the number of descriptions"
  // when descriptions are given and their number differs from the tokens', then ValidateName of
  // each token as "--token" and of each description as "--description".
  base::Error Validate() const;
};

struct ResumeFlags {
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;
  bool All = false;                // -a, --all
  std::vector<std::string> Token;  // --token

  void Install(cli::FlagSet& fs);
  // "the flags '--all' and '--token' are mutually exclusive", then Request, Address, then
  // ValidateName of each token as "--token".
  base::Error Validate() const;
};

struct cleanupBrokenFlags {
  cliflags::RequestFlags Request;
  bool WithoutRelocation = false;  // -r, --without-relocation
  bool Force = false;              // -f, --force

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Request
};

// The node a command acts on: the "--node-id" text as it is (not looked up); else the registered
// node whose address equals "--node-ip" (addresses that do not parse are skipped with the warning
// "cannot parse node IP address"; none matching is the tool error 1 "node with IP address %q is
// not found among registered nodes"); else the local node.
base::Result<std::string> getNodeIdFromFlags(const cliflags::NodeAddressFlags& f, const proto::ClusterState& state,
                                             keyvalue::Interface& c);

// ---- resources ----

// The resource parameters and the request flags.
struct ResourceFlags {
  std::string Path;   // -P, --path
  int64_t Priority = 0;  // -p, --prio
  cliflags::RequestFlags Request;
  // --path was on the command line (set by the pre-run).
  bool PathGiven = false;

  void Install(cli::FlagSet& fs);
  // Request, then a given path must not be empty (emptyName), then ValidateName of the path as
  // "--path".
  base::Error Validate() const;
};

// The Validate of each resource record runs its flags' checks, then refuses an empty argument
// (emptyName), then ValidateName of its arguments as their use line names them ("<type-name>",
// "<resource_name>", "<source_node_id>", "<target_node_id>", "<old_name>", "<new_name>"), in
// argument order.

struct ResourceAddFlags {
  std::string Name;
  ResourceFlags Res;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct ResourceDelFlags {
  std::string Name;
  cliflags::RequestFlags Request;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct ResourceSetFlags {
  std::string Name;
  ResourceFlags Res;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct ResourceMoveFromFlags {
  std::string Name;
  std::string SourceNode;
  cliflags::RequestFlags Request;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct ResourceMoveToFlags {
  std::string Name;
  std::string TargetNode;
  cliflags::RequestFlags Request;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct ResourceRenameFlags {
  std::string OldName;
  std::string NewName;
  cliflags::RequestFlags Request;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct ResourcesListFlags {
  cliflags::KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // accepts everything
};

struct InfoShowFlags {
  cliflags::KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // accepts everything
};

// ---- roles ----

struct RoleAddFlags {
  std::string Role;
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Request, Address, ValidateName of the role as "<role[,role...]>"
};

struct RoleDelFlags {
  std::string Role;
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Request, Address, ValidateName of the role as "<role[,role]>"
};

// One record for disable-roles and enable-roles, installed into both flag sets.
struct DisableRolesFlags {
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Request, Address
};

struct RolesSetFlags {
  std::string Roles;
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;

  void Install(cli::FlagSet& fs);
  // The role list's own check (exit code 4 with its text), then Request, Address, then
  // ValidateName of the list as "<role[,role...]>".
  base::Error Validate() const;
};

struct RolesGetFlags {
  cliflags::OutputFlags Output;
  cliflags::KvstoreFlags Kvstore;
  cliflags::NodeAddressFlags Address;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const;  // Output, Kvstore, Address
};

// Fills the annotation request that sets the node's "node-roles" to roles: the tool error 1 "node
// %s is not registered" for a node the state does not have; with "ob:nsag" in the cluster's
// capabilities only the key with its current value (empty when absent) as guard, otherwise all
// of the node's annotations with the key changed and no guard.
base::Error updateRoles(proto::NodeSetAnnotations& payload, const std::string& nodeId, const std::string& roles,
                        const proto::ClusterState& state);

// The body of disable-roles (true) or enable-roles (false). A node whose roles are in the wanted
// state already gets no request, and the command succeeds.
commandline::BasicCommandFunc toggleRoles(bool disable, std::shared_ptr<const DisableRolesFlags> flags,
                                          const RootOptions& opts);

// ---- shared by the records and the bodies ----

// The record's own failure when there is one, else the first refusal of ValidateName (exit code
// 4) over the names, each given as {argument name as the help shows it, value}, in order.
base::Error validateNames(base::Error first,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> names);

// Runs the body under the command runner with the tree's run options; the runner's result.
base::Error runBody(const RootOptions& opts, const cliflags::KvstoreFlags& kvstore, commandline::BasicCommandFunc body);

// A sender of one request whose wait for the master is timed by the tree's clock.
commandline::OutboxSender newSender(const RootOptions& opts, keyvalue::Interface& c, proto::OutboxMessage msg);

// Writes a command's output. As everywhere in the tree, a failed write to the standard streams
// (a closed pipe, a full disk) does not change the command's outcome, which is what it did.
void print(cli::Writer& w, std::string_view text);

// The tool error 1 with the error's text.
base::Error systemError(const base::Error& err);

// A name that a request cannot do without, given empty: the tool error 4 "invalid value \"\" for
// %s: it must not be empty" with the argument's name as the help shows it.
base::Error emptyName(std::string_view argument);

}  // namespace quorix::compat
