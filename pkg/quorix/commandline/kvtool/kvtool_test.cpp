/*
 * Tests the kvtool command tree end to end: flag checks alone, with a client factory that counts
 * connections, and the store commands against an MDS server started for each test on a loopback
 * port. Every run goes through Execute, which builds a fresh tree and turns the returned error
 * into the exit code the way the tool's entry does. StoreTest writes a cluster file and a JSON
 * configuration that names that cluster, and gives printed times from a fake clock. After each
 * test it stops the server and checks that no messages stay alive and no new bugs were counted.
 * Watch tests run the command on another task and wait on SyncWriter's line count before each
 * change of a key.
 */
#include "pkg/quorix/commandline/kvtool/kvtool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/base/mutex.h"
#include "pkg/base/strings.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/mds_kv_proto.h"
#include "platform/fendrake/test_support.h"

namespace quorix::commandline::kvtool {
namespace {

namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Output that several tasks write and the test waits on.
class SyncWriter : public cli::Writer {
 public:
  // Appends under the lock and wakes every waiter, so WaitLines counts the lines again; it never
  // reports a failure.
  base::Error Write(std::string_view s) override {
    base::MutexLock lk(mu_);
    buf_.append(s);
    cv_.NotifyAll();
    return {};
  }
  std::string str() const {
    base::MutexLock lk(mu_);
    return buf_;
  }
  // Waits (at most 10 s) until the output holds n lines.
  bool WaitLines(size_t n) const {
    // The deadline is taken before locking, so time spent waiting for the lock counts against the
    // 10 s.
    const auto deadline = base::DeadlineAfter(std::chrono::seconds(10));
    base::MutexLock lk(mu_);
    // The loop ends once enough lines are there or the timed wait gives up; the count is checked
    // again afterwards, so the result rests on the output alone.
    while (lines() < n && cv_.WaitUntil(mu_, deadline)) {
    }
    return lines() >= n;
  }

 private:
  // Counts newline characters, so a last line without '\n' is not counted yet; the caller holds
  // mu_.
  size_t lines() const REQUIRES(mu_) { return static_cast<size_t>(std::count(buf_.begin(), buf_.end(), '\n')); }

