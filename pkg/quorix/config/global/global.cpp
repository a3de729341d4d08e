/*
 * Defines the cluster-wide configuration record, its parsing from key/value text and its three
 * printed forms, and the monitor that keeps a live copy of it. Start opens a watch on the config
 * key and runs one task. For each stored record, the task decodes it, replaces out-of-range
 * numbers with defaults, swaps it into config_ under configLock_, and publishes only the
 * parameters that changed through a fan-out. Value reads config_ under a shared lock, so readers
 * see the last decoded record. Start and Stop are serialised by lifecycle_mu_, and a run whose
 * task ended by itself may be started again.
 */
#include "pkg/quorix/config/global/global.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "pkg/base/fanout.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/task_group.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

#ifndef QUORIX_PROBLEM_REPORT_SERVER_URL
#error "QUORIX_PROBLEM_REPORT_SERVER_URL must be defined by the build"
#endif

namespace quorix::config::global {

// The default server URL comes only from the build; the #error above stops any build that does not
// define it.
const char DefaultProblemReportServerURL[] = QUORIX_PROBLEM_REPORT_SERVER_URL;

namespace {

// Indexed by Param value. String and Config::Apply both rely on this order matching the Param
// enumeration.
constexpr std::array<std::string_view, kParamCount> kKeyNames = {
    "LOCKOUT_THRESHOLD",
    "SOFT_LOCKOUT_PERIOD",
    "WATCHDOG_TIMEOUT",
    "RESOURCE_SYNC_PERIOD",
    "PROBLEM_REPORT_SERVER_URL",
    "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH",
    "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT",
};

base::Error InvalidValue(const std::string& value, const std::string& key) {
  return base::Errorf("invalid value {} for {} parameter", base::Quote(value), base::Quote(key));
}

// A decimal unsigned number of the given width, or the "invalid value" error.
base::Result<uint64_t> ParseNumber(const std::string& value, const std::string& key, int bits) {
  // With bits 8 the parse accepts at most 255. Any failure, whatever its cause, becomes the same
  // invalid-value error naming the key as the user wrote it.
  base::Result<uint64_t> n = base::ParseUint(value, bits);
  if (!n) {
    return base::Fail(InvalidValue(value, key));
  }
  return *n;
}

}  // namespace

std::string_view String(Param p) {
  // Casting to unsigned makes one comparison enough: any value outside kKeyNames reads as
  // "unknown".
  if (static_cast<uint32_t>(p) < kParamCount) {
    return kKeyNames[p];
  }
  return "unknown";
}

// ---- the run-time record ----

Config NewConfig() {
  Config c;
  c.LockoutThreshold = DefaultLockoutThreshold;
  c.SoftLockoutPeriod = DefaultSoftLockoutPeriod;
  c.WatchdogTimeout = DefaultWatchdogTimeout;
  c.ResourceSyncPeriod = DefaultResourceSyncPeriod;
  c.ProblemReportServerURL = DefaultProblemReportServerURL;
  c.CollectProblemReportOnNodeCrash = DefaultCollectProblemReportOnNodeCrash;
  c.ProblemReportLocalStoreSizeLimit = DefaultPRLocalStoreSizeLimit;
  // generation starts at 0; only convertStoredToRuntime sets it from a stored record.
  c.generation = 0;
  return c;
}

// The ranges described match what Apply and convertStoredForDaemon enforce. The URL and flag
// parameters get an empty text.
std::string_view Takes(Param p) {
  switch (p) {
    case ParamLockoutThreshold:
      return "a whole number of nodes from 0 to 255";
    case ParamSoftLockoutPeriod:
    case ParamWatchdogTimeout:
      return "a whole number of seconds from 1 to 65535";
    case ParamResourceSyncPeriod:
      return "a whole number of seconds from 0 (off) to 65535";
    case ParamProblemReportLocalStoreSizeLimit:
      return "a whole number of MiB from 0 to 4294967295";
    default:
      return "";
  }
}

base::Error Config::Apply(const std::map<std::string, std::string>& params) {
  // Keys are applied one by one in the map's order, and the loop stops at the first error, so
  // fields from earlier keys stay changed. Two keys that differ only in case are both applied, and
  // the later one in map order wins.
  for (const auto& [key, value] : params) {
    // Matching ignores case: "watchdog_timeout" becomes WATCHDOG_TIMEOUT and is found at its
    // index. An unknown name leaves p equal to kParamCount, which falls to the default case.
    const std::string name = base::ToUpper(key);
    uint32_t p = 0;
    while (p < kParamCount && kKeyNames[p] != name) ++p;
    switch (p) {
      case ParamLockoutThreshold: {
        auto n = ParseNumber(value, key, 8);
        if (!n) return n.error();
        LockoutThreshold = *n;
        break;
      }
      case ParamSoftLockoutPeriod:
      case ParamWatchdogTimeout: {
        auto n = ParseNumber(value, key, 16);
        if (!n) return n.error();
        // Both periods take 1..65535: "0" parses but is refused here, and "70000" fails the 16-bit
        // parse.
        if (*n == 0)
          return base::Errorf("value of parameter {} must be greater than zero", base::Quote(key));
        (p == ParamSoftLockoutPeriod ? SoftLockoutPeriod : WatchdogTimeout) = *n;
        break;
      }
      case ParamResourceSyncPeriod: {
        auto n = ParseNumber(value, key, 16);
        if (!n) return n.error();
        ResourceSyncPeriod = *n;
        break;
      }
      case ParamProblemReportServerURL:
        // The URL is stored as given, with no check.
        ProblemReportServerURL = value;
        break;
      case ParamCollectProblemReportOnNodeCrash: {
        // Flag words ignore case: "Yes" or "ON" set true and "off" sets false, while "true" and
        // "1" are refused.
        const std::string word = base::ToLower(value);
        if (word == "yes" || word == "on") {
          CollectProblemReportOnNodeCrash = true;
        } else if (word == "no" || word == "off") {
          CollectProblemReportOnNodeCrash = false;
        } else {
          return base::Errorf("invalid value {} for {} parameter, must be either \"yes\" or \"no\"",
                              base::Quote(value), base::Quote(key));
        }
        break;
      }
      case ParamProblemReportLocalStoreSizeLimit: {
        auto n = ParseNumber(value, key, 32);
        if (!n) return n.error();
        ProblemReportLocalStoreSizeLimit = *n;
        break;
      }
      default:
        return base::Errorf("unknown config parameter {}", base::Quote(key));
    }
  }
  return {};
}

// Prints KEY=value lines using the names and flag words Apply accepts. The line order differs from
// kKeyNames and starts with WATCHDOG_TIMEOUT.
base::Result<std::string> Config::ToString() const {
  return fmt::format(
      "WATCHDOG_TIMEOUT={}\n"
      "LOCKOUT_THRESHOLD={}\n"
      "SOFT_LOCKOUT_PERIOD={}\n"
      "RESOURCE_SYNC_PERIOD={}\n"
      "PROBLEM_REPORT_SERVER_URL={}\n"
      "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH={}\n"
      "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT={}",
      WatchdogTimeout, LockoutThreshold, SoftLockoutPeriod, ResourceSyncPeriod,
      ProblemReportServerURL, CollectProblemReportOnNodeCrash ? "yes" : "no",
      ProblemReportLocalStoreSizeLimit);
}

// Uses lower-case key names and writes the flag as a JSON boolean rather than yes/no.
base::Result<std::string> Config::ToJSON() const {
  base::json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("lockout_threshold").Uint(LockoutThreshold);
  w.Key("soft_lockout_period").Uint(SoftLockoutPeriod);
  w.Key("watchdog_timeout").Uint(WatchdogTimeout);
  w.Key("resource_sync_period").Uint(ResourceSyncPeriod);
  w.Key("problem_report_server_url").String(ProblemReportServerURL);
  w.Key("collect_problem_report_on_node_crash").Bool(CollectProblemReportOnNodeCrash);
  w.Key("problem_report_local_store_size_limit").Uint(ProblemReportLocalStoreSizeLimit);
  w.EndObject();
  return w.Take();
}

// Only the URL is escaped, as it is the one free text; the flag prints as true/false.
base::Result<std::string> Config::ToXML() const {
  return fmt::format(
      "<Config>\n"
      "\t<lockout_threshold>{}</lockout_threshold>\n"
      "\t<soft_lockout_period>{}</soft_lockout_period>\n"
      "\t<watchdog_timeout>{}</watchdog_timeout>\n"
      "\t<resource_sync_period>{}</resource_sync_period>\n"
      "\t<problem_report_server_url>{}</problem_report_server_url>\n"
      "\t<collect_problem_report_on_node_crash>{}</collect_problem_report_on_node_crash>\n"
      "\t<problem_report_local_store_size_limit>{}</problem_report_local_store_size_limit>\n"
      "</Config>",
      LockoutThreshold, SoftLockoutPeriod, WatchdogTimeout, ResourceSyncPeriod,
      base::EscapeXML(ProblemReportServerURL), CollectProblemReportOnNodeCrash ? "true" : "false",
      ProblemReportLocalStoreSizeLimit);
}

// ---- values and change sets ----

uint64_t Value::Uint() const {
  // Each accessor panics when the variant holds another kind, so callers must know a parameter's
  // kind, which makeValue fixes for each Param.
  if (const auto* v = std::get_if<uint64_t>(&v_)) return *v;
  base::Panic("global config value is not an unsigned number");
}

base::Duration Value::Seconds() const {
  // A stored number of seconds is any 64-bit value; beyond what a duration holds it saturates.
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(base::Duration::max().count() / 1000000000LL);
  const uint64_t s = Uint();
  if (s > kMaxSeconds) {
    return base::Duration::max();
  }
  return std::chrono::seconds(static_cast<int64_t>(s));
}

const std::string& Value::ToString() const {
  if (const auto* v = std::get_if<std::string>(&v_)) return *v;
  base::Panic("global config value is not a text");
}

bool Value::Bool() const {
  if (const auto* v = std::get_if<bool>(&v_)) return *v;
  base::Panic("global config value is not a flag");
}

// Unlike the accessors, Text never panics. A value of none of the three kinds gives an empty text.
std::string Value::Text() const {
  if (const auto* v = std::get_if<uint64_t>(&v_)) return std::to_string(*v);
  if (const auto* v = std::get_if<std::string>(&v_)) return *v;
  if (const auto* v = std::get_if<bool>(&v_)) return *v ? "true" : "false";
  return "";
}

// Returns the field of c for p in the kind that storeLocked and defaultField expect. A Param
// outside the enumeration gives Value().
Value makeValue(const Config& c, Param p) {
  switch (p) {
    case ParamLockoutThreshold:
      return Value::OfUint(c.LockoutThreshold);
    case ParamSoftLockoutPeriod:
      return Value::OfUint(c.SoftLockoutPeriod);
    case ParamWatchdogTimeout:
      return Value::OfUint(c.WatchdogTimeout);
    case ParamResourceSyncPeriod:
      return Value::OfUint(c.ResourceSyncPeriod);
    case ParamProblemReportServerURL:
      return Value::OfString(c.ProblemReportServerURL);
    case ParamCollectProblemReportOnNodeCrash:
      return Value::OfBool(c.CollectProblemReportOnNodeCrash);
    case ParamProblemReportLocalStoreSizeLimit:
      return Value::OfUint(c.ProblemReportLocalStoreSizeLimit);
  }
  return Value();
}

// Prints, for example, [LOCKOUT_THRESHOLD={3} WATCHDOG_TIMEOUT={10}]. The doubled braces in the
// format are literal braces, and a space goes before every entry after the first.
std::string String(const Event& e) {
  std::string out = "[";
  for (const auto& [p, v] : e) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{}={{{}}}", String(p), v.Text());
  }
  out += ']';
  return out;
}

