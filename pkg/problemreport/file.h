// One file to put into a problem report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/time.h"

namespace quorix::problemreport {

// A stream that must be closed; contents of a File that hold a resource implement it.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// A file for a report: the entry's name, the number of bytes its content delivers, its times,
// and the content itself, owned by the record. Move-only; the content is closed by Close (or at
// destruction when nobody closed it).
class File {
 public:
  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::string Path;  // the entry's name in the archive
  int64_t Size = 0;  // the bytes the content delivers
  base::Time ModTime, ChangeTime, AccessTime;

  // Reads from the content; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);
  // Closes the content (Close of a Closer content); later calls do nothing.
  base::Error Close();

  // The content itself (null after Close).
  base::Reader* content() const { return content_.get(); }

 private:
  friend File NewFile(std::string path, int64_t size, std::unique_ptr<base::Reader> content);
  std::unique_ptr<base::Reader> content_;
};

// A File with zero times, for the caller to set.
File NewFile(std::string path, int64_t size, std::unique_ptr<base::Reader> content);

}  // namespace quorix::problemreport
