/*
 * Splits reader input into lines over one growing buffer. start_ and end_ mark the unread bytes in
 * it. Scan searches that window for "\n" and calls Fill to compact the buffer and read more when
 * none is found. line_ points into buf_, so a later Fill may move or reallocate the bytes under
 * it. done_ latches the end, so every Scan after it returns false.
 */
#include "pkg/base/scanner.h"

#include <algorithm>
#include <cstring>

namespace quorix::base {

LineScanner::LineScanner(Reader& r, size_t max_line) : reader_(r), max_line_(max_line) {}

bool LineScanner::Fill() {
  // Move the unread bytes to the front, then make room up to the line limit.
  if (start_ > 0) {
    // The source and destination ranges overlap, so memmove is needed instead of memcpy.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < 4096) {
    // At least 4096 bytes are kept free. For example, size 4096 with end_ 4000 grows to max(8192,
    // 8096, 4096) = 8192, and an empty buffer starts at 4096.
    buf_.resize(std::max<size_t>({buf_.size() * 2, end_ + 4096, 4096}));
  }
  auto got = reader_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!got) {
    // A failed read is stored in err_ and also ends the input through eof_, so Scan still hands
    // out the bytes already read.
    err_ = got.error();
    eof_ = true;
    return false;
  }
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

bool LineScanner::Scan() {
  if (done_) {
    return false;
  }
  // The search resumes where the last one stopped, so no byte is searched twice.
  size_t searched = start_;  // bytes before this hold no "\n"
  while (true) {
    // base is taken again on every pass because Fill may reallocate buf_.
    const char* base = buf_.data();
    const void* nl = std::memchr(base + searched, '\n', end_ - searched);
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      // The length counts the bytes before "\n", a trailing "\r" included. With the default limit,
      // 65535 "x" bytes pass, and the same bytes plus "\r" (65536) do not.
      if (at - start_ >= max_line_) {
        break;  // too long
      }
      size_t stop = at;
      // The stop > start_ test keeps an empty line from looking back into the previous line's
      // bytes.
      if (stop > start_ && base[stop - 1] == '\r') {
        --stop;
      }
      line_ = std::string_view(base + start_, stop - start_);
      start_ = at + 1;
      return true;
    }
    // No "\n" has been found, and the unread bytes already reach the limit, so the line is too
    // long whatever follows. This also bounds the buffer's growth.
    if (end_ - start_ >= max_line_) {
      break;  // too long
    }
    if (eof_) {
      // Nothing is left at the end, so no line is given; "a\n" gives only "a" and "" gives none.
      if (end_ == start_) {
        done_ = true;
        line_ = {};
        return false;
      }
      size_t stop = end_;
      // The remainder is non-empty here, so stop-1 is inside it.
      if (base[stop - 1] == '\r') {
        --stop;
      }
      line_ = std::string_view(base + start_, stop - start_);
      start_ = end_;
      return true;
    }
    const size_t unread_before = start_;
    searched = end_;
    Fill();
    // For example, start_=10 and end_=50 set searched to 50. Fill moves the 40 unread bytes to the
    // front, and searched becomes 40.
    searched -= unread_before;  // Fill moved the unread bytes to the front
  }
  done_ = true;
  line_ = {};
  // A read failure already stored in err_ is kept and not replaced by the length error.
  if (!err_) {
    err_ = NewError("bufio.Scanner: token too long");
  }
  return false;
}

}  // namespace quorix::base