// Fields the record lacks keep the NewConfig defaults, with two exceptions. A missing lockout
// threshold becomes 0, and the sync period is 0 unless the record has the sync-period capability
// and a value. Problem-report fields are read only with the problem-report capability, and no
// range is checked here.
Config convertStoredToRuntime(const proto::GlobalConfig& stored, uint64_t generation) {
  Config c = NewConfig();
  c.LockoutThreshold = stored.LockoutThreshold.value_or(0);
  c.SoftLockoutPeriod = stored.SoftLockoutPeriod;
  c.WatchdogTimeout = stored.WatchdogTimeout;
  c.ResourceSyncPeriod = 0;
  if (stored.Capabilities.Contain(proto::CapGlobalConfigSyncPeriod) && stored.ResourceSyncPeriod) {
    c.ResourceSyncPeriod = *stored.ResourceSyncPeriod;
  }
  if (stored.Capabilities.Contain(proto::CapProblemReport)) {
    if (stored.ProblemReportServerURL) c.ProblemReportServerURL = *stored.ProblemReportServerURL;
    if (stored.CollectProblemReportOnNodeCrash) {
      c.CollectProblemReportOnNodeCrash = *stored.CollectProblemReportOnNodeCrash;
    }
    if (stored.ProblemReportLocalStoreSizeLimit) {
      c.ProblemReportLocalStoreSizeLimit = *stored.ProblemReportLocalStoreSizeLimit;
    }
  }
  c.generation = generation;
  return c;
}