  // Both are mutable so that the const readers str and WaitLines can lock and wait.
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::string buf_ GUARDED_BY(mu_);
};

// A code of 0 with an empty err means the command succeeded.
struct Outcome {
  int code = 0;
  std::string err;  // the error's text
};

// Runs the kvtool tree with the arguments, as the tool's entry maps errors to exit codes.
Outcome Execute(const Options& opts, const std::vector<std::string>& args, cli::Writer& out) {
  std::unique_ptr<cli::Command> root = NewRootCmd(opts);
  cli::StringWriter err;
  const cli::ExecResult r = cli::Execute(*root, args, out, err);
  if (!r.err) return {};
  const auto* e = r.err.As<clierror::Error>();
  // An error that is not a clierror::Error counts as ErrParam; for example the argument-count
  // failure "accepts 2 arg(s), received 1" of put ends up as ErrParam.
  return {e != nullptr ? e->Code() : clierror::ErrParam, r.err.text()};
}

TEST(ValidationTest, FlagChecksFailBeforeConnecting) {
  base::testing::TempDir dir;
  Options opts;
  // The configuration file is never written; the flag checks must fail before it would be read.
  opts.Runner.ConfigPath = dir.path() + "/absent.json";
  int connections = 0;
  // Any attempt to connect increments connections and fails, so the final check proves that no
  // case reached the store.
  opts.Runner.NewClient = [&](const base::Context&, const keyvalue::config::Backend&)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    ++connections;
    return base::Fail(base::NewError("no store in this test"));
  };
  const std::string keysOrRange = "please, either specify keys or provide --all or --prefix options";
  const std::string emptyKey = "key name must not be empty string";
  // Each case pairs the arguments with the exact message expected; the cases cover the flag checks
  // of get, put, del (also under its alias delete) and watch.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get"}, keysOrRange},
      {{"get", "-p", ""}, keysOrRange},  // an empty prefix is no prefix
      {{"get", "-z", "-x", "-j", "-V", "/a"}, "--decode and --hex cannot be set at the same time"},
      {{"get", "-j", "-V", "/a"}, "--json and --values-only cannot be set at the same time"},
      {{"get", "--all", "-p", "/p", "/a"}, "--all is incompatible with explicitly specified keys"},
      {{"get", "-p", "/p", "/a"}, "--prefix is incompatible with explicitly specified keys"},
      {{"get", "-a", "-p", "/p"}, "--all and --prefix cannot be set at the same time"},
      {{"get", "/a", ""}, emptyKey},
      {{"put", "/a"}, "accepts 2 arg(s), received 1"},
      {{"put", "-g", "0", "", "v"}, "generation must be non-zero"},
      {{"put", "", "v"}, emptyKey},
      {{"del"}, "please, either specify keys or provide --prefix option"},
      {{"delete", "-z", "-x", "/a"}, "--decode and --hex cannot be set at the same time"},
      {{"del", "-p", "/p", "/a"}, "--prefix is incompatible with explicitly specified keys"},
      {{"del", "--json=false", "/a"}, "output modifiers may only be specified along with --dry-run"},
      {{"del", "-i", "-p", "/p"}, "output modifiers may only be specified along with --dry-run"},
      {{"del", "-d", "-j", "-V", "/a"}, "--json and --values-only cannot be set at the same time"},
      {{"del", "-d", "/a", ""}, emptyKey},
      {{"watch", "-o"}, keysOrRange},
      {{"watch", "-a", "/k"}, "--all is incompatible with explicitly specified keys"},
      {{"watch", "-z", "-x", "-a"}, "--decode and --hex cannot be set at the same time"},
  };
  // Each case must fail with ErrParam and its exact message, and print nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    cli::StringWriter out;
    const Outcome o = Execute(opts, c.args, out);
    EXPECT_EQ(o.code, clierror::ErrParam);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(connections, 0);
}

// The tool against a fresh MDS stand-in, with a local configuration that names its cluster.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the threadsafe style, death tests run the test binary again instead of forking in
    // place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ft::TestRoot();
    // The host id 0x1a reappears, as 000000000000001a, in the boot, outbox and heartbeat keys of
    // ReportDumpOfTheHaKeys.
    ft::WriteHostId(0x1a);
    keyvalue::fendrake_kv::Register();
    // Baseline for TearDown, which expects the bug count to be unchanged.
    bugs_ = tqs_bug_count();
    mds::ServerOptions o;
    // Port 0 lets the system pick a free port; server_->Address(1) reads back the address in use
    // for endpoint 1.
    o.endpoints = {{1, 0x1a, "127.0.0.1:0"}};
    auto s = mds::MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    // The static counter gives each test in the process its own cluster name, as kvtool-1,
    // kvtool-2 and so on.
    static int n = 0;
    cluster_ = "kvtool-" + std::to_string(++n);
    // Small messages: a read of a few dozen items takes several pages.
    ft::WriteCluster(cluster_, {server_->Address(1)}, "max_msg_size = 1024\n");
    dir_.Write("quorix.json",
               R"({"backend":{"fendrake_kv":{"cluster_name":")" + cluster_ + R"("}}})");
    opts_.Runner.ConfigPath = dir_.path() + "/quorix.json";
    opts_.Clock = &clock_;
  }
  void TearDown() override {
    // The server may already be gone: UnreachableStoreEndsWithTheTimeout stops and resets it.
    if (server_) server_->Stop();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }

  Outcome Run(const std::vector<std::string>& args, cli::Writer& out) {
    std::vector<std::string> all = args;
    // Every store run gets a 10 s store timeout after its own arguments; tests that need another
    // timeout call Execute directly.
    all.push_back("--kvstore-timeout=10");
    return Execute(opts_, all, out);
  }
  // Runs the command and gives its output; expects success.
  std::string Ok(const std::vector<std::string>& args) {
    cli::StringWriter out;
    const Outcome o = Run(args, out);
    EXPECT_EQ(o.code, 0) << base::Join(args, " ") << ": " << o.err;
    return out.str();
  }
  // Writes go through the tool itself, so each Put also exercises the put subcommand.
  void Put(const std::string& key, const std::string& value) { Ok({"put", key, value}); }

  // Filters the server's request log by operation and exact key.
  std::vector<mds::RequestLogEntry> Requests(uint32_t op, const std::string& key) const {
    std::vector<mds::RequestLogEntry> out;
    for (auto& e : server_->RequestLog()) {
      if (e.op == op && e.key == key) out.push_back(e);
    }
    return out;
  }

  // Captured from debug level up, so the restart message and the error records of failed decodes
  // can be checked.
  logging::CaptureLogs logs_{logging::Level::Debug};
  base::testing::TempDir dir_;
  std::unique_ptr<mds::MdsServer> server_;
  std::string cluster_;
  // A fixed time makes the timestamps of watch events predictable.
  base::FakeClock clock_{base::Time::Unix(1772683689, 0)};
  Options opts_;
  uint64_t bugs_ = 0;
};

