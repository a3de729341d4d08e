/*
 * Checks the logger against what its header promises: level names and parsing, the exact bytes of
 * JSON and text lines, entries that derive without changing the original, the logger's defaults,
 * level filter, rendering and hooks, concurrent writes to one descriptor, component contexts, the
 * capture helper, and how fatal and panic end the process. The helpers at the top build records
 * from RFC 3339 text and hand them straight to a formatter, so those checks never touch the
 * process logger. Tests that change the process logger go through CaptureLogs or keep its settings
 * in a LoggerState, so that later tests still see the defaults. Death tests run their bodies in a
 * child process and pass files to it through environment variables.
 */
#include "pkg/logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/base/json_writer.h"
#include "pkg/logging/capture.h"

namespace quorix::logging {
namespace {

using namespace std::string_literals;

// A text that does not parse records a test failure and gives a default time, so the calling test
// goes on with a wrong time instead of stopping.
base::Time At(std::string_view rfc3339) {
  auto t = base::Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time());
}

// Formats with a fresh JSONFormatter, so the process logger's level, hooks and output play no
// part; the record refers to `fields`, which outlives the call.
std::string FormatJSON(std::string_view time, Level level, std::string_view msg, const Fields& fields) {
  return JSONFormatter().Format(Record{At(time), level, msg, fields});
}

// The member names of a JSON line in the order they were written.
std::vector<std::string> KeysInOrder(const std::string& line) {
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they appear in the text, unlike nlohmann::json, which
  // sorts them; without it this function could not check the order in which members were written.
  const auto j = nlohmann::ordered_json::parse(line);
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

// A record type that writes itself as JSON.
struct NodeRecord {
  std::string id;
  int64_t generation;
  // Writes node_id before generation; the FieldValues test expects that order kept inside the
  // line, so a Json value is copied as it is and not sorted.
  void WriteJSON(base::json::Writer& w) const {
    w.BeginObject().Key("node_id").String(id).Key("generation").Int(generation).EndObject();
  }
};

// Keeps the process logger's settings and puts them back.
class LoggerState {
 public:
  // Takes output, formatter and level when constructed and sets them back when destroyed; hooks
  // are not kept, so a test that adds hooks must clear them itself.
  LoggerState()
      : out_(Logger::Get().Output()), f_(Logger::Get().GetFormatter()), level_(Logger::Get().GetLevel()) {}
  ~LoggerState() {
    Logger::Get().SetOutput(out_);
    Logger::Get().SetFormatter(f_);
    Logger::Get().SetLevel(level_);
  }

 private:
  std::shared_ptr<Sink> out_;
  std::shared_ptr<const Formatter> f_;
  Level level_;
};

// mkstemp fills in the XXXXXX of `path` in place and creates an empty file; the descriptor is
// closed at once, so callers reopen the path and must unlink it themselves.
std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/logging_test_XXXXXX";
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  return path;
}

// getline drops each newline, so the elements hold lines without "\n", and a final newline adds no
// empty element.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// ---- levels ----

TEST(Level, NamesAndParsing) {
  // One table checks both directions: the name of each level and the level parsed back from that
  // name.
  const std::pair<Level, std::string_view> names[] = {
      {Level::Panic, "panic"}, {Level::Fatal, "fatal"}, {Level::Error, "error"}, {Level::Warning, "warning"},
      {Level::Info, "info"},   {Level::Debug, "debug"}, {Level::Trace, "trace"},
  };
  for (const auto& [level, name] : names) {
    EXPECT_EQ(LevelName(level), name);
    EXPECT_EQ(ParseLevel(name), level) << name;
  }
  EXPECT_EQ(ParseLevel("WARNING"), Level::Warning);
  EXPECT_EQ(ParseLevel("Warn"), Level::Warning);
  EXPECT_EQ(ParseLevel("DeBuG"), Level::Debug);
  // "info " fails because the text is not trimmed, and "3" fails because numbers are not accepted;
  // the error text quotes the input exactly.
  for (std::string_view bad : {"verbose", "", "3", "info "}) {
    auto r = ParseLevel(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "not a valid log level: \"" + std::string(bad) + "\"");
  }
}

// ---- the JSON line ----

TEST(JSONFormatter, MembersInByteOrderWithPrefixedClashes) {
  // Given out of order on purpose; the expected line sorts by bytes, so "Upper" (0x55) comes
  // before "component", and the clashing names sort under their new names: "fields" <
  // "fields.level" < "fields.msg" < "fields.time" < "instance_id". The caller's own "fields" key
  // is not prefixed.
  const Fields fields = {
      {"zeta", Value("z")},
      {"msg", Value("caller's msg")},
      {"component", Value("watcher")},
      {"Upper", Value(1)},
      {"time", Value("caller's time")},
      {"instance_id", Value("c0ffee")},
      {"level", Value("caller's level")},
      {"fields", Value(true)},
  };
  EXPECT_EQ(FormatJSON("2026-12-14T12:00:00Z", Level::Info, "stop", fields),
            R"({"Upper":1,"component":"watcher","fields":true,"fields.level":"caller's level",)"
            R"("fields.msg":"caller's msg","fields.time":"caller's time","instance_id":"c0ffee",)"
            R"("level":"info","msg":"stop","time":"2026-12-14T12:00:00Z","zeta":"z"})"
            "\n");

  // The "stop" line of a component.
  const std::string stop =
      FormatJSON("2026-12-14T12:00:00Z", Level::Debug, "stop", NewComponent("watcher", &fields).fields());
  // NewComponent's two fields and the three fixed members sort to component, instance_id, level,
  // msg, time; the address of `fields` serves only as some instance.
  EXPECT_EQ(KeysInOrder(stop), (std::vector<std::string>{"component", "instance_id", "level", "msg", "time"}));
}

TEST(JSONFormatter, LevelsAreSpelledOut) {
  // With no fields, a line holds just level, msg and time, and the level is written as its
  // LevelName.
  const std::pair<Level, std::string> cases[] = {
      {Level::Panic, "panic"}, {Level::Fatal, "fatal"}, {Level::Error, "error"}, {Level::Warning, "warning"},
      {Level::Info, "info"},   {Level::Debug, "debug"}, {Level::Trace, "trace"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(FormatJSON("2026-12-14T12:00:00Z", level, "m", {}),
              R"({"level":")" + name + R"(","msg":"m","time":"2026-12-14T12:00:00Z"})" "\n");
  }
}

TEST(JSONFormatter, Time) {
  // The fraction loses trailing zeros (.120 becomes .12), a single nanosecond is kept, any other
  // offset stays as given, and +00:00 is written as Z.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-12-14T12:00:00Z", "2026-12-14T12:00:00Z"},
      {"2026-12-14T12:00:00.120+02:00", "2026-12-14T12:00:00.12+02:00"},
      {"2026-12-14T12:00:00.000000001-05:30", "2026-12-14T12:00:00.000000001-05:30"},
      {"2026-12-14T12:00:00.5+00:00", "2026-12-14T12:00:00.5Z"},
  };
  for (const auto& [in, want] : cases) {
    const auto j = nlohmann::json::parse(FormatJSON(in, Level::Info, "m", {}));
    EXPECT_EQ(j["time"], want) << in;
  }
}

TEST(JSONFormatter, FieldValues) {
  const base::Error absent;
  const Fields fields = {
      {"error", Value(base::NewError("open /x: no such file or directory"))},
      {"no_error", Value(absent)},
      {"record", Value(NodeRecord{"0a1b", 7})},
      {"list", Value(std::vector<std::string>{"a", "b"})},
      {"empty_list", Value(std::vector<std::string>{})},
      {"signal", Value(15)},
      {"min", Value(std::numeric_limits<int64_t>::min())},
      {"max", Value(std::numeric_limits<uint64_t>::max())},
      {"flag", Value(false)},
      {"ratio", Value(0.25)},
      {"nothing", Value(nullptr)},
      {"wait", Value(1500 * base::Millisecond)},
      {"raw", Value::Json(R"({"b":1,"a":[true,null]})")},
      {"map", Value(std::map<std::string, Value>{{"b", Value(2)}, {"a", Value("x")}})},
      {"escapes", Value("a&b <c> \"q\"\n\t\\")},
  };
  EXPECT_EQ(FormatJSON("2026-12-14T12:00:00Z", Level::Warning, "tom & jerry", fields),
            R"({"empty_list":[],"error":"open /x: no such file or directory",)"
            R"("escapes":"a\u0026b \u003cc\u003e \"q\"\n\t\\","flag":false,"level":"warning",)"
            R"("list":["a","b"],"map":{"a":"x","b":2},"max":18446744073709551615,)"
            R"("min":-9223372036854775808,"msg":"tom \u0026 jerry","no_error":null,"nothing":null,)"
            R"("ratio":0.25,"raw":{"b":1,"a":[true,null]},"record":{"node_id":"0a1b","generation":7},)"
            R"("signal":15,"time":"2026-12-14T12:00:00Z","wait":"1.5s"})"
            "\n");
}

