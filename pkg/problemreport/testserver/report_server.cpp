/*
 * A loopback HTTP server for tests that takes one request per connection and answers according to
 * its mode. The constructor binds a kernel-chosen port and starts a task that accepts connections
 * one after another. handle reads the head, then a Content-Length or chunked body, and records
 * each complete body under the mutex. Every request goes to the Requests channel, then the mode
 * decides the answer. A byte written to the stop pipe makes every wait return false, ending both a
 * held connection and the accept loop before the destructor joins the task.
 */
#include "pkg/problemreport/testserver/report_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "pkg/base/error.h"

namespace quorix::problemreport::testserver {

std::string HTTPResponse(const std::string& status, const std::string& body) {
  // Content-Length is the body's byte count, and Connection: close matches the server closing
  // after each answer.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

ReportServer::ReportServer() : ReportServer(Mode::kCount, "") {}
ReportServer::ReportServer(std::string reply) : ReportServer(Mode::kReply, std::move(reply)) {}
ReportServer::ReportServer(Hold) : ReportServer(Mode::kHold, "") {}

// The address has port 0, so the kernel picks a free port, which getsockname reads back. Any
// failure here, including the stop pipe, ends the program.
ReportServer::ReportServer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    base::Panic("report server: cannot listen on the loopback interface");
  }
  port_ = ntohs(a.sin_port);
  task_.Start([this] { serve(); });
}

// The byte stays unread in the pipe, so every later poll sees the stop. The task is joined before
// the descriptors close, so it never uses a closed one.
ReportServer::~ReportServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  task_.Join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string ReportServer::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ReportServer::URL() const { return "http://" + Host() + "/upload"; }

std::vector<std::string> ReportServer::Uploads() const {
  base::MutexLock lk(mu_);
  return uploads_;
}

bool ReportServer::wait(int conn) const {
  for (;;) {
    // The stop pipe is checked before the connection, so shutdown wins even when data is waiting.
    // A failed poll, such as one interrupted by a signal, is retried.
    pollfd p[2] = {{conn, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void ReportServer::serve() {
  while (wait(fd_)) {
    // A failed accept is skipped and the loop waits again.
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      handle(conn);
      ::close(conn);
    }
  }
}

void ReportServer::handle(int conn) {
  std::string data;
  // Reads until data holds at least n bytes; false when the connection or the server ends first.
  auto fill = [&](size_t n) {
    char buf[65536];
    while (data.size() < n) {
      if (!wait(conn)) return false;
      const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
      if (got <= 0) return false;
      data.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  // Reads until data holds the text after from; its position, or npos when the connection ends.
  auto until = [&](const std::string& text, size_t from) {
    for (;;) {
      if (size_t at = data.find(text, from); at != std::string::npos) return at;
      // Asking for one byte more than held makes fill read at least once more before the search is
      // repeated.
      if (!fill(data.size() + 1)) return std::string::npos;
    }
  };
  auto send = [&](const std::string& text) {
    for (size_t off = 0; off < text.size();) {
      // MSG_NOSIGNAL keeps a client that has gone away from raising SIGPIPE; any send failure
      // drops the rest of the text.
      const ssize_t n = ::send(conn, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };

  Upload u;
  auto body = [&] {
    const size_t headEnd = until("\r\n\r\n", 0);
    if (headEnd == std::string::npos) return;
    // The head keeps the CRLF of its last header line but not the blank line.
    u.head = data.substr(0, headEnd + 2);
    size_t length = 0;
    bool chunked = false;
    // Parsing starts after the request line. Names match case-insensitively by prefix, and strtoul
    // skips the space after the colon, so "Content-Length: 5" gives 5.
    for (size_t pos = u.head.find("\r\n") + 2; pos < u.head.size();) {
      const size_t end = u.head.find("\r\n", pos);
      const std::string line = u.head.substr(pos, end - pos);
      pos = end + 2;
      if (::strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (::strncasecmp(line.c_str(), "transfer-encoding: chunked", 26) == 0) chunked = true;
      // 100 Continue is sent while the head is parsed, before any body is read, since such a
      // client waits for it before sending.
      if (::strncasecmp(line.c_str(), "expect: 100-continue", 20) == 0) send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    size_t pos = headEnd + 4;
    if (!chunked) {
      if (!fill(pos + length)) return;
      u.body = data.substr(pos, length);
      u.complete = true;
      return;
    }
    for (;;) {
      const size_t eol = until("\r\n", pos);
      if (eol == std::string::npos) return;
      // Each chunk starts with a hex size line, e.g. "1a\r\n" for 26 bytes. Its data and the CRLF
      // after it must all arrive before the chunk is taken.
      const size_t size = std::strtoul(data.c_str() + pos, nullptr, 16);
      pos = eol + 2;
      if (!fill(pos + size + 2)) return;
      u.body.append(data, pos, size);
      pos += size + 2;
      // A zero-size chunk ends the body; trailer headers after it are not read.
      if (size == 0) {
        u.complete = true;
        return;
      }
    }
  };
  body();

  size_t number = 0;
  if (u.complete) {
    base::MutexLock lk(mu_);
    uploads_.push_back(u.body);
    // number is the 1-based count of complete uploads, used in the kCount answer.
    number = uploads_.size();
  }
  // complete is copied because u is moved into the channel on the next line.
  const bool complete = u.complete;
  requests_.TrySend(std::move(u));
  switch (mode_) {
    case Mode::kCount:
      // An incomplete request gets no answer in this mode; the connection just closes.
      if (complete) send(HTTPResponse("200 OK", "status=OK;" + std::to_string(number) + "\n"));
      break;
    case Mode::kReply:
      send(reply_);
      break;
    case Mode::kHold: {
      char b[4096];
      // Incoming bytes are drained and discarded until the client closes or the server stops.
      while (wait(conn) && ::recv(conn, b, sizeof b, 0) > 0) {
      }
      break;
    }
  }
}

}  // namespace quorix::problemreport::testserver
