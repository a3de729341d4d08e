/*
 * Builds the benchmark cluster deterministically: one generator seeded with 42 draws every node
 * id, UUID and priority in a fixed order, so equal shapes give equal states. Each node gets the
 * same annotations, a 10.x.y.z address from its index, and 20 resources.
 */
#include "bench/support/cluster_state.h"

#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace quorix::bench {
namespace {

std::string RandomUUID(std::mt19937_64& rng) {
  const uint64_t a = rng(), b = rng();
  // Forces the version digit 4 and the variant bits 10 (0x8000 plus 14 random bits), the version 4
  // UUID layout.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

}  // namespace

proto::ClusterState LargeClusterState(const ClusterShape& shape) {
  std::mt19937_64 rng(42);
  proto::ClusterState st = proto::NewClusterState();
  st.Capabilities = proto::CurrentCapabilities();
  for (int n = 0; n < shape.nodes; ++n) {
    std::string node_id = fmt::format("{:016x}", rng());
    // The random id is drawn even when replaced, so later draws match with or without
    // first_node_id.
    if (n == 0 && !shape.first_node_id.empty()) node_id = shape.first_node_id;
    proto::Annotations ann;
    ann["node-capabilities"] = "basic,gc:rsp,ob:nsag,pr,ob:nst";
    ann["package-version"] = "1.2.17";
    ann["node-hostname"] = fmt::format("hv{:04d}.dc1.example.com", n);
    ann["node-roles"] = "*";
    proto::Resources res;
    for (int r = 0; r < 20; ++r) {
      const std::string uuid = RandomUUID(rng);
      const bool vm = r % 3 != 0;
      proto::ClusterResource cr;
      // rng() % 201 is 0..200, so priorities span -100..100.
      cr.Priority = static_cast<int64_t>(rng() % 201) - 100;
      cr.Path = vm ? "/storage/cluster1/vm-private/" + uuid : "/ct/private/" + uuid;
      // Containers are r = 0, 3, 6, …; node 2, resource 3 gives "1043" ("ct-1043" with prefixes).
      std::string id = vm ? uuid : fmt::format("{}", 1000 + n * 20 + r);
      if (shape.kind_prefixes) id = (vm ? "vm-" : "ct-") + id;
      res[std::move(id)] = std::move(cr);
    }
    st.Nodes.emplace(std::move(node_id),
                     proto::NewClusterNode(fmt::format("10.{}.{}.{}", n / 65536, (n / 256) % 256, n % 256),
                                           std::move(ann), std::move(res)));
  }
  return st;
}

}  // namespace quorix::bench
