/*
 * Tests the global configuration package at three levels. The first is the plain record functions:
 * names, defaults, Apply, the text, JSON and XML outputs, Value kinds, the two conversions from
 * the stored record, and diffs. The second is the Monitor, which watches the config key through a
 * fake key-value client and hands events to subscriber queues. The third is the tool's Load and
 * Store against a fake client seeded with cluster state. Monitor tests write records with Put and
 * read events through Next, which bounds each wait, so a lost delivery fails the test instead of
 * hanging it. Log checks go through CaptureLogs, whose records are JSON objects matched by message
 * and level.
 */
#include "pkg/quorix/config/global/global.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/select.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fake/scripted.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/hostile_values_test.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::config::global {

// Lets gtest show a Value in failure messages in the same braced form String(Event) uses, e.g.
// {20}. It sits in the package namespace, outside the anonymous one, so that argument-dependent
// lookup finds it.
void PrintTo(const Value& v, std::ostream* os) { *os << "{" << v.Text() << "}"; }

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The one context passed to every call here; no test cancels it.
const base::Context kBg;

// The loop casts 0 to 6 to Param, so the order of `want` must follow the enum numbering.
TEST(ParamTest, Names) {
  const std::vector<std::string> want = {"LOCKOUT_THRESHOLD",
                                         "SOFT_LOCKOUT_PERIOD",
                                         "WATCHDOG_TIMEOUT",
                                         "RESOURCE_SYNC_PERIOD",
                                         "PROBLEM_REPORT_SERVER_URL",
                                         "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH",
                                         "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT"};
  for (uint32_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(String(static_cast<Param>(i)), want[i]);
  }
  // 7 is one past the last parameter and must map to "unknown" rather than to a neighbour's name.
  EXPECT_EQ(String(static_cast<Param>(7)), "unknown");
}

// The built-in address is checked only by its shape, so the test does not depend on the exact
// address the build fixes.
TEST(ConfigTest, DefaultsAndTheBuiltInServerAddress) {
  const std::string url = DefaultProblemReportServerURL;
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/quorix")) << url;
  Config c = NewConfig();
  EXPECT_EQ(c.LockoutThreshold, 2u);
  EXPECT_EQ(c.SoftLockoutPeriod, 60u);
  EXPECT_EQ(c.WatchdogTimeout, 10u);
  EXPECT_EQ(c.ResourceSyncPeriod, 0u);
  EXPECT_EQ(c.ProblemReportServerURL, url);
  EXPECT_TRUE(c.CollectProblemReportOnNodeCrash);
  EXPECT_EQ(c.ProblemReportLocalStoreSizeLimit, 2048u);
  EXPECT_EQ(c.generation, 0u);
}

TEST(ApplyTest, AcceptedValues) {
  Config c = NewConfig();
  // An empty map applies nothing and is no error; the record stays equal to the defaults.
  ASSERT_FALSE(c.Apply({}));
  EXPECT_EQ(c, NewConfig());

  // Keys match in any letter case. Each value sits at an accepted bound: 255 and 65535 are the
  // largest that the error cases below accept, 1 is the smallest watchdog timeout, an empty URL is
  // taken, and 4294967295 is 2^32-1.
  ASSERT_FALSE(c.Apply({
      {"lockout_threshold", "255"},
      {"Soft_Lockout_Period", "65535"},
      {"WATCHDOG_TIMEOUT", "1"},
      {"resource_sync_period", "0"},
      {"problem_report_server_url", ""},
      {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "Off"},
      {"PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT", "4294967295"},
  }));
  EXPECT_EQ(c.LockoutThreshold, 255u);
  EXPECT_EQ(c.SoftLockoutPeriod, 65535u);
  EXPECT_EQ(c.WatchdogTimeout, 1u);
  EXPECT_EQ(c.ResourceSyncPeriod, 0u);
  EXPECT_EQ(c.ProblemReportServerURL, "");
  EXPECT_FALSE(c.CollectProblemReportOnNodeCrash);
  EXPECT_EQ(c.ProblemReportLocalStoreSizeLimit, 4294967295u);

  // Flag words match in any case, and "on"/"off" are taken as well as "yes"/"no", although the
  // refusal message names only yes and no.
  for (const auto& [word, want] : std::vector<std::pair<std::string, bool>>{{"yes", true},
                                                                            {"On", true},
                                                                            {"YES", true},
                                                                            {"no", false},
                                                                            {"oFF", false},
                                                                            {"on", true}}) {
    ASSERT_FALSE(c.Apply({{"collect_problem_report_on_node_crash", word}})) << word;
    EXPECT_EQ(c.CollectProblemReportOnNodeCrash, want) << word;
  }
}

TEST(ApplyTest, Errors) {
  // Each error quotes the key as the caller spelled it (lower or mixed case stays) and the value
  // in quoted form, so the real newline in "1x\n" appears as an escaped \n in the message.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"LOCKOUT_THRESHOLD", "256", R"(invalid value "256" for "LOCKOUT_THRESHOLD" parameter)"},
      {"lockout_threshold", "-1", R"(invalid value "-1" for "lockout_threshold" parameter)"},
      {"LOCKOUT_THRESHOLD", "+1", R"(invalid value "+1" for "LOCKOUT_THRESHOLD" parameter)"},
      {"LOCKOUT_THRESHOLD", " 1", R"(invalid value " 1" for "LOCKOUT_THRESHOLD" parameter)"},
      {"LOCKOUT_THRESHOLD", "", R"(invalid value "" for "LOCKOUT_THRESHOLD" parameter)"},
      {"SOFT_LOCKOUT_PERIOD", "65536",
       R"(invalid value "65536" for "SOFT_LOCKOUT_PERIOD" parameter)"},
      {"RESOURCE_SYNC_PERIOD", "65536",
       R"(invalid value "65536" for "RESOURCE_SYNC_PERIOD" parameter)"},
      {"PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT", "4294967296",
       R"(invalid value "4294967296" for "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT" parameter)"},
      {"WATCHDOG_TIMEOUT", "1x\n", R"(invalid value "1x\n" for "WATCHDOG_TIMEOUT" parameter)"},
      {"watchdog_timeout", "0",
       R"(value of parameter "watchdog_timeout" must be greater than zero)"},
      {"Soft_Lockout_Period", "0",
       R"(value of parameter "Soft_Lockout_Period" must be greater than zero)"},
      {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "true",
       R"(invalid value "true" for "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH" parameter, must be either "yes" or "no")"},
      {"no_such", "1", R"(unknown config parameter "no_such")"},
  };
  // Each case starts from fresh defaults, so a single refused entry must leave the whole record
  // unchanged.
  for (const auto& [key, value, want] : cases) {
    Config c = NewConfig();
    EXPECT_EQ(c.Apply({{key, value}}).text(), want) << key << "=" << value;
    EXPECT_EQ(c, NewConfig()) << key << "=" << value;
  }
}

