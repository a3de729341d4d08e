// RPC endpoints and messages: client connections with their request queues, listening server
// endpoints and the connections they accept. Everything here runs under the library lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/fendrake/internal.h"
#include "platform/fendrake/wire.h"

namespace wire = quorix::platform::fendrake::wire;
using namespace quorix::platform::fendrake::detail;

struct tqs_ep_impl {
  tqs_process_impl* proc = nullptr;
  enum Kind { kNone, kClient, kListen, kAccepted } kind = kNone;
  tqs_rpc_ops_t ops{};
  bool mds = false;  // the endpoint of an MDS client (log texts)

  // The connection (client and accepted endpoints) or the listening socket.
  int fd = -1;
  uint64_t fd_id = 0;
  uint64_t conn_gen = 0;  // changes whenever the connection is replaced
  std::string in;
  std::string out;
  bool hello_sent = false;
  bool broken = false;

  // Client endpoints.
  std::vector<tqs_netaddr_t> addrs;
  size_t addr_idx = 0;
  tqs_netaddr_t current{};
  bool fixed = false;
  bool follow_redirects = false;
  std::string local_ip;
  uint32_t retry_ms = 100;
  uint32_t conn_timeout_ms = 10000;
  std::deque<tqs_msg_t*> unsent;
  std::map<std::pair<uint64_t, uint64_t>, tqs_msg_t*> pending;
  uint64_t retry_timer = 0;
  uint64_t queue_timer = 0;
  uint64_t send_seq = 0;
  bool finished = false;

  // Accepted endpoints: the listening endpoint and the requests not answered yet.
  tqs_rpc_ep_t* parent = nullptr;
  std::set<tqs_msg_t*> open;
  // Listening endpoints: their accepted connections.
  std::set<tqs_rpc_ep_t*> children;
};

namespace {

constexpr size_t kMsgHeadOffset =
    (sizeof(tqs_msg_t) + sizeof(tqs_msg_impl) + 15) / 16 * 16;

const char* What(const tqs_ep_impl* e) { return e->mds ? "MDS " : ""; }

void EpDtor(void* p) {
  auto* ep = static_cast<tqs_rpc_ep_t*>(p);
  delete ep->impl;
  ep->impl = nullptr;
}

void Complete(tqs_msg_t* msg, uint32_t code, bool remote) {
  msg->error = (msg->error & TQS_MSG_ERR_REMOTE) | (code & TQS_MSG_ERR_CODE_MASK);
  if (remote && code != 0) msg->error |= TQS_MSG_ERR_REMOTE;
  if (msg->done != nullptr) msg->done(msg);
}

void DropEpRef(tqs_rpc_ep_t* ep) {
  if (ep->refcnt <= 0) {
    tqs_bug_at(__FILE__, __LINE__, "endpoint reference count at or below zero");
    return;
  }
  if (--ep->refcnt == 0) tqs_rpc_destroy(ep);
}

void OnEvent(tqs_rpc_ep_t* ep, uint32_t ev);
void StartConnect(tqs_rpc_ep_t* ep);

uint32_t WantedEvents(const tqs_ep_impl* e, const tqs_rpc_ep_t* ep) {
  if (e->kind == tqs_ep_impl::kListen) return EPOLLIN;
  if (ep->state == TQS_ST_CONNECT && !e->hello_sent && e->kind == tqs_ep_impl::kClient) {
    return EPOLLOUT | EPOLLIN;
  }
  return EPOLLIN | (e->out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
}

void CloseConn(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->fd >= 0) {
    e->proc->RemoveFd(e->fd_id, e->fd);
    close(e->fd);
  }
  e->fd = -1;
  e->fd_id = 0;
  e->conn_gen++;
  e->in.clear();
  e->out.clear();
  e->hello_sent = false;
  e->broken = false;
}

void Flush(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->fd < 0 || e->broken) return;
  while (!e->out.empty()) {
    ssize_t n = send(e->fd, e->out.data(), e->out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      e->out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    // The peer went away: epoll reports the hang-up, which ends the connection.
    e->broken = true;
    e->out.clear();
    break;
  }
  e->proc->SetFdEvents(e->fd_id, e->fd, WantedEvents(e, ep));
}

void SendFrame(tqs_rpc_ep_t* ep, uint32_t kind, uint32_t status, const void* body, size_t len,
               const void* body2 = nullptr, size_t len2 = 0) {
  tqs_ep_impl* e = ep->impl;
  if (e->fd < 0) return;
  wire::AppendFrame(e->out, kind, status, body, len, body2, len2);
  Flush(ep);
}

void SendHello(tqs_rpc_ep_t* ep, uint32_t kind) {
  wire::Hello h{1, ep->eng ? ep->eng->role : 0u, ep->eng ? ep->eng->host_id : 0u,
                ep->eng ? ep->eng->local_id : 0u};
  SendFrame(ep, kind, 0, &h, sizeof h);
}

std::vector<tqs_msg_t*> BySeq(std::vector<tqs_msg_t*> v) {
  std::sort(v.begin(), v.end(),
            [](tqs_msg_t* a, tqs_msg_t* b) { return a->impl->seq < b->impl->seq; });
  return v;
}

// ---- client side

void SendRequest(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  tqs_ep_impl* e = ep->impl;
  tqs_rpc_hdr_t* h = msg_inline_head(msg);
  msg->impl->seq = ++e->send_seq;
  e->pending[{h->xid.origin, h->xid.val}] = msg;
  SendFrame(ep, wire::kRequest, 0, msg->head, msg->impl->size);
}

void ArmQueueTimer(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->queue_timer != 0 || e->unsent.empty()) return;
  auto deadline = e->unsent.front()->impl->queued_at + std::chrono::milliseconds(e->conn_timeout_ms);
  for (auto* m : e->unsent) {
    deadline = std::min(deadline, m->impl->queued_at + std::chrono::milliseconds(e->conn_timeout_ms));
  }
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
    ArmQueueTimer(ep);
    for (auto* m : expired) Complete(m, TQS_ERR_NET, false);
  });
}

