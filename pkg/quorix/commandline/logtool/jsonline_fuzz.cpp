// Fuzz target: the log viewer's reading of a log line as a JSON object. Whatever the line, the
// scanner must not crash, and an object it accepts must be one that a full JSON parser accepts
// too (when the line is valid UTF-8), with every member's value being exactly one valid JSON value
// and string values decoding without failure. The transformation of the line must not crash
// either, with every flag combination.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/utf8.h"
#include "pkg/quorix/commandline/logtool/jsonline.h"
#include "pkg/quorix/commandline/logtool/view.h"

namespace {

namespace lt = quorix::commandline::logtool;
using quorix::base::Panic;

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const quorix::base::DecodedRune r = quorix::base::DecodeRune(s);
    if (r.rune == quorix::base::kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto members = lt::detail::ScanObject(line);
  // nlohmann refuses what the log viewer takes as it is: bytes that are not UTF-8, escaped lone
  // surrogates, numbers beyond the range of a double. It also reads a NUL byte as the end of the
  // input, so it takes "{}\0junk" that the viewer rightly refuses.
  bool comparable = ValidUTF8(line) && line.find("\\ud") == std::string_view::npos &&
                    line.find("\\uD") == std::string_view::npos && line.find('\0') == std::string_view::npos;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    parsed = nlohmann::json(nlohmann::json::value_t::discarded);
    if (std::string_view(e.what()).find("number overflow") != std::string_view::npos) comparable = false;
  }
  const bool utf8 = comparable;
  if (members) {
    if (utf8 && (parsed.is_discarded() || !parsed.is_object())) Panic("accepted a line that is no JSON object");
    for (const auto& m : *members) {
      if (m.raw.empty() || m.raw.front() == ' ' || m.raw.back() == ' ') Panic("a value with white space around it");
      const std::string wrapped = "{\"v\":" + std::string(m.raw) + "}";
      auto one = lt::detail::ScanObject(wrapped);
      if (!one || one->size() != 1 || one->front().raw != m.raw) Panic("a member's value is not one JSON value");
      if (lt::detail::KindOf(m.raw) == "string") (void)lt::detail::DecodeString(m.raw);
    }
  } else if (utf8 && !parsed.is_discarded() && parsed.is_object()) {
    // nlohmann nests without limit; the scanner refuses more than 10000 levels.
    if (members.error().text() != "exceeded max depth") Panic("refused a JSON object: " + members.error().text());
  }
  for (int f = 0; f < 8; ++f) {
    lt::viewFlags flags;
    flags.debug = (f & 1) != 0;
    flags.allFields = (f & 2) != 0;
    flags.utc = (f & 4) != 0;
    lt::transformer t(flags, f % 2 == 0);
    (void)t.process(line);
  }
  return 0;
}
