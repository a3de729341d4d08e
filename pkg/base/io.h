// Byte readers over texts and file descriptors, and whole-file reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace quorix::base {

class Reader {
 public:
  virtual ~Reader();
  // Reads up to n (> 0) bytes into buf: the count read, 0 only at the end of the input, or the
  // failure.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a text given at construction; the reader keeps its own copy.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads at most `limit` bytes of another reader, for input that is kept whole: a read that would
// give more fails with "<what> exceeds the limit of <limit> bytes", while an input that ends at
// the limit ends as usual. The count may start at the bytes of the same input already read
// through an earlier reader (`used`). The other reader must outlive this one.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, size_t limit, std::string what, size_t used = 0)
      : r_(r), limit_(limit), used_(used), what_(std::move(what)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // A read went past the limit.
  bool Exceeded() const { return exceeded_; }

 private:
  Reader& r_;
  const size_t limit_;
  size_t used_;
  const std::string what_;
  bool exceeded_ = false;
};

// Reads a file descriptor, retrying reads interrupted by signals. Failures read
// "read <name>: <errno text>". When it owns the descriptor it closes it on destruction.
class FdReader : public Reader {
 public:
  FdReader(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  FdReader(FdReader&& other) noexcept;
  FdReader& operator=(FdReader&& other) noexcept;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() override;

  Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  void Close();

  int fd_;
  bool owned_;
  std::string name_;
};

// Opens a file for reading (close-on-exec); the reader owns the descriptor. Failure reads
// "open <path>: <errno text>".
Result<FdReader> OpenFile(const std::string& path);

// Everything the reader gives until its end.
Result<std::string> ReadAll(Reader& r);

// The whole content of a file: "open <path>: no such file or directory",
// "read <path>: is a directory", ...
Result<std::string> ReadFile(const std::string& path);

}  // namespace quorix::base
