// A test helper: a reader whose input comes in pieces and may end with a failure. It lives in the
// library base_testing, which only test programs link.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace quorix::base::testing {

// Hands out its text at most `chunk` bytes a read; after the text, every read fails with `fail`,
// or reports the end when it is empty. One thread at a time.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::string data, size_t chunk = std::numeric_limits<size_t>::max(), Error fail = {});
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t chunk_;
  Error fail_;
  size_t pos_ = 0;
};

}  // namespace quorix::base::testing
