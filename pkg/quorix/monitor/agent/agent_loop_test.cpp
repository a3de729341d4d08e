#include "pkg/quorix/monitor/agent/agent_loop.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "pkg/base/mutex.h"
#include "pkg/base/refuse_threads.h"
#include "pkg/base/select.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/logging/capture.h"
#include "pkg/loop/guard.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/agent/agent_fixture_test.h"
#include "pkg/quorix/monitor/agent/agent_requests.h"
#include "pkg/quorix/monitor/crash-orders/report_request.h"
#include "pkg/quorix/monitor/runtime/processors.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::monitor::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using crash_orders::commonGroups;
using crash_orders::masterActions;

const std::string kInbox = std::string(kvclient::InboxPrefix) + "/" + kNodeId + "/";
const std::string kOutbox = std::string(kvclient::OutboxPrefix) + "/" + kNodeId + "/";

proto::InboxMessage message(const std::function<void(proto::InboxMessage&)>& fill) {
  return proto::NewInboxMessage(proto::CurrentCapabilities()).Fill(fill);
}

proto::InboxMessage executeMsg(std::string name, std::vector<std::string> env) {
  return message([&](proto::InboxMessage& m) {
    m.Type = proto::InboxMsgExecuteRequest;
    m.Data.ExecuteRequest = proto::ExecuteRequest{name, env};
  });
}

proto::InboxMessage rebootMsg(std::vector<std::string> env, std::optional<proto::ProblemReportRequest> pr = {}) {
  return message([&](proto::InboxMessage& m) {
    m.Type = proto::InboxMsgRebootRequest;
    m.Data.RebootRequest = proto::RebootRequest{proto::ExecuteRequest{"reboot", env}, pr};
  });
}

proto::InboxMessage relocateMsg(std::string source, proto::Resources resources) {
  return message([&](proto::InboxMessage& m) {
    m.Type = proto::InboxMsgRelocateRequest;
    m.Data.RelocateRequest = proto::RelocateRequest{source, resources};
  });
}

proto::InboxMessage reportMsg(proto::ProblemReportRequest req) {
  return message([&](proto::InboxMessage& m) {
    m.Type = proto::InboxMsgProblemReportRequest;
    m.Data.ProblemReportRequest = req;
  });
}

proto::ClusterResource resource(std::string path, bool broken = false) {
  proto::ClusterResource r;
  r.Path = std::move(path);
  if (broken) r.SetBroken("unregister failed");
  return r;
}

const std::vector<std::string> kRebootEnv = {"CLUSTER_NAME=alpha", "NODE_ADDRESS=10.0.0.1"};

// One node: its client, boot marker, configuration, scripts and report store, all the test's.
class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {storeDir, rec, scripts, clusterWide}) std::filesystem::create_directories(d);
    writeScript(clusterWide + "/10-notify", recorder(rec, "cwnotify", 1));  // fails: ignored
    writeScript(clusterWide + "/notify", recorder(rec, "cwnotify"));
    writeScript(scripts + "/notify", recorder(rec, "notice"));
    writeScript(scripts + "/relocate", "#!/bin/sh\nmkdir " + rec + "/running 2>/dev/null || touch " + rec +
                                           "/overlap\n" + "env | grep -v '^PWD=' | sort > \"$(mktemp " + rec +
                                           "/relocate.XXXXXX)\"\n" + "rmdir " + rec +
                                           "/running\ncase \"$RESOURCE\" in fail*) echo no >&2; exit 1;; esac\n");
  }

  std::vector<AgentLoopOp> options() {
    return {WithRuntimeBootTimestamp(rbt), WithScripts(runner), WithConfigMonitor(mon),
            WithProblemReportStorePath(storeDir)};
  }

  std::unique_ptr<AgentLoop> start() {
    auto l = NewAgentLoop(client, options());
    base::Error err = l->Start(base::Context::Background());
    EXPECT_FALSE(err) << err.text();
    return l;
  }

  // Puts the message into this node's inbox. A relocate request comes with what the master writes
  // together with it: this node registered, the request's resources on their way to it.
  std::string put(const proto::InboxMessage& msg) {
    if (msg.Type == proto::InboxMsgRelocateRequest) {
      const proto::RelocateRequest& req = *msg.Data.RelocateRequest;
      auto st = kvclient::cluster::LoadState(base::Context::Background(), client->inner());
      EXPECT_TRUE(st);
      st->Nodes.try_emplace(kNodeId, proto::NewClusterNode(kNodeAddress, {}, {}));
      for (const auto& [id, res] : req.Resources) st->Transition[kNodeId][req.SourceNodeId][id] = res;
      EXPECT_FALSE(kvclient::cluster::StoreState(base::Context::Background(), client->inner(), *st));
    }
    auto item = kvclient::mailbox::PrepareInboxMessage(msg, kNodeId);
    EXPECT_TRUE(item);
    EXPECT_FALSE(client->Put(base::Context::Background(), item->Key, item->Value));
    return item->Key;
  }

  // Records this node's boot.
  void boot() { EXPECT_FALSE(kvclient::boot::PutTimestamp(base::Context::Background(), *client, "1")); }

  // The next error that the loop reports to its guard.
  static base::Error nextError(AgentLoop& l) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
    auto got = l.Error().Receive(ctx);
    cancel();
    EXPECT_TRUE(got.ok()) << "no error reported";
    return got.ok() ? *got.value : base::NewError("none");
  }

  std::vector<std::string> keys(const std::string& prefix) {
    std::vector<std::string> out;
    auto r = client->Get(base::Context::Background(), prefix, {keyvalue::WithPrefix()});
    if (r) {
      for (const auto& kv : r->Kvs) out.push_back(kv.Key);
    }
    return out;
  }

  std::vector<proto::OutboxMessage> replies() {
    std::vector<proto::OutboxMessage> out;
    auto r = client->Get(base::Context::Background(), kOutbox, {keyvalue::WithPrefix()});
    if (r) {
      for (const auto& kv : r->Kvs) {
        proto::OutboxMessage m;
        EXPECT_FALSE(kvclient::Unmarshal(kv.Value, m));
        out.push_back(m);
      }
    }
    return out;
  }

  TempDir tmp;
  scopedTmpdir tmpdir{tmp.path()};
  const std::string storeDir = tmp / "store";
  const std::string rec = tmp / "rec";
  const std::string scripts = tmp / "scripts";
  const std::string clusterWide = scripts + "/cluster-wide";
  std::shared_ptr<testClient> client = std::make_shared<sendingClient>();
  std::shared_ptr<fakeRbt> rbt = std::make_shared<fakeRbt>(true);
  std::shared_ptr<FakeMonitor> mon = newMonitor();
  std::shared_ptr<scripting::DirRunner> runner = std::make_shared<scripting::DirRunner>(scripts);
};