TEST(ApplyTest, EntriesBeforeTheFailureStay) {
  Config c = NewConfig();
  // Taken in byte order of the keys here: the lockout threshold comes first.
  EXPECT_TRUE(c.Apply({{"LOCKOUT_THRESHOLD", "5"}, {"WATCHDOG_TIMEOUT", "0"}}));
  EXPECT_EQ(c.LockoutThreshold, 5u);
  // The refused 0 leaves the default 10 in place, while the threshold applied before it stays at
  // 5: Apply does not undo earlier entries.
  EXPECT_EQ(c.WatchdogTimeout, 10u);
}

// Every parameter differs from its default and the generation is 77, so the output tests show that
// the generation is never printed. The URL carries &, <, ', " and > to exercise each format's
// escaping.
Config Sample() {
  Config c = NewConfig();
  c.LockoutThreshold = 3;
  c.SoftLockoutPeriod = 61;
  c.WatchdogTimeout = 12;
  c.ResourceSyncPeriod = 300;
  c.ProblemReportServerURL = "https://r.example/quorix?a=1&b=<'\">";
  c.CollectProblemReportOnNodeCrash = false;
  c.ProblemReportLocalStoreSizeLimit = 100;
  c.generation = 77;
  return c;
}

TEST(OutputTest, Text) {
  // The text lists the watchdog first, unlike the enum and the JSON order. The URL is printed raw,
  // and the flag reads "no".
  EXPECT_EQ(*Sample().ToString(),
            "WATCHDOG_TIMEOUT=12\n"
            "LOCKOUT_THRESHOLD=3\n"
            "SOFT_LOCKOUT_PERIOD=61\n"
            "RESOURCE_SYNC_PERIOD=300\n"
            "PROBLEM_REPORT_SERVER_URL=https://r.example/quorix?a=1&b=<'\">\n"
            "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=no\n"
            "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT=100");
  // The default flag prints "yes", and the newline after it shows it is not the last line.
  EXPECT_THAT(*NewConfig().ToString(),
              ::testing::HasSubstr("COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=yes\n"));
}

TEST(OutputTest, JSON) {
  EXPECT_EQ(*Sample().ToJSON(),
            "{\n"
            "\t\"lockout_threshold\": 3,\n"
            "\t\"soft_lockout_period\": 61,\n"
            "\t\"watchdog_timeout\": 12,\n"
            "\t\"resource_sync_period\": 300,\n"
            "\t\"problem_report_server_url\": "
            "\"https://r.example/quorix?a=1\\u0026b=\\u003c'\\\"\\u003e\",\n"
            "\t\"collect_problem_report_on_node_crash\": false,\n"
            "\t\"problem_report_local_store_size_limit\": 100\n"
            "}");
}

TEST(OutputTest, XML) {
  // XML turns &, < and > into named entities and both quote marks into numeric references; the
  // flag reads "false" here, not "no" as in the text form.
  EXPECT_EQ(*Sample().ToXML(),
            "<Config>\n"
            "\t<lockout_threshold>3</lockout_threshold>\n"
            "\t<soft_lockout_period>61</soft_lockout_period>\n"
            "\t<watchdog_timeout>12</watchdog_timeout>\n"
            "\t<resource_sync_period>300</resource_sync_period>\n"
            "\t<problem_report_server_url>https://r.example/quorix?a=1&amp;b=&lt;&#39;&#34;&gt;</"
            "problem_report_server_url>\n"
            "\t<collect_problem_report_on_node_crash>false</collect_problem_report_on_node_crash>\n"
            "\t<problem_report_local_store_size_limit>100</problem_report_local_store_size_limit>\n"
            "</Config>");
}

TEST(ValueTest, KindsAndAccessors) {
  const Config c = Sample();
  // makeValue picks the kind by parameter: the four counters are unsigned, the URL is text and the
  // flag is a bool.
  EXPECT_EQ(makeValue(c, ParamWatchdogTimeout).Uint(), 12u);
  EXPECT_EQ(makeValue(c, ParamSoftLockoutPeriod).Seconds(), 61 * base::Second);
  EXPECT_EQ(makeValue(c, ParamProblemReportServerURL).ToString(), c.ProblemReportServerURL);
  EXPECT_FALSE(makeValue(c, ParamCollectProblemReportOnNodeCrash).Bool());
  EXPECT_EQ(makeValue(c, ParamProblemReportLocalStoreSizeLimit).Uint(), 100u);
  // A number outside the enum gives an empty Value, not an error.
  EXPECT_TRUE(makeValue(c, static_cast<Param>(7)).IsEmpty());

  // A stored period beyond what a duration can hold saturates instead of overflowing.
  Config huge = Sample();
  huge.SoftLockoutPeriod = UINT64_MAX;
  // UINT64_MAX seconds lies beyond what a Duration holds, so Seconds must return Duration::max
  // rather than a wrapped value.
  EXPECT_EQ(makeValue(huge, ParamSoftLockoutPeriod).Seconds(), base::Duration::max());
}

TEST(ValueDeathTest, WrongKindIsAProgrammingError) {
  // The threadsafe style re-runs the test binary for each death statement instead of forking the
  // current process, which matters when tasks from earlier tests may still run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each pattern is matched against the crash output; the message names the kind the caller asked
  // for.
  EXPECT_DEATH(makeValue(NewConfig(), ParamWatchdogTimeout).Bool(), "not a flag");
  EXPECT_DEATH(makeValue(NewConfig(), ParamCollectProblemReportOnNodeCrash).Uint(),
               "not an unsigned");
  // A default-constructed Value is empty, so asking it for text aborts too.
  EXPECT_DEATH(Value().ToString(), "not a text");
}

