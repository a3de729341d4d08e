/*
 * Sends one datagram to the service manager's notification socket and reports whether anything was
 * sent. The name is turned into a sockaddr_un whose length counts a trailing zero byte for a path
 * and none for an abstract name. A fresh datagram socket is opened for each call and closed on
 * every return after it is created. The send is retried after signals but never beyond one
 * steady-clock deadline.
 */
#include "cmd/quorix-monitor/notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "pkg/base/quote.h"

namespace quorix::daemon {

base::Result<bool> Notify(const char* socketName, std::string_view state) {
  if (socketName == nullptr || *socketName == '\0') {
    return false;
  }
  const std::string_view name(socketName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Relative names are refused here, and so is a lone "@", whose abstract name after the zero byte
  // would be empty.
  if (name[0] != '/' && (name[0] != '@' || name.size() == 1)) {
    return base::Fail(base::Errorf("notification socket {}: neither an absolute path nor an abstract name",
                                   base::Quote(name)));
  }
  // A path ends with a zero byte; an abstract name starts with one instead of "@" and ends at the
  // address's length.
  const bool abstract = name[0] == '@';
  // Only a path needs a byte for its zero. With a 108-byte sun_path, a 108-character path needs
  // 109 bytes and is refused, while "@" plus 107 characters fits exactly.
  if (name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return base::Fail(base::NewOSError("sendto", std::string(name), ENAMETOOLONG));
  }
  // No zero byte is copied; the byte after a path is already zero because addr was
  // zero-initialized.
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  }
  // For "@abc" the length is the offset of sun_path plus 4: the leading zero and "abc". For "/a"
  // it is the offset plus 3, including the terminating zero.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Fail(base::NewSyscallError("socket", errno));
  }
  // A receiver whose queue is full holds the send for at most the time-out, signals included.
  const auto deadline = std::chrono::steady_clock::now() + kNotifySendTimeout;
  int sendErrno = 0;
  for (;;) {
    // The time-out is recomputed on each round, so a retry after EINTR gets only what remains of
    // the one deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      sendErrno = EAGAIN;
      break;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    // SO_SNDTIMEO makes a blocking sendto to a full receiver queue fail with EAGAIN after tv
    // instead of waiting without limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      const int e = errno;
      ::close(fd);
      return base::Fail(base::NewSyscallError("setsockopt", e));
    }
    if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) >= 0) {
      break;
    }
    sendErrno = errno;
    // Only EINTR retries. EAGAIN from the time-out and errors such as ECONNREFUSED or ENOENT end
    // the loop.
    if (sendErrno != EINTR) {
      break;
    }
    sendErrno = 0;
  }
  ::close(fd);
  if (sendErrno != 0) {
    return base::Fail(base::NewOSError("sendto", std::string(name), sendErrno));
  }
  return true;
}

}  // namespace quorix::daemon
