#include "cmd/quorix-monitor/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
  if (name[0] != '/' && (name[0] != '@' || name.size() == 1)) {
    return base::Fail(base::Errorf("notification socket {}: neither an absolute path nor an abstract name",
                                   base::Quote(name)));
  }
  // A path ends with a zero byte; an abstract name starts with one instead of "@" and ends at the
  // address's length.
  const bool abstract = name[0] == '@';
  if (name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return base::Fail(base::NewOSError("sendto", std::string(name), ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Fail(base::NewSyscallError("socket", errno));
  }
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  const int sendErrno = errno;
  ::close(fd);
  if (n < 0) {
    return base::Fail(base::NewOSError("sendto", std::string(name), sendErrno));
  }
  return true;
}

}  // namespace quorix::daemon
