// The poll loop of the server: the endpoints' listeners, the client connections and their
// frames, and the timers (heartbeat keepers, expiry, watch time-outs, delayed requests).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/server_impl.h"

namespace quorix::platform::fendrake::mds {

using std::chrono::milliseconds;

// With the non-blocking pipe a failed write means bytes are already waiting, so poll still sees
// the read end ready and the result can be ignored.
void MdsServer::Impl::Wake() {
  char c = 1;
  (void)!write(wake[1], &c, 1);
}

int MdsServer::Impl::Listen(const std::string& addr, std::string* actual, std::string* err) {
  tqs_netaddr_t na{};
  if (tqs_parse_netaddr(addr.c_str(), &na) != 0) {
    *err = "bad address " + addr;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len;
  uint16_t port;
  // The first two bytes of the parsed address go unchanged into the port field, so they are taken
  // as network byte order; the address bytes follow from offset 2.
  std::memcpy(&port, na.data, 2);
  if (na.type == TQS_NETADDR_IPV4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    std::memcpy(&sin->sin_addr, na.data + 2, 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = port;
    std::memcpy(&sin6->sin6_addr, na.data + 2, 16);
    len = sizeof *sin6;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
    *err = fmt::format("can't listen on {}: {}", addr, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t slen = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
  char host[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    *actual = fmt::format("{}:{}", host, ntohs(sin->sin_port));
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    *actual = fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
  }
  return fd;
}

void MdsServer::Impl::CloseConn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  close(it->second.fd);
  conns.erase(it);
  // Watches waiting on the connection are dropped with it, so no later change tries to answer
  // them.
  std::erase_if(watches, [id](const Watch& w) { return w.req.conn == id; });
}

void MdsServer::Impl::Flush(Conn& c) {
  // Each partial send removes only the bytes written: 10000 queued and 4096 sent leaves 5904,
  // which Loop retries on POLLOUT because out is not empty.
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else {
      break;  // would block, or broken: poll reports the hang-up
    }
  }
}

void MdsServer::Impl::SendTo(uint64_t conn, const std::string& frame) {
  auto it = conns.find(conn);
  if (it == conns.end()) return;
  // Appending behind bytes still queued keeps frames in order; a frame for an unknown or closed
  // connection is dropped.
  it->second.out += frame;
  Flush(it->second);
}

bool MdsServer::Impl::HandleFrame(uint64_t id, const wire::Frame& f) {
  Conn& c = conns.at(id);
  // A hello is answered at any time and marks the connection ready for requests; the
  // acknowledgement carries host id 0 when the endpoint is not found.
  if (f.header.kind == wire::kHello) {
    Ep* ep = FindEp(c.ep);
    wire::Hello ack{1, TQS_ROLE_MDS, ep ? ep->cfg.host_id : 0, c.ep};
    c.hello = true;
    std::string frame;
    wire::AppendFrame(frame, wire::kHelloAck, 0, &ack, sizeof ack);
    SendTo(id, frame);
    return true;
  }
  // Any other kind, a request before the hello, or a body shorter than the RPC header makes
  // ReadConn close the connection.
  if (f.header.kind != wire::kRequest || !c.hello || f.body.size() < TQS_RPC_HDR_SIZE) {
    return false;
  }
  HandleRequest(c, id, f.body);
  return true;
}

void MdsServer::Impl::ReadConn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  char buf[65536];
  bool eof = false;
  // Drains the socket until recv would block; 0 or any other error marks end of file, but frames
  // already received are still handled before closing.
  while (true) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    eof = true;
    break;
  }
  size_t start = 0;
  bool bad = false;
  // A local copy is used because handling a frame can close and erase this connection, which would
  // free c.in; clearing leaves the moved-from string empty.
  std::string in = std::move(c.in);
  c.in.clear();
  // NextFrame advances start past each complete frame and sets bad on a malformed one; an
  // incomplete tail ends the loop and is kept for the next read.
  while (auto f = wire::NextFrame(in, start, bad)) {
    if (!HandleFrame(id, *f)) {
      bad = true;
      break;
    }
    if (conns.count(id) == 0) return;  // closed meanwhile
  }
  if (bad || eof) {
    CloseConn(id);
    return;
  }
  conns.at(id).in = in.substr(start);
}

void MdsServer::Impl::Accept(Ep& ep) {
  while (true) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(ep.lfd, reinterpret_cast<sockaddr*>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    } else if (ss.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
    }
    // Connections to a down endpoint or from a cut address are accepted and closed at once, so the
    // listener keeps its port.
    if (!ep.up || cut.count(host)) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c;
    c.fd = fd;
    c.ep = ep.cfg.id;
    c.from = host;
    // next_conn only grows, so no id is reused for another connection.
    conns.emplace(next_conn++, std::move(c));
  }
}