// ---- the text line ----

TEST(TextFormatter, KeyValueLine) {
  // A colon is not in the bare set, so "a:b" is quoted; the tab is escaped as \t; the list and
  // "<nil>" are quoted because of the blank and the angle brackets; the caller's msg becomes
  // fields.msg and sorts between error and list.
  const Fields fields = {
      {"zeta", Value("plain-word_1.2/@^+")},
      {"empty", Value("")},
      {"spaced", Value("two words")},
      {"tab", Value("a\tb")},
      {"error", Value(base::NewError("boom"))},
      {"no_error", Value(base::Error())},
      {"count", Value(3)},
      {"list", Value(std::vector<std::string>{"a", "b"})},
      {"msg", Value("clash")},
      {"colon", Value("a:b")},
  };
  EXPECT_EQ(TextFormatter().Format(Record{At("2026-12-14T12:00:00.12+02:00"), Level::Warning, "hello world", fields}),
            R"(time="2026-12-14T12:00:00.12+02:00" level=warning msg="hello world" colon="a:b" count=3 )"
            R"(empty="" error=boom fields.msg=clash list="[a b]" no_error="<nil>" spaced="two words" )"
            R"(tab="a\tb" zeta=plain-word_1.2/@^+)"
            "\n");
  // With no fields the line ends right after msg, and "started" needs no quotes; the time is
  // always quoted.
  EXPECT_EQ(TextFormatter().Format(Record{At("2026-12-14T12:00:00Z"), Level::Info, "started", {}}),
            "time=\"2026-12-14T12:00:00Z\" level=info msg=started\n");
}