void ScheduleRetry(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  if (e->finished || e->retry_timer != 0) return;
  ep->state = TQS_ST_HOLDDOWN;
  e->retry_timer = e->proc->AddTimer(std::chrono::milliseconds(e->retry_ms), [ep] {
    tqs_ep_impl* e = ep->impl;
    e->retry_timer = 0;
    // The next address of the list (also after a redirect target went away).
    if (!e->fixed && !e->addrs.empty()) {
      e->addr_idx = (e->addr_idx + 1) % e->addrs.size();
      e->current = e->addrs[e->addr_idx];
    }
    StartConnect(ep);
  });
}

void ConnFailed(tqs_rpc_ep_t* ep, int err) {
  tqs_ep_impl* e = ep->impl;
  Log(TQS_LOG_DEBUG, "can't connect to {}{}: {}", What(e), FormatAddr(e->current),
      std::strerror(err));
  CloseConn(ep);
  ep->state = TQS_ST_HOLDDOWN;
  ScheduleRetry(ep);
}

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
  e->fd_id = e->proc->AddFd(fd, EPOLLOUT | EPOLLIN, [ep](uint32_t ev) { OnEvent(ep, ev); });
  e->conn_gen++;
  ep->state = TQS_ST_CONNECT;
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
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    ConnFailed(ep, errno);
  }
}

void ConnLost(tqs_rpc_ep_t* ep, const char* why) {
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kAccepted) {
    CloseConn(ep);
    ep->state = TQS_ST_UNCONN;
    tqs_rpc_ep_t* parent = e->parent;
    e->parent = nullptr;
    if (parent != nullptr) {
      parent->impl->children.erase(ep);
      DropEpRef(ep);
    }
    return;
  }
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
  if (f.header.status != 0) {
    Complete(msg, f.header.status, true);
    return;
  }
  tqs_msg_t* resp = MakeResponse(f.body.data(), static_cast<uint32_t>(f.body.size()));
  if (resp == nullptr) {
    Complete(msg, TQS_ERR_NOMEM, false);
    return;
  }
  msg->response = resp;
  Complete(msg, 0, false);
  if (--resp->_iocount <= 0) {
    if (msg->response == resp) msg->response = nullptr;
    resp->done(resp);
  }
}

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
  if (e->queue_timer != 0) {
    e->proc->CancelTimer(e->queue_timer);
    e->queue_timer = 0;
  }
  std::deque<tqs_msg_t*> q;
  q.swap(e->unsent);
  for (auto* m : q) SendRequest(ep, m);
}

