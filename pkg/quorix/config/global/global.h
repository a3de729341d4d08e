// The cluster-wide configuration: seven parameters that every daemon follows live.
//
// The record is stored at "/ha/quorix/config" (proto::GlobalConfig); only the command-line tool
// writes it, changing it with Apply. In the daemon one Monitor watches the key, keeps the current
// values, answers Value queries and sends each subscriber the parameters that changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/proto/global_config.h"

namespace quorix::config::global {

enum Param : uint32_t {
  ParamLockoutThreshold = 0,                  // LOCKOUT_THRESHOLD, count
  ParamSoftLockoutPeriod = 1,                 // SOFT_LOCKOUT_PERIOD, seconds
  ParamWatchdogTimeout = 2,                   // WATCHDOG_TIMEOUT, seconds
  ParamResourceSyncPeriod = 3,                // RESOURCE_SYNC_PERIOD, seconds, 0 = off
  ParamProblemReportServerURL = 4,            // PROBLEM_REPORT_SERVER_URL, text
  ParamCollectProblemReportOnNodeCrash = 5,   // COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, flag
  ParamProblemReportLocalStoreSizeLimit = 6,  // PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, MiB
};

// The number of parameters.
inline constexpr uint32_t kParamCount = 7;

// The key name ("LOCKOUT_THRESHOLD", ...); "unknown" for any other number.
std::string_view String(Param p);

inline constexpr uint64_t DefaultLockoutThreshold = 2;
inline constexpr uint64_t DefaultSoftLockoutPeriod = 60;
inline constexpr uint64_t DefaultWatchdogTimeout = 10;
inline constexpr uint64_t DefaultResourceSyncPeriod = 0;
inline constexpr bool DefaultCollectProblemReportOnNodeCrash = true;
inline constexpr uint64_t DefaultPRLocalStoreSizeLimit = 2048;
// The built-in address of the report service, fixed when the program is built.
extern const char DefaultProblemReportServerURL[];

// The run-time record.
struct Config {
  uint64_t LockoutThreshold = 0;
  uint64_t SoftLockoutPeriod = 0;
  uint64_t WatchdogTimeout = 0;
  uint64_t ResourceSyncPeriod = 0;
  std::string ProblemReportServerURL;
  bool CollectProblemReportOnNodeCrash = false;
  uint64_t ProblemReportLocalStoreSizeLimit = 0;
  // The item generation of the stored key the record was read from; 0 for NewConfig's. Never
  // printed. The tool's store operation writes with it as precondition.
  uint64_t generation = 0;

  // Applies parameter texts keyed by name in any letter case. The first failing entry ends it
  // with its error; entries applied before it stay. Errors:
  //   invalid value %q for %q parameter                 (not a number, or out of range)
  //   value of parameter %q must be greater than zero   (SOFT_LOCKOUT_PERIOD, WATCHDOG_TIMEOUT)
  //   invalid value %q for %q parameter, must be either "yes" or "no"
  //   unknown config parameter %q
  // each quoting the value and the key as the caller wrote them.
  base::Error Apply(const std::map<std::string, std::string>& params);

  // Seven lines NAME=value (WATCHDOG_TIMEOUT, LOCKOUT_THRESHOLD, SOFT_LOCKOUT_PERIOD,
  // RESOURCE_SYNC_PERIOD, PROBLEM_REPORT_SERVER_URL, COLLECT_PROBLEM_REPORT_ON_NODE_CRASH as yes
  // or no, PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT), no newline after the last.
  base::Result<std::string> ToString() const;
  // The record as JSON indented with tabs, without the generation and without a final newline.
  base::Result<std::string> ToJSON() const;
  // The record as the XML element "Config" indented with tabs, without the generation, an XML
  // declaration or a final newline.
  base::Result<std::string> ToXML() const;

  bool operator==(const Config&) const = default;
};

// What Apply takes for a numeric parameter, for a newcomer ("a whole number of seconds from 1 to
// 65535"); empty for the others, whose refusals say it already.
std::string_view Takes(Param p);

// The defaults, generation 0.
Config NewConfig();

// One parameter value: unsigned (parameters 0-3 and 6), text (4) or flag (5). Asking for another
// kind than it holds, or asking an empty value anything, is a programming error.
class Value {
 public:
  Value() = default;
  static Value OfUint(uint64_t v) { return Value(Data(v)); }
  static Value OfString(std::string v) { return Value(Data(std::move(v))); }
  static Value OfBool(bool v) { return Value(Data(v)); }

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  uint64_t Uint() const;
  // The unsigned value as that many seconds.
  base::Duration Seconds() const;
  const std::string& ToString() const;
  bool Bool() const;
  // A number in decimal, a flag as "true" or "false", a text unchanged; "" when empty.
  std::string Text() const;

  bool operator==(const Value&) const = default;

