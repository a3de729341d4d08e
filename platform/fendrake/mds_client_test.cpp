// The MDS client of the library against an in-process fendrake-mds.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/mds_kv_proto.h"
#include "platform/fendrake/test_support.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::platform::fendrake {
namespace {

using mds::Match;
using mds::MdsServer;
using testing::Client;
using testing::Completions;
using testing::Req;
using std::chrono::milliseconds;

// Marks a request only the master may serve, which is what makes non-masters redirect or refuse
// it.
constexpr uint32_t kStrict = TQS_MDS_KV_F_STRICTLY_MASTER;

Match OnOp(uint32_t op) {
  Match m;
  m.op = op;
  return m;
}

class FendrakeMdsClient : public ::testing::Test {
 protected:
  // The test root and host id file must exist before any client reads its configuration. The bug
  // count is noted so TearDown can require that no library bug was reported. Each endpoint asks
  // for port 0, and Cluster looks the bound addresses up by id.
  void SetUp() override {
    testing::TestRoot();
    testing::WriteHostId(0x1a);
    bugs_ = tqs_bug_count();
    mds::ServerOptions o;
    o.endpoints = {{1, 0xa1, "127.0.0.1:0"}, {2, 0xa2, "127.0.0.1:0"}, {3, 0xa3, "127.0.0.1:0"}};
    auto s = MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Stopping the server first lets the checks below see every message freed after the
    // connections close.
    server_->Stop();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }
  // A cluster file listing the given endpoints.
  std::string Cluster(const std::vector<uint64_t>& ids, const std::string& extra = "") {
    // The static counter gives each cluster file in the process its own name: c1, c2 and so on.
    static int n = 0;
    std::string name = "c" + std::to_string(++n);
    std::vector<std::string> addrs;
    for (auto id : ids) addrs.push_back(server_->Address(id));
    testing::WriteCluster(name, addrs, extra);
    return name;
  }
  // The server's request log filtered to one operation, in arrival order.
  std::vector<mds::RequestLogEntry> Log(uint32_t op) {
    std::vector<mds::RequestLogEntry> out;
    for (auto& e : server_->RequestLog()) {
      if (e.op == op) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<MdsServer> server_;
  uint64_t bugs_ = 0;
};

TEST_F(FendrakeMdsClient, RequestsOverTheBoundLocalAddress) {
  // local_addr makes the server see a known source address; max_msg_size = 4096 must reach the
  // endpoint's params.
  Client c(Cluster({1}, "local_addr = 127.0.0.5\nmax_msg_size = 4096\n"));
  ASSERT_EQ(c.init_result(), 0);
  EXPECT_EQ(c.mds()->rpc->params.max_msg_size, 4096u);
  // Before the loop runs the connection is being made; its local address is known already.
  EXPECT_EQ(c.State(), TQS_ST_CONNECT);
  EXPECT_EQ(c.LocalAddr().rfind("127.0.0.5:", 0), 0u) << c.LocalAddr();
  c.Start();

  auto put = c.Call(Req(TQS_MDS_KV_OP_PUT, "/k", "v", 0, kStrict));
  ASSERT_EQ(put.code, 0u);
  auto get = c.Call(Req(TQS_MDS_KV_OP_GET, "/k", "", 0, kStrict));
  ASSERT_EQ(get.code, 0u);
  ASSERT_EQ(get.msg.items.size(), 1u);
  EXPECT_EQ(get.msg.items[0].value, "v");
  // The matching generation shows the get read the very item the put wrote.
  EXPECT_EQ(get.msg.items[0].generation, put.msg.items[0].generation);
  EXPECT_EQ(get.header.type, TQS_MDS_KVSTORE_MSG_TYPE);
  EXPECT_EQ(c.State(), TQS_ST_WORK);

  auto log = Log(TQS_MDS_KV_OP_PUT);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].from, "127.0.0.5");
  EXPECT_NE(log[0].xid, 0u);