TEST(EventTest, String) {
  EXPECT_EQ(String(Event{}), "[]");
  EXPECT_EQ(String(Event{{ParamWatchdogTimeout, Value::OfUint(20)}}), "[WATCHDOG_TIMEOUT={20}]");
  const std::string two = String(Event{{ParamCollectProblemReportOnNodeCrash, Value::OfBool(false)},
                                       {ParamProblemReportServerURL, Value::OfString("a b")}});
  // Either order is accepted, so the test does not tie itself to the order in which String walks
  // the event.
  EXPECT_TRUE(
      two == "[PROBLEM_REPORT_SERVER_URL={a b} COLLECT_PROBLEM_REPORT_ON_NODE_CRASH={false}]" ||
      two == "[COLLECT_PROBLEM_REPORT_ON_NODE_CRASH={false} PROBLEM_REPORT_SERVER_URL={a b}]")
      << two;
}

TEST(ConvertTest, StoredToRuntime) {
  proto::GlobalConfig s;
  s.Capabilities = proto::Capabilities{"basic"};
  s.WatchdogTimeout = 15;
  s.ResourceSyncPeriod = 30;
  s.ProblemReportServerURL = "https://other/quorix";
  s.CollectProblemReportOnNodeCrash = false;
  s.ProblemReportLocalStoreSizeLimit = 5;
  // Without "gc:rsp" and "pr": the sync period reads 0, the problem-report members their
  // defaults; the missing lockout threshold and soft lockout period read 0.
  Config c = convertStoredToRuntime(s, 9);
  Config want = NewConfig();
  want.LockoutThreshold = 0;
  want.SoftLockoutPeriod = 0;
  want.WatchdogTimeout = 15;
  want.generation = 9;
  EXPECT_EQ(c, want);

  // With "gc:rsp" and "pr" present, every stored member is taken as is.
  s.Capabilities = proto::Capabilities{"basic", "gc:rsp", "pr"};
  c = convertStoredToRuntime(s, 9);
  want.ResourceSyncPeriod = 30;
  want.ProblemReportServerURL = "https://other/quorix";
  want.CollectProblemReportOnNodeCrash = false;
  want.ProblemReportLocalStoreSizeLimit = 5;
  EXPECT_EQ(c, want);

  // "pr" with absent members keeps their defaults one by one.
  s.ProblemReportServerURL.reset();
  // With "gc:rsp" an absent sync period reads 0. The flag stays false because only the URL was
  // reset.
  s.ResourceSyncPeriod.reset();
  c = convertStoredToRuntime(s, 9);
  EXPECT_EQ(c.ProblemReportServerURL, DefaultProblemReportServerURL);
  EXPECT_EQ(c.ResourceSyncPeriod, 0u);
  EXPECT_FALSE(c.CollectProblemReportOnNodeCrash);
}

// What the daemons follow: a stored value that Apply would refuse, or a member missing that the
// writer always writes, takes the parameter's default and is listed with what was stored.
TEST(ConvertTest, StoredForTheDaemon) {
  // Every member sits at a bound that Apply accepts: lockout 0, the two periods at 65535 and 1,
  // sync 65535, an empty URL, the flag off and a size limit of 0. So the first case lists nothing.
  proto::GlobalConfig full;
  full.Capabilities = proto::Capabilities{"basic", "gc:rsp", "pr"};
  full.LockoutThreshold = 0;
  full.SoftLockoutPeriod = 65535;
  full.WatchdogTimeout = 1;
  full.ResourceSyncPeriod = 65535;
  full.ProblemReportServerURL = "";
  full.CollectProblemReportOnNodeCrash = false;
  full.ProblemReportLocalStoreSizeLimit = 0;

  // `want` adjusts convertStoredToRuntime's record into what the daemon must see. `invalid` gives
  // each stored number in decimal, or "" for an absent member, in the order expected.
  struct Case {
    const char* name;
    std::function<void(proto::GlobalConfig&)> change;
    std::function<void(Config&)> want;  // applied to convertStoredToRuntime's record
    std::vector<std::pair<Param, std::string>> invalid;  // stored value as text, "" for absent
  };
  // 2^63, which the invalid list shows as 9223372036854775808.
  const uint64_t big = uint64_t{1} << 63;
  const Case cases[] = {
      {"every value at a bound", [](proto::GlobalConfig&) {}, [](Config&) {}, {}},
      {"a record without members",
       [](proto::GlobalConfig& s) { s = proto::GlobalConfig{}; },
       [](Config& c) {
         // Without capabilities only the three counters are checked. The lockout threshold is
         // absent (listed as ""), while both periods read as a stored 0, which Apply refuses; so
         // all three take their defaults.
         c.LockoutThreshold = 2;
         c.SoftLockoutPeriod = 60;
         c.WatchdogTimeout = 10;
       },
       {{ParamLockoutThreshold, ""}, {ParamSoftLockoutPeriod, "0"}, {ParamWatchdogTimeout, "0"}}},
      {"beyond the ranges",
       [&](proto::GlobalConfig& s) {
         // Each value is one past its range: 256 > 255, 65536 > 65535, 2^63, 65536, and 2^32 >
         // 4294967295. The URL and flag keep full's values and are not listed.
         s.LockoutThreshold = 256;
         s.SoftLockoutPeriod = 65536;
         s.WatchdogTimeout = big;
         s.ResourceSyncPeriod = 65536;
         s.ProblemReportLocalStoreSizeLimit = uint64_t{1} << 32;
       },
       [](Config& c) {
         c.LockoutThreshold = 2;
         c.SoftLockoutPeriod = 60;
         c.WatchdogTimeout = 10;
         c.ResourceSyncPeriod = 0;
         c.ProblemReportLocalStoreSizeLimit = 2048;
       },
       {{ParamLockoutThreshold, "256"},
        {ParamSoftLockoutPeriod, "65536"},
        {ParamWatchdogTimeout, "9223372036854775808"},
        {ParamResourceSyncPeriod, "65536"},
        {ParamProblemReportLocalStoreSizeLimit, "4294967296"}}},
      {"members of the capabilities missing",
       [](proto::GlobalConfig& s) {
         // The capabilities promise these members, so each one missing is listed as absent. The
         // problem-report members already read their defaults in convertStoredToRuntime, so `want`
         // changes only the period.
         s.ResourceSyncPeriod.reset();
         s.ProblemReportServerURL.reset();
         s.CollectProblemReportOnNodeCrash.reset();
         s.ProblemReportLocalStoreSizeLimit.reset();
       },
       [](Config& c) { c.ResourceSyncPeriod = 0; },
       {{ParamResourceSyncPeriod, ""},
        {ParamProblemReportServerURL, ""},
        {ParamCollectProblemReportOnNodeCrash, ""},
        {ParamProblemReportLocalStoreSizeLimit, ""}}},
      {"members without their capabilities are not read",
       [&](proto::GlobalConfig& s) {
         // Without "gc:rsp" and "pr" the out-of-range values are never read, so nothing is listed
         // and the record equals convertStoredToRuntime's.
         s.Capabilities = proto::Capabilities{"basic"};
         s.ResourceSyncPeriod = big;
         s.ProblemReportLocalStoreSizeLimit = big;
       },
       [](Config&) {}, {}},
  };
  // Each case copies `full`, applies its change and builds the expected record the same way. The
  // invalid list is compared as an ordered vector, so the parameter order of the entries is
  // checked too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::GlobalConfig stored = full;
    c.change(stored);
    Config want = convertStoredToRuntime(stored, 7);
    c.want(want);
    std::vector<InvalidStoredValue> invalid;
    EXPECT_EQ(convertStoredForDaemon(stored, 7, invalid), want);
    std::vector<std::pair<Param, std::string>> got;
    for (const InvalidStoredValue& v : invalid) got.emplace_back(v.param, v.stored ? std::to_string(*v.stored) : "");
    EXPECT_EQ(got, c.invalid);
  }
}