// Reads and dry runs of missing keys succeed silently, as does a prefix delete that matches
// nothing; only deleting an explicitly named missing key fails, with the store's not-found error
// under ErrTqs.
TEST_F(StoreTest, MissingKeys) {
  cli::StringWriter out;
  EXPECT_EQ(Run({"get", "/missing"}, out).code, 0);
  EXPECT_EQ(Run({"get", "-p", "/missing/"}, out).code, 0);
  EXPECT_EQ(Run({"del", "-d", "-j", "/missing"}, out).code, 0);
  EXPECT_EQ(Run({"del", "-p", "/missing/"}, out).code, 0);  // nothing to delete
  EXPECT_EQ(out.str(), "");
  const Outcome o = Run({"del", "/missing"}, out);
  EXPECT_EQ(o.code, clierror::ErrTqs);
  EXPECT_EQ(o.err, "error in the kvstore backend: tqs error 8: not found");
}

TEST_F(StoreTest, PutGetAndDelete) {
  Put("/k/a", "one");
  Put("/k/b", "");
  Put("/k/c", "three");
  // With -V the values come in the order the keys were given, not in key order.
  EXPECT_EQ(Ok({"get", "-V", "/k/c", "/k/a"}), "three\none\n");
  const std::string all = Ok({"get", "-j", "-p", "/k/"});
  // After the final newline is trimmed, three items give three lines; the empty value of /k/b
  // sorts second.
  const std::vector<std::string> lines = base::Split(base::TrimSuffix(all, "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u) << all;
  EXPECT_THAT(lines[1], StartsWith("{\"key\":\"/k/b\",\"value\":\"\",\"generation\":"));
  // Hex output is two lowercase digits per byte of "one".
  EXPECT_EQ(Ok({"get", "-x", "-V", "/k/a"}), "6f6e65\n");

  // A dry run prints what would go and deletes nothing; then the keys go, one request each.
  EXPECT_EQ(Ok({"del", "-d", "-V", "-p", "/k/"}), "one\n\nthree\n");
  EXPECT_EQ(Ok({"del", "/k/a"}), "");
  // The empty value of /k/b prints as an empty line.
  EXPECT_EQ(Ok({"get", "-V", "-p", "/k/"}), "\nthree\n");
  EXPECT_EQ(Ok({"delete", "-p", "/k/"}), "");
  EXPECT_EQ(Ok({"get", "-p", "/k/"}), "");
  // Each key matched by the prefix delete is deleted with its own DELETE request.
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_DELETE, "/k/b").size(), 1u);
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_DELETE, "/k/c").size(), 1u);
}

