/*
 * Formats and parses durations and wall-clock times. Durations print as h/m/s, or as one
 * sub-second unit, by writing digits backwards from the end of a stack buffer; they parse as a
 * sequence of number-unit pairs summed in unsigned nanoseconds and checked against 1<<63. A Time
 * holds seconds since the Unix epoch, a nanosecond part that Unix keeps in [0, 1e9), and a zone
 * offset in seconds that changes only how it is formatted; UTC, Local and In replace just the
 * offset. Formatting and RFC 3339 parsing convert between epoch days and calendar dates through
 * CivilFromDays and DaysFromCivil.
 */
#include "pkg/base/time.h"

#include <time.h>

#include <algorithm>

#include <fmt/core.h>

#include "pkg/base/quote.h"

namespace quorix::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kSecondsPerDay = 86400;

// Writes the decimal digits of v right-aligned ending before buf[w]; returns the new start.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction of v with prec digits (trailing zeros and, when nothing is left, the point
// dropped) ending before buf[w]; returns the new start and leaves the integer part in v.
int FormatFrac(char* buf, int w, uint64_t& v, int prec) {
  // Digits are taken lowest first, so print turns on at the first nonzero digit from the right,
  // which drops trailing zeros; v = 1500000000 with prec 9 writes only 5 and the point and leaves
  // v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return w;
}

// Division rounded toward negative infinity: a = -1, b = 86400 gives q = 0, then a remainder and
// opposite signs lower it to -1, so one second before the epoch falls on day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

// Proleptic Gregorian calendar date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  // The shift makes each counted year start on March 1 so that a leap day comes last; an era is
  // 400 years of 146097 days, and the floored era keeps doe in [0, 146096] for negative counts
  // too.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11); month and the year carry map it back, so mp
  // 10 is January of the following year.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Day count since 1970-01-01 of a proleptic Gregorian calendar date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Inverse of CivilFromDays: January and February count as months 10 and 11 of the year before,
  // so the year is lowered for them first.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) {
    return 29;
  }
  return kDays[month - 1];
}

// Offset of local time from UTC at that instant, read from tm_gmtoff; when localtime_r fails the
// time is treated as UTC.
int32_t LocalOffsetAt(int64_t sec) {
  const auto t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string FormatTime(int64_t sec, int32_t nsec, int32_t offset, bool with_fraction) {
  // Calendar fields come from the local seconds while sec stays UTC; offset 3600 turns 23:30Z into
  // 00:30 of the next day.
  const int64_t local = sec + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t of_day = local - days * kSecondsPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);

  std::string out;
  // Years before year 0 print with a minus sign and at least four digits, as -0001.
  if (year < 0) {
    out = fmt::format("-{:04d}", -year);
  } else {
    out = fmt::format("{:04d}", year);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", month, day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60);
  // The fraction appears only in the Nano form and only when nonzero, with trailing zeros cut:
  // nsec 120000000 gives .12.
  if (with_fraction && nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (frac.back() == '0') {
      frac.pop_back();
    }
    out.push_back('.');
    out += frac;
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Only whole minutes of the offset are shown: -19800 s becomes zone -330 and prints -05:30.
    int32_t zone = offset / 60;  // minutes
    char sign = '+';
    if (zone < 0) {
      sign = '-';
      zone = -zone;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, zone / 60, zone % 60);
  }
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + Quote(orig));
}

// Magnitudes may reach 1<<63 while parsing so that the most negative duration parses; positive
// results are held to one less.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

