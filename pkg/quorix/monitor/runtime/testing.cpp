/*
 * Implements the shared test helpers: fault hooks for the fault client, directory and file
 * readers, shell scripts that record their environment, a filter of captured log records, and
 * waits on key-value keys. The helpers are independent of each other, except that records relies
 * on the "<tag>.<random>" file names that recorder's scripts create and on listDir's filtering by
 * prefix.
 */
#include "pkg/quorix/monitor/runtime/testing.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorix::monitor::runtime::testing {

kvclient::testing::FaultClient::Hook failFor(std::string prefix, int times, base::Error err) {
  // The counter sits behind a shared pointer, so every copy of the returned hook counts down the
  // same budget. It is atomic so that concurrent calls do not lose a decrement.
  auto left = std::make_shared<std::atomic<int>>(times);
  return [prefix = std::move(prefix), left, err](std::string_view key) -> base::Error {
    // fetch_sub returns the value before the decrement. With times = 1 the first matching key sees
    // 1 and fails, and later ones see 0 or less and pass. Keys outside the prefix never use up the
    // budget.
    if (key.starts_with(prefix) && left->fetch_sub(1) > 0) return err;
    return {};
  };
}

std::vector<std::string> listDir(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload is used, so a missing directory yields an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  // If the file cannot be opened, nothing is streamed and the result is an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string writeScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
  // EXPECT rather than ASSERT, so a failed chmod marks the test failed while the path is still
  // returned.
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

std::string recorder(const std::string& dir, const std::string& tag, int status) {
  // PWD is filtered out so the record does not depend on the working directory. The output is
  // sorted so records compare line by line, and mktemp gives each run its own file, so repeated
  // runs never overwrite each other.
  return "#!/bin/sh\nenv | grep -v '^PWD=' | sort > \"$(mktemp " + dir + "/" + tag + ".XXXXXX)\"\nexit " +
         std::to_string(status) + "\n";
}

std::vector<std::string> records(const std::string& dir, const std::string& tag) {
  std::vector<std::string> out;
  // The dot is added to the prefix so that tag "a" does not pick up files of tag "ab".
  for (const std::string& n : listDir(dir, tag + ".")) out.push_back(readFile(dir + "/" + n));
  // Sorting by content makes the result independent of the random file names.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<nlohmann::json> withMsg(const std::vector<nlohmann::json>& records, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records) {
    // Records without a "msg" field compare as the empty string and are skipped.
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

bool waitGone(keyvalue::Interface& client, const std::string& key) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
  std::unique_ptr<keyvalue::Watcher> w = client.NewWatcher(ctx);
  auto started = w->GetAndWatch(key);
  // The initial read tells whether the key is already absent; in that case no event is awaited.
  bool gone = started && started->Range.Kvs.empty();
  while (started && !gone) {
    // The receive fails when the 30 s context ends or the channel closes, and the loop then stops
    // with gone still false.
    auto ev = started->Events.Receive(ctx);
    if (!ev.ok()) break;
    // Only deletion or expiry counts; any other event on the key keeps the loop waiting.
    gone = ev.value->Type == keyvalue::KeyDeleted || ev.value->Type == keyvalue::KeyExpired;
  }
  // The watcher is closed and the context cancelled on every path out of the loop.
  w->Close();
  cancel();
  return gone;
}

bool exists(keyvalue::Interface& client, const std::string& key) {
  auto r = client.Get(base::Context::Background(), key);
  // A failed Get counts as absent.
  return r && !r->Kvs.empty();
}

}  // namespace quorix::monitor::runtime::testing