// ---- entries ----

TEST(Entry, DerivingLeavesTheOriginalAndReplacesInPlace) {
  // Replacing "a" keeps its place at index 0 and "c" is appended at index 2, while `base` still
  // holds a=1 and no c.
  const Entry base = Entry().WithFields({{"a", Value(1)}, {"b", Value(2)}});
  const Entry derived = base.WithField("a", Value("one")).WithField("c", Value(3));
  ASSERT_EQ(base.fields().size(), 2u);
  EXPECT_EQ(base.Field("a")->Text(), "1");
  EXPECT_EQ(base.Field("c"), nullptr);
  ASSERT_EQ(derived.fields().size(), 3u);
  EXPECT_EQ(derived.fields()[0].first, "a");
  EXPECT_EQ(*derived.Field("a")->AsString(), "one");
  EXPECT_EQ(derived.fields()[2].first, "c");
  EXPECT_TRUE(Entry().fields().empty());
  // An absent error is stored as Null, not as text, while a real error becomes a String holding
  // its text.
  EXPECT_EQ(Entry().WithError(base::Error()).Field("error")->kind(), Value::Kind::Null);
  EXPECT_EQ(*Entry().WithError(base::NewError("x")).Field("error")->AsString(), "x");
}

// ---- the logger ----

TEST(Logger, DefaultIsTextAtInfo) {
  // Nothing in this test program sets the logger up before the captures.
  EXPECT_EQ(Logger::Get().GetLevel(), Level::Info);
  // Only holds if no earlier test left the logger set up differently; the capture and LoggerState
  // tests put their settings back.
  EXPECT_NE(dynamic_cast<const TextFormatter*>(Logger::Get().GetFormatter().get()), nullptr);
  auto* out = dynamic_cast<FdSink*>(Logger::Get().Output().get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->fd(), STDERR_FILENO);
}

