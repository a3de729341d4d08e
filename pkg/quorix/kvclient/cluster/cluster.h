// The store of the cluster state record at "/ha/quorix/master/state". Only the master writes it
// (StoreState, or PrepareState inside a multi-key write); everybody else reads it with LoadState.
// The operations keep no state and may be called from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_read.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient::cluster {

// A stored cluster state that this build cannot read: its value does not decode, or it carries a
// capability missing from CurrentCapabilities(). Its text says which. Reading it again gives the
// same until the key is written anew, which gives its item another generation.
class UnreadableState : public base::ErrorBase {
 public:
  explicit UnreadableState(std::string text, uint64_t generation = 0)
      : text_(std::move(text)), generation_(generation) {}
  std::string text() const override { return text_; }
  // The generation of the item that was read (LoadStoredState, LoadState); 0 where not known.
  uint64_t generation() const { return generation_; }

 private:
  std::string text_;
  uint64_t generation_;
};

// Reads the cluster state. A missing key gives NewClusterState(); a value that does not decode,
// or a record with a capability missing from CurrentCapabilities(), is an UnreadableState with
// the generation of its item. Errors of Get are returned unchanged.
base::Result<proto::ClusterState> LoadState(const base::Context& ctx, keyvalue::KV& client);

// The state as LoadState reads it, and the generation of its item (0: the key does not exist).
struct StoredState {
  proto::ClusterState State;
  uint64_t Generation = 0;
};
base::Result<StoredState> LoadStoredState(const base::Context& ctx, keyvalue::KV& client);
// What to mend when the stored cluster state cannot be read (UnreadableState), for the records
// and messages that name the key.
inline constexpr char kUnreadableStateMend[] =
    "the value of the key: write a cluster state that this version can read (quorix kvtool put --encode), "
    "or upgrade this node if the state carries a capability it lacks; a deleted key makes the master start "
    "from an empty cluster state";

// Writes the state with no generation condition; the error of Put is returned unchanged.
base::Error StoreState(const base::Context& ctx, keyvalue::KV& client,
                       const proto::ClusterState& state);

// The state as an item for a multi-key write: key "/ha/quorix/master/state", the encoded record,
// item generation 0 (no condition).
base::Result<keyvalue::KeyValue> PrepareState(const proto::ClusterState& state);

// The bounds within which every reader of the state (the next master's LoadState, stat, top,
// kvtool get --decode) decodes it: the bytes its value inflates to, the values of its text, and
// the memory that decoding takes (codec.h, base/json_read.h). A state within them loads.
struct Bounds {
  uint64_t Inflated = kMaxInflated;
  uint64_t Values = base::json::kMaxValues;
  // At most base::json::kMaxDecodedBytes.
  uint64_t Decoded = base::json::kMaxDecodedBytes;

  // Every bound times num / den, rounded down.
  Bounds Share(uint64_t num, uint64_t den) const;
};

// The state prepared for a multi-key write, and the size of its text.
struct PreparedState {
  keyvalue::KeyValue Item;
  uint64_t Inflated = 0;  // the bytes of its text, newline included
  uint64_t Values = 0;    // the values of its text, once CheckReadable has counted them
};

// PrepareState, with the size of the text.
base::Result<PreparedState> PrepareSizedState(const proto::ClusterState& state);

// Checks that the prepared state stays within the bounds for its readers: its text within
// b.Inflated bytes and b.Values values, and decoding it within b.Decoded bytes of memory,
// weighed as LoadState weighs it. Its values are counted and its text decoded only when the size
// of the text does not rule the bounds out by itself (a text of n bytes holds at most (n + 1) / 2
// values and takes at most kDecodedPerTextByte bytes per byte to decode); state.Values is set
// when they were counted. The error names the bound the state passes. Costs about what
// LoadState costs when the text is decoded.
base::Error CheckReadable(PreparedState& state, const Bounds& b);

// The most memory that decoding a state takes per byte of its text: an entry of the node map (a
// std::map node holding a ClusterNode) for the five bytes of `"":{}`; every other part of the
// state takes less per byte.
inline constexpr uint64_t kDecodedPerTextByte =
    base::json::detail::EntryBytes<std::map<std::string, proto::ClusterNode>>() / 5 + 1;

// Decodes a stored value (absent: the key does not exist) into a complete record, logging every
// outcome but success through log; a failure is an UnreadableState. Used by LoadState and by
// readers that watch the key.
base::Result<proto::ClusterState> unmarshalState(std::optional<std::string_view> value,
                                                 const logging::Entry& log);

// The package's logger: component "cluster_state".
const logging::Entry& Logger();

}  // namespace quorix::kvclient::cluster