Config convertStoredForDaemon(const proto::GlobalConfig& stored, uint64_t generation,
                              std::vector<InvalidStoredValue>& invalid) {
  Config c = convertStoredToRuntime(stored, generation);
  const Config def = NewConfig();
  // Takes the default for a number that is absent or outside [min, max].
  auto number = [&](Param p, uint64_t& field, std::optional<uint64_t> value, uint64_t min, uint64_t max) {
    if (value && *value >= min && *value <= max) return;
    invalid.push_back({p, value});
    field = makeValue(def, p).Uint();
  };
  number(ParamLockoutThreshold, c.LockoutThreshold, stored.LockoutThreshold, 0, 255);
  number(ParamSoftLockoutPeriod, c.SoftLockoutPeriod, stored.SoftLockoutPeriod, 1, 65535);
  number(ParamWatchdogTimeout, c.WatchdogTimeout, stored.WatchdogTimeout, 1, 65535);
  // Without this capability the sync period stays at 0 and is not reported as invalid.
  if (stored.Capabilities.Contain(proto::CapGlobalConfigSyncPeriod)) {
    number(ParamResourceSyncPeriod, c.ResourceSyncPeriod, stored.ResourceSyncPeriod, 0, 65535);
  }
  if (stored.Capabilities.Contain(proto::CapProblemReport)) {
    // An absent text or flag already reads as its default.
    if (!stored.ProblemReportServerURL) invalid.push_back({ParamProblemReportServerURL, std::nullopt});
    if (!stored.CollectProblemReportOnNodeCrash) {
      invalid.push_back({ParamCollectProblemReportOnNodeCrash, std::nullopt});
    }
    number(ParamProblemReportLocalStoreSizeLimit, c.ProblemReportLocalStoreSizeLimit,
           stored.ProblemReportLocalStoreSizeLimit, 0, 4294967295u);
  }
  return c;
}

