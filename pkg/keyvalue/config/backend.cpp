/*
 * Implements validation, JSON writing and JSON reading of the backend settings, plus Backend
 * accessors that reach through to the storage-cluster settings. Backend::WriteJSON writes each
 * present record by calling that record's own WriteJSON, and the Backend DecodeJSON reads each
 * member into the matching optional record through ObjectReader. NewFendrakeKVBackend builds a
 * Backend holding only storage-cluster settings, sets the cluster name and then runs the ops, so
 * an op can still override the name.
 */
#include "pkg/keyvalue/config/backend.h"

#include "pkg/base/json_read.h"

namespace quorix::keyvalue::config {

bool IsClusterFileName(std::string_view name) {
  // The two-character string_view holds both '/' and the NUL byte; a plain "/\0" literal would
  // stop at the NUL and only '/' would be searched for. So "a/b" is refused and "c1" is accepted.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

base::Error FendrakeKVConfig::Validate() const {
  // Only the cluster name is checked; an empty Endpoint or absent optional fields pass.
  if (ClusterName.empty()) {
    return base::NewError(
        "fendrake config validation: cluster name is empty, possibly node is not registered in "
        "cluster");
  }
  return {};
}

void FendrakeKVConfig::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("cluster_name").String(ClusterName);
  // The test is presence, not zero, so a present 0 is written and reads back as present.
  if (TqsLogLevel) {
    w.Key("tqs_log_level").Int(*TqsLogLevel);
  }
  // Only true is written; false is the default of a fresh record, so leaving it out still reads
  // back equal.
  if (DisableTqsLogHandler) {
    w.Key("disable_tqs_log").Bool(true);
  }
  if (!Endpoint.empty()) {
    w.Key("endpoint").String(Endpoint);
  }
  if (MasterChangeEventDelay) {
    // Uint keeps the full unsigned range, e.g. 18446744073709551615 is written exactly.
    w.Key("master_change_event_delay").Uint(*MasterChangeEventDelay);
  }
  w.EndObject();
}

base::Error Etcdv3Config::Validate() const {
  // The endpoints check comes first, so with both fields empty the endpoints text is returned.
  if (ClusterEndpoints.empty()) {
    return base::NewError("etcdv3 config validation error: cluster endpoints are absent");
  }
  if (NodeId.empty()) {
    return base::NewError("etcdv3 config validation error: node identifier is empty");
  }
  return {};
}

void Etcdv3Config::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("cluster_endpoints");
  // An empty list is written as null; reading null leaves a fresh record's list empty, so the
  // record reads back equal.
  if (ClusterEndpoints.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& ep : ClusterEndpoints) {
      w.String(ep);
    }
    w.EndArray();
  }
  w.Key("node_id").String(NodeId);
  w.EndObject();
}

std::string Backend::ClusterId() const { return FendrakeKV ? FendrakeKV->ClusterName : std::string(); }

void Backend::SetClusterId(const std::string& id) {
  if (FendrakeKV) {
    FendrakeKV->ClusterName = id;
  }
}

std::string Backend::Endpoint() const { return FendrakeKV ? FendrakeKV->Endpoint : std::string(); }

void Backend::SetEndpoint(const std::string& endpoint) {
  if (FendrakeKV) {
    FendrakeKV->Endpoint = endpoint;
  }
}

// Fake has no member here, so the in-memory choice never reaches the file.
void Backend::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  if (FendrakeKV) {
    w.Key("fendrake_kv");
    FendrakeKV->WriteJSON(w);
  }
  if (Etcdv3) {
    w.Key("etcdv3");
    Etcdv3->WriteJSON(w);
  }
  w.EndObject();
}

Backend NewFendrakeKVBackend(const std::string& clusterName,
                             const std::vector<FendrakeKVBackendOp>& ops) {
  Backend b;
  // emplace makes the settings present even when clusterName is empty.
  b.FendrakeKV.emplace();
  b.FendrakeKV->ClusterName = clusterName;
  for (const auto& op : ops) {
    op(*b.FendrakeKV);
  }
  return b;
}

using base::json::KeyMatch;
using base::json::ObjectReader;

base::Error DecodeJSON(const base::json::Value& j, FendrakeKVConfig& out) {
  // Absent members keep out's earlier values, so decoding into a filled record merges into it
  // rather than resetting it.
  return ObjectReader(j, "FendrakeKVConfig", KeyMatch::kCaseInsensitive)
      .Read("cluster_name", out.ClusterName)
      .Read("tqs_log_level", out.TqsLogLevel)
      .Read("disable_tqs_log", out.DisableTqsLogHandler)
      .Read("endpoint", out.Endpoint)
      .Read("master_change_event_delay", out.MasterChangeEventDelay)
      .error();
}

base::Error DecodeJSON(const base::json::Value& j, Etcdv3Config& out) {
  return ObjectReader(j, "Etcdv3Config", KeyMatch::kCaseInsensitive)
      .Read("cluster_endpoints", out.ClusterEndpoints)
      .Read("node_id", out.NodeId)
      .error();
}

base::Error DecodeJSON(const base::json::Value& j, Backend& out) {
  return ObjectReader(j, "Backend", KeyMatch::kCaseInsensitive)
      .Read("fendrake_kv", out.FendrakeKV)
      .Read("etcdv3", out.Etcdv3)
      .error();
}

}  // namespace quorix::keyvalue::config