TEST_F(AgentLoopTest, NotifyRunsTheClusterWideScriptsWithTheMastersEnvironmentOnly) {
  logging::CaptureLogs logs;
  const std::vector<std::string> env = {"EVENT_ID=e1",          "EVENT=NODE_JOIN",      "SRC_NODE_ID=00000000000000b2",
                                        "SRC_NODE_IP=10.0.0.2", "LD_PRELOAD=/tmp/x.so", "PATH=/tmp"};
  std::string before = put(executeMsg("notify", env));
  auto l = start();
  std::string after = put(executeMsg("notify", env));
  EXPECT_TRUE(waitGone(*client, before));
  EXPECT_TRUE(waitGone(*client, after));
  l->Stop();

  const std::string expected =
      "EVENT=NODE_JOIN\nEVENT_ID=e1\nSRC_NODE_ID=00000000000000b2\nSRC_NODE_IP=10.0.0.2\nX_QUORIX_CALLER=1\n";
  EXPECT_THAT(records(rec, "cwnotify"), ElementsAre(expected, expected, expected, expected));
  auto dropped = withMsg(logs.Records(), "ignore environment entries that are not allowed");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]["names"], nlohmann::json::array({"LD_PRELOAD", "PATH"}));
  EXPECT_EQ(dropped[0]["script_name"], "notify");
  EXPECT_EQ(withMsg(logs.Records(), "receive inbox message").size(), 1u);
}

// Messages that are only logged, then deleted; none of them runs a script.
TEST_F(AgentLoopTest, RefusedMessagesAreLoggedAndDeleted) {
  proto::ProblemReportRequest emptyContent;
  emptyContent.Actions = {masterActions(kCluster)[0], proto::PRAction{".report/x", ""}};
  struct Case {
    proto::InboxMessage msg;
    std::string logMsg, level, error;
  };
  Case cases[] = {
      {executeMsg("cleanup", {}), "unknown script name", "error", ""},
      {message([](proto::InboxMessage& m) {
         m.Capabilities = proto::Capabilities{"basic", "teleport"};
         m.Type = proto::InboxMsgExecuteRequest;
         m.Data.ExecuteRequest = proto::ExecuteRequest{"notify", {}};
       }),
       "failed to validate inbox message, delete it", "warning", "message has unsupported capabilities"},
      {message([](proto::InboxMessage& m) {
         m.Type = proto::InboxMsgRebootRequest;
         m.Data.RebootRequest = proto::RebootRequest{};
       }),
       "failed to validate inbox message, delete it", "warning", "malformed \"reboot_request\" message"},
      {relocateMsg("", {{"r1", resource("/p1")}}), "failed to validate inbox message, delete it", "warning",
       "required fields are empty"},
      {relocateMsg("00000000000000b2", {}), "failed to validate inbox message, delete it", "warning",
       "required fields are empty"},
      {reportMsg(emptyContent), "failed to validate inbox message, delete it", "warning", "action content is empty"},
  };
  logging::CaptureLogs logs;
  auto l = start();
  std::vector<std::string> keys;
  for (const Case& c : cases) keys.push_back(put(c.msg));
  for (const std::string& k : keys) EXPECT_TRUE(waitGone(*client, k)) << k;
  l->Stop();

  auto all = logs.Records();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string id = keys[i].substr(kInbox.size());
    bool found = false;
    for (const auto& r : withMsg(all, c.logMsg)) {
      bool forThis =
          c.logMsg == "unknown script name" ? r.value("script_name", "") == "cleanup" : r["event"]["Id"] == id;
      if (!forThis) continue;
      found = true;
      EXPECT_EQ(r["level"], c.level);
      if (!c.error.empty()) {
        EXPECT_EQ(r["error"], c.error);
      }
    }
    EXPECT_TRUE(found) << c.logMsg << " " << c.error;
  }
  EXPECT_THAT(listDir(rec), IsEmpty());
  EXPECT_THAT(listDir(storeDir), IsEmpty());
}

// The staleness check of a reboot request against the boot marker and this node's boot record.
TEST_F(AgentLoopTest, RebootSkipCheck) {
  boot();
  auto stamp = kvclient::boot::GetTimestamp(base::Context::Background(), *client);
  ASSERT_TRUE(stamp && stamp->has_value());
  const uint64_t g = (*stamp)->Generation;
  const base::Error markerErr = base::NewError("stat /var/run/quorix/boot: permission denied");
  const base::Error readErr = base::NewError("store unavailable");

  auto noRecord = std::make_shared<testClient>();
  auto failingRead = std::make_shared<testClient>();
  failingRead->onGet = failFor(kvclient::BootPrefix, 1, readErr);
  auto undecodable = std::make_shared<testClient>();
  ASSERT_FALSE(undecodable->Put(base::Context::Background(), kvclient::KeyGen{kNodeId}.BootKey(), "not encoded"));
  struct Case {
    std::string name;
    std::shared_ptr<runtime::RuntimeBootTimestamp> rbt;
    std::shared_ptr<testClient> client;
    uint64_t gen;
    bool skip;
    base::Error err;
    std::string log;
  };
  Case cases[] = {
      {"no marker",
       std::make_shared<fakeRbt>(false),
       client,
       g + 5,
       true,
       {},
       "ignoring node reboot request since runtime boot timestamp file doesn't exist"},
      {"marker unreadable", std::make_shared<fakeRbt>(false, markerErr), client, g + 5, true, markerErr,
       markerErr.text()},
      {"no record",
       rbt,
       noRecord,
       g + 5,
       true,
       {},
       "ignoring node reboot request since boot timestamp key doesn't exist"},
      {"record unreadable", rbt, failingRead, g + 5, true, readErr, readErr.text()},
      {"record does not decode", rbt, undecodable, g + 5, true, {},
       "ignoring node reboot request since boot timestamp key cannot be decoded"},
      {"older",
       rbt,
       client,
       g - 1,
       true,
       {},
       "ignoring node reboot request since it was created before the node had been booted up"},
      {"same", rbt, client, g, false, {}, ""},
      {"newer", rbt, client, g + 1, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::CaptureLogs logs;
    auto r = newReboot(
        base::Context::Background(), [] {}, {}, c.gen, c.rbt, logging::Entry(), c.client);
    auto [skip, err] = r->skip(base::Context::Background(), c.gen);
    EXPECT_EQ(skip, c.skip);
    EXPECT_TRUE(c.err ? err.Is(c.err) : !err) << err.text();
    auto records = logs.Records();
    if (c.log.empty()) {
      EXPECT_THAT(records, IsEmpty());
      continue;
    }
    if (c.name == "record does not decode") {
      // The boot package's own record of the value, then the skip's, which names the key.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0]["msg"], "failed to unmarshal boot timestamp");
      EXPECT_EQ(records[1]["key"], kvclient::KeyGen{kNodeId}.BootKey());
      EXPECT_EQ(records[1]["error"], "zlib: invalid header");
      EXPECT_EQ(records[1]["level"], "error");
      records.erase(records.begin());
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], c.log);
    if (c.name == "older") {
      EXPECT_EQ(records[0]["request_generation"], g - 1);
      EXPECT_EQ(records[0]["node_boot_generation"], g);
    }
  }
}

