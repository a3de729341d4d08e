#include "pkg/quorix/monitor/master/master_loop.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/monitor/master/master_fixture_test.h"
#include "pkg/quorix/monitor/master/master_loop_builder.h"
#include "pkg/quorix/proto/outbox/outbox_test_util.h"

namespace quorix::monitor::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace testing;  // NOLINT

using runtime::testing::kBg;

TEST(MasterLoopBuilderTest, BuildUsesTheClientAndWatcherSetLast) {
  logging::CaptureLogs logs;
  auto c1 = keyvalue::fake::NewClient();
  auto c2 = keyvalue::fake::NewClient();
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes["n1"] = proto::NewClusterNode("10.0.0.1", {}, {});
  ASSERT_TRUE(kvclient::cluster::StoreState(kBg, *c1, s).ok());
  std::shared_ptr<heartbeat::Watcher> w = heartbeat::NewWatcher(kBg, c1);

  auto builder = NewMasterLoopBuilder();
  builder->SetClient(c1);
  builder->SetHeartbeatWatcher(w);
  std::unique_ptr<loop::Loop> a = builder->Build();
  auto* first = dynamic_cast<MasterLoop*>(a.get());
  ASSERT_NE(first, nullptr);
  builder->SetClient(c2);
  std::unique_ptr<loop::Loop> b = builder->Build();
  auto* second = dynamic_cast<MasterLoop*>(b.get());
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(first->client(), c1);  // a loop already built keeps its client
  EXPECT_EQ(second->client(), c2);
  EXPECT_EQ(first->heartbeatWatcher(), w);
  EXPECT_EQ(second->heartbeatWatcher(), w);
  EXPECT_EQ(&first->scripts(), &scripting::Default());
  EXPECT_NE(&first->state(), &second->state());

  // The state holder works over the loop's client.
  ASSERT_TRUE(first->state().Load(kBg).ok());
  EXPECT_TRUE(first->state().ReadNode("n1", [](const proto::ClusterNode&) {}));
  ASSERT_TRUE(second->state().Load(kBg).ok());
  EXPECT_FALSE(second->state().ReadNode("n1", [](const proto::ClusterNode&) {}));
}

using MasterLoopTest = MasterFixture;

// A start that fails leaves nothing running; the error queue holds one error and sendError gives
// up at once when the queue is full and the loop's context has ended.
TEST_F(MasterLoopTest, FailedStartAndErrorQueue) {
  watchHeartbeats();
  size_t threads = ThreadCount();
  auto l = newLoop();
  EXPECT_EQ(l->Error().Cap(), 1u);
  EXPECT_TRUE(Error(l.get()) == l->Error());
  EXPECT_TRUE(Error(nullptr).IsNull());
  EXPECT_FALSE(Error(nullptr).TryRecv().has_value());

  const base::Error first = base::NewError("first");
  EXPECT_TRUE(l->sendError(first));  // room in the queue
  client->onGet = failFor(kvclient::StateKey, 1, base::NewError("no state"));
  EXPECT_EQ(l->Start(bg).text(), "no state");
  EXPECT_TRUE(l->ctx().IsDone());
  EXPECT_EQ(conf.Subscribers(), 0u);
  EXPECT_EQ(SettledThreadCount(threads), threads);
  EXPECT_FALSE(l->sendError(base::NewError("second")));
  auto got = l->Error().TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(first));
  l->Stop();
  l->Stop();

  // The outbox watch and the watches of the boot timestamps and client records fail the start the
  // same way.
  for (const char* prefix : {kvclient::OutboxPrefix, kvclient::BootPrefix, kvclient::ClientPrefix}) {
    client->onGetAndWatch = failFor(prefix, 1, base::NewError("no watch"));
    auto m = newLoop();
    EXPECT_EQ(m->Start(bg).text(), "no watch") << prefix;
    EXPECT_EQ(conf.Subscribers(), 0u);
    EXPECT_EQ(SettledThreadCount(threads), threads);
  }
  // So does the read of the records that the crash processor's seed takes.
  for (const char* prefix : {kvclient::BootPrefix, kvclient::ClientPrefix}) {
    client->onGet = failFor(prefix, 1, base::NewError("no records"));
    auto m = newLoop();
    EXPECT_EQ(m->Start(bg).text(), "no records") << prefix;
    EXPECT_EQ(conf.Subscribers(), 0u);
    EXPECT_EQ(SettledThreadCount(threads), threads);
  }
  // A state that does not decode fails the start with an UnreadableState that names its item's
  // generation, by which the active loop knows when the key was written anew.
  ASSERT_TRUE(client->inner().Put(bg, kvclient::StateKey, "not compressed").ok());
  auto item = client->inner().Get(bg, kvclient::StateKey);
  ASSERT_TRUE(item && item->Kvs.size() == 1u);
  auto m = newLoop();
  base::Error err = m->Start(bg);
  const auto* unreadable = err.As<kvclient::cluster::UnreadableState>();
  ASSERT_NE(unreadable, nullptr) << err.text();
  EXPECT_EQ(unreadable->generation(), item->Kvs[0].Generation);
  EXPECT_EQ(conf.Subscribers(), 0u);
  EXPECT_EQ(SettledThreadCount(threads), threads);
}

// A crash after the grace period: one write with the reboot and report requests and the node
// "pending"; then revoke, notify, the broadcast and node_crash in this order; then the
// evacuation: schedule, one unregister per resource and one write of the relocate requests with
// the state.
TEST_F(MasterLoopTest, CrashIsRebootedHandledAndEvacuated) {
  store(cluster({"r1", "r2", "r3"}));
  beatAll();
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister");
  schedule({std::string("x ") + kNodeC + " r1", std::string("x ") + kNodeC + " r2", std::string("x ") + kMaster + " r3"});
  auto l = start();
  lose(kNodeB, "2");
  graceAfterAdds(1);

  // The release.
  recordedWrite batch = nextWrite();
  EXPECT_TRUE(batch.multi);
  ASSERT_THAT(shape(batch), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  proto::ClusterState s = decode<proto::ClusterState>(batch.items[2]);
  EXPECT_EQ(s.Nodes[kNodeB].Status, "pending");
  EXPECT_EQ(s.Nodes[kNodeB].PendingClientId, "2");
  EXPECT_EQ(s.Nodes[kNodeB].Resources.size(), 3u);
  proto::InboxMessage reboot = inboxOf(batch, kNodeB).at(0);
  EXPECT_EQ(reboot.Type, "reboot_request");
  ASSERT_TRUE(reboot.Data.RebootRequest && reboot.Data.RebootRequest->Execute && reboot.Data.RebootRequest->ProblemReport);
  EXPECT_THAT(reboot.Data.RebootRequest->Execute->Environment, ElementsAre("CLUSTER_NAME=alpha", "NODE_ADDRESS=10.0.0.2"));
  proto::InboxMessage own = inboxOf(batch, kMaster).at(0);
  EXPECT_EQ(own.Type, "problem_report_request");
  ASSERT_TRUE(own.Data.ProblemReportRequest);
  EXPECT_EQ(own.Data.ProblemReportRequest->Annotations.at("total_reports").text, "2");

  // The crash's log record carries the time of the reports' incident.
  auto crashes = withMsg(logs.Records(), "node crash");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]["node_id"], kNodeB);
  auto logged = base::Time::ParseRFC3339(crashes[0]["time"].get<std::string>());
  const std::string& stampText = reboot.Data.RebootRequest->ProblemReport->Annotations.at("event_timestamp").text;
  ASSERT_GE(stampText.size(), 2u);
  auto stamp = base::Time::ParseRFC3339(stampText.substr(1, stampText.size() - 2));  // a JSON string
  ASSERT_TRUE(logged && stamp);
  EXPECT_TRUE(logged->Equal(*stamp));
  EXPECT_TRUE(stamp->Equal(clock.Now()));

  // The broadcast: one "notify" request for each node with a live heartbeat, one event id.
  recordedWrite broadcast = nextWrite();
  ASSERT_THAT(shape(broadcast), UnorderedElementsAre("inbox/00000000000000a1", "inbox/00000000000000c3"));
  std::vector<std::string> ids;
  for (const std::string n : {kMaster, kNodeC}) {
    proto::InboxMessage m = inboxOf(broadcast, n).at(0);
    EXPECT_EQ(m.Type, "execute_request");
    ASSERT_TRUE(m.Data.ExecuteRequest);
    EXPECT_EQ(m.Data.ExecuteRequest->WellKnownName, "notify");
    const auto& env = m.Data.ExecuteRequest->Environment;
    ASSERT_EQ(env.size(), 4u);
    ids.push_back(env[0]);
    EXPECT_THAT(std::vector<std::string>(env.begin() + 1, env.end()),
                ElementsAre("EVENT=NODE_CRASH", "SRC_NODE_ID=00000000000000b2", "SRC_NODE_IP=10.0.0.2"));
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(inboxOf(broadcast, kNodeC).at(0).Capabilities, proto::Capabilities({"basic"}));
  EXPECT_EQ(inboxOf(broadcast, kMaster).at(0).Capabilities, proto::CurrentCapabilities());

  // The evacuation.
  recordedWrite evac = nextWrite();
  ASSERT_THAT(shape(evac), UnorderedElementsAre("inbox/00000000000000a1", "inbox/00000000000000c3", "state"));
  EXPECT_EQ(shape(evac).back(), "state");
  proto::InboxMessage toC = inboxOf(evac, kNodeC).at(0);
  ASSERT_TRUE(toC.Data.RelocateRequest);
  EXPECT_EQ(toC.Data.RelocateRequest->SourceNodeId, kNodeB);
  EXPECT_EQ(toC.Data.RelocateRequest->Resources.size(), 2u);
  EXPECT_EQ(inboxOf(evac, kMaster).at(0).Data.RelocateRequest->Resources.count("r3"), 1u);
  s = decode<proto::ClusterState>(evac.items.back());
  EXPECT_EQ(s.Nodes[kNodeB].Status, "ok");
  EXPECT_EQ(s.Nodes[kNodeB].PendingClientId, "");
  EXPECT_THAT(s.Nodes[kNodeB].Resources, IsEmpty());
  EXPECT_EQ(s.Transition[kNodeC][kNodeB].size(), 2u);
  EXPECT_EQ(s.Transition[kMaster][kNodeB].count("r3"), 1u);

  EXPECT_THAT(journalLines(),
              ElementsAre("write " + base::Join(shape(batch), ","), "revoke", "notify",
                          "write " + base::Join(shape(broadcast), ","), "node_crash", "schedule", "unregister",
                          "unregister", "unregister", "write " + base::Join(shape(evac), ",")));
  EXPECT_THAT(envs("revoke"), ElementsAre("CLIENT_ID=2\nCLUSTER_NAME=alpha\nX_QUORIX_CALLER=1\n"));
  EXPECT_THAT(envs("notify"), ElementsAre("EVENT=NODE_CRASHED\nSRC_NODE_ID=00000000000000b2\nX_QUORIX_CALLER=1\n"));
  EXPECT_THAT(envs("node_crash"), ElementsAre("SRC_NODE_ID=00000000000000b2\nX_QUORIX_CALLER=1\n"));
  EXPECT_THAT(envs("unregister"),
              ElementsAre("DST_NODE=00000000000000a1\nRESOURCE=r3\nRESOURCE_PATH=/p/r3\nSRC_NODE=00000000000000b2\n"
                          "X_QUORIX_CALLER=1\n",
                          "DST_NODE=00000000000000c3\nRESOURCE=r1\nRESOURCE_PATH=/p/r1\nSRC_NODE=00000000000000b2\n"
                          "X_QUORIX_CALLER=1\n",
                          "DST_NODE=00000000000000c3\nRESOURCE=r2\nRESOURCE_PATH=/p/r2\nSRC_NODE=00000000000000b2\n"
                          "X_QUORIX_CALLER=1\n"));
  l->Stop();
  EXPECT_TRUE(noWriteYet());
}

