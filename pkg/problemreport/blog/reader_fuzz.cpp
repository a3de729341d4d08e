// Fuzz target: walking the blocks of a block log held in memory, as a seekable file. Every block
// the reader gives has the header found at its place in the stream, which encodes back to the
// same bytes and prints; the next block starts where the header's size says; the walk ends with
// the end of the stream, a cut header or a foreign one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/problemreport/blog/blog.h"

namespace {

namespace blog = quorix::problemreport::blog;
using quorix::base::Panic;

// Reads and seeks like a file: seeking past the end is allowed, reading there gives nothing.
class MemFile : public blog::ReadSeeker {
 public:
  explicit MemFile(std::string_view data) : data_(data) {}
  quorix::base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return 0;
    const size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  quorix::base::Result<int64_t> Seek(int64_t off, int whence) override {
    const int64_t from = whence == SEEK_CUR   ? static_cast<int64_t>(pos_)
                         : whence == SEEK_END ? static_cast<int64_t>(data_.size())
                                              : 0;
    if (off > INT64_MAX - from || from + off < 0) {
      return quorix::base::Fail(quorix::base::NewError("invalid argument"));
    }
    pos_ = static_cast<size_t>(from + off);
    return static_cast<int64_t>(pos_);
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MemFile f(input);
  blog::Reader r = blog::NewReader(f);
  for (;;) {
    const size_t at = f.pos();
    auto b = r.NextBlock();
    if (!b) {
      const bool end = b.error().Is(blog::ErrEndOfStream()) && at >= input.size();
      const bool cut = b.error().text() == "unexpected EOF" && input.size() - at < blog::LbhdrSize;
      const bool foreign = b.error().Is(blog::ErrInvalidBlockHeader());
      if (!end && !cut && !foreign) Panic("block walk ended with: " + b.error().text());
      return 0;
    }
    if (input.size() < at + blog::LbhdrSize ||
        b->Header.Encode() != input.substr(at, blog::LbhdrSize)) {
      Panic("block header is not the bytes at its place");
    }
    const size_t next = at + ((static_cast<size_t>(b->Header.Size) >> 12) + 1) *
                                 static_cast<size_t>(blog::alignment);
    if (f.pos() != next) Panic("next block is not where the header's size says");
    std::string shown = b->Header.String();
    std::string written;
    b->Write(written);
    if (shown.empty() || written != input.substr(at, blog::LbhdrSize)) {
      Panic("block header does not print or write back");
    }
  }
}