// A reboot that is carried out leaves the loop as the reboot signal and stays in the inbox; after
// the boot the same message is stale: it is deleted and only its problem report is collected.
TEST_F(AgentLoopTest, RebootIsCarriedOutThenCollectedAfterTheBoot) {
  boot();
  proto::ProblemReportRequest pr;
  pr.Annotations = {{"crashed_node_id", {base::json::EncodeString(kNodeId)}}};
  std::vector<std::string> env = kRebootEnv;
  env.push_back("BASH_ENV=/tmp/evil");
  std::string key = put(rebootMsg(env, pr));

  auto l = start();
  base::Error err = nextError(*l);
  const auto* signal = err.As<runtime::RebootRequest>();
  ASSERT_NE(signal, nullptr) << err.text();
  EXPECT_EQ(err.text(), "node reboot is requested");
  EXPECT_EQ(signal->Environment, kRebootEnv);
  EXPECT_TRUE(runtime::FatalKVErrorFilter(err));
  l->Stop();
  EXPECT_TRUE(exists(*client, key));
  EXPECT_THAT(listDir(storeDir), IsEmpty());  // nothing collected before the reboot

  boot();  // the node came back
  logging::CaptureLogs logs;
  l = start();
  EXPECT_TRUE(waitGone(*client, key));
  l->Stop();
  EXPECT_EQ(
      withMsg(logs.Records(), "ignoring node reboot request since it was created before the node had been booted up")
          .size(),
      1u);
  std::vector<std::string> kept = listDir(storeDir, "report-");
  ASSERT_EQ(kept.size(), 1u);
  auto entries = readArchive(readFile(storeDir + "/" + kept[0]));
  ASSERT_THAT(entryNames(entries), ElementsAre(".report/metadata.json"));
  EXPECT_EQ(entries[0].second, "{\"crashed_node_id\":\"" + std::string(kNodeId) + "\"}\n");
  EXPECT_EQ(records(rec, "notice").size(), 1u);  // "... (not sent due to empty server URL)"
}

// Of the messages found at the start, those before the first reboot request are dropped without
// being handled and those after it stay.
TEST_F(AgentLoopTest, InitialMessagesBeforeACurrentRebootAreDropped) {
  boot();
  proto::ProblemReportRequest pr;
  pr.Annotations = {{"a", {"1"}}};
  std::string a = put(executeMsg("notify", {"EVENT=NODE_JOIN"}));
  std::string b = put(reportMsg(pr));
  std::string c = put(rebootMsg(kRebootEnv));
  std::string d = put(executeMsg("notify", {"EVENT=NODE_LEAVE"}));

  logging::CaptureLogs logs;
  auto l = start();
  EXPECT_NE(nextError(*l).As<runtime::RebootRequest>(), nullptr);
  l->Stop();

  std::vector<std::string> dropped;
  for (const auto& r : withMsg(logs.Records(), "delete initial event, received before reboot request")) {
    dropped.push_back(r["event_id"]);
  }
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> expected = {a.substr(kInbox.size()), b.substr(kInbox.size())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped, expected);
  EXPECT_TRUE(exists(*client, c));
  EXPECT_TRUE(exists(*client, d));
  EXPECT_THAT(listDir(rec), IsEmpty());       // nothing ran
  EXPECT_THAT(listDir(storeDir), IsEmpty());  // nothing collected
  // D was never looked at.
  for (const auto& r : logs.Records()) EXPECT_NE(r.value("event_id", ""), d.substr(kInbox.size()));
}

// Once a stale reboot request of the initial messages has been deleted, the messages after it are
// handled in order, by the same rule.
TEST_F(AgentLoopTest, InitialMessagesAfterAStaleRebootAreHandled) {
  std::string a = put(executeMsg("notify", {"EVENT=A"}));
  std::string c = put(rebootMsg(kRebootEnv));
  boot();
  std::string d = put(executeMsg("notify", {"EVENT=D"}));
  auto l = start();
  for (const std::string& k : {a, c, d}) EXPECT_TRUE(waitGone(*client, k)) << k;
  l->Stop();
  EXPECT_THAT(records(rec, "cwnotify"), ElementsAre("EVENT=D\nX_QUORIX_CALLER=1\n", "EVENT=D\nX_QUORIX_CALLER=1\n"));

  // [stale reboot, D2, current reboot, F]: D2 is dropped, the current reboot carried out, F kept.
  std::string c2 = put(rebootMsg(kRebootEnv));
  boot();
  std::string d2 = put(executeMsg("notify", {"EVENT=D2"}));
  std::string e2 = put(rebootMsg(kRebootEnv));
  std::string f2 = put(executeMsg("notify", {"EVENT=F2"}));
  logging::CaptureLogs logs;
  l = start();
  EXPECT_NE(nextError(*l).As<runtime::RebootRequest>(), nullptr);
  l->Stop();
  EXPECT_FALSE(exists(*client, c2));
  EXPECT_TRUE(exists(*client, e2));
  EXPECT_TRUE(exists(*client, f2));
  auto dropped = withMsg(logs.Records(), "delete initial event, received before reboot request");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["event_id"], d2.substr(kInbox.size()));
  EXPECT_EQ(records(rec, "cwnotify").size(), 2u);
}

