// The daemon's metrics: nine families in the namespace "quorix", kept in the process-wide
// metrics registry, which the daemon serves at "/metrics".
//
// The free functions act on the process-wide set (created and registered on first use, in the
// order below); a Metrics object over a registry of its own behaves the same and is what tests
// use to start from a clean state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace quorix::instrumentation {

// The set of the nine metrics registered in one registry.
class Metrics {
 public:
  // Registers the families in the registry; a registration failure is a programming error and
  // panics.
  explicit Metrics(prometheus::Registry& registry);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void SetNodeMaster();
  void UnsetNodeMaster();
  void SetNodeOnline(std::string_view node_id);
  void SetNodeOffline(std::string_view node_id);
  // "err" is "ok" for success, otherwise the error's full text.
  void IncScriptExecution(std::string_view path, const base::Error& err);
  void IncKVRequests(std::string_view request, const base::Error& err);
  void IncHeartbeatExpirations(std::string_view node_id);
  // The series of each lockout type becomes 1 when it equals status exactly, else 0.
  void SetLockoutStatus(std::string_view status);
  // Replaces every series with one per kind, the kind in lower case.
  void SetRegisteredResources(const std::map<std::string, uint64_t>& counts);
  // The share of the room that requests may use which the stored cluster state takes (1: the
  // master refuses requests that make it grow); the master sets it after every write of the
  // state.
  void SetClusterStateSizeRatio(double ratio);
  // The seconds since the master loop last made progress (its main task last waited for work,
  // or the loop started); 0 while it waits.
  void SetMasterStallSeconds(double seconds);
  // The master gauge becomes 0; the lockout, registered-resources, state-size and stall series
  // are removed.
  void ResetMasterMetrics();

 private:
  void RemoveAllLocked(prometheus::Family<prometheus::Gauge>& family,
                       std::map<std::string, prometheus::Gauge*>& series) REQUIRES(mu_);

  prometheus::Gauge* is_master_;
  prometheus::Family<prometheus::Gauge>* node_online_;
  prometheus::Family<prometheus::Counter>* script_executions_;
  prometheus::Family<prometheus::Counter>* kv_requests_;
  prometheus::Family<prometheus::Counter>* heartbeat_expirations_;
  prometheus::Family<prometheus::Gauge>* lockout_status_;
  prometheus::Family<prometheus::Gauge>* registered_resources_;
  prometheus::Family<prometheus::Gauge>* state_size_;
  prometheus::Family<prometheus::Gauge>* master_stall_;

  // Serialises the operations that remove series.
  base::Mutex mu_;
  std::map<std::string, prometheus::Gauge*> lockout_series_ GUARDED_BY(mu_);
  std::map<std::string, prometheus::Gauge*> resource_series_ GUARDED_BY(mu_);
  prometheus::Gauge* state_size_series_ GUARDED_BY(mu_) = nullptr;
  prometheus::Gauge* master_stall_series_ GUARDED_BY(mu_) = nullptr;
};

// The process-wide registry (for the metrics endpoint). The process-wide metrics are registered
// in it before it is handed out.
std::shared_ptr<prometheus::Registry> Registry();
// The process-wide metrics.
Metrics& Global();

void SetNodeMaster();
void UnsetNodeMaster();
void SetNodeOnline(std::string_view node_id);
void SetNodeOffline(std::string_view node_id);
void IncScriptExecution(std::string_view path, const base::Error& err);
void IncKVRequests(std::string_view request, const base::Error& err);
void IncHeartbeatExpirations(std::string_view node_id);
void SetLockoutStatus(std::string_view status);
void SetRegisteredResources(const std::map<std::string, uint64_t>& counts);
void SetClusterStateSizeRatio(double ratio);
void SetMasterStallSeconds(double seconds);
void ResetMasterMetrics();

}  // namespace quorix::instrumentation