// A crash handling that fails (no "notify" script) leaves the node "pending" and is tried again
// later in the same loop, which goes on; the next loop handles the node again without a second
// reboot request, and counts it as released.
TEST_F(MasterLoopTest, FailedCrashHandlingIsResumedByTheNextLoop) {
  store(cluster({"r1"}));
  beatAll();
  script("revoke");
  script("node_crash");
  script("unregister");
  schedule({std::string("x ") + kNodeC + " r1"});
  auto l = start();
  lose(kNodeB, "2");
  graceAfterAdds(1);
  recordedWrite batch = nextWrite();
  EXPECT_THAT(shape(batch), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  ASSERT_TRUE(logs.WaitForMsg("crash handling of node failed, trying again later"));
  const nlohmann::json failed = withMsg(logs.Records(), "crash handling of node failed, trying again later")[0];
  EXPECT_EQ(failed["node_id"], kNodeB);
  EXPECT_EQ(failed["step"], "notify");
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::HasSubstr("notify"));
  EXPECT_EQ(failed["retry_in"], "3.333333333s");
  barrier();
  EXPECT_FALSE(l->Error().TryRecv().has_value());  // the loop goes on
  EXPECT_EQ(stored().Nodes[kNodeB].Status, "pending");
  EXPECT_THAT(journalLines(), ElementsAre("write " + base::Join(shape(batch), ","), "revoke"));
  l->Stop();
  l.reset();

  script("notify");
  l = start();
  ASSERT_TRUE(logs.WaitForMsg("process pending crashed node"));
  auto resumed = withMsg(logs.Records(), "process pending crashed node");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["node_id"], kNodeB);
  EXPECT_EQ(resumed[0]["client_id"], "2");
  EXPECT_EQ(resumed[0]["level"], "warning");
  recordedWrite broadcast = nextWrite();
  EXPECT_THAT(shape(broadcast), UnorderedElementsAre("inbox/00000000000000a1", "inbox/00000000000000c3"));
  recordedWrite evac = nextWrite();
  EXPECT_THAT(shape(evac), ElementsAre("inbox/00000000000000c3", "state"));
  EXPECT_EQ(decode<proto::ClusterState>(evac.items.back()).Nodes[kNodeB].Status, "ok");
  EXPECT_EQ(envs("revoke").size(), 2u);

  // B still counts as released: the next grace expiry releases an empty batch, which writes the
  // unchanged state alone.
  clock.Advance(CrashProcessor::kGracePeriod);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("state"));
  l->Stop();
  EXPECT_TRUE(noWriteYet());
}

// A crash write with an item that cannot fit one store message alone (here the master's own
// problem-report request) sends nothing, not even the reboot request measured beside it: the
// release is a failure of that node's handling, tried again after a wait, and the loop goes on.
TEST_F(MasterLoopTest, ReleaseWithAnItemLargerThanOneMessageSendsNothingAndIsTriedAgain) {
  store(cluster());
  beatAll();  // before the heartbeat watcher starts: every node is up when the loop starts
  const auto sizeOf = [](const keyvalue::KeyValue& kv) { return kv.Key.size() + kv.Value.size(); };
  base::Result<Items> items = loaded()->prepareRebootRequest(kNodeC, clock.Now());
  ASSERT_TRUE(items);
  ASSERT_THAT(*items, ::testing::SizeIs(2));  // C's reboot request, the master's report request
  auto state = kvclient::cluster::PrepareSizedState(stored());
  ASSERT_TRUE(state);
  client->batchLimit = sizeOf((*items)[1]) - 1;
  ASSERT_LT(sizeOf((*items)[0]) + sizeOf(state->Item), client->batchLimit);
  script("revoke");
  auto l = start();
  lose(kNodeC, "3");
  graceAfterAdds(1);

  const std::string failed = "crash handling of node failed, trying again later";
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(waitForCount(failed, attempt));
    const nlohmann::json logged = withMsg(logs.Records(), failed).back();
    EXPECT_EQ(logged["node_id"], kNodeC);
    EXPECT_EQ(logged["step"], "release");
    EXPECT_THAT(logged["error"].get<std::string>(), ::testing::StartsWith("kv: max message size exceeded"));
    barrier();
    EXPECT_TRUE(noWriteYet());
    EXPECT_FALSE(l->Error().TryRecv().has_value());  // the loop goes on
    clock.Advance(kCrashFirstRetry);
  }
  EXPECT_THAT(envs("revoke"), IsEmpty());
  EXPECT_EQ(stored().Nodes[kNodeC].Status, "ok");
  l->Stop();
}

