// The large cluster of the benchmarks: nodes with 20 resources each (a third containers named by
// number, the rest VMs named by UUID, with priorities from -100 to 100 and storage paths) and the
// annotations every node carries, drawn from one fixed seed, so that every benchmark measures
// the same cluster.
#pragma once

#include <string>

#include "pkg/quorix/proto/state.h"

namespace quorix::bench {

struct ClusterShape {
  int nodes = 1000;
  // Resource ids with their kind: "vm-<uuid>", "ct-<number>".
  bool kind_prefixes = false;
  // The id of the first node instead of a random one (a node of the benchmark's own).
  std::string first_node_id;
};

proto::ClusterState LargeClusterState(const ClusterShape& shape = {});

}  // namespace quorix::bench