// ---- server side

void OnIncoming(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  tqs_ep_impl* e = ep->impl;
  tqs_rpc_hdr_t h{};
  if (f.body.size() < TQS_RPC_HDR_SIZE) {
    ConnLost(ep, "short request");
    return;
  }
  std::memcpy(&h, f.body.data(), sizeof h);
  tqs_msg_t* msg = AllocMsg(static_cast<uint32_t>(f.body.size()));
  if (msg == nullptr) {
    SendFrame(ep, wire::kResponse, TQS_ERR_NOMEM, &h, sizeof h);
    return;
  }
  std::memcpy(msg->head, f.body.data(), f.body.size());
  msg->rpc = ep;
  ep->refcnt++;
  e->open.insert(msg);
  tqs_rpc_ep_t* parent = e->parent;
  int r = TQS_ERR_UNAVAIL;
  if (parent != nullptr && parent->impl->ops.serve_input != nullptr) {
    r = parent->impl->ops.serve_input(parent, msg);
  }
  if (r != 0) {
    SendFrame(ep, wire::kResponse, static_cast<uint32_t>(r), &h, sizeof h);
    e->open.erase(msg);
    tqs_free_msg(msg);
  }
}

void OnAccept(tqs_rpc_ep_t* lep) {
  tqs_ep_impl* le = lep->impl;
  while (true) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(le->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    tqs_rpc_ep_t* ep = NewEp(lep->eng);
    if (ep == nullptr) {
      close(fd);
      continue;
    }
    tqs_ep_impl* e = ep->impl;
    e->kind = tqs_ep_impl::kAccepted;
    e->parent = lep;
    ep->priv = lep->priv;
    ep->params = lep->params;
    FromSockaddr(reinterpret_cast<sockaddr*>(&ss), &ep->peer_addr);
    e->current = ep->peer_addr;
    e->fd = fd;
    e->fd_id = e->proc->AddFd(fd, EPOLLIN, [ep](uint32_t ev) { OnEvent(ep, ev); });
    ep->state = TQS_ST_CONNECT;
    le->children.insert(ep);
  }
}

void HandleFrame(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kClient) {
    switch (f.header.kind) {
      case wire::kHelloAck: OnHelloAck(ep, f); return;
      case wire::kResponse:
      case wire::kRedirect: OnReply(ep, f); return;
      default: ConnLost(ep, "unexpected frame"); return;
    }
  }
  switch (f.header.kind) {
    case wire::kHello: {
      wire::Hello h{};
      if (f.body.size() >= sizeof h) std::memcpy(&h, f.body.data(), sizeof h);
      ep->peer_role = static_cast<uint8_t>(h.role);
      ep->peer_host = h.host_id;
      ep->peer_node = h.node_id;
      ep->state = TQS_ST_WORK;
      SendHello(ep, wire::kHelloAck);
      return;
    }
    case wire::kRequest: OnIncoming(ep, f); return;
    default: ConnLost(ep, "unexpected frame"); return;
  }
}