TEST(DiffTest, ChangedParametersOnly) {
  const Config def = NewConfig();
  // With no old record all seven parameters are reported.
  EXPECT_EQ(getDiff(nullptr, def).size(), 7u);
  Config other = def;
  other.generation = 5;
  // Only the generation differs, and it takes no part in the diff.
  EXPECT_TRUE(getDiff(&def, other).empty());
  other.WatchdogTimeout = 11;
  other.ProblemReportServerURL = "x";
  // Unordered, because only which pairs appear matters here.
  EXPECT_THAT(getDiff(&def, other),
              UnorderedElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(11)),
                                   Pair(ParamProblemReportServerURL, Value::OfString("x"))));
}

// ---- the monitor ----

// The next change on the queue, or nullopt once it is closed; a queue that stays silent for long
// (the monitor may be decoding a hostile value first) fails the test instead of hanging it.
std::optional<Event> Next(const base::Chan<Event>& ch) {
  // The event, or nullopt when the queue is closed or the wait runs out.
  std::optional<Event> out;
  bool timeout = false;
  // Whichever comes first wins: an event on the queue, or the real-time timer after kHostileWait.
  base::Select()
      .Recv<Event>(ch, [&](std::optional<Event> v) { out = std::move(v); })
      .Recv<base::Time>(base::RealClock().After(kvclient::testing::kHostileWait), [&](auto) { timeout = true; })
      .Wait();
  // ADD_FAILURE records the failure but does not return from the test, so the caller then gets
  // nullopt, just as for a closed queue.
  if (timeout) ADD_FAILURE() << "no change in time";
  return out;
}

bool HasRecord(const logging::CaptureLogs& logs, const std::string& msg, const std::string& level) {
  // The monitor logs from its own task, so the record may arrive after the call under test has
  // returned; WaitFor gives it time to appear instead of checking once.
  return logs.WaitFor([&](const std::vector<nlohmann::json>& recs) {
    for (const auto& r : recs) {
      if (r["msg"] == msg && r["level"] == level) return true;
    }
    return false;
  });
}

class MonitorTest : public ::testing::Test {
 protected:
  // Writes through the package codec, as the tool does. A fatal assertion here ends only this
  // helper, not the calling test.
  void Store(const proto::GlobalConfig& c) {
    auto v = kvclient::Marshal(c);
    ASSERT_TRUE(v.has_value());
    ASSERT_FALSE(client_->Put(kBg, kvclient::ConfigKey, *v));
  }
  // All three capabilities, and every member at its default except the two given, so a diff
  // against the defaults holds only those of the two that differ.
  static proto::GlobalConfig Stored(uint64_t watchdog, uint64_t lockout) {
    proto::GlobalConfig c;
    c.Capabilities = proto::Capabilities{"basic", "gc:rsp", "pr"};
    c.LockoutThreshold = lockout;
    c.SoftLockoutPeriod = 60;
    c.WatchdogTimeout = watchdog;
    c.ResourceSyncPeriod = 0;
    c.ProblemReportServerURL = DefaultProblemReportServerURL;
    c.CollectProblemReportOnNodeCrash = true;
    c.ProblemReportLocalStoreSizeLimit = 2048;
    return c;
  }

  // gtest builds a fresh fixture per test, so each test has its own fake store and its own
  // unstarted monitor.
  std::shared_ptr<keyvalue::fake::Client> client_ = keyvalue::fake::NewClient();
  std::unique_ptr<Monitor> m_ = NewMonitor();
};

TEST_F(MonitorTest, FirstLoadIsADiffAgainstTheDefaults) {
  // Value answers from the defaults before any Start, and subscribing before Start is allowed.
  EXPECT_EQ(m_->Value(ParamWatchdogTimeout).Uint(), 10u);  // defaults before the first start
  EXPECT_TRUE(m_->Value(static_cast<Param>(7)).IsEmpty());
  auto all = m_->Subscribe();
  Store(Stored(20, 2));
  // Logs are captured before Start so the monitor's startup record is caught.
  logging::CaptureLogs logs;
  ASSERT_FALSE(m_->Start(kBg, client_));
  // Only the watchdog is delivered: the stored lockout 2 equals its default.
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(20))));
  EXPECT_EQ(m_->Value(ParamWatchdogTimeout).Uint(), 20u);
  EXPECT_TRUE(HasRecord(logs, "initial global config changes", "debug"));
  m_->Stop();
}

