/*
 * Walks the string one decoded rune at a time and stops at the first rune that is a C0 or C1
 * control code or DEL.
 */
#include "pkg/quorix/proto/names.h"

#include "pkg/base/utf8.h"

namespace quorix::proto {

bool HasControlCharacter(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

}  // namespace quorix::proto