// A boot record that does not decode (written without encoding) cannot decide a reboot request
// found at the start, now or later: the request is skipped, deleted with its problem report
// collected, and the relocation after it runs. The record is left as it is.
TEST_F(AgentLoopTest, ARebootRequestThatABootRecordCannotDecideIsSkippedAndTheMessagesAfterItRun) {
  const std::string bootKey = kvclient::KeyGen{kNodeId}.BootKey();
  ASSERT_FALSE(client->Put(base::Context::Background(), bootKey, "not encoded"));
  proto::ProblemReportRequest pr;
  pr.Annotations = {{"a", {"1"}}};
  std::string reboot = put(rebootMsg(kRebootEnv, pr));
  std::string relocation = put(relocateMsg("00000000000000b2", {{"r1", resource("/data/r1")}}));

  logging::CaptureLogs logs;
  auto l = start();
  EXPECT_TRUE(waitGone(*client, reboot));
  EXPECT_TRUE(waitGone(*client, relocation));
  l->Stop();
  const auto skipped = withMsg(logs.Records(), "ignoring node reboot request since boot timestamp key cannot be decoded");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["key"], bootKey);
  EXPECT_THAT(withMsg(logs.Records(), "read of an inbox request failed, trying again"), IsEmpty());
  EXPECT_EQ(listDir(storeDir, "report-").size(), 1u);
  EXPECT_THAT(records(rec, "relocate"), ElementsAre("BROKEN=0\nRESOURCE=r1\nRESOURCE_PATH=/data/r1\nX_QUORIX_CALLER=1\n"));
  std::vector<proto::OutboxMessage> got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "relocation_reply");
  auto stored = client->Get(base::Context::Background(), bootKey);
  ASSERT_TRUE(stored && stored->Kvs.size() == 1);
  EXPECT_EQ(stored->Kvs[0].Value, "not encoded");
}

// A boot record that cannot be read because the client must be made anew decides nothing: the
// error goes to the guard, the message stays (its report uncollected), and the rebuilt loop
// decides again. (A read that fails otherwise is tried again in the loop.)
TEST_F(AgentLoopTest, UndecidedRebootIsKept) {
  const base::Error readErr = keyvalue::NewError(base::NewError("network failure"), true);
  struct Case {
    std::string name;
    std::shared_ptr<fakeRbt> rbt;
    kvclient::testing::FaultClient::Hook onGet;
    base::Error err;
  };
  Case cases[] = {
      {"record", std::make_shared<fakeRbt>(true), failFor(kvclient::BootPrefix, 1, readErr), readErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<sendingClient>();
    client->onGet = c.onGet;
    rbt = c.rbt;
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    proto::ProblemReportRequest pr;
    pr.Annotations = {{"a", {"1"}}};
    std::string key = put(rebootMsg(kRebootEnv, pr));
    boot();

    auto l = start();
    base::Error err = nextError(*l);
    EXPECT_TRUE(err.Is(c.err)) << err.text();
    l->Stop();
    EXPECT_TRUE(exists(*client, key));
    EXPECT_THAT(listDir(storeDir), IsEmpty());

    rbt = std::make_shared<fakeRbt>(true);
    l = start();
    EXPECT_TRUE(waitGone(*client, key));
    l->Stop();
    EXPECT_EQ(listDir(storeDir, "report-").size(), 1u);
  }
}

// A relocation runs "relocate" once per resource and writes exactly one reply to the master,
// together with the emptied inbox key, the reply first.
TEST_F(AgentLoopTest, RelocationRepliesToTheMaster) {
  auto [wctx, wcancel] = base::WithCancel(base::Context::Background());
  auto watcher = client->NewWatcher(wctx);
  base::Chan<keyvalue::KeyWatchEvent> events = watcher->Watch("/ha/quorix/members/", {keyvalue::WithPrefix()});

  auto l = start();
  std::string key =
      put(relocateMsg("00000000000000b2",
                      {{"r1", resource("/data/r1", true)}, {"r2", resource("/data/r2")}, {"fail3", resource("/data/3")}}));
  EXPECT_TRUE(waitGone(*client, key));
  l->Stop();

  EXPECT_THAT(records(rec, "relocate"),
              ElementsAre("BROKEN=0\nRESOURCE=fail3\nRESOURCE_PATH=/data/3\nX_QUORIX_CALLER=1\n",
                          "BROKEN=0\nRESOURCE=r2\nRESOURCE_PATH=/data/r2\nX_QUORIX_CALLER=1\n",
                          "BROKEN=1\nRESOURCE=r1\nRESOURCE_PATH=/data/r1\nX_QUORIX_CALLER=1\n"));
  std::vector<proto::OutboxMessage> got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "relocation_reply");
  EXPECT_EQ(got[0].Capabilities, proto::Capabilities({"basic"}));
  ASSERT_TRUE(got[0].Data.RelocationReply);
  const proto::RelocationReply& reply = *got[0].Data.RelocationReply;
  EXPECT_EQ(reply.SourceNodeId, "00000000000000b2");
  ASSERT_EQ(reply.Results.size(), 3u);
  EXPECT_EQ(reply.Results.at("r1").Status, "relocation_ok");
  EXPECT_EQ(reply.Results.at("r2").Msg, "");
  EXPECT_EQ(reply.Results.at("fail3").Status, "fatal_error");
  EXPECT_THAT(reply.Results.at("fail3").Msg, HasSubstr("failed: exit status 1"));

  // The store saw: the request, the reply, the emptied request, its deletion.
  std::vector<std::string> seen;
  while (auto ev = events.TryRecv()) {
    seen.push_back(std::string(keyvalue::String(ev->Type)) + " " +
                   (ev->KV->Key.starts_with(kOutbox) ? "outbox" : "inbox") + (ev->KV->Value.empty() ? " empty" : ""));
  }
  watcher->Close();
  wcancel();
  EXPECT_THAT(seen, ElementsAre("KeyPut inbox", "KeyPut outbox", "KeyPut inbox empty", "KeyDeleted inbox empty"));
}