TEST_F(MonitorTest, NothingForUnchangedRewritesDeletionsAndBadRecords) {
  auto all = m_->Subscribe();
  logging::CaptureLogs logs;
  // Started with no key, so nothing is delivered until the first Store.
  ASSERT_FALSE(m_->Start(kBg, client_));
  Store(Stored(20, 2));
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(20))));

  // The same values give an empty diff, and the queue never carries an empty event.
  Store(Stored(20, 2));  // the same values again
  // A deletion, an undecodable value and a record with an unknown capability are each logged and
  // ignored.
  ASSERT_FALSE(client_->Delete(kBg, kvclient::ConfigKey));
  ASSERT_FALSE(client_->Put(kBg, kvclient::ConfigKey, "not zlib"));
  proto::GlobalConfig future = Stored(99, 99);
  future.Capabilities = proto::Capabilities{"basic", "no-such-capability"};
  Store(future);
  // Each of those left the values alone and delivered nothing: the next change is the first
  // thing that arrives, with the previous value as base.
  Store(Stored(20, 4));
  // Only the lockout arrives. Had the deletion or a bad record reset the values to the defaults,
  // this event would also carry watchdog 20.
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamLockoutThreshold, Value::OfUint(4))));
  EXPECT_EQ(m_->Value(ParamWatchdogTimeout).Uint(), 20u);

  // The monitor logs decoding and capability failures as warnings, where the tool's Load logs them
  // as errors.
  EXPECT_TRUE(HasRecord(logs, "failed to unmarshal global config", "warning"));
  EXPECT_TRUE(HasRecord(logs, "global config has unsupported capabilities", "warning"));
  // A deletion shows only as a debug record under the monitor's own component, which differs from
  // the package logger's "global_config".
  EXPECT_TRUE(logs.WaitFor([](const std::vector<nlohmann::json>& recs) {
    for (const auto& r : recs) {
      if (r["msg"] == "received event for global config key" && r["event"] == "KeyDeleted" &&
          r["key"] == "/ha/quorix/config" && r["level"] == "debug" &&
          r["component"] == "global_config_monitor")
        return true;
    }
    return false;
  }));
  m_->Stop();
}

// A record that any client may write turns neither fencing off nor every crash into a lockout:
// the daemon follows the defaults and says which stored values it did not take.
TEST_F(MonitorTest, ValuesApplyWouldRefuseAreTakenAsTheDefaults) {
  logging::CaptureLogs logs;
  Store(proto::GlobalConfig{});  // {"capabilities":null}
  // The empty record already stored makes Start log three invalid counters before anything else.
  ASSERT_FALSE(m_->Start(kBg, client_));
  proto::GlobalConfig s = Stored(10, 2);
  s.ProblemReportLocalStoreSizeLimit = uint64_t{1} << 44;  // 0 bytes once counted in MiB
  // This record's counters are valid, so only its size limit adds a fourth log record.
  Store(s);
  // Exactly four records: three from the first record and one from the second. Waiting for that
  // count makes sure both have been handled.
  ASSERT_TRUE(logs.WaitFor([](const std::vector<nlohmann::json>& recs) {
    return std::count_if(recs.begin(), recs.end(), [](const nlohmann::json& r) {
             return r["msg"] == "invalid global config value, using the default";
           }) == 4;
  }));
  EXPECT_EQ(m_->Value(ParamLockoutThreshold).Uint(), 2u);
  EXPECT_EQ(m_->Value(ParamWatchdogTimeout).Uint(), 10u);
  EXPECT_EQ(m_->Value(ParamSoftLockoutPeriod).Uint(), 60u);
  EXPECT_EQ(m_->Value(ParamProblemReportLocalStoreSizeLimit).Uint(), 2048u);
  std::vector<std::string> fields;
  for (const nlohmann::json& r : logs.Records()) {
    if (r["msg"] != "invalid global config value, using the default") continue;
    EXPECT_EQ(r["level"], "error");
    // dump() shows an absent stored value as null and a number as itself, so each line reads "NAME
    // stored default" in logging order.
    fields.push_back(r["param"].get<std::string>() + " " + r["value"].dump() + " " + r["default"].dump());
  }
  EXPECT_THAT(fields, ElementsAre("LOCKOUT_THRESHOLD null 2", "SOFT_LOCKOUT_PERIOD 0 60", "WATCHDOG_TIMEOUT 0 10",
                                  "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT 17592186044416 2048"));
  m_->Stop();
}

TEST_F(MonitorTest, FiltersAndOrder) {
  // This subscriber filters to the watchdog alone.
  auto watchdog = m_->Subscribe({ParamWatchdogTimeout});
  auto all = m_->Subscribe();
  ASSERT_FALSE(m_->Start(kBg, client_));
  Store(Stored(10, 3));  // only the lockout threshold changes
  // Stored(10, 3) leaves the watchdog at its default 10, so only the lockout changes.
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamLockoutThreshold, Value::OfUint(3))));
  Store(Stored(11, 4));
  // Both changes come in one event. Event is a std::map keyed by Param, so the lockout (0) comes
  // before the watchdog (2).
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamLockoutThreshold, Value::OfUint(4)),
                                      Pair(ParamWatchdogTimeout, Value::OfUint(11))));
  // The filtering subscriber saw nothing of the first change and only its parameter of the
  // second.
  EXPECT_THAT(*Next(watchdog), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(11))));
  m_->Stop();
}

// A subscriber that does not read holds up nobody: not the other subscribers, not a new
// subscription, not one made from a subscriber's own task.
TEST_F(MonitorTest, NoSubscriberWaitsForAnother) {
  // This queue piles up events that are never read; the others must not wait for it.
  auto stuck = m_->Subscribe();  // never read
  auto reader = m_->Subscribe();
  logging::CaptureLogs logs;
  ASSERT_FALSE(m_->Start(kBg, client_));
  // Four changes, 11 to 14, each delivered to the reader while `stuck` keeps them.
  for (uint64_t w = 11; w <= 14; ++w) {
    Store(Stored(w, 2));
    EXPECT_THAT(*Next(reader), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(w))));
  }
  base::Signal subscribed = base::Signal::Make();
  // Subscribing and unsubscribing from another task while `stuck` holds four unread events; the
  // signal proves neither call waited.
  base::Task other([&] {
    auto ch = m_->Subscribe();
    m_->Unsubscribe(ch);
    subscribed.Close();
  });
  EXPECT_TRUE(subscribed.WaitFor(10 * base::Second)) << "Subscribe waited for a delivery";

  // A subscriber that subscribes again from its own task while changes keep coming.
  base::Signal resubscribed = base::Signal::Make();
  // The task reads change 15, subscribes from inside a reading task, and must then see 16 on both
  // the new and the old queue.
  base::Task own([&] {
    EXPECT_THAT(*Next(reader), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(15))));
    auto again = m_->Subscribe();
    resubscribed.Close();
    EXPECT_THAT(*Next(again), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(16))));
    EXPECT_THAT(*Next(reader), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(16))));
  });
  // Written while the task waits for it.
  Store(Stored(15, 2));
  EXPECT_TRUE(resubscribed.WaitFor(10 * base::Second)) << "a subscriber's own Subscribe waited";
  // Written only after the resubscription, so that `again` must receive it.
  Store(Stored(16, 2));
  (void)Next(stuck);  // lets a waiting delivery go on, where there is one
  // Joined before the final checks so the tasks' own expectations have run.
  other.Join();
  own.Join();
  // `stuck` received six changes, 11 to 16. Next took the first, which leaves five.
  EXPECT_EQ(stuck.Len(), 5u) << "every change is kept for the slow subscriber, in order";
  m_->Stop();
}

