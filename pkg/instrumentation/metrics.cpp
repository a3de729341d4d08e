/*
 * Registers the daemon's metric families in a given registry and keeps pointers to them; each
 * setter finds or adds the labelled series and updates it. The master-only gauges (lockout,
 * resources, state size, stall) are tracked in maps or pointers under mu_, so ResetMasterMetrics
 * can remove them and later setters recreate them on demand. A process-wide Metrics lives in a
 * Process next to its own registry, and the free functions forward to it.
 */
#include "pkg/instrumentation/metrics.h"

#include <exception>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "pkg/base/strings.h"
#include "pkg/quorix/proto/lockout_types.h"

namespace quorix::instrumentation {

namespace {

// A success maps to the label "ok" and a failure to its whole text, so each distinct error text
// gets its own counter series.
std::string ErrLabel(const base::Error& err) { return err ? err.text() : std::string("ok"); }

template <class Builder>
auto& RegisterFamily(Builder builder, std::string_view name, std::string_view help,
                     prometheus::Registry& registry) {
  // Every family name gets the "quorix_" prefix; "is_master" registers as quorix_is_master.
  try {
    return builder.Name("quorix_" + std::string(name)).Help(std::string(help)).Register(registry);
  } catch (const std::exception& e) {
    // A registration exception becomes a panic naming the metric and carrying the library's
    // message.
    base::Panic(std::string("failed to register metric ") + std::string(name) + ": " + e.what());
  }
}

}  // namespace

// The is_master family is kept only through its single series, so unlike the others it has no
// family member; the other families show nothing in the exposition until a setter creates a
// series.
Metrics::Metrics(prometheus::Registry& registry) {
  auto& is_master = RegisterFamily(prometheus::BuildGauge(), "is_master",
                                   "Set to 1 when running in master node, 0 - otherwise.", registry);
  node_online_ = &RegisterFamily(prometheus::BuildGauge(), "node_online",
                                 "Set to 1 if the node is online (i.e. storage is mounted), 0 - otherwise.",
                                 registry);
  script_executions_ = &RegisterFamily(prometheus::BuildCounter(), "script_executions_total",
                                       "Total amount of script executions.", registry);
  kv_requests_ = &RegisterFamily(prometheus::BuildCounter(), "kvstore_requests_total",
                                 "Total amount of kvstore requests.", registry);
  heartbeat_expirations_ =
      &RegisterFamily(prometheus::BuildCounter(), "heartbeat_expirations_total",
                      "Total amount of heartbeat keys expiration events, seen on the current node.", registry);
  lockout_status_ =
      &RegisterFamily(prometheus::BuildGauge(), "lockout_status",
                      "Current HA cluster lockout status is set to 1, other possible statuses are set to 0.",
                      registry);
  registered_resources_ = &RegisterFamily(prometheus::BuildGauge(), "registered_resources",
                                          "The amount of resources, registered in the HA cluster.", registry);
  state_size_ = &RegisterFamily(prometheus::BuildGauge(), "cluster_state_size_ratio",
                                "Share of the room that requests may use which the stored cluster state takes: the "
                                "state with the room kept for crash handling against one store message, or the state "
                                "against seven eighths of what its readers decode, whichever is more; at 1 requests "
                                "are refused.",
                                registry);
  master_stall_ = &RegisterFamily(prometheus::BuildGauge(), "master_loop_stall_seconds",
                                  "Seconds since the master loop last made progress (waited for work, or started); 0 "
                                  "while it waits.",
                                  registry);
  // The master gauge has no labels: its one series exists from the start, at 0.
  is_master_ = &is_master.Add({});
}

void Metrics::SetNodeMaster() { is_master_->Set(1); }

void Metrics::UnsetNodeMaster() { is_master_->Set(0); }

void Metrics::SetNodeOnline(std::string_view node_id) {
  // Add returns the existing series when the label set is already present, so repeated calls touch
  // one series per node id; going offline sets 0 rather than removing it.
  node_online_->Add({{"client_node", std::string(node_id)}}).Set(1);
}

void Metrics::SetNodeOffline(std::string_view node_id) {
  node_online_->Add({{"client_node", std::string(node_id)}}).Set(0);
}

void Metrics::IncScriptExecution(std::string_view path, const base::Error& err) {
  script_executions_->Add({{"type", std::string(path)}, {"err", ErrLabel(err)}}).Increment();
}

void Metrics::IncKVRequests(std::string_view request, const base::Error& err) {
  kv_requests_->Add({{"req", std::string(request)}, {"err", ErrLabel(err)}}).Increment();
}

void Metrics::IncHeartbeatExpirations(std::string_view node_id) {
  heartbeat_expirations_->Add({{"client_node", std::string(node_id)}}).Increment();
}

void Metrics::SetLockoutStatus(std::string_view status) {
  // Series are created lazily, one per type in proto::LockoutTypes, and cached in lockout_series_.
  // The comparison is exact, so "Hard" sets every series to 0. Holding mu_ keeps a reset from
  // removing a cached series between its lookup and its Set.
  base::MutexLock lk(mu_);
  for (std::string_view type : proto::LockoutTypes) {
    std::string key(type);
    auto it = lockout_series_.find(key);
    if (it == lockout_series_.end()) {
      it = lockout_series_.emplace(key, &lockout_status_->Add({{"status", key}})).first;
    }
    it->second->Set(type == status ? 1 : 0);
  }
}

void Metrics::SetRegisteredResources(const std::map<std::string, uint64_t>& counts) {
  // All previous series are removed first, so a kind absent from counts disappears. Kinds that
  // differ only in case land on one series: std::map orders "Vm" before "vM", so {Vm: 4, vM: 5}
  // leaves vm at 5.
  base::MutexLock lk(mu_);
  RemoveAllLocked(*registered_resources_, resource_series_);
  for (const auto& [kind, count] : counts) {
    std::string key = base::ToLower(kind);
    auto it = resource_series_.find(key);
    if (it == resource_series_.end()) {
      it = resource_series_.emplace(key, &registered_resources_->Add({{"type", key}})).first;
    }
    it->second->Set(static_cast<double>(count));
  }
}

void Metrics::SetClusterStateSizeRatio(double ratio) {
  base::MutexLock lk(mu_);
  // The series is created on the first set and again after every ResetMasterMetrics; the check and
  // the Set both happen under mu_, so a reset cannot remove the series in between.
  if (state_size_series_ == nullptr) {
    state_size_series_ = &state_size_->Add({});
  }
  state_size_series_->Set(ratio);
}

void Metrics::SetMasterStallSeconds(double seconds) {
  base::MutexLock lk(mu_);
  if (master_stall_series_ == nullptr) {
    master_stall_series_ = &master_stall_->Add({});
  }
  master_stall_series_->Set(seconds);
}

void Metrics::ResetMasterMetrics() {
  base::MutexLock lk(mu_);
  // Zeroed rather than removed, since is_master_ is created only in the constructor and the
  // setters keep reusing that pointer.
  is_master_->Set(0);
  RemoveAllLocked(*lockout_status_, lockout_series_);
  RemoveAllLocked(*registered_resources_, resource_series_);
  if (state_size_series_ != nullptr) {
    state_size_->Remove(state_size_series_);
    state_size_series_ = nullptr;
  }
  if (master_stall_series_ != nullptr) {
    master_stall_->Remove(master_stall_series_);
    master_stall_series_ = nullptr;
  }
}

// The caller holds mu_. Removing every stored gauge and clearing the map lets the next setter
// recreate its series through Add.
void Metrics::RemoveAllLocked(prometheus::Family<prometheus::Gauge>& family,
                              std::map<std::string, prometheus::Gauge*>& series) {
  for (auto& [key, gauge] : series) {
    family.Remove(gauge);
  }
  series.clear();
}

namespace {

struct Process {
  // registry is declared before metrics, so it is constructed first and metrics registers its
  // families in it; the registry is shared with callers of Registry().
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Metrics metrics{*registry};
};

Process& TheProcess() {
  // The static initialisation runs once, even with concurrent first callers.
  static Process* p = new Process();  // never destroyed: metrics may be set until the very end
  return *p;
}

}  // namespace

// Each call returns the same registry pointer.
std::shared_ptr<prometheus::Registry> Registry() { return TheProcess().registry; }
Metrics& Global() { return TheProcess().metrics; }

// These forward to the process-wide set, creating it on the first call.
void SetNodeMaster() { Global().SetNodeMaster(); }
void UnsetNodeMaster() { Global().UnsetNodeMaster(); }
void SetNodeOnline(std::string_view node_id) { Global().SetNodeOnline(node_id); }
void SetNodeOffline(std::string_view node_id) { Global().SetNodeOffline(node_id); }
void IncScriptExecution(std::string_view path, const base::Error& err) { Global().IncScriptExecution(path, err); }
void IncKVRequests(std::string_view request, const base::Error& err) { Global().IncKVRequests(request, err); }
void IncHeartbeatExpirations(std::string_view node_id) { Global().IncHeartbeatExpirations(node_id); }
void SetLockoutStatus(std::string_view status) { Global().SetLockoutStatus(status); }
void SetRegisteredResources(const std::map<std::string, uint64_t>& counts) {
  Global().SetRegisteredResources(counts);
}
void SetClusterStateSizeRatio(double ratio) { Global().SetClusterStateSizeRatio(ratio); }
void SetMasterStallSeconds(double seconds) { Global().SetMasterStallSeconds(seconds); }
void ResetMasterMetrics() { Global().ResetMasterMetrics(); }

}  // namespace quorix::instrumentation
