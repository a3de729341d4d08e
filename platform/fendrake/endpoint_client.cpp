// Client endpoints: connecting (in turn to the listed addresses, with a pause between attempts),
// the queue of requests waiting for a connection, replies, and redirects to the MDS master.
// Everything here runs under the library lock.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fendrake/endpoint.h"

namespace wire = quorix::platform::fendrake::wire;

namespace quorix::platform::fendrake::detail {

namespace {

void StartConnect(tqs_rpc_ep_t* ep);

// Sorts by send sequence, so requests are failed or resent in the order they were first sent;
// pending is keyed by xid, whose order can differ. The vector is taken by value and returned
// sorted.
std::vector<tqs_msg_t*> BySeq(std::vector<tqs_msg_t*> v) {
  std::sort(v.begin(), v.end(),
            [](tqs_msg_t* a, tqs_msg_t* b) { return a->impl->seq < b->impl->seq; });
  return v;
}

// Every send takes a new sequence number, including a resend after a redirect. The request is
// recorded as pending under its xid before the frame goes out, so a reply can be matched whenever
// it arrives.
void SendRequest(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  tqs_ep_impl* e = ep->impl;
  tqs_rpc_hdr_t* h = msg_inline_head(msg);
  msg->impl->seq = ++e->send_seq;
  e->pending[{h->xid.origin, h->xid.val}] = msg;
  SendFrame(ep, wire::kRequest, 0, msg->head, msg->impl->size);
}

// Keeps at most one timer, set for the earliest deadline among queued requests. All entries are
// scanned rather than relying on queue order, which Redirect rearranges.
void ArmQueueTimer(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->queue_timer != 0 || e->unsent.empty()) return;
  auto deadline = e->unsent.front()->impl->queued_at + std::chrono::milliseconds(e->conn_timeout_ms);
  for (auto* m : e->unsent) {
    deadline = std::min(deadline, m->impl->queued_at + std::chrono::milliseconds(e->conn_timeout_ms));
  }
  // Rounded up, so the timer never fires before the deadline; a deadline already past gives zero.
  // Example: with a 10000 ms timeout and requests queued at 0 and 3000 ms, the timer fires at
  // 10000, fails the first request and re-arms for 13000.
  auto after = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (after.count() < 0) after = std::chrono::milliseconds(0);
  e->queue_timer = e->proc->AddTimer(after, [ep] {
    tqs_ep_impl* e = ep->impl;
    e->queue_timer = 0;
    auto now = Clock::now();
    std::vector<tqs_msg_t*> expired;
    for (auto it = e->unsent.begin(); it != e->unsent.end();) {
      if ((*it)->impl->queued_at + std::chrono::milliseconds(e->conn_timeout_ms) <= now) {
        expired.push_back(*it);
        it = e->unsent.erase(it);
      } else {
        ++it;
      }
    }
    if (!expired.empty()) {
      Log(TQS_LOG_WARN, "no connection to {}{} within {} ms, failing {} request(s)", What(e),
          FormatAddr(e->current), e->conn_timeout_ms, expired.size());
    }
    // Re-armed for the remaining requests before any done hook runs.
    ArmQueueTimer(ep);
    for (auto* m : expired) Complete(m, TQS_ERR_NET, false);
  });
}

// Does nothing once the endpoint is finished or while a retry is already due.
void ScheduleRetry(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->finished || e->retry_timer != 0) return;
  ep->state = TQS_ST_HOLDDOWN;
  e->retry_timer = e->proc->AddTimer(std::chrono::milliseconds(e->retry_ms), [ep] {
    tqs_ep_impl* e = ep->impl;
    e->retry_timer = 0;
    // The next address of the list (also after a redirect target went away).
    if (!e->fixed && !e->addrs.empty()) {
      // With three addresses and addr_idx 2, the next try goes to index 0. Fixed endpoints retry
      // the same address.
      e->addr_idx = (e->addr_idx + 1) % e->addrs.size();
      e->current = e->addrs[e->addr_idx];
    }
    StartConnect(ep);
  });
}

// Failed attempts are logged only at debug level. The socket is closed and the next attempt waits
// retry_ms.
void ConnFailed(tqs_rpc_ep_t* ep, int err) {
  tqs_ep_impl* e = ep->impl;
  Log(TQS_LOG_DEBUG, "can't connect to {}{}: {}", What(e), FormatAddr(e->current),
      std::strerror(err));
  CloseConn(ep);
  ep->state = TQS_ST_HOLDDOWN;
  ScheduleRetry(ep);
}