TEST_F(StoreTest, EncodedPutsAndDecodedGets) {
  const std::string text = "{\"a\":\"<b>\"}";
  Put("/other/k", text);
  Ok({"put", "--encode", "/ha/quorix/config", text});
  Ok({"put", "-z", "/other/z", text});
  Ok({"put", "-z", "/ha/quorix/empty", ""});
  // The config key lies under the encoded prefix and is stored encoded; /other/z lies outside it,
  // so -z stores its text unchanged.
  const std::string stored = Ok({"get", "-V", "/ha/quorix/config", "/other/z"});
  EXPECT_EQ(stored, kvclient::EncodeFromString(text).value() + "\n" + text + "\n");
  EXPECT_EQ(Ok({"get", "-V", "/ha/quorix/empty"}), "\n");  // empty, also with --encode
  // Decoding reverses the encoding under the prefix and leaves the plain /other/k as it is.
  EXPECT_EQ(Ok({"get", "-z", "-V", "/ha/quorix/config", "/other/k"}), text + "\n" + text + "\n");
}

TEST_F(StoreTest, ConditionalPuts) {
  Put("/c", "v1");
  const nlohmann::json item = nlohmann::json::parse(Ok({"get", "-j", "/c"}));
  const uint64_t gen = item["generation"];
  cli::StringWriter out;
  // A generation that does not match the item's fails with store error 203 under ErrTqs.
  Outcome o = Run({"put", "-g", std::to_string(gen + 100), "/c", "v2"}, out);
  EXPECT_EQ(o.code, clierror::ErrTqs);
  EXPECT_EQ(o.err, "error in the kvstore backend: tqs error 203: MDS key-value store generation outdated");
  o = Run({"put", "-g", "5", "/absent", "v"}, out);  // a condition on a missing key fails too
  EXPECT_EQ(o.code, clierror::ErrTqs);
  // The current generation makes the put succeed.
  EXPECT_EQ(Ok({"put", "--generation", std::to_string(gen), "/c", "v3"}), "");
  EXPECT_EQ(Ok({"get", "-V", "/c"}), "v3\n");
  // Three PUT requests reached /c: the first Put, the failed conditional put and the successful
  // one.
  ASSERT_EQ(Requests(TQS_MDS_KV_OP_PUT, "/c").size(), 3u);
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_PUT, "/c")[0].item_generation, 0u);  // no condition without -g
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_PUT, "/c")[2].item_generation, gen);
}

// With max_msg_size 1024, forty 60-byte values need more than two range requests.
TEST_F(StoreTest, PrefixReadOverSeveralPages) {
  std::string want;
  for (int i = 0; i < 40; ++i) {
    const std::string key = fmt::format("/pages/{:02d}", i);
    // Values cycle through the letters a to z.
    const std::string value(60, static_cast<char>('a' + i % 26));
    Put(key, value);
    want += value + "\n";
  }
  // /pagesX shares the text /pages but not the prefix /pages/, so the prefix read must leave it
  // out.
  Put("/pagesX", "outside");
  // Clearing the log leaves only the requests of the following read to count.
  server_->ClearLog();
  EXPECT_EQ(Ok({"get", "-V", "-p", "/pages/"}), want);
  size_t pages = 0;
  for (auto& e : server_->RequestLog()) {
    if (e.op == TQS_MDS_KV_OP_GET_RANGE) ++pages;
  }
  EXPECT_GT(pages, 2u);
  // The whole store.
  const std::string everything = Ok({"get", "-a", "-V"});
  EXPECT_THAT(everything, HasSubstr(want));
  EXPECT_THAT(everything, HasSubstr("outside\n"));
}