// Consumes leading decimal digits. Fails when the value exceeds 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      break;
    }
    // Checking before the multiply keeps x * 10 from wrapping; the second check catches the added
    // digit.
    if (x > kOverflowLimit / 10) {
      return false;
    }
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kOverflowLimit) {
      return false;
    }
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits that no longer fit are ignored. value = x / scale.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      break;
    }
    // Once the value would pass the limit, the remaining digits are still consumed but leave x and
    // scale unchanged, so extra precision is dropped instead of failing.
    if (overflow) {
      continue;
    }
    if (x > (kOverflowLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kOverflowLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit; the micro unit accepts the ASCII us, the micro sign and the Greek small
// mu.
bool UnitValue(std::string_view u, uint64_t& unit) {
  if (u == "ns") {
    unit = 1;
  } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
    unit = 1000;
  } else if (u == "ms") {
    unit = 1000 * 1000;
  } else if (u == "s") {
    unit = kNanosPerSecond;
  } else if (u == "m") {
    unit = 60 * kNanosPerSecond;
  } else if (u == "h") {
    unit = 3600 * kNanosPerSecond;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Writes from the end of buf backwards: unit, fraction, integer, then sign. 5400 s gives 0s, then
// 30m, then 1h, so 1h30m0s; 1500 ns gives 1.5µs.
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) {
    u = ~u + 1;  // also right for the minimum value
  }
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Below a second: one unit of ns, µs or ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign in UTF-8: 0xC2 0xB5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // After FormatFrac, u holds whole seconds; seconds and minutes are split off by 60 in turn,
    // and the hours are not reduced further.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, optionally signed, is the only value accepted without a unit.
  if (s == "0") {
    return Duration(0);
  }
  if (s.empty()) {
    return Fail(InvalidDuration(orig));
  }
  uint64_t total = 0;
  while (!s.empty()) {
    // The next character must be [0-9.].
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return Fail(InvalidDuration(orig));
    }
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) {
      return Fail(InvalidDuration(orig));
    }
    // pre and post tell whether digits came before or after the point, so both 5.s and .5s are
    // accepted.
    const bool pre = before_int != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) {
      return Fail(InvalidDuration(orig));  // no digits, as in ".s"
    }
    // The unit runs up to the next digit or point, which begins the next pair, as in 1h30m.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) {
      ++i;
    }
    if (i == 0) {
      return Fail(NewError("time: missing unit in duration " + Quote(orig)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitValue(unit_text, unit)) {
      return Fail(NewError("time: unknown unit " + Quote(unit_text) + " in duration " +
                           Quote(orig)));
    }
    // Checked before the multiply so that v * unit cannot wrap.
    if (v > kOverflowLimit / unit) {
      return Fail(InvalidDuration(orig));
    }
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) {
        return Fail(InvalidDuration(orig));
      }
    }
    total += v;
    if (total > kOverflowLimit) {
      return Fail(InvalidDuration(orig));
    }
  }
  // The negated sum may be exactly 1<<63, which becomes the minimum duration.
  if (neg) {
    return Duration(static_cast<int64_t>(~total + 1));
  }
  if (total > kOverflowLimit - 1) {
    return Fail(InvalidDuration(orig));
  }
  return Duration(static_cast<int64_t>(total));
}

// Folds an out-of-range nsec into sec so that nsec ends in [0, 1e9): -1 becomes sec - 1 with
// 999999999, and 1500000000 adds one second and leaves 500000000.
Time Time::Unix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::UnixNano(int64_t nsec, int32_t offset_seconds) { return Unix(0, nsec, offset_seconds); }

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Now carries the local offset of that instant.
  return Unix(ts.tv_sec, ts.tv_nsec, LocalOffsetAt(ts.tv_sec));
}

Time Time::UTC() const { return In(0); }

Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // The seconds and nanoseconds of d are added separately; a negative remainder, or a sum past one
  // second, is normalized by Unix.
  Time t = Unix(sec_ + n / kNanosPerSecond, nsec_ + n % kNanosPerSecond, offset_);
  return t;
}