// At Warning, trace, debug and info are dropped; Infof is dropped before formatting, because Logf
// checks Enabled first, and Warnf goes through.
TEST(Logger, LevelFilter) {
  CaptureLogs logs(Level::Warning);
  const Entry e = Entry().WithField("k", Value("v"));
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warning, Level::Error}) {
    e.Log(l, std::string(LevelName(l)));
  }
  e.Infof("formatted {}", 1);
  e.Warnf("formatted {}", 2);
  std::vector<std::string> msgs;
  for (const auto& r : logs.Records()) msgs.push_back(r["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"warning", "error", "formatted 2"}));
}

// The record's time must lie between the two readings taken around the call and carry the local
// offset, which shows it is the moment of writing in local time.
TEST(Logger, RecordsCarryLocalTimeOfWriting) {
  CaptureLogs logs;
  const base::Time before = base::Time::Now();
  Entry().Info("now");
  const base::Time after = base::Time::Now();
  auto t = base::Time::ParseRFC3339(logs.Records().at(0)["time"].get<std::string>());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Offset(), base::Time::Now().Offset());
  EXPECT_FALSE(t->Before(before));
  EXPECT_FALSE(t->After(after));
}

// WithTime fixes the time, so Render and the later Warn produce the same bytes; without it the two
// lines would carry different moments and differ.
TEST(Logger, RenderGivesTheLineThatIsWritten) {
  CaptureLogs logs(Level::Info);
  const Entry e = NewComponent("master", &logs)
                      .WithTime(At("2026-12-14T12:00:00.120+02:00"))
                      .WithError(base::NewError("script failed"))
                      .WithFields({{"resource_id", Value("r1")}, {"node_id", Value("n1")}});
  const std::string rendered = e.Render(Level::Warning, "resource moved to broken");
  e.Warn("resource moved to broken");
  EXPECT_EQ(logs.Text(), rendered);
  // Render ignores the level filter: it only renders.
  EXPECT_FALSE(e.Render(Level::Debug, "quiet").empty());
  EXPECT_EQ(logs.Lines().size(), 1u);
}

// A formatter whose every line is new: it numbers the lines it makes.
class NumberingFormatter : public Formatter {
 public:
  // `made_` is mutable because Format is const; each call raises it, so two renderings of one
  // record never match, which is what lets the next test tell one formatting from two.
  std::string Format(const Record& r) const override { return std::to_string(++made_) + " " + json_.Format(r); }

 private:
  JSONFormatter json_;
  mutable int made_ = 0;
};

// The line given back is the very line written, not a second rendering of the record; below the
// level filter it is rendered all the same and nothing is written.
TEST(Logger, LogAndRenderGivesTheBytesWritten) {
  // The capture is set up first and its formatter is then replaced; the capture puts back its own
  // settings when it ends.
  CaptureLogs logs(Level::Info);
  Logger::Get().SetFormatter(std::make_shared<NumberingFormatter>());
  const Entry e = NewComponent("master", &logs).WithField("resource_id", Value("r1"));
  const std::string line = e.LogAndRender(Level::Warning, "resource moved to broken");
  EXPECT_EQ(logs.Text(), line);
  // "1 {" proves that the line was formatted once and that the returned line is that same
  // formatting.
  EXPECT_TRUE(line.starts_with("1 {") && line.ends_with("}\n")) << line;
  EXPECT_FALSE(e.LogAndRender(Level::Debug, "quiet").empty());
  EXPECT_EQ(logs.Text(), line);
}

class RecordingHook : public Hook {
 public:
  // Runs under the logger's lock; the record logged here is dropped, so the hook sees no line of
  // its own and nothing waits on the lock.
  void Fire(const Record& r, const Formatter& f) override {
    lines.push_back(f.Format(r));
    // A record logged from inside the logger is dropped instead of waiting for its own lock.
    Entry().Error("from the hook");
  }
  std::vector<std::string> lines;
};