// One node whose "schedule" keeps failing stops nobody else: B's handling fails and is tried again
// in the same loop with growing waits, without running its scripts or its broadcast again; D,
// lost meanwhile, is released at the end of its own grace period and evacuated; after the last
// attempt B's resources are broken with the script's error, B is "ok" and empty, and
// "cleanup_broken" places them once the script is mended. The loop never ends.
TEST_F(MasterLoopTest, OneNodesFailingHandlingStopsNobodyElse) {
  const std::string nodeD = "00000000000000d4";
  proto::ClusterState s = cluster({"b1", "b2"});
  s.Nodes[nodeD] = node("10.0.0.4", kPRCaps, {"d1"});
  s.Nodes[nodeD].ClientIds = {"4"};
  s.UpdateCapabilities();
  store(s);
  beatAll();
  beat(nodeD, "4");
  conf.SetQuietly(config::global::ParamLockoutThreshold, 3);
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister");
  script("schedule", 0,
         "grep -qx b1 \"$RESOURCE_LIST_FILE\" && exit 1\n"
         "while read -r id; do read -r prio; read -r path; echo \"x " + std::string(kNodeC) + " $id\"; done < \"$RESOURCE_LIST_FILE\"\n");
  const std::string failed = "crash handling of node failed, trying again later";
  auto l = start();

  lose(kNodeB, "2");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  EXPECT_THAT(shape(nextWrite()), UnorderedElementsAre("inbox/00000000000000a1", "inbox/00000000000000c3",
                                                       "inbox/00000000000000d4"));  // B's broadcast
  ASSERT_TRUE(waitForCount(failed, 1));
  ASSERT_TRUE(clock.WaitForTimers(1));  // B's next attempt

  // D is lost a second later; B's second attempt comes before D's grace period has passed.
  clock.Advance(base::Second);
  lose(nodeD, "4");
  ASSERT_TRUE(waitForCount("add node", 2));
  clock.Advance(kCrashFirstRetry - base::Second);
  ASSERT_TRUE(waitForCount(failed, 2));
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(base::Second);  // D's grace period is over
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000d4", "inbox/00000000000000a1", "state"));
  nextWrite();  // D's broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000c3", "state"));
  proto::ClusterState after = decode<proto::ClusterState>(evacuation.items[1]);
  EXPECT_EQ(after.Nodes[nodeD].Status, "ok");
  EXPECT_EQ(after.Transition[kNodeC][nodeD].count("d1"), 1u);
  EXPECT_EQ(after.Nodes[kNodeB].Status, "pending");

  // B's further attempts, each wait twice the one before.
  clock.Advance(2 * kCrashFirstRetry - base::Second);
  ASSERT_TRUE(waitForCount(failed, 3));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4 * kCrashFirstRetry);
  ASSERT_TRUE(waitForCount(failed, 4));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(8 * kCrashFirstRetry);
  recordedWrite broken = nextWrite();
  ASSERT_THAT(shape(broken), ElementsAre("state"));
  after = decode<proto::ClusterState>(broken.items[0]);
  EXPECT_EQ(after.Nodes[kNodeB].Status, "ok");
  EXPECT_EQ(after.Nodes[kNodeB].PendingClientId, "");
  EXPECT_THAT(after.Nodes[kNodeB].Resources, IsEmpty());
  ASSERT_EQ(after.Broken.size(), 2u);
  for (const char* id : {"b1", "b2"}) {
    ASSERT_TRUE(after.Broken[id].Broken.has_value());
    EXPECT_THAT(after.Broken[id].Broken->Msg, ::testing::EndsWith("schedule\" failed: exit status 1")) << id;
  }
  std::vector<std::string> waits;
  for (const auto& r : withMsg(logs.Records(), failed)) {
    EXPECT_EQ(r["node_id"], kNodeB);
    EXPECT_EQ(r["step"], "schedule");
    waits.push_back(r["retry_in"]);
  }
  EXPECT_THAT(waits, ElementsAre("3.333333333s", "6.666666666s", "13.333333332s", "26.666666664s"));
  const auto gaveUp = withMsg(logs.Records(), "crash handling of node failed too often, its resources are broken");
  ASSERT_EQ(gaveUp.size(), 1u);
  EXPECT_EQ(gaveUp[0]["attempts"], kCrashAttempts);

  // The scripts and the broadcast of each node ran once; "schedule" ran five times for B.
  size_t schedules = 0;
  for (const std::string& line : journalLines()) schedules += line == "schedule";
  EXPECT_EQ(schedules, 6u);
  EXPECT_THAT(envs("revoke"), UnorderedElementsAre(::testing::HasSubstr("CLIENT_ID=2\n"), ::testing::HasSubstr("CLIENT_ID=4\n")));
  EXPECT_EQ(envs("notify").size(), 2u);
  EXPECT_EQ(envs("node_crash").size(), 2u);

  // Mended, the script places them.
  script("schedule", 0, std::string("echo 'x ") + kNodeC + " b1'\necho 'x " + kNodeC + " b2'\n");
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeC, proto::outbox::fixtures::Cleanup());
  ASSERT_TRUE(err.ok()) << err.text();
  recordedWrite cleanup = nextWrite();
  ASSERT_THAT(shape(cleanup), ElementsAre("inbox/00000000000000c3", "state", "outbox emptied"));
  EXPECT_THAT(inboxOf(cleanup, kNodeC).at(0).Data.RelocateRequest->Resources, ::testing::SizeIs(2));
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// The master never stores a state its readers would refuse. Here their bound on the inflated
// text lets the crash write through but no evacuation of B: not the whole, not a part, and not
// its resources broken. B stays "pending", nothing more is written, each attempt counts, none
// unregisters a resource a second time, and the loop goes on; a request that makes the state
// grow past seven eighths of the bound is refused.
TEST_F(MasterLoopTest, StateStaysWithinWhatItsReadersDecode) {
  const proto::ClusterState s = cluster({"r1", "r2", "r3", "r4"});
  store(s);
  beatAll();
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister");
  schedule({std::string("x ") + kNodeC + " r1", std::string("x ") + kNodeC + " r2", std::string("x ") + kNodeC + " r3",
            std::string("x ") + kNodeC + " r4"});
  // Between the state with B "pending" and the smaller of the state after the whole evacuation
  // and the state after its smallest part.
  proto::ClusterState pending = s;
  pending.Nodes[kNodeB].Status = "pending";
  pending.Nodes[kNodeB].PendingClientId = "2";
  pending.Nodes[kNodeB].CrashClientIds = {"2"};
  proto::ClusterState part = pending, evacuated = pending;
  ApplyEvacuationPart(part, kNodeB, kNodeC, {{"r1", pending.Nodes[kNodeB].Resources["r1"]}});
  scheduler::Decision all = scheduler::NewDecision();
  for (const auto& [id, res] : pending.Nodes[kNodeB].Resources) all.AddRelocationItem(kNodeC, id, res);
  ApplyScheduleDecision(evacuated, kNodeB, all);
  const uint64_t pendingText = kvclient::cluster::PrepareSizedState(pending)->Inflated;
  const uint64_t movedText = std::min(kvclient::cluster::PrepareSizedState(part)->Inflated,
                                      kvclient::cluster::PrepareSizedState(evacuated)->Inflated);
  ASSERT_LT(pendingText + 1, movedText);
  auto l = newLoop();
  l->setReaderBounds(kvclient::cluster::Bounds{(pendingText + movedText) / 2});
  ASSERT_TRUE(l->Start(bg).ok());

  lose(kNodeB, "2");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  const std::string failed = "crash handling of node failed, trying again later";
  for (int attempt = 1; attempt < kCrashAttempts; ++attempt) {
    ASSERT_TRUE(waitForCount(failed, attempt));
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kCrashLastRetry);
  }
  ASSERT_TRUE(logs.WaitForMsg("crash handling of node cannot mark its resources broken"));
  const nlohmann::json first = withMsg(logs.Records(), failed).at(0);
  EXPECT_EQ(first["step"], "evacuation");
  EXPECT_THAT(first["error"].get<std::string>(), ::testing::StartsWith("cluster state inflates to "));
  EXPECT_EQ(envs("unregister").size(), 4u);
  EXPECT_EQ(withMsg(logs.Records(), "the relocate request of the resource does not fit into one store message beside "
                                    "the cluster state").size(),
            4u * kCrashAttempts);

  // A request that makes the state grow is refused.
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(
      bg, client->inner(), kNodeC, proto::outbox::fixtures::Modify("resource_operation_add", "rn", "", "",
                                                                  proto::outbox::fixtures::Res("/p/rn")));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(waitGone(client->inner(), key));
  EXPECT_TRUE(waitForCount("request refused: the cluster state would come too close to what its readers decode", 1));
  barrier();
  EXPECT_TRUE(noWriteYet());
  EXPECT_EQ(stored().Nodes[kNodeB].Status, "pending");
  EXPECT_EQ(stored().Nodes[kNodeB].Resources.size(), 4u);
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// Until "revoke" has succeeded for a crashed node's storage client, the node may still run its
// resources, so they are never given up: with "revoke" failing, the node stays "pending" with
// them past the attempt at which other failures give up, every further attempt a longest wait
// apart and logged as an error; a new loop (a restart, a master move) keeps to that; once
// "revoke" succeeds the node is evacuated.
TEST_F(MasterLoopTest, RevokeThatKeepsFailingNeverGivesUpTheNode) {
  store(cluster({"r1", "r2"}));
  beatAll();
  script("revoke", 1);
  script("notify");
  script("node_crash");
  script("unregister");
  schedule({std::string("x ") + kNodeC + " r1", std::string("x ") + kNodeC + " r2"});
  const std::string retry = "crash handling of node failed, trying again later";
  // Lets attempts `from` to `to` of the running loop fail, each but the first after the wait
  // before it: those before kCrashAttempts are warnings, the later ones errors, counted on top of
  // the loops before.
  const auto failAttempts = [&](size_t warnedBefore, size_t erredBefore, int from, int to) {
    for (int attempt = from; attempt <= to; ++attempt) {
      if (attempt > from) {
        ASSERT_TRUE(clock.WaitForTimers(1));
        clock.Advance(kCrashLastRetry);
      }
      if (attempt < kCrashAttempts) {
        ASSERT_TRUE(waitForCount(retry, warnedBefore + attempt));
      } else {
        ASSERT_TRUE(waitForCount(kResourcesStayUntilRevoked, erredBefore + attempt - kCrashAttempts + 1));
      }
    }
  };
  const auto stillPending = [&] {
    proto::ClusterState s = stored();
    EXPECT_EQ(s.Nodes[kNodeB].Status, "pending");
    EXPECT_EQ(s.Nodes[kNodeB].PendingClientId, "2");
    EXPECT_THAT(s.Nodes[kNodeB].Resources, ::testing::SizeIs(2));
    EXPECT_THAT(s.Broken, IsEmpty());
    EXPECT_TRUE(s.Transition.empty());
  };
  auto l = start();
  lose(kNodeB, "2");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  failAttempts(0, 0, 1, kCrashAttempts + 2);
  barrier();
  EXPECT_TRUE(noWriteYet());
  stillPending();
  const auto errors = withMsg(logs.Records(), kResourcesStayUntilRevoked);
  ASSERT_EQ(errors.size(), 3u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i]["level"], "error");
    EXPECT_EQ(errors[i]["node_id"], kNodeB);
    EXPECT_EQ(errors[i]["step"], "revoke");
    EXPECT_EQ(errors[i]["attempt"], kCrashAttempts + static_cast<int>(i));
    EXPECT_EQ(errors[i]["retry_in"], "1m0s");
    EXPECT_THAT(errors[i]["error"].get<std::string>(), ::testing::EndsWith("revoke\" failed: exit status 1"));
  }
  EXPECT_THAT(withMsg(logs.Records(), "crash handling of node failed too often, its resources are broken"), IsEmpty());
  EXPECT_EQ(envs("revoke").size(), static_cast<size_t>(kCrashAttempts + 2));
  l->Stop();
  l.reset();

  // The next loop starts the node's handling over, and keeps to it too. Its crash processor's
  // grace period ends with an empty batch, which writes the unchanged state.
  l = start();
  const size_t warned = kCrashAttempts - 1, erred = 3;
  failAttempts(warned, erred, 1, 1);
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(kCrashLastRetry);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("state"));
  failAttempts(warned, erred, 2, kCrashAttempts + 1);
  barrier();
  EXPECT_TRUE(noWriteYet());
  stillPending();

  // "revoke" succeeds at last: the node is evacuated.
  script("revoke");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kCrashLastRetry);
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000c3", "state"));
  proto::ClusterState after = decode<proto::ClusterState>(evacuation.items[1]);
  EXPECT_EQ(after.Nodes[kNodeB].Status, "ok");
  EXPECT_THAT(after.Transition[kNodeC][kNodeB], ::testing::SizeIs(2));
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// B is lost and its "revoke" fails; while B is "pending" its heartbeat comes back, or it stays
// lost. Once "revoke" is mended B is evacuated and "ok". B no longer counts as lost only when its
// heartbeat is live with another client than the one its handling revoked, once its boot record
// names that client (B rebooted): then C's crash alone is handled. B still lost, or live with the
// revoked client (B was stalled; that client is cut off, and its key goes), still counts, so that
// C's crash starts a lockout (LOCKOUT_THRESHOLD 2); and the loss of the revoked client's key is no
// second crash of B (its crash was handled with that client): no second "pending", reboot
// request, "revoke", "notify" or broadcast.
enum class bAfterLoss { StillLost, RebootedWithANewClient, BackWithTheRevokedClient };

void PrintTo(bAfterLoss b, std::ostream* os) {
  *os << (b == bAfterLoss::StillLost ? "StillLost" : b == bAfterLoss::RebootedWithANewClient ? "RebootedWithANewClient"
                                                                                             : "BackWithTheRevokedClient");
}