// Returns at once when the endpoint is finished or a socket already exists. A pending retry is
// cancelled because this attempt replaces it. An address ToSockaddr cannot convert leaves the
// endpoint unconnected, with no retry.
void StartConnect(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->finished || e->fd >= 0) return;
  if (e->retry_timer != 0) {
    e->proc->CancelTimer(e->retry_timer);
    e->retry_timer = 0;
  }
  sockaddr_storage ss;
  unsigned len;
  if (!ToSockaddr(e->current, &ss, &len)) {
    ep->state = TQS_ST_UNCONN;
    return;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ConnFailed(ep, errno);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  e->fd = fd;
  // Both events are wanted until ClientConnecting has checked the connect; every event goes
  // through OnEvent.
  e->fd_id = e->proc->AddFd(fd, EPOLLOUT | EPOLLIN, [ep](uint32_t ev) { OnEvent(ep, ev); });
  // Bumped so that processing still bound to an earlier socket is recognised.
  e->conn_gen++;
  ep->state = TQS_ST_CONNECT;
  // The local IP gets port 0 and, for IPv6, brackets so that tqs_parse_netaddr accepts it:
  // "fe80::1" becomes "[fe80::1]:0". When errno is zero, EINVAL is reported.
  if (!e->local_ip.empty()) {
    tqs_netaddr_t local{};
    std::string text = e->local_ip.find(':') != std::string::npos ? "[" + e->local_ip + "]:0"
                                                                   : e->local_ip + ":0";
    sockaddr_storage ls;
    unsigned llen;
    if (tqs_parse_netaddr(text.c_str(), &local) != 0 || !ToSockaddr(local, &ls, &llen) ||
        bind(fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0) {
      int err = errno != 0 ? errno : EINVAL;
      Log(TQS_LOG_ERR, "can't bind local address {}: {}", e->local_ip, std::strerror(err));
      ConnFailed(ep, err);
      return;
    }
  }
  // A non-blocking connect normally reports EINPROGRESS. Its completion arrives as an event
  // handled by ClientConnecting.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    ConnFailed(ep, errno);
  }
}

// The redirected request and every pending one go back to the front of unsent in their first send
// order, ahead of requests already waiting; then the endpoint reconnects to the target. queued_at
// is not reset, so the connection timeout still counts from submission.
void Redirect(tqs_rpc_ep_t* ep, tqs_msg_t* msg, const tqs_netaddr_t& to) {
  tqs_ep_impl* e = ep->impl;
  Log(TQS_LOG_INFO, "{}{} is not the master, switching to {}", What(e), FormatAddr(e->current),
      FormatAddr(to));
  std::vector<tqs_msg_t*> again{msg};
  for (auto& [k, m] : e->pending) again.push_back(m);
  e->pending.clear();
  again = BySeq(std::move(again));
  for (auto it = again.rbegin(); it != again.rend(); ++it) e->unsent.push_front(*it);
  CloseConn(ep);
  e->current = to;
  StartConnect(ep);
  ArmQueueTimer(ep);
}

void OnReply(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  tqs_ep_impl* e = ep->impl;
  // A reply shorter than the RPC header ends the connection.
  if (f.body.size() < TQS_RPC_HDR_SIZE) {
    ConnLost(ep, "short reply");
    return;
  }
  tqs_rpc_hdr_t h;
  std::memcpy(&h, f.body.data(), sizeof h);
  auto it = e->pending.find({h.xid.origin, h.xid.val});
  if (it == e->pending.end()) return;  // a late answer to a request failed meanwhile
  tqs_msg_t* msg = it->second;
  e->pending.erase(it);
  if (f.header.kind == wire::kRedirect) {
    std::string addr(f.body.substr(TQS_RPC_HDR_SIZE));
    tqs_netaddr_t to{};
    // A redirect is followed only when the endpoint follows redirects and is not pinned to one
    // address, at most three times per request, and only to a parsable address other than the
    // current one. Otherwise the request fails with TQS_ERR_MDS_NOT_MASTER, marked remote.
    if (e->follow_redirects && !e->fixed && msg->impl->redirects < 3 && !addr.empty() &&
        tqs_parse_netaddr(addr.c_str(), &to) == 0 &&
        std::memcmp(&to, &e->current, sizeof to) != 0) {
      msg->impl->redirects++;
      Redirect(ep, msg, to);
      return;
    }
    Complete(msg, TQS_ERR_MDS_NOT_MASTER, true);
    return;
  }
  // A nonzero status is the peer's error code and is passed on as remote.
  if (f.header.status != 0) {
    Complete(msg, f.header.status, true);
    return;
  }
  // If the response cannot be allocated, the request fails locally with TQS_ERR_NOMEM.
  tqs_msg_t* resp = MakeResponse(f.body.data(), static_cast<uint32_t>(f.body.size()));
  if (resp == nullptr) {
    Complete(msg, TQS_ERR_NOMEM, false);
    return;
  }
  msg->response = resp;
  Complete(msg, 0, false);
  // The response's single I/O reference covers the done hook, and a hook can keep the response by
  // raising _iocount. Otherwise it is freed here and unlinked from the request, so tqs_free_msg
  // does not release it again.
  if (--resp->_iocount <= 0) {
    if (msg->response == resp) msg->response = nullptr;
    resp->done(resp);
  }
}

