// Fuzz target: the first-timestamp decoders of the built-in log signatures (system log, storage
// logs, daemon JSON lines, tool log) and of block logs over in-memory streams, and the zstd reader
// that compressed storage logs are read through. A decoder must give the same outcome when the
// stream hands out its bytes a few at a time, and a time read from a line must, written with the
// same layout, read back as the same time. The zstd reader must agree with libzstd's one-call
// decompression, or where that differs from libzstd's stream decoder, with the stream decoder.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/problemreport/decoder.h"
#include "pkg/problemreport/layout.h"
#include "pkg/problemreport/signature/signature.h"

namespace {

namespace pr = quorix::problemreport;
namespace sig = quorix::problemreport::signature;
using quorix::base::Panic;

// Hands out at most `chunk` bytes per read.
class ChunkReader : public quorix::base::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  quorix::base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, data_.size()});
    data_.copy(buf, k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

struct LineDecoder {
  pr::TimestampDecoder decode;
  std::string layout;  // empty for the block logs
};

const std::vector<LineDecoder>& Decoders() {
  static const std::vector<LineDecoder> decoders = [] {
    // Layouts without a zone read local time: a zone without daylight saving time keeps
    // formatting and reading a time a round trip.
    ::setenv("TZ", "QRX-3", 1);
    ::tzset();
    std::vector<LineDecoder> out;
    for (const sig::Signature& s : {sig::VarLogMessages(), sig::FendrakeMount("c1"),
                                    sig::QuorixMonitor(), sig::QuorixCLI()}) {
      if (s.Content.PlainText) {
        const auto& p = *s.Content.PlainText;
        out.push_back({pr::PlainTextDecoder(std::make_shared<const re2::RE2>(p.TimestampRegexp),
                                            p.TimestampFormat),
                       p.TimestampFormat});
      } else {
        const auto& j = *s.Content.JSON;
        out.push_back(
            {pr::JSONDecoder(j.TimestampFieldName, j.TimestampFormat), j.TimestampFormat});
      }
    }
    out.push_back({pr::BlogDecoder, ""});
    return out;
  }();
  return decoders;
}

std::string Outcome(const quorix::base::Result<quorix::base::Time>& t) {
  return t ? t->FormatRFC3339Nano() : "error: " + t.error().text();
}

// Reads input with d; with short reads of chunk bytes as well unless chunk is 0.
void Check(const LineDecoder& d, std::string_view input, size_t chunk) {
  quorix::base::StringReader whole{std::string(input)};
  const auto t = d.decode(whole);
  if (chunk > 0) {
    ChunkReader pieces(input, chunk);
    const auto again = d.decode(pieces);
    if (Outcome(t) != Outcome(again)) {
      Panic("short reads changed the outcome: " + Outcome(t) + " became " + Outcome(again));
    }
  }
  if (!t || d.layout.empty()) return;
  const std::string written = pr::FormatTime(d.layout, *t);
  auto back = pr::ParseTime(d.layout, written);
  if (!back) Panic("written time does not read back: " + back.error().text());
  if (Outcome(back) != Outcome(t)) {
    Panic("time changed when written as \"" + written + "\": " + Outcome(t) + " became " +
          Outcome(back));
  }
}

constexpr size_t kMaxUnpacked = size_t{1} << 20;

// What the zstd reader gives from source (kMaxUnpacked at most), and whether it failed.
struct Unpacked {
  std::string text;
  bool failed = false;
  std::string error;
};

Unpacked Unpack(quorix::base::Reader& source) {
  pr::ZstdReader z(source);
  Unpacked out;
  char buf[4096];
  while (out.text.size() <= kMaxUnpacked) {
    auto n = z.Read(buf, sizeof buf);
    if (!n) {
      out.failed = true;
      out.error = n.error().text();
      break;
    }
    if (*n == 0) break;
    out.text.append(buf, *n);
  }
  return out;
}

// The same stream decompressed in one call of libzstd; absent when it is larger than
// kMaxUnpacked.
std::optional<Unpacked> UnpackAtOnce(std::string_view input) {
  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  static std::string buf(kMaxUnpacked, '\0');
  const size_t n = ZSTD_decompressDCtx(dctx, buf.data(), buf.size(), input.data(), input.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
    return Unpacked{"", true, ZSTD_getErrorName(n)};
  }
  return Unpacked{buf.substr(0, n), false, ""};
}

// What libzstd's stream decoder gives for the whole stream handed to it at once (a frame left
// unfinished fails as "unexpected EOF"); absent when it is larger than kMaxUnpacked.
std::optional<Unpacked> UnpackStreamAtOnce(std::string_view input) {
  static ZSTD_DStream* const ds = ZSTD_createDStream();
  static std::string buf(kMaxUnpacked, '\0');
  ZSTD_initDStream(ds);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  Unpacked out;
  for (;;) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    const size_t before = in.pos;
    const size_t rc = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(rc)) return Unpacked{"", true, ZSTD_getErrorName(rc)};
    out.text.append(buf.data(), ob.pos);
    if (out.text.size() > kMaxUnpacked) return std::nullopt;
    if (ob.pos < ob.size && (in.pos == in.size || in.pos == before)) {
      if (rc != 0) return Unpacked{"", true, "unexpected EOF"};
      return out;
    }
  }
}

// Whether two outcomes agree: both failed (how much came out before differs with the reads), or
// both gave the same bytes.
bool Same(const Unpacked& a, const Unpacked& b) {
  return a.failed == b.failed && (a.failed || a.text == b.text);
}

std::string Describe(const Unpacked& u) {
  return u.failed ? "fails (" + u.error + ")" : "gives " + std::to_string(u.text.size()) + " bytes";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // zstd frames go through the zstd reader only, everything else through the decoders only:
  // the reader refuses anything else at its first bytes, and making one is not cheap.
  if (!input.starts_with("\x28\xb5\x2f\xfd")) {
    // Short reads for one of the decoders, by turns.
    const std::vector<LineDecoder>& decoders = Decoders();
    for (size_t i = 0; i < decoders.size(); ++i) {
      Check(decoders[i], input, i == size % decoders.size() ? 1 + size % 7 : 0);
    }
    return 0;
  }
  // The reader, handed the stream a few bytes at a time or all at once, fails exactly when
  // libzstd fails to decompress the stream in one call, and otherwise gives the same bytes. (How
  // much of a damaged frame comes out before the error depends on how much of it the reader has
  // at once.) Where libzstd's stream decoder, which the reader stands on, differs from one call,
  // the reader may side with it: the stream decoder refuses frames whose window is larger than
  // its limit and blocks that regenerate more than the frame's window allows a block (one call
  // writes them out as long as the whole output fits), and it takes a compressed block of no
  // bytes for the end of the frame (one call calls it corrupt). The reader's own check of the
  // declared content size has a test of its own.
  const std::optional<Unpacked> want = UnpackAtOnce(input);
  if (!want) return 0;
  ChunkReader pieces(input, size % 8 == 0 ? input.size() : 1 + size % 7);
  const Unpacked got = Unpack(pieces);
  if (Same(got, *want)) return 0;
  const std::optional<Unpacked> stream = UnpackStreamAtOnce(input);
  if (!stream || Same(got, *stream)) return 0;
  Panic("the zstd reader " + Describe(got) + ", libzstd in one call " + Describe(*want) +
        " and as a stream " + Describe(*stream));
  return 0;
}
