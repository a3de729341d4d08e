// The cluster-wide configuration as stored at "/ha/quorix/config". The command-line tool writes it;
// every daemon follows it and turns it into its run-time form (config/global).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::proto {

struct GlobalConfig {
  // "capabilities", always written (absent as null): what the writer shares with the cluster.
  proto::Capabilities Capabilities;
  // "lockout_threshold", written whenever set (0 included): the writer always sets it, so that
  // a record without it is told apart from one that asks for 0.
  std::optional<uint64_t> LockoutThreshold;
  uint64_t SoftLockoutPeriod = 0;  // "soft_lockout_period" (seconds), omitted when 0
  uint64_t WatchdogTimeout = 0;    // "watchdog_timeout" (seconds), omitted when 0
  // The members below are written whenever set (0, "" and false included). The writer sets
  // "resource_sync_period" when the capabilities hold "gc:rsp", and the three problem-report
  // members when they hold "pr".
  std::optional<uint64_t> ResourceSyncPeriod;           // "resource_sync_period" (seconds)
  std::optional<std::string> ProblemReportServerURL;    // "problem_report_server_url"
  std::optional<bool> CollectProblemReportOnNodeCrash;  // "collect_problem_report_on_node_crash"
  std::optional<uint64_t>
      ProblemReportLocalStoreSizeLimit;  // "problem_report_local_store_size_limit" (MiB)

  void WriteJSON(base::json::Writer& w) const;
  bool operator==(const GlobalConfig&) const = default;
};

// Member names match in any letter case (an exact match first); unknown members are ignored.
base::Error DecodeJSON(const base::json::Value& j, GlobalConfig& out);

}  // namespace quorix::proto
