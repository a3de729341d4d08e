/*
 * Serves HTTP uploads on a loopback port for tests. The constructor binds and listens, then starts
 * a thread that runs serve, which accepts one connection at a time and passes it to handle. handle
 * reads one request, stores its body in uploads_ under mu_ and answers 200; Uploads copies that
 * list under the same mutex. The destructor writes a byte into stopPipe_, which wakes the thread's
 * poll and makes serve return before the thread is joined and the descriptors are closed.
 */
#include "tests/harness/report_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include "pkg/base/error.h"

namespace quorix::harness {

ReportServer::ReportServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind takes a free port that the kernel chooses and
  // getsockname reads back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    base::Panic("report server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ReportServer::~ReportServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string ReportServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> ReportServer::Uploads() const {
  base::MutexLock lk(mu_);
  return uploads_;
}

void ReportServer::serve() {
  for (;;) {
    // Connections are handled one after another on this thread, so a slow client delays the next
    // until its request ends or its read times out.
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The stop pipe is checked before accept, so a pending connection is not served once the
    // destructor has run.
    if (p[1].revents != 0) return;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      handle(conn);
      ::close(conn);
    }
  }
}

// One request: the head, then the body, with Content-Length or in chunks (after a "100 Continue"
// when the client expects one); the answer is 200 with "status=OK;<number of the upload>".
void ReportServer::handle(int conn) {
  // After 10 s without data a read fails, fill returns false and handle drops the request, so a
  // stalled client cannot hold the thread.
  timeval tv{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[65536];
  // Reads until data holds at least n bytes; false when the connection ends first.
  auto fill = [&](size_t n) {
    while (data.size() < n) {
      const ssize_t got = ::read(conn, buf, sizeof buf);
      if (got <= 0) return false;
      data.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  // Reads until data holds the text; its position, or npos when the connection ends first.
  auto until = [&](const std::string& text, size_t from) {
    for (;;) {
      if (size_t at = data.find(text, from); at != std::string::npos) return at;
      // Asking for one byte more than is held makes fill do at least one more read.
      if (!fill(data.size() + 1)) return std::string::npos;
    }
  };
  const size_t headEnd = until("\r\n\r\n", 0);
  if (headEnd == std::string::npos) return;
  // Keeping the first CRLF of the blank line ends every header line with CRLF, so the find below
  // always finds an end. For example, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" gives
  // two header lines and a body starting at headEnd + 4.
  const std::string head = data.substr(0, headEnd + 2);
  size_t length = 0;
  bool chunked = false, expectContinue = false;
  for (size_t pos = 0; pos < head.size();) {
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    // Header names match without regard to case; with neither Content-Length nor chunked, length
    // stays 0 and the stored body is empty.
    if (::strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    if (::strncasecmp(line.c_str(), "transfer-encoding: chunked", 26) == 0) chunked = true;
    if (::strncasecmp(line.c_str(), "expect: 100-continue", 20) == 0) expectContinue = true;
  }
  if (expectContinue) {
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::write(conn, cont.data(), cont.size());
  }
  std::string body;
  size_t pos = headEnd + 4;
  if (chunked) {
    for (;;) {
      const size_t eol = until("\r\n", pos);
      if (eol == std::string::npos) return;
      // For "5\r\nhello\r\n0\r\n\r\n": size is 5, fill reaches pos + 7 to include the data's CRLF,
      // "hello" is appended and pos skips 7; the next size, 0, ends the loop.
      const size_t size = std::strtoul(data.c_str() + pos, nullptr, 16);
      pos = eol + 2;
      if (size == 0) break;
      if (!fill(pos + size + 2)) return;
      body.append(data, pos, size);
      pos += size + 2;
    }
  } else {
    if (!fill(pos + length)) return;
    body = data.substr(pos, length);
  }
  size_t n;
  {
    base::MutexLock lk(mu_);
    uploads_.push_back(std::move(body));
    // n is the 1-based count taken under the same lock, so the first upload answers "status=OK;1".
    n = uploads_.size();
  }
  const std::string reply = "status=OK;" + std::to_string(n) + "\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                         "\r\nConnection: close\r\n\r\n" + reply;
  (void)!::write(conn, ok.data(), ok.size());
}

}  // namespace quorix::harness
