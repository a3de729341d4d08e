/*
 * Compresses data into one gzip member at level 9 with a single deflate call, the output sized
 * from deflateBound plus slack so Z_FINISH completes in one step, then trimmed to total_out.
 */
#include "pkg/base/gzip_member.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace quorix::base::testing {

std::string Gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace quorix::base::testing
