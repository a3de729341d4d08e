#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "kestrand-core/tqs/tqs_io/utils/wait.h"
#include "pkg/base/chan.h"

namespace quorix::tqs_io::rpc {
namespace {

// ---- functions run by the library (loop thread) or inside its bracket

void reqProcessed(const void* key) { utils::req_wait.Wakeup(key); }

// Completion hook of every MDS request attempt.
void mds_msg_done(tqs_msg_t* msg) {
  detail::KeepResponse(msg);
  reqProcessed(msg);
}

// One submission attempt.
void submit_msg_(void* c, void* m) {
  auto* client = static_cast<mds_client_t*>(c);
  auto* msg = static_cast<tqs_msg_t*>(m);
  tqs_rpc_hdr_t* head = msg_inline_head(msg);
  tqs_rpc_ep_t* old_ep = msg->rpc;
  msg->done = &mds_msg_done;
  detail::DropResponse(msg);  // left from an earlier attempt
  if (old_ep == nullptr) {
    mds_submit(client, msg);
    return;
  }
  // A resubmission: a fresh request id, a cleared code (the top bit stays), a new endpoint.
  tqs_rpc_get_new_xid(client->rpc->eng, &head->xid);
  msg->error &= ~TQS_MSG_ERR_CODE_MASK;
  msg->rpc = nullptr;
  mds_submit(client, msg);
  if (old_ep->refcnt <= 0)
    tqs_bug_at(__FILE__, __LINE__, "endpoint reference count at or below zero");
  if (--old_ep->refcnt == 0) tqs_rpc_destroy(old_ep);
}

void mds_fini_(void* c) {
  auto* client = static_cast<mds_client_t*>(c);
  mds_client_fini(client);
  reqProcessed(client);
}

void mds_free_(void* c) {
  auto* client = static_cast<mds_client_t*>(c);
  tqs_rpc_ep_t* ep = client->rpc;
  if (ep->refcnt == 1) {
    ep->refcnt = 0;
    tqs_rpc_destroy(ep);
  } else {
    tqs_bug_at(__FILE__, __LINE__,
               fmt::format("MDS client endpoint has {} references at free", ep->refcnt).c_str());
    if (--ep->refcnt == 0) tqs_rpc_destroy(ep);
  }
  __tqs_free(client);
  reqProcessed(client);
}

tqs_msg_t* mds_alloc_msg(tqs_rpc_engine_t* eng, mds_client_t* client, uint32_t type,
                         uint32_t size) {
  detail::Bracket b(eng->proc);
  return mds_client_alloc_msg(client, type, size);
}

int mds_get_local_addr(tqs_rpc_engine_t* eng, mds_client_t* client, char* buf, size_t len) {
  detail::Bracket b(eng->proc);
  tqs_rpc_ep_t* ep = client->rpc;
  if (ep == nullptr || (ep->state & ~4ul) != st_CONNECT) return -ENOTCONN;
  tqs_netaddr_t addr{};
  int r = tqs_rpc_get_local_addr(ep, &addr);
  if (r != 0) return r;
  if (tqs_format_netaddr(buf, len, &addr) < 0) return -EINVAL;
  return 0;
}

// Waits for the event alone.
void WaitFor(const std::shared_ptr<utils::WaitEvent>& ev) { ev->Wait(); }

}  // namespace

base::Result<std::unique_ptr<MDSClient>> NewMDSClient(Engine& eng, std::string_view cluster,
                                                      base::Clock& clock) {
  std::string name(cluster);  // zero-terminated for the library
  mds_client_t* mds = mds_client_alloc();
  int r = tqs_init_client_env(name.c_str(), eng.CPtr(), mds, nullptr);
  if (r != 0) {
    __tqs_free(mds);
    return base::Fail(base::Errorf("can't initialize MDS client: {}", r));
  }
  {
    // The binding's own reference on the client's endpoint, dropped when the client is freed.
    detail::Bracket b(eng.Proc());
    tqs_rpc_ep_t* ep = mds->rpc;
    if (ep->refcnt < 1)
      tqs_bug_at(__FILE__, __LINE__, "MDS client endpoint reference count below one");
    ep->refcnt++;
  }
  return std::make_unique<MDSClient>(eng, mds, clock);
}

MDSClient::MDSClient(Engine& eng, mds_client_t* mds, base::Clock& clock)
    : eng_(&eng), mds_(mds), clock_(clock), st_(std::make_shared<State>()) {
  detail::Bracket b(eng.Proc());
  maxMsgSize_ = static_cast<int>(mds->rpc->params.max_msg_size);  // fixed when the client is made
}

MDSClient::~MDSClient() { waiters_.JoinAll(); }

base::Error MDSClient::SetTarget(std::string_view address) {
  std::string text(address);
  tqs_netaddr_t addr{};
  if (int r = tqs_parse_netaddr(text.c_str(), &addr); r != 0) {
    return base::Errorf("can't parse network address: {}", r);
  }
  mds_client_set_target(mds_, &addr);
  return {};
}

void MDSClient::SetConnectionTimeout(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  mds_client_set_conn_timeout(mds_, static_cast<uint32_t>(ms));
}

bool MDSClient::State::Enter() {
  base::MutexLock g(mu);
  if (closing) return false;
  inFlight++;
  return true;
}

void MDSClient::State::Leave() {
  base::MutexLock g(mu);
  inFlight--;
  if (closing && inFlight == 0) closedc.Close();
}

base::Result<std::string> MDSClient::GetLocalAddr() const {
  char buf[128] = {0};
  int r = -ENOTCONN;
  // Counted like a request, so that Close frees the library client only after this call.
  if (st_->Enter()) {
    r = mds_get_local_addr(eng_->CPtr(), mds_, buf, sizeof buf);
    st_->Leave();
  }
  if (r != 0) return base::Fail(tqserr::New(tqs_errno_to_err(-r)));
  return std::string(buf);
}

base::Result<std::shared_ptr<ClntReqMsg>> MDSClient::AllocMsg(int type, int size) {
  if (!st_->Enter()) return base::Fail(tqserr::New(tqserr::ErrUnavail));
  auto release = [st = st_] { st->Leave(); };
  tqs_msg_t* msg =
      mds_alloc_msg(eng_->CPtr(), mds_, static_cast<uint32_t>(type), static_cast<uint32_t>(size));
  if (msg == nullptr) {
    release();
    return base::Fail(tqserr::New(tqserr::ErrNoMem));
  }
  return std::make_shared<ClntReqMsg>(msg, eng_->Proc(), std::move(release));
}

base::Error MDSClient::Abandon(const base::Context& ctx, const std::shared_ptr<ClntReqMsg>& msg,
                               std::shared_ptr<utils::WaitEvent> ev) {
  // The library still owns the request: an extra reference keeps the message until it completes.
  msg->Get();
  waiters_.Spawn([msg, ev = std::move(ev)] {
    WaitFor(ev);
    msg->Release();
  });
  return ctx.Err();
}

base::Error MDSClient::SubmitMsg(const base::Context& ctx, const std::shared_ptr<ClntReqMsg>& msg) {
  while (true) {
    {
      base::MutexLock g(st_->mu);
      if (st_->closing) return tqserr::New(tqserr::ErrUnavail);
    }
    // A caller that has given up sends nothing: the request would be carried out all the same.
    if (base::Error err = ctx.Err()) return err;
    // Registered before the job is posted, so the completion always finds it.
    auto ev = utils::req_wait.NewEvent(msg->CPtr());
    tqs_call_in_job2(eng_->Proc(), &submit_msg_, mds_, msg->CPtr());

    bool completed = false;
    base::Select().OnSignal(ev->WaitChan(), [&] { completed = true; }).Done(ctx).Wait();
    if (!completed) return Abandon(ctx, msg, std::move(ev));

    uint32_t code = msg->CPtr()->error & TQS_MSG_ERR_CODE_MASK;
    if (code == 0) return {};
    if (code != tqserr::ErrTempUnavail && code != tqserr::ErrInterrupted) return tqserr::New(code);

    auto timer = clock_.NewTimer(kResubmitDelay);
    const bool ended = timer->C().Receive(ctx).done();
    timer->Stop();
    if (ended) return Abandon(ctx, msg, std::move(ev));
  }
}

void MDSClient::Close() {
  bool first = false;
  std::call_once(closed_, [&] { first = true; });
  if (!first) return;
  {
    base::MutexLock g(st_->mu);
    st_->closing = true;
    if (st_->inFlight == 0) st_->closedc.Close();
  }
  tqs_process_t* proc = eng_->Proc();

  // Finish the library client: it completes every request still in flight.
  auto ev = utils::req_wait.NewEvent(mds_);
  tqs_call_in_job(proc, &mds_fini_, mds_);
  WaitFor(ev);

  // Every message allocated through this client released, also those of cancelled requests.
  st_->closedc.Wait();
  int64_t left;
  {
    base::MutexLock g(st_->mu);
    left = st_->inFlight;
  }
  if (left != 0) base::Panic(fmt::format("{} inflight requests after MDS client stop", left));
  waiters_.JoinAll();

  ev = utils::req_wait.NewEvent(mds_);
  tqs_call_in_job(proc, &mds_free_, mds_);
  WaitFor(ev);
  mds_ = nullptr;
}

}  // namespace quorix::tqs_io::rpc
