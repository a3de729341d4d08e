// The fixture of the command tests: runs the tool (tool::Main) with the version 1 tree against one
// in-memory store, a local configuration file and a scripts directory of a temporary directory,
// a fake clock for the waits, and writers that collect standard output, standard error and the
// log lines apart.
#pragma once

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorix/entry.h"
#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/temp_dir.h"
#include "pkg/cli/writer.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/testing/testing.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::compat::testing {

using commandline::testing::FakeMaster;
using commandline::testing::kClusterName;
using commandline::testing::kNodeId;
using commandline::testing::kNodeAddress;

inline constexpr char kOther[] = "0000000000000002";
inline constexpr char kOtherAddress[] = "10.0.0.2";
inline constexpr char kRejected[] = "request was rejected by the master instance of quorix";

// Collects what several tasks write.
class SyncWriter : public cli::Writer {
 public:
  base::Error Write(std::string_view s) override {
    base::MutexLock lk(mu_);
    buf_.append(s);
    return {};
  }
  std::string str() const {
    base::MutexLock lk(mu_);
    return buf_;
  }
  void clear() {
    base::MutexLock lk(mu_);
    buf_.clear();
  }

 private:
  mutable base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

// Log lines, apart from the command's own texts.
class LogSink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    base::MutexLock lk(mu_);
    buf_.append(line);
  }
  std::string str() const {
    base::MutexLock lk(mu_);
    return buf_;
  }

 private:
  mutable base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "code " << o.code << ", out: " << ::testing::PrintToString(o.out)
            << ", err: " << ::testing::PrintToString(o.err);
}

struct ToolFixture : ::testing::Test {
  base::testing::TempDir dir;
  commandline::testing::Store store;
  base::FakeClock clock;
  std::shared_ptr<LogSink> logs = std::make_shared<LogSink>();
  std::string configPath = dir.path() + "/quorix.json";
  std::string scriptsDir = dir.path() + "/scripts";

  ToolFixture() {
    dir.Write("quorix.json", R"({"backend":{"fendrake_kv":{"cluster_name":"c1"}}})");
    std::filesystem::create_directory(scriptsDir);
  }
  ~ToolFixture() override {
    logging::Logger& l = logging::Logger::Get();
    l.ClearHooks();
    l.SetLevel(logging::Level::Info);
    l.SetOutput(std::make_shared<logging::FdSink>(2));
  }

  // Runs the tool with the arguments to its end.
  Outcome Run(const std::vector<std::string>& args) {
    SyncWriter out, err;
    tool::Options o;
    o.getenv = [](const std::string&) { return std::optional<std::string>(); };
    o.out = &out;
    o.err = &err;
    o.log.SyslogPath = dir.path() + "/no-syslog";
    o.log.Stderr = logs;
    o.runner.ConfigPath = configPath;
    o.runner.NewClient = store.Factory();
    o.runner.Clock = &clock;
    o.scriptsDir = scriptsDir;
    Outcome r;
    r.code = tool::Main(args, o);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // Runs the tool on a task of its own.
  std::future<Outcome> Start(std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args = std::move(args)] { return Run(args); });
  }

  // A cluster with the capabilities, the local node ("ok", kNodeAddress) and kOther ("ok",
  // kOtherAddress), each with those capabilities as its only annotation (so that the master's
  // recomputation of the cluster's capabilities keeps them).
  static proto::ClusterState Cluster(proto::Capabilities caps = proto::CurrentCapabilities()) {
    proto::ClusterState s = proto::NewClusterState();
    const proto::Annotations annotations{{proto::AnnotationNodeCapabilities, caps.ToString()}};
    s.Capabilities = std::move(caps);
    s.Nodes[kNodeId] = proto::NewClusterNode(kNodeAddress, annotations, {});
    s.Nodes[kOther] = proto::NewClusterNode(kOtherAddress, annotations, {});
    return s;
  }
  // Runs the tool while the master ignores the request, until its wait for the master times out
  // after `seconds`.
  Outcome RunToTimeout(std::vector<std::string> args, int seconds = 30) {
    FakeMaster master(store, FakeMaster::Mode::Ignore);
    std::future<Outcome> done = Start(std::move(args));
    EXPECT_TRUE(master.WaitForRequests(1));
    EXPECT_TRUE(clock.WaitForTimers(1));
    clock.Advance(base::Duration(seconds * base::Second.count() - 1));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.Advance(base::Nanosecond);
    return done.get();
  }
  static std::string TimeoutLine(int seconds = 30) {
    return "Error: " + std::to_string(seconds) +
           "s timeout elapsed while waiting for a response from the quorix master instance\n";
  }

  // The requests waiting in the outboxes, in the order of their keys.
  std::vector<proto::OutboxMessage> Outbox() {
    std::vector<proto::OutboxMessage> msgs;
    for (const std::string& key : store.OutboxKeys()) {
      base::Result<keyvalue::RangeResult> r = store.fake->Get(base::Context(), key);
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(r->Kvs.at(0).Value, m));
      msgs.push_back(std::move(m));
    }
    return msgs;
  }
  // The JSON text of the only request the master saw.
  static std::string OnlyRequest(const FakeMaster& master) {
    const std::vector<FakeMaster::Request> reqs = master.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? "" : proto::ToJSON(reqs[0].Msg);
  }
  std::string ReadFile(const std::string& path) {
    base::Result<std::string> r = base::ReadFile(path);
    return r ? *r : "<" + r.error().text() + ">";
  }
  // A script of the scripts directory.
  void Script(const std::string& name, const std::string& body) {
    dir.WriteExecutable("scripts/" + name, "#!/bin/sh\n" + body);
  }
};

// "Error: <text>\n": how the tool reports a failure without usage.
inline std::string ErrorLine(const std::string& text) { return "Error: " + text + "\n"; }

}  // namespace quorix::compat::testing
