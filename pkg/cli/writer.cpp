/*
 * Implements writing to file descriptors and the process-wide standard output and error writers.
 */
#include "pkg/cli/writer.h"

#include <unistd.h>

#include <cerrno>

namespace quorix::cli {

base::Error FdWriter::Write(std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::NewOSError("write", name_, errno);
    }
    // A short write advances by what went through and the loop writes the rest; EINTR retries
    // without advancing.
    off += static_cast<size_t>(n);
  }
  return {};
}

Writer& Stdout() {
  static FdWriter* const w = new FdWriter(STDOUT_FILENO, "/dev/stdout");
  return *w;
}

Writer& Stderr() {
  static FdWriter* const w = new FdWriter(STDERR_FILENO, "/dev/stderr");
  return *w;
}

}  // namespace quorix::cli