  c.Fini();
  int err = 0;
  // After Fini the endpoint is unconnected, so the local-address query reports a negative errno
  // instead of an address.
  c.LocalAddr(&err);
  EXPECT_EQ(err, -107);
}

TEST_F(FendrakeMdsClient, FollowsRedirectsToTheMaster) {
  Client c(Cluster({2}));  // endpoint 1 is the master
  ASSERT_EQ(c.init_result(), 0);
  c.Start();
  ASSERT_EQ(c.Call(Req(TQS_MDS_KV_OP_PUT, "/a", "1", 0, kStrict)).code, 0u);
  auto log = Log(TQS_MDS_KV_OP_PUT);
  // One put gives two log entries: endpoint 2 answers 200, a redirect, and the retry at master 1
  // answers 0.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].endpoint, 2u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].endpoint, 1u);
  EXPECT_EQ(log[1].status, 0);

  // The master moves: the next strict request follows it.
  ASSERT_EQ(server_->SetMaster(3), "");
  ASSERT_EQ(c.Call(Req(TQS_MDS_KV_OP_PUT, "/a", "2", 0, kStrict)).code, 0u);
  EXPECT_EQ(Log(TQS_MDS_KV_OP_PUT).back().endpoint, 3u);

  // Without a master the request ends with "not master".
  ASSERT_EQ(server_->RemoveMaster(), "");
  EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_PUT, "/a", "3", 0, kStrict)).code,
            uint32_t{TQS_ERR_MDS_NOT_MASTER});
}

TEST_F(FendrakeMdsClient, FixedTargetDoesNotFollowRedirects) {
  Client c(Cluster({1}));
  ASSERT_EQ(c.init_result(), 0);
  // The target is set before Start, so even the first request goes to endpoint 2, which is not the
  // master.
  ASSERT_EQ(c.SetTarget(server_->Address(2)), 0);
  c.Start();
  EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_PUT, "/a", "1", 0, kStrict)).code,
            uint32_t{TQS_ERR_MDS_NOT_MASTER});
  // Requests that need no master are served where the client is.
  EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_GET, "/a")).code, uint32_t{TQS_ERR_NOTFOUND});
  // Every request, including the refused put, reached endpoint 2 only.
  for (const auto& e : server_->RequestLog()) EXPECT_EQ(e.endpoint, 2u);
}

TEST_F(FendrakeMdsClient, QueuesRequestsUntilConnected) {
  // All endpoints are down before the client exists, so it starts out retrying its connection.
  for (uint64_t id : {1, 2, 3}) ASSERT_EQ(server_->Down(id), "");
  Client c(Cluster({1, 2, 3}));
  ASSERT_EQ(c.init_result(), 0);
  c.Start();
  tqs_msg_t* m = c.Build(Req(TQS_MDS_KV_OP_GET, "/nothing"));
  c.Submit(m);
  // Only endpoint 3 comes back, so the queued request must be sent there once that connection is
  // up.
  ASSERT_EQ(server_->Up(3), "");
  ASSERT_TRUE(Completions::Get().Wait(m));
  EXPECT_EQ(c.Result(m).code, uint32_t{TQS_ERR_NOTFOUND});
  // Exactly one completion: the wait before the connection did not end the message early.
  EXPECT_EQ(Completions::Get().Count(m), 1);
  c.Release(m);
  EXPECT_EQ(server_->RequestLog().at(0).endpoint, 3u);
}

TEST_F(FendrakeMdsClient, QueuedRequestFailsAfterTheConnectTimeout) {
  ASSERT_EQ(server_->Down(1), "");
  // With a 100 ms connect timeout, the request queued behind a dead endpoint fails with a network
  // error rather than waiting.
  Client c(Cluster({1}, "connect_timeout_ms = 100\n"));
  ASSERT_EQ(c.init_result(), 0);
  c.Start();
  EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_GET, "/x")).code, uint32_t{TQS_ERR_NET});
}

