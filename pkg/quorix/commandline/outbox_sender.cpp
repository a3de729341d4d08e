/*
 * Implements the send-then-wait path for requests to the master. Do loads the cluster state, lets
 * the filler complete the message, narrows its capabilities and checks it locally, then hands the
 * write to waitReply so that the watch on the key is open before the put. A RequestMemory carried
 * in the context records each successful write; a later Do under the same context skips the whole
 * send and waits on the remembered key. waitReply turns the ending of the mailbox wait into a tool
 * error, and calls checkOutcome, which reloads the state, whenever the key disappears.
 */
#include "pkg/quorix/commandline/outbox_sender.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::commandline {

namespace {

// The request that an attempt of the run wrote. The attempts of a run follow one another, each
// on its own task, so the lock only orders them.
struct RequestMemory {
  // Orders the write lambda's update of written against a later attempt's copy in Do.
  base::Mutex mu;
  // Empty until a put succeeds; each later successful put replaces it, so only the last request is
  // kept.
  std::optional<std::pair<std::string, proto::OutboxMessage>> written GUARDED_BY(mu);  // key and message
};

// A shared_ptr, so every context derived from the run's context reaches the same memory object.
const base::ContextKey<std::shared_ptr<RequestMemory>> kRequestMemory;

// Null when the context was not made by WithRequestMemory; Do then neither remembers nor reuses a
// request.
RequestMemory* requestMemory(const base::Context& ctx) {
  const std::shared_ptr<RequestMemory>* m = ctx.Value(kRequestMemory);
  return m != nullptr ? m->get() : nullptr;
}

// Succeeds when Expect finds the request's effect in the reloaded state for this node, otherwise
// ErrRejected. A state-load failure goes through HandleKVError, so a restartable key-value error
// keeps its type.
base::Error checkOutcome(const base::Context& ctx, keyvalue::Interface& c, const proto::OutboxMessage& msg) {
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, c);
  if (!state) {
    return HandleKVError(state.error());
  }
  if (proto::outbox::Expect(msg, c.GetNodeId(), *state)) {
    return {};
  }
  return clierror::NewError(clierror::ErrRejected, "request was rejected by the master instance of quorix");
}

// True only for a master refusal; success and load failures from checkOutcome both give false.
bool isRejected(const base::Error& err) {
  const auto* tool = err.As<clierror::Error>();
  return tool != nullptr && tool->Code() == clierror::ErrRejected;
}

base::Error waitReply(const base::Context& ctx, keyvalue::Interface& c, int32_t timeout, const std::string& key,
                      const proto::OutboxMessage& msg, base::Clock& clock, const std::function<base::Error()>& write);

}  // namespace

base::Context WithRequestMemory(const base::Context& ctx) {
  return base::WithValue(ctx, kRequestMemory, std::make_shared<RequestMemory>());
}