class HandledNodeCountTest : public MasterFixture, public ::testing::WithParamInterface<bAfterLoss> {};

TEST_P(HandledNodeCountTest, CountFollowsTheHeartbeatOnceCrashHandlingEnds) {
  const bAfterLoss b = GetParam();
  proto::ClusterState s = cluster({"r1"});
  s.Nodes[kNodeC].Resources["c1"] = proto::ClusterResource{0, "/p/c1", std::nullopt};
  store(s);
  beatAll();
  script("revoke", 1);
  script("notify");
  script("node_crash");
  script("unregister");
  schedule({std::string("x ") + kMaster + " r1", std::string("x ") + kMaster + " c1"});
  auto l = start();
  lose(kNodeB, "2");
  graceAfterAdds(1);
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  ASSERT_TRUE(waitForCount("crash handling of node failed, trying again later", 1));
  if (b == bAfterLoss::RebootedWithANewClient) {
    ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "7").ok());
    ASSERT_TRUE(logs.WaitForMsg("boot timestamp event"));
    beat(kNodeB, "7");
    EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientIds,
                ElementsAre("2", "7"));  // seen
  } else if (b == bAfterLoss::BackWithTheRevokedClient) {
    beat(kNodeB, "2");
  }
  if (b != bAfterLoss::StillLost) {
    ASSERT_TRUE(logs.WaitForMsg("ignore heartbeat event for a node with a non OK status"));
  }
  script("revoke");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kCrashFirstRetry);
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000a1", "state"));
  EXPECT_EQ(decode<proto::ClusterState>(evacuation.items[1]).Nodes[kNodeB].Status, "ok");
  if (b == bAfterLoss::RebootedWithANewClient) {
    // Back from its crash: the clients of the crash are cleared.
    EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes[kNodeB].CrashClientIds, IsEmpty());
  }
  if (b == bAfterLoss::BackWithTheRevokedClient) {
    ASSERT_TRUE(logs.WaitForMsg(
        "heartbeat of node is live with the storage client its crash handling revoked; the node counts as lost"));
    lose(kNodeB, "2");  // the revoked client's key goes: B is counted afresh, but not released
    graceAfterAdds(2);
    ASSERT_TRUE(logs.WaitForMsg(kHandledAlready));
  }

  lose(kNodeC, "3");
  graceAfterAdds(b == bAfterLoss::BackWithTheRevokedClient ? 3 : 2);
  recordedWrite next = nextWrite();
  if (b == bAfterLoss::RebootedWithANewClient) {
    EXPECT_THAT(shape(next), ElementsAre("inbox/00000000000000c3", "inbox/00000000000000a1", "state"));
    nextWrite();  // the broadcast
    EXPECT_EQ(decode<proto::ClusterState>(nextWrite().items.back()).Nodes[kNodeC].Status, "ok");
  } else {
    EXPECT_FALSE(next.multi);
    EXPECT_EQ(decode<proto::ClusterState>(next.items.at(0)).Lockout->Type, "soft");
    EXPECT_EQ(decode<proto::ClusterState>(next.items.at(0)).Nodes[kNodeB].Status, "ok");
  }
  barrier();
  // B was released once (its one "pending" and reboot request), and its client's "revoke" failed
  // once and succeeded once.
  size_t bCrashes = 0;
  for (const auto& r : withMsg(logs.Records(), "node crash")) bCrashes += r.value("node_id", "") == kNodeB;
  EXPECT_EQ(bCrashes, 1u);
  size_t bRevokes = 0;
  for (const std::string& env : envs("revoke")) bRevokes += env.find("CLIENT_ID=2\n") != std::string::npos;
  EXPECT_EQ(bRevokes, 2u);
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(HeartbeatBackWhilePending, HandledNodeCountTest,
                         ::testing::Values(bAfterLoss::StillLost, bAfterLoss::RebootedWithANewClient,
                                           bAfterLoss::BackWithTheRevokedClient),
                         [](const ::testing::TestParamInfo<bAfterLoss>& info) { return ::testing::PrintToString(info.param); });

// What a master makes of B when it starts (B holds r1; the master and C are up). B is down when
// its heartbeat key expired, whether its heartbeat watcher saw it or only read afterwards, or was
// deleted: it is released after the grace period, with the client to cut off being the lost key's
// or that of B's last boot record. B is not down when its key is live; one whose key comes back
// within the grace period is dropped. B down without a known client (no record, and none that a
// master saw live) counts as lost but is not released: C's loss then meets a lockout.
enum class bAtStart { Up, LostWhileWatched, GoneBeforeTheWatcherRead, DeletedWhileWatched, GoneWithNoClientKnown,
                      BackWithinTheGracePeriod };

struct startCase {
  const char* name;
  bAtStart b;
  std::string seen;      // the heartbeat status of B's record at the start; empty: no record
  std::string released;  // the client B is released with; empty: not released
};

void PrintTo(const startCase& c, std::ostream* os) { *os << c.name; }

class MasterStartTest : public MasterFixture, public ::testing::WithParamInterface<startCase> {};

TEST_P(MasterStartTest, EveryNodeThatIsDownIsCountedWhateverTheWatcherSaw) {
  const startCase& c = GetParam();
  proto::ClusterState s = cluster({"r1"});
  if (c.b == bAtStart::GoneWithNoClientKnown) s.Nodes[kNodeB].ClientIds.clear();  // no master saw it either
  store(s);
  beat(kMaster, "1");
  beat(kNodeC, "3");
  if (c.b != bAtStart::GoneWithNoClientKnown) {
    ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  }
  switch (c.b) {
    case bAtStart::Up:
      beat(kNodeB, "2");
      break;
    case bAtStart::LostWhileWatched:
    case bAtStart::DeletedWhileWatched:
      beat(kNodeB, "2");
      ASSERT_NO_FATAL_FAILURE(goneWhileWatched(kNodeB, "2", c.b == bAtStart::DeletedWhileWatched));
      break;
    case bAtStart::GoneBeforeTheWatcherRead:
      beat(kNodeB, "2");
      lose(kNodeB, "2");
      break;
    case bAtStart::GoneWithNoClientKnown:
    case bAtStart::BackWithinTheGracePeriod:
      break;
  }
  script("revoke", 1);  // records the client it is given
  auto l = start();
  const auto atStart = withMsg(logs.Records(), "node is down at the start of the master");
  if (c.seen.empty()) {
    EXPECT_THAT(atStart, IsEmpty());
    EXPECT_EQ(clock.PendingTimers(), 0u);
  } else {
    ASSERT_EQ(atStart.size(), 1u);
    EXPECT_EQ(atStart[0]["node_id"], kNodeB);
    EXPECT_EQ(atStart[0]["heartbeat_status"], c.seen);
    EXPECT_EQ(atStart[0]["client_id"], c.b == bAtStart::GoneWithNoClientKnown ? "" : "2");
  }

  if (!c.released.empty()) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(CrashProcessor::kGracePeriod);
    ASSERT_NO_FATAL_FAILURE(expectBPendingAndItsRevokeFailed(c.released));
    l->Stop();
    return;
  }
  if (c.b == bAtStart::BackWithinTheGracePeriod) {
    beat(kNodeB, "2");
    ASSERT_TRUE(logs.WaitFor([](const std::vector<nlohmann::json>& rs) {
      for (const auto& r : rs) {
        const std::string msg = r.value("msg", "");
        if (msg == "delete node" || msg == "force delete node") return true;
      }
      return false;
    }));
  }
  const bool counted = c.b == bAtStart::GoneWithNoClientKnown;
  if (counted) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(CrashProcessor::kGracePeriod);
    ASSERT_TRUE(waitForCount(kNoClientToCutOff, 1));
    const nlohmann::json error = withMsg(logs.Records(), kNoClientToCutOff).at(0);
    EXPECT_EQ(error["level"], "error");
    EXPECT_EQ(error["node_id"], kNodeB);
  }
  lose(kNodeC, "3");
  graceAfterAdds(1);
  recordedWrite next = nextWrite();
  if (counted) {
    EXPECT_FALSE(next.multi);
    EXPECT_EQ(decode<proto::ClusterState>(next.items.at(0)).Lockout->Type, "soft");
  } else {
    ASSERT_THAT(shape(next), ElementsAre("inbox/00000000000000c3", "inbox/00000000000000a1", "state"));
    EXPECT_EQ(decode<proto::ClusterState>(next.items[2]).Nodes.at(kNodeC).Status, "pending");
  }
  EXPECT_EQ(decode<proto::ClusterState>(next.items.back()).Nodes.at(kNodeB).Status, "ok");
  ASSERT_TRUE(waitForCount("crash handling of node failed, trying again later", counted ? 0 : 1));
  for (const std::string& env : envs("revoke")) EXPECT_THAT(env, ::testing::HasSubstr("CLIENT_ID=3\n"));
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    BAtStart, MasterStartTest,
    ::testing::Values(startCase{"Up", bAtStart::Up, "", ""},
                      startCase{"LostWhileWatched", bAtStart::LostWhileWatched, "Lost", "2"},
                      startCase{"GoneBeforeTheWatcherRead", bAtStart::GoneBeforeTheWatcherRead, "NotFound", "2"},
                      startCase{"DeletedWhileWatched", bAtStart::DeletedWhileWatched, "NotFound", "2"},
                      startCase{"GoneWithNoClientKnown", bAtStart::GoneWithNoClientKnown, "NotFound", ""},
                      startCase{"BackWithinTheGracePeriod", bAtStart::BackWithinTheGracePeriod, "NotFound", ""}),
    [](const ::testing::TestParamInfo<startCase>& info) { return std::string(info.param.name); });