// A relocate request whose resources the cluster state no longer has on their way from its source
// to this node (the node was evacuated before it ran the request, or left) starts nothing of them:
// the rest is relocated and answered, and a request with nothing left is only deleted.
TEST_F(AgentLoopTest, RelocateRequestsNoLongerCurrentStartNothing) {
  const std::string src = "00000000000000b2";
  struct Case {
    std::string name;
    std::function<void(proto::ClusterState&)> change;  // of the state the master wrote with the request
    std::vector<std::string> relocated;                 // the resources relocated and answered
    std::string warning;
  };
  const Case cases[] = {
      {"node not registered", [](proto::ClusterState& s) { s.Nodes.erase(kNodeId); }, {},
       "relocate request for a node that is not registered, delete it"},
      {"evacuated before it ran", [](proto::ClusterState& s) { s.Transition.clear(); }, {},
       "relocate request is no longer current, delete it"},
      {"on their way from another source",
       [&](proto::ClusterState& s) {
         s.Transition[kNodeId]["00000000000000b3"] = s.Transition[kNodeId][src];
         s.Transition[kNodeId].erase(src);
       },
       {}, "relocate request is no longer current, delete it"},
      {"one of two gone", [&](proto::ClusterState& s) { s.Transition[kNodeId][src].erase("r1"); }, {"r2"},
       "resources no longer on their way to this node are not relocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<sendingClient>();
    std::filesystem::remove_all(rec);
    std::filesystem::create_directories(rec);
    logging::CaptureLogs logs;
    const std::string key = put(relocateMsg(src, {{"r1", resource("/r1")}, {"r2", resource("/r2")}}));
    auto st = kvclient::cluster::LoadState(base::Context::Background(), client->inner());
    ASSERT_TRUE(st);
    c.change(*st);
    ASSERT_FALSE(kvclient::cluster::StoreState(base::Context::Background(), client->inner(), *st));

    auto l = start();
    EXPECT_TRUE(waitGone(*client, key));
    l->Stop();
    const std::vector<std::string> runs = records(rec, "relocate");
    ASSERT_EQ(runs.size(), c.relocated.size());
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_THAT(runs[i], HasSubstr("\nRESOURCE=" + c.relocated[i] + "\n"));
    std::vector<std::string> answered;
    for (const auto& m : replies()) {
      for (const auto& [id, result] : m.Data.RelocationReply->Results) answered.push_back(id);
    }
    EXPECT_THAT(answered, ::testing::ElementsAreArray(c.relocated));
    const auto warned = withMsg(logs.Records(), c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "warning");
    EXPECT_EQ(warned[0]["source_node_id"], src);
  }
}

// Runs fn with this thread (and the threads it starts) bound to one processor.
void onOneProcessor(const std::function<void()>& fn) {
  cpu_set_t old;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(old), &old), 0);
  int first = 0;
  while (!CPU_ISSET(first, &old)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(runtime::processorCount(), 1);
  fn();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(old), &old), 0);
}

TEST_F(AgentLoopTest, OneProcessorRunsOneRelocationScriptAtATime) {
  std::unique_ptr<AgentLoop> l;
  onOneProcessor([&] { l = start(); });
  std::string k1 =
      put(relocateMsg("00000000000000b2", {{"a1", resource("/a1")}, {"a2", resource("/a2")}, {"a3", resource("/a3")}}));
  std::string k2 =
      put(relocateMsg("00000000000000b3", {{"b1", resource("/b1")}, {"b2", resource("/b2")}, {"b3", resource("/b3")}}));
  EXPECT_TRUE(waitGone(*client, k1));
  EXPECT_TRUE(waitGone(*client, k2));
  l->Stop();
  EXPECT_EQ(records(rec, "relocate").size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(rec + "/overlap"));
  std::vector<std::string> sources;
  for (const auto& m : replies()) sources.push_back(m.Data.RelocationReply->SourceNodeId);
  std::sort(sources.begin(), sources.end());
  EXPECT_THAT(sources, ElementsAre("00000000000000b2", "00000000000000b3"));
}

