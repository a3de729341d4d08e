// The MDS client against an in-process fendrake-mds on ephemeral ports.
#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "platform/fendrake/mds/kv_codec.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/mds_kv_proto.h"
#include "platform/fendrake/test_support.h"

namespace quorix::tqs_io::rpc {
namespace {

namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
using std::chrono::milliseconds;

// `kStrict` is the flags value Build puts on every request unless a caller passes other flags.
constexpr int kKvType = TQS_MDS_KVSTORE_MSG_TYPE;
constexpr uint32_t kStrict = TQS_MDS_KV_F_STRICTLY_MASTER;

// A server-side match on the operation alone, used to inject faults into, or hold, every request
// of one op.
mds::Match OnOp(uint32_t op) {
  mds::Match m;
  m.op = op;
  return m;
}

uint32_t CodeOf(const base::Error& err) {
  const auto* e = err.As<tqserr::Error>();
  // Errors that are not tqserr errors give 0xffffffff, so they never compare equal to code 0 or to
  // the codes the tests expect.
  return e == nullptr ? 0xffffffffu : e->code();
}

// Every test ends with no live library message and no fault reported to the library.
class TqsMDSClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ft::TestRoot();
    ft::WriteHostId(0x1a);
    // Baseline for TearDown's check that the test reported no new library faults.
    bugs_ = tqs_bug_count();
    mds::ServerOptions o;
    // Two MDS endpoints, ids 1 and 2, each on port 0, so the system picks the ports; Cluster reads
    // the real addresses back from the server.
    o.endpoints = {{1, 0xa1, "127.0.0.1:0"}, {2, 0xa2, "127.0.0.1:0"}};
    auto s = mds::MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Client and loop are shut down before the server stops, so the client's close does not race
    // the server going away.
    Shutdown();
    server_->Stop();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }

  // A cluster file listing the given endpoints.
  std::string Cluster(const std::vector<uint64_t>& ids, const std::string& extra = "") {
    // The counter gives every call its own cluster name (binding1, binding2, ...), so files
    // written earlier in the run are not overwritten.
    static int n = 0;
    std::string name = "binding" + std::to_string(++n);
    std::vector<std::string> addrs;
    for (auto id : ids) addrs.push_back(server_->Address(id));
    ft::WriteCluster(name, addrs, extra);
    return name;
  }

  // The backend's order: loop, engine, client, then the loop's start.
  void Open(const std::string& cluster, bool start = true, base::Clock& clock = base::RealClock()) {
    loop_ = event_loop::New();
    ASSERT_NE(loop_, nullptr);
    eng_ = NewEngine(*loop_, ROLE_TOOL);
    auto c = NewMDSClient(*eng_, cluster, clock);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client_ = std::move(*c);
    // With start false the loop has not run any job yet, so tests can inspect the endpoint's state
    // or set a target before any connection work happens.
    if (start) {
      ASSERT_TRUE(loop_->Start("fendrake backend"));
    }
  }

  void Shutdown() {
    // Close runs while the loop still works, so in-flight requests can complete; only then is the
    // loop stopped, waited for and freed. Resetting clears every member, so a second call
    // (TearDown after a test's own Shutdown) does nothing.
    if (client_) client_->Close();
    if (loop_) {
      loop_->Stop();
      loop_->Wait();
      loop_->Free();
    }
    client_.reset();
    eng_.reset();
    loop_.reset();
  }

  // Builds a single-item KV request whose max_size is the client's maximum message size and
  // allocates exactly its encoded size. On an allocation failure it records a non-fatal failure
  // and returns null.
  std::shared_ptr<ClntReqMsg> Build(uint32_t op, const std::string& key,
                                    const std::string& value = "", uint32_t flags = kStrict) {
    mds::KvMessage m;
    m.op = op;
    m.flags = flags;
    m.max_size = static_cast<uint32_t>(client_->MaxMsgSize());
    m.items.push_back(mds::KvItem{key, value, 0, 0, 0});
    auto r = client_->AllocMsg(kKvType, static_cast<int>(mds::KvEncodedSize(m)));
    if (!r.has_value()) {
      ADD_FAILURE() << r.error().text();
      return nullptr;
    }
    mds::EncodeKvInto((*r)->Body(), m);
    return *r;
  }

