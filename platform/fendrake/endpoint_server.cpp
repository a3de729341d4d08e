// Server endpoints: listening, the connections they accept, the greeting, the requests that come
// in (handed to the listening endpoint's serve_input) and the responses sent back. Everything
// here runs under the library lock.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/fendrake/endpoint.h"

namespace wire = quorix::platform::fendrake::wire;

namespace quorix::platform::fendrake::detail {

namespace {

// Copies a request frame into a new message and hands it to the listening parent's serve_input.
// While the request waits for its answer, the message takes a reference on ep and sits in ep's
// open set. If there is no parent or hook, or the hook returns nonzero, an error response that
// echoes the request header is sent and the message is dropped from open and freed.
void OnIncoming(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  tqs_ep_impl* e = ep->impl;
  tqs_rpc_hdr_t h{};
  // A body shorter than the RPC header leaves nothing to echo in a response, so the connection is
  // ended instead of answered.
  if (f.body.size() < TQS_RPC_HDR_SIZE) {
    ConnLost(ep, "short request");
    return;
  }
  // h keeps its own copy of the header so the error responses below can still echo type and xid
  // after msg is freed or when no msg could be allocated.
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
  // Stays TQS_ERR_UNAVAIL when there is no parent or the parent has no serve_input hook.
  int r = TQS_ERR_UNAVAIL;
  if (parent != nullptr && parent->impl->ops.serve_input != nullptr) {
    r = parent->impl->ops.serve_input(parent, msg);
  }
  // On 0 the request stays in open until tqs_rpc_send answers it and erases it there.
  if (r != 0) {
    SendFrame(ep, wire::kResponse, static_cast<uint32_t>(r), &h, sizeof h);
    e->open.erase(msg);
    tqs_free_msg(msg);
  }
}

}  // namespace

// Drains the accept queue until accept4 fails, which on this non-blocking socket includes there
// being nothing left to accept. Each connection gets a new endpoint that inherits priv and params
// from the listener and waits in TQS_ST_CONNECT for the peer's hello. If NewEp fails, only that
// connection is closed and the loop goes on with the next.
void ServerAccept(tqs_rpc_ep_t* lep) {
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
    // The listener's children set is what CloseAccepted and ServerConnLost use to find and release
    // this endpoint.
    le->children.insert(ep);
  }
}

void ServerFrame(tqs_rpc_ep_t* ep, const wire::Frame& f) {
  switch (f.header.kind) {
    case wire::kHello: {
      wire::Hello h{};
      // A hello shorter than wire::Hello leaves h zeroed, so role, host and node are recorded as 0
      // and the endpoint still goes to TQS_ST_WORK.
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

// parent is cleared before the reference is dropped, so a second call for the same endpoint finds
// no parent and does not drop the reference twice.
void ServerConnLost(tqs_rpc_ep_t* ep) {
  tqs_ep_impl* e = ep->impl;
  CloseConn(ep);
  ep->state = TQS_ST_UNCONN;
  tqs_rpc_ep_t* parent = e->parent;
  e->parent = nullptr;
  if (parent != nullptr) {
    parent->impl->children.erase(ep);
    DropEpRef(ep);
  }
}

// Iterates a copy of children that has already been cleared. Each child's parent is set to null
// first, so a later ServerConnLost on it skips the erase and the DropEpRef, and each child's
// reference is dropped once.
void CloseAccepted(tqs_rpc_ep_t* lep) {
  auto children = lep->impl->children;
  lep->impl->children.clear();
  for (auto* c : children) {
    c->impl->parent = nullptr;
    CloseConn(c);
    c->state = TQS_ST_UNCONN;
    DropEpRef(c);
  }
}

}  // namespace quorix::platform::fendrake::detail

using namespace quorix::platform::fendrake::detail;

extern "C" {

// Returns 0 or a negative errno; flags is ignored. -EBUSY when the endpoint is already listening
// or connected, since its kind is no longer kNone.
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
  // Reads back the bound address, so with a requested port of 0 e->current and the log line show
  // the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
  FromSockaddr(reinterpret_cast<sockaddr*>(&ss), &e->current);
  ep->state = TQS_ST_WORK;
  Log(TQS_LOG_INFO, "listening on {}", FormatAddr(e->current));
  return 0;
}

// The response copies type and xid from the request header so the peer can match it. It is linked
// to the request through MsgFromHead, which expects request_head to be the head of a library
// message.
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
  // The size is raised to at least one header, because tqs_rpc_send sends the header of an error
  // response.
  tqs_msg_t* m = tqs_alloc_response(request_head, std::max<uint32_t>(size, TQS_RPC_HDR_SIZE));
  // A code of 0 would read as success in tqs_rpc_send, so it is replaced by TQS_ERR_IO.
  if (m != nullptr) m->impl->status = code == 0 ? uint32_t{TQS_ERR_IO} : code;
  return m;
}

// A nonzero status sends only the header, carrying that status. Otherwise all size bytes are sent
// with status 0. When the connection is already closed (fd < 0), nothing is sent, but both
// messages are still freed and 0 is returned.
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
