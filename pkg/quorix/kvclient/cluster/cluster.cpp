/*
 * Reads, writes and sizes the cluster state record at StateKey. LoadStoredState gets the key, and
 * unmarshalState turns the value into a complete state: a missing key gives a new state, while a
 * value that fails to decode or has unknown capabilities becomes an UnreadableState, which
 * LoadStoredState returns again with the item's generation. LoadState drops that generation.
 * StoreState and PrepareSizedState encode a state; CheckReadable judges a prepared one against the
 * readers' bounds, from the text's size alone when it can and otherwise by decoding it. Logging
 * goes through one component logger, parented to the caller's context.
 */
#include "pkg/quorix/kvclient/cluster/cluster.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::kvclient::cluster {

namespace {
const int kInstance = 0;  // the fixed instance of the package's logger
}  // namespace

const logging::Entry& Logger() {
  // Built once, on the first call.
  static const logging::Entry log = logging::NewComponent("cluster_state", &kInstance);
  return log;
}

base::Result<proto::ClusterState> unmarshalState(std::optional<std::string_view> value,
                                                 const logging::Entry& log) {
  // A missing key is no error: the master starts from an empty state.
  if (!value.has_value()) {
    log.Info("cluster state doesn't exist, using empty one");
    return proto::NewClusterState();
  }
  proto::ClusterState state;
  if (base::Error e = Unmarshal(*value, state)) {
    log.WithError(e).Error("failed to unmarshal cluster state");
    // No generation is known here; LoadStoredState adds it.
    return base::Fail(base::MakeError<UnreadableState>(e.text()));
  }
  // Every stored capability must be in this build's set.
  if (!proto::CurrentCapabilities().Include(state.Capabilities)) {
    log.WithField("capabilities", logging::Value(state.Capabilities.Items()))
        .Error("cluster state has unsupported capabilities");
    return base::Fail(base::MakeError<UnreadableState>("cluster state has unsupported capabilities"));
  }
  // Maps are never absent here; only the lockout can be.
  if (!state.Lockout.has_value()) {
    state.Lockout = proto::NewLockoutState();
  }
  return state;
}

base::Result<proto::ClusterState> LoadState(const base::Context& ctx, keyvalue::KV& client) {
  base::Result<StoredState> stored = LoadStoredState(ctx, client);
  if (!stored) {
    return base::Fail(stored.error());
  }
  return std::move(stored->State);
}

base::Result<StoredState> LoadStoredState(const base::Context& ctx, keyvalue::KV& client) {
  const logging::Entry log = logging::SetParent(Logger(), ctx);
  base::Result<keyvalue::RangeResult> r = client.Get(ctx, StateKey);
  if (!r) {
    log.WithError(r.error()).Error("failed to get cluster state");
    return base::Fail(r.error());
  }
  std::optional<std::string_view> value;
  StoredState out;
  if (!r->Kvs.empty()) {
    // A single-key Get gives at most one item; with none, the generation stays 0.
    value = r->Kvs.front().Value;
    out.Generation = r->Kvs.front().Generation;
  }
  base::Result<proto::ClusterState> state = unmarshalState(value, log);
  if (!state) {
    // An UnreadableState; the generation tells the caller when the key was written anew.
    return base::Fail(base::MakeError<UnreadableState>(state.error().text(), out.Generation));
  }
  out.State = std::move(*state);
  return out;
}

base::Error StoreState(const base::Context& ctx, keyvalue::KV& client,
                       const proto::ClusterState& state) {
  base::Result<std::string> data = Marshal(state);
  if (!data) {
    logging::SetParent(Logger(), ctx).WithError(data.error()).Error("failed to marshal cluster state");
    return data.error();
  }
  // Unconditional Put, so a concurrent writer's value is overwritten.
  return client.Put(ctx, StateKey, *data);
}

Bounds Bounds::Share(uint64_t num, uint64_t den) const {
  // Divides before multiplying so that v * num cannot overflow for large v. Example: 800 * 7 / 8
  // becomes 100 * 7 + 0 = 700; 9 * 7 / 8 becomes 7 + 7 / 8 = 7.
  const auto part = [&](uint64_t v) { return v / den * num + v % den * num / den; };
  return Bounds{part(Inflated), part(Values), part(Decoded)};
}

base::Result<PreparedState> PrepareSizedState(const proto::ClusterState& state) {
  base::Result<Encoded> data = MarshalSized(state);
  if (!data) {
    Logger().WithError(data.error()).Error("failed to marshal cluster state");
    return base::Fail(data.error());
  }
  PreparedState out;
  out.Item.Key = StateKey;
  out.Item.Value = std::move(data->Bytes);
  // Generation 0 puts no condition on the write.
  out.Item.Generation = 0;
  out.Inflated = data->Inflated;
  return out;
}

namespace {

// The values of a parsed text as its parser counts them: an object's keys count as values. The
// parser has bounded the nesting.
uint64_t countValues(const base::json::Value& v) {
  // The value itself counts as 1, and each object member adds 1 for its key. Example: {"a":[1,2]}
  // counts 1 + (1 + 3) = 5.
  uint64_t n = 1;
  if (v.is_object()) {
    for (const base::json::Member m : v) n += 1 + countValues(m.value);
  } else if (v.is_array()) {
    for (const base::json::Member m : v) n += countValues(m.value);
  }
  return n;
}

}  // namespace

base::Error CheckReadable(PreparedState& state, const Bounds& b) {
  // Cheapest test first: the text's length is already known.
  if (state.Inflated > b.Inflated) {
    return base::NewError("cluster state inflates to " + std::to_string(state.Inflated) + " bytes, more than " +
                          std::to_string(b.Inflated));
  }
  // A bound above the library's own maximum cannot be reached.
  const uint64_t decoded = std::min<uint64_t>(b.Decoded, base::json::kMaxDecodedBytes);
  // An n-byte text holds at most (n + 1) / 2 values. Example: 53 bytes give at most 27 values, so
  // a values bound of 27 or more passes without decoding, and Values stays 0.
  if ((state.Inflated + 1) / 2 <= b.Values && state.Inflated <= decoded / kDecodedPerTextByte) {
    return {};
  }
  // The stored bytes are inflated again to get the text.
  base::Result<std::string> text = DecodeToString(state.Item.Value);
  if (!text) {
    return text.error();
  }
  base::Result<base::json::Document> doc = base::json::ParseFirstDocumentInPlace(std::move(*text));
  if (!doc) {
    return doc.error();
  }
  // Values is set only on this path.
  state.Values = countValues(doc->root());
  if (state.Values > b.Values) {
    return base::NewError("cluster state holds " + std::to_string(state.Values) + " values, more than " +
                          std::to_string(b.Values));
  }
  proto::ClusterState decodedState;
  // Decodes as LoadState does, so the memory drawn matches the readers'.
  if (base::Error e = DecodeJSON(doc->root(), decodedState)) {
    return e;
  }
  // What is left of the decoding allowance must cover the part of it beyond the bound.
  if (!doc->root().Draw(base::json::kMaxDecodedBytes - decoded)) {
    return base::NewError("cluster state takes more than " + std::to_string(decoded) + " bytes to decode");
  }
  return {};
}

base::Result<keyvalue::KeyValue> PrepareState(const proto::ClusterState& state) {
  base::Result<PreparedState> prepared = PrepareSizedState(state);
  if (!prepared) {
    return base::Fail(prepared.error());
  }
  // Only the item is kept; the sizes are dropped.
  return std::move(prepared->Item);
}

}  // namespace quorix::kvclient::cluster