  static mds::KvMessage Decode(const ClntReqMsg& m) {
    mds::KvMessage out;
    auto resp = m.GetResponse();
    if (!resp) {
      ADD_FAILURE() << "no response";
      return out;
    }
    // The whole response, RPC header included, goes to DecodeKv, which must return 0.
    std::string_view bytes(reinterpret_cast<const char*>(resp->Body()), resp->Size());
    EXPECT_EQ(mds::DecodeKv(bytes, &out), 0u);
    return out;
  }

  // Submits with the background context and releases; the error and the decoded response.
  std::pair<base::Error, mds::KvMessage> Call(uint32_t op, const std::string& key,
                                              const std::string& value = "") {
    auto m = Build(op, key, value);
    base::Error err = client_->SubmitMsg(base::Context::Background(), m);
    mds::KvMessage resp;
    // The response is decoded before Release, because the final Release frees the response
    // together with the request.
    if (err.ok()) resp = Decode(*m);
    m->Release();
    return {err, resp};
  }

  std::vector<mds::RequestLogEntry> Log(uint32_t op) {
    std::vector<mds::RequestLogEntry> out;
    for (auto& e : server_->RequestLog()) {
      if (e.op == op) out.push_back(e);
    }
    return out;
  }

  unsigned long EpState() {
    // The endpoint record is read inside the engine process's coroutine bracket, since the test
    // thread is not the loop thread.
    tqs_move_to_coroutine(eng_->Proc());
    unsigned long s = client_->CPtr()->rpc->state;
    tqs_move_from_coroutine();
    return s;
  }

  // Members are destroyed in reverse order: client, then engine, then loop, then server, so the
  // engine outlives its client.
  std::unique_ptr<mds::MdsServer> server_;
  std::unique_ptr<event_loop::EvtLoop> loop_;
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<MDSClient> client_;
  uint64_t bugs_ = 0;
};

TEST_F(TqsMDSClient, RequestsAndResponses) {
  // local_addr pins the client's source address and max_msg_size the value MaxMsgSize reports.
  Open(Cluster({1}, "local_addr = 127.0.0.5\nmax_msg_size = 4096\n"), /*start=*/false);
  EXPECT_EQ(client_->MaxMsgSize(), 4096);
  // Before the loop runs the connection is being made; its local address is known already.
  EXPECT_EQ(EpState(), st_CONNECT);
  // The source address is bound while the endpoint is still in st_CONNECT, before the loop has
  // run.
  auto before = client_->GetLocalAddr();
  ASSERT_TRUE(before.has_value()) << before.error().text();
  EXPECT_EQ(before->rfind("127.0.0.5:", 0), 0u) << *before;
  ASSERT_TRUE(loop_->Start("fendrake backend"));

  auto [put_err, put] = Call(TQS_MDS_KV_OP_PUT, "/k", "v");
  ASSERT_TRUE(put_err.ok()) << put_err.text();
  ASSERT_EQ(put.items.size(), 1u);
  EXPECT_GT(put.items[0].generation, 1u);

  auto get = Build(TQS_MDS_KV_OP_GET, "/k");
  EXPECT_EQ(get->Type(), uint32_t{kKvType});
  // Size counts the 24-byte header plus the payload, and the payload begins 24 bytes after Body.
  EXPECT_EQ(get->Size(), get->PayloadSize() + HeaderSize);
  EXPECT_EQ(get->Payload(), get->Body() + 24);
  ASSERT_TRUE(client_->SubmitMsg(base::Context::Background(), get).ok());
  EXPECT_FALSE(get->IsFailed());
  EXPECT_TRUE(get->GetError().ok());
  auto resp = get->GetResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Type(), uint32_t{kKvType});
  auto decoded = Decode(*get);
  ASSERT_EQ(decoded.items.size(), 1u);
  EXPECT_EQ(decoded.items[0].value, "v");
  EXPECT_EQ(decoded.items[0].generation, put.items[0].generation);
  get->Release();

  // A missing key surfaces as ErrNotFound, and the error text carries the numeric code.
  auto [missing_err, _] = Call(TQS_MDS_KV_OP_GET, "/missing");
  EXPECT_EQ(CodeOf(missing_err), tqserr::ErrNotFound);
  EXPECT_EQ(missing_err.text(), "tqs error 8: not found");

  // A message released without ever being submitted.
  Build(TQS_MDS_KV_OP_GET, "/never")->Release();

  EXPECT_EQ(EpState(), st_WORK);
  auto working = client_->GetLocalAddr();
  ASSERT_TRUE(working.has_value());
  EXPECT_EQ(*working, *before);  // the same connection
  // Every logged request came from the pinned address and carried a non-zero request id.
  for (const auto& e : server_->RequestLog()) {
    EXPECT_EQ(e.from, "127.0.0.5");
    EXPECT_NE(e.xid, 0u);
  }

  client_->Close();
  client_->Close();  // once is enough; again does nothing
  // After Close there is no connection to report and no message can be allocated.
  auto after = client_->GetLocalAddr();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "tqs error 11: not connected");
  auto late = client_->AllocMsg(kKvType, 200);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(CodeOf(late.error()), tqserr::ErrUnavail);
}

