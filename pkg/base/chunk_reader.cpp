/*
 * A Reader over a string: each read returns at most chunk bytes, then the stored error or zero at
 * the end.
 */
#include "pkg/base/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorix::base::testing {

ChunkReader::ChunkReader(std::string data, size_t chunk, Error fail)
    : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail)) {}

Result<size_t> ChunkReader::Read(char* buf, size_t n) {
  const size_t count = std::min({n, chunk_, data_.size() - pos_});
  // E.g. 10 bytes with chunk 4 read as 4, 4 and 2, then fail.
  if (count == 0 && fail_) {
    return Fail(fail_);
  }
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

}  // namespace quorix::base::testing