// A cold start: when the master starts, the other nodes' storage clients have not yet written
// their heartbeat keys. Those nodes count as lost, which meets the lockout (LOCKOUT_THRESHOLD 2),
// never a failover; once their keys are there (with the clients their boot records name), the
// lockout ends. Nobody is revoked, rebooted or "pending".
TEST_F(MasterLoopTest, ColdStartWithKeysMissingForAMomentMeetsTheLockout) {
  store(cluster({"r1"}));
  beat(kMaster, "1");
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeC, "3").ok());
  script("revoke");
  auto l = start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(CrashProcessor::kGracePeriod);
  recordedWrite w = nextWrite();
  EXPECT_FALSE(w.multi);
  EXPECT_EQ(decode<proto::ClusterState>(w.items.at(0)).Lockout->Type, "soft");

  beat(kNodeB, "2");
  beat(kNodeC, "3");
  ASSERT_TRUE(logs.WaitFor([](const std::vector<nlohmann::json>& rs) {
    size_t n = 0;
    for (const auto& r : rs) {
      const std::string msg = r.value("msg", "");
      n += msg == "delete node" || msg == "force delete node";
    }
    return n == 2;
  }));
  clock.Advance(CrashProcessor::kGracePeriod);
  w = nextWrite();
  EXPECT_FALSE(w.multi);
  const proto::ClusterState after = decode<proto::ClusterState>(w.items.at(0));
  EXPECT_EQ(after.Lockout->Type, "none");
  for (const auto& [id, n] : after.Nodes) EXPECT_EQ(n.Status, "ok") << id;
  barrier();
  EXPECT_TRUE(noWriteYet());
  EXPECT_THAT(envs("revoke"), IsEmpty());
  EXPECT_THAT(withMsg(logs.Records(), "node crash"), IsEmpty());
  l->Stop();
}

// A node's heartbeat key deleted while the master runs (its storage client ended in order, or
// its key was removed) is a loss, as a master that starts afterwards finds it: B is released with
// the client of its last boot record; C, which has no boot record and whose client no master had
// recorded, with the client whose heartbeat this master saw live at its start.
TEST_F(MasterLoopTest, DeletedHeartbeatKeyIsALoss) {
  proto::ClusterState s = cluster({"r1"});
  s.Nodes[kNodeC].ClientIds.clear();
  store(s);
  beatAll();
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  script("revoke", 1);
  conf.SetQuietly(config::global::ParamLockoutThreshold, 3);  // two nodes lost at once are no lockout
  auto l = start();
  recordedWrite seen = nextWrite();  // the clients seen live at the start
  EXPECT_FALSE(seen.multi);
  EXPECT_THAT(decode<proto::ClusterState>(seen.items.at(0)).Nodes.at(kNodeC).ClientIds, ElementsAre("3"));
  ASSERT_TRUE(waitForCount("boot timestamp event", 1));
  ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeB, "2")).ok());
  ASSERT_TRUE(client->inner().Delete(bg, heartbeatKey(kNodeC, "3")).ok());
  graceAfterAdds(2);
  recordedWrite w = nextMultiWrite();  // the deleted clients leave "client_ids" in a write of their own
  ASSERT_THAT(shape(w), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "inbox/00000000000000c3",
                                    "inbox/00000000000000a1", "state"));
  const proto::ClusterState after = decode<proto::ClusterState>(w.items.back());
  EXPECT_EQ(after.Nodes.at(kNodeB).Status, "pending");
  EXPECT_EQ(after.Nodes.at(kNodeB).PendingClientId, "2");
  EXPECT_EQ(after.Nodes.at(kNodeC).Status, "pending");
  EXPECT_EQ(after.Nodes.at(kNodeC).PendingClientId, "3");
  std::map<std::string, std::string> deleted;
  for (const auto& r : withMsg(logs.Records(), "heartbeat key deleted")) deleted[r["node_id"]] = r["client_id"];
  EXPECT_EQ(deleted, (std::map<std::string, std::string>{{kNodeB, "2"}, {kNodeC, "3"}}));
  ASSERT_TRUE(waitForCount("crash handling of node failed, trying again later", 2));
  EXPECT_THAT(envs("revoke"), UnorderedElementsAre("CLIENT_ID=2\nCLUSTER_NAME=alpha\nX_QUORIX_CALLER=1\n",
                                                   "CLIENT_ID=3\nCLUSTER_NAME=alpha\nX_QUORIX_CALLER=1\n"));
  l->Stop();
}

// B, suspended with r1, goes down; the master started after that (its heartbeat watcher's first
// read came after the loss), or saw it. A move to B is refused for B is down; and B, resumed, is
// handed over as down the same way: released with the client to cut off.
class ResumeTest : public MasterFixture, public ::testing::WithParamInterface<startCase> {};

TEST_P(ResumeTest, ResumedNodeThatIsDownIsReleasedAsAMoveToItIsRefused) {
  const startCase& c = GetParam();
  proto::ClusterState s = cluster({"r1"});
  s.Nodes[kNodeB].Status = "suspended";
  s.Nodes[kMaster].Resources["m1"] = proto::ClusterResource{0, "/p/m1", std::nullopt};
  store(s);
  beat(kMaster, "1");
  beat(kNodeC, "3");
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "2").ok());
  beat(kNodeB, "2");
  if (c.b == bAtStart::GoneBeforeTheWatcherRead) {
    lose(kNodeB, "2");
  } else {
    ASSERT_NO_FATAL_FAILURE(goneWhileWatched(kNodeB, "2", c.b == bAtStart::DeletedWhileWatched));
  }
  script("revoke", 1);
  auto l = start();
  if (c.b == bAtStart::DeletedWhileWatched) {
    // Ended in order: it leaves "client_ids" as the master starts.
    EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientIds, IsEmpty());
  }
  const auto request = [&](const proto::OutboxMessage& msg) {
    auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeC, msg);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(waitGone(client->inner(), key));
  };
  request(proto::outbox::fixtures::Modify("resource_operation_move", "m1", kMaster, kNodeB));
  const std::string refusal = std::string("resource \"m1\" is not moved to node \"") + kNodeB +
                              "\": the node is down (" +
                              (c.seen == "Lost" ? "its storage heartbeat is lost" : "it has no storage heartbeat") + ")";
  ASSERT_TRUE(waitForCount(refusal, 1));
  EXPECT_TRUE(noWriteYet());

  request(proto::outbox::fixtures::Resume(kNodeB));
  EXPECT_EQ(shape(nextWrite()), (std::vector<std::string>{"state", "outbox emptied"}));
  ASSERT_TRUE(waitForCount("heartbeat of resumed node is lost", 1));
  EXPECT_EQ(withMsg(logs.Records(), "heartbeat of resumed node is lost").at(0)["client_id"], c.released);
  graceAfterAdds(1);
  ASSERT_NO_FATAL_FAILURE(expectBPendingAndItsRevokeFailed(c.released));
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    BDown, ResumeTest,
    ::testing::Values(startCase{"LostWhileWatched", bAtStart::LostWhileWatched, "Lost", "2"},
                      startCase{"GoneBeforeTheWatcherRead", bAtStart::GoneBeforeTheWatcherRead, "NotFound", "2"},
                      startCase{"DeletedWhileWatched", bAtStart::DeletedWhileWatched, "NotFound", "2"}),
    [](const ::testing::TestParamInfo<startCase>& info) { return std::string(info.param.name); });

// Each lockout change is stored (with a plain write of the state) and shown by the metric; a
// change that cannot be stored ends the loop, and the next loop resumes from the stored lockout.
TEST_F(MasterLoopTest, LockoutIsStoredAndResumed) {
  store(cluster());
  beatAll();
  auto l = start();
  lose(kNodeB, "2");
  lose(kNodeC, "3");
  graceAfterAdds(2);
  recordedWrite w = nextWrite();
  EXPECT_FALSE(w.multi);
  EXPECT_EQ(decode<proto::ClusterState>(w.items.at(0)).Lockout->Type, "soft");
  barrier();
  EXPECT_EQ(gauge("quorix_lockout_status", "status", "soft"), 1);
  EXPECT_EQ(gauge("quorix_lockout_status", "status", "none"), 0);

  client->onPut = failFor(kvclient::StateKey, 1, base::NewError("store down"));
  clock.Advance(60 * base::Second);
  EXPECT_EQ(nextError(*l).text(), "store down");
  EXPECT_EQ(stored().Lockout->Type, "soft");
  EXPECT_EQ(gauge("quorix_lockout_status", "status", "soft"), 1);
  l->Stop();
  l.reset();

  // The soft lockout runs a whole period again, then turns hard.
  instrumentation::SetLockoutStatus("none");
  l = start();
  EXPECT_EQ(gauge("quorix_lockout_status", "status", "soft"), 1);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60 * base::Second);
  w = nextWrite();
  EXPECT_EQ(decode<proto::ClusterState>(w.items.at(0)).Lockout->Type, "hard");
  barrier();
  EXPECT_EQ(gauge("quorix_lockout_status", "status", "hard"), 1);
  EXPECT_EQ(gauge("quorix_lockout_status", "status", "soft"), 0);

  // A changed threshold reaches the crash processor at once.
  conf.Set(config::global::ParamLockoutThreshold, 5);
  ASSERT_TRUE(logs.WaitFor([](const std::vector<nlohmann::json>& rs) {
    for (const auto& r : rs) {
      if (r.value("msg", "") == "set lockout threshold" && r.value("lockout_threshold", 0) == 5) return true;
    }
    return false;
  }));
  l->Stop();
}