TEST_F(TqsMDSClient, CreationAndTargetFailures) {
  loop_ = event_loop::New();
  eng_ = NewEngine(*loop_, ROLE_TOOL);
  // Creation failures are plain errors carrying the library's return value, not tqserr errors.
  auto missing = NewMDSClient(*eng_, "no-such-cluster");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "can't initialize MDS client: -2");
  EXPECT_EQ(missing.error().As<tqserr::Error>(), nullptr);
  ft::WriteFile("/etc/fendrake/clusters/broken", "mds = nowhere\n");
  auto broken = NewMDSClient(*eng_, "broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "can't initialize MDS client: -22");
  eng_.reset();
  loop_.reset();

  // A fixed target is the only endpoint used; a bad text keeps the previous one.
  Open(Cluster({1}), /*start=*/false);
  // The text has no port and is rejected. The later unclosed bracket is rejected too, and the log
  // shows endpoint 2 still targeted.
  EXPECT_EQ(client_->SetTarget("127.0.0.1").text(), "can't parse network address: -22");
  ASSERT_TRUE(client_->SetTarget(server_->Address(2)).ok());
  EXPECT_EQ(client_->SetTarget("[::1").text(), "can't parse network address: -22");
  ASSERT_TRUE(loop_->Start("fendrake backend"));
  // Endpoint 1 is the master: a fixed target does not follow the redirect.
  EXPECT_EQ(CodeOf(Call(TQS_MDS_KV_OP_PUT, "/a", "1").first), tqserr::ErrMDSNotMaster);
  auto log = server_->RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].endpoint, 2u);
}