void OnEventLocked(tqs_rpc_ep_t* ep, uint32_t ev) {
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kListen) {
    OnAccept(ep);
    return;
  }
  if (e->kind == tqs_ep_impl::kClient && ep->state == TQS_ST_CONNECT && !e->hello_sent) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ConnFailed(ep, err);
      return;
    }
    if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    // A connection to a port nobody listens on can meet itself (both ends the same address).
    sockaddr_storage self, peer;
    socklen_t slen = sizeof self, plen = sizeof peer;
    if (getsockname(e->fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0 &&
        getpeername(e->fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && slen == plen &&
        std::memcmp(&self, &peer, slen) == 0) {
      ConnFailed(ep, ECONNREFUSED);
      return;
    }
    e->hello_sent = true;
    SendHello(ep, wire::kHello);
  }
  uint64_t gen = e->conn_gen;
  if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    bool eof = false;
    char buf[65536];
    while (true) {
      ssize_t n = recv(e->fd, buf, sizeof buf, 0);
      if (n > 0) {
        e->in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      eof = true;
      break;
    }
    size_t start = 0;
    bool bad = false;
    while (auto f = wire::NextFrame(e->in, start, bad)) {
      // Frames point into e->in, which a handler may replace: work on a copy of the frame's bytes.
      std::string body(f->body);
      wire::Frame copy{f->header, body};
      size_t consumed = start;
      HandleFrame(ep, copy);
      if (e->conn_gen != gen || e->fd < 0) return;  // the connection was replaced or closed
      e->in.erase(0, consumed);
      start = 0;
    }
    if (bad) {
      ConnLost(ep, "bad frame");
      return;
    }
    if (eof) {
      ConnLost(ep, "closed by peer");
      return;
    }
  }
  if (ev & EPOLLOUT) Flush(ep);
}

// Handlers may drop the last other reference of the endpoint (a closed accepted connection, a
// completion hook freeing its message): hold one of our own while they run.
void OnEvent(tqs_rpc_ep_t* ep, uint32_t ev) {
  ep->refcnt++;
  OnEventLocked(ep, ev);
  DropEpRef(ep);
}

}  // namespace

namespace quorix::platform::fendrake::detail {

tqs_msg_t* AllocMsg(uint32_t size) {
  if (size < TQS_RPC_HDR_SIZE || size > wire::kMaxBody) return nullptr;
  void* raw = std::calloc(1, kMsgHeadOffset + size);
  if (raw == nullptr) return nullptr;
  auto* m = new (raw) tqs_msg_t{};
  auto* impl = new (static_cast<char*>(raw) + sizeof(tqs_msg_t)) tqs_msg_impl{};
  m->impl = impl;
  m->head = static_cast<char*>(raw) + kMsgHeadOffset;
  impl->size = size;
  msg_inline_head(m)->len = size;
  g_live_msgs.fetch_add(1, std::memory_order_acq_rel);
  return m;
}

tqs_msg_t* MsgFromHead(void* head) {
  return reinterpret_cast<tqs_msg_t*>(static_cast<char*>(head) - kMsgHeadOffset);
}

void FreeMsgBlock(tqs_msg_t* m) {
  m->impl->~tqs_msg_impl();
  m->~tqs_msg_t();
  std::free(m);
  g_live_msgs.fetch_sub(1, std::memory_order_acq_rel);
}

tqs_msg_t* MakeResponse(const void* bytes, uint32_t size) {
  tqs_msg_t* m = AllocMsg(size);
  if (m == nullptr) return nullptr;
  std::memcpy(m->head, bytes, size);
  m->impl->response = true;
  m->_iocount = 1;
  m->done = [](tqs_msg_t* r) { FreeMsgBlock(r); };
  return m;
}

tqs_rpc_ep_t* NewEp(tqs_rpc_engine_t* eng) {
  auto* ep = NewRecord<tqs_rpc_ep_t>(EpDtor);
  if (ep == nullptr) return nullptr;
  ep->impl = new (std::nothrow) tqs_ep_impl();
  if (ep->impl == nullptr) {
    __tqs_free(ep);
    return nullptr;
  }
  ep->eng = eng;
  ep->refcnt = 1;
  ep->state = TQS_ST_UNCONN;
  ep->impl->proc = eng->proc->impl;
  return ep;
}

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
    ConnLost(ep, "target changed");
    StartConnect(ep);
  } else if (e->fd < 0) {
    StartConnect(ep);
  }
}

void ClientSetConnTimeout(tqs_rpc_ep_t* ep, uint32_t ms) { ep->impl->conn_timeout_ms = ms; }

