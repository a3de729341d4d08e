// Requests to the master: the tool writes an outbox message under its own node's outbox key,
// waits until the master has consumed the key, reloads the cluster state and checks that the
// request's effect is there.
//
// Under RunCommand a run remembers the request that one of its attempts wrote. When the command
// is restarted after that write (a key-value error that needs a new client), Do does not load,
// fill, check and write again: it waits for the master's reply to the remembered request under
// its key and checks that request's outcome. Sending it again would make a join or a leave that
// the master applied fail on its own precondition. Message() then gives the remembered request,
// so a command body reads the facts of the sent request (such as the node it acted on) from
// Message() after Do rather than from variables its filler set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::commandline {

// Completes the message from the freshly loaded cluster state, or refuses to send it.
using OutboxFiller = std::function<base::Error(proto::OutboxMessage& msg, const proto::ClusterState& state)>;

// One message, sent once by one command body. Blocking calls wait on the store and the master.
class OutboxSender {
 public:
  OutboxSender(keyvalue::Interface& c, proto::OutboxMessage msg, base::Clock& clock = base::RealClock())
      : client_(c), msg_(std::move(msg)), clock_(&clock) {}

  OutboxSender& Fill(OutboxFiller filler) {
    filler_ = std::move(filler);
    return *this;
  }

  // Sends the message and, unless timeout is negative, waits for the outcome:
  //   1. load the cluster state (failure through HandleKVError);
  //   2. the filler, whose error is returned unchanged;
  //   3. capabilities = CurrentCapabilities() that the cluster state also has (absent when none);
  //   4. Require from the local node: code 1 -> tool error 5 with the refusal's text, code 2 ->
  //      tool error 14 "this node is already registered in cluster %q" (the client's cluster),
  //      codes 3 to 6 -> tool error 1 with the refusal's text, an error without a code unchanged;
  //   5. PutOutbox (failure through HandleKVError);
  //   6. timeout < 0: success; otherwise WaitOutboxReply, whose watch of the request's key starts
  //      before the write of step 5, so that a request withdrawn before a master took it (deleted
  //      without the emptying that a master's answer, applied or refused, leaves first) is told
  //      apart: the tool error 1 "request %q was withdrawn from the outbox before a master took
  //      it: ...", unless the state shows the request applied.
  base::Error Do(const base::Context& ctx, int32_t timeout);

  // The message as filled and sent (or as remembered from an earlier attempt of the run).
  const proto::OutboxMessage& Message() const { return msg_; }

 private:
  keyvalue::Interface& client_;
  proto::OutboxMessage msg_;
  OutboxFiller filler_;
  base::Clock* clock_;
};

inline OutboxSender NewOutboxSender(keyvalue::Interface& c, proto::OutboxMessage msg) {
  return OutboxSender(c, std::move(msg));
}

// Waits until the request key is deleted, then checks the outcome: the state is loaded again
// (failure through HandleKVError) and Expect must hold, else tool error 11 "request was rejected
// by the master instance of quorix", or the tool error 1 of a withdrawn request (see Do) when the
// key went without being emptied first. A key already gone is checked at once. timeout > 0 limits
// the wait to that many seconds (tool error 15 "%ds timeout elapsed while waiting for a response
// from the quorix master instance"); 0 waits without limit. A failed watch start goes through
// HandleKVError; a watch error event is tool error 2 "failed to watch key %q: %v"; the end of ctx
// ends the wait with ctx's own error. The watcher is closed however the wait ends.
base::Error WaitOutboxReply(const base::Context& ctx, keyvalue::Interface& c, int32_t timeout,
                            const std::string& key, const proto::OutboxMessage& msg,
                            base::Clock& clock = base::RealClock());

// A context that remembers, for Do, the request written under it (RunCommand makes one per run).
base::Context WithRequestMemory(const base::Context& ctx);

}  // namespace quorix::commandline