 private:
  using Data = std::variant<std::monostate, uint64_t, std::string, bool>;
  explicit Value(Data v) : v_(std::move(v)) {}
  Data v_;
};

// The parameter's value in the record; an empty value for a number that is no parameter.
Value makeValue(const Config& c, Param p);

// The parameters that changed, each with its new value.
using Event = std::map<Param, Value>;

// "[NAME={value} NAME={value}]"; "[]" for an empty event.
std::string String(const Event& e);

// The run-time record of a stored one, as the tool shows and changes it: the three counters as
// stored (absent reads as 0), the sync period only with "gc:rsp", the problem-report members only
// with "pr" (each absent one keeps its default), and the given item generation.
Config convertStoredToRuntime(const proto::GlobalConfig& stored, uint64_t generation);

// A stored parameter that the daemon does not follow, and what the record holds for it: a number,
// or nothing when the member is absent.
struct InvalidStoredValue {
  Param param;
  std::optional<uint64_t> stored;
};

// The run-time record that the daemons follow: convertStoredToRuntime's, except that a parameter
// whose stored value Apply would refuse, or whose member the record lacks although its writer
// always writes it (the three counters; the sync period with "gc:rsp"; the problem-report members
// with "pr"), takes its default. Such parameters are appended to `invalid` in parameter order.
Config convertStoredForDaemon(const proto::GlobalConfig& stored, uint64_t generation,
                              std::vector<InvalidStoredValue>& invalid);

// Every parameter whose value differs between the records, with its new value; all seven when
// there is no old record. The generation takes no part.
Event getDiff(const Config* old_config, const Config& new_config);

// Follows the stored configuration.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // Resets the values to the defaults and watches "/ha/quorix/config". The stored record, when
  // there is one, is delivered as a change against the defaults. Stored values are taken as
  // convertStoredForDaemon takes them; each one that is not is logged at error level "invalid
  // global config value, using the default" with the fields "param" (the name), "value" (the
  // stored number, null when absent) and "default". The read's error is returned unchanged; then
  // nothing runs.
  virtual base::Error Start(const base::Context& ctx,
                            std::shared_ptr<keyvalue::Interface> client) = 0;
  // Ends the watch and waits for its task. Returns at once when the watch has ended already.
  virtual void Stop() = 0;
  // A new queue that receives the changes of the given parameters (of all for none), each event
  // holding only the subscriber's parameters that changed, in the order of the changes. The
  // queue has no bound: a subscriber that does not read delays nobody but itself. Subscriptions
  // live on across restarts. Never waits (also not when called from a subscriber's own task).
  virtual base::Chan<Event> Subscribe(std::vector<Param> params = {}) = 0;
  // Removes the subscriber of the queue and closes the queue after what it holds; nothing for a
  // queue that no subscriber has. Never waits. The queue is closed by nothing else, and it never
  // carries an empty event.
  virtual void Unsubscribe(const base::Chan<Event>& ch) = 0;
  // The current value of the parameter.
  virtual global::Value Value(Param p) = 0;
};

// A monitor holding the defaults; it watches nothing until Start.
std::unique_ptr<Monitor> NewMonitor();

// The package's logger (component "global_config") for the tool's load and store operations.
const logging::Entry& log();

// ---- the command-line tool's reading and writing of the stored record ----

// The configuration as stored, with the item generation of the key: the defaults with
// generation 0 when the key is absent (logged "cluster config doesn't exist, using empty one").
// Failures, each logged at error level: the read's error unchanged ("failed to get global
// config"), the decoding error ("failed to unmarshal global config"), and "global config has
// unsupported capabilities" for a record with a capability this build does not have.
base::Result<Config> Load(const base::Context& ctx, keyvalue::Interface& c);

// Writes conf to "/ha/quorix/config" with the capabilities this build shares with the cluster
// state; the lockout threshold is written also when it is 0. The write is guarded: it succeeds only while the key still has the generation conf was
// loaded with, or, for a conf of generation 0, only when the key does not exist; so a change made
// meanwhile is never overwritten. A value that the shared capabilities cannot carry is refused
// with "global config capabilities are not sufficient to store <NAME>" (RESOURCE_SYNC_PERIOD
// other than 0 without "gc:rsp"; without "pr": PROBLEM_REPORT_SERVER_URL other than the built-in
// address, COLLECT_PROBLEM_REPORT_ON_NODE_CRASH off, PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT other
// than 2048, checked in this order); in a cluster without nodes, whose capabilities are "basic"
// only until the first node joins, the refusal reads "cannot store <NAME> while the cluster has
// no nodes: a node must join first". Both refusals are an InsufficientCapabilities. Errors of
// loading the cluster state and of the write are returned unchanged.
base::Error Store(const base::Context& ctx, keyvalue::Interface& c, const Config& conf);

// Store, with only the parameters in `given` (those the operator gave) checked against what the
// cluster can carry. A value of another parameter that is not its default came from the stored
// record, which carried it: it is written back as it was, with its capability, so that a value
// set once is never lost or turned back into its default (the last node left, or a node too old
// for the capability joined).
base::Error Store(const base::Context& ctx, keyvalue::Interface& c, const Config& conf, const std::set<Param>& given);

// Store's refusal of a value that the cluster's capabilities cannot carry.
class InsufficientCapabilities : public base::ErrorBase {
 public:
  InsufficientCapabilities(std::string text, bool noNodes) : text_(std::move(text)), noNodes_(noNodes) {}
  std::string text() const override { return text_; }
  // The cluster has no nodes yet: no store could take the value before a node joins.
  bool NoNodes() const { return noNodes_; }

 private:
  std::string text_;
  bool noNodes_;
};

}  // namespace quorix::config::global
