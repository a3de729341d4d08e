/*
 * Writes and reads the cluster-wide configuration record: writing applies each member's omit rule
 * in a fixed member order, and reading matches member names in any letter case through one
 * ObjectReader chain.
 */
#include "pkg/quorix/proto/global_config.h"

#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/json_fields.h"

namespace quorix::proto {

void GlobalConfig::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  detail::Always(w, "capabilities", Capabilities);
  // Tested with has_value, so a threshold of 0 is still written.
  if (LockoutThreshold) w.Key("lockout_threshold").Uint(*LockoutThreshold);
  // Plain counters: 0 means unset and is left out.
  detail::OmitEmpty(w, "soft_lockout_period", SoftLockoutPeriod);
  detail::OmitEmpty(w, "watchdog_timeout", WatchdogTimeout);
  if (ResourceSyncPeriod) w.Key("resource_sync_period").Uint(*ResourceSyncPeriod);
  if (ProblemReportServerURL) w.Key("problem_report_server_url").String(*ProblemReportServerURL);
  if (CollectProblemReportOnNodeCrash)
    w.Key("collect_problem_report_on_node_crash").Bool(*CollectProblemReportOnNodeCrash);
  if (ProblemReportLocalStoreSizeLimit) {
    w.Key("problem_report_local_store_size_limit").Uint(*ProblemReportLocalStoreSizeLimit);
  }
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, GlobalConfig& out) {
  // Each Read fills its member from the matching key; error() gives the decoding failure, such as
  // the uint64 error for -1 in the tests.
  return base::json::ObjectReader(j, "GlobalConfig", base::json::KeyMatch::kCaseInsensitive)
      .Read("capabilities", out.Capabilities)
      .Read("lockout_threshold", out.LockoutThreshold)
      .Read("soft_lockout_period", out.SoftLockoutPeriod)
      .Read("watchdog_timeout", out.WatchdogTimeout)
      .Read("resource_sync_period", out.ResourceSyncPeriod)
      .Read("problem_report_server_url", out.ProblemReportServerURL)
      .Read("collect_problem_report_on_node_crash", out.CollectProblemReportOnNodeCrash)
      .Read("problem_report_local_store_size_limit", out.ProblemReportLocalStoreSizeLimit)
      .error();
}

}  // namespace quorix::proto
