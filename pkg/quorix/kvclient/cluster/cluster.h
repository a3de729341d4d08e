// The store of the cluster state record at "/ha/quorix/master/state". Only the master writes it
// (StoreState, or PrepareState inside a multi-key write); everybody else reads it with LoadState.
// The operations keep no state and may be called from any task.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient::cluster {

// Reads the cluster state. A missing key gives NewClusterState(); a value that does not decode,
// or a record with a capability missing from CurrentCapabilities(), is an error. Errors of Get
// are returned unchanged.
base::Result<proto::ClusterState> LoadState(const base::Context& ctx, keyvalue::KV& client);

// Writes the state with no generation condition; the error of Put is returned unchanged.
base::Error StoreState(const base::Context& ctx, keyvalue::KV& client,
                       const proto::ClusterState& state);

// The state as an item for a multi-key write: key "/ha/quorix/master/state", the encoded record,
// item generation 0 (no condition).
base::Result<keyvalue::KeyValue> PrepareState(const proto::ClusterState& state);

// Decodes a stored value (absent: the key does not exist) into a complete record, logging every
// outcome but success through log. Used by LoadState and by readers that watch the key.
base::Result<proto::ClusterState> unmarshalState(std::optional<std::string_view> value,
                                                 const logging::Entry& log);

// The package's logger: component "cluster_state".
const logging::Entry& Logger();

}  // namespace quorix::kvclient::cluster