// With no old record, every parameter goes into the event; otherwise only those whose Value
// differs. Changing only WATCHDOG_TIMEOUT from 10 to 20 yields a one-entry event. generation is
// not compared, so a rewrite with equal values gives an empty event.
Event getDiff(const Config* old_config, const Config& new_config) {
  Event e;
  for (uint32_t i = 0; i < kParamCount; ++i) {
    const auto p = static_cast<Param>(i);
    Value v = makeValue(new_config, p);
    if (old_config == nullptr || makeValue(*old_config, p) != v) {
      e.emplace(p, std::move(v));
    }
  }
  return e;
}

const logging::Entry& log() {
  // The address of this static is passed as the component pointer, in the way the monitor passes
  // this. Both statics are initialised once, on the first call.
  static const int instance = 0;
  static const logging::Entry entry = logging::NewComponent("global_config", &instance);
  return entry;
}

// ---- the monitor ----

namespace {

// The parameter's default as a log field of its kind.
logging::Value defaultField(Param p) {
  // The kind is chosen by parameter so that the log field matches makeValue's kind; every other
  // parameter is a number.
  const Value v = makeValue(NewConfig(), p);
  if (p == ParamProblemReportServerURL) return v.ToString();
  if (p == ParamCollectProblemReportOnNodeCrash) return v.Bool();
  return v.Uint();
}

// Subscribers are a fan-out: a change is queued for each of them without waiting, so a subscriber
// that does not read holds up nobody, and Subscribe and Unsubscribe never wait for a delivery
// (also when called from a subscriber's own task). configLock_ is released before a change is
// published; only the task publishes, so the changes reach each subscriber in their order.
class monitor : public Monitor {
 public:
  monitor() : log_(logging::NewComponent("global_config_monitor", this)) {}
  ~monitor() override { Stop(); }