// The problem reports' dump of the HA keys: one JSON object per key, past emptied messages.
TEST_F(StoreTest, ReportDumpOfTheHaKeys) {
  const std::string state = kvclient::Marshal(proto::NewClusterState()).value();
  const std::string outbox = kvclient::OutboxPrefix + std::string("/000000000000001a/0b7e0b3c-4d5f-4a8e-9f00-1a2b3c4d5e6f");
  Ok({"put", "-z", "/ha/quorix/config", "{\"WATCHDOG_TIMEOUT\":30}\n"});
  // Emptied values under the HA prefix do not decode; with --ignore-errors they are logged and
  // skipped.
  Ok({"put", kvclient::BootPrefix + std::string("/000000000000001a"), ""});  // an emptied value
  Ok({"put", outbox, ""});                                                   // a processed request
  Ok({"put", "-z", kvclient::StateKey, "{\"capabilities\":[\"basic\"],\"lockout\":{\"type\":\"none\"}}\n"});
  // Adds a heartbeat key with a TTL of 10, which the dump must show with "ttl":10.
  ASSERT_EQ(server_->StartHeartbeat("000000000000001a", "7", 10), "");
  Put("/other", "not dumped");

  cli::StringWriter out;
  // Exactly the command the problem reports run.
  const Outcome o = Run({"get", "--decode", "--json", "--prefix", "/ha/", "--ignore-errors"}, out);
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<std::string> keys;
  for (const auto& line : base::Split(base::TrimSuffix(out.str(), "\n"), "\n")) {
    const nlohmann::json j = nlohmann::json::parse(line);
    std::vector<std::string> members;
    for (auto it = j.begin(); it != j.end(); ++it) members.push_back(it.key());
    // Every object has exactly these four members, with key first and value second on the line.
    EXPECT_THAT(members, ::testing::UnorderedElementsAre("key", "value", "generation", "ttl"));
    EXPECT_THAT(line, StartsWith("{\"key\":"));
    EXPECT_THAT(line, HasSubstr(",\"value\":"));
    keys.push_back(j["key"]);
    if (j["key"] == kvclient::StateKey) {
      EXPECT_EQ(j["value"], "{\"capabilities\":[\"basic\"],\"lockout\":{\"type\":\"none\"}}\n");
    }
    if (j["key"] == "/ha/client/000000000000001a/7/heartbeat") {
      EXPECT_EQ(j["value"], "alive");
      EXPECT_EQ(j["ttl"], 10);
    }
  }
  // Only the keys that decode are dumped, in key order.
  EXPECT_THAT(keys, ElementsAre("/ha/client/000000000000001a/7/heartbeat", "/ha/quorix/config",
                                kvclient::StateKey));
  // The failures were logged at error level.
  int logged = 0;
  for (const auto& r : logs_.Records()) {
    if (r.value("level", "") == "error" && r.value("msg", "").starts_with("failed to decode")) ++logged;
  }
  // One error record for each of the two skipped keys.
  EXPECT_EQ(logged, 2);

  // Without --ignore-errors the dump stops at the first emptied key.
  cli::StringWriter partial;
  // Without -i the first item that fails to decode ends the read with ErrSystem.
  const Outcome stop = Run({"get", "-z", "-j", "-p", "/ha/"}, partial);
  EXPECT_EQ(stop.code, clierror::ErrSystem);
  // Decoding an empty value fails with EOF.
  EXPECT_EQ(stop.err, "failed to decode \"/ha/quorix/members/boot/000000000000001a\" value: EOF");
  // The heartbeat, the configuration and the state come before it in key order.
  EXPECT_EQ(base::Split(partial.str(), "\n").size(), 4u) << partial.str();
  server_->StopHeartbeat("000000000000001a", "7");
}

// /dev/full fails every write with ENOSPC; the writer's name /dev/stdout shows up in the message.
// -i does not hide a failed write, and a dry-run delete fails when it prints.
TEST_F(StoreTest, FailedWriteToStandardOutputIsAFailure) {
  Put("/w", "v");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  cli::FdWriter out(full, "/dev/stdout");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"get", "/w"},
                                               std::vector<std::string>{"get", "-j", "-i", "/w"},
                                               std::vector<std::string>{"del", "-d", "/w"}}) {
    const Outcome o = Run(args, out);
    EXPECT_EQ(o.code, clierror::ErrSystem) << base::Join(args, " ");
    EXPECT_EQ(o.err, "write /dev/stdout: no space left on device");
  }
  ::close(full);
  EXPECT_EQ(Ok({"get", "-V", "/w"}), "v\n");  // the dry run deleted nothing
}

