// Date layouts: how a timestamp in a log line is written, and reading timestamps with them.
//
// Notation. A layout is written as the reference time Mon Jan 2 15:04:05 2006 at offset -07:00
// would print in it. These elements are recognised (longest first, left to right); every other
// byte of the layout stands for itself:
//
//   2006   four-digit year              Jan    three-letter English month (any letter case)
//   01     two-digit month              02     two-digit day of the month
//   _2     day padded with a blank      2      day with one or two digits
//   15     hour of a 24-hour clock      04     two-digit minute
//   05     two-digit second
//   .000   fraction of seconds with exactly that many digits (1 to 9 zeros)
//   .999   optional fraction of seconds, trailing zeros dropped (1 to 9 nines)
//   Z07:00 "Z" for UTC, otherwise a signed hours:minutes offset
//   -07:00 a signed hours:minutes offset
//
// A fraction may also follow the seconds when the layout has none. A layout without a zone
// element reads times in the local zone of the process; a layout without a year gives year 0,
// without a month January, without a day the 1st. A comma may stand for the decimal point.
//
// The four layouts of the system's log files:
//   system log      "Jan _2 15:04:05"                      (Jan  2 15:04:05)
//   storage logs    "2006-01-02 15:04:05"
//   daemon log      "2006-01-02T15:04:05.999999999Z07:00"  (RFC 3339, up to nine fraction digits)
//   tool log        "2006-01-02T15:04:05.999999Z07:00"     (RFC 3339, up to six fraction digits)
// The length of each layout text is the length of the longest text it prints.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quorix::problemreport {

// Reads value with layout. Failures read
//   parsing time "<value>" as "<layout>": cannot parse "<rest>" as "<element>"
//   parsing time "<value>": <field> out of range
//   parsing time "<value>": extra text: "<rest>"
base::Result<base::Time> ParseTime(std::string_view layout, std::string_view value);

// Writes t with layout (in t's own offset).
std::string FormatTime(std::string_view layout, const base::Time& t);

}  // namespace quorix::problemreport