TEST_F(MonitorTest, UnsubscribeClosesTheQueueAfterWhatItHolds) {
  auto stuck = m_->Subscribe();  // never read
  auto reader = m_->Subscribe();
  ASSERT_FALSE(m_->Start(kBg, client_));
  Store(Stored(11, 2));
  EXPECT_THAT(*Next(reader), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(11))));
  Store(Stored(12, 2));
  EXPECT_THAT(*Next(reader), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(12))));
  EXPECT_EQ(m_->Value(ParamWatchdogTimeout).Uint(), 12u);
  // Unsubscribed after two deliveries, so `stuck` keeps 11 and 12, never gets 13, and then reads
  // as closed.
  m_->Unsubscribe(stuck);
  Store(Stored(13, 2));
  EXPECT_THAT(*Next(reader), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(13))));
  EXPECT_THAT(*Next(stuck), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(11))));
  EXPECT_THAT(*Next(stuck), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(12))));
  EXPECT_FALSE(Next(stuck).has_value());

  // A queue that no subscriber has is left alone.
  base::Chan<Event> foreign(1);
  m_->Unsubscribe(foreign);
  EXPECT_FALSE(foreign.IsClosed());
  // `stuck` already has no subscriber, so this second call does nothing.
  m_->Unsubscribe(stuck);  // again: nothing
  m_->Stop();
}

TEST_F(MonitorTest, RestartDeliversStoredValuesThatDifferFromTheDefaults) {
  auto all = m_->Subscribe();
  ASSERT_FALSE(m_->Start(kBg, client_));
  Store(Stored(20, 5));
  // Lockout 5 and watchdog 20 both differ from the defaults, so two entries arrive.
  EXPECT_EQ(Next(all)->size(), 2u);
  m_->Stop();
  // A second Stop returns at once.
  m_->Stop();

  // While stopped the lockout threshold goes back to its default and the watchdog changes.
  Store(Stored(30, 2));
  ASSERT_FALSE(m_->Start(kBg, client_));
  // Start resets to the defaults and diffs against them, not against the last values (20, 5). So
  // only watchdog 30 arrives, and the subscription from before the restart still receives it.
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamWatchdogTimeout, Value::OfUint(30))));
  EXPECT_EQ(m_->Value(ParamLockoutThreshold).Uint(), 2u);
  m_->Stop();
}

using keyvalue::fake::ScriptedClient;

TEST(MonitorEndTest, StartFailureIsReturnedUnchanged) {
  auto client = std::make_shared<ScriptedClient>();
  // Every read by the scripted client fails with this error.
  client->err = base::NewError("store down");
  auto m = NewMonitor();
  base::Error err = m->Start(kBg, client);
  // Is checks that the same error came back; with no task started, the Stop below has nothing to
  // wait for.
  EXPECT_TRUE(err.Is(client->err));
  m->Stop();  // nothing runs; returns at once
}

TEST(MonitorEndTest, WatchErrorEndsSilentlyAndKeepsTheValues) {
  auto client = std::make_shared<ScriptedClient>();
  auto m = NewMonitor();
  auto all = m->Subscribe();
  logging::CaptureLogs logs;
  ASSERT_FALSE(m->Start(kBg, client));
  proto::GlobalConfig s;
  s.Capabilities = proto::Capabilities{"basic"};
  s.LockoutThreshold = 7;
  s.SoftLockoutPeriod = 60;
  s.WatchdogTimeout = 10;
  keyvalue::KeyValue kv{5, kvclient::ConfigKey, *kvclient::Marshal(s), {}, {}};
  // A put event fed straight into the watch, with no real store behind it.
  client->events.Send(keyvalue::KeyWatchEvent{keyvalue::KeyPut, kv, {}});
  EXPECT_THAT(*Next(all), ElementsAre(Pair(ParamLockoutThreshold, Value::OfUint(7))));
  // A watch error ends the monitor's task, with only a debug "stop" record.
  client->events.Send(
      keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("gone")});
  ASSERT_TRUE(HasRecord(logs, "stop", "debug"));
  m->Stop();  // the task has ended already
  // The last values stay in place, and the queue stays open: only Unsubscribe closes a queue.
  EXPECT_EQ(m->Value(ParamLockoutThreshold).Uint(), 7u);
  EXPECT_FALSE(all.IsClosed());
}

TEST(MonitorEndTest, StopWhileADeliveryWaits) {
  auto client = keyvalue::fake::NewClient();
  auto m = NewMonitor();
  auto stuck = m->Subscribe();
  proto::GlobalConfig s;
  s.Capabilities = proto::Capabilities{"basic"};
  s.LockoutThreshold = 7;
  // Only the lockout is stored, so 7 differs from the default and a first event goes to the
  // never-read queue.
  ASSERT_FALSE(client->Put(kBg, kvclient::ConfigKey, *kvclient::Marshal(s)));
  ASSERT_FALSE(m->Start(kBg, client));
  // An empty record takes the default lockout 2, a change from 7, so a second delivery follows.
  // The test passes only if Stop returns regardless.
  ASSERT_FALSE(client->Put(kBg, kvclient::ConfigKey, *kvclient::Marshal(proto::GlobalConfig{})));
  m->Stop();  // the second delivery may be waiting on the full queue: Stop ends it
  m->Stop();
}

// ---- the tool's load and store ----

// A client whose reads of one key fail when told so.
class FailingGetClient : public keyvalue::fake::Client {
 public:
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override {
    // Only reads of failKey fail; every other key reaches the fake store.
    if (key == failKey) return base::Fail(err);
    return Client::Get(ctx, key, opts);
  }
  std::string failKey;
  base::Error err = base::NewError("store down");
};