Duration Time::Sub(const Time& other) const {
  int64_t secs = 0, nanos = 0, total = 0;
  // Each builtin reports overflow of its step; the difference of the two nanosecond parts fits
  // easily since both are below 1e9.
  if (!__builtin_sub_overflow(sec_, other.sec_, &secs) &&
      !__builtin_mul_overflow(secs, kNanosPerSecond, &nanos) &&
      !__builtin_add_overflow(nanos, static_cast<int64_t>(nsec_ - other.nsec_), &total)) {
    return Duration(total);
  }
  // Out of range: the nearest representable duration.
  return Before(other) ? Duration::min() : Duration::max();
}

std::string Time::FormatRFC3339Nano() const { return FormatTime(sec_, nsec_, offset_, true); }

std::string Time::FormatRFC3339() const { return FormatTime(sec_, nsec_, offset_, false); }

std::string Time::FormatStamp(int digits) const {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t of_day = local - days * kSecondsPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  // month from CivilFromDays is 1 to 12 and indexes kMonths; the day is padded with a space to two
  // characters.
  std::string out = fmt::format("{} {:2d} {:02d}:{:02d}:{:02d}", kMonths[month - 1], day, of_day / 3600,
                                of_day / 60 % 60, of_day % 60);
  if (digits > 0) {
    // The nine-digit fraction with its point is cut to digits places, at most 9: digits 3 with
    // nsec 5000000 gives .005.
    out += fmt::format(".{:09d}", nsec_).substr(0, static_cast<size_t>(std::min(digits, 9)) + 1);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(NewError("parsing time " + Quote(text) + " as RFC 3339: " + std::string(why)));
  };
  bool digits_ok = true;
  // number reports a non-digit through digits_ok instead of its result, so all six fields are read
  // before one check.
  auto number = [&](std::string_view s) {
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        digits_ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    return v;
  };

  // 2006-01-02T15:04:05
  if (text.size() < 19) {
    return fail("too short");
  }
  // Fixed positions of YYYY-MM-DDThh:mm:ss; the length check above keeps every substr in range,
  // and the separators are checked after the fields.
  const int year = number(text.substr(0, 4));
  const int month = number(text.substr(5, 2));
  const int day = number(text.substr(8, 2));
  const int hour = number(text.substr(11, 2));
  const int minute = number(text.substr(14, 2));
  const int second = number(text.substr(17, 2));
  if (!digits_ok || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return fail("not of the form YYYY-MM-DDThh:mm:ss");
  }
  if (month < 1 || month > 12) {
    return fail("month out of range");
  }
  // The day limit depends on the month and leap year: February 29 passes in 2024 but not in 1900.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) {
    return fail("day out of range");
  }
  if (hour > 23) {
    return fail("hour out of range");
  }
  if (minute > 59) {
    return fail("minute out of range");
  }
  // A leap second of 60 is rejected.
  if (second > 59) {
    return fail("second out of range");
  }
  std::string_view rest = text.substr(19);

  // Fraction: digits beyond the ninth are dropped.
  int64_t nsec = 0;
  // A point counts as a fraction only when a digit follows; the zeros added after the loop scale
  // it to nanoseconds, so .5 leaves scale 8 and becomes 500000000.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int scale = 9;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (scale > 0) {
        nsec = nsec * 10 + (rest[n] - '0');
        --scale;
      }
      ++n;
    }
    while (scale-- > 0) {
      nsec *= 10;
    }
    rest.remove_prefix(n);
  }

  int32_t offset = 0;
  // After the fraction only Z, z or a six-character offset may remain, so any other trailing text
  // fails.
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return fail("bad zone, want Z or +hh:mm");
    }
    const int zh = number(rest.substr(1, 2));
    const int zm = number(rest.substr(4, 2));
    if (!digits_ok || zh > 23 || zm > 59) {
      return fail("bad zone offset");
    }
    // +05:30 gives 19800 seconds.
    offset = (zh * 60 + zm) * 60;
    if (rest[0] == '-') {
      offset = -offset;
    }
  }

  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local seconds minus the offset give UTC seconds; the offset is kept only for formatting.
  return Unix(local - offset, nsec, offset);
}

}  // namespace quorix::base