TEST(Logger, HooksSeeFormattedRecordsAlsoWithoutOutput) {
  // LoggerState puts back output, formatter and level; the hook is removed by ClearHooks further
  // down.
  LoggerState keep;
  auto hook = std::make_shared<RecordingHook>();
  Logger::Get().SetFormatter(std::make_shared<JSONFormatter>());
  Logger::Get().SetLevel(Level::Debug);
  Logger::Get().SetOutput(nullptr);
  Logger::Get().AddHook(hook);
  // The fixed time makes the expected JSON line exact; with a null output the line is thrown away,
  // but the hook still gets it.
  Entry().WithTime(At("2026-12-14T12:00:00Z")).Debug("to the hook");
  Entry().Trace("filtered");
  Logger::Get().ClearHooks();
  Entry().Info("after clearing");
  // Only the debug record counts: the trace record is under the level, and the info record comes
  // after the hooks were cleared.
  ASSERT_EQ(hook->lines.size(), 1u);
  EXPECT_EQ(hook->lines[0], R"({"level":"debug","msg":"to the hook","time":"2026-12-14T12:00:00Z"})" "\n");
}

// 8 threads each write 2000 lines to one O_APPEND file; every line must parse as JSON and every
// (thread, seq) pair must appear exactly once, 16000 lines in all, so no line was torn or joined
// to another.
TEST(Logger, ConcurrentLinesNeverSplitOrMerge) {
  LoggerState keep;
  const std::string path = TempPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Logger::Get().SetFormatter(std::make_shared<JSONFormatter>());
  Logger::Get().SetLevel(Level::Info);
  // The sink owns the descriptor and closes it when the last reference to it goes away.
  Logger::Get().SetOutput(std::make_shared<FdSink>(fd, /*owned=*/true));

  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    // Destroying this vector at the end of the block joins every thread, so all lines are written
    // before the output is replaced.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const Entry e = Entry().WithField("thread", Value(t));
        for (int i = 0; i < kLines; ++i) {
          // Every 100th line is longer than what a pipe or a terminal writes in one piece.
          const std::string pad(i % 100 == 0 ? 10000 : i % 50, 'x');
          e.WithFields({{"seq", Value(i)}, {"pad", Value(pad)}}).Info("line");
        }
      });
    }
  }
  Logger::Get().SetOutput(nullptr);  // closes the file

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  int total = 0;
  for (const std::string& line : ReadLines(path)) {
    // With exceptions off, a torn or merged line gives a discarded value instead of throwing, and
    // the next check reports its start.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    const int t = j["thread"], i = j["seq"];
    ASSERT_FALSE(seen[t][i]);
    seen[t][i] = true;
    // The padding length is checked against its seq as well, so a line cut short but still valid
    // JSON would be caught.
    EXPECT_EQ(j["pad"].get<std::string>().size(), static_cast<size_t>(i % 100 == 0 ? 10000 : i % 50));
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  ::unlink(path.c_str());
}

// ---- component contexts ----

TEST(Component, InstanceIdIsBareLowerCaseHex) {
  // Two distinct objects give two distinct addresses and so two different ids.
  int first = 0, second = 0;
  const Entry a = NewComponent("fendrake_kv_backend", &first);
  const Entry b = NewComponent("fendrake_kv_backend", &second);
  EXPECT_EQ(*a.Field("component")->AsString(), "fendrake_kv_backend");
  EXPECT_EQ(*b.Field("component")->AsString(), "fendrake_kv_backend");
  const std::string id = *a.Field("instance_id")->AsString();
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(id[0], '0');
  // Parsing the id as hexadecimal must give back the object's address exactly; 0xc0ffee comes out
  // as "c0ffee".
  EXPECT_EQ(std::stoull(id, nullptr, 16), reinterpret_cast<uintptr_t>(&first));
  EXPECT_NE(id, *b.Field("instance_id")->AsString());
  EXPECT_EQ(*NewComponent("x", reinterpret_cast<const void*>(0xc0ffee)).Field("instance_id")->AsString(), "c0ffee");
}

