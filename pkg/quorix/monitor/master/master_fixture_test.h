// Test helpers for the master loop: an in-memory client that records every multi-key write (and
// every plain write of the state) as one write, a journal that orders the scripts and the writes,
// journaling recorder scripts, and a fixture that runs the loop on a fake clock with the heartbeat
// watcher, the scripts directory and the configuration the test controls.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <prometheus/registry.h>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/base/strings.h"
#include "pkg/base/temp_dir.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/config/global/fake_monitor.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/quorix/monitor/runtime/testing.h"

namespace quorix::monitor::master::testing {

using namespace runtime::testing;  // NOLINT
using base::testing::TempDir;

inline constexpr char kMaster[] = "00000000000000a1";  // this node: the master
inline constexpr char kNodeB[] = "00000000000000b2";
inline constexpr char kNodeC[] = "00000000000000c3";
inline constexpr char kPRCaps[] = "basic,gc:rsp,ob:nsag,pr,ob:nst";

// One write of the master: a multi-key write, or a plain write of the state (a lockout change).
struct recordedWrite {
  bool multi = true;
  std::vector<keyvalue::KeyValue> items;

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& kv : items) out.push_back(kv.Key);
    return out;
  }
};

// The master's client: multi-key writes are applied as the in-memory store applies them (whole
// or not at all, under the items' conditions) and recorded as one write once stored, as is every
// plain write of the state. A batch is measured by the bytes of its keys and values; one above
// batchLimit (when set) fails as it does with the storage backend, without anything stored.
//
// Two ways of a store that does not answer: a request for which `hang` says so waits for the end
// of its context and fails with the context's error (nothing is done); a batch for which `giveUp`
// says so does the same, and the store carries it out later, exactly as it was sent, when the
// test calls applyLate.
class masterClient : public kvclient::testing::FaultClient, public keyvalue::MultipleOps {
 public:
  masterClient() { inner().SetNode(kMaster, kNodeAddress); }
  keyvalue::config::Backend Config() override { return keyvalue::config::NewFendrakeKVBackend(kCluster); }

  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                                                  const keyvalue::Options&) override {
    if (!MeasureBatch(kvs).Fits()) return base::Fail(base::NewError("kv: max message size exceeded"));
    if (onPutMultiple) {
      if (base::Error e = onPutMultiple(kvs)) return base::Fail(e);
    }
    if (giveUp && giveUp(kvs)) {
      hanging.TrySend("put multiple " + kvs.front().Key);
      ctx.Done().Wait();
      {
        base::MutexLock lk(mu_);
        late_.push_back(kvs);
      }
      givenUp.TrySend(kvs);
      return base::Fail(ctx.Err());
    }
    if (base::Error e = wait(ctx, "put multiple", kvs.empty() ? "" : kvs.front().Key)) return base::Fail(e);
    base::Result<std::vector<uint64_t>> written = inner().PutMultiple(ctx, kvs);
    if (written) record(recordedWrite{true, kvs});
    return written;
  }
  base::Error DeleteMultiple(const base::Context&, const std::vector<keyvalue::KeyValue>&,
                             const keyvalue::Options&) override {
    return base::NewError("not used");
  }
  keyvalue::BatchSize MeasureBatch(const std::vector<keyvalue::KeyValue>& kvs) override {
    keyvalue::BatchSize b{0, batchLimit};
    for (const auto& kv : kvs) b.Size += kv.Key.size() + kv.Value.size();
    return b;
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override {
    if (base::Error e = wait(ctx, "put", key)) return e;
    base::Error e = FaultClient::Put(ctx, key, value, opts);
    if (!e && key == kvclient::StateKey) {
      record(recordedWrite{false, {keyvalue::KeyValue{0, std::string(key), std::string(value), {}, {}}}});
    }
    return e;
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override {
    if (base::Error e = wait(ctx, "get", key)) return base::Fail(e);
    return FaultClient::Get(ctx, key, opts);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override {
    if (base::Error e = wait(ctx, "delete", key)) return e;
    return FaultClient::Delete(ctx, key, opts);
  }

  // Carries out the batches given up so far, as they were sent; their outcomes in order.
  std::vector<base::Error> applyLate() {
    std::vector<std::vector<keyvalue::KeyValue>> late;
    {
      base::MutexLock lk(mu_);
      late.swap(late_);
    }
    std::vector<base::Error> out;
    for (const auto& kvs : late) {
      base::Result<std::vector<uint64_t>> written = inner().PutMultiple(base::Context::Background(), kvs);
      out.push_back(written ? base::Error() : written.error());
      if (written) record(recordedWrite{true, kvs});
    }
    return out;
  }

  // Fails a multi-key write (nothing of it is stored) when it returns an error.
  std::function<base::Error(const std::vector<keyvalue::KeyValue>&)> onPutMultiple;
  // The requests ("get", "put", "delete", "put multiple" and the first key) left without answer.
  std::function<bool(std::string_view op, std::string_view key)> hang;
  // The batches that the store carries out only once the test calls applyLate.
  std::function<bool(const std::vector<keyvalue::KeyValue>&)> giveUp;
  // The requests that hang, and the batches given up, once their callers wait.
  base::Chan<std::string> hanging{64};
  base::Chan<std::vector<keyvalue::KeyValue>> givenUp{64};
  // The largest batch in bytes; 0: no limit. Set before the client is in use.
  uint64_t batchLimit = 0;
  // Called with every recorded write, in the writing task.
  std::function<void(const recordedWrite&)> onWrite;
  base::Chan<recordedWrite> writes{1024};

 private:
  base::Error wait(const base::Context& ctx, std::string_view op, std::string_view key) {
    if (!hang || !hang(op, key)) return {};
    hanging.TrySend(std::string(op) + " " + std::string(key));
    ctx.Done().Wait();
    return ctx.Err();
  }
  void record(const recordedWrite& w) {
    if (onWrite) onWrite(w);
    writes.TrySend(w);
  }

  base::Mutex mu_;
  std::vector<std::vector<keyvalue::KeyValue>> late_ GUARDED_BY(mu_);
};

inline std::string heartbeatKey(const std::string& node, const std::string& clientId) {
  return std::string(kvclient::HeartbeatPrefix) + "/" + node + "/" + clientId + "/heartbeat";
}

inline proto::ClusterNode node(const std::string& address, const std::string& caps,
                               std::vector<std::string> resources = {}) {
  proto::Annotations ann;
  if (!caps.empty()) ann[proto::AnnotationNodeCapabilities] = caps;
  proto::Resources res;
  for (const std::string& id : resources) res[id] = proto::ClusterResource{0, "/p/" + id, std::nullopt};
  return proto::NewClusterNode(address, std::move(ann), std::move(res));
}

template <class T>
T decode(const keyvalue::KeyValue& kv) {
  T out;
  EXPECT_TRUE(kvclient::Unmarshal(kv.Value, out).ok()) << kv.Key;
  return out;
}

// The item of the write under the key, or null.
inline const keyvalue::KeyValue* item(const recordedWrite& w, const std::string& key) {
  for (const auto& kv : w.items) {
    if (kv.Key == key) return &kv;
  }
  return nullptr;
}

// The items of the write in one node's inbox.
inline std::vector<proto::InboxMessage> inboxOf(const recordedWrite& w, const std::string& node) {
  std::vector<proto::InboxMessage> out;
  const std::string prefix = kvclient::KeyGen{node}.InboxKey() + "/";
  for (const auto& kv : w.items) {
    if (kv.Key.starts_with(prefix)) out.push_back(decode<proto::InboxMessage>(kv));
  }
  return out;
}

// The kinds of the write's items in order: "state", "outbox", "inbox/<node>".
inline std::vector<std::string> shape(const recordedWrite& w) {
  std::vector<std::string> out;
  for (const auto& kv : w.items) {
    if (kv.Key == kvclient::StateKey) {
      out.push_back("state");
    } else if (kv.Key.starts_with(std::string(kvclient::OutboxPrefix) + "/")) {
      out.push_back(kv.Value.empty() ? "outbox emptied" : "outbox");
    } else if (kv.Key.starts_with(std::string(kvclient::InboxPrefix) + "/")) {
      std::string rest = kv.Key.substr(std::string(kvclient::InboxPrefix).size() + 1);
      out.push_back("inbox/" + rest.substr(0, rest.find('/')));
    } else {
      out.push_back(kv.Key);
    }
  }
  return out;
}

// The value of a gauge of the process-wide metrics with this label (an empty name: the series
// without labels), or -1 when it has none.
inline double gauge(const std::string& family, const std::string& label, const std::string& value) {
  for (const auto& f : instrumentation::Registry()->Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      if (label.empty() && m.label.empty()) return m.gauge.value;
      for (const auto& l : m.label) {
        if (l.name == label && l.value == value) return m.gauge.value;
      }
    }
  }
  return -1;
}

// The fixture: a master on this node (kMaster) over the recording client, a fake clock for the
// crash processor, a configuration monitor with the defaults, scripts from a temporary directory
// and a journal file in which the scripts and the client's writes note themselves in order.
class MasterFixture : public ::testing::Test {
 protected:
  MasterFixture() : client(std::make_shared<masterClient>()), runner(tmp / "scripts") {
    std::filesystem::create_directories(tmp / "scripts");
    std::filesystem::create_directories(rec);
    client->onWrite = [this](const recordedWrite& w) {
      std::vector<std::string> s = shape(w);
      note("write " + base::Join(s, ","));
    };
  }
  ~MasterFixture() override {
    if (hb) hb->Close();
  }

  // Appends a line to the journal.
  void note(const std::string& line) {
    base::MutexLock lk(journalMu_);
    std::ofstream(journal, std::ios::app) << line << "\n";
  }
  std::vector<std::string> journalLines() {
    base::MutexLock lk(journalMu_);
    return base::Split(std::string(base::TrimSuffix(readFile(journal), "\n")), "\n");
  }

  // A script that notes its name in the journal, records its environment in rec/<name>.<random>
  // and ends with the status.
  void script(const std::string& name, int status = 0, const std::string& more = "") {
    writeScript(tmp / ("scripts/" + name),
                "#!/bin/sh\necho " + name + " >> " + journal + "\nenv | grep -v '^PWD=' | sort > \"$(mktemp " + rec +
                    "/" + name + ".XXXXXX)\"\n" + more + "exit " + std::to_string(status) + "\n");
  }
  // The "schedule" script that prints the lines.
  void schedule(const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& l : lines) body += "echo '" + l + "'\n";
    script("schedule", 0, body);
  }
  // The recorded environments of a script, each without the newline at its end.
  std::vector<std::string> envs(const std::string& name) { return records(rec, name); }

  void store(const proto::ClusterState& s) {
    ASSERT_TRUE(kvclient::cluster::StoreState(bg, client->inner(), s).ok());
  }
  proto::ClusterState stored() {
    auto s = kvclient::cluster::LoadState(bg, client->inner());
    EXPECT_TRUE(s.has_value());
    return s ? *s : proto::ClusterState();
  }
  // The usual cluster: the master and B with the "pr" capability and C without it, each with a
  // live heartbeat (clients 1, 2, 3), as a master saw them; B holds the resources.
  proto::ClusterState cluster(std::vector<std::string> bResources = {}) {
    proto::ClusterState s = proto::NewClusterState();
    s.Nodes[kMaster] = node("10.0.0.1", kPRCaps);
    s.Nodes[kNodeB] = node("10.0.0.2", kPRCaps, std::move(bResources));
    s.Nodes[kNodeC] = node("10.0.0.3", "basic");
    s.Nodes[kMaster].ClientIds = {"1"};
    s.Nodes[kNodeB].ClientIds = {"2"};
    s.Nodes[kNodeC].ClientIds = {"3"};
    s.UpdateCapabilities();
    return s;
  }
  void beatAll() {
    beat(kMaster, "1");
    beat(kNodeB, "2");
    beat(kNodeC, "3");
  }

  void beat(const std::string& n, const std::string& clientId) {
    ASSERT_TRUE(client->inner().Put(bg, heartbeatKey(n, clientId), "alive").ok());
  }
  void lose(const std::string& n, const std::string& clientId) { client->inner().Expire(heartbeatKey(n, clientId)); }

  // Starts watching the heartbeats (without events for the keys already there).
  void watchHeartbeats() {
    hb = heartbeat::NewWatcher(bg, client);
    hb->WithoutInitialEvents();
    ASSERT_TRUE(hb->WatchAll().ok());
  }
  // The node's heartbeat key goes while the heartbeats are watched: it expires, or (`deleted`) it
  // is deleted. Returns once the watcher has seen it.
  void goneWhileWatched(const std::string& n, const std::string& clientId, bool deleted) {
    watchHeartbeats();
    if (deleted) {
      ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(n, clientId)).ok());
    } else {
      lose(n, clientId);
    }
    ASSERT_TRUE(waitForCount("heartbeat key event", 1));
  }
  std::unique_ptr<MasterLoop> newLoop() {
    if (!hb) watchHeartbeats();
    return NewMasterLoop(client, hb, runner, clock, conf);
  }
  // A loop that is not started, over the stored state.
  std::unique_ptr<MasterLoop> loaded() {
    auto l = newLoop();
    EXPECT_TRUE(l->state().Load(bg).ok());
    return l;
  }
  std::unique_ptr<MasterLoop> start() {
    auto l = newLoop();
    base::Error err = l->Start(bg);
    EXPECT_TRUE(err.ok()) << err.text();
    return l;
  }

  // Waits until n records with the message were logged.
  bool waitForCount(const std::string& msg, size_t n) {
    return logs.WaitFor(
        [&](const std::vector<nlohmann::json>& rs) {
          size_t k = 0;
          for (const auto& r : rs) k += r.value("msg", "") == msg;
          return k >= n;
        },
        30 * base::Second);
  }
  // Lets the grace period pass once the crash processor has taken n nodes in total.
  void graceAfterAdds(size_t n) {
    ASSERT_TRUE(waitForCount("add node", n));
    clock.Advance(CrashProcessor::kGracePeriod);
  }
  // Returns once the main task has finished what it was doing: a configuration change (to the
  // soft lockout period it has already) goes through the main task to the crash processor.
  void barrier() {
    size_t n = 0;
    for (const auto& r : logs.Records()) n += r.value("msg", "") == "set soft lockout period";
    conf.Set(config::global::ParamSoftLockoutPeriod, config::global::DefaultSoftLockoutPeriod);
    ASSERT_TRUE(waitForCount("set soft lockout period", n + 1));
  }
  recordedWrite nextWrite() {
    auto w = RecvWithin(client->writes, 30 * base::Second);
    EXPECT_TRUE(w.has_value()) << "no write";
    return w ? *w : recordedWrite{};
  }
  // The next multi-key write; plain writes of the state before it (what the master stores of the
  // storage clients it saw, whose moment may vary) are passed over.
  recordedWrite nextMultiWrite() {
    for (;;) {
      recordedWrite w = nextWrite();
      if (w.multi || w.items.empty()) return w;
    }
  }
  bool noWriteYet() { return !client->writes.TryRecv().has_value(); }
  // The next write takes node b for crashed with the storage client: the crash broadcast to both
  // inboxes and b "pending" with that client; then "revoke" of that client fails (the fixture's
  // script), and the crash handling is tried again later.
  void expectBPendingAndItsRevokeFailed(const std::string& client) {
    recordedWrite w = nextMultiWrite();
    ASSERT_THAT(shape(w), ::testing::ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
    const proto::ClusterState after = decode<proto::ClusterState>(w.items[2]);
    EXPECT_EQ(after.Nodes.at(kNodeB).Status, "pending");
    EXPECT_EQ(after.Nodes.at(kNodeB).PendingClientId, client);
    ASSERT_TRUE(waitForCount("crash handling of node failed, trying again later", 1));
    EXPECT_THAT(envs("revoke"), ::testing::ElementsAre("CLIENT_ID=" + client + "\nCLUSTER_NAME=alpha\nX_QUORIX_CALLER=1\n"));
  }
  base::Error nextError(MasterLoop& l) {
    auto e = RecvWithin(l.Error(), 30 * base::Second);
    EXPECT_TRUE(e.has_value()) << "no error";
    return e ? *e : base::Error();
  }

  const base::Context bg = base::Context::Background();
  logging::CaptureLogs logs;
  TempDir tmp;
  const std::string rec = tmp / "rec";
  const std::string journal = tmp / "journal";
  std::shared_ptr<masterClient> client;
  scripting::DirRunner runner;
  base::FakeClock clock;
  config::global::testing::FakeMonitor conf;
  std::shared_ptr<heartbeat::Watcher> hb;

 private:
  base::Mutex journalMu_;  // serialises the journal file's writes and reads
};

}  // namespace quorix::monitor::master::testing
