// Identifiers of the storage cluster: the node's host id and the cluster id.
#pragma once

#include <cstdint>
#include <string>

namespace quorix::tqs_io::types {

// The node's 64-bit host id, read through the storage library. Its text ("%016x") is the node id
// of the whole system.
struct NodeId {
  uint64_t value = 0;

  // Reads the host id file through the library; true on success (value is then set).
  bool LoadHostId(const std::string& path = "/etc/fendrake/host_id");
  // 16 lower-case hexadecimal digits, zero-padded.
  std::string String() const;

  bool operator==(const NodeId&) const = default;
};

struct ClusterId {
  uint64_t Val[2] = {0, 0};

  // Stores low in Val[0] and high in Val[1].
  void Init(uint64_t low, uint64_t high);
};

}  // namespace quorix::tqs_io::types
