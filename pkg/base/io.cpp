/*
 * Byte readers share one Read contract: a count of bytes, 0 only at end of input, or a failure.
 * StringReader serves bytes from its own copy of a text. LimitedReader wraps another reader and
 * fails once data goes past a byte limit. FdReader reads a descriptor and closes it only if it
 * owns it. OpenFile makes an owning FdReader, ReadAll drains any reader into one string, and
 * ReadFile chains the two.
 */
#include "pkg/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorix::base {

Reader::~Reader() = default;

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // pos_ never passes data_.size(), so once the text is used up count is 0, which reports the end.
  const size_t count = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  // Once the limit is reached, a one-byte probe tells a clean end from extra data. For example,
  // with limit 4 and "hello" read 3 bytes at a time, the reads give 3, then 1, then the probe gets
  // 'o' and the read fails.
  if (used_ >= limit_) {
    // At the limit: only the end of the input may follow.
    char probe;
    Result<size_t> got = r_.Read(&probe, 1);
    if (!got || *got == 0) {
      return got;
    }
    exceeded_ = true;
    return Fail(NewError(what_ + " exceeds the limit of " + std::to_string(limit_) + " bytes"));
  }
  // The request is cut to the bytes still allowed, so used_ never passes limit_.
  Result<size_t> got = r_.Read(buf, std::min(n, limit_ - used_));
  if (got) {
    used_ += *got;
  }
  return got;
}

FdReader::FdReader(FdReader&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), name_(std::move(other.name_)) {
  // The source is left without a descriptor and without ownership, so its destructor closes
  // nothing.
  other.fd_ = -1;
  other.owned_ = false;
}

FdReader& FdReader::operator=(FdReader&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

FdReader::~FdReader() { Close(); }

void FdReader::Close() {
  if (owned_ && fd_ >= 0) {
    ::close(fd_);
  }
  // The reset makes a second Close, from the destructor or a move assignment, do nothing.
  fd_ = -1;
  owned_ = false;
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      // A result of 0 is passed through as the end of input.
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return Fail(NewOSError("read", name_, errno));
    }
  }
}

Result<FdReader> OpenFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(NewOSError("open", path, errno));
  }
  return FdReader(fd, true, path);
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t used = 0;
  while (true) {
    // Each read gets at least 4096 bytes of room. For example, with 6000 bytes held in an
    // 8192-byte buffer, 2192 bytes are free, so the buffer grows to 16384.
    if (out.size() - used < 4096) {
      out.resize(std::max<size_t>(out.size() * 2, 8192));
    }
    auto got = r.Read(out.data() + used, out.size() - used);
    if (!got) {
      // On failure the bytes read so far are dropped.
      return Fail(got.error());
    }
    if (*got == 0) {
      break;
    }
    used += *got;
  }
  out.resize(used);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = OpenFile(path);
  if (!file) {
    return Fail(file.error());
  }
  return ReadAll(*file);
}

}  // namespace quorix::base