// Heartbeats of unregistered nodes and of nodes that are not "ok" are not followed. A lost node
// whose heartbeat is live again with a client that no crash handling of it revoked no longer
// counts as lost, whether or not its daemon has recorded the client (a record of it later needs
// nothing more); with its boot record naming the client the master logs that it processes the
// heartbeat after the boot record. Every client seen is recorded in the state.
TEST_F(MasterLoopTest, HeartbeatsAndBootRecords) {
  proto::ClusterState s = cluster();
  s.Nodes[kNodeC].Status = "suspended";
  store(s);
  beatAll();
  auto l = start();
  const std::string stranger = "00000000000000f6";

  beat(stranger, "9");
  ASSERT_TRUE(logs.WaitForMsg("ignore heartbeat event for a non-registered node"));
  lose(kNodeC, "3");
  ASSERT_TRUE(logs.WaitForMsg("ignore heartbeat event for a node with a non OK status"));
  EXPECT_EQ(withMsg(logs.Records(), "ignore heartbeat event for a node with a non OK status")[0]["node_status"],
            "suspended");

  lose(kNodeB, "2");
  ASSERT_TRUE(waitForCount("add node", 1));
  beat(kNodeB, "9");  // back with a new client its daemon has not recorded: up for the count
  recordedWrite seen = nextWrite();
  EXPECT_FALSE(seen.multi);
  EXPECT_THAT(decode<proto::ClusterState>(seen.items.at(0)).Nodes.at(kNodeB).ClientIds, ElementsAre("2", "9"));
  ASSERT_TRUE(waitForCount("force delete node", 1));
  EXPECT_EQ(withMsg(logs.Records(), kUpUnrecorded).size(), 1u);
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "9").ok());
  ASSERT_TRUE(waitForCount("node is back with a client its records name", 1));
  auto boot = withMsg(logs.Records(), "boot timestamp event");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0]["node_id"], kNodeB);

  // The boot record came first this time.
  lose(kNodeB, "9");
  ASSERT_TRUE(waitForCount("add node", 2));
  beat(kNodeB, "9");
  ASSERT_TRUE(waitForCount("force delete node", 2));
  auto after = withMsg(logs.Records(), "processing heartbeat event after corresponding boot timestamp event");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["level"], "debug");
  EXPECT_EQ(after[0]["heartbeat_event"]["Status"], 1);
  EXPECT_EQ(after[0]["heartbeat_event"]["NodeId"], kNodeB);
  EXPECT_EQ(after[0]["heartbeat_event"]["ClientId"], "9");
  EXPECT_EQ(after[0]["boot_timestamp_event"]["NodeId"], kNodeB);
  EXPECT_EQ(after[0]["boot_timestamp_event"]["client_id"], "9");
  EXPECT_EQ(withMsg(logs.Records(), "node is back with a client its records name").size(), 1u);

  // Its storage mount made anew without a reboot: up for the count before its client record
  // names the new client.
  lose(kNodeB, "9");
  ASSERT_TRUE(waitForCount("add node", 3));
  beat(kNodeB, "11");
  EXPECT_THAT(decode<proto::ClusterState>(nextWrite().items.at(0)).Nodes.at(kNodeB).ClientIds,
              ElementsAre("2", "9", "11"));
  ASSERT_TRUE(waitForCount("force delete node", 3));
  ASSERT_TRUE(
      kvclient::boot::PutNodeRecord(bg, client->inner(), kvclient::boot::kClientRecords, kNodeB, "11").ok());
  ASSERT_TRUE(waitForCount("node is back with a client its records name", 2));
  EXPECT_EQ(withMsg(logs.Records(), "client record event").size(), 1u);

  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), "00000000000000e5", "4").ok());
  ASSERT_TRUE(logs.WaitForMsg("boot timestamp event for unavailable node"));
  l->Stop();
  EXPECT_TRUE(noWriteYet());
}

// A batch holding only the master's own node while it is the only registered node is dropped.
TEST_F(MasterLoopTest, SoleMasterCrashIsIgnored) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes[kMaster] = node("10.0.0.1", kPRCaps);
  s.Nodes[kMaster].ClientIds = {"1"};
  store(s);
  beat(kMaster, "1");
  auto l = start();
  lose(kMaster, "1");
  graceAfterAdds(1);
  ASSERT_TRUE(logs.WaitForMsg("ignoring master crash since it's the sole registered node in the cluster"));
  auto warning = withMsg(logs.Records(), "ignoring master crash since it's the sole registered node in the cluster");
  EXPECT_FALSE(warning[0].contains("component"));
  ASSERT_TRUE(waitForCount("force delete node", 1));
  l->Stop();
  EXPECT_TRUE(noWriteYet());
}

// The relocate requests in a node's inbox as stored.
std::vector<proto::InboxMessage> storedRelocations(keyvalue::fake::Client& c, const std::string& node) {
  std::vector<proto::InboxMessage> out;
  auto r = c.Get(kBg, kvclient::KeyGen{node}.InboxKey() + "/", {keyvalue::WithPrefix()});
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  for (const auto& kv : r->Kvs) {
    auto m = decode<proto::InboxMessage>(kv);
    if (m.Type == proto::InboxMsgRelocateRequest) out.push_back(m);
  }
  return out;
}

