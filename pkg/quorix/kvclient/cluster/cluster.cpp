#include "pkg/quorix/kvclient/cluster/cluster.h"

#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::kvclient::cluster {

namespace {
const int kInstance = 0;  // the fixed instance of the package's logger
}  // namespace

const logging::Entry& Logger() {
  static const logging::Entry log = logging::NewComponent("cluster_state", &kInstance);
  return log;
}

base::Result<proto::ClusterState> unmarshalState(std::optional<std::string_view> value,
                                                 const logging::Entry& log) {
  if (!value.has_value()) {
    log.Info("cluster state doesn't exist, using empty one");
    return proto::NewClusterState();
  }
  proto::ClusterState state;
  if (base::Error e = Unmarshal(*value, state)) {
    log.WithError(e).Error("failed to unmarshal cluster state");
    return base::Fail(e);
  }
  if (!proto::CurrentCapabilities().Include(state.Capabilities)) {
    log.WithField("capabilities", logging::Value(state.Capabilities.Items()))
        .Error("cluster state has unsupported capabilities");
    return base::Fail(base::NewError("cluster state has unsupported capabilities"));
  }
  // Maps are never absent here; only the lockout can be.
  if (!state.Lockout.has_value()) {
    state.Lockout = proto::NewLockoutState();
  }
  return state;
}

base::Result<proto::ClusterState> LoadState(const base::Context& ctx, keyvalue::KV& client) {
  const logging::Entry log = logging::SetParent(Logger(), ctx);
  base::Result<keyvalue::RangeResult> r = client.Get(ctx, StateKey);
  if (!r) {
    log.WithError(r.error()).Error("failed to get cluster state");
    return base::Fail(r.error());
  }
  std::optional<std::string_view> value;
  if (!r->Kvs.empty()) {
    value = r->Kvs.front().Value;
  }
  return unmarshalState(value, log);
}

base::Error StoreState(const base::Context& ctx, keyvalue::KV& client,
                       const proto::ClusterState& state) {
  base::Result<std::string> data = Marshal(state);
  if (!data) {
    logging::SetParent(Logger(), ctx).WithError(data.error()).Error("failed to marshal cluster state");
    return data.error();
  }
  return client.Put(ctx, StateKey, *data);
}

base::Result<keyvalue::KeyValue> PrepareState(const proto::ClusterState& state) {
  base::Result<std::string> data = Marshal(state);
  if (!data) {
    Logger().WithError(data.error()).Error("failed to marshal cluster state");
    return base::Fail(data.error());
  }
  keyvalue::KeyValue kv;
  kv.Key = StateKey;
  kv.Value = std::move(*data);
  kv.Generation = 0;
  return kv;
}

}  // namespace quorix::kvclient::cluster
