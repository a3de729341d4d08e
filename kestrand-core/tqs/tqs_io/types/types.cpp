/*
 * Reads the host id through the storage library, prints it as fixed-width hex and fills the two
 * halves of a cluster id.
 */
#include "kestrand-core/tqs/tqs_io/types/types.h"

#include <fmt/core.h>

#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::types {

bool NodeId::LoadHostId(const std::string& path) {
  // The library call returns 0 on success; any other result is reported as false.
  return tqs_load_host_id(&value, path.c_str()) == 0;
}

std::string NodeId::String() const { return fmt::format("{:016x}", value); }

void ClusterId::Init(uint64_t low, uint64_t high) {
  Val[0] = low;
  Val[1] = high;
}

}  // namespace quorix::tqs_io::types