TEST_F(TqsMDSClient, ResubmitsTemporaryFailuresWithNewRequestIds) {
  struct Case {
    uint32_t code;
    bool retried;
  };
  // The first two codes are resubmitted; the last two go straight back to the caller.
  const Case cases[] = {{tqserr::ErrTempUnavail, true},
                        {tqserr::ErrInterrupted, true},
                        {tqserr::ErrMDSKVStoreGenOutdated, false},
                        {tqserr::ErrExists, false}};
  base::FakeClock clock;
  Open(Cluster({1}), /*start=*/true, clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server_->ClearLog();
    // The fault hits two PUTs: in the retried cases the log shows two failed attempts before a
    // success.
    server_->InjectError(OnOp(TQS_MDS_KV_OP_PUT), c.code, 2);
    auto m = Build(TQS_MDS_KV_OP_PUT, "/r", "v");
    // SubmitMsg blocks until the request completes, so it runs on another thread while this one
    // drives the fake clock.
    auto result = std::async(std::launch::async,
                             [&] { return client_->SubmitMsg(base::Context::Background(), m); });
    if (c.retried) {
      // Each failed attempt leaves one 300 ms timer. At 299 ms the timer is still pending and the
      // log holds only `attempt` entries; the last millisecond fires the next attempt.
      for (int attempt = 1; attempt <= 2; attempt++) {
        ASSERT_TRUE(clock.WaitForTimers(1));
        clock.Advance(299 * base::Millisecond);
        EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting: no attempt before 300 ms
        EXPECT_EQ(Log(TQS_MDS_KV_OP_PUT).size(), static_cast<size_t>(attempt));
        clock.Advance(base::Millisecond);
      }
      EXPECT_TRUE(result.get().ok());
      auto log = Log(TQS_MDS_KV_OP_PUT);
      ASSERT_EQ(log.size(), 3u);
      std::set<uint64_t> xids;
      for (const auto& e : log) xids.insert(e.xid);
      // Three attempts with three distinct ids: each resubmission gets a new request id.
      EXPECT_EQ(xids.size(), 3u);
      EXPECT_EQ(log[0].status, c.code);
      EXPECT_EQ(log[1].status, c.code);
      EXPECT_EQ(log[2].status, 0);
      EXPECT_EQ(Decode(*m).items.size(), 1u);
    } else {
      base::Error err = result.get();
      EXPECT_EQ(CodeOf(err), c.code);
      EXPECT_TRUE(m->IsFailed());
      EXPECT_EQ(CodeOf(m->GetError()), c.code);
      EXPECT_FALSE(m->GetResponse().has_value());
      EXPECT_EQ(Log(TQS_MDS_KV_OP_PUT).size(), 1u);
      // Drops the fault that was never used, so it does not fail the next case's first PUT.
      server_->ClearFaults();
    }
    m->Release();
  }
}

TEST_F(TqsMDSClient, ContextEndsWhileInFlight) {
  Open(Cluster({1}));
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    // The server keeps GETs unanswered; WaitHeld returns once one has arrived, so the request is
    // surely in flight.
    server_->Hold(OnOp(TQS_MDS_KV_OP_GET));
    auto m = Build(TQS_MDS_KV_OP_GET, "/held");
    // The deadline leaves the request time to be sent: one that has passed already sends nothing.
    auto [ctx, cancel] =
        c.deadline ? base::WithTimeout(base::Context::Background(), base::Second)
                   : base::WithCancel(base::Context::Background());
    auto result =
        std::async(std::launch::async, [&, ctx = ctx] { return client_->SubmitMsg(ctx, m); });
    ASSERT_TRUE(server_->WaitHeld(1, milliseconds(20000)));
    if (!c.deadline) cancel();
    base::Error err = result.get();
    // SubmitMsg returns as soon as the context ends, without waiting for the held response.
    EXPECT_TRUE(err.Is(c.deadline ? base::DeadlineExceeded() : base::Canceled())) << err.text();
    uint64_t live = tqs_live_msgs();
    m->Release();
    // The library still has the request: the message lives on until it completes.
    EXPECT_EQ(tqs_live_msgs(), live);
    // Unhold stops holding new requests and Release answers the held one. Calling cancel also
    // frees the timeout context in the deadline case.
    server_->Unhold();
    server_->Release();
    cancel();
  }
  // Close returns only once the waiting tasks have released the messages.
  client_->Close();
  EXPECT_EQ(tqs_live_msgs(), 0u);
}

