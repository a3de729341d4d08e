// Plain endpoints: a server endpoint answers what a client endpoint of the same engine calls.
#include "kestrand-core/tqs/tqs_io/rpc/endpoint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::rpc {
namespace {

// Returns once the loop thread runs its loop (Start may return before it has entered it).
void WaitForLoop(event_loop::EvtLoop& loop) {
  // Closing the signal from a job proves the loop thread has entered its loop and runs jobs.
  base::Signal ran = base::Signal::Make();
  tqs_call_in_job(loop.CPtr(), [](void* s) { static_cast<base::Signal*>(s)->Close(); }, &ran);
  ran.Wait();
}

std::string PayloadOf(const Msg& m) {
  return std::string(reinterpret_cast<const char*>(m.Payload()), m.PayloadSize());
}

class TqsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests re-execute the binary, because this process has a running loop thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bugs_ = tqs_bug_count();
  }
  void TearDown() override {
    // By the end of each test, every library message must be freed and no new library bug counted.
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }
  uint64_t bugs_ = 0;
};

// What the server's handler saw of a request.
struct Seen {
  base::Mutex mu;
  std::string peer GUARDED_BY(mu);
  Role_t role GUARDED_BY(mu) = ROLE_TEST;
  uint64_t host GUARDED_BY(mu) = 0;
};

TEST_F(TqsEndpoints, ClientCallsServer) {
  auto loop = event_loop::New();
  ASSERT_NE(loop, nullptr);
  auto eng = NewEngine(*loop, ROLE_TOOL);
  eng->SetHostId(types::NodeId{0x77});
  Params params;
  params.Init(4096, 1, 0, 0);

  Seen seen;
  auto srv = eng->NewSrvEp(
      [&](SrvReqMsg req) {
        // The payload is copied because it is upper-cased in place before it is written into the
        // response.
        std::string payload = PayloadOf(req);
        {
          base::MutexLock g(seen.mu);
          seen.peer = req.GetPeerAddress();
          seen.role = req.GetPeerRole();
          seen.host = req.GetPeerHost().value;
        }
        if (payload == "fail") {
          // The error response goes out on the server endpoint, and the client sees a failed
          // request with no response.
          req.AllocErrResp(req.ep(), tqserr::ErrTempUnavail).Send();
          return;
        }
        SrvRespMsg resp = req.AllocResp(static_cast<uint32_t>(payload.size()));
        for (char& c : payload) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::memcpy(resp.Payload(), payload.data(), payload.size());
        resp.Send();
        // Send leaves the response record pointing at nothing.
        EXPECT_EQ(resp.CPtr(), nullptr);
      },
      params);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->State(), st_UNCONN);
  // A text without host:port fails at parsing, before the library listens.
  EXPECT_FALSE(srv->Listen("nowhere"));
  ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
  EXPECT_EQ(srv->State(), st_WORK);
  tqs_netaddr_t where{};
  // Port 0 lets the system choose. The bound address is read back and formatted as text for the
  // client.
  ASSERT_EQ(tqs_rpc_get_local_addr(srv->CPtr(), &where), 0);
  char text[128];
  ASSERT_GT(tqs_format_netaddr(text, sizeof text, &where), 0);

  ASSERT_TRUE(loop->Start("endpoints"));
  WaitForLoop(*loop);
  // Listen is only allowed before the loop starts, so the child process dies with the Panic text.
  EXPECT_DEATH(srv->Listen("127.0.0.1:0"), "Event loop already running on RPC Listen call");

  // Made while the loop runs: attached on the loop.
  auto cli = eng->NewClntEp(params);
  ASSERT_NE(cli, nullptr);
  // A host without a port is rejected.
  EXPECT_FALSE(cli->SetPeerAddress("127.0.0.1"));
  ASSERT_TRUE(cli->SetPeerAddress(text));

  auto call = [&](const std::string& payload) {
    auto m = cli->NewReqMsg(7, static_cast<uint32_t>(payload.size()));
    // Size counts the 24-byte RPC header plus the payload.
    EXPECT_EQ(m->Size(), payload.size() + 24);
    EXPECT_EQ(m->Type(), 7u);
    std::memcpy(m->Payload(), payload.data(), payload.size());
    cli->Submit(m);
    return m;
  };

  auto ok = call("hello");
  ASSERT_FALSE(ok->IsFailed());
  auto resp = ok->GetResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(PayloadOf(*resp), "HELLO");
  // The request reports its connection's peer: the server's address text, and the engine's role
  // and host id, since both ends share one engine.
  EXPECT_EQ(ok->GetPeerAddress(), text);
  EXPECT_EQ(ok->GetPeerRole(), ROLE_TOOL);
  EXPECT_EQ(ok->GetPeerHost().value, 0x77u);
  {
    base::MutexLock g(seen.mu);
    EXPECT_EQ(seen.peer.rfind("127.0.0.1:", 0), 0u) << seen.peer;
    EXPECT_EQ(seen.role, ROLE_TOOL);
    EXPECT_EQ(seen.host, 0x77u);
  }
  // Read from the request header, so the next call can be checked for a larger xid.
  uint64_t first_xid = reinterpret_cast<tqs_rpc_hdr_t*>(ok->Body())->xid.val;
  ok->Release();

  auto failed = call("fail");
  EXPECT_TRUE(failed->IsFailed());
  EXPECT_EQ(failed->GetError().text(), "tqs error 40: temporarily unavailable, try again");
  EXPECT_FALSE(failed->GetResponse().has_value());
  EXPECT_GT(reinterpret_cast<tqs_rpc_hdr_t*>(failed->Body())->xid.val, first_xid);  // fresh ids
  failed->Release();

  // An aborted connection completes what is sent on it.
  cli->Abort();
  auto aborted = call("after abort");
  EXPECT_TRUE(cli->IsAborted());
  EXPECT_TRUE(aborted->IsFailed());
  aborted->Release();

  cli->Close();
  // After Close, both State and a second Close panic in the child.
  EXPECT_DEATH(cli->State(), "RPC endpoint is already closed");
  EXPECT_DEATH(cli->Close(), "RPC endpoint is already closed");
  srv->Close();
  loop->Stop();
  loop->Wait();
  loop->Free();
}

// With no running loop, creating and closing run directly in a coroutine bracket instead of as
// loop jobs.
TEST_F(TqsEndpoints, ClosedWithoutLoop) {
  auto loop = event_loop::New();
  auto eng = NewEngine(*loop, ROLE_TEST);
  Params params;
  params.Init(1024, 1, 0, 0);
  auto srv = eng->NewSrvEp([](SrvReqMsg) {}, params);
  auto cli = eng->NewClntEp(params);
  ASSERT_NE(srv, nullptr);
  ASSERT_NE(cli, nullptr);
  cli->Close();
  srv->Close();
}

TEST_F(TqsEndpoints, RequestWithoutEndpointIsReported) {
  auto loop = event_loop::New();
  auto eng = NewEngine(*loop, ROLE_TEST);
  Params params;
  params.Init(1024, 1, 0, 0);
  auto cli = eng->NewClntEp(params);
  auto m = cli->NewReqMsg(1, 0);
  EXPECT_EQ(m->GetPeerAddress(), "");
  EXPECT_EQ(m->GetPeerHost().value, 0u);
  // Asking for the peer address and peer host of a request that was never sent counts one library
  // bug each. bugs_ is raised so TearDown accepts them.
  EXPECT_EQ(tqs_bug_count(), bugs_ + 2);
  bugs_ += 2;
  m->Release();
}

}  // namespace
}  // namespace quorix::tqs_io::rpc
