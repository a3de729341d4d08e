// Test helpers for the agent loop and its problem reports: a client with injectable failures and
// a cluster name, a boot marker and a configuration monitor the test controls, a loopback report
// server and an archive reader; with them the helpers that every loop's tests share.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/problemreport/testdir_test.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/monitor/runtime/testing.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::agent::testing {

using namespace runtime::testing;  // NOLINT
using problemreport::testing::TempDir;

// The in-memory client with failure hooks, this node's identity and a storage cluster name.
class testClient : public kvclient::testing::FaultClient {
 public:
  testClient() { inner().SetNode(kNodeId, kNodeAddress); }
  keyvalue::config::Backend Config() override { return keyvalue::config::NewFendrakeKVBackend(kCluster); }
};

// A client that, like a storage backend which sends a request before it looks at the context,
// carries out a write or delete whose context has ended and only then fails with the context's
// error: on it a test sees every change that code makes after a cancellation.
class sendingClient : public testClient {
 public:
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override {
    base::Error err = testClient::Put(base::Context::Background(), key, value, opts);
    return ctx.Err() ? ctx.Err() : err;
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override {
    base::Error err = testClient::Delete(base::Context::Background(), key, opts);
    return ctx.Err() ? ctx.Err() : err;
  }
};

// A boot marker whose answer the test sets.
class fakeRbt : public runtime::RuntimeBootTimestamp {
 public:
  explicit fakeRbt(bool exists, base::Error err = {}) : exists_(exists), err_(std::move(err)) {}
  base::Result<bool> Exists() override {
    base::MutexLock lock(mu_);
    if (err_) return base::Fail(err_);
    return exists_;
  }
  base::Error Update() override { return {}; }

 private:
  base::Mutex mu_;
  bool exists_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
};

// A configuration monitor whose values the test sets and whose subscribers get changes by
// hand-off (capacity 0), so that a second delivery proves the first one was applied. It records
// the calls in order.
class fakeMonitor : public config::global::Monitor {
 public:
  base::Error Start(const base::Context&, std::shared_ptr<keyvalue::Interface>) override { return {}; }
  void Stop() override {}
  base::Chan<config::global::Event> Subscribe(std::vector<config::global::Param>) override {
    base::MutexLock lock(mu_);
    calls_.push_back("Subscribe");
    subs_.emplace_back(0);
    return subs_.back();
  }
  void Unsubscribe(const base::Chan<config::global::Event>& ch) override {
    base::MutexLock lock(mu_);
    calls_.push_back("Unsubscribe");
    ch.Close();
  }
  config::global::Value Value(config::global::Param p) override {
    base::MutexLock lock(mu_);
    calls_.push_back("Value " + std::string(config::global::String(p)));
    if (p == config::global::ParamProblemReportServerURL) return config::global::Value::OfString(url_);
    if (p == config::global::ParamProblemReportLocalStoreSizeLimit) return config::global::Value::OfUint(limit_);
    return config::global::makeValue(config::global::NewConfig(), p);
  }

  void set(std::string url, uint64_t limitMiB = 2048) {
    base::MutexLock lock(mu_);
    url_ = std::move(url);
    limit_ = limitMiB;
  }
  // Hands the event to the newest subscriber; false when it is gone.
  bool deliver(config::global::Event ev) {
    base::Chan<config::global::Event> ch;
    {
      base::MutexLock lock(mu_);
      if (subs_.empty()) return false;
      ch = subs_.back();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
    bool ok = ch.Send(ctx, std::move(ev));
    cancel();
    return ok;
  }
  std::vector<std::string> calls() {
    base::MutexLock lock(mu_);
    return calls_;
  }

 private:
  base::Mutex mu_;
  std::string url_ GUARDED_BY(mu_);
  uint64_t limit_ GUARDED_BY(mu_) = 2048;
  std::vector<base::Chan<config::global::Event>> subs_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// What the report server received on one connection.
struct upload {
  std::string head;
  std::string body;  // the decoded chunked body
};

// A loopback HTTP server that reads one request with a chunked body per connection and answers
// with `reply`; with `hold` it reports the request and keeps the connection until the client
// goes away.
class testServer {
 public:
  explicit testServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~testServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host() + "/upload"; }

  base::Chan<upload> requests{16};

  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  static std::string status500() {
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      upload u = readRequest(c);
      requests.TrySend(u);
      if (hold_) {
        char b;
        while (::recv(c, &b, 1, 0) > 0) {
        }
      } else {
        for (size_t off = 0; off < reply_.size();) {
          ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }
  static bool fill(int c, std::string& buf, const std::string& delim, size_t& at) {
    for (;;) {
      at = buf.find(delim);
      if (at != std::string::npos) return true;
      char tmp[65536];
      ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  static upload readRequest(int c) {
    upload u;
    std::string buf;
    size_t at = 0;
    if (!fill(c, buf, "\r\n\r\n", at)) return u;
    u.head = buf.substr(0, at + 2);
    buf.erase(0, at + 4);
    for (;;) {
      if (!fill(c, buf, "\r\n", at)) return u;
      size_t size = std::stoul(buf.substr(0, at), nullptr, 16);
      buf.erase(0, at + 2);
      while (buf.size() < size + 2) {
        char tmp[65536];
        ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
        if (n <= 0) return u;
        buf.append(tmp, static_cast<size_t>(n));
      }
      u.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) return u;
    }
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The file of a multipart form with one part.
inline std::string formFile(const std::string& body) {
  size_t start = body.find("\r\n\r\n");
  size_t end = body.rfind("\r\n--");
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "";
  return body.substr(start + 4, end - start - 4);
}

// The entries of a gzip-compressed tar archive, in order: {path, content}.
inline std::vector<std::pair<std::string, std::string>> readArchive(const std::string& tgz) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tgz.data(), tgz.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

inline std::vector<std::string> entryNames(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, data] : entries) names.push_back(name);
  return names;
}

// Makes dir the system's temporary directory (TMPDIR) while it lives. Set it up before the code
// under test starts any task.
class scopedTmpdir {
 public:
  explicit scopedTmpdir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~scopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  scopedTmpdir(const scopedTmpdir&) = delete;
  scopedTmpdir& operator=(const scopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quorix::monitor::agent::testing