// Every failure that leaves a message's outcome unsettled (a write or delete that fails, a read
// that needs a new client) reports the error to the guard and keeps the message; the rebuilt loop
// handles it again, so nothing is lost. (A read that fails otherwise is tried again in the loop.)
TEST_F(AgentLoopTest, FailuresKeepTheMessageForTheRebuiltLoop) {
  const base::Error restart = keyvalue::NewError(base::NewError("network failure"), true);
  struct Case {
    std::string name;
    std::function<void(testClient&)> inject;
    proto::InboxMessage msg;
    bool restartError;
  };
  proto::Resources one = {{"r1", resource("/r1")}};
  Case cases[] = {
      {"reply write", [](testClient& c) { c.onPut = failFor(kOutbox); }, relocateMsg("00000000000000b2", one), false},
      {"state, client unusable", [&](testClient& c) { c.onGet = failFor(kvclient::StateKey, 1, restart); },
       relocateMsg("00000000000000b2", one), true},
      {"state for the reply, client unusable",
       [&](testClient& c) {
         c.onGet = [gets = std::make_shared<std::atomic<int>>(0), restart](std::string_view key) {
           return key.starts_with(kvclient::StateKey) && ++*gets == 2 ? restart : base::Error();
         };
       },
       relocateMsg("00000000000000b2", one), true},
      {"delete", [](testClient& c) { c.onDelete = failFor(kInbox); }, executeMsg("notify", {"EVENT=X"}), false},
      {"delete, client unusable", [&](testClient& c) { c.onDelete = failFor(kInbox, 1, restart); },
       executeMsg("notify", {"EVENT=X"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<sendingClient>();
    c.inject(*client);
    std::string key = put(c.msg);
    auto l = start();
    base::Error err = nextError(*l);
    EXPECT_EQ(runtime::FatalKVErrorFilter(err), c.restartError) << err.text();
    l->Stop();
    EXPECT_TRUE(exists(*client, key));
    EXPECT_THAT(replies(), IsEmpty());

    l = start();
    EXPECT_TRUE(waitGone(*client, key));
    l->Stop();
    EXPECT_EQ(replies().size(), c.msg.Type == proto::InboxMsgRelocateRequest ? 1u : 0u);
  }
}

// Fails the reads of keys under a prefix once armed: after `pass` more of them, the next `fail`.
struct armedReads {
  explicit armedReads(std::string p) : prefix(std::move(p)) {}
  void arm(int passing, int failing) {
    pass = passing;
    fail = failing;
  }
  static bool take(std::atomic<int>& n) {
    int v = n.load();
    while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
    }
    return v > 0;
  }
  // The client's hook for reads.
  static kvclient::testing::FaultClient::Hook hook(std::shared_ptr<armedReads> self) {
    return [self = std::move(self)](std::string_view key) -> base::Error {
      if (self->prefix.empty() || !key.starts_with(self->prefix) || take(self->pass) || !take(self->fail)) return {};
      return base::NewError("store master moved");
    };
  }
  const std::string prefix;  // empty: none
  std::atomic<int> pass{0}, fail{0};
};

// Builds the loops of a guard.
class agentBuilder : public loop::Builder {
 public:
  explicit agentBuilder(std::function<std::unique_ptr<loop::Loop>()> make) : make_(std::move(make)) {}
  std::unique_ptr<loop::Loop> Build() override { return make_(); }

 private:
  std::function<std::unique_ptr<loop::Loop>()> make_;
};

const std::string kReadRetried = "read of an inbox request failed, trying again";

// A read that fails for one request (the cluster state before a relocation or for its reply, the
// boot marker or record of a reboot request) is tried again for that request alone, under the
// daemon's guard: the "relocate" script of another request that runs meanwhile is neither
// terminated nor run again, the loop is not rebuilt, and each request is settled once.
TEST_F(AgentLoopTest, AFailedReadIsTriedAgainWithoutCuttingAnotherRelocationShort) {
  const std::string fifo = tmp / "started";
  const std::string gate = tmp / "gate";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The run for "a1" waits for the gate (at most a minute); every run is recorded as it ends.
  writeScript(scripts + "/relocate", "#!/bin/sh\nif [ \"$RESOURCE\" = a1 ]; then echo $$ > " + fifo +
                                         "; i=0; while [ ! -e " + gate +
                                         " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; fi\n"
                                         "env | grep -v '^PWD=' | sort > \"$(mktemp " +
                                         rec + "/relocate.XXXXXX)\"\n");
  constexpr int kFailures = 2;
  proto::ProblemReportRequest pr;
  pr.Annotations = {{"a", {"1"}}};
  const proto::InboxMessage relocation = relocateMsg("00000000000000b3", {{"b1", resource("/b1")}});
  struct Case {
    std::string name;
    std::string prefix;  // of the store reads that fail; none: the boot marker fails
    int pass;            // reads of it that pass first
    std::shared_ptr<fakeRbt> rbt;
    proto::InboxMessage msg;
    std::string read;  // as the records name it
  };
  const Case cases[] = {
      {"state before the relocation", kvclient::StateKey, 0, std::make_shared<fakeRbt>(true), relocation,
       "cluster state"},
      {"state for the reply", kvclient::StateKey, 1, std::make_shared<fakeRbt>(true), relocation,
       "cluster state for the reply"},
      // No boot record: once read, the request is stale; its report is collected.
      {"boot record of a reboot request", kvclient::BootPrefix, 0, std::make_shared<fakeRbt>(true),
       rebootMsg(kRebootEnv, pr), "boot timestamp"},
      {"boot marker of a reboot request", "", 0,
       std::make_shared<fakeRbt>(false, base::NewError("stat /var/run/quorix/boot: permission denied"), kFailures),
       rebootMsg(kRebootEnv, pr), "boot timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.msg.Type == proto::InboxMsgRelocateRequest && runtime::processorCount() < 2) {
      // One processor gives the loop one relocation worker, which a1's script holds until the
      // gate opens: b1's relocation cannot run beside it.
      continue;
    }
    client = std::make_shared<sendingClient>();
    auto reads = std::make_shared<armedReads>(c.prefix);
    client->onGet = armedReads::hook(reads);
    rbt = c.rbt;
    for (const std::string& d : {rec, storeDir}) {
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
    }
    std::filesystem::remove(gate);
    logging::CaptureLogs logs;
    loop::Guard guard(std::make_shared<agentBuilder>([this] { return NewAgentLoop(client, options()); }));
    guard.FatalAsyncErrors(runtime::FatalKVErrorFilter);
    ASSERT_FALSE(guard.Start(base::Context::Background()));

    const std::string a = put(relocateMsg("00000000000000b2", {{"a1", resource("/a1")}}));
    const int pid = std::stoi(readFile(fifo));  // blocks until a1's script runs
    reads->arm(c.pass, kFailures);
    const std::string b = put(c.msg);
    EXPECT_TRUE(waitGone(*client, b));
    ASSERT_EQ(::kill(pid, 0), 0) << "the relocate script of a1 was terminated";
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(waitGone(*client, a));
    guard.Stop();

    const bool relocated = c.msg.Type == proto::InboxMsgRelocateRequest;
    std::vector<std::string> resources;
    for (const std::string& r : records(rec, "relocate")) {
      resources.push_back(r.substr(r.find("RESOURCE=") + 9, 2));
    }
    std::sort(resources.begin(), resources.end());
    const std::vector<std::string> expected = relocated ? std::vector<std::string>{"a1", "b1"} : std::vector<std::string>{"a1"};
    EXPECT_EQ(resources, expected);
    EXPECT_EQ(replies().size(), relocated ? 2u : 1u);
    EXPECT_EQ(listDir(storeDir, "report-").size(), relocated ? 0u : 1u);
    const auto all = logs.Records();
    EXPECT_THAT(withMsg(all, "detected error in the guarded loop"), IsEmpty());
    const auto retried = withMsg(all, kReadRetried);
    EXPECT_EQ(retried.size(), size_t{kFailures});
    for (const auto& r : retried) {
      EXPECT_EQ(r["level"], "warning");
      EXPECT_EQ(r["read"], c.read);
      EXPECT_TRUE(r.contains("error") && r.contains("wait")) << r.dump();
    }
  }
}

// A read that keeps failing is tried again, at growing intervals, for as long as the loop lives:
// nothing is relocated or answered, its message stays, and Stop ends the wait.
TEST_F(AgentLoopTest, ReadThatKeepsFailingIsTriedUntilTheLoopStops) {
  client->onGet = failFor(kvclient::StateKey, 1 << 30);
  logging::CaptureLogs logs;
  auto l = start();
  const std::string key = put(relocateMsg("00000000000000b2", {{"r1", resource("/r1")}}));
  ASSERT_TRUE(logs.WaitFor(
      [](const std::vector<nlohmann::json>& recs) { return withMsg(recs, kReadRetried).size() >= 3; }, 30 * base::Second));
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
  EXPECT_TRUE(exists(*client, key));
  EXPECT_THAT(replies(), IsEmpty());
  EXPECT_THAT(listDir(rec), IsEmpty());
  std::vector<std::string> waits;
  for (const auto& r : withMsg(logs.Records(), kReadRetried)) waits.push_back(r["wait"]);
  waits.resize(3);
  EXPECT_THAT(waits, ElementsAre("100ms", "200ms", "400ms"));
}

TEST_F(AgentLoopTest, InboxWatchFailures) {
  // The initial read fails: Start fails and leaves nothing running.
  client->onGetAndWatch = failFor(kvclient::InboxPrefix, 1, base::NewError("no store"));
  size_t threads = ThreadCount();
  auto l = NewAgentLoop(client, {WithRuntimeBootTimestamp(rbt), WithScripts(runner), WithConfigMonitor(mon),
                                 WithProblemReportStorePath(storeDir)});
  EXPECT_EQ(l->Start(base::Context::Background()).text(), "no store");
  EXPECT_EQ(SettledThreadCount(threads), threads);
  EXPECT_EQ(mon->Calls().back(), "Unsubscribe");
  l.reset();

  // The watch fails later: the error goes to the guard.
  client->scripted = base::Chan<keyvalue::KeyWatchEvent>(1);
  l = start();
  client->scripted.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("watch lost")});
  EXPECT_EQ(nextError(*l).text(), "inbox watcher failed");
  l->Stop();
}

