// Backend settings: which key-value backend a program uses and how to reach it. They are kept in
// the local configuration file, carried by every key-value client (Config) and turned into a
// client by the client factory.
//
// Value semantics. Every record here is a plain value: copying a Backend copies whichever
// settings it holds, so Clone is the same as a copy and exists for callers that say so
// explicitly. A client's Config() hands out a copy of the settings the client was made with, not
// a handle on them. Nothing changes a client's settings once the client exists, and callers that
// want changed settings work on a copy anyway, so sharing the record would show no difference
// except one: a caller that forgot to clone would change a live client's settings from another
// task. A copy rules that out; the cost is a few strings per call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"

namespace quorix::keyvalue::config {

// Where the storage cluster's client library finds the file of each cluster (the addresses of its
// metadata servers), named after the cluster.
inline constexpr char kFendrakeClustersDir[] = "/etc/fendrake/clusters";

// Whether the cluster name can name a file in that directory: it is not empty, not "." or "..",
// and holds no "/" and no NUL byte.
bool IsClusterFileName(std::string_view name);

// Settings of the storage-cluster backend.
struct FendrakeKVConfig {
  std::string ClusterName;                 // "cluster_name", always written
  std::optional<int64_t> TqsLogLevel;      // "tqs_log_level", left out when absent
  bool DisableTqsLogHandler = false;       // "disable_tqs_log", left out when false
  std::string Endpoint;                    // "endpoint", left out when empty
  // "master_change_event_delay" in seconds, left out when absent. Absent means the storage
  // backend's default grace period (20s); 0 means no grace period.
  std::optional<uint64_t> MasterChangeEventDelay;

  FendrakeKVConfig Clone() const { return *this; }
  // "fendrake config validation: cluster name is empty, possibly node is not registered in
  // cluster" when ClusterName is empty.
  base::Error Validate() const;
  // Makes the grace period present (if it was absent) with the given number of seconds.
  void SetMasterChangeEventDelay(uint64_t seconds) { MasterChangeEventDelay = seconds; }

  void WriteJSON(base::json::Writer& w) const;
  bool operator==(const FendrakeKVConfig&) const = default;
};

// Settings of an etcd version 3 store: accepted in files, refused by the client factory.
struct Etcdv3Config {
  std::vector<std::string> ClusterEndpoints;  // "cluster_endpoints" (an empty list is written null)
  std::string NodeId;                         // "node_id"

  Etcdv3Config Clone() const { return *this; }
  // "etcdv3 config validation error: cluster endpoints are absent" for an empty list, then
  // "etcdv3 config validation error: node identifier is empty" for an empty NodeId.
  base::Error Validate() const;

  void WriteJSON(base::json::Writer& w) const;
  bool operator==(const Etcdv3Config&) const = default;
};

// Adjusts storage-cluster settings (see NewFendrakeKVBackend).
using FendrakeKVBackendOp = std::function<void(FendrakeKVConfig&)>;

struct Backend {
  std::optional<FendrakeKVConfig> FendrakeKV;  // "fendrake_kv", left out when absent
  std::optional<Etcdv3Config> Etcdv3;          // "etcdv3", left out when absent
  bool Fake = false;                           // the in-memory backend; never written or read

  Backend Clone() const { return *this; }
  // ClusterName of the storage-cluster settings; empty without them.
  std::string ClusterId() const;
  // Sets ClusterName of the storage-cluster settings; nothing without them.
  void SetClusterId(const std::string& id);
  // Endpoint of the storage-cluster settings; empty without them.
  std::string Endpoint() const;
  // Sets Endpoint of the storage-cluster settings; nothing without them.
  void SetEndpoint(const std::string& endpoint);

  void WriteJSON(base::json::Writer& w) const;
  bool operator==(const Backend&) const = default;
};

// A Backend holding only storage-cluster settings with this cluster name; the ops are applied to
// those settings in order.
Backend NewFendrakeKVBackend(const std::string& clusterName,
                             const std::vector<FendrakeKVBackendOp>& ops = {});

// JSON reading. Member names match in any letter case (an exact match is preferred), members
// that are not known are ignored, absent members and null leave fields unchanged; "fake" is
// never read. A present 0 of an optional number stays present.
base::Error DecodeJSON(const base::json::Value& j, FendrakeKVConfig& out);
base::Error DecodeJSON(const base::json::Value& j, Etcdv3Config& out);
base::Error DecodeJSON(const base::json::Value& j, Backend& out);

}  // namespace quorix::keyvalue::config