struct LoadStoreTest : ::testing::Test {
  std::shared_ptr<FailingGetClient> client = std::make_shared<FailingGetClient>();

  // A cluster of one node with these capabilities.
  void SetClusterCapabilities(proto::Capabilities caps) {
    // One node, "n1", whose annotation carries the capabilities, plus the same set on the cluster.
    // A cluster with a node keeps Store from giving the no-nodes refusal.
    proto::ClusterState s = proto::NewClusterState();
    s.Nodes["n1"] = proto::NewClusterNode("10.0.0.1", {{proto::AnnotationNodeCapabilities, caps.ToString()}}, {});
    s.Capabilities = std::move(caps);
    ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client, s));
  }
  void PutStored(const proto::GlobalConfig& s) {
    ASSERT_FALSE(client->Put(kBg, kvclient::ConfigKey, *kvclient::Marshal(s)));
  }
  proto::GlobalConfig Stored() {
    proto::GlobalConfig s;
    // Reads back the raw record and decodes it. When the key is missing it returns an empty
    // record, so later comparisons fail instead of crashing.
    base::Result<keyvalue::RangeResult> r = client->Get(kBg, kvclient::ConfigKey);
    EXPECT_EQ(r->Kvs.size(), 1u);
    if (!r->Kvs.empty()) {
      EXPECT_FALSE(kvclient::Unmarshal(r->Kvs[0].Value, s));
    }
    return s;
  }
};

TEST_F(LoadStoreTest, LoadDefaultsStoredValuesAndFailures) {
  {
    logging::CaptureLogs logs;
    base::Result<Config> c = Load(kBg, *client);
    ASSERT_TRUE(c) << c.error().text();
    // An absent key gives the defaults at generation 0.
    EXPECT_EQ(*c, NewConfig());
    EXPECT_TRUE(HasRecord(logs, "cluster config doesn't exist, using empty one", "info"));
  }
  proto::GlobalConfig s;
  s.Capabilities = proto::Capabilities{"basic", "pr"};
  s.LockoutThreshold = 3;
  s.SoftLockoutPeriod = 30;
  s.WatchdogTimeout = 15;
  s.ResourceSyncPeriod = 9;  // without "gc:rsp": not taken
  s.CollectProblemReportOnNodeCrash = false;
  PutStored(s);
  base::Result<Config> c = Load(kBg, *client);
  ASSERT_TRUE(c) << c.error().text();
  Config want = NewConfig();
  want.LockoutThreshold = 3;
  want.SoftLockoutPeriod = 30;
  want.WatchdogTimeout = 15;
  want.CollectProblemReportOnNodeCrash = false;
  // The generation Load reports is the key's item generation in the fake, which is not 0 once a
  // Put has happened.
  want.generation = client->Get(kBg, kvclient::ConfigKey)->Kvs[0].Generation;
  EXPECT_NE(want.generation, 0u);
  EXPECT_EQ(*c, want);

  // A record of a newer build.
  s.Capabilities = proto::Capabilities{"basic", "gc:next"};
  PutStored(s);
  {
    logging::CaptureLogs logs;
    base::Result<Config> bad = Load(kBg, *client);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "global config has unsupported capabilities");
    EXPECT_TRUE(HasRecord(logs, "global config has unsupported capabilities", "error"));
  }
  // A value that does not decode.
  ASSERT_FALSE(client->Put(kBg, kvclient::ConfigKey, "not zlib"));
  {
    logging::CaptureLogs logs;
    base::Result<Config> bad = Load(kBg, *client);
    ASSERT_FALSE(bad);
    // The codec's error text comes back unchanged.
    EXPECT_EQ(bad.error().text(), "zlib: invalid header");
    EXPECT_TRUE(HasRecord(logs, "failed to unmarshal global config", "error"));
  }
  // A failed read comes back unchanged.
  client->failKey = kvclient::ConfigKey;
  {
    logging::CaptureLogs logs;
    base::Result<Config> bad = Load(kBg, *client);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(client->err));
    EXPECT_TRUE(HasRecord(logs, "failed to get global config", "error"));
  }
}

TEST_F(LoadStoreTest, StoreWritesTheSharedCapabilitiesAndGuardsTheKey) {
  // The capabilities are given in a different order from the one written back.
  SetClusterCapabilities({"pr", "ob:nst", "basic", "gc:rsp"});
  Config c = NewConfig();
  c.WatchdogTimeout = 30;
  c.ResourceSyncPeriod = 0;
  // Generation 0 and no key, so the guarded write creates the record.
  ASSERT_FALSE(Store(kBg, *client, c));  // created
  proto::GlobalConfig want;
  want.Capabilities = proto::Capabilities{"basic", "gc:rsp", "pr", "ob:nst"};  // in this build's order
  want.LockoutThreshold = 2;
  want.SoftLockoutPeriod = 60;
  want.WatchdogTimeout = 30;
  want.ResourceSyncPeriod = 0;  // written although 0
  want.ProblemReportServerURL = DefaultProblemReportServerURL;
  want.CollectProblemReportOnNodeCrash = true;
  want.ProblemReportLocalStoreSizeLimit = 2048;
  EXPECT_EQ(Stored(), want);

  // A record of generation 0 only creates: the key exists now.
  EXPECT_TRUE(Store(kBg, *client, c));
  // Two tools that loaded the same generation: the second write fails and leaves the first.
  Config first = *Load(kBg, *client);
  Config second = first;
  first.LockoutThreshold = 5;
  second.LockoutThreshold = 7;
  ASSERT_FALSE(Store(kBg, *client, first));
  EXPECT_TRUE(Store(kBg, *client, second));
  EXPECT_EQ(Stored().LockoutThreshold, 5u);
  EXPECT_EQ(Load(kBg, *client)->LockoutThreshold, 5u);

  // A failure to load the cluster state comes back unchanged, and nothing is written.
  client->failKey = kvclient::StateKey;
  Config again = *Load(kBg, *client);
  again.LockoutThreshold = 9;
  EXPECT_TRUE(Store(kBg, *client, again).Is(client->err));
  EXPECT_EQ(Stored().LockoutThreshold, 5u);
}

