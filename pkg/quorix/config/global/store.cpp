#include "pkg/quorix/config/global/global.h"

#include <fmt/core.h>

#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::config::global {

namespace {

base::Error insufficient(std::string_view param, const proto::ClusterState& state) {
  if (state.Nodes.empty()) {
    return base::MakeError<InsufficientCapabilities>(
        fmt::format("cannot store {} while the cluster has no nodes: a node must join first", param), true);
  }
  return base::MakeError<InsufficientCapabilities>(
      fmt::format("global config capabilities are not sufficient to store {}", param), false);
}

}  // namespace

base::Result<Config> Load(const base::Context& ctx, keyvalue::Interface& c) {
  const logging::Entry l = logging::SetParent(log(), ctx);
  const base::Context child = logging::NewChildContext(ctx, l);
  base::Result<keyvalue::RangeResult> r = c.Get(child, kvclient::ConfigKey);
  if (!r) {
    l.WithError(r.error()).Error("failed to get global config");
    return base::Fail(r.error());
  }
  if (r->Kvs.empty()) {
    l.Info("cluster config doesn't exist, using empty one");
    return NewConfig();
  }
  const keyvalue::KeyValue& kv = r->Kvs.front();
  proto::GlobalConfig stored;
  if (base::Error err = kvclient::Unmarshal(kv.Value, stored)) {
    l.WithError(err).Error("failed to unmarshal global config");
    return base::Fail(err);
  }
  if (!proto::CurrentCapabilities().Include(stored.Capabilities)) {
    l.Error("global config has unsupported capabilities");
    return base::Fail(base::NewError("global config has unsupported capabilities"));
  }
  return convertStoredToRuntime(stored, kv.Generation);
}

base::Error Store(const base::Context& ctx, keyvalue::Interface& c, const Config& conf) {
  const logging::Entry l = logging::SetParent(log(), ctx);
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, c);
  if (!state) {
    return state.error();
  }
  proto::GlobalConfig stored;
  stored.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  stored.LockoutThreshold = conf.LockoutThreshold;
  stored.SoftLockoutPeriod = conf.SoftLockoutPeriod;
  stored.WatchdogTimeout = conf.WatchdogTimeout;
  if (stored.Capabilities.Contain(proto::CapGlobalConfigSyncPeriod)) {
    stored.ResourceSyncPeriod = conf.ResourceSyncPeriod;
  } else if (conf.ResourceSyncPeriod != 0) {
    return insufficient(String(ParamResourceSyncPeriod), *state);
  }
  if (stored.Capabilities.Contain(proto::CapProblemReport)) {
    stored.ProblemReportServerURL = conf.ProblemReportServerURL;
    stored.CollectProblemReportOnNodeCrash = conf.CollectProblemReportOnNodeCrash;
    stored.ProblemReportLocalStoreSizeLimit = conf.ProblemReportLocalStoreSizeLimit;
  } else if (conf.ProblemReportServerURL != DefaultProblemReportServerURL) {
    return insufficient(String(ParamProblemReportServerURL), *state);
  } else if (!conf.CollectProblemReportOnNodeCrash) {
    return insufficient(String(ParamCollectProblemReportOnNodeCrash), *state);
  } else if (conf.ProblemReportLocalStoreSizeLimit != DefaultPRLocalStoreSizeLimit) {
    return insufficient(String(ParamProblemReportLocalStoreSizeLimit), *state);
  }
  base::Result<std::string> value = kvclient::Marshal(stored);
  if (!value) {
    l.WithError(value.error()).Error("failed to marshal global config");
    return value.error();
  }
  const keyvalue::KVOption guard =
      conf.generation != 0 ? keyvalue::WithItemGeneration(conf.generation) : keyvalue::WithCreate();
  return c.Put(logging::NewChildContext(ctx, l), kvclient::ConfigKey, *value, {guard});
}

}  // namespace quorix::config::global