base::Error OutboxSender::Do(const base::Context& ctx, int32_t timeout) {
  RequestMemory* memory = requestMemory(ctx);
  if (memory != nullptr) {
    // Copied out under the lock so that the lock is not held during the long wait that follows.
    std::optional<std::pair<std::string, proto::OutboxMessage>> written;
    {
      base::MutexLock lk(memory->mu);
      written = memory->written;
    }
    if (written) {
      logging::Entry().WithField("key", written->first).Info("waiting for the reply to the request already sent");
      // Replaces the constructor's message, so Message() reports the request that was actually
      // sent.
      msg_ = written->second;
      // Same as a fresh send without waiting: the write already happened, so nothing is left to
      // do.
      if (timeout < 0) {
        return {};
      }
      return WaitOutboxReply(ctx, client_, timeout, written->first, msg_, *clock_);
    }
  }

  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, client_);
  if (!state) {
    return HandleKVError(state.error());
  }
  if (filler_) {
    if (base::Error e = filler_(msg_, *state)) {
      return e;
    }
  }
  // An empty intersection leaves the list absent in the stored message, which the test sees as
  // JSON null.
  msg_.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  if (base::Error e = proto::outbox::Require(msg_, client_.GetNodeId(), *state)) {
    const auto* refusal = e.As<proto::outbox::Error>();
    // Only typed refusals are translated; any other error from Require is returned unchanged.
    if (refusal == nullptr) {
      return e;
    }
    switch (refusal->Code()) {
      case proto::outbox::ErrNodeNotRegistered:
        return clierror::NewError(clierror::ErrNotRegistered, e.text());
      case proto::outbox::ErrNodeAlreadyRegistered:
        return clierror::NewErrorf(clierror::ErrAlreadyInCluster, "this node is already registered in cluster {}",
                                   base::Quote(client_.Config().ClusterId()));
      default:
        return clierror::NewError(clierror::ErrSystem, e.text());
    }
  }
  // Computed once, so the put, the memory and the watch all use the same key.
  const std::string key = kvclient::mailbox::OutboxMessageKey(client_.GetNodeId());
  // Captures ctx, memory and key by reference; it runs only inside this call, directly or from
  // within the wait.
  const auto write = [&]() -> base::Error {
    if (base::Error err = kvclient::mailbox::PutOutboxAt(ctx, client_, key, msg_)) {
      return err;
    }
    if (memory != nullptr) {
      base::MutexLock lk(memory->mu);
      // Recorded only after the put succeeded, so a restarted attempt sends a failed write again
      // instead of waiting on it.
      memory->written.emplace(key, msg_);
    }
    return {};
  };
  if (timeout < 0) {
    // Without a wait, the put's own error is the result, translated like a state-load failure.
    return HandleKVError(write());
  }
  // Watched from before the write on, so that a request withdrawn before a master took it is told
  // from one that a master refused.
  return waitReply(ctx, client_, timeout, key, msg_, *clock_, write);
}

base::Error WaitOutboxReply(const base::Context& ctx, keyvalue::Interface& c, int32_t timeout,
                            const std::string& key, const proto::OutboxMessage& msg, base::Clock& clock) {
  // A null write makes the wait watch a key that an earlier call has already written.
  return waitReply(ctx, c, timeout, key, msg, clock, nullptr);
}

namespace {

base::Error waitReply(const base::Context& ctx, keyvalue::Interface& c, int32_t timeout, const std::string& key,
                      const proto::OutboxMessage& msg, base::Clock& clock, const std::function<base::Error()>& write) {
  // A time-out of 0 waits without a limit.
  base::Result<kvclient::mailbox::WaitEnd> end =
      kvclient::mailbox::WaitConsumed(ctx, c, key, std::chrono::seconds(timeout), clock, write);
  // A failed watch start keeps a restartable key-value error intact, so RunCommand can restart the
  // command.
  if (!end) {
    return HandleKVError(end.error());
  }
  switch (*end) {
    case kvclient::mailbox::WaitEnd::kConsumed:
      // A master emptied the key before deleting it, so its answer is final and the reloaded state
      // tells applied from refused.
      return checkOutcome(ctx, c, msg);
    case kvclient::mailbox::WaitEnd::kWithdrawn:
      // Unless its effect is there all the same (a master's emptying that the watch missed).
      if (base::Error err = checkOutcome(ctx, c, msg); !isRejected(err)) {
        return err;
      }
      return clierror::NewErrorf(clierror::ErrSystem,
                                 "request {} was withdrawn from the outbox before a master took it: nothing was "
                                 "applied; send it again",
                                 base::Quote(key));
    case kvclient::mailbox::WaitEnd::kTimedOut:
      // timeout counts seconds; for example 5 gives "5s timeout elapsed ...".
      return clierror::NewErrorf(clierror::ErrInterrupted,
                                 "{}s timeout elapsed while waiting for a response from the quorix master instance",
                                 timeout);
    case kvclient::mailbox::WaitEnd::kDone:
      // The context ended the wait; ctx.Err() gives its cancellation, which RunCommand maps to
      // interrupted or to a connection time-out.
      break;
  }
  return ctx.Err();
}

}  // namespace

}  // namespace quorix::commandline
