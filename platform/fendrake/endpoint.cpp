// RPC endpoints: the endpoint record and its connection (sending, reading frames, socket
// events), messages, and the entry points common to client and server endpoints. Everything
// here runs under the library lock.
#include "platform/fendrake/endpoint.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wire = quorix::platform::fendrake::wire;

namespace quorix::platform::fendrake::detail {

namespace {

// Offset of the head inside a message block. The tqs_msg_t and its tqs_msg_impl come first,
// rounded up to a multiple of 16 (a sum of 72 bytes becomes 80). This keeps the head 16-byte
// aligned and lets MsgFromHead subtract the same constant.
constexpr size_t kMsgHeadOffset =
    (sizeof(tqs_msg_t) + sizeof(tqs_msg_impl) + 15) / 16 * 16;

// Run by __tqs_free before the endpoint record is released.
void EpDtor(void* p) {
  auto* ep = static_cast<tqs_rpc_ep_t*>(p);
  delete ep->impl;
  ep->impl = nullptr;
}

// Every kind other than kClient is handled by the server side.
void HandleFrame(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  if (ep->impl->kind == tqs_ep_impl::kClient) {
    ClientFrame(ep, f);
  } else {
    ServerFrame(ep, f);
  }
}

// Listening sockets only accept. A connecting client that has not yet greeted has its connect
// checked first, and the event ends there if that fails.
void OnEventLocked(tqs_rpc_ep_t* ep, uint32_t ev) {
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kListen) {
    ServerAccept(ep);
    return;
  }
  if (e->kind == tqs_ep_impl::kClient && ep->state == TQS_ST_CONNECT && !e->hello_sent &&
      !ClientConnecting(ep, ev)) {
    return;
  }
  // Handlers can close or replace the connection. Comparing this generation afterwards tells the
  // loop to stop touching the old buffer.
  uint64_t gen = e->conn_gen;
  if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    bool eof = false;
    char buf[65536];
    // Drains the socket until it would block. A zero read or any other error counts as end of
    // stream, but the bytes read before it are still handled.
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
    // NextFrame moves start past each complete frame and sets bad on a malformed one. An
    // incomplete tail stays in e->in for the next event.
    while (auto f = wire::NextFrame(e->in, start, bad)) {
      // Frames point into e->in, which a handler may replace: work on a copy of the frame's bytes.
      std::string body(f->body);
      wire::Frame copy{f->header, body};
      size_t consumed = start;
      HandleFrame(ep, copy);
      if (e->conn_gen != gen || e->fd < 0) return;  // the connection was replaced or closed
      // Consumed bytes are dropped only after the handler returns, and only while the same
      // connection is still there.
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
  // Output that could not be sent earlier goes out once the socket is writable.
  if (ev & EPOLLOUT) Flush(ep);
}

}  // namespace

const char* What(const tqs_ep_impl* e) { return e->mds ? "MDS " : ""; }

// A remote bit already on the message is kept. The code is masked into the code bits and marked
// remote only when it came from the peer and is nonzero. The done hook may free the message.
void Complete(tqs_msg_t* msg, uint32_t code, bool remote) {
  msg->error = (msg->error & TQS_MSG_ERR_REMOTE) | (code & TQS_MSG_ERR_CODE_MASK);
  if (remote && code != 0) msg->error |= TQS_MSG_ERR_REMOTE;
  if (msg->done != nullptr) msg->done(msg);
}

// A count already at or below zero is reported and left unchanged. Reaching zero destroys the
// endpoint.
void DropEpRef(tqs_rpc_ep_t* ep) {
  if (ep->refcnt <= 0) {
    tqs_bug_at(__FILE__, __LINE__, "endpoint reference count at or below zero");
    return;
  }
  if (--ep->refcnt == 0) tqs_rpc_destroy(ep);
}

// A connecting client needs EPOLLOUT to learn that connect finished. After that, EPOLLOUT is asked
// for only while out holds unsent bytes, so the loop is not woken for writing with nothing to
// send.
uint32_t WantedEvents(const tqs_ep_impl* e, const tqs_rpc_ep_t* ep) {
  if (e->kind == tqs_ep_impl::kListen) return EPOLLIN;
  if (ep->state == TQS_ST_CONNECT && !e->hello_sent && e->kind == tqs_ep_impl::kClient) {
    return EPOLLOUT | EPOLLIN;
  }
  return EPOLLIN | (e->out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
}

// Increments conn_gen even when there is no socket; OnEventLocked uses it to notice a replaced
// connection.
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

// Sends as much as the socket takes, erasing each sent part. MSG_NOSIGNAL turns a closed peer into
// an error instead of SIGPIPE. After a failure the endpoint is marked broken and the pending
// output is dropped; later frames are discarded until CloseConn resets the flag.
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
  // Interest is updated after each attempt, so EPOLLOUT stays on only while bytes remain.
  e->proc->SetFdEvents(e->fd_id, e->fd, WantedEvents(e, ep));
}

// Without a socket the frame is dropped. Otherwise it is appended to out and sent as far as the
// socket allows.
void SendFrame(tqs_rpc_ep_t* ep, uint32_t kind, uint32_t status, const void* body, size_t len,
               const void* body2, size_t len2) {
  tqs_ep_impl* e = ep->impl;
  if (e->fd < 0) return;
  wire::AppendFrame(e->out, kind, status, body, len, body2, len2);
  Flush(ep);
}

// Without an engine, the greeting carries zeros for role and ids.
void SendHello(tqs_rpc_ep_t* ep, uint32_t kind) {
  wire::Hello h{1, ep->eng ? ep->eng->role : 0u, ep->eng ? ep->eng->host_id : 0u,
                ep->eng ? ep->eng->local_id : 0u};
  SendFrame(ep, kind, 0, &h, sizeof h);
}

void ConnLost(tqs_rpc_ep_t* ep, const char* why) {
  if (ep->impl->kind == tqs_ep_impl::kAccepted) {
    ServerConnLost(ep);
  } else {
    ClientConnLost(ep, why);
  }
}

// Handlers may drop the last other reference of the endpoint (a closed accepted connection, a
// completion hook freeing its message): hold one of our own while they run.
void OnEvent(tqs_rpc_ep_t* ep, uint32_t ev) {
  ep->refcnt++;
  OnEventLocked(ep, ev);
  DropEpRef(ep);
}

// Sizes below the RPC header or above wire::kMaxBody give null. The block is one calloc: the
// message, its impl, then size zeroed head bytes whose header length is set to size.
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

// Copies a received reply into a new message flagged as a response, holding one I/O reference. Its
// done hook frees the block when that reference is released.
tqs_msg_t* MakeResponse(const void* bytes, uint32_t size) {
  tqs_msg_t* m = AllocMsg(size);
  if (m == nullptr) return nullptr;
  std::memcpy(m->head, bytes, size);
  m->impl->response = true;
  m->_iocount = 1;
  m->done = [](tqs_msg_t* r) { FreeMsgBlock(r); };
  return m;
}

// The endpoint starts with one reference, owned by the caller and given back by tqs_rpc_close. Its
// kind stays kNone until it is configured. If the impl cannot be allocated, the record is freed
// and null is returned.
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

}  // namespace quorix::platform::fendrake::detail

