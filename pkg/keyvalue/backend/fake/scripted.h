// A test double: an in-memory client whose watchers' initial read and events the test decides.
// GetAndWatch fails with `err` when it is set, otherwise starts with an empty read; every watch
// delivers what the test sends on `events`.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/backend/fake/fake.h"

namespace quorix::keyvalue::fake {

class ScriptedWatcher : public keyvalue::Watcher {
 public:
  ScriptedWatcher(base::Error err, base::Chan<keyvalue::KeyWatchEvent> ch)
      : err_(std::move(err)), ch_(std::move(ch)) {}
  void Close() override {}
  base::Result<Started> GetAndWatch(std::string_view, const keyvalue::Options&) override {
    if (err_) return base::Fail(err_);
    return Started{{}, ch_};
  }
  base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view, const keyvalue::Options&) override {
    return ch_;
  }

 private:
  base::Error err_;
  base::Chan<keyvalue::KeyWatchEvent> ch_;
};

class ScriptedClient : public Client {
 public:
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context&) override {
    return std::make_unique<ScriptedWatcher>(err, events);
  }
  base::Error err;
  base::Chan<keyvalue::KeyWatchEvent> events{1};
};

}  // namespace quorix::keyvalue::fake
