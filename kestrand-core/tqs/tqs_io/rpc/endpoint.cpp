/*
 * Binds library RPC endpoints to C++ objects and to the event loop. Work on an endpoint runs in
 * one of two ways. While the loop runs, it is a job on the loop thread, and the caller blocks on a
 * wait event keyed by the endpoint or message pointer until the job's worker wakes it. Otherwise
 * it runs directly inside a coroutine Bracket. Server endpoints are entered in serverMap, so
 * serveInputMsg can find the SrvEp for each incoming request and spawn a handler task for it.
 */
#include "kestrand-core/tqs/tqs_io/rpc/endpoint.h"

#include <map>

#include "kestrand-core/tqs/tqs_io/utils/wait.h"
#include "pkg/base/mutex.h"

namespace quorix::tqs_io::rpc {

int serveInputMsg(tqs_rpc_ep_t* ep, tqs_msg_t* msg);

namespace {

// Server endpoints by library handle: incoming requests find their endpoint here.
base::SharedMutex serverMapLock;
std::map<tqs_rpc_ep_t*, SrvEp*> serverMap GUARDED_BY(serverMapLock);

const tqs_rpc_ops_t kOps = {&serveInputMsg};

void notifyEpAttached(tqs_rpc_ep_t* ep) { utils::ep_wait.Wakeup(ep); }
void notifyEpClosed(tqs_rpc_ep_t* ep) { utils::ep_wait.Wakeup(ep); }

void attach_ep_worker(void* arg) {
  auto* ep = static_cast<tqs_rpc_ep_t*>(arg);
  tqs_rpc_attach_new_ep(ep);
  notifyEpAttached(ep);
}

void rpc_close_worker(void* arg) {
  auto* ep = static_cast<tqs_rpc_ep_t*>(arg);
  tqs_rpc_close(ep);
  notifyEpClosed(ep);
}

void rpc_abort_worker(void* arg) { rpc_abort(static_cast<tqs_rpc_ep_t*>(arg), 1, 10); }

void rpc_send_worker(void* arg) { tqs_rpc_send(static_cast<tqs_msg_t*>(arg)); }

void clntHandleMsgResp(tqs_msg_t* msg) { utils::req_wait.Wakeup(msg); }

// Completion hook of plain client requests.
void msg_done(tqs_msg_t* msg) {
  // The response is kept before the submitter is woken, so it is still readable when Submit
  // returns.
  detail::KeepResponse(msg);
  clntHandleMsgResp(msg);
}

void rpc_call_worker(void* e, void* m) {
  auto* ep = static_cast<tqs_rpc_ep_t*>(e);
  auto* msg = static_cast<tqs_msg_t*>(m);
  // Each call draws a fresh xid from the engine, so a later request never reuses an earlier id.
  tqs_rpc_get_new_xid(ep->eng, &msg_inline_head(msg)->xid);
  // Set on the loop thread just before the call, so the completion wakes the req_wait event that
  // Submit registered.
  msg->done = &msg_done;
  tqs_rpc_call(ep, msg);
}

}  // namespace

// ---- Ep

bool Ep::Create(const Params& params) {
  // alloc_ep
  tqs_rpc_ep_t* ep = tqs_rpc_alloc_ep(eng_->CPtr());
  if (ep == nullptr) return false;
  tqs_rpc_configure_new_ep(ep, &params.p, &kOps, this);
  tqs_process_t* proc = eng_->Proc();
  if (detail::LoopRuns(proc)) {
    // The event is registered before the job is posted, so the worker's Wakeup can't be missed
    // when the job runs first.
    auto ev = utils::ep_wait.NewEvent(ep);
    tqs_call_in_job(proc, &attach_ep_worker, ep);
    ev->Wait();
  } else {
    detail::Bracket b(proc);
    tqs_rpc_attach_new_ep(ep);
  }
  ptr_ = ep;
  return true;
}

Ep::~Ep() {
  if (ptr_ != nullptr) CloseEp();
}

EpState_t Ep::State() const {
  if (ptr_ == nullptr) base::Panic("RPC endpoint is already closed");
  detail::Bracket b(eng_->Proc());
  return static_cast<EpState_t>(ptr_->state);
}

void Ep::Abort() {
  if (ptr_ == nullptr) base::Panic("RPC endpoint is already closed");
  tqs_call_in_job(eng_->Proc(), &rpc_abort_worker, ptr_);
}

void Ep::Close() { CloseEp(); }

void Ep::CloseEp() {
  if (ptr_ == nullptr) base::Panic("RPC endpoint is already closed");
  tqs_rpc_ep_t* ep = ptr_;
  // Cleared before the close, so a second Close or a later State panics and the destructor skips
  // closing.
  ptr_ = nullptr;
  tqs_process_t* proc = eng_->Proc();
  if (detail::LoopRuns(proc)) {
    auto ev = utils::ep_wait.NewEvent(ep);
    tqs_call_in_job(proc, &rpc_close_worker, ep);
    ev->Wait();
  } else {
    detail::Bracket b(proc);
    tqs_rpc_close(ep);
  }
}

// ---- server endpoints

std::unique_ptr<SrvEp> Engine::NewSrvEp(SrvHandler handler, const Params& params) {
  std::unique_ptr<SrvEp> srv(new SrvEp(*this, std::move(handler)));
  if (!srv->Create(params)) return nullptr;
  base::WriterLock g(serverMapLock);
  if (!serverMap.emplace(srv->ptr_, srv.get()).second)
    base::Panic("RPC server endpoint already registered");
  return srv;
}

SrvEp::~SrvEp() {
  if (ptr_ != nullptr) Close();
  handlers_.JoinAll();
}

bool SrvEp::Listen(const std::string& address) {
  if (detail::LoopRuns(eng_->Proc())) base::Panic("Event loop already running on RPC Listen call");
  // server_rpc_listen
  tqs_netaddr_t addr{};
  if (tqs_parse_netaddr(address.c_str(), &addr) != 0) return false;
  return tqs_rpc_listen_ext(ptr_, &addr, 0) == 0;
}

void SrvEp::Close() {
  if (ptr_ == nullptr) base::Panic("RPC endpoint is already closed");
  {
    base::WriterLock g(serverMapLock);
    // Erased before the endpoint closes. A request that arrives in between finds no entry and
    // starts no handler.
    serverMap.erase(ptr_);
  }
  CloseEp();
  handlers_.JoinAll();
}

// Called by the library on the loop thread for each incoming request.
int serveInputMsg(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  if (ep->priv == nullptr) base::Panic("RPC server endpoint not found");
  base::ReaderLock g(serverMapLock);
  auto it = serverMap.find(ep);
  // A request for an endpoint that is no longer in the map is refused with a nonzero result.
  if (it == serverMap.end()) return 10;
  SrvEp* srv = it->second;
  // The handler runs in its own task, off the loop thread. The reader lock is held while spawning,
  // so Close can't erase the entry and join the tasks before this task is registered.
  srv->handlers_.Spawn([srv, msg] { srv->handler_(SrvReqMsg(msg, srv)); });
  return 0;
}

SrvRespMsg SrvReqMsg::AllocResp(uint32_t payloadSize) const {
  tqs_msg_t* resp;
  {
    detail::Bracket b(ep_->eng().Proc());
    resp = tqs_alloc_response(msg_inline_head(ptr_), payloadSize + HeaderSize);
  }
  if (resp == nullptr) tqs_fatal("allocation failed");
  return SrvRespMsg(resp, ptr_);
}

SrvRespMsg SrvReqMsg::AllocErrResp(Ep& ep, uint32_t code) const {
  tqs_msg_t* resp;
  {
    detail::Bracket b(ep.eng().Proc());
    resp = tqs_rpc_alloc_error_response(ep.CPtr(), msg_inline_head(ptr_), code, 48);
  }
  if (resp == nullptr) tqs_fatal("allocation failed");
  return SrvRespMsg(resp, ptr_);
}

void SrvRespMsg::Send() {
  tqs_rpc_ep_t* ep = req_->rpc;
  tqs_msg_t* resp = ptr_;
  // Both pointers are cleared before the job is posted, so this record can't send twice or touch
  // messages the library frees.
  ptr_ = nullptr;
  req_ = nullptr;
  tqs_call_in_job(ep->eng->proc, &rpc_send_worker, resp);
}

// ---- client endpoints

std::unique_ptr<ClntEp> Engine::NewClntEp(const Params& params) {
  std::unique_ptr<ClntEp> c(new ClntEp(*this));
  if (!c->Create(params)) return nullptr;
  return c;
}

bool ClntEp::SetPeerAddress(const std::string& address) {
  // client_rpc_set_address
  tqs_netaddr_t addr{};
  if (tqs_parse_netaddr(address.c_str(), &addr) != 0) return false;
  return tqs_rpc_set_address(ptr_, &addr) == 0;
}

void ClntEp::SetPeerId(types::NodeId node, Role_t role) {
  detail::Bracket b(eng_->Proc());
  tqs_rpc_set_peer_id(ptr_, node.value, role);
}

std::shared_ptr<ClntReqMsg> ClntEp::NewReqMsg(uint32_t type, uint32_t payloadSize) {
  // alloc_clnt_req_msg
  tqs_msg_t* msg;
  {
    detail::Bracket b(eng_->Proc());
    msg = tqs_rpc_alloc_output_msg(ptr_, payloadSize + HeaderSize);
  }
  if (msg == nullptr) tqs_fatal("allocation failed");
  tqs_rpc_hdr_t* h = msg_inline_head(msg);
  // len counts the header too. A 5-byte payload gives 29 with the 24-byte header the test expects.
  h->len = payloadSize + HeaderSize;
  h->type = type;
  // Left zero here, because rpc_call_worker assigns the real xid on the loop thread.
  h->xid = tqs_xid_t{};
  return std::make_shared<ClntReqMsg>(msg, eng_->Proc(), nullptr);
}

void ClntEp::Submit(const std::shared_ptr<ClntReqMsg>& msg) {
  // Keyed by the message pointer, which is the key msg_done wakes.
  auto ev = utils::req_wait.NewEvent(msg->CPtr());
  tqs_call_in_job2(eng_->Proc(), &rpc_call_worker, ptr_, msg->CPtr());
  ev->Wait();
}

}  // namespace quorix::tqs_io::rpc