TEST_F(StoreTest, WatchEventsInOrderWithDeletedAndExpiredValues) {
  SyncWriter out;
  // The watch runs on another task until the SIGINT below ends it.
  auto watch = std::async(std::launch::async, [&] { return Run({"watch", "-p", "/w/"}, out); });
  mds::Match m;
  m.op = TQS_MDS_KV_OP_WATCH_RANGE;
  m.key_prefix = "/w/";
  // Changes made before the watch request reaches the server would not be seen.
  ASSERT_TRUE(server_->WaitRequest(m, std::chrono::seconds(10)));
  // The store keeps a key's newest change only: a watch that asks again after two changes of a
  // key sees the second alone. So each change waits until the watch has printed the one before.
  const std::vector<std::function<void()>> changes = {
      [&] { Put("/w/a", "1"); },
      [&] { Put("/w/a", "2"); },
      [&] { Ok({"del", "/w/a"}); },
      [&] { Put("/w/b", "3"); },
      [&] { EXPECT_EQ(server_->ExpireKey("/w/b"), ""); },
  };
  // Stops at the first change whose line does not arrive in time.
  bool seen = true;
  for (size_t i = 0; i < changes.size() && seen; ++i) {
    changes[i]();
    // After change i, the output must hold i + 1 lines.
    seen = out.WaitLines(i + 1);
  }
  // A key outside the prefix must add no line.
  Put("/outside", "x");
  EXPECT_TRUE(seen) << out.str();
  ::kill(::getpid(), SIGINT);  // also after a failure, so that the watch ends
  const Outcome o = watch.get();
  // SIGINT ends the watch with ErrInterrupted and the text "interrupted".
  EXPECT_EQ(o.code, clierror::ErrInterrupted);
  EXPECT_EQ(o.err, "interrupted");
  std::vector<std::string> lines = base::Split(base::TrimSuffix(out.str(), "\n"), "\n");
  ASSERT_EQ(lines.size(), 5u) << out.str();
  // The fake clock's time with milliseconds; the DEL and EXP lines carry the last value the key
  // had.
  const std::string stamp = "Mar  5 04:08:09.000 ";
  const char* const want[] = {"[PUT] key=\"/w/a\" value=\"1\"", "[PUT] key=\"/w/a\" value=\"2\"",
                              "[DEL] key=\"/w/a\" value=\"2\"", "[PUT] key=\"/w/b\" value=\"3\"",
                              "[EXP] key=\"/w/b\" value=\"3\""};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith(stamp + want[i])) << i;
  }
}

// The first event of either key ends the watch; the other key's cancelled watch prints nothing.
TEST_F(StoreTest, OneshotWatchOfSeveralKeys) {
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    server_->ClearLog();
    SyncWriter out;
    // -o ends the watch after the first event.
    std::vector<std::string> args = {"watch", "-o", "/o/1", "/o/2"};
    if (json) args.push_back("-j");
    auto watch = std::async(std::launch::async, [&] { return Run(args, out); });
    mds::Match m;
    m.op = TQS_MDS_KV_OP_WATCH_RANGE;
    m.key_prefix = "/o/1";
    // Both keys' watches must be registered before the put, or the event could be missed.
    ASSERT_TRUE(server_->WaitRequest(m, std::chrono::seconds(10)));
    m.key_prefix = "/o/2";
    ASSERT_TRUE(server_->WaitRequest(m, std::chrono::seconds(10)));
    // Each round puts a different value.
    Put("/o/2", json ? "first" : "second");
    const Outcome o = watch.get();
    EXPECT_EQ(o.code, 0) << o.err;
    if (json) {
      // The whole output parses as one object, so exactly one event was printed.
      const nlohmann::json ev = nlohmann::json::parse(out.str());
      EXPECT_EQ(ev["type"], "KeyPut");
      EXPECT_EQ(ev["key"], "/o/2");
      EXPECT_EQ(ev["value"], "first");
      EXPECT_EQ(ev["timestamp"], "2026-03-05T04:08:09Z");
    } else {
      // The text form carries the generation and a ttl of "0s".
      EXPECT_THAT(out.str(), ::testing::MatchesRegex(
                                 "Mar  5 04:08:09.000 \\[PUT\\] key=\"/o/2\" value=\"second\" generation=[0-9]+ ttl=\"0s\"\n"));
    }
  }
}