TEST_F(TqsMDSClient, ContextEndsDuringResubmissionPause) {
  base::FakeClock clock;
  Open(Cluster({1}), /*start=*/true, clock);
  // Every PUT fails with a temporary error, so the client sits in its resubmission pause.
  server_->InjectError(OnOp(TQS_MDS_KV_OP_PUT), tqserr::ErrTempUnavail, -1);
  auto m = Build(TQS_MDS_KV_OP_PUT, "/k", "v");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result =
      std::async(std::launch::async, [&, ctx = ctx] { return client_->SubmitMsg(ctx, m); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Cancelled while the resubmission timer is pending: the caller gets Canceled, and the log shows
  // no second attempt.
  cancel();
  EXPECT_TRUE(result.get().Is(base::Canceled()));
  EXPECT_EQ(Log(TQS_MDS_KV_OP_PUT).size(), 1u);
  m->Release();
}

// A caller whose context has already ended sends nothing: a write would be carried out while
// the caller is told it failed.
TEST_F(TqsMDSClient, EndedContextPostsNothing) {
  Open(Cluster({1}));
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A zero timeout gives a context that has already expired.
  auto [expired, stop] = base::WithTimeout(base::Context::Background(), base::Duration(0));
  const uint64_t live = tqs_live_msgs();
  for (const auto& [ctx, want] : {std::pair{cancelled, base::Canceled()}, std::pair{expired, base::DeadlineExceeded()}}) {
    auto m = Build(TQS_MDS_KV_OP_PUT, "/k", "v");
    EXPECT_TRUE(client_->SubmitMsg(ctx, m).Is(want));
    m->Release();
    EXPECT_EQ(tqs_live_msgs(), live);  // no task waits for a completion
  }
  stop();
  // Neither ended context let a PUT reach the server.
  EXPECT_TRUE(Log(TQS_MDS_KV_OP_PUT).empty());
}

TEST_F(TqsMDSClient, CloseDrainsRequestsAndWaitsForReleases) {
  base::FakeClock clock;
  Open(Cluster({1}), /*start=*/true, clock);
  // One PUT is kept in flight at the server. `idle` is allocated but never submitted before Close.
  server_->Hold(OnOp(TQS_MDS_KV_OP_PUT));
  auto inflight = Build(TQS_MDS_KV_OP_PUT, "/k", "v");
  auto submitted = std::async(std::launch::async, [&] {
    return client_->SubmitMsg(base::Context::Background(), inflight);
  });
  ASSERT_TRUE(server_->WaitHeld(1, milliseconds(20000)));
  auto idle = Build(TQS_MDS_KV_OP_GET, "/k");

  // Close blocks until every message is released, so it runs on its own thread.
  auto closed = std::async(std::launch::async, [&] { client_->Close(); });
  // The library completes the request in flight as interrupted; its resubmission finds the client
  // closing.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Advancing by the resubmission delay fires the retry, which finds the client closing and fails
  // with ErrUnavail.
  clock.Advance(kResubmitDelay);
  EXPECT_EQ(CodeOf(submitted.get()), tqserr::ErrUnavail);

  uint64_t live = tqs_live_msgs();
  auto refused = client_->AllocMsg(kKvType, 200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), tqserr::ErrUnavail);
  // A refused allocation leaves no library message behind.
  EXPECT_EQ(tqs_live_msgs(), live);
  // A message allocated before Close is not sent any more.
  EXPECT_EQ(CodeOf(client_->SubmitMsg(base::Context::Background(), idle)), tqserr::ErrUnavail);
  EXPECT_TRUE(Log(TQS_MDS_KV_OP_GET).empty());

  // Close is still blocked with two messages outstanding; releasing `inflight` alone is not
  // enough.
  EXPECT_NE(closed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  inflight->Release();
  EXPECT_NE(closed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  idle->Release();
  closed.get();  // the last release lets Close finish
  EXPECT_EQ(tqs_live_msgs(), 0u);
  server_->Unhold();
  server_->Release();
}

TEST_F(TqsMDSClient, CloseWithNothingInFlight) {
  // Covers a started loop and one that never ran; Shutdown resets everything, so each round opens
  // from scratch.
  for (bool started : {true, false}) {
    SCOPED_TRACE(started);
    Open(Cluster({1}), started);
    auto m = client_->AllocMsg(kKvType, 10);  // shorter than the RPC header: the library gives none
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "tqs error 1: out of memory");
    client_->Close();  // returns also when jobs run on the closing task
    Shutdown();
  }
}

TEST_F(TqsMDSClient, LocalAddrNeedsAConnection) {
  // Binding an IPv6 local address for an IPv4 server fails: the client waits between attempts.
  Open(Cluster({1}, "local_addr = ::1\n"), /*start=*/false);
  // The failed bind puts the endpoint into st_HOLDDOWN, before the loop has run.
  EXPECT_EQ(EpState(), st_HOLDDOWN);
  auto addr = client_->GetLocalAddr();
  ASSERT_FALSE(addr.has_value());
  EXPECT_EQ(addr.error().text(), "tqs error 11: not connected");
}

// Close frees the library client only after the calls that read it, and they answer sensibly
// after it.
TEST_F(TqsMDSClient, LocalAddrAndMessageSizeDuringClose) {
  // Ten rounds give different interleavings of Close with the readers.
  for (int round = 0; round < 10; ++round) {
    Open(Cluster({1}, "max_msg_size = 4096\n"));
    ASSERT_TRUE(Call(TQS_MDS_KV_OP_PUT, "/k", "v").first.ok());  // connected
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          auto addr = client_->GetLocalAddr();
          if (!addr.has_value()) {
            EXPECT_EQ(addr.error().text(), "tqs error 11: not connected");
          }
          EXPECT_EQ(client_->MaxMsgSize(), 4096);
          calls++;
        }
      });
    }
    while (calls.load() < 10) std::this_thread::yield();
    client_->Close();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(client_->GetLocalAddr().has_value());
    // MaxMsgSize keeps answering 4096 after Close, while GetLocalAddr reports no connection.
    EXPECT_EQ(client_->MaxMsgSize(), 4096);
    Shutdown();
  }
}

