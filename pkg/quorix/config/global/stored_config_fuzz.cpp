// Fuzz target: the stored global configuration ("/ha/quorix/config") as the daemons read it and
// turn it into run-time values. Every input is tried as a stored record and as the text of one
// (compressed by the target). A record that decodes reads back, once stored again, as the same
// record; its run-time form takes members only with their capability, prints in every format
// the tool has, and differs from itself in nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_read.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/global_config.h"

namespace {

namespace global = quorix::config::global;
namespace proto = quorix::proto;
namespace kv = quorix::kvclient;
using quorix::base::Panic;

std::string Text(const proto::GlobalConfig& rec) {
  quorix::base::json::Writer w;
  rec.WriteJSON(w);
  return w.Take();
}

void CheckRuntime(const proto::GlobalConfig& stored, const std::string& text) {
  const global::Config c = global::convertStoredToRuntime(stored, 42);
  const global::Config def = global::NewConfig();
  if (c.generation != 42 || c.LockoutThreshold != stored.LockoutThreshold.value_or(0) ||
      c.SoftLockoutPeriod != stored.SoftLockoutPeriod ||
      c.WatchdogTimeout != stored.WatchdogTimeout) {
    Panic("run-time form lost a counter: " + text);
  }
  if (!stored.Capabilities.Contain(proto::CapGlobalConfigSyncPeriod) && c.ResourceSyncPeriod != 0) {
    Panic("sync period taken without its capability: " + text);
  }
  if (!stored.Capabilities.Contain(proto::CapProblemReport) &&
      (c.ProblemReportServerURL != def.ProblemReportServerURL ||
       c.CollectProblemReportOnNodeCrash != def.CollectProblemReportOnNodeCrash ||
       c.ProblemReportLocalStoreSizeLimit != def.ProblemReportLocalStoreSizeLimit)) {
    Panic("problem-report settings taken without their capability: " + text);
  }

  auto as_text = c.ToString();
  auto as_xml = c.ToXML();
  auto as_json = c.ToJSON();
  if (!as_text || !as_xml || !as_json) Panic("run-time form does not print: " + text);
  auto printed = quorix::base::json::Parse(*as_json);
  if (!printed) Panic("printed run-time form is no JSON: " + *as_json);
  if ((*printed)["watchdog_timeout"] != c.WatchdogTimeout ||
      (*printed)["problem_report_local_store_size_limit"] != c.ProblemReportLocalStoreSizeLimit) {
    Panic("printed run-time form has other values: " + *as_json);
  }

  // What the daemons follow stays within what the tool can set.
  std::vector<global::InvalidStoredValue> invalid;
  const global::Config d = global::convertStoredForDaemon(stored, 42, invalid);
  if (d.LockoutThreshold > 255 || d.SoftLockoutPeriod == 0 || d.SoftLockoutPeriod > 65535 || d.WatchdogTimeout == 0 ||
      d.WatchdogTimeout > 65535 || d.ResourceSyncPeriod > 65535 || d.ProblemReportLocalStoreSizeLimit > 4294967295u) {
    Panic("daemon follows a value the tool cannot set: " + text);
  }
  if (invalid.size() > global::kParamCount) Panic("a parameter listed twice: " + text);

  if (global::getDiff(nullptr, c).size() != global::kParamCount) {
    Panic("a first record does not give every parameter: " + text);
  }
  if (!global::getDiff(&c, c).empty()) Panic("a record differs from itself: " + text);
  (void)global::String(global::getDiff(&def, c));
}

void Check(std::string_view stored) {
  proto::GlobalConfig rec;
  if (kv::Unmarshal(stored, rec)) return;
  const std::string text = Text(rec);
  auto again = kv::Marshal(rec);
  if (!again) Panic("decoded record does not encode: " + again.error().text());
  proto::GlobalConfig back;
  if (quorix::base::Error e = kv::Unmarshal(*again, back)) {
    Panic("written record does not decode: " + e.text() + ": " + text);
  }
  if (Text(back) != text) Panic("round trip changed: " + text);
  CheckRuntime(rec, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  auto compressed = kv::detail::Deflate(input);
  if (!compressed) Panic("compressing failed: " + compressed.error().text());
  Check(*compressed);
  return 0;
}
