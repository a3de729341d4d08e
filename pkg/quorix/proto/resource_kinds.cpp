/*
 * Splits resource ids into an upper-cased kind and the remainder, and counts the resources
 * registered on all nodes per kind, skipping ids whose kind comes out empty.
 */
#include "pkg/quorix/proto/resource_kinds.h"

#include "pkg/base/strings.h"

namespace quorix::proto {

std::pair<std::string, std::string> SplitResourceId(std::string_view id) {
  const size_t dash = id.find('-');
  if (dash == std::string_view::npos) {
    return {};
  }
  return {base::ToUpper(id.substr(0, dash)), std::string(id.substr(dash + 1))};
}

std::map<std::string, uint64_t> GetTotalResourcesSummary(
    const std::map<std::string, ClusterNode>& nodes) {
  std::map<std::string, uint64_t> counts;
  for (const auto& [node_id, node] : nodes) {
    for (const auto& [res_id, res] : node.Resources) {
      auto [kind, rest] = SplitResourceId(res_id);
      // An id without a dash, or one that starts with a dash, gives an empty kind and is not
      // counted.
      if (!kind.empty()) {
        ++counts[kind];
      }
    }
  }
  return counts;
}

}  // namespace quorix::proto
