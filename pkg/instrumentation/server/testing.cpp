#include "pkg/instrumentation/server/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace quorix::instrumentation::server::testing {

int Dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::pair<int, std::string> Get(int port, const std::string& path) {
  const int s = Dial(port);
  if (s < 0) return {0, ""};
  // SO_RCVTIMEO bounds each read at 30 s; a timed-out read returns -1 and ends the loop.
  timeval limit{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string resp;
  char buf[4096];
  // The loop reads until end of stream (0) or an error.
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(s);
  int code = 0;
  // %*s skips the version, so "HTTP/1.1 200 OK" yields 200; an empty answer leaves code 0.
  std::sscanf(resp.c_str(), "HTTP/%*s %d", &code);
  const size_t body = resp.find("\r\n\r\n");
  // The body starts after the first blank line; +4 skips "\r\n\r\n".
  return {code, body == std::string::npos ? "" : resp.substr(body + 4)};
}

}  // namespace quorix::instrumentation::server::testing
