// Test helpers for the agent loop and its problem reports: a client with injectable failures and
// a cluster name, a boot marker and a configuration monitor the test controls, and an archive
// reader; with them the helpers that every loop's tests share.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/problemreport/testserver/report_server.h"
#include "pkg/quorix/config/global/fake_monitor.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/monitor/runtime/testing.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::agent::testing {

using namespace runtime::testing;  // NOLINT
using base::testing::TempDir;
using config::global::testing::FakeMonitor;
using problemreport::testserver::HTTPResponse;
using problemreport::testserver::ReportServer;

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

// A boot marker whose answer the test sets: err for the first `failures` questions (every one
// when negative), then exists.
class fakeRbt : public runtime::RuntimeBootTimestamp {
 public:
  explicit fakeRbt(bool exists, base::Error err = {}, int failures = -1)
      : exists_(exists), err_(std::move(err)), failures_(failures) {}
  base::Result<bool> Exists() override {
    base::MutexLock lock(mu_);
    if (err_ && failures_ != 0) {
      if (failures_ > 0) --failures_;
      return base::Fail(err_);
    }
    return exists_;
  }
  base::Error Update() override { return {}; }

 private:
  base::Mutex mu_;
  bool exists_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  int failures_ GUARDED_BY(mu_);
};

// The configuration monitor of the agent's tests: its subscribers get changes by hand-off
// (capacity 0), so that a second delivery proves the first one was applied, and it starts without
// a report server address.
inline std::shared_ptr<FakeMonitor> newMonitor() {
  auto mon = std::make_shared<FakeMonitor>(0);
  mon->SetQuietly(config::global::ParamProblemReportServerURL, config::global::Value::OfString(""));
  return mon;
}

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