  base::Error Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) override;
  void Stop() override;
  base::Chan<Event> Subscribe(std::vector<Param> params) override;
  void Unsubscribe(const base::Chan<Event>& ch) override;
  global::Value Value(Param p) override;

 private:
  // What one run of the watch task works with; the task drops the watcher and the client at its
  // end.
  struct Run {
    std::shared_ptr<keyvalue::Interface> client;
    std::unique_ptr<keyvalue::Watcher> w;
  };

  void task(base::TaskGroup& group, Run run, keyvalue::RangeResult initial,
            base::Chan<keyvalue::KeyWatchEvent> events);
  std::optional<Event> decode(std::string_view value, uint64_t generation);
  void publish(const Event& diff) { subscribers_.Publish(diff); }
  void stop(base::TaskGroup& group, Run& run);

  logging::Entry log_;

  base::Mutex lifecycle_mu_;               // serialises Start and Stop
  // The latest run; its task may have ended by itself.
  std::unique_ptr<base::TaskGroup> run_ GUARDED_BY(lifecycle_mu_);

  base::Fanout<Event> subscribers_;

  base::SharedMutex configLock_;
  // Starts at the defaults, so Value answers before any record is read; Start resets it for each
  // run.
  Config config_ GUARDED_BY(configLock_) = NewConfig();
};

base::Error monitor::Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) {
  base::MutexLock lk(lifecycle_mu_);
  // Start panics while the previous task still runs. If that task ended by itself, its context is
  // done, and the group is stopped before being replaced.
  if (run_) {
    // The task of a run ends its context when it ends by itself.
    if (!run_->ctx().IsDone()) {
      log_.Panic("global config monitor already started");
    }
    run_->Stop();  // joins a task that ended by itself
  }
  logging::ComponentInitMsg(log_, ctx);
  run_ = std::make_unique<base::TaskGroup>();
  run_->Start(logging::NewChildContext(ctx, log_));
  {
    base::WriterLock cl(configLock_);
    // Resetting to the defaults means the first decoded record is compared with them, so only the
    // parameters where the store differs from the defaults are published.
    config_ = NewConfig();
  }
  Run run;
  run.client = std::move(client);
  run.w = run.client->NewWatcher(run_->ctx());
  auto started = run.w->GetAndWatch(kvclient::ConfigKey);
  // On failure the watcher is closed and the group stopped before the error is returned.
  if (!started) {
    run.w->Close();
    run_->Stop();
    return started.error();
  }
  log_.Debug("start");
  // The group outlives its task: it is replaced only after a Stop has joined the task.
  run_->Go([this, group = run_.get(), run = std::make_shared<Run>(std::move(run)),
            range = std::move(started->Range), events = started->Events]() mutable {
    task(*group, std::move(*run), std::move(range), std::move(events));
  });
  return {};
}

void monitor::Stop() {
  base::MutexLock lk(lifecycle_mu_);
  if (run_) {
    run_->Stop();
  }
}