// A body shorter than a Hello leaves the peer fields zero.
void OnHelloAck(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  tqs_ep_impl* e = ep->impl;
  wire::Hello h{};
  if (f.body.size() >= sizeof h) std::memcpy(&h, f.body.data(), sizeof h);
  ep->peer_role = static_cast<uint8_t>(h.role);
  ep->peer_host = h.host_id;
  ep->peer_node = h.node_id;
  ep->peer_addr = e->current;
  ep->state = TQS_ST_WORK;
  Log(TQS_LOG_INFO, "connected to {}{}", What(e), FormatAddr(e->current));
  // The queue timer is stopped because every queued request is about to be sent.
  if (e->queue_timer != 0) {
    e->proc->CancelTimer(e->queue_timer);
    e->queue_timer = 0;
  }
  // The queue is emptied first, then its requests are sent in queue order.
  std::deque<tqs_msg_t*> q;
  q.swap(e->unsent);
  for (auto* m : q) SendRequest(ep, m);
}

}  // namespace

// Checks SO_ERROR first, so a failed connect moves on to the next attempt.
bool ClientConnecting(tqs_rpc_ep_t* ep, uint32_t ev) {
  tqs_ep_impl* e = ep->impl;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ConnFailed(ep, err);
    return false;
  }
  // Without a writable, error or hang-up event, the connect is still in progress.
  if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return false;
  // A connection to a port nobody listens on can meet itself (both ends the same address).
  sockaddr_storage self, peer;
  socklen_t slen = sizeof self, plen = sizeof peer;
  if (getsockname(e->fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0 &&
      getpeername(e->fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && slen == plen &&
      std::memcmp(&self, &peer, slen) == 0) {
    ConnFailed(ep, ECONNREFUSED);
    return false;
  }
  // Set before sending, so WantedEvents stops asking for EPOLLOUT unless output is waiting, and
  // OnEventLocked stops calling here.
  e->hello_sent = true;
  SendHello(ep, wire::kHello);
  return true;
}

// Any other frame kind is unexpected on a client connection and closes it.
void ClientFrame(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  switch (f.header.kind) {
    case wire::kHelloAck: OnHelloAck(ep, f); return;
    case wire::kResponse:
    case wire::kRedirect: OnReply(ep, f); return;
    default: ConnLost(ep, "unexpected frame"); return;
  }
}

// Only sent requests fail, with TQS_ERR_NET and in send order; unsent ones stay queued for the
// next connection under the queue timer. The completions run last, after the state is HOLDDOWN and
// a retry is scheduled.
void ClientConnLost(tqs_rpc_ep_t* ep, const char* why) {
  tqs_ep_impl* e = ep->impl;
  Log(TQS_LOG_INFO, "connection to {}{} lost: {}", What(e), FormatAddr(e->current), why);
  std::vector<tqs_msg_t*> failed;
  for (auto& [k, m] : e->pending) failed.push_back(m);
  e->pending.clear();
  CloseConn(ep);
  ep->state = TQS_ST_HOLDDOWN;
  ScheduleRetry(ep);
  ArmQueueTimer(ep);
  for (auto* m : BySeq(std::move(failed))) Complete(m, TQS_ERR_NET, false);
}

// Reconnects only when a socket is open and the first new address differs from the current one. An
// endpoint without a socket starts connecting. Once set, the mds flag stays set. An empty list
// stores the settings and starts no connection.
void ClientConfigure(tqs_rpc_ep_t* ep, std::vector<tqs_netaddr_t> addrs, bool fixed,
                     bool follow_redirects, std::string local_ip, uint32_t retry_ms,
                     uint32_t conn_timeout_ms) {
  tqs_ep_impl* e = ep->impl;
  bool reconnect = e->fd >= 0 && (addrs.empty() || std::memcmp(&addrs[0], &e->current,
                                                               sizeof e->current) != 0);
  e->kind = tqs_ep_impl::kClient;
  e->mds = follow_redirects || e->mds;
  e->addrs = std::move(addrs);
  e->addr_idx = 0;
  e->fixed = fixed;
  e->follow_redirects = follow_redirects;
  e->local_ip = std::move(local_ip);
  e->retry_ms = retry_ms;
  e->conn_timeout_ms = conn_timeout_ms;
  if (e->addrs.empty()) return;
  e->current = e->addrs[0];
  if (reconnect) {
    // ConnLost schedules a retry; StartConnect cancels it and connects to the new first address at
    // once.
    ConnLost(ep, "target changed");
    StartConnect(ep);
  } else if (e->fd < 0) {
    StartConnect(ep);
  }
}

void ClientSetConnTimeout(tqs_rpc_ep_t* ep, uint32_t ms) { ep->impl->conn_timeout_ms = ms; }

// Pins the endpoint to this one address and keeps the other settings.
void ClientSetTarget(tqs_rpc_ep_t* ep, const tqs_netaddr_t& addr) {
  tqs_ep_impl* e = ep->impl;
  ClientConfigure(ep, {addr}, true, e->follow_redirects, e->local_ip, e->retry_ms,
                  e->conn_timeout_ms);
}

// A finished endpoint, or one that is not a client, fails the message with TQS_ERR_UNAVAIL through
// the process's Defer and takes no reference.
void ClientSubmit(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  tqs_ep_impl* e = ep->impl;
  if (e->finished || e->kind != tqs_ep_impl::kClient) {
    e->proc->Defer([msg] { Complete(msg, TQS_ERR_UNAVAIL, false); });
    return;
  }
  msg->rpc = ep;
  // The message holds this endpoint reference until tqs_free_msg drops it.
  ep->refcnt++;
  tqs_rpc_hdr_t* h = msg_inline_head(msg);
  // A zero xid gets a fresh one from the engine.
  if (h->xid.val == 0 && h->xid.origin == 0) tqs_rpc_get_new_xid(ep->eng, &h->xid);
  msg->impl->queued_at = Clock::now();
  msg->impl->redirects = 0;
  if (ep->state == TQS_ST_WORK && e->fd >= 0) {
    SendRequest(ep, msg);
    return;
  }
  e->unsent.push_back(msg);
  // A retry timer already set is left to run, so the pause between attempts is kept.
  if (e->fd < 0 && e->retry_timer == 0) StartConnect(ep);
  ArmQueueTimer(ep);
}

// Sent requests fail first, in send order, then queued ones in queue order, all with code. Timers,
// the connection and the final state are settled before any done hook runs, and finished blocks
// further connects.
void ClientFinish(tqs_rpc_ep_t* ep, uint32_t code, unsigned long final_state) {
  tqs_ep_impl* e = ep->impl;
  e->finished = true;
  if (e->retry_timer != 0) e->proc->CancelTimer(e->retry_timer);
  if (e->queue_timer != 0) e->proc->CancelTimer(e->queue_timer);
  e->retry_timer = e->queue_timer = 0;
  std::vector<tqs_msg_t*> all;
  for (auto& [k, m] : e->pending) all.push_back(m);
  all = BySeq(std::move(all));
  for (auto* m : e->unsent) all.push_back(m);
  e->pending.clear();
  e->unsent.clear();
  if (e->fd >= 0) {
    Log(TQS_LOG_INFO, "disconnected from {}{}", What(e), FormatAddr(e->current));
  }
  CloseConn(ep);
  ep->state = final_state;
  for (auto* m : all) Complete(m, code, false);
}

}  // namespace quorix::platform::fendrake::detail