TEST(Component, ParentRecords) {
  int outer = 0, inner = 0, leaf = 0;
  const Entry outer_e = NewComponent("idle_loop", &outer);
  const Entry inner_e = NewComponent("active_loop", &inner);
  const Entry leaf_e = NewComponent("master_loop", &leaf);

  // No parent record: the entry itself.
  const base::Context bg = base::Context::Background();
  // Background carries no parent record, so the entry comes back with only its two component
  // fields.
  const Entry plain = SetParent(leaf_e, bg);
  EXPECT_EQ(plain.Field("parent"), nullptr);
  EXPECT_EQ(plain.Field("parent_id"), nullptr);
  EXPECT_EQ(plain.fields().size(), 2u);

  // The nearest starting component wins.
  auto [cancelable, cancel] = base::WithCancel(bg);
  // c2 is made under c1; SetParent takes the nearest record, active_loop from c2, while c1 alone
  // gives idle_loop.
  const base::Context c1 = NewChildContext(cancelable, outer_e);
  const base::Context c2 = NewChildContext(c1, inner_e);
  const Entry child = SetParent(leaf_e, c2);
  EXPECT_EQ(*child.Field("parent")->AsString(), "active_loop");
  EXPECT_EQ(*child.Field("parent_id")->AsString(), *inner_e.Field("instance_id")->AsString());
  EXPECT_EQ(*SetParent(leaf_e, c1).Field("parent")->AsString(), "idle_loop");
  EXPECT_EQ(leaf_e.Field("parent"), nullptr);  // unchanged

  // The child context ends with the context it was made from.
  EXPECT_FALSE(c2.IsDone());
  // Cancelling the context that c1 was made from ends c2 too, two levels down.
  cancel();
  EXPECT_TRUE(c2.Err().Is(base::Canceled()));

  // An entry without "component" (or with a non-text one) gives empty texts, written as such.
  const base::Context anon = NewChildContext(bg, Entry().WithField("instance_id", Value(5)));
  // The anonymous entry has no component, and its instance_id is an integer rather than text, so
  // both parent fields are empty texts, and they are still written as "" instead of being left
  // out.
  const Entry with_empty = SetParent(leaf_e, anon);
  EXPECT_EQ(*with_empty.Field("parent")->AsString(), "");
  EXPECT_EQ(*with_empty.Field("parent_id")->AsString(), "");
  CaptureLogs logs;
  with_empty.Info("m");
  const auto r = logs.Records().at(0);
  EXPECT_EQ(r["parent"], "");
  EXPECT_EQ(r["parent_id"], "");
}

TEST(Component, InitMessage) {
  int parent_obj = 0, obj = 0;
  const base::Context ctx = NewChildContext(base::Context::Background(), NewComponent("guard", &parent_obj));
  {
    // The init record is at debug level, so a capture at Info gets nothing.
    CaptureLogs logs(Level::Info);
    NewComponentWithInitMsg("loop", &obj, ctx);
    EXPECT_TRUE(logs.Lines().empty());
  }
  CaptureLogs logs(Level::Debug);
  // The init record gets guard's parent fields from ctx; the second init, with background, has
  // none, and the returned entry has none either, because SetParent is used only for the logged
  // record.
  const Entry e = NewComponentWithInitMsg("loop", &obj, ctx);
  ComponentInitMsg(e, base::Context::Background());
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "init");
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_EQ(records[0]["component"], "loop");
  EXPECT_EQ(records[0]["parent"], "guard");
  EXPECT_EQ(records[0]["parent_id"], fmt::format("{:x}", reinterpret_cast<uintptr_t>(&parent_obj)));
  EXPECT_FALSE(records[1].contains("parent"));
  EXPECT_FALSE(records[1].contains("parent_id"));
  EXPECT_FALSE(e.Field("parent"));  // the returned entry has no parent fields
}

// ---- capture helper ----

TEST(CaptureLogs, RestoresAndWaitsForOtherTasks) {
  // Pointers are compared after the capture ends, to show that it puts back the same objects and
  // not copies.
  const auto prev_out = Logger::Get().Output();
  const auto prev_f = Logger::Get().GetFormatter();
  const Level prev_level = Logger::Get().GetLevel();
  {
    CaptureLogs logs;
    EXPECT_EQ(Logger::Get().GetLevel(), Level::Trace);
    // Declared after `logs`, so this thread is joined before the capture is torn down; the capture
    // sets the level to Trace, so the trace record gets through.
    std::jthread t([] { Entry().WithField("n", Value(1)).Trace("from a task"); });
    EXPECT_TRUE(logs.WaitForMsg("from a task"));
    EXPECT_EQ(logs.Records().at(0)["n"], 1);
    // With a short timeout, WaitForMsg gives false for a message that is never logged.
    EXPECT_FALSE(logs.WaitForMsg("never", 10 * base::Millisecond));
  }
  EXPECT_EQ(Logger::Get().Output(), prev_out);
  EXPECT_EQ(Logger::Get().GetFormatter(), prev_f);
  EXPECT_EQ(Logger::Get().GetLevel(), prev_level);
}

