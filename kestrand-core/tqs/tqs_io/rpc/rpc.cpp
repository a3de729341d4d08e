/*
 * Gives the RPC layer's C library structures a C++ face. Responses attached to request messages
 * carry a reference count in `_iocount`: `KeepResponse` adds to it and `DropResponse` removes from
 * it, and the last drop runs the response's `done` hook. Message accessors and the final release
 * of a `ClntReqMsg` touch library state only inside the engine process's coroutine bracket
 * (`detail::Bracket`). `TaskSet` starts tasks and joins the finished ones lazily on the next
 * `Spawn`, or all of them in `JoinAll`. The rest is role and state names, endpoint parameters,
 * engine creation and the engine's id setters.
 */
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"

#include <fmt/format.h>

#include "kestrand-core/tqs/tqs_io/rpc/internal.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/mutex.h"

namespace quorix::tqs_io::rpc {

namespace detail {

// Gives up the request's hold on its response. A count already at or below zero is reported as a
// library fault before the decrement. The last reference runs the response's own `done` hook, and
// clearing the pointer makes a second call on the same request do nothing.
void DropResponse(tqs_msg_t* msg) {
  tqs_msg_t* resp = msg->response;
  if (resp == nullptr) return;
  if (resp->_iocount <= 0)
    tqs_bug_at(__FILE__, __LINE__, "response reference count at or below zero");
  if (--resp->_iocount == 0) resp->done(resp);
  msg->response = nullptr;
}

// Takes one more reference to the response. A count below one means the response was already given
// back, so it is reported as a fault, although the increment still happens.
void KeepResponse(tqs_msg_t* msg) {
  tqs_msg_t* resp = msg->response;
  if (resp == nullptr) return;
  if (resp->_iocount < 1) tqs_bug_at(__FILE__, __LINE__, "response reference count below one");
  resp->_iocount++;
}

// First moves every entry whose task has set `done` into `finished`. `finished` is declared before
// the lock guard, so it is destroyed after the guard: the joins happen with `mu_` unlocked, and a
// slow join does not block other `Spawn` or `JoinAll` callers.
void TaskSet::Spawn(std::function<void()> fn) {
  std::list<std::unique_ptr<Entry>> finished;
  base::MutexLock g(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->done.load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto e = std::make_unique<Entry>();
  Entry* raw = e.get();
  tasks_.push_back(std::move(e));
  // `raw` stays valid inside the task because the entry leaves `tasks_` only once `done` is set.
  // The release store pairs with the acquire load above, so a reaped task has finished `fn`.
  raw->task.Start([raw, fn = std::move(fn)] {
    fn();
    raw->done.store(true, std::memory_order_release);
  });
  // The finished entries are joined here, as `finished` goes out of scope.
}

// Swaps the whole list out under the lock and joins outside it. Tasks spawned after the swap land
// in the new `tasks_` and are not joined by this call.
void TaskSet::JoinAll() {
  std::list<std::unique_ptr<Entry>> all;
  {
    base::MutexLock g(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

}  // namespace detail

std::string String(Role_t role) {
  switch (role) {
    case ROLE_TEST:
      return "TEST";
    case ROLE_CN:
      return "CLNT";
    case ROLE_CS:
      return "CS";
    case ROLE_MDS:
      return "MDS";
    case ROLE_TOOL:
      return "TOOL";
    case ROLE_SVC:
      return "SVC";
  }
  // Values outside the enum fall out of the switch, for example 9 gives "<unknown role 9>".
  return fmt::format("<unknown role {}>", static_cast<unsigned>(role));
}

std::string String(EpState_t state) {
  switch (state) {
    case st_UNCONN:
      return "UNCONN";
    case st_CONNECT:
      return "CONNECT";
    case st_AUTH:
      return "AUTH";
    case st_AUTHWAIT:
      return "AUTHWAIT";
    case st_APPWAIT:
      return "APPWAIT";
    case st_WORK:
      return "WORK";
    case st_HOLDDOWN:
      return "HOLDDOWN";
    case st_ABORT:
      return "ABORT";
    case st_DESTROY:
      return "DESTROY";
  }
  return fmt::format("<unknown state {}>", static_cast<unsigned long>(state));
}

// Worked example: Init(4072, 5, 30, 3) gives max_msg_size 4096, connect_timeout 5000,
// response_timeout 30000 and max_conn_retry 3.
void Params::Init(uint32_t maxPayload, uint32_t connectTimeout, uint32_t responseTimeout,
                  uint32_t retries) {
  p.alloc_hdr_size = HeaderSize;
  p.max_msg_size = maxPayload + HeaderSize;
  p.connect_timeout = connectTimeout * 1000;
  p.holddown_timeout = 1000;
  p.response_timeout = responseTimeout * 1000;
  p.max_conn_retry = retries;
  p.flags = 0;
}

// ---- messages

namespace {

// The endpoint of a message; a message without one is a library fault.
tqs_rpc_ep_t* get_msg_ep(tqs_msg_t* msg) {
  // Both a null message and a message without an endpoint land here. The callers then return an
  // empty string, ROLE_TEST or a default NodeId.
  if (msg == nullptr || msg->rpc == nullptr) {
    tqs_bug_at(__FILE__, __LINE__, "message without RPC endpoint");
    return nullptr;
  }
  return msg->rpc;
}

std::string get_peer_address_str(tqs_rpc_ep_t* ep) {
  // The buffer is 128 bytes from the library's allocator. An allocation failure or a negative
  // result from formatting gives "".
  auto* buf = static_cast<char*>(tqs_malloc(128));
  if (buf == nullptr) return "";
  std::string out;
  if (tqs_format_netaddr(buf, 128, &ep->peer_addr) >= 0) out = buf;
  __tqs_free(buf);
  return out;
}

}  // namespace

std::string Msg::GetPeerAddress() const {
  tqs_rpc_ep_t* ep = get_msg_ep(ptr_);
  if (ep == nullptr) return "";
  // The endpoint is read inside the engine process's bracket, as the threading rule requires for
  // threads other than the loop's.
  detail::Bracket b(ep->eng->proc);
  return get_peer_address_str(ep);
}

Role_t Msg::GetPeerRole() const {
  tqs_rpc_ep_t* ep = get_msg_ep(ptr_);
  if (ep == nullptr) return ROLE_TEST;
  detail::Bracket b(ep->eng->proc);
  return static_cast<Role_t>(ep->peer_role);
}

types::NodeId Msg::GetPeerNode() const {
  tqs_rpc_ep_t* ep = get_msg_ep(ptr_);
  if (ep == nullptr) return {};
  detail::Bracket b(ep->eng->proc);
  return types::NodeId{ep->peer_node};
}

types::NodeId Msg::GetPeerHost() const {
  tqs_rpc_ep_t* ep = get_msg_ep(ptr_);
  if (ep == nullptr) return {};
  detail::Bracket b(ep->eng->proc);
  return types::NodeId{ep->peer_host};
}

namespace {
// Frees a request message and the response it kept, inside the process's bracket.
void release_msg(tqs_process_t* proc, tqs_msg_t* msg) {
  // The kept response is dropped before the request itself is freed, so its count goes back under
  // the same bracket.
  detail::Bracket b(proc);
  detail::DropResponse(msg);
  tqs_free_msg(msg);
}
}  // namespace

// Only the bits under TQS_MSG_ERR_CODE_MASK count as the storage code; any other bits of `error`
// are ignored.
bool ClntReqMsg::IsFailed() const { return (ptr_->error & TQS_MSG_ERR_CODE_MASK) != 0; }

base::Error ClntReqMsg::GetError() const {
  uint32_t code = ptr_->error & TQS_MSG_ERR_CODE_MASK;
  if (code == 0) return {};
  return tqserr::New(code);
}

std::optional<Msg> ClntReqMsg::GetResponse() const {
  if (ptr_->response == nullptr) return std::nullopt;
  return Msg(ptr_->response);
}

void ClntReqMsg::Get() {
  // `n` is the count after the add. A result below 2 means the count was zero or less before, that
  // is, already finally released: 0 becomes 1, which panics.
  int32_t n = refCnt_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n < 2) base::Panic(fmt::format("getting already released message, refCnt: {}", n));
}

void ClntReqMsg::Release() {
  // Going from 0 to -1 panics. The last reference (n == 0) frees the message, clears both pointers
  // and only then runs `done_`, so whatever it signals happens after the library message is gone.
  int32_t n = refCnt_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n < 0) base::Panic(fmt::format("releasing already released message, refCnt: {}", n));
  if (n != 0) return;
  release_msg(proc_, ptr_);
  proc_ = nullptr;
  ptr_ = nullptr;
  if (done_) done_();
}

// ---- engine

std::unique_ptr<Engine> NewEngine(event_loop::EvtLoop& loop, Role_t role) {
  // create_rpc_engine
  tqs_rpc_engine_t* eng = tqs_rpc_engine_alloc();
  // The initialised engine record is handed to Engine, whose destructor frees it.
  tqs_rpc_engine_init(loop.CPtr(), eng, role);
  return std::make_unique<Engine>(eng);
}

// Only the record is freed here; clients and endpoints made on this engine have to be closed
// first.
Engine::~Engine() { __tqs_free(ptr_); }

void Engine::SetClusterId(const types::ClusterId& id) {
  // Copies both 64-bit halves of the cluster id into a zeroed library struct.
  tqs_cluster_id_t c{};
  c.val[0] = id.Val[0];
  c.val[1] = id.Val[1];
  tqs_rpc_set_cluster_id(ptr_, &c);
}

void Engine::SetHostId(types::NodeId id) { tqs_rpc_set_host_id(ptr_, id.value); }

void Engine::SetNodeId(types::NodeId id) {
  // set_engine_node_id
  ptr_->local_id = id.value;
  ptr_->flags |= TQS_ENGINE_LOCAL_ID_SET;
}

}  // namespace quorix::tqs_io::rpc
