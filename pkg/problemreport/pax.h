// The blocks of a POSIX.1-2001 (pax) tar stream of regular files, as the report archive writes
// them.
//
// Every entry is a pax extended header (a ustar header of type 'x' followed by its records,
// padded to a block) and then the entry's ustar header: a regular file, mode 0400, owner and
// group 0 without names. The records carry the modification, access and change times with their
// sub-second parts, the path when the ustar name and prefix fields cannot hold it or it is not
// plain ASCII, and the size when the ustar size field cannot hold it. The entry's data follows,
// padded with zero bytes to a block; two zero blocks end the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/time.h"

namespace quorix::problemreport::detail {

inline constexpr size_t kTarBlock = 512;

struct paxEntry {
  std::string_view path;
  int64_t size = 0;  // not negative
  base::Time mtime, atime, ctime;
};

// The pax extended header and the ustar header that precede the entry's data; a whole number of
// blocks.
std::string paxEntryHeader(const paxEntry& e);

// The number of zero bytes that pad n bytes of data to a block.
inline size_t paxPadding(int64_t n) {
  return static_cast<size_t>((kTarBlock - static_cast<uint64_t>(n) % kTarBlock) % kTarBlock);
}

// A time as a pax record value: decimal seconds since 1970, a fraction only when there is one,
// without trailing zeros ("1700000000.5", "-1.25", "0").
std::string paxTime(const base::Time& t);

}  // namespace quorix::problemreport::detail
