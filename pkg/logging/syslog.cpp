/*
 * Sends log records as datagrams to a local system-log socket. Dial connects the socket and gives
 * the descriptor to a SyslogHook, which closes it on destruction. Fire formats a record, has
 * Message add priority, local time, tag and process id, and sends the result without blocking. fd_
 * is the only state Fire changes: it redials after a connection error.
 */
#include "pkg/logging/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorix::logging {

namespace {

// A connected datagram socket, or -1 with errno set.
int dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so a path of exactly sizeof sun_path
  // bytes is refused.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and Dial builds its error from errno.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int severity(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return 2;
    case Level::Error:
      return 3;
    case Level::Warning:
      return 4;
    case Level::Info:
      return 6;
    case Level::Debug:
    case Level::Trace:
      return 7;
  }
  // Only reached for a Level value outside the listed enumerators.
  return 7;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

base::Result<std::shared_ptr<SyslogHook>> SyslogHook::Dial(const std::string& path, int facility,
                                                            std::string tag) {
  const int fd = dial(path);
  if (fd < 0) {
    return base::Fail(base::NewOSError("dial unixgram", path, errno));
  }
  return std::shared_ptr<SyslogHook>(new SyslogHook(path, facility, std::move(tag), fd));
}

SyslogHook::SyslogHook(std::string path, int facility, std::string tag, int fd)
    : path_(std::move(path)), facility_(facility), tag_(std::move(tag)), fd_(fd) {}

SyslogHook::~SyslogHook() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogHook::Message(const Record& r, const std::string& line) const {
  const time_t secs = static_cast<time_t>(r.time.UnixSeconds());
  struct tm tm{};
  ::localtime_r(&secs, &tm);
  // Facility 1 with Info gives 1 * 8 + 6 = 14, so "<14>"; {:2} pads day 2 to " 2", as in "Jan  2".
  std::string msg = fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: {}", facility_ * 8 + severity(r.level),
                                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag_,
                                ::getpid(), line);
  if (msg.empty() || msg.back() != '\n') msg.push_back('\n');
  return msg;
}

void SyslogHook::Fire(const Record& r, const Formatter& f) {
  const std::string msg = Message(r, f.Format(r));
  // The second pass only resends once after reconnecting; when dial fails fd_ is -1, so that pass
  // skips the send and dials again, which may leave a socket for the next record.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ >= 0 && ::send(fd_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return;
    }
    if (fd_ >= 0 && errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) {
      return;  // full or failing: the record is dropped
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = dial(path_);
  }
}

}  // namespace quorix::logging