TEST_F(StoreTest, FailedWatchEndsWithTheStoreCode) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    server_->ClearLog();
    mds::Match m;
    m.op = TQS_MDS_KV_OP_WATCH_RANGE;
    // The injected error is store error 1, out of memory.
    server_->InjectError(m, 1, 1);  // out of memory ends a watch
    SyncWriter out;
    std::vector<std::string> args = {"watch", "/f"};
    if (json) args.push_back("-j");
    const Outcome o = Run(args, out);
    EXPECT_EQ(o.code, clierror::ErrTqs);
    EXPECT_EQ(o.err, "tqs error 1: out of memory");
    // The text printer prints an [ERR] line while JSON prints nothing; either way the run ends
    // with ErrTqs and the store's text, without the backend prefix.
    EXPECT_EQ(out.str(), json ? "" : "Mar  5 04:08:09.000 [ERR] tqs error 1: out of memory\n");
  }
}

// Only a failed connection is tried again; a failure of a started command is final.
TEST_F(StoreTest, RestartOnlyWhileConnecting) {
  Put("/r", "v");
  server_->ClearLog();
  mds::Match probe;
  probe.op = TQS_MDS_KV_OP_GET;
  // A connection is first checked with a GET of this key; failing that GET makes the runner build
  // a new client and try again.
  probe.key_prefix = "_/cluster/master";
  server_->InjectError(probe, 4, 1);  // a network failure: the client must be made anew
  EXPECT_EQ(Ok({"get", "-V", "/r"}), "v\n");
  EXPECT_TRUE(logs_.WaitForMsg("restarting command after error (tqs error 4: network error)"));
  // Two probes: the one that failed and the one after the restart.
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_GET, "_/cluster/master").size(), 2u);

  server_->ClearLog();
  mds::Match read;
  read.op = TQS_MDS_KV_OP_GET;
  read.key_prefix = "/r";
  // This time the failure hits the read itself, after connecting.
  server_->InjectError(read, 4, 1);
  cli::StringWriter out;
  const Outcome o = Run({"get", "/r"}, out);
  EXPECT_EQ(o.code, clierror::ErrTqs);
  EXPECT_EQ(o.err, "error in the kvstore backend: tqs error 4: network error");
  // One read and one probe: a started command is not restarted.
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_GET, "/r").size(), 1u);
  EXPECT_EQ(Requests(TQS_MDS_KV_OP_GET, "_/cluster/master").size(), 1u);
}

TEST_F(StoreTest, UnreachableStoreEndsWithTheTimeout) {
  server_->Stop();
  server_.reset();
  // The runner's clock is the fake one, so the connection timeout fires when the test advances it.
  opts_.Runner.Clock = &clock_;
  cli::StringWriter out;
  // Execute is called directly so that the timeout is 90 s instead of the fixture's 10 s.
  auto run = std::async(std::launch::async, [&] { return Execute(opts_, {"get", "--kvstore-timeout", "90", "/k"}, out); });
  // Advancing before the runner has set its timer would pass the time unnoticed.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(90 * base::Second);
  const Outcome o = run.get();
  EXPECT_EQ(o.code, clierror::ErrInterrupted);
  // 90 s is written as 1m30s.
  EXPECT_EQ(o.err, "1m30s timeout elapsed while trying to connect to master MDS");
}

}  // namespace
}  // namespace quorix::commandline::kvtool
