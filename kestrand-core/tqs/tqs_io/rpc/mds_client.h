// The MDS client: sends request messages to the storage cluster's metadata servers through the
// library and blocks the calling task until each request completes or the task's context ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrand-core/tqs/tqs_io/rpc/internal.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "kestrand-core/tqs/tqs_io/utils/wait.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::rpc {

// Pause before a request that completed with ErrTempUnavail or ErrInterrupted is sent again.
inline constexpr base::Duration kResubmitDelay = 300 * base::Millisecond;

// Lifecycle: open -> closing (Close began) -> finished -> drained (every message released) ->
// freed. Safe for concurrent use by any number of tasks until Close, which is called once, after
// the callers stopped issuing requests, while the loop still runs (or before it ever ran).
class MDSClient {
 public:
  MDSClient(Engine& eng, mds_client_t* mds, base::Clock& clock);
  // Joins the tasks left by cancelled requests; call Close first.
  ~MDSClient();
  MDSClient(const MDSClient&) = delete;
  MDSClient& operator=(const MDSClient&) = delete;

  // Fixes the MDS address ("host:port") to use: no other address, no redirects to the master.
  // Called before the loop starts. Fails with "can't parse network address: N".
  base::Error SetTarget(std::string_view address);
  // The connection time-out for requests waiting for a connection (whole milliseconds).
  void SetConnectionTimeout(base::Duration d);

  // The local address ("host:port") of the MDS connection while it is connecting or working;
  // otherwise (also once Close began) a storage error (code of errno 107). Safe during Close.
  base::Result<std::string> GetLocalAddr() const;
  // The largest message the MDS connection carries, header included; fixed when the client is
  // made, and still answered after Close.
  int MaxMsgSize() const { return maxMsgSize_; }

  // A request message of the type and total size (the RPC header included), with one reference.
  // ErrUnavail once Close began, ErrNoMem when the library gives no message.
  base::Result<std::shared_ptr<ClntReqMsg>> AllocMsg(int type, int size);
  // Sends the request and waits for its completion or the end of ctx. Success leaves the response
  // readable through GetResponse until the final release. Codes ErrTempUnavail and
  // ErrInterrupted are retried after kResubmitDelay with a new request id, without limit. Other
  // codes come back as storage errors, ErrUnavail once Close began; the context's own error when
  // ctx ends first (the message then stays with the library until it completes). Every attempt
  // looks at ctx before it is posted: with ctx already ended nothing is sent. The caller
  // releases the message after every outcome.
  base::Error SubmitMsg(const base::Context& ctx, const std::shared_ptr<ClntReqMsg>& msg);

  // Finishes the library client (completing every request in flight), waits until every message
  // allocated through this client has been released, then frees the library client. A second
  // call does nothing.
  void Close();

  mds_client_t* CPtr() const { return mds_; }
  Engine& eng() const { return *eng_; }

 private:
  struct State {
    base::Mutex mu;  // also orders the closing of closedc
    bool closing GUARDED_BY(mu) = false;
    int64_t inFlight GUARDED_BY(mu) = 0;  // messages not yet finally released, and calls in progress
    base::Signal closedc = base::Signal::Make();

    // Counts a user of the library client; false once Close began.
    bool Enter();
    void Leave();
  };

  base::Error Abandon(const base::Context& ctx, const std::shared_ptr<ClntReqMsg>& msg,
                      std::shared_ptr<utils::WaitEvent> ev);

  Engine* eng_;
  mds_client_t* mds_;  // null once Close has freed it; read only by counted users
  int maxMsgSize_ = 0;
  base::Clock& clock_;
  std::shared_ptr<State> st_;
  std::once_flag closed_;
  detail::TaskSet waiters_;  // tasks releasing the messages of cancelled requests
};

// Makes the MDS client of the cluster on the engine (reads the cluster's file through the
// library); the loop need not run yet. Fails with "can't initialize MDS client: N".
base::Result<std::unique_ptr<MDSClient>> NewMDSClient(Engine& eng, std::string_view cluster,
                                                      base::Clock& clock = base::RealClock());

}  // namespace quorix::tqs_io::rpc