using namespace quorix::platform::fendrake::detail;

extern "C" {

// Takes the library lock itself. Listening and accepted endpoints give -EBUSY. Zero hold-down or
// connect timeouts in the params mean 100 ms and 10000 ms. The address is fixed, and redirects are
// not followed.
int tqs_rpc_set_address(tqs_rpc_ep_t* ep, const tqs_netaddr_t* addr) {
  if (ep == nullptr || addr == nullptr || addr->type == TQS_NETADDR_NONE) return -EINVAL;
  tqs_ep_impl* e = ep->impl;
  std::lock_guard g(e->proc->big);
  if (e->kind != tqs_ep_impl::kNone && e->kind != tqs_ep_impl::kClient) return -EBUSY;
  uint32_t retry = ep->params.holddown_timeout ? ep->params.holddown_timeout : 100;
  uint32_t timeout = ep->params.connect_timeout ? ep->params.connect_timeout : 10000;
  ClientConfigure(ep, {*addr}, true, false, "", retry, timeout);
  return 0;
}

// Returns 0 for any non-null arguments; failures reach the caller through the message's done hook.
int tqs_rpc_call(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  if (ep == nullptr || msg == nullptr) return -EINVAL;
  ClientSubmit(ep, msg);
  return 0;
}

}  // extern "C"
