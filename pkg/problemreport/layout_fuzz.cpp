// Fuzz target: reading a time with a date layout, as the exact-content policy of a problem-report
// request does with the layout the request names. The input is the layout, a line feed and the
// text to read. Reading either gives a time, which the layout then writes, or fails with one of
// the errors that name the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/quote.h"
#include "pkg/problemreport/layout.h"

namespace pr = quorix::problemreport;
using quorix::base::Panic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zone = [] {
    // Layouts without a zone read local time; one with daylight saving time reaches its
    // transitions.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    return true;
  }();
  (void)zone;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view layout = input.substr(0, nl);
  const std::string_view value = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  const auto t = pr::ParseTime(layout, value);
  if (!t) {
    if (!t.error().text().starts_with("parsing time " + quorix::base::Quote(value))) {
      Panic("reading failed with an error that does not name the text: " + t.error().text());
    }
    return 0;
  }
  if (t->Offset() < -24 * 3600 - 60 * 60 || t->Offset() > 24 * 3600 + 60 * 60) {
    Panic("offset out of range: " + std::to_string(t->Offset()));
  }
  (void)pr::FormatTime(layout, *t);
  return 0;
}