void monitor::task(base::TaskGroup& group, Run run, keyvalue::RangeResult initial,
                   base::Chan<keyvalue::KeyWatchEvent> events) {
  // Publishes the initial record first, then reads watch events until the context ends or the
  // watch fails.
  const base::Context ctx = group.ctx();
  // With the key absent nothing is published, and Value keeps the defaults until the first put.
  if (!initial.Kvs.empty()) {
    const keyvalue::KeyValue& kv = initial.Kvs.front();
    std::optional<Event> diff = decode(kv.Value, kv.Generation);
    // A record that fails to decode is logged as an empty diff; config_ stays unchanged and
    // nothing is published.
    log_.WithField("diff", String(diff.value_or(Event{}))).Debug("initial global config changes");
    if (diff && !diff->empty()) {
      publish(*diff);
    }
  }
  for (;;) {
    base::Received<keyvalue::KeyWatchEvent> r = events.Receive(ctx);
    if (!r.ok() || r.value->Type == keyvalue::WatchError) {
      // The end of the context, a failed watch, or a queue that ended without saying why.
      stop(group, run);
      return;
    }
    const keyvalue::KeyWatchEvent& ev = *r.value;
    // An event without a key/value has nothing to decode.
    if (!ev.KV) {
      continue;  // nothing to read
    }
    switch (ev.Type) {
      case keyvalue::KeyPut: {
        std::optional<Event> diff = decode(ev.KV->Value, ev.KV->Generation);
        log_.WithField("diff", String(diff.value_or(Event{}))).Debug("global config changed");
        if (diff && !diff->empty()) {
          publish(*diff);
        }
        break;
      }
      // A deleted or expired key is only logged. config_ keeps the last record's values and
      // nothing is published.
      case keyvalue::KeyDeleted:
      case keyvalue::KeyExpired:
        log_.WithFields({{"key", ev.KV->Key}, {"event", keyvalue::String(ev.Type)}})
            .Debug("received event for global config key");
        break;
      default:
        break;
    }
  }
}

std::optional<Event> monitor::decode(std::string_view value, uint64_t generation) {
  proto::GlobalConfig stored;
  // An unmarshal failure or unknown capabilities both leave config_ as it was, and the caller then
  // publishes nothing.
  if (base::Error err = kvclient::Unmarshal(value, stored)) {
    log_.WithError(err).Warn("failed to unmarshal global config");
    return std::nullopt;
  }
  // Refuses a record whose capability set includes any capability that CurrentCapabilities lacks.
  if (!proto::CurrentCapabilities().Include(stored.Capabilities)) {
    log_.Warn("global config has unsupported capabilities");
    return std::nullopt;
  }
  std::vector<InvalidStoredValue> invalid;
  Config next = convertStoredForDaemon(stored, generation, invalid);
  for (const InvalidStoredValue& v : invalid) {
    log_.WithFields({{"param", String(v.param)},
                     {"value", v.stored ? logging::Value(*v.stored) : logging::Value(nullptr)},
                     {"default", defaultField(v.param)}})
        .Error("invalid global config value, using the default");
  }
  // The writer lock covers only the diff and the swap, not the logging above or the publish that
  // follows.
  base::WriterLock cl(configLock_);
  Event diff = getDiff(&config_, next);
  config_ = std::move(next);
  return diff;
}

void monitor::stop(base::TaskGroup& group, Run& run) {
  // The run's context ends with its task, so that the next Start knows it may begin.
  group.Cancel();
  // The watcher and client are released here, inside the task, because the Run belongs to it.
  run.w->Close();
  run.w.reset();
  run.client.reset();
  log_.Debug("stop");
}

base::Chan<Event> monitor::Subscribe(std::vector<Param> params) {
  // Without params the subscriber gets every changed parameter.
  if (params.empty()) {
    return subscribers_.Subscribe().events;
  }
  return subscribers_
      .Subscribe({},
                 [params = std::move(params)](Event& ev) {
                   Event mine;
                   for (Param p : params) {
                     if (auto it = ev.find(p); it != ev.end()) mine.insert(*it);
                   }
                   ev = std::move(mine);
                   return !ev.empty();
                 })
      .events;
}

void monitor::Unsubscribe(const base::Chan<Event>& ch) { subscribers_.Unsubscribe(ch); }

global::Value monitor::Value(Param p) {
  // A shared lock lets many readers in at once; they wait only while decode swaps the record.
  base::ReaderLock cl(configLock_);
  return makeValue(config_, p);
}

}  // namespace

// Each call builds a separate monitor with its own config copy and subscribers, and it does
// nothing until Start.
std::unique_ptr<Monitor> NewMonitor() { return std::make_unique<monitor>(); }

}  // namespace quorix::config::global
