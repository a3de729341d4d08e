// Test fixtures of the package: a backend against a fresh in-process MDS stand-in, and the
// helpers the tests share (request counts, log records, member snapshots).
#pragma once

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/clock.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/logging/capture.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/test_support.h"

namespace quorix::keyvalue::fendrake_kv::testing {

namespace ft = platform::fendrake::testing;
namespace mds = platform::fendrake::mds;
namespace tqserr = tqs_io::tqserr;

// The storage code of err, or 0xffffffff when it is no storage error.
inline uint32_t CodeOf(const base::Error& err) {
  const auto* e = err.As<tqserr::Error>();
  return e == nullptr ? 0xffffffffu : e->code();
}

// The process-wide count of key-value requests of this kind and outcome ("ok" or the error text).
inline double KVRequests(const std::string& req, const std::string& err) {
  for (const auto& family : instrumentation::Registry()->Collect()) {
    if (family.name != "quorix_kvstore_requests_total") {
      continue;
    }
    for (const auto& m : family.metric) {
      std::string r, e;
      for (const auto& l : m.label) {
        if (l.name == "req") r = l.value;
        if (l.name == "err") e = l.value;
      }
      if (r == req && e == err) {
        return m.counter.value;
      }
    }
  }
  return 0;
}

// Records with this message (and, when given, this component).
inline std::vector<nlohmann::json> WithMsg(const logging::CaptureLogs& cap, const std::string& msg,
                                           const std::string& component = "") {
  std::vector<nlohmann::json> out;
  for (const auto& r : cap.Records()) {
    if (r.value("msg", "") == msg && (component.empty() || r.value("component", "") == component)) {
      out.push_back(r);
    }
  }
  return out;
}

// Waits until a record with this message and component has been logged.
inline bool WaitForRecord(const logging::CaptureLogs& cap, const std::string& msg,
                          const std::string& component) {
  return cap.WaitFor([&](const std::vector<nlohmann::json>& records) {
    for (const auto& r : records) {
      if (r.value("msg", "") == msg && r.value("component", "") == component) return true;
    }
    return false;
  });
}

inline Member M(const std::string& node, const std::string& endpoint, MemberStatus status) {
  return Member{{endpoint}, status, node};
}

// A snapshot with its members in the order of their node ids, for comparisons.
inline MemberEvent Sorted(MemberEvent e) {
  std::sort(e.Members.begin(), e.Members.end(),
            [](const Member& a, const Member& b) { return a.NodeId < b.NodeId; });
  return e;
}

inline std::string Describe(const MemberEvent& e) {
  std::string s = "epoch " + std::to_string(e.Epoch) + ":";
  for (const auto& m : Sorted(e).Members) {
    s += " " + m.NodeId + "@";
    for (const auto& ep : m.Endpoints) s += ep;
    s += "/" + std::string(String(m.Status));
  }
  return s;
}

inline std::string NextClusterName() {
  static std::atomic<int> n{0};
  return "fendrake-kv-" + std::to_string(++n);
}

// The local node's host id; MDS 2 runs on the local node, MDS 1 (the first master) on another.
inline constexpr uint64_t kLocalHost = 0x1a;
inline constexpr uint64_t kOtherHost = 0xa1;
inline const std::string kLocalNode = "000000000000001a";
inline const std::string kOtherNode = "00000000000000a1";

// A backend against a fresh MDS stand-in with two endpoints. Every test ends with no live library
// message and no fault reported to the library.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ft::TestRoot();
    ft::WriteHostId(kLocalHost);
    bugs_ = tqs_bug_count();
    mds::ServerOptions o;
    o.endpoints = {{1, kOtherHost, "127.0.0.1:0"}, {2, kLocalHost, "127.0.0.1:0"}};
    auto s = mds::MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    cluster_ = NextClusterName();
    ft::WriteCluster(cluster_, {server_->Address(1), server_->Address(2)});
  }

  void TearDown() override {
    if (backend_) backend_->Close();
    backend_.reset();
    if (server_) server_->Stop();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }

  // Settings of the test cluster without a grace period and without the log bridge.
  config::FendrakeKVConfig Settings() const {
    config::FendrakeKVConfig c;
    c.ClusterName = cluster_;
    c.DisableTqsLogHandler = true;
    c.MasterChangeEventDelay = 0;
    return c;
  }

  void Open(const config::FendrakeKVConfig& settings, const Deps& deps = {}) {
    auto b = New(base::Context::Background(), settings, deps);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    backend_ = std::move(*b);
  }
  void Open() { Open(Settings()); }

  std::vector<mds::RequestLogEntry> Requests(uint32_t op) const {
    std::vector<mds::RequestLogEntry> out;
    for (auto& e : server_->RequestLog()) {
      if (e.op == op) out.push_back(e);
    }
    return out;
  }

  static mds::Match On(uint32_t op, const std::string& key = "") {
    mds::Match m;
    m.op = op;
    if (!key.empty()) m.key_prefix = key;
    return m;
  }

  base::Context ctx_;
  std::unique_ptr<mds::MdsServer> server_;
  std::string cluster_;
  std::shared_ptr<Fendrake> backend_;
  uint64_t bugs_ = 0;
};

}  // namespace quorix::keyvalue::fendrake_kv::testing