TEST_F(LoadStoreTest, ValuesTheClusterCannotCarry) {
  SetClusterCapabilities({"basic"});
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"sync period 0", [](Config& c) { c.ResourceSyncPeriod = 0; }, ""},
      {"sync period", [](Config& c) { c.ResourceSyncPeriod = 5; }, "RESOURCE_SYNC_PERIOD"},
      {"server", [](Config& c) { c.ProblemReportServerURL = "https://other/quorix"; }, "PROBLEM_REPORT_SERVER_URL"},
      {"collection off", [](Config& c) { c.CollectProblemReportOnNodeCrash = false; },
       "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH"},
      {"store limit", [](Config& c) { c.ProblemReportLocalStoreSizeLimit = 1; }, "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT"},
      {"server and limit: the server first",
       [](Config& c) {
         // Both values need "pr". The server is checked before the size limit, so its name is the
         // one reported.
         c.ProblemReportLocalStoreSizeLimit = 1;
         c.ProblemReportServerURL = "";
       },
       "PROBLEM_REPORT_SERVER_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)client->Delete(kBg, kvclient::ConfigKey);
    Config conf = NewConfig();
    c.change(conf);
    base::Error err = Store(kBg, *client, conf);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      proto::GlobalConfig want;
      want.Capabilities = proto::Capabilities{"basic"};
      want.LockoutThreshold = 2;
      want.SoftLockoutPeriod = 60;
      want.WatchdogTimeout = 10;
      // With "basic" alone only the three counters are written.
      EXPECT_EQ(Stored(), want);  // no optional member
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), "global config capabilities are not sufficient to store " + c.error);
      ASSERT_NE(err.As<InsufficientCapabilities>(), nullptr);
      // NoNodes is false because the cluster has node n1.
      EXPECT_FALSE(err.As<InsufficientCapabilities>()->NoNodes());
      // A refused write leaves the key absent.
      EXPECT_TRUE(client->Get(kBg, kvclient::ConfigKey)->Kvs.empty());
    }
  }

  // Before the first join the cluster's capabilities are "basic" only, whatever its nodes will have.
  (void)client->Delete(kBg, kvclient::StateKey);
  Config conf = NewConfig();
  conf.ProblemReportServerURL = "";
  base::Error err = Store(kBg, *client, conf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot store PROBLEM_REPORT_SERVER_URL while the cluster has no nodes: a node must join first");
  ASSERT_NE(err.As<InsufficientCapabilities>(), nullptr);
  EXPECT_TRUE(err.As<InsufficientCapabilities>()->NoNodes());
  EXPECT_TRUE(client->Get(kBg, kvclient::ConfigKey)->Kvs.empty());
}

// The tool shows and keeps what is stored; a lockout threshold of 0 is written, so that the
// daemons tell it apart from a record without one.
TEST_F(LoadStoreTest, ToolSeesWhatIsStoredAndWritesALockoutThresholdOfZero) {
  SetClusterCapabilities({"basic"});
  // An empty record: the tool's Load shows 0 for the lockout and the watchdog, where a daemon
  // would take their defaults.
  PutStored(proto::GlobalConfig{});
  Config c = *Load(kBg, *client);
  EXPECT_EQ(c.LockoutThreshold, 0u);
  EXPECT_EQ(c.WatchdogTimeout, 0u);
  c.WatchdogTimeout = 10;
  ASSERT_FALSE(Store(kBg, *client, c));
  // The threshold is written as a present 0, not left absent.
  EXPECT_EQ(Stored().LockoutThreshold, std::optional<uint64_t>(0));
}

// Values that any client could store at the key: the tool's load fails with each one's error and
// a daemon's monitor logs it and keeps its values, within the bounds of the codec; both go on.
TEST_F(MonitorTest, HostileValues) {
  using namespace kvclient::testing;
  // Inside the fixture the unqualified name Stored finds MonitorTest::Stored(uint64_t, uint64_t)
  // first, so the lambda names the hostile-values helper in full.
  const auto stored = [](const std::string& text) { return kvclient::testing::Stored(text); };
  const HostileValue cases[] = {
      {"zip bomb", Bomb(), kInflateLimitError},
      {"huge string", stored(R"({"problem_report_server_url":)" + HugeString() + "}"), kInflateLimitError},
      {"deep nesting", stored(R"({"x":)" + Nested(9000) + "}"), kDepthError},
      {"many members", stored(ManyMembers()), kValuesError},
      {"many repeated keys", stored("{" + Repeat(R"("watchdog_timeout":-1)", 300'000) + "}"),
       "json: cannot unmarshal number -1 into field GlobalConfig.watchdog_timeout of type uint64"},
  };
  auto all = m_->Subscribe();
  logging::CaptureLogs logs;
  ASSERT_FALSE(m_->Start(kBg, client_));
  // Starts at the lockout default of 2 and rises each case, so every valid record differs from the
  // last and yields an event.
  uint64_t lockout = 2;
  for (const HostileValue& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(client_->Put(kBg, kvclient::ConfigKey, c.value));
    // The tool's Load meets the same bad value and must fail with the case's error.
    base::Result<Config> loaded = Load(kBg, *client_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), c.error);
    // The monitor logs the value, delivers nothing and takes the next record.
    Store(Stored(20, ++lockout));
    // Contains, not ElementsAre: the first case's event also carries watchdog 20, which differs
    // from the default 10; later events carry only the lockout.
    EXPECT_THAT(*Next(all), ::testing::Contains(Pair(ParamLockoutThreshold, Value::OfUint(lockout))));
    EXPECT_TRUE(logs.WaitFor([&](const std::vector<nlohmann::json>& recs) {
      std::vector<nlohmann::json> warnings;
      for (const auto& r : recs) {
        if (r["msg"] == "failed to unmarshal global config" && r["level"] == "warning") warnings.push_back(r);
      }
      // One warning per case so far, with the newest carrying this case's error. So each bad value
      // is logged exactly once, and the decoding may take up to kHostileWait.
      return warnings.size() == 1 + static_cast<size_t>(&c - cases) && warnings.back()["error"] == c.error;
    }, kHostileWait));
  }
  m_->Stop();
}

TEST(PackageLogTest, Component) {
  // The package logger carries component "global_config", unlike the monitor's
  // "global_config_monitor".
  EXPECT_EQ(*log().Field("component")->AsString(), "global_config");
}

}  // namespace
}  // namespace quorix::config::global