void MdsServer::Impl::RunTimers() {
  auto now = SteadyClock::now();
  // Keepers run first so that a heartbeat key falling due is renewed before ExpireDue can remove
  // it.
  RunKeepers();
  if (!store.ExpireDue(Now()).empty()) AfterChange();
  ExpireWatches(now);
  for (auto& r : DueDelayed(now)) Execute(r);
}

int MdsServer::Impl::NextTimeoutMs() const {
  auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> next;
  auto consider = [&](SteadyClock::time_point t) {
    if (!next || t < *next) next = t;
  };
  // Store deadlines and keeper times are steady time plus clock_offset, so the offset is
  // subtracted to compare them with steady now.
  if (auto d = store.NextDeadline()) consider(*d - clock_offset);
  for (const auto& [k, kp] : keepers) consider(kp.next - clock_offset);
  for (const auto& w : watches) consider(w.deadline);
  for (const auto& d : delayed) consider(d.at);
  // -1 makes poll wait without limit and 0 means something is already due; rounding up keeps poll
  // from waking just before a deadline: 2.3 ms ahead gives 3.
  if (!next) return -1;
  if (*next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(*next - now).count());
}

void MdsServer::Impl::Loop() {
  base::MutexLock lk(mu);
  while (!stopping) {
    RunTimers();
    // The set is rebuilt each turn because connections, listeners and pending output change
    // between polls; who tells what each slot belongs to.
    std::vector<pollfd> pfds;
    std::vector<std::pair<int, uint64_t>> who;  // 0 wake, 1 listener (ep id), 2 connection
    pfds.push_back(pollfd{wake[0], POLLIN, 0});
    who.emplace_back(0, 0);
    for (const auto& e : eps) {
      if (e.lfd >= 0) {
        pfds.push_back(pollfd{e.lfd, POLLIN, 0});
        who.emplace_back(1, e.cfg.id);
      }
    }
    for (const auto& [id, c] : conns) {
      pfds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      who.emplace_back(2, id);
    }
    int timeout = NextTimeoutMs();
    // mu is released only for the poll, so controls on other threads can run meanwhile and call
    // Wake to cut the wait short.
    lk.Unlock();
    int n = poll(pfds.data(), pfds.size(), timeout);
    lk.Lock();
    if (stopping) break;
    // A timeout or interrupted poll goes straight to the next turn, where the timers run.
    if (n <= 0) continue;
    for (size_t i = 0; i < pfds.size(); i++) {
      if (pfds[i].revents == 0) continue;
      auto [kind, id] = who[i];
      if (kind == 0) {
        char buf[64];
        // Emptying the pipe turns several wake-ups into one return from poll.
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      } else if (kind == 1) {
        Ep* ep = FindEp(id);
        if (ep != nullptr && ep->lfd == pfds[i].fd) Accept(*ep);
      } else {
        // Handling an earlier slot may have closed this connection, so it is looked up again.
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        if (pfds[i].revents & POLLOUT) Flush(it->second);
        // Errors and hang-ups also go through ReadConn, whose recv then reports end of file and
        // closes the connection.
        if (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ReadConn(id);
      }
    }
  }
}

void MdsServer::Cut(const std::string& ip) {
  base::MutexLock g(impl_->mu);
  impl_->cut.insert(ip);
  // Ids are gathered first because CloseConn erases from conns.
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : impl_->conns) {
    if (c.from == ip) ids.push_back(id);
  }
  for (auto id : ids) impl_->CloseConn(id);
  // Wakes the loop so its next poll is built without the closed descriptors.
  impl_->Wake();
}

void MdsServer::Heal(const std::string& ip) {
  base::MutexLock g(impl_->mu);
  // Only lets new connections in again; those already closed stay closed.
  impl_->cut.erase(ip);
}

}  // namespace quorix::platform::fendrake::mds
