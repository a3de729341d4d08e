// The re-join after an upgrade of the system. The upgrade leaves a marker file outside the
// system's control; while it exists, the node still has to send a "node_join" request built from
// its legacy roles (the "ROLES=" line of its legacy node configuration file in the storage mount),
// its enumerated resources and its address. The daemon runs the actions once the node's own
// heartbeat shows the client of the local storage mount, and removes the marker afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/annotations/annotations.h"
#include "pkg/scripting/scripting.h"
#include "pkg/storage/storage.h"

namespace quorix::upgrade::v1 {

// Its existence, as any kind of file, means that the post-upgrade actions are pending. The system
// never creates it.
inline constexpr char kUpgradeMarker[] = "/etc/quorix/quorix.conf.upgrade";

// True when the marker exists. A failure to look (other than its absence) is logged ("failed to
// stat file") and counts as absent.
bool HasPostUpgradeActions(const std::string& marker = kUpgradeMarker);

// Removes the marker; a failure (an absent marker included) is logged ("failed to remove file")
// and returned.
base::Error ClearPostUpgradeActionsFlag(const std::string& marker = kUpgradeMarker);

// The roles listed by the first "ROLES=" line of "<mount point>/.quorix/md.<node id>/config",
// split at every "," (empty items kept). A missing file or a file without such a line gives no
// roles, with a warning; any other read failure is "failed to read <path>: <failure>".
base::Result<std::vector<std::string>> getNodeRoles(std::string_view node_id,
                                                    std::string_view mount_point);

// Sends the node's "node_join" request to the master through its outbox and returns without
// waiting for an answer: capabilities shared by this build and the stored cluster state, the
// runtime annotations with "node-roles" set to the canonical legacy roles (present even when
// empty), the client's node address and the resources of the "enumerate" scripts. The first
// failure (storage mount not found, roles file unreadable, enumeration, reading the cluster
// state, writing the request) is returned as it is.
base::Error ExecutePostUpgradeActions(
    const base::Context& ctx, keyvalue::Interface& client,
    scripting::Interface& scripts = scripting::Default(),
    const std::string& mount_table = storage::kMountTable,
    const annotations::HostnameSource& hostname = annotations::OSHostname);

}  // namespace quorix::upgrade::v1