// The loop's evacuation write is in flight when the loop ends: its caller gives up, and the store
// carries the write out, exactly as it was sent, only after the next loop has evacuated the node
// again (to another target). The late write fails as a whole, relocate request included: the
// resource is relocated once, and the stored state is the next loop's.
TEST_F(MasterLoopTest, WriteOfAnEndedLoopThatLandsLateFailsAsAWhole) {
  store(cluster({"r1"}));
  beatAll();
  script("revoke");
  script("notify");
  script("node_crash");
  script("unregister");
  const std::string target = tmp / "target";
  std::ofstream(target) << kNodeC;
  writeScript(tmp / "scripts/schedule", "#!/bin/sh\necho x $(cat " + target + ") r1\n");
  const std::string inboxC = kvclient::KeyGen{kNodeC}.InboxKey() + "/";
  client->giveUp = [&](const std::vector<keyvalue::KeyValue>& kvs) {  // the evacuation to C
    const auto has = [&](const std::function<bool(const std::string&)>& f) {
      return std::any_of(kvs.begin(), kvs.end(), [&](const keyvalue::KeyValue& kv) { return f(kv.Key); });
    };
    return has([&](const std::string& k) { return k.starts_with(inboxC); }) &&
           has([](const std::string& k) { return k == kvclient::StateKey; });
  };

  auto l = start();
  lose(kNodeB, "2");
  graceAfterAdds(1);
  ASSERT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
  nextWrite();  // the broadcast
  ASSERT_TRUE(RecvWithin(client->hanging).has_value());  // the evacuation to C, in flight
  l->Stop();
  ASSERT_TRUE(RecvWithin(client->givenUp).has_value());
  EXPECT_EQ(stored().Nodes[kNodeB].Status, "pending");

  // The next loop evacuates the node again, to the master this time.
  std::ofstream(target, std::ios::trunc) << kMaster;
  l = start();
  nextWrite();  // the broadcast
  recordedWrite evacuation = nextWrite();
  ASSERT_THAT(shape(evacuation), ElementsAre("inbox/00000000000000a1", "state"));

  // Now the store carries out the write the first loop gave up.
  std::vector<base::Error> late = client->applyLate();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(late[0].ok());
  EXPECT_THAT(storedRelocations(client->inner(), kNodeC), IsEmpty());
  ASSERT_EQ(storedRelocations(client->inner(), kMaster).size(), 1u);
  proto::ClusterState s = stored();
  EXPECT_EQ(s.Nodes[kNodeB].Status, "ok");
  ASSERT_NE(s.Transition.GetResource("r1", kNodeB, kMaster), nullptr);
  EXPECT_EQ(s.Transition.GetResource("r1", kNodeB, kNodeC), nullptr);

  // The second loop goes on: its next write is over the generation it wrote itself.
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(
      bg, client->inner(), kNodeC,
      proto::outbox::fixtures::Modify("resource_operation_add", "r2", "", "", proto::outbox::fixtures::Res("/p/r2")));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(waitGone(client->inner(), key));
  EXPECT_TRUE(stored().Nodes[kNodeC].Resources.contains("r2"));
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

// A write of the state by somebody else (kvtool put) ends the loop once, at once: the loop follows
// the key, and its own writes do not end it. Nothing of the loop is written over what is stored,
// and the next loop starts from it: a request written meanwhile is handled over it, a lockout
// stored over it. A deleted key ends the loop the same way.
TEST_F(MasterLoopTest, AWriteOfTheStateBySomebodyElseEndsTheLoopOnce) {
  store(cluster());
  beatAll();
  auto l = start();
  const std::string changed = "cluster state was changed by another writer, the master starts again from what is stored";
  proto::ClusterState theirs = stored();
  theirs.Nodes["00000000000000d4"] = node("10.0.0.4", "basic");
  store(theirs);
  EXPECT_EQ(nextError(*l).text(), kStateChanged);
  auto warned = withMsg(logs.Records(), changed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warning");
  EXPECT_EQ(warned[0]["key"], kvclient::StateKey);
  EXPECT_EQ(warned[0]["event"], "KeyPut");
  l->Stop();
  EXPECT_TRUE(noWriteYet());

  // The request is handled over what is stored.
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(
      bg, client->inner(), kNodeC,
      proto::outbox::fixtures::Modify("resource_operation_add", "r2", "", "", proto::outbox::fixtures::Res("/p/r2")));
  ASSERT_TRUE(err.ok()) << err.text();
  l = start();
  EXPECT_TRUE(waitGone(client->inner(), key));
  EXPECT_THAT(shape(nextWrite()), ElementsAre("state", "outbox emptied"));
  proto::ClusterState s = stored();
  EXPECT_TRUE(s.Nodes.contains("00000000000000d4"));
  EXPECT_TRUE(s.Nodes[kNodeC].Resources.contains("r2"));

  // So is a lockout.
  barrier();  // the loop is done with the request's write
  theirs = s;
  theirs.Nodes["00000000000000e5"] = node("10.0.0.5", "basic");
  store(theirs);
  EXPECT_EQ(nextError(*l).text(), kStateChanged);
  l->Stop();
  l = start();
  lose(kNodeB, "2");
  lose(kNodeC, "3");
  graceAfterAdds(2);
  recordedWrite w = nextWrite();
  EXPECT_FALSE(w.multi);
  EXPECT_EQ(decode<proto::ClusterState>(w.items.at(0)).Lockout->Type, "soft");
  s = stored();
  EXPECT_TRUE(s.Nodes.contains("00000000000000d4"));
  EXPECT_TRUE(s.Nodes.contains("00000000000000e5"));
  EXPECT_FALSE(l->Error().TryRecv().has_value());

  barrier();  // the loop is done with the lockout's write
  ASSERT_TRUE(client->inner().Delete(bg, kvclient::StateKey).ok());
  EXPECT_EQ(nextError(*l).text(), kStateChanged);
  EXPECT_EQ(withMsg(logs.Records(), changed).back()["event"], "KeyDeleted");
  EXPECT_EQ(withMsg(logs.Records(), changed).size(), 3u);
  l->Stop();
}

// A store request of the master that the store never answers ends the loop at its deadline, with
// an error of its own (the context's would end the loop's guard for good), and a warning names
// the request: a request's write, the outbox watcher's delete of an emptied message, the plain
// write of a lockout and the read of the state at the start. While the main task waits for such an
// answer, the stall gauge grows and a warning says so once it passes the deadline.
TEST_F(MasterLoopTest, StoreRequestsWithoutAnswerEndTheLoopAtTheirDeadline) {
  store(cluster());
  beatAll();
  watchHeartbeats();
  base::FakeClock deadlines;
  const std::string emptied = kvclient::KeyGen{kNodeC}.OutboxKey() + "/0b9a4f33-7d6e-4c1e-9a57-c1a9c5d2e8f0";
  struct Case {
    const char* name;
    std::string op, key;
    std::function<void()> trigger;
    std::string err;
    bool busy;  // the main task waits for the answer
  };
  const Case cases[] = {
      {"a request's write", "put multiple", kvclient::StateKey,
       [&] {
         auto [key, err] = kvclient::mailbox::PutNodeOutbox(
             bg, client->inner(), kNodeC,
             proto::outbox::fixtures::Modify("resource_operation_add", "r2", "", "", proto::outbox::fixtures::Res("/p/r2")));
         ASSERT_TRUE(err.ok()) << err.text();
       },
       "put multiple of \"/ha/quorix/master/state\" and 1 more: no answer from the store within 30s", true},
      {"the outbox watcher's delete", "delete", emptied,
       [&] { ASSERT_TRUE(client->inner().Put(bg, emptied, "").ok()); }, kOutboxWatcherError, false},
      {"a lockout's write", "put", kvclient::StateKey,
       [&] {
         lose(kNodeB, "2");
         lose(kNodeC, "3");
         graceAfterAdds(2);
       },
       "put of \"/ha/quorix/master/state\": no answer from the store within 30s", true},
      {"load at the start", "get", kvclient::StateKey, nullptr,
       "get of \"/ha/quorix/master/state\": no answer from the store within 30s", true},
  };
  const std::string kStalled = "master loop has made no progress for longer than a store request may take";
  std::pair<size_t, size_t> seen{0, 0};  // the warnings of the cases before
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->hang = [&](std::string_view op, std::string_view key) { return op == c.op && key == c.key; };
    auto l = newLoop();
    l->setStoreDeadline(kStoreRequestTimeout, deadlines);
    const bool atStart = c.trigger == nullptr;
    base::Error err;
    std::optional<base::Task> starting;
    if (atStart) {
      starting.emplace([&] { err = l->Start(bg); });
    } else {
      ASSERT_TRUE(l->Start(bg).ok());
      c.trigger();
    }
    auto hung = RecvWithin(client->hanging);
    ASSERT_TRUE(hung.has_value());
    EXPECT_EQ(*hung, c.op + " " + c.key);
    ASSERT_TRUE(deadlines.WaitForTimers(1));
    deadlines.Advance(kStoreRequestTimeout);
    if (atStart) {
      starting->Join();
      EXPECT_EQ(err.text(), c.err);
    } else {
      err = nextError(*l);
      EXPECT_EQ(err.text(), c.err);
    }
    EXPECT_FALSE(base::IsContextError(err));
    auto passed = withMsg(logs.Records(), "store request of the master passed its deadline");
    ASSERT_EQ(passed.size(), seen.first + 1);
    EXPECT_EQ(passed.back()["request"], (c.op == "put multiple" ? c.op + " of \"" + c.key + "\" and 1 more"
                                                                 : c.op + " of \"" + c.key + "\""));
    EXPECT_EQ(passed.back()["deadline"], "30s");
    if (c.busy) {
      EXPECT_EQ(gauge("quorix_master_loop_stall_seconds", "", ""), 30);
      auto stalled = withMsg(logs.Records(), kStalled);
      ASSERT_EQ(stalled.size(), seen.second + 1);
      EXPECT_EQ(stalled.back()["busy_for"], "30s");
    }
    l->Stop();
    client->hang = nullptr;
    seen = {passed.size(), withMsg(logs.Records(), kStalled).size()};
    // What the case left in the outboxes is no business of the next one.
    ASSERT_TRUE(client->inner().DeleteMultiple(bg, client->inner().Get(bg, kvclient::OutboxPrefix, {keyvalue::WithPrefix()})->Kvs).ok());
  }
}

// The pids in a text of lines.
std::vector<int> pids(const std::string& text) {
  std::vector<int> out;
  for (const std::string& line : base::Split(text, "\n")) {
    if (!line.empty()) out.push_back(std::stoi(line));
  }
  return out;
}

// Stop ends everything at once: the evacuation's "schedule" script, a crash-handling task that
// waits to hand its node over, and the crash processor waiting to hand a lockout over.
TEST_F(MasterLoopTest, StopWhileEvacuatingAndHandingOver) {
  const std::string fifo = tmp / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  proto::ClusterState s = cluster({"r1"});
  s.Nodes[kNodeB].Status = "pending";
  s.Nodes[kNodeB].PendingClientId = "2";
  const std::string nodeD = "00000000000000d4";
  s.Nodes[nodeD] = node("10.0.0.4", kPRCaps, {"r2"});
  s.Nodes[nodeD].Status = "pending";
  s.Nodes[nodeD].PendingClientId = "4";
  store(s);
  script("revoke");
  script("notify");
  script("node_crash");
  writeScript(tmp / "scripts/schedule", "#!/bin/sh\necho $$ > " + fifo + "\nexec sleep 600\n");
  watchHeartbeats();
  beat(kMaster, "1");
  beat(kNodeC, "3");
  lose(kNodeC, "3");  // lost before the start: seeded
  for (;;) {
    auto ev = runtime::testing::RecvWithin(hb->Chan());
    ASSERT_TRUE(ev.has_value() && *ev);
    if ((*ev)->NodeId == kNodeC && (*ev)->Status == heartbeat::Status::Lost) break;
  }
  size_t threads = ThreadCount();

  auto l = start();
  std::vector<int> running = pids(readFile(fifo));  // one evacuation runs
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(logs.WaitFor([](const std::vector<nlohmann::json>& rs) {
    int n = 0;
    for (const auto& r : rs) {
      n += r.value("msg", "") == "script executed" && r.value("path", "").ends_with("/node_crash");
    }
    return n == 2;  // the other node is at its hand-over
  }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(CrashProcessor::kGracePeriod);  // three crashed nodes: a soft lockout to hand over
  ASSERT_TRUE(logs.WaitForMsg("number of simultaneously crashed nodes exceeds the configured threshold"));
  EXPECT_EQ(withMsg(logs.Records(), "number of simultaneously crashed nodes exceeds the configured threshold")[0]["num_crashed"], 3);

  l->Stop();
  l->Stop();
  EXPECT_EQ(::kill(running[0], 0), -1);
  EXPECT_EQ(SettledThreadCount(threads), threads);
  EXPECT_EQ(stored().Nodes[kNodeB].Status, "pending");
  EXPECT_EQ(stored().Nodes[nodeD].Status, "pending");
  // The two broadcasts, nothing else.
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000a1"));
  EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000a1"));
  EXPECT_TRUE(noWriteYet());
}

// Stop while the "unregister" scripts run kills them. Nothing on behalf of the cut-short work is
// applied or written, not even in the loop's own view of the state: the crashed node stays
// "pending" for the next loop, and the broken resources stay broken with the "cleanup_broken"
// request still waiting for it.
TEST_F(MasterLoopTest, StopWhileUnregistering) {
  const std::string fifo = tmp / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  script("revoke");
  script("notify");
  script("node_crash");
  writeScript(tmp / "scripts/unregister", "#!/bin/sh\necho $$ > " + fifo + "\nexec sleep 600\n");
  beatAll();
  watchHeartbeats();
  for (const bool evacuation : {false, true}) {
    SCOPED_TRACE(evacuation ? "evacuation" : "cleanup_broken");
    proto::ClusterState s = cluster({"r1", "r2", "r3"});
    for (const char* id : {"x1", "x2"}) {
      s.Broken[id] = proto::ClusterResource{0, std::string("/p/") + id, std::nullopt};
      s.Broken[id].SetBroken("old", clock);
    }
    store(s);
    if (evacuation) {
      schedule({std::string("x ") + kNodeC + " r1", std::string("x ") + kNodeC + " r2", std::string("x ") + kNodeC + " r3"});
    } else {
      schedule({std::string("x ") + kNodeC + " x1", std::string("x ") + kNodeC + " x2"});
    }
    size_t threads = ThreadCount();
    auto l = start();
    std::string request;
    if (evacuation) {
      lose(kNodeB, "2");
      graceAfterAdds(1);
    } else {
      auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeB, proto::outbox::fixtures::Cleanup());
      ASSERT_TRUE(err.ok()) << err.text();
      request = key;
    }
    std::vector<int> running = pids(readFile(fifo));
    ASSERT_FALSE(running.empty());
    l->Stop();
    for (int pid : running) EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(SettledThreadCount(threads), threads);
    EXPECT_TRUE(waitForCount("resources unregistration cancelled", evacuation ? 2 : 1));
    if (evacuation) {
      EXPECT_THAT(shape(nextWrite()), ElementsAre("inbox/00000000000000b2", "inbox/00000000000000a1", "state"));
      EXPECT_THAT(shape(nextWrite()), UnorderedElementsAre("inbox/00000000000000a1", "inbox/00000000000000c3"));
      EXPECT_EQ(stored().Nodes[kNodeB].Status, "pending");
    } else {
      auto left = client->inner().Get(bg, request);
      ASSERT_TRUE(left.has_value());
      ASSERT_EQ(left->Kvs.size(), 1u);
      EXPECT_FALSE(left->Kvs[0].Value.empty());  // neither emptied nor refused
      ASSERT_TRUE(client->inner().Delete(bg, request).ok());
    }
    EXPECT_TRUE(noWriteYet());
    // The loop's own view was not changed either.
    l->state().Read([&](const proto::ClusterState& held) {
      EXPECT_EQ(held.Nodes.at(kNodeB).Status, evacuation ? "pending" : "ok");
      EXPECT_EQ(held.Nodes.at(kNodeB).Resources.size(), 3u);
      EXPECT_EQ(held.Broken.size(), 2u);
      EXPECT_THAT(held.Transition, IsEmpty());
    });
  }
}

// A release whose write does not fit is tried again only for a node that is still lost. The
// state is at the store's limit here, so that B "pending" does not fit, until a request frees
// room.
class ReleaseRetryFixture : public MasterFixture {
 protected:
  // The cluster with B (r1) and C (a resource with a long path, whose removal makes room); one
  // store message holds the stored state but not the state with B "pending".
  void SetUp() override {
    proto::ClusterState s = cluster({"r1"});
    std::string path = "/p/";
    std::mt19937 random(44);
    for (int k = 0; k < 5000; ++k) path += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    s.Nodes[kNodeC].Resources["room"] = proto::ClusterResource{0, path, std::nullopt};
    s.Broken["x1"] = proto::ClusterResource{0, "/p/x1", std::nullopt};
    s.Broken["x1"].SetBroken("old", clock);
    store(s);
    proto::ClusterState pending = s;
    pending.Nodes[kNodeB].Status = "pending";
    pending.Nodes[kNodeB].PendingClientId = "2";
    pending.Nodes[kNodeB].CrashClientIds = {"2"};
    const keyvalue::KeyValue item = kvclient::cluster::PrepareSizedState(pending)->Item;
    client->batchLimit = item.Key.size() + item.Value.size() - 1;
    beatAll();
    script("revoke");
    script("notify");
    script("node_crash");
    script("unregister");
    schedule({std::string("x ") + kNodeC + " r1"});
  }
  // Puts the request into the sender's outbox and takes the master's writes up to the one that
  // carries its outcome.
  void request(const std::string& sender, const proto::OutboxMessage& msg) {
    auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), sender, msg);
    ASSERT_TRUE(err.ok()) << err.text();
    for (;;) {
      const recordedWrite w = nextWrite();
      ASSERT_FALSE(w.items.empty());
      if (w.items.back().Key == key) return;
    }
  }
  // B's heartbeat is lost and its release does not fit; then the removal of C's resource makes
  // room.
  std::unique_ptr<MasterLoop> releaseFailsThenRoom() {
    auto l = start();
    lose(kNodeB, "2");
    graceAfterAdds(1);
    const std::string failed = "crash handling of node failed, trying again later";
    EXPECT_TRUE(waitForCount(failed, 1));
    EXPECT_EQ(withMsg(logs.Records(), failed).at(0)["step"], "release");
    EXPECT_TRUE(noWriteYet());
    request(kNodeC, proto::outbox::fixtures::Modify("resource_operation_delete", "room"));
    return l;
  }

  const std::string dropped = "node is no longer lost, its release is not tried again";
};

