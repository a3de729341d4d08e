// A test helper for the packages under kvclient: the in-memory client with failures injected on
// request, and watches whose events the test feeds by hand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/chan.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/keyvalue.h"

namespace quorix::kvclient::testing {

// Delegates to a fake client unless a hook returns an error. Set hooks before the client is in use.
class FaultClient : public keyvalue::Interface {
 public:
  using Hook = std::function<base::Error(std::string_view key)>;

  // Without an argument it wraps a new fake client; the shared pointer lets the test keep its own
  // handle to the same store.
  explicit FaultClient(std::shared_ptr<keyvalue::fake::Client> inner = keyvalue::fake::NewClient())
      : inner_(std::move(inner)) {}

  // Each hook gets the key before the call reaches the fake client; an error it returns is
  // returned in place of the call, and the store is left unchanged.
  Hook onGet, onPut, onDelete, onGetAndWatch;
  // When set, watches read the store as usual but take their events from this queue (and the
  // key-value watcher's Close does not close it).
  base::Chan<keyvalue::KeyWatchEvent> scripted;

  // Gives the test direct access to the store, bypassing the hooks, so it can set up or check
  // state.
  keyvalue::fake::Client& inner() { return *inner_; }

  void Close() override { inner_->Close(); }
  keyvalue::config::Backend Config() override { return inner_->Config(); }
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    return inner_->ClusterStatus(ctx);
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return inner_->NewMemberWatcher(ctx);
  }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                  std::string_view key,
                                                                  base::Duration ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const keyvalue::Options& opts = {}) override {
    if (onDelete) {
      if (base::Error e = onDelete(key)) return e;
    }
    return inner_->Delete(ctx, key, opts);
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override {
    if (onGet) {
      if (base::Error e = onGet(key)) return base::Fail(e);
    }
    return inner_->Get(ctx, key, opts);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override {
    if (onPut) {
      if (base::Error e = onPut(key)) return e;
    }
    return inner_->Put(ctx, key, value, opts);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    // Every watcher is wrapped, so the onGetAndWatch hook and the scripted queue apply to all of
    // them.
    return std::make_unique<Watcher>(this, inner_->NewWatcher(ctx));
  }

 private:
  // It reads the hooks and the queue through owner_ on each call, so the FaultClient must outlive
  // its watchers.
  class Watcher : public keyvalue::Watcher {
   public:
    Watcher(FaultClient* owner, std::unique_ptr<keyvalue::Watcher> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void Close() override { inner_->Close(); }
    base::Result<Started> GetAndWatch(std::string_view key,
                                      const keyvalue::Options& opts = {}) override {
      if (owner_->onGetAndWatch) {
        if (base::Error e = owner_->onGetAndWatch(key)) return base::Fail(e);
      }
      // The initial range still comes from the fake store; only its event queue is replaced, and
      // only when the call succeeded.
      base::Result<Started> s = inner_->GetAndWatch(key, opts);
      if (s && !owner_->scripted.IsNull()) {
        s->Events = owner_->scripted;
      }
      return s;
    }
    base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view key,
                                              const keyvalue::Options& opts = {}) override {
      // With a scripted queue no watch is opened on the fake store at all.
      if (!owner_->scripted.IsNull()) return owner_->scripted;
      return inner_->Watch(key, opts);
    }

   private:
    FaultClient* owner_;
    std::unique_ptr<keyvalue::Watcher> inner_;
  };

  std::shared_ptr<keyvalue::fake::Client> inner_;
};

}  // namespace quorix::kvclient::testing