// Stop ends every task and script of the loop; a relocation cut short sends no reply and keeps
// its message.
TEST_F(AgentLoopTest, StopLeavesNothingBehind) {
  const std::string fifo = tmp / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeScript(scripts + "/relocate", "#!/bin/sh\necho $$ > " + fifo + "\nexec sleep 600\n");
  size_t threads = ThreadCount();
  auto l = start();
  std::string key = put(relocateMsg("00000000000000b2", {{"r1", resource("/r1")}}));
  int pid = std::stoi(readFile(fifo));  // blocks until the script runs
  proto::ProblemReportRequest pr;
  pr.Actions = masterActions(kCluster);
  std::string report = put(reportMsg(pr));
  l->Stop();
  l->Stop();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(SettledThreadCount(threads), threads);
  EXPECT_TRUE(exists(*client, key));
  EXPECT_THAT(replies(), IsEmpty());
  EXPECT_THAT(listDir(tmp.path(), "pr-action-"), IsEmpty());
  EXPECT_THAT(listDir(storeDir, ".report-"), IsEmpty());
}

// The end of the request context cuts a relocation short: its scripts are killed, no reply is
// sent and the message stays, on a client that carries out changes in an ended context too. When
// the loop stops, the next loop relocates again and replies. When a reboot is carried out, the
// messages that come after it are neither run nor deleted; after the boot the relocation from
// before the reboot is settled by it (dropped) and the later messages are handled.
TEST_F(AgentLoopTest, RequestsCutShortStayForTheNextLoop) {
  const std::string fifo = tmp / "started";
  const std::string hang = tmp / "hang";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeScript(scripts + "/relocate", "#!/bin/sh\nif [ -e " + hang + " ]; then echo $$ > " + fifo +
                                         "; exec sleep 600; fi\nenv | grep -v '^PWD=' | sort > \"$(mktemp " + rec +
                                         "/relocate.XXXXXX)\"\n");
  proto::ProblemReportRequest pr;
  pr.Annotations = {{"a", {"1"}}};
  for (bool reboot : {false, true}) {
    SCOPED_TRACE(reboot ? "reboot carried out" : "loop stopped");
    client = std::make_shared<sendingClient>();
    for (const std::string& d : {rec, storeDir}) {
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
    }
    std::ofstream(hang).put('\n');
    boot();

    logging::CaptureLogs logs;
    auto l = start();
    std::vector<std::string> keys = {put(relocateMsg("00000000000000b2", {{"r1", resource("/r1")}}))};
    const int pid = std::stoi(readFile(fifo));  // blocks until the script runs
    if (reboot) {
      keys.push_back(put(rebootMsg(kRebootEnv)));
      ASSERT_NE(nextError(*l).As<runtime::RebootRequest>(), nullptr);
      std::vector<std::string> later = {put(executeMsg("notify", {"EVENT=LATE"})), put(reportMsg(pr))};
      ASSERT_TRUE(logs.WaitFor([&](const std::vector<nlohmann::json>& recs) {
        size_t seen = 0;
        for (const auto& r : recs) {
          for (const std::string& k : later) {
            seen += r.value("msg", "") == "receive inbox message" && r.value("msg_id", "") == k.substr(kInbox.size());
          }
        }
        return seen == later.size();
      }));
      keys.insert(keys.end(), later.begin(), later.end());
    }
    l->Stop();
    EXPECT_EQ(::kill(pid, 0), -1) << "the relocate script was killed";
    for (const std::string& k : keys) EXPECT_TRUE(exists(*client, k)) << k;
    EXPECT_THAT(replies(), IsEmpty());
    EXPECT_THAT(listDir(rec), IsEmpty()) << "nothing ran after the end of the request context";
    EXPECT_THAT(listDir(storeDir), IsEmpty());

    std::filesystem::remove(hang);
    if (reboot) boot();  // the node came back
    l = start();
    for (const std::string& k : keys) EXPECT_TRUE(waitGone(*client, k)) << k;
    l->Stop();
    EXPECT_EQ(records(rec, "relocate").size(), reboot ? 0u : 1u);
    EXPECT_EQ(replies().size(), reboot ? 0u : 1u);
    EXPECT_EQ(records(rec, "cwnotify").size(), reboot ? 2u : 0u);
    EXPECT_EQ(listDir(storeDir, "report-").size(), reboot ? 1u : 0u);
  }
}

// Holds every script run until the test opens the gate (or the run's context ends), and counts
// the runs in progress by script: "notify" of the cluster-wide directory is a "notify" request,
// "notify" of the default directory the notice at the end of a problem report.
class gateRunner : public scripting::Interface {
 public:
  base::Error RunAll(const base::Context& ctx, std::string_view name, const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps o;
    o.Apply(ops);
    const std::string kind = std::string(name) + (o.ScriptsDir == kClusterWideScriptsDir ? " cluster-wide" : "");
    {
      base::MutexLock lk(mu_);
      most_[kind] = std::max(most_[kind], ++running_[kind]);
      ++runs_[kind];
      cv_.NotifyAll();
    }
    base::Select().OnSignal(gate_).Done(ctx).Wait();
    base::MutexLock lk(mu_);
    --running_[kind];
    return {};
  }
  void open() { gate_.Close(); }
  // Waits (at most 30 s) until this many runs of the kind are in progress.
  bool waitRunning(const std::string& kind, int n) {
    const auto deadline = base::DeadlineAfter(std::chrono::seconds(30));
    base::MutexLock lk(mu_);
    while (running_[kind] != n && cv_.WaitUntil(mu_, deadline)) {
    }
    return running_[kind] == n;
  }
  int most(const std::string& kind) {
    base::MutexLock lk(mu_);
    return most_[kind];
  }
  int runs(const std::string& kind) {
    base::MutexLock lk(mu_);
    return runs_[kind];
  }

