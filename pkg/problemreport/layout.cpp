/*
 * Parses and formats times using a reference-layout notation. nextChunk splits a layout, left to
 * right, into literal text and elements such as 2006, Jan, 15 or Z07:00, and ParseTime and
 * FormatTime walk those chunks in step with the value. ParseTime collects the fields, fills a
 * missing month or day with 1, checks the day against the month and converts the date with
 * daysFromCivil. The zone comes from Z, from a numeric offset, or otherwise from the local zone.
 * FormatTime turns the instant plus its own offset back into civil fields with civilFromUnix.
 */
#include "pkg/problemreport/layout.h"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/core.h>

#include "pkg/base/quote.h"

namespace quorix::problemreport {

namespace {

// An element is recognised only by the exact reference text in its comment. Anything else in a
// layout is literal text, to be matched or copied.
enum class Elem {
  None,
  Year,       // 2006
  ZeroMonth,  // 01
  Month,      // Jan
  ZeroDay,    // 02
  UnderDay,   // _2
  Day,        // 2
  Hour,       // 15
  ZeroMinute, // 04
  ZeroSecond, // 05
  // Frac0 requires exactly its count of digits, while Frac9 may be absent or have any count.
  Frac0,      // .000
  Frac9,      // .999
  ZoneZ,      // Z07:00
  Zone,       // -07:00
};

// prefix, then text, then rest rebuild the layout the chunk came from. When elem is None, prefix
// holds all that is left.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::None;
  std::string_view text;    // the element as written in the layout
  int digits = 0;           // fraction digits
  std::string_view rest;    // the layout after the element
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the next element of the layout.
Chunk nextChunk(std::string_view layout) {
  // Finds the earliest position where an element starts; everything before it becomes the prefix.
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view s = layout.substr(i);
    auto hit = [&](Elem e, size_t n, int digits = 0) {
      return Chunk{layout.substr(0, i), e, s.substr(0, n), digits, s.substr(n)};
    };
    switch (s[0]) {
      case 'J':
        // Only the exact "Jan" is a month element; any other month name in a layout is literal.
        if (s.starts_with("Jan")) return hit(Elem::Month, 3);
        break;
      case '0':
        if (s.size() >= 2) {
          switch (s[1]) {
            case '1': return hit(Elem::ZeroMonth, 2);
            case '2': return hit(Elem::ZeroDay, 2);
            case '4': return hit(Elem::ZeroMinute, 2);
            case '5': return hit(Elem::ZeroSecond, 2);
            default: break;
          }
        }
        break;
      case '1':
        if (s.starts_with("15")) return hit(Elem::Hour, 2);
        break;
      case '2':
        if (s.starts_with("2006")) return hit(Elem::Year, 4);
        // Any '2' that does not start "2006" is the unpadded day, so a layout cannot hold a
        // literal 2.
        return hit(Elem::Day, 1);
      case '_':
        if (s.starts_with("_2")) return hit(Elem::UnderDay, 2);
        break;
      case '.':
      case ',':
        // A run of one repeated digit after '.' or ',' is a fraction, so ".000" gives Frac0 with 3
        // digits. A run longer than nine, or one followed by a different digit, is not an element,
        // and the point stays literal.
        if (s.size() >= 2 && (s[1] == '0' || s[1] == '9')) {
          char c = s[1];
          size_t j = 1;
          while (j < s.size() && s[j] == c) ++j;
          if (j - 1 <= 9 && !isDigit(s, j)) {
            return hit(c == '0' ? Elem::Frac0 : Elem::Frac9, j, static_cast<int>(j - 1));
          }
        }
        break;
      case 'Z':
        if (s.starts_with("Z07:00")) return hit(Elem::ZoneZ, 6);
        break;
      case '-':
        if (s.starts_with("-07:00")) return hit(Elem::Zone, 6);
        break;
      default:
        break;
    }
  }
  // No element remains, so the whole remaining layout is prefix.
  return Chunk{layout, Elem::None, {}, 0, {}};
}

// One or two digits (exactly two when fixed).
std::optional<int> getnum(std::string_view& v, bool fixed) {
  // Reading is greedy: when two digits are present it always takes both, and it moves v past what
  // it read. With fixed set, a lone digit fails.
  if (!isDigit(v, 0)) return std::nullopt;
  if (!isDigit(v, 1)) {
    if (fixed) return std::nullopt;
    int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

// Nanoseconds of a fraction written as a point and n-1 digits (more than nine are cut).
std::optional<int32_t> fracNanos(std::string_view v, size_t n) {
  // v starts with the point, followed by n-1 digits. Digits past the ninth are not read, and the
  // result is padded to nine places. For example, ".5" with n=2 gives 5, then eight more
  // multiplications by ten give 500000000.
  if (v.empty() || (v[0] != '.' && v[0] != ',') || n < 2) return std::nullopt;
  if (n > 10) n = 10;
  int32_t ns = 0;
  for (size_t i = 1; i < n; ++i) {
    if (!isDigit(v, i)) return std::nullopt;
    ns = ns * 10 + (v[i] - '0');
  }
  for (size_t i = n; i < 10; ++i) ns *= 10;
  return ns;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12; ParseTime defaults a missing month to 1 before calling this.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of the shifted year. An era is
  // 400 years, or 146097 days. Example: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306 and doe
  // 135080; then 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil civilFromUnix(int64_t sec) {
  // Division is floored so a time before 1970 still gets a non-negative time of day. For example,
  // -1 gives day -1 and 86399 seconds, which is 23:59:59 on 1969-12-31.
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Reverses daysFromCivil by recovering the era, the year within the era, the March-based day of
  // the year and the month. The m<=2 term moves January and February into the next calendar year.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d, static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)};
}

base::Error cannotParse(std::string_view value, std::string_view layout, std::string_view rest,
                        std::string_view elem) {
  return base::Errorf("parsing time {} as {}: cannot parse {} as {}", base::Quote(value),
                      base::Quote(layout), base::Quote(rest), base::Quote(elem));
}

base::Error outOfRange(std::string_view value, std::string_view what) {
  return base::Errorf("parsing time {}: {} out of range", base::Quote(value), what);
}

}  // namespace

base::Result<base::Time> ParseTime(std::string_view layout, std::string_view value) {
  // The full strings are kept for error messages, while layout and value are consumed as views.
  const std::string_view fullLayout = layout, fullValue = value;
  int64_t year = 0;
  // -1 marks the month and day as not given so they can default to 1 later. The year and the time
  // of day default to 0.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool utc = false, haveOffset = false;
  int32_t offset = 0;

  for (;;) {
    Chunk c = nextChunk(layout);
    // Literal text must match byte for byte. A mismatch reports what is left of the value against
    // the literal.
    if (!value.starts_with(c.prefix)) return base::Fail(cannotParse(fullValue, fullLayout, value, c.prefix));
    value.remove_prefix(c.prefix.size());
    if (c.elem == Elem::None) break;
    layout = c.rest;
    const std::string_view before = value;
    bool bad = false;
    const char* range = nullptr;
    switch (c.elem) {
      // The year is exactly four digits with no sign, so only years 0000 to 9999 can be read.
      case Elem::Year: {
        if (value.size() < 4 || !isDigit(value, 0) || !isDigit(value, 1) || !isDigit(value, 2) ||
            !isDigit(value, 3)) {
          bad = true;
          break;
        }
        year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      }
      case Elem::ZeroMonth: {
        auto n = getnum(value, true);
        if (!n) bad = true;
        else if (*n < 1 || *n > 12) range = "month";
        else month = *n;
        break;
      }
      case Elem::Month: {
        // Month names compare without regard to case on three letters, so "may", "MAY" and "May"
        // all give 5.
        bad = true;
        if (value.size() >= 3) {
          for (size_t m = 0; m < kMonths.size(); ++m) {
            bool eq = true;
            for (size_t k = 0; k < 3; ++k) {
              char a = value[k], b = kMonths[m][k];
              if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
              if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
              eq = eq && a == b;
            }
            if (eq) {
              month = static_cast<int>(m) + 1;
              value.remove_prefix(3);
              bad = false;
              break;
            }
          }
        }
        break;
      }
      case Elem::ZeroDay:
      case Elem::UnderDay:
      case Elem::Day: {
        // _2 accepts one space of padding, so " 6" and "6" both read 6. "06" also reads 6 because
        // getnum is not fixed here.
        if (c.elem == Elem::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto n = getnum(value, c.elem == Elem::ZeroDay);
        if (!n) bad = true;
        else day = *n;  // checked against the month below
        break;
      }
      case Elem::Hour: {
        // The hour is not fixed, so "7" and "07" both read 7.
        auto n = getnum(value, false);
        if (!n) bad = true;
        else if (*n > 23) range = "hour";
        else hour = *n;
        break;
      }
      case Elem::ZeroMinute: {
        auto n = getnum(value, true);
        if (!n) bad = true;
        else if (*n > 59) range = "minute";
        else minute = *n;
        break;
      }
      case Elem::ZeroSecond: {
        auto n = getnum(value, true);
        if (!n) {
          bad = true;
          break;
        }
        if (*n > 59) {
          range = "second";
          break;
        }
        second = *n;
        // A fraction in the text that the layout does not spell out.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
          // When the layout's next element is a fraction, the digits are left for that element to
          // read.
          Elem next = nextChunk(layout).elem;
          if (next == Elem::Frac0 || next == Elem::Frac9) break;
          size_t n2 = 2;
          while (isDigit(value, n2)) ++n2;
          // The check above ensures a point and at least one digit, so fracNanos has a value here.
          // Digits beyond the ninth are consumed but ignored.
          nsec = *fracNanos(value, n2);
          value.remove_prefix(n2);
        }
        break;
      }
      case Elem::Frac0: {
        // The element takes the point plus exactly c.digits digits, so ".000" against ".123" gives
        // 123000000. Any further digit is left over and fails later.
        size_t n = 1 + static_cast<size_t>(c.digits);
        auto ns = value.size() >= n ? fracNanos(value, n) : std::nullopt;
        if (!ns) bad = true;
        else {
          nsec = *ns;
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::Frac9: {
        // A missing fraction is allowed and leaves nsec at 0.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigit(value, 1)) break;  // omitted
        size_t n = 2;
        while (isDigit(value, n)) ++n;
        nsec = *fracNanos(value, n);
        value.remove_prefix(n);
        break;
      }
      case Elem::ZoneZ:
      case Elem::Zone: {
        // Only Z07:00 accepts "Z" for UTC; otherwise both forms need a sign, two digits, a colon
        // and two digits.
        if (c.elem == Elem::ZoneZ && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        if (value.size() < 6 || value[3] != ':' || (value[0] != '+' && value[0] != '-')) {
          bad = true;
          break;
        }
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        auto h = getnum(hh, true);
        auto m = getnum(mm, true);
        if (!h || !m) {
          bad = true;
          break;
        }
        // Offsets up to 24 hours and 60 minutes are accepted. For example, +05:30 gives 19800
        // seconds and -05:30 gives -19800.
        if (*h > 24) {
          range = "time zone offset hour";
          break;
        }
        if (*m > 60) {
          range = "time zone offset minute";
          break;
        }
        offset = (*h * 60 + *m) * 60 * (value[0] == '-' ? -1 : 1);
        haveOffset = true;
        value.remove_prefix(6);
        break;
      }
      case Elem::None:
        break;
    }
    // Range errors take precedence; they quote the value and name the field, not the layout.
    if (range) return base::Fail(outOfRange(fullValue, range));
    if (bad) return base::Fail(cannotParse(fullValue, fullLayout, before, c.text));
  }
  // Text left over after the whole layout is an error, so the layout must cover the entire value.
  if (!value.empty()) {
    return base::Fail(base::Errorf("parsing time {}: extra text: {}", base::Quote(fullValue), base::Quote(value)));
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // The day is checked only now, once the month and year are known: "2023-02-29" fails, while
  // "2024-02-29" passes.
  if (day < 1 || day > daysIn(month, year)) return base::Fail(outOfRange(fullValue, "day"));

  // These are the wall-clock seconds read as if they were UTC; the zone branches below turn them
  // into an instant.
  const int64_t wall = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (utc) return base::Time::Unix(wall, nsec, 0);
  // A written offset is subtracted to reach UTC and kept on the result, so 12:00 at +02:00 is the
  // instant 10:00 UTC.
  if (haveOffset) return base::Time::Unix(wall - offset, nsec, offset);
  // Local time: take the offset in force at the wall time read as UTC, then check it against
  // the offset at the instant that gives, which differs only next to a zone transition.
  int32_t off = base::Time::Unix(wall, 0).Local().Offset();
  int32_t off2 = base::Time::Unix(wall - off, 0).Local().Offset();
  if (off2 != off) off = off2;
  // In a fixed zone such as the tests' +3, both probes give 10800, so 07:08:09 local becomes
  // 04:08:09 UTC.
  return base::Time::Unix(wall - off, nsec, off);
}

std::string FormatTime(std::string_view layout, const base::Time& t) {
  // The stored offset is added so that the fields show the time in its own zone, not in UTC or the
  // process's zone.
  const Civil c = civilFromUnix(t.UnixSeconds() + t.Offset());
  std::string out;
  for (;;) {
    Chunk ch = nextChunk(layout);
    out.append(ch.prefix);
    if (ch.elem == Elem::None) break;
    layout = ch.rest;
    switch (ch.elem) {
      case Elem::Year: out += fmt::format("{:04d}", c.year); break;
      case Elem::ZeroMonth: out += fmt::format("{:02d}", c.month); break;
      case Elem::Month: out += kMonths[static_cast<size_t>(c.month - 1)]; break;
      case Elem::ZeroDay: out += fmt::format("{:02d}", c.day); break;
      // _2 pads with a space, so day 6 is written as " 6".
      case Elem::UnderDay: out += fmt::format("{:2d}", c.day); break;
      case Elem::Day: out += fmt::format("{}", c.day); break;
      case Elem::Hour: out += fmt::format("{:02d}", c.hour); break;
      case Elem::ZeroMinute: out += fmt::format("{:02d}", c.minute); break;
      case Elem::ZeroSecond: out += fmt::format("{:02d}", c.second); break;
      case Elem::Frac0:
      case Elem::Frac9: {
        // The nanoseconds are written as nine digits and cut to the layout's count, so 500000000
        // with ".000" gives "500". Frac9 then drops trailing zeros to leave "5", and writes
        // nothing at all if no digits remain.
        std::string digits = fmt::format("{:09d}", t.Nanoseconds()).substr(0, static_cast<size_t>(ch.digits));
        if (ch.elem == Elem::Frac9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        // The separator written is the one the layout used, '.' or ','.
        out += ch.text[0];
        out += digits;
        break;
      }
      case Elem::ZoneZ:
      case Elem::Zone: {
        int32_t off = t.Offset();
        // Only ZoneZ writes Z for a zero offset; -07:00 writes +00:00 instead.
        if (off == 0 && ch.elem == Elem::ZoneZ) {
          out += 'Z';
          break;
        }
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        // The offset's absolute value is split into hours and remaining minutes, so -19800 gives
        // -05:30.
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
        break;
      }
      case Elem::None:
        break;
    }
  }
  return out;
}

}  // namespace quorix::problemreport