TEST_F(FendrakeMdsClient, FiniCompletesEverythingInFlightOnce) {
  Client c(Cluster({1}));
  ASSERT_EQ(c.init_result(), 0);
  c.Start();
  // Puts are held at the server, so all three stay in flight when Fini runs.
  server_->Hold(OnOp(TQS_MDS_KV_OP_PUT));
  std::vector<tqs_msg_t*> msgs;
  for (int i = 0; i < 3; i++) {
    msgs.push_back(c.Build(Req(TQS_MDS_KV_OP_PUT, "/k" + std::to_string(i), "v")));
    c.Submit(msgs.back());
  }
  ASSERT_TRUE(server_->WaitHeld(3, milliseconds(20000)));
  c.Fini();
  // Replies released after Fini come too late. Each message still completes once, with INTERRUPTED
  // and no response.
  server_->Release();
  for (auto* m : msgs) {
    ASSERT_TRUE(Completions::Get().Wait(m));
    EXPECT_EQ(Completions::Get().Count(m), 1);
    EXPECT_EQ(c.Result(m).code, uint32_t{TQS_ERR_INTERRUPTED});
    EXPECT_EQ(m->response, nullptr);
  }
  // A submission after fini ends at once as unavailable.
  tqs_msg_t* late = c.Build(Req(TQS_MDS_KV_OP_GET, "/k0"));
  c.Submit(late);
  ASSERT_TRUE(Completions::Get().Wait(late));
  EXPECT_EQ(c.Result(late).code, uint32_t{TQS_ERR_UNAVAIL});
  msgs.push_back(late);
  for (auto* m : msgs) c.Release(m);
}

TEST_F(FendrakeMdsClient, LostConnectionFailsRequestsInFlightAndReconnects) {
  // The fixed local address lets Cut drop just this client's connection.
  Client c(Cluster({1}, "local_addr = 127.0.0.7\n"));
  ASSERT_EQ(c.init_result(), 0);
  c.Start();
  server_->Hold(OnOp(TQS_MDS_KV_OP_PUT));
  tqs_msg_t* m = c.Build(Req(TQS_MDS_KV_OP_PUT, "/k", "v"));
  c.Submit(m);
  ASSERT_TRUE(server_->WaitHeld(1, milliseconds(20000)));
  server_->Cut("127.0.0.7");
  ASSERT_TRUE(Completions::Get().Wait(m));
  EXPECT_EQ(c.Result(m).code, uint32_t{TQS_ERR_NET});
  c.Release(m);
  // The held put is let go and answered after the cut, so the later get finds /k and the client
  // has reconnected on its own.
  server_->Unhold();
  server_->Release();
  server_->Heal("127.0.0.7");
  EXPECT_EQ(c.Call(Req(TQS_MDS_KV_OP_GET, "/k")).code, 0u);  // the held put was done
}

TEST_F(FendrakeMdsClient, EverySubmissionCompletesExactlyOnce) {
  Client c(Cluster({1, 2, 3}));
  ASSERT_EQ(c.init_result(), 0);
  c.Start();
  // Completions run on the loop thread.
  std::promise<std::thread::id> loop_thread;
  // A job runs on the loop thread, so its thread id is the one every completion must carry.
  tqs_call_in_job(
      c.proc(),
      [](void* p) {
        static_cast<std::promise<std::thread::id>*>(p)->set_value(std::this_thread::get_id());
      },
      &loop_thread);
  const std::thread::id loop = loop_thread.get_future().get();
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> workers;
  // Four workers with 25 puts each make 100 submissions, matching the expected done count.
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; i++) {
        tqs_msg_t* m = c.Build(Req(TQS_MDS_KV_OP_PUT, fmt::format("/w{}/{}", w, i), "v", 0, kStrict));
        c.Submit(m);
        if (!Completions::Get().Wait(m)) {
          failed++;
          continue;
        }
        if (Completions::Get().Count(m) != 1) failed++;
        if (Completions::Get().Thread(m) != loop) failed++;
        uint32_t code = c.Result(m).code;
        // NOT_MASTER and NET are allowed, because the master moves while the requests are in
        // flight.
        if (code != 0 && code != TQS_ERR_MDS_NOT_MASTER && code != TQS_ERR_NET) failed++;
        c.Release(m);
        done++;
      }
    });
  }
  // The master moves five times while the workers run, forcing redirects and reconnects under
  // load.
  for (uint64_t id : {2, 3, 1, 2, 1}) ASSERT_EQ(server_->SetMaster(id), "");
  for (auto& t : workers) t.join();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace quorix::platform::fendrake
