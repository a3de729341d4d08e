/*
 * Watches every key under the outbox prefix, records each request written there and answers it as
 * the configured Answer says. The constructor opens the watch and then starts a task that passes
 * each non-empty put to take. The destructor cancels the context, closes the watcher and joins the
 * task, in that order. requests_ is shared between that task and callers of Requests and
 * WaitForRequests under mu_, and cv_ is notified after each request is recorded.
 */
#include "pkg/quorix/upgrade/v1/fake_master.h"

#include <optional>
#include <string>

#include "pkg/base/select.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::upgrade::v1::testing {

FakeMaster::FakeMaster(std::shared_ptr<keyvalue::Interface> client, Answer answer)
    : client_(std::move(client)), answer_(answer) {
  // The cancel function is kept so that the destructor can end the task's Select wait through ctx.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  watcher_ = client_->NewWatcher(ctx);
  const base::Chan<keyvalue::KeyWatchEvent> events =
      watcher_->Watch(std::string(kvclient::OutboxPrefix) + "/", {keyvalue::WithPrefix()});
  // The loop ends only when ctx is done or the channel delivers no event; every other event is
  // looked at and then the wait starts again.
  task_.Start([this, ctx = ctx, events] {
    for (;;) {
      std::optional<keyvalue::KeyWatchEvent> ev;
      bool done = false;
      base::Select()
          .Recv<keyvalue::KeyWatchEvent>(events, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
          .Done(ctx, [&] { done = true; })
          .Wait();
      if (done || !ev) return;
      // Its own emptying of a key comes back as a put of an empty value.
      if (ev->Type == keyvalue::KeyPut && ev->KV && !ev->KV->Value.empty()) take(ev->KV->Key, ev->KV->Value);
    }
  });
}

FakeMaster::~FakeMaster() {
  cancel_();
  watcher_->Close();
  task_.Join();
}

std::vector<proto::OutboxMessage> FakeMaster::Requests() const {
  base::MutexLock lk(mu_);
  return requests_;
}

bool FakeMaster::WaitForRequests(size_t n) const {
  const auto deadline = base::DeadlineAfter(std::chrono::seconds(30));
  base::MutexLock lk(mu_);
  // The loop checks the count again after every wake-up and stops when the deadline passes; the
  // answer comes from the final count, so a request recorded just before the deadline still
  // counts.
  while (requests_.size() < n && cv_.WaitUntil(mu_, deadline)) {
  }
  return requests_.size() >= n;
}

void FakeMaster::take(const std::string& key, const std::string& value) {
  const base::Context bg = base::Context::Background();
  const std::vector<std::string> parts = base::Split(key, "/");
  // The sender is the second-to-last path segment, so ".../outbox/n1/42" gives "n1"; a key with no
  // "/" gives "".
  const std::string sender = parts.size() >= 2 ? parts[parts.size() - 2] : "";
  proto::OutboxMessage msg;
  // Unmarshal returns an error on failure, so decoded is its negation; a message that does not
  // decode is still recorded below, but is never applied.
  const bool decoded = !kvclient::Unmarshal(value, msg);
  // Taken note of before the answer: whoever sees the answer finds the request.
  {
    base::MutexLock lk(mu_);
    requests_.push_back(msg);
  }
  cv_.NotifyAll();
  // The state is stored only if it loaded and Validate, Require and Process all return no error,
  // in that order; a failed store is ignored.
  if (answer_ == Answer::Apply && decoded) {
    base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(bg, *client_);
    if (state && !proto::outbox::Validate(msg) && !proto::outbox::Require(msg, sender, *state) &&
        !proto::outbox::Process(msg, sender, *state, logging::Entry())) {
      static_cast<void>(kvclient::cluster::StoreState(bg, *client_, *state));
    }
  }
  // Both Apply and Refuse empty the key and then delete it, even when decoding or a check failed;
  // the empty put returns through this object's own watch and is skipped there.
  if (answer_ != Answer::None) {
    static_cast<void>(client_->Put(bg, key, ""));
    static_cast<void>(client_->Delete(bg, key));
  }
}

}  // namespace quorix::upgrade::v1::testing