// Before the retry B's heartbeat comes back, or B is suspended, or it leaves: the retry drops B,
// which is neither rebooted, revoked nor evacuated, and keeps what it is.
enum class releaseChange { HeartbeatBack, Suspended, Left };

struct releaseCase {
  const char* name;
  releaseChange change;
  std::string status;  // B's status afterwards; empty: not registered
  std::string reason;  // why B is dropped
};

void PrintTo(const releaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseRetryTest : public ReleaseRetryFixture, public ::testing::WithParamInterface<releaseCase> {};

TEST_P(ReleaseRetryTest, NodeThatIsNoLongerLostIsDroppedFromTheRetries) {
  const releaseCase& c = GetParam();
  auto l = releaseFailsThenRoom();
  switch (c.change) {
    case releaseChange::HeartbeatBack:
      beat(kNodeB, "2");
      ASSERT_TRUE(waitForCount("change heartbeat status", 1));
      break;
    case releaseChange::Suspended:
      request(kNodeC, proto::outbox::fixtures::Suspend(kNodeB));
      break;
    case releaseChange::Left:
      request(kNodeC, proto::outbox::fixtures::Leave(kNodeB));
      break;
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kCrashFirstRetry);
  ASSERT_TRUE(logs.WaitForMsg(dropped));
  const nlohmann::json logged = withMsg(logs.Records(), dropped).at(0);
  EXPECT_EQ(logged["node_id"], kNodeB);
  EXPECT_EQ(logged["client_id"], "2");
  EXPECT_EQ(logged["reason"], c.reason);
  barrier();
  EXPECT_TRUE(noWriteYet());
  EXPECT_THAT(journalLines(), ::testing::Each(::testing::StartsWith("write ")));  // no script ran
  proto::ClusterState s = stored();
  if (c.status.empty()) {
    EXPECT_FALSE(s.Nodes.contains(kNodeB));
  } else {
    EXPECT_EQ(s.Nodes[kNodeB].Status, c.status);
    EXPECT_EQ(s.Nodes[kNodeB].PendingClientId, "");
    EXPECT_THAT(s.Nodes[kNodeB].Resources, ::testing::SizeIs(1));
  }
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReleaseRetryTest,
    ::testing::Values(
        releaseCase{"HeartbeatBack", releaseChange::HeartbeatBack, "ok", "it is not down"},
        releaseCase{"Suspended", releaseChange::Suspended, "suspended", "the node is \"suspended\""},
        releaseCase{"Left", releaseChange::Left, "", "the node is not registered"}),
    [](const ::testing::TestParamInfo<releaseCase>& info) { return std::string(info.param.name); });

using ReleaseRetryCheckTest = ReleaseRetryFixture;

// B is back before the retry of its release (rebooted: its boot record and its live key name
// client 7) while the main task is busy (a "cleanup_broken" whose "schedule" waits) and the
// heartbeat watcher waits to hand over five other nodes' events first, so that its cache does not
// know yet that B is back when the retry is due. The retry asks the store: B is dropped, neither
// rebooted nor revoked, and r1 stays on it.
TEST_F(ReleaseRetryCheckTest, NodeBackBeforeItsHeartbeatEventIsTakenIsNotReleasedByTheRetry) {
  auto l = releaseFailsThenRoom();
  ASSERT_TRUE(kvclient::boot::PutNodeTimestamp(bg, client->inner(), kNodeB, "7").ok());
  ASSERT_TRUE(waitForCount("boot timestamp event", 1));
  const std::string go = tmp / "go";
  script("schedule", 0, "while [ ! -e " + go + " ]; do sleep 0.01; done\necho 'x " + kNodeC + " x1'\n");
  auto [key, err] = kvclient::mailbox::PutNodeOutbox(bg, client->inner(), kNodeC, proto::outbox::fixtures::Cleanup());
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(waitForCount("running scheduler for broken resources", 1));
  for (int i = 1; i <= 5; ++i) beat("00000000000000e" + std::to_string(i), "9");
  ASSERT_TRUE(waitForCount("using key as a heartbeat key", 1));  // the first waits for the main task
  beat(kNodeB, "7");
  clock.Advance(kCrashFirstRetry);
  std::ofstream(go).close();

  ASSERT_TRUE(logs.WaitForMsg(dropped));
  const nlohmann::json logged = withMsg(logs.Records(), dropped).at(0);
  EXPECT_EQ(logged["node_id"], kNodeB);
  EXPECT_EQ(logged["reason"], "it is not down");
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5) << "no write of the request";
    if (nextWrite().items.back().Key == key) break;
  }
  barrier();
  EXPECT_EQ(withMsg(logs.Records(), "node crash").size(), 1u);  // the release that did not fit
  EXPECT_THAT(envs("revoke"), IsEmpty());
  const proto::ClusterNode b = stored().Nodes.at(kNodeB);
  EXPECT_EQ(b.Status, "ok");
  EXPECT_THAT(b.Resources, ::testing::SizeIs(1));
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

using ReleaseLostAgainTest = ReleaseRetryFixture;

// B's heartbeat comes back and is lost again, with the same client, before the retry: the crash
// processor counts B afresh, so the retry drops B, and the processor's next batch releases it
// once; B is handled and evacuated once.
TEST_F(ReleaseLostAgainTest, NodeLostAgainIsReleasedOnlyByTheCrashProcessor) {
  auto l = releaseFailsThenRoom();
  // A second after the failed release: the processor's new grace period ends a second after the
  // retry.
  clock.Advance(base::Second);
  beat(kNodeB, "2");
  // B counts as up once the master has decided so: a loss that its heartbeat cache already holds
  // at that decision keeps B lost, and the crash processor would not count it afresh.
  ASSERT_TRUE(waitForCount(kUpUnrecorded, 1));
  lose(kNodeB, "2");
  ASSERT_TRUE(waitForCount("add node", 2));
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(kCrashFirstRetry - base::Second);
  ASSERT_TRUE(logs.WaitForMsg(dropped));
  EXPECT_EQ(withMsg(logs.Records(), dropped).at(0)["reason"], "the crash processor no longer counts it as lost");
  barrier();
  EXPECT_TRUE(noWriteYet());

  // The release (its requests may go ahead of the state in writes of their own), the broadcast
  // and the evacuation.
  clock.Advance(base::Second);
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5) << "no evacuation";
    const recordedWrite w = nextWrite();
    if (shape(w) == std::vector<std::string>{"inbox/00000000000000c3", "state"}) {
      EXPECT_EQ(decode<proto::ClusterState>(w.items[1]).Nodes[kNodeB].Status, "ok");
      break;
    }
  }
  barrier();
  EXPECT_TRUE(noWriteYet());
  size_t reboots = 0;
  for (const std::string& line : journalLines()) reboots += line.find("inbox/00000000000000b2") != std::string::npos;
  EXPECT_EQ(reboots, 1u);
  EXPECT_EQ(envs("revoke").size(), 1u);
  EXPECT_EQ(withMsg(logs.Records(), "node crash").size(), 2u);  // the release that did not fit, and this one
  EXPECT_FALSE(l->Error().TryRecv().has_value());
  l->Stop();
}

}  // namespace
}  // namespace quorix::monitor::master