TEST_F(TqsMDSClient, ConnectionTimeout) {
  // Endpoint 1 is taken down, and an empty string means that succeeded; the connection attempts
  // then time out, and the GET fails with ErrNet.
  ASSERT_EQ(server_->Down(1), "");
  Open(Cluster({1}), /*start=*/false);
  client_->SetConnectionTimeout(100 * base::Millisecond + 900 * base::Microsecond);
  ASSERT_TRUE(loop_->Start("fendrake backend"));
  EXPECT_EQ(CodeOf(Call(TQS_MDS_KV_OP_GET, "/k").first), tqserr::ErrNet);
}

TEST_F(TqsMDSClient, ConcurrentRequests) {
  // Four workers each send 25 PUTs under their own keys, 100 in all. Cases i = 4, 9, 14, 19 and 24
  // cancel first, 20 requests in all, which may only return Canceled.
  Open(Cluster({1, 2}));
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; i++) {
        auto m = Build(TQS_MDS_KV_OP_PUT, fmt::format("/w{}/{}", w, i), "v");
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        if (i % 5 == 4) cancel();  // some callers give up at once
        base::Error err = client_->SubmitMsg(ctx, m);
        if (!err.ok() && !err.Is(base::Canceled())) failures++;
        // A successful PUT must decode to exactly one item.
        if (err.ok() && Decode(*m).items.size() != 1) failures++;
        m->Release();
        cancel();
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TqsMDSClient, ReferenceMisusePanics) {
  // Threadsafe death tests re-run the test in the child, which is needed while other threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Open(Cluster({1}), /*start=*/false);
  auto m = Build(TQS_MDS_KV_OP_GET, "/k");
  m->Get();
  // Get then Release leaves the count at 1.
  m->Release();
  EXPECT_DEATH(
      {
        m->Release();
        m->Get();
      },
      "getting already released message, refCnt: 1");
  EXPECT_DEATH(
      {
        m->Release();
        m->Release();
      },
      "releasing already released message, refCnt: -1");
  // The parent's own final release frees the message.
  m->Release();
}

}  // namespace
}  // namespace quorix::tqs_io::rpc