using namespace quorix::platform::fendrake::detail;

extern "C" {

// Releases the request's reference to its response, freeing the response at zero. Then it drops
// the endpoint reference ClientSubmit took, which may destroy the endpoint, and frees the block.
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

// Reached when the last reference drops. A client still working fails all its requests with
// TQS_ERR_INTERRUPTED. A listener closes its accepted connections, and an accepted endpoint leaves
// its parent's set.
void tqs_rpc_destroy(tqs_rpc_ep_t* ep) {
  if (ep == nullptr) return;
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kClient && !e->finished) {
    ClientFinish(ep, TQS_ERR_INTERRUPTED, TQS_ST_DESTROY);
  }
  if (e->kind == tqs_ep_impl::kListen) CloseAccepted(ep);
  if (e->parent != nullptr) {
    e->parent->impl->children.erase(ep);
    e->parent = nullptr;
  }
  CloseConn(ep);
  ep->state = TQS_ST_DESTROY;
  __tqs_free(ep);
}

// Gives -ENOTCONN without a socket, and -EAFNOSUPPORT for families other than IPv4 and IPv6.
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

// Null params or ops keep the current values; priv is replaced every time.
int tqs_rpc_configure_new_ep(tqs_rpc_ep_t* ep, const tqs_rpc_params_t* params,
                             const tqs_rpc_ops_t* ops, void* priv) {
  if (ep == nullptr) return -EINVAL;
  if (params != nullptr) ep->params = *params;
  if (ops != nullptr) ep->impl->ops = *ops;
  ep->priv = priv;
  return 0;
}

int tqs_rpc_attach_new_ep(tqs_rpc_ep_t* ep) { return ep == nullptr ? -EINVAL : 0; }

void tqs_rpc_set_peer_id(tqs_rpc_ep_t* ep, uint64_t node, uint8_t role) {
  if (ep == nullptr) return;
  ep->peer_node = node;
  ep->peer_role = role;
}

// A client fails everything in flight with code and stops for good. Other kinds only close their
// connection.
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

// Stops the endpoint, then gives back the caller's reference; an accepted endpoint only loses that
// reference. Destruction follows only once no other reference remains.
void tqs_rpc_close(tqs_rpc_ep_t* ep) {
  if (ep == nullptr) return;
  tqs_ep_impl* e = ep->impl;
  if (e->kind == tqs_ep_impl::kClient && !e->finished) {
    ClientFinish(ep, TQS_ERR_INTERRUPTED, TQS_ST_UNCONN);
  } else if (e->kind == tqs_ep_impl::kListen) {
    CloseAccepted(ep);
    CloseConn(ep);
    ep->state = TQS_ST_UNCONN;
  }
  DropEpRef(ep);
}

// The endpoint is not used here; the message is tied to an endpoint only when it is submitted.
tqs_msg_t* tqs_rpc_alloc_output_msg(tqs_rpc_ep_t* ep, uint32_t size) {
  (void)ep;
  return AllocMsg(size);
}

}  // extern "C"
