// The storage cluster's client mount on this node: where it is mounted, and the id of its
// storage client, which names this node's client in the heartbeat keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quorix::storage {

inline constexpr char kMountTable[] = "/proc/mounts";

// The mount point of the first mount in the mount table whose source is "fendrake://" followed
// by the cluster name. The table's escapes of blank, tab, line feed and backslash (\040, \011,
// \012, \134) are decoded in the source and in the returned mount point.
base::Result<std::string> FindMountPoint(std::string_view cluster_name, const std::string& mount_table = kMountTable);

// The client id kept in ".kestrand.info/clientid" under the mount point: a decimal number,
// white space around it allowed.
base::Result<uint64_t> GetClientId(std::string_view mount_point);

}  // namespace quorix::storage
