/*
 * Finds the first timestamp at the start of a log stream. PlainTextDecoder and JSONDecoder offer
 * lines through decodeLines, which stops at the first time it can parse or after DecodeLinesLimit
 * lines. BlogDecoder takes the time of the first block header and gives a plain reader
 * forward-only seeking through forwardSeeker. ZstdReader decompresses zstd frames one after
 * another for any of them. It fails when a frame gives a different size than its header declares,
 * or when the source ends inside a frame.
 */
#include "pkg/problemreport/decoder.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <zstd.h>
#include <zstd_errors.h>

#include "pkg/base/scanner.h"
#include "pkg/problemreport/layout.h"

namespace quorix::problemreport {

const base::Error& errNotFound() {
  static const base::Error e = base::NewError("valid timestamp not found");
  return e;
}

const base::Error& errLineLimit() {
  static const base::Error e = base::NewError("reached limit of invalid lines");
  return e;
}

namespace {

// Offers the first DecodeLinesLimit lines to parse until it gives a time.
base::Result<base::Time> decodeLines(base::Reader& r,
                                     const std::function<std::optional<base::Time>(std::string_view)>& parse) {
  base::LineScanner sc(r);
  int lines = 0;
  while (sc.Scan()) {
    // The limit is checked before a line is counted. With a limit of 3, a fourth line ends in
    // errLineLimit, while exactly three unparsable lines end in errNotFound.
    if (lines == DecodeLinesLimit) return base::Fail(errLineLimit());
    ++lines;
    if (auto t = parse(sc.Text())) return *t;
  }
  // A read error from the scanner is returned in place of not-found.
  if (base::Error e = sc.Err()) return base::Fail(e);
  return base::Fail(errNotFound());
}

}  // namespace

TimestampDecoder PlainTextDecoder(std::shared_ptr<const re2::RE2> re, std::string layout) {
  return [re = std::move(re), layout = std::move(layout)](base::Reader& r) -> base::Result<base::Time> {
    return decodeLines(r, [&](std::string_view line) -> std::optional<base::Time> {
      // Without a capture group there is nothing to parse, so every line is skipped.
      if (re->NumberOfCapturingGroups() < 1) return std::nullopt;
      re2::StringPiece groups[2];
      // The search is unanchored, so the capture can sit anywhere in the line; groups[1] holds the
      // first capture.
      if (!re->Match(line, 0, line.size(), re2::RE2::UNANCHORED, groups, 2)) return std::nullopt;
      auto t = ParseTime(layout, std::string_view(groups[1].data(), groups[1].size()));
      // A line whose capture does not parse under the layout is skipped; it is not an error.
      if (!t) return std::nullopt;
      return *t;
    });
  };
}

TimestampDecoder JSONDecoder(std::string field, std::string layout) {
  return [field = std::move(field), layout = std::move(layout)](base::Reader& r) -> base::Result<base::Time> {
    return decodeLines(r, [&](std::string_view line) -> std::optional<base::Time> {
      // Invalid JSON gives a discarded value instead of an exception. That value is not an object,
      // so the line is skipped.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!j.is_object()) return std::nullopt;
      auto it = j.find(field);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      auto t = ParseTime(layout, it->get_ref<const std::string&>());
      if (!t) return std::nullopt;
      return *t;
    });
  };
}

base::Result<base::Time> BlogDecoder(base::Reader& r) {
  // A reader that can seek is used as it is. A plain reader is wrapped in fwd, which lives until
  // the function returns and so outlasts every use by reader.
  auto* seeker = dynamic_cast<blog::ReadSeeker*>(&r);
  std::optional<forwardSeeker> fwd;
  if (!seeker) seeker = &fwd.emplace(r);
  auto reader = blog::NewReader(*seeker);
  auto b = reader.NextBlock();
  if (!b) return base::Fail(b.error());
  return b->Header.Ts.Time();
}

base::Result<int64_t> forwardSeeker::Seek(int64_t offset, int whence) {
  // On a plain reader, only forward skips from the current position are possible.
  if (whence != SEEK_CUR || offset < 0) {
    return base::Fail(base::NewError("can only seek forward from the current position"));
  }
  // Skipped bytes are read, at most 4096 per read, into a per-thread buffer and dropped.
  static thread_local char scratch[4096];  // nobody reads these bytes
  while (offset > 0) {
    size_t want = offset < static_cast<int64_t>(sizeof(scratch)) ? static_cast<size_t>(offset) : sizeof(scratch);
    auto n = r_.Read(scratch, want);
    if (!n) return base::Fail(n.error());
    // A source that ends before the skip is done reports end of stream.
    if (*n == 0) return base::Fail(blog::ErrEndOfStream());
    offset -= static_cast<int64_t>(*n);
  }
  return 0;
}

// The largest header of a zstd frame.
constexpr size_t kFrameHeaderMax = 18;

struct ZstdReader::State {
  ZSTD_DStream* ds = nullptr;
  std::vector<char> in;
  ZSTD_inBuffer ib{nullptr, 0, 0};
  bool eof = false;        // the source has ended
  bool midFrame = false;   // a frame has begun and not yet ended
  // The content size that the frame being read declares (ZSTD_CONTENTSIZE_UNKNOWN: none), and
  // what it gave so far: the stream decoder does not compare them.
  unsigned long long declared = ZSTD_CONTENTSIZE_UNKNOWN;
  unsigned long long given = 0;
  base::Error err;         // sticky failure
};

ZstdReader::ZstdReader(base::Reader& source) : source_(source), st_(std::make_unique<State>()) {
  st_->ds = ZSTD_createDStream();
  st_->in.resize(ZSTD_DStreamInSize());
  // A failed allocation is kept as the error, so every Read fails with it.
  if (st_->ds == nullptr) st_->err = base::NewError("zstd: out of memory");
  else ZSTD_initDStream(st_->ds);
}

ZstdReader::~ZstdReader() {
  if (st_->ds) ZSTD_freeDStream(st_->ds);
}

base::Result<size_t> ZstdReader::Read(char* buf, size_t n) {
  State& s = *st_;
  // Once an error is kept, every later Read returns it.
  if (s.err) return base::Fail(s.err);
  for (;;) {
    if (s.ib.pos == s.ib.size && !s.eof) {
      auto got = source_.Read(s.in.data(), s.in.size());
      if (!got) {
        s.err = got.error();
        return base::Fail(s.err);
      }
      if (*got == 0) {
        s.eof = true;
      } else {
        s.ib = ZSTD_inBuffer{s.in.data(), *got, 0};
      }
    }
    // A frame's header is read whole before the frame starts, for the content size it declares.
    if (!s.midFrame && !s.eof && s.ib.size - s.ib.pos < kFrameHeaderMax) {
      // Unread bytes move to the front and the source fills the rest. Once the source has ended, a
      // short remainder is decoded as it is.
      const size_t kept = s.ib.size - s.ib.pos;
      std::memmove(s.in.data(), s.in.data() + s.ib.pos, kept);
      auto got = source_.Read(s.in.data() + kept, s.in.size() - kept);
      if (!got) {
        s.err = got.error();
        return base::Fail(s.err);
      }
      if (*got == 0) s.eof = true;
      s.ib = ZSTD_inBuffer{s.in.data(), kept + *got, 0};
      continue;
    }
    if (!s.midFrame && s.ib.pos < s.ib.size) {
      const unsigned long long size =
          ZSTD_getFrameContentSize(static_cast<const char*>(s.ib.src) + s.ib.pos, s.ib.size - s.ib.pos);
      // A header that cannot be read counts as declaring no size, so no size check is made for
      // that frame.
      s.declared = size == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : size;
      s.given = 0;
    }
    ZSTD_outBuffer ob{buf, n, 0};
    const size_t inBefore = s.ib.pos;
    size_t rc = ZSTD_decompressStream(s.ds, &ob, &s.ib);
    if (ZSTD_isError(rc)) {
      s.err = base::Errorf("zstd: {}", ZSTD_getErrorName(rc));
      return base::Fail(s.err);
    }
    s.given += ob.pos;
    // A call that moved nothing leaves the frame state as it was (after a finished frame the
    // decoder asks for the next frame's header even when none follows).
    if (ob.pos > 0 || s.ib.pos > inBefore) s.midFrame = rc != 0;
    // rc 0 means the frame has ended. Example: a frame that declares 10 bytes and ends after
    // giving 8 fails as corrupted.
    if ((ob.pos > 0 || s.ib.pos > inBefore) && rc == 0 && s.declared != ZSTD_CONTENTSIZE_UNKNOWN &&
        s.given != s.declared) {
      s.err = base::Errorf("zstd: {}", ZSTD_getErrorString(ZSTD_error_corruption_detected));
      return base::Fail(s.err);
    }
    if (ob.pos > 0) return ob.pos;
    // When the source and the buffer are both used up, being inside a frame means the data was cut
    // short; between frames it is a clean end, returned as 0.
    if (s.ib.pos == s.ib.size && s.eof) {
      if (s.midFrame) {
        s.err = base::NewError("unexpected EOF");
        return base::Fail(s.err);
      }
      return 0;
    }
  }
}

}  // namespace quorix::problemreport
