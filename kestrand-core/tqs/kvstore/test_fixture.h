// Test fixtures of the package: a protocol client over the binding against an in-process MDS
// stand-in on ephemeral ports, and a scripted MDS whose answers a test writes itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"
#include "kestrand-core/tqs/tqs_io/rpc/endpoint.h"
#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/clock.h"
#include "platform/fendrake/mds/kv_codec.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/test_support.h"

namespace quorix::kvstore::testing {

namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
namespace rpc = tqs_io::rpc;
namespace tqserr = tqs_io::tqserr;

inline uint32_t CodeOf(const base::Error& err) {
  const auto* e = err.As<tqserr::Error>();
  return e == nullptr ? 0xffffffffu : e->code();
}

inline std::string NextClusterName() {
  static std::atomic<int> n{0};
  return "kvstore" + std::to_string(++n);
}

// The binding objects in the backend's order: loop, engine, MDS client, then the loop's start.
// Close and destruction in the backend's order too.
class Binding {
 public:
  // Opens a client of the cluster file written for the addresses; extra lines go to the file.
  // A target fixes the MDS address (no redirects to the master).
  void Open(const std::vector<std::string>& addrs, const std::string& extra,
            base::Clock& clock = base::RealClock(), const std::string& target = "") {
    std::string name = NextClusterName();
    ft::WriteCluster(name, addrs, extra);
    loop_ = tqs_io::event_loop::New();
    ASSERT_NE(loop_, nullptr);
    eng_ = rpc::NewEngine(*loop_, rpc::ROLE_TOOL);
    auto c = rpc::NewMDSClient(*eng_, name);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    mds_ = std::move(*c);
    if (!target.empty()) {
      ASSERT_TRUE(mds_->SetTarget(target).ok());
    }
    kv_ = NewClient(mds_.get(), clock);
    ASSERT_TRUE(loop_->Start("fendrake backend"));
  }

  void Close() {
    if (kv_) {
      EXPECT_TRUE(kv_->Close(base::Context::Background()).ok());
      kv_.reset();
    }
    if (mds_) mds_->Close();
    if (loop_) {
      loop_->Stop();
      loop_->Wait();
      loop_->Free();
    }
    mds_.reset();
    eng_.reset();
    loop_.reset();
  }

  Client& kv() { return *kv_; }
  rpc::MDSClient& mdsClient() { return *mds_; }

 private:
  std::unique_ptr<tqs_io::event_loop::EvtLoop> loop_;
  std::unique_ptr<rpc::Engine> eng_;
  std::unique_ptr<rpc::MDSClient> mds_;
  std::unique_ptr<Client> kv_;
};

// A client against a fresh in-process fendrake-mds with two endpoints (1 is the master). Every
// test ends with no live library message and no fault reported to the library.
class KvServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ft::TestRoot();
    ft::WriteHostId(0x1a);
    bugs_ = tqs_bug_count();
    mds::ServerOptions o;
    o.endpoints = {{1, 0xa1, "127.0.0.1:0"}, {2, 0xa2, "127.0.0.1:0"}};
    auto s = mds::MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    binding_.Close();
    if (server_) server_->Stop();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }

  // Connects to endpoint 1; extra lines go to the cluster file (max_msg_size = N, ...).
  void Open(const std::string& extra = "", base::Clock& clock = base::RealClock()) {
    binding_.Open({server_->Address(1)}, extra, clock);
  }

  Client& kv() { return binding_.kv(); }

  std::vector<mds::RequestLogEntry> Log(uint32_t op) {
    std::vector<mds::RequestLogEntry> out;
    for (auto& e : server_->RequestLog()) {
      if (e.op == op) out.push_back(e);
    }
    return out;
  }

  static mds::Match OnOp(uint32_t op) {
    mds::Match m;
    m.op = op;
    return m;
  }
  // Requests of the operation whose (first) key begins with the prefix.
  static mds::Match OnOp(uint32_t op, const std::string& prefix) {
    mds::Match m = OnOp(op);
    m.key_prefix = prefix;
    return m;
  }

  std::unique_ptr<mds::MdsServer> server_;
  Binding binding_;
  uint64_t bugs_ = 0;
};

// An MDS whose answers the test writes: each request is decoded and handed to the script, which
// returns either a storage code or the response message's key-value part (header and items,
// without the RPC header, which the library fills).
class ScriptedMds {
 public:
  struct Answer {
    uint32_t code = 0;
    std::string bytes;  // a whole key-value message; its first 24 bytes are replaced
  };
  struct Request {
    mds::KvMessage msg;
    std::string raw;  // the whole message as received
  };
  using Script = std::function<Answer(const Request& request)>;

  explicit ScriptedMds(Script script) : script_(std::move(script)) {
    loop_ = tqs_io::event_loop::New();
    eng_ = rpc::NewEngine(*loop_, rpc::ROLE_MDS);
    rpc::Params params;
    params.Init(1 << 20, 1, 0, 0);
    srv_ = eng_->NewSrvEp([this](rpc::SrvReqMsg req) { Serve(req); }, params);
    ok_ = srv_ != nullptr && srv_->Listen("127.0.0.1:0") && loop_->Start("scripted mds");
    if (ok_) {
      tqs_netaddr_t where{};
      tqs_rpc_get_local_addr(srv_->CPtr(), &where);
      char text[128] = {0};
      tqs_format_netaddr(text, sizeof text, &where);
      addr_ = text;
    }
  }
  ~ScriptedMds() {
    if (srv_) srv_->Close();
    loop_->Stop();
    loop_->Wait();
    loop_->Free();
  }

  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }

  // An encoded message of the key-value part (the RPC header zero).
  static std::string Encode(const mds::KvMessage& m) {
    std::string bytes(mds::KvEncodedSize(m), '\0');
    mds::EncodeKvInto(bytes.data(), m);
    return bytes;
  }

 private:
  void Serve(rpc::SrvReqMsg& req) {
    Request r;
    r.raw.assign(reinterpret_cast<const char*>(req.Body()), req.Size());
    mds::DecodeKv(r.raw, &r.msg);
    Answer a = script_(r);
    if (a.code != 0) {
      req.AllocErrResp(req.ep(), a.code).Send();
      return;
    }
    auto resp = req.AllocResp(static_cast<uint32_t>(a.bytes.size() - rpc::HeaderSize));
    std::memcpy(resp.Payload(), a.bytes.data() + rpc::HeaderSize,
                a.bytes.size() - rpc::HeaderSize);
    resp.Send();
  }

  Script script_;
  std::unique_ptr<tqs_io::event_loop::EvtLoop> loop_;
  std::unique_ptr<rpc::Engine> eng_;
  std::unique_ptr<rpc::SrvEp> srv_;
  bool ok_ = false;
  std::string addr_;
};

}  // namespace quorix::kvstore::testing