 private:
  base::Signal gate_ = base::Signal::Make();
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, int> running_ GUARDED_BY(mu_), most_ GUARDED_BY(mu_), runs_ GUARDED_BY(mu_);
};

// A flood of messages, found at the start and arriving later: no more "notify" requests and
// problem reports run at once than their bounds, the other messages go on meanwhile, and in the
// end every message is handled once.
TEST_F(AgentLoopTest, FloodOfMessagesRunsOnBoundedTasks) {
  auto gate = std::make_shared<gateRunner>();
  const auto startGated = [&] {
    auto l = NewAgentLoop(client, {WithRuntimeBootTimestamp(rbt), WithScripts(gate), WithConfigMonitor(mon),
                                   WithProblemReportStorePath(storeDir)});
    EXPECT_FALSE(l->Start(base::Context::Background()));
    return l;
  };
  constexpr int kNotify = 12, kReports = 3, kOther = 3;
  proto::ProblemReportRequest pr;
  pr.Annotations = {{"a", {"1"}}};
  const auto putFlood = [&](std::vector<std::string>& keys) {
    for (int i = 0; i < kNotify; ++i) keys.push_back(put(executeMsg("notify", {"EVENT_ID=" + std::to_string(i)})));
    for (int i = 0; i < kReports; ++i) keys.push_back(put(reportMsg(pr)));
  };
  std::vector<std::string> keys;
  putFlood(keys);
  logging::CaptureLogs logs;
  auto l = startGated();
  putFlood(keys);
  std::vector<std::string> others;
  for (int i = 0; i < kOther; ++i) others.push_back(put(executeMsg("cleanup", {})));

  ASSERT_TRUE(gate->waitRunning("notify cluster-wide", kNotifyRequestsAtOnce));
  ASSERT_TRUE(gate->waitRunning("notify", kReportRequestsAtOnce));
  for (const std::string& k : others) EXPECT_TRUE(waitGone(*client, k)) << "not held up by the others";
  ASSERT_TRUE(logs.WaitFor([&](const std::vector<nlohmann::json>& recs) {
    return static_cast<int>(withMsg(recs, "receive inbox message").size()) == kNotify + kReports + kOther;
  }));
  gate->open();
  for (const std::string& k : keys) EXPECT_TRUE(waitGone(*client, k)) << k;
  l->Stop();

  EXPECT_EQ(gate->most("notify cluster-wide"), kNotifyRequestsAtOnce);
  EXPECT_EQ(gate->most("notify"), kReportRequestsAtOnce);
  EXPECT_EQ(gate->runs("notify cluster-wide"), 2 * kNotify);
  EXPECT_EQ(gate->runs("notify"), 2 * kReports);
  EXPECT_EQ(listDir(storeDir, "report-").size(), size_t{2 * kReports});
}

// A request whose task the system refuses to start is an error for the guard, not the end of the
// process; its message stays and the rebuilt loop handles it.
TEST_F(AgentLoopTest, RequestTaskThatCannotStartIsReportedAndItsMessageStays) {
  auto l = start();
  ThreadCount();  // the process-wide timer thread runs before threads are refused
  std::string key;
  base::Error err;
  {
    base::testing::RefuseNewThreads refused;
    key = put(executeMsg("notify", {"EVENT=X"}));
    err = nextError(*l);
  }
  EXPECT_EQ(err.text(), "failed to start a task: pthread_create: resource temporarily unavailable");
  l->Stop();
  EXPECT_TRUE(exists(*client, key));
  EXPECT_THAT(listDir(rec), IsEmpty());

  l = start();
  EXPECT_TRUE(waitGone(*client, key));
  l->Stop();
  EXPECT_EQ(records(rec, "cwnotify").size(), 2u);
}

// A problem report through the loop: only what the master would ask for runs, the archive is
// uploaded and leaves the store, the message is deleted.
TEST_F(AgentLoopTest, ProblemReportEndToEnd) {
  ReportServer server(HTTPResponse("200 OK", "status=OK;77"));
  mon->SetQuietly(config::global::ParamProblemReportServerURL, config::global::Value::OfString(server.URL()));
  const std::string pwned = tmp / "pwned";
  proto::ProblemReportRequest req;
  req.Annotations = {{"total_reports", {"1"}}};
  req.Actions = {masterActions(kCluster)[3], proto::PRAction{".report/evil", "#!/bin/sh\ntouch " + pwned + "\n"}};
  req.Groups = {commonGroups()[0]};
  req.Groups[0].GlobPattern = tmp / "*";
  req.Files = {tmp / "store/*"};

  logging::CaptureLogs logs;
  auto l = start();
  std::string key = put(reportMsg(req));
  EXPECT_TRUE(waitGone(*client, key));
  l->Stop();

  EXPECT_FALSE(std::filesystem::exists(pwned));
  auto got = server.Requests().TryRecv();
  ASSERT_TRUE(got);
  auto entries = readArchive(formFile(got->body));
  EXPECT_THAT(entryNames(entries), ElementsAre(".report/fendrake-get-config", ".report/metadata.json"));
  EXPECT_EQ(entries[1].second, "{\"total_reports\":1}\n");
  EXPECT_THAT(listDir(storeDir), IsEmpty());
  auto records_ = logs.Records();
  EXPECT_EQ(withMsg(records_, "refuse problem report action with unknown content").size(), 1u);
  EXPECT_EQ(withMsg(records_, "refuse unknown problem report file group").size(), 1u);
  EXPECT_EQ(withMsg(records_, "refuse unknown problem report file").size(), 1u);
  std::vector<std::string> notices = records(rec, "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], HasSubstr("MESSAGE=quorix: problem report #77 sent from node " + std::string(kNodeId) +
                                    " to " + server.Host() + "\n"));
}

TEST(AgentLoopOptionsTest, StoreOptionsAreExclusive) {
  EXPECT_DEATH(
      {
        auto client = std::make_shared<testClient>();
        auto l = NewAgentLoop(client, {WithProblemReportStore(problemreport::NewLocalStore("/nonexistent")),
                                       WithProblemReportStorePath("/nonexistent")});
        static_cast<void>(l->Start(base::Context::Background()));
      },
      "WithProblemReportStore\\(\\) and WithProblemReportStorePath\\(\\) are mutually exclusive");
}

}  // namespace
}  // namespace quorix::monitor::agent
