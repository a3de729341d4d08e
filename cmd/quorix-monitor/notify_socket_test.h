// A datagram socket standing for the service manager's notification socket, for the tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorix::daemon::testing {

class NotifySocket {
 public:
  // Binds the name: a path, or an abstract name written with a leading "@".
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    socklen_t len = sizeof a;
    if (name.starts_with("@")) {
      a.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
    addr_ = a;
    len_ = len;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Fills the socket's queue, as a receiver that stops reading has it: datagrams go to it until a
  // new sender cannot queue a single one (one sender alone may first run out of its own buffer).
  void Fill() {
    for (int senders = 0; senders < 1000; ++senders) {
      const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int sent = 0;
      while (::sendto(s, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr_), len_) == 1) {
        ++sent;
      }
      const int err = errno;
      ::close(s);
      if (sent == 0) {
        EXPECT_EQ(err, EAGAIN);
        return;
      }
    }
    ADD_FAILURE() << "the queue does not fill";
  }

  // Every datagram that arrives within the wait.
  std::vector<std::string> Received(int waitMs) {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, waitMs) == 1) {
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
      waitMs = 0;
    }
    return out;
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

}  // namespace quorix::daemon::testing
