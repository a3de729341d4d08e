/*
 * Tests the master loop builder and the master loop's error queue. The builder test stores a state
 * holding node n1 through one fake client, builds a loop, swaps in a second client and builds
 * again. It then checks that each loop keeps the client it was built with, that both share the
 * watcher and the default scripts, and that each owns a state holder that loads from its own
 * client. The error test fills the one-slot error queue and starts a loop that refuses to start.
 * It then checks that a second send fails at once instead of blocking.
 */
#include "pkg/quorix/monitor/master_loop.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/monitor/master_loop_builder.h"

namespace quorix::monitor {
namespace {

// A default context shared by the calls of both tests.
const base::Context kBg;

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
  // Only the first loop's client holds n1, so only its state finds the node; the second loop's
  // fake client is empty.
  EXPECT_TRUE(first->state().ReadNode("n1", [](const proto::ClusterNode&) {}));
  ASSERT_TRUE(second->state().Load(kBg).ok());
  EXPECT_FALSE(second->state().ReadNode("n1", [](const proto::ClusterNode&) {}));
}

TEST(MasterLoopTest, ErrorQueueAndSendError) {
  logging::CaptureLogs logs;
  auto loop = NewMasterLoop(keyvalue::fake::NewClient(), nullptr, scripting::Default());
  EXPECT_EQ(loop->Error().Cap(), 1u);
  EXPECT_TRUE(Error(loop.get()) == loop->Error());
  // A null loop yields a null queue, and receiving from it returns nothing without blocking.
  EXPECT_TRUE(Error(nullptr).IsNull());
  EXPECT_FALSE(Error(nullptr).TryRecv().has_value());

  const base::Error first = base::NewError("first");
  EXPECT_TRUE(loop->sendError(first));  // room in the queue
  base::Error err = loop->Start(kBg);
  EXPECT_EQ(err.text(), "master loop cannot start yet");
  EXPECT_TRUE(loop->ctx().IsDone());  // nothing of the loop keeps running
  // The queue is full and the loop's context has ended: false at once.
  EXPECT_FALSE(loop->sendError(base::NewError("second")));
  auto got = loop->Error().TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(first));

  // Stop is called twice on a loop that failed to start; neither call may fail or hang.
  loop->Stop();
  loop->Stop();
}

}  // namespace
}  // namespace quorix::monitor
