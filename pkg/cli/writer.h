// Where the command layer writes its texts: help, usage, errors and command output.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quorix::cli {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of s, or gives the failure.
  virtual base::Error Write(std::string_view s) = 0;
};

// Writes to a file descriptor (retrying short writes and interrupted calls). Failures read
// "write <name>: <errno text>".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error Write(std::string_view s) override;

 private:
  int fd_;
  std::string name_;
};

// Collects everything written; for tests.
class StringWriter : public Writer {
 public:
  base::Error Write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// The process's standard output and standard error.
Writer& Stdout();
Writer& Stderr();

}  // namespace quorix::cli