// ---- fatal and panic ----

class LoggingDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again and runs the body afresh in the child, which
  // is why file paths reach the child through the environment.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Sends the logger's JSON lines to a file.
  static void LogTo(const std::string& path) {
    // The sink owns the descriptor and closes it when the sink goes away.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    Logger::Get().SetFormatter(std::make_shared<JSONFormatter>());
    Logger::Get().SetOutput(std::make_shared<FdSink>(fd, true));
  }
};

TEST_F(LoggingDeathTest, FatalLogsAndExitsWithOne) {
  // The child starts with the default standard error output, so the fatal line reaches the stream
  // that EXPECT_EXIT matches; k, level and msg are adjacent because time sorts after msg.
  EXPECT_EXIT(
      {
        Logger::Get().SetFormatter(std::make_shared<JSONFormatter>());
        Entry().WithField("k", Value("v")).Fatal("reboot script exited with error");
      },
      ::testing::ExitedWithCode(1), R"("k":"v","level":"fatal","msg":"reboot script exited with error")");
}

// The death test's child runs the test body again in a new process: it finds the file that the
// parent made through the environment.
std::string PathForChild(const char* var) {
  // In the child the variable is inherited from the parent, so both use the same file; in the
  // parent a new file is made and named in the variable.
  if (const char* p = std::getenv(var)) {
    return p;
  }
  std::string path = TempPath();
  ::setenv(var, path.c_str(), 1);
  return path;
}

std::vector<nlohmann::json> ReadRecordsAndRemove(const char* var, const std::string& path) {
  std::vector<nlohmann::json> records;
  // Records are parsed without exceptions, and the file and variable are removed so that a later
  // run starts afresh.
  for (const auto& l : ReadLines(path)) records.push_back(nlohmann::json::parse(l, nullptr, false));
  ::unlink(path.c_str());
  ::unsetenv(var);
  return records;
}

TEST_F(LoggingDeathTest, EntryPanicIsLoggedOnce) {
  const std::string path = PathForChild("LOGGING_TEST_ENTRY_PANIC");
  EXPECT_DEATH(
      {
        LogTo(path);
        Entry().WithField("k", Value("v")).Panic("through the entry");
      },
      "panic: through the entry");
  // The parent reads the file after the child is dead; only one record means Panic logged and
  // base::Panic did not log a second time.
  const auto records = ReadRecordsAndRemove("LOGGING_TEST_ENTRY_PANIC", path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "panic");
  EXPECT_EQ(records[0]["msg"], "through the entry");
  EXPECT_EQ(records[0]["k"], "v");
}

TEST_F(LoggingDeathTest, BasePanicIsLogged) {
  const std::string path = PathForChild("LOGGING_TEST_BASE_PANIC");
  EXPECT_DEATH(
      {
        LogTo(path);
        base::Panic("programming error");
      },
      "panic: programming error");
  // base::Panic on its own still writes one panic record to the log.
  const auto records = ReadRecordsAndRemove("LOGGING_TEST_BASE_PANIC", path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "panic");
  EXPECT_EQ(records[0]["msg"], "programming error");
}

class PanickingFormatter : public Formatter {
 public:
  std::string Format(const Record&) const override { base::Panic("formatter broke"); }
};

// The formatter panics while the logger's lock is held; the panic's own record comes from inside
// the logger and is dropped, so the process dies with the message instead of waiting on its own
// lock.
TEST_F(LoggingDeathTest, PanicInsideTheLoggerDoesNotDeadlock) {
  EXPECT_DEATH(
      {
        Logger::Get().SetFormatter(std::make_shared<PanickingFormatter>());
        Entry().Error("anything");
      },
      "panic: formatter broke");
}

}  // namespace
}  // namespace quorix::logging
