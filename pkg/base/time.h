// Durations and wall-clock times with a kept UTC offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quorix::base {

using Duration = std::chrono::nanoseconds;
inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000 * 1000};
inline constexpr Duration Second{1000LL * 1000 * 1000};
inline constexpr Duration Minute{60 * Second};
inline constexpr Duration Hour{60 * Minute};

// The shortest text of a duration: "0s", "1ns", "1.5µs", "10ms", "1.28s", "1m30s", "2h0m0s",
// "-1.5s".
std::string FormatDuration(Duration d);

// Parses a duration text: an optional sign and one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "300ms", "-1.5h" or
// "2h45m". "0" alone is zero. Errors read "time: invalid duration \"x\"", "time: missing unit in
// duration \"x\"" and "time: unknown unit \"u\" in duration \"x\"".
Result<Duration> ParseDuration(std::string_view text);

// A wall-clock instant together with the UTC offset it is shown in. The zero value is
// 0001-01-01T00:00:00Z. Comparisons look at the instant only; the offset is kept for printing.
class Time {
 public:
  Time() = default;

  // From seconds and nanoseconds since 1970-01-01T00:00:00Z, shown at the given offset.
  static Time Unix(int64_t sec, int64_t nsec, int32_t offset_seconds = 0);
  static Time UnixNano(int64_t nsec, int32_t offset_seconds = 0);
  // The current wall-clock time in the local zone (offset from localtime_r).
  static Time Now();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanoseconds() const { return nsec_; }
  // Like Go's UnixNano: meaningful only between the years 1678 and 2262; outside it wraps
  // (computed without signed overflow).
  int64_t UnixNanoseconds() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000ULL + static_cast<uint64_t>(nsec_));
  }
  int32_t Offset() const { return offset_; }

  Time UTC() const;
  Time Local() const;  // the same instant at the local offset of that instant
  Time In(int32_t offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, no fraction for a whole
  // second, "Z" for a zero offset, otherwise "+hh:mm"/"-hh:mm".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without any fraction.
  std::string FormatRFC3339() const;
  // The short stamp of log lines, "Jan _2 15:04:05" (English month, day padded with a blank)
  // followed by a point and the first `digits` (0 to 9) fraction digits, none when 0.
  std::string FormatStamp(int digits) const;
  // Parses RFC 3339 with an optional fraction (up to nine digits); the offset is kept.
  static Result<Time> ParseRFC3339(std::string_view text);

  static constexpr int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;
};

}  // namespace quorix::base