void ClientSetTarget(tqs_rpc_ep_t* ep, const tqs_netaddr_t& addr) {
  tqs_ep_impl* e = ep->impl;
  ClientConfigure(ep, {addr}, true, e->follow_redirects, e->local_ip, e->retry_ms,
                  e->conn_timeout_ms);
}

void ClientSubmit(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  tqs_ep_impl* e = ep->impl;
  if (e->finished || e->kind != tqs_ep_impl::kClient) {
    e->proc->Defer([msg] { Complete(msg, TQS_ERR_UNAVAIL, false); });
    return;
  }
  msg->rpc = ep;
  ep->refcnt++;
  tqs_rpc_hdr_t* h = msg_inline_head(msg);
  if (h->xid.val == 0 && h->xid.origin == 0) tqs_rpc_get_new_xid(ep->eng, &h->xid);
  msg->impl->queued_at = Clock::now();
  msg->impl->redirects = 0;
  if (ep->state == TQS_ST_WORK && e->fd >= 0) {
    SendRequest(ep, msg);
    return;
  }
  e->unsent.push_back(msg);
  if (e->fd < 0 && e->retry_timer == 0) StartConnect(ep);
  ArmQueueTimer(ep);
}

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

extern "C" {

void tqs_free_msg(tqs_msg_t* msg) {
  if (msg == nullptr) return;
  if (tqs_msg_t* resp = msg->response) {
    msg->response = nullptr;
    if (--resp->_iocount <= 0) resp->done(resp);
  }
  if (tqs_rpc_ep_t* ep = msg->rpc) {
    msg->rpc = nullptr;
    DropEpRef(ep);
  }
  FreeMsgBlock(msg);
}

void tqs_rpc_destroy(tqs_rpc_ep_t* ep) {
  if (ep == nullptr) return;
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kClient && !e->finished) {
    ClientFinish(ep, TQS_ERR_INTERRUPTED, TQS_ST_DESTROY);
  }
  if (e->kind == tqs_ep_impl::kListen) {
    auto children = e->children;
    e->children.clear();
    for (auto* c : children) {
      c->impl->parent = nullptr;
      CloseConn(c);
      c->state = TQS_ST_UNCONN;
      DropEpRef(c);
    }
  }
  if (e->parent != nullptr) {
    e->parent->impl->children.erase(ep);
    e->parent = nullptr;
  }
  CloseConn(ep);
  ep->state = TQS_ST_DESTROY;
  __tqs_free(ep);
}

int tqs_rpc_get_local_addr(tqs_rpc_ep_t* ep, tqs_netaddr_t* addr) {
  if (ep == nullptr || addr == nullptr) return -EINVAL;
  int fd = ep->impl->fd;
  if (fd < 0) return -ENOTCONN;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -errno;
  if (!FromSockaddr(reinterpret_cast<sockaddr*>(&ss), addr)) return -EAFNOSUPPORT;
  return 0;
}

tqs_rpc_ep_t* tqs_rpc_alloc_ep(tqs_rpc_engine_t* eng) {
  if (eng == nullptr || eng->proc == nullptr) return nullptr;
  return NewEp(eng);
}

int tqs_rpc_configure_new_ep(tqs_rpc_ep_t* ep, const tqs_rpc_params_t* params,
                             const tqs_rpc_ops_t* ops, void* priv) {
  if (ep == nullptr) return -EINVAL;
  if (params != nullptr) ep->params = *params;
  if (ops != nullptr) ep->impl->ops = *ops;
  ep->priv = priv;
  return 0;
}

int tqs_rpc_attach_new_ep(tqs_rpc_ep_t* ep) { return ep == nullptr ? -EINVAL : 0; }

