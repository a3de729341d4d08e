// The flag groups that the tool's commands share. Each record's Install adds its flags to a
// command's flag set and binds them to the record's fields, so the record must stay where it is
// (not be moved or destroyed) while the command tree lives. Validate returns nothing or a tool
// error with code 4.
//
// The groups' completion functions ("__quorix_get_color_when", "__quorix_get_node_ids",
// "__quorix_get_node_ips") are in the completion registry (bashcomp) from the start of the
// program; the node functions read "quorix stat -j" and offer the node ids and addresses found
// there, filtered by prefix in bash and quoted, so store contents are never expanded by the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/flags.h"

namespace quorix::commandline::cliflags {

// The values "--color" accepts, in this order: auto, never, always.
extern const std::vector<std::string> validColorWhen;

inline constexpr char kColorWhenFunc[] = "__quorix_get_color_when";
inline constexpr char kNodeIdsFunc[] = "__quorix_get_node_ids";
inline constexpr char kNodeIpsFunc[] = "__quorix_get_node_ips";

// -v/--verbose, -q/--quiet: persistent flags of each command tree's root.
struct GlobalFlags {
  uint64_t Verbose = 2;
  bool Quiet = false;

  void Install(cli::FlagSet& fs);
};

// -c/--cluster, --kvstore-timeout (seconds; 0 = no limit).
struct KvstoreFlags {
  std::string ClusterName;
  uint32_t Timeout = 30;

  void Install(cli::FlagSet& fs);
  // A cluster name given that cannot name a file in /etc/fendrake/clusters (empty, "." or "..",
  // or with a "/"): "invalid value %q for --cluster: a cluster name is the name of a file in
  // /etc/fendrake/clusters". Without Install, only a name that is not empty counts as given.
  base::Error Validate() const;

 private:
  const cli::Flag* cluster_ = nullptr;  // the installed "--cluster", for whether it was given
};

// --master-timeout (seconds; -1 = do not wait, 0 = no limit) and the KvstoreFlags.
struct RequestFlags {
  int32_t MasterTimeout = 30;
  KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs);
  // "invalid value for --master-timeout: %d" below -1, then the KvstoreFlags' check.
  base::Error Validate() const;
};

// -N/--node-id, -n/--node-ip. An empty value of either is refused by the parser ("a node id must
// not be empty", "an IPv4 or IPv6 address is expected"): only neither flag means the local node.
struct NodeAddressFlags {
  std::string NodeId;
  std::optional<cli::IP> NodeIP;

  void Install(cli::FlagSet& fs);
  // "only one of --node-id or --node-ip flags could be specified at the same time" when an id and
  // an address are both given; then ValidateName of the id as "--node-id".
  base::Error Validate() const;
};

// The check of a name that an argument puts into a request (a resource id or path, a node id, a
// role list, a token id), so that the master gets it as typed: "invalid value %q for %s:
// control characters are not allowed" (a byte below 0x20, DEL, U+0080 to U+009F), then "invalid
// value %q for %s: not valid UTF-8", each with the value and the argument's name as the help
// shows it ("<type-name>", "--path").
base::Error ValidateName(std::string_view argument, std::string_view value);

// -X/--xml (hidden), -j/--json.
struct OutputFlags {
  bool XML = false;
  bool JSON = false;

  void Install(cli::FlagSet& fs);
  // "only a single output format may be selected" for both.
  base::Error Validate() const;
};

// --color: auto, never or always.
struct ColorFlags {
  std::string When = "auto";

  void Install(cli::FlagSet& fs);
  // "invalid --color value %q; possible values are: [auto never always]" for any other value
  // (letter case counts).
  base::Error Validate() const;
};

}  // namespace quorix::commandline::cliflags
