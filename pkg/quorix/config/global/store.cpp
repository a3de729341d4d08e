/*
 * Reads and writes the cluster-wide configuration record kept under one key of the key-value
 * store. Load decodes the record, refuses one naming capabilities this build lacks, and turns it
 * into run-time values tagged with the record's generation. Store checks each capability-gated
 * group of parameters against the capabilities in the cluster state. It writes only the groups the
 * cluster carries or that already held non-default values, and guards the put with the config's
 * generation.
 */
#include "pkg/quorix/config/global/global.h"

#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::config::global {

namespace {

// Builds the refusal for a parameter whose capability the cluster lacks. The flag passed with it
// is true only when the cluster state lists no nodes, the case whose message asks for a node to
// join first.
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
  // A missing key is not an error: the cluster starts from the defaults of NewConfig.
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
  // Every capability named in the record must be among this build's own; a single extra one fails
  // the whole load.
  if (!proto::CurrentCapabilities().Include(stored.Capabilities)) {
    l.Error("global config has unsupported capabilities");
    return base::Fail(base::NewError("global config has unsupported capabilities"));
  }
  return convertStoredToRuntime(stored, kv.Generation);
}

base::Error Store(const base::Context& ctx, keyvalue::Interface& c, const Config& conf) {
  std::set<Param> all;
  // Every parameter counts as given, so any non-default value in a group the cluster cannot carry
  // is refused rather than kept from the stored record.
  for (uint32_t p = 0; p < kParamCount; ++p) all.insert(static_cast<Param>(p));
  return Store(ctx, c, conf, all);
}

base::Error Store(const base::Context& ctx, keyvalue::Interface& c, const Config& conf, const std::set<Param>& given) {
  const logging::Entry l = logging::SetParent(log(), ctx);
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, c);
  if (!state) {
    return state.error();
  }
  // The capabilities shared with the cluster, and those of the values kept although the cluster
  // cannot carry them.
  proto::Capabilities carried = state->Capabilities;
  std::vector<proto::Capability> kept;
  // Each capability-gated group: its parameters, each with whether it holds its default. A value
  // that is not its default and that the cluster cannot carry is refused when it was given, and
  // otherwise came from the stored record: it is written back as it was.
  const auto gate = [&](const char* capability,
                        std::initializer_list<std::pair<Param, bool>> params) -> base::Result<bool> {
    if (carried.Contain(capability)) {
      return true;
    }
    bool keep = false;
    for (const auto& [param, isDefault] : params) {
      if (!isDefault && given.contains(param)) {
        return base::Fail(insufficient(String(param), *state));
      }
      keep = keep || !isDefault;
    }
    // Example: the cluster lacks CapProblemReport and the server URL is non-default but not in
    // given. Nothing is refused, CapProblemReport goes into kept and the lambda returns true, so
    // the URL is written back.
    if (keep) kept.push_back(capability);
    return keep;
  };
  const base::Result<bool> syncPeriod =
      gate(proto::CapGlobalConfigSyncPeriod, {{ParamResourceSyncPeriod, conf.ResourceSyncPeriod == 0}});
  if (!syncPeriod) {
    return syncPeriod.error();
  }
  const base::Result<bool> problemReports =
      gate(proto::CapProblemReport,
           {{ParamProblemReportServerURL, conf.ProblemReportServerURL == DefaultProblemReportServerURL},
            {ParamCollectProblemReportOnNodeCrash, conf.CollectProblemReportOnNodeCrash},
            {ParamProblemReportLocalStoreSizeLimit,
             conf.ProblemReportLocalStoreSizeLimit == DefaultPRLocalStoreSizeLimit}});
  if (!problemReports) {
    return problemReports.error();
  }
  std::vector<proto::Capability> wanted = carried.Items();
  wanted.insert(wanted.end(), kept.begin(), kept.end());
  proto::GlobalConfig stored;
  // Only capabilities this build knows are recorded, whatever else the cluster state names.
  stored.Capabilities = proto::CurrentCapabilities().Intersection(proto::Capabilities(std::move(wanted)));
  stored.LockoutThreshold = conf.LockoutThreshold;
  stored.SoftLockoutPeriod = conf.SoftLockoutPeriod;
  stored.WatchdogTimeout = conf.WatchdogTimeout;
  // A group whose gate returned false is left out of the record altogether.
  if (*syncPeriod) {
    stored.ResourceSyncPeriod = conf.ResourceSyncPeriod;
  }
  if (*problemReports) {
    stored.ProblemReportServerURL = conf.ProblemReportServerURL;
    stored.CollectProblemReportOnNodeCrash = conf.CollectProblemReportOnNodeCrash;
    stored.ProblemReportLocalStoreSizeLimit = conf.ProblemReportLocalStoreSizeLimit;
  }
  base::Result<std::string> value = kvclient::Marshal(stored);
  if (!value) {
    l.WithError(value.error()).Error("failed to marshal global config");
    return value.error();
  }
  // Generation zero selects the create option; any other value ties the put to that item
  // generation.
  const keyvalue::KVOption guard =
      conf.generation != 0 ? keyvalue::WithItemGeneration(conf.generation) : keyvalue::WithCreate();
  return c.Put(logging::NewChildContext(ctx, l), kvclient::ConfigKey, *value, {guard});
}

}  // namespace quorix::config::global