int tqs_rpc_listen_ext(tqs_rpc_ep_t* ep, const tqs_netaddr_t* addr, uint32_t flags) {
  (void)flags;
  if (ep == nullptr || addr == nullptr) return -EINVAL;
  tqs_ep_impl* e = ep->impl;
  std::lock_guard g(e->proc->big);
  if (e->kind != tqs_ep_impl::kNone) return -EBUSY;
  sockaddr_storage ss;
  unsigned len;
  if (!ToSockaddr(*addr, &ss, &len)) return -EINVAL;
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  e->kind = tqs_ep_impl::kListen;
  e->fd = fd;
  e->fd_id = e->proc->AddFd(fd, EPOLLIN, [ep](uint32_t ev) { OnEvent(ep, ev); });
  socklen_t slen = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
  FromSockaddr(reinterpret_cast<sockaddr*>(&ss), &e->current);
  ep->state = TQS_ST_WORK;
  Log(TQS_LOG_INFO, "listening on {}", FormatAddr(e->current));
  return 0;
}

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

void tqs_rpc_set_peer_id(tqs_rpc_ep_t* ep, uint64_t node, uint8_t role) {
  if (ep == nullptr) return;
  ep->peer_node = node;
  ep->peer_role = role;
}

void rpc_abort(tqs_rpc_ep_t* ep, int hard, uint32_t code) {
  (void)hard;
  if (ep == nullptr) return;
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kClient) {
    ClientFinish(ep, code, TQS_ST_ABORT);
    return;
  }
  CloseConn(ep);
  ep->state = TQS_ST_ABORT;
}

void tqs_rpc_close(tqs_rpc_ep_t* ep) {
  if (ep == nullptr) return;
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kClient && !e->finished) {
    ClientFinish(ep, TQS_ERR_INTERRUPTED, TQS_ST_UNCONN);
  } else if (e->kind == tqs_ep_impl::kListen) {
    auto children = e->children;
    e->children.clear();
    for (auto* c : children) {
      c->impl->parent = nullptr;
      CloseConn(c);
      c->state = TQS_ST_UNCONN;
      DropEpRef(c);
    }
    CloseConn(ep);
    ep->state = TQS_ST_UNCONN;
  }
  DropEpRef(ep);
}

tqs_msg_t* tqs_rpc_alloc_output_msg(tqs_rpc_ep_t* ep, uint32_t size) {
  (void)ep;
  return AllocMsg(size);
}

int tqs_rpc_call(tqs_rpc_ep_t* ep, tqs_msg_t* msg) {
  if (ep == nullptr || msg == nullptr) return -EINVAL;
  ClientSubmit(ep, msg);
  return 0;
}

tqs_msg_t* tqs_alloc_response(tqs_rpc_hdr_t* request_head, uint32_t size) {
  if (request_head == nullptr) return nullptr;
  tqs_msg_t* m = AllocMsg(size);
  if (m == nullptr) return nullptr;
  tqs_rpc_hdr_t* h = msg_inline_head(m);
  h->type = request_head->type;
  h->xid = request_head->xid;
  m->impl->request = MsgFromHead(request_head);
  return m;
}

tqs_msg_t* tqs_rpc_alloc_error_response(tqs_rpc_ep_t* ep, tqs_rpc_hdr_t* request_head,
                                        uint32_t code, uint32_t size) {
  (void)ep;
  tqs_msg_t* m = tqs_alloc_response(request_head, std::max<uint32_t>(size, TQS_RPC_HDR_SIZE));
  if (m != nullptr) m->impl->status = code == 0 ? uint32_t{TQS_ERR_IO} : code;
  return m;
}

int tqs_rpc_send(tqs_msg_t* response) {
  if (response == nullptr || response->impl->request == nullptr) return -EINVAL;
  tqs_msg_t* req = response->impl->request;
  tqs_rpc_ep_t* ep = req->rpc;
  if (ep != nullptr && ep->impl->fd >= 0) {
    if (response->impl->status != 0) {
      SendFrame(ep, wire::kResponse, response->impl->status, response->head, TQS_RPC_HDR_SIZE);
    } else {
      SendFrame(ep, wire::kResponse, 0, response->head, response->impl->size);
    }
  }
  if (ep != nullptr) ep->impl->open.erase(req);
  FreeMsgBlock(response);
  tqs_free_msg(req);
  return 0;
}

}  // extern "C"
