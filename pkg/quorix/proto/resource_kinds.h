// Resource kinds: the part of a resource id before its first "-" names the kind of the resource
// ("vm-101" is a VM). The daemon counts the registered resources per kind for its metrics; the
// tool groups resources by kind in its reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/quorix/proto/state.h"

namespace quorix::proto {

// (kind, rest): the part of the id before its first "-" in upper case and the part after it,
// which may hold further "-" ("vm-1-a" gives ("VM", "1-a"), "-x" gives ("", "x")); an id without
// "-" gives two empty texts.
std::pair<std::string, std::string> SplitResourceId(std::string_view id);

// The number of resources registered on all the nodes, per non-empty kind. Broken resources and
// resources in transition are not counted.
std::map<std::string, uint64_t> GetTotalResourcesSummary(
    const std::map<std::string, ClusterNode>& nodes);

}  // namespace quorix::proto
