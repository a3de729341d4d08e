// Reading a stream line by line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace quorix::base {

// Splits a reader's bytes into lines at "\n". Each line is given without its "\n" and without
// one "\r" before it; a last line without "\n" is given too (an empty input gives no line).
// A line of max_line or more bytes (counted before the "\n", a "\r" included) stops the scan
// with "bufio.Scanner: token too long". A read failure stops the scan after the lines read
// before it; Err() gives it.
//
//   LineScanner s(reader);
//   while (s.Scan()) { use(s.Text()); }
//   if (Error e = s.Err()) { ... }
class LineScanner {
 public:
  static constexpr size_t kDefaultMaxLine = 64 * 1024;

  explicit LineScanner(Reader& r, size_t max_line = kDefaultMaxLine);

  // Moves to the next line; false at the end of the input or after a failure.
  bool Scan();
  // The current line; valid until the next Scan.
  std::string_view Text() const { return line_; }
  // The failure that ended the scan, or success.
  Error Err() const { return err_; }

 private:
  bool Fill();

  Reader& reader_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not yet handed out
  size_t end_ = 0;    // end of the bytes read into buf_
  bool eof_ = false;  // no more input: the end, or a read failure in err_
  bool done_ = false;
  std::string_view line_;
  Error err_;
};

}  // namespace quorix::base
