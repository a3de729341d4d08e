/*
 * Encodes bytes as padded standard base64 and decodes it back. The decoder reads one quantum of
 * four symbols at a time, skips line breaks anywhere, and accepts "=" only in the last one or two
 * places of the final quantum. Any other problem returns an error that gives the input byte
 * offset.
 */
#include "pkg/base/base64.h"

#include <array>
#include <cstdint>

namespace quorix::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside the alphabet in the decode table; the values 0 to 63 can never equal it.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) {
    v = kInvalid;
  }
  for (uint8_t i = 0; i < 64; ++i) {
    // Each alphabet character maps back to its position, for example 'A' to 0 and '/' to 63.
    m[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return m;
}

constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error Corrupt(size_t at) { return NewError("illegal base64 data at input byte " + std::to_string(at)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four output characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4
  // = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, which are written out as four 6-bit symbols from the high end
    // down.
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(kAlphabet[v >> 6 & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) {
      v |= byte(i + 1) << 8;
    }
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    // For one leftover byte only two symbols are meaningful, so "f" becomes "Zg==". For two bytes
    // the third symbol is kept, so "fo" becomes "Zm8=".
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  // This reserve is only an estimate; padding and line breaks make the real output shorter.
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    // One quantum: four symbols, the last one or two of which may be padding.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          // Input that ends right after a whole quantum, or after trailing line breaks, is
          // complete.
          return out;  // only line breaks were left
        }
        // A partial quantum is reported at its first symbol: "Zm9" fails at byte 0 and "Zm9vY" at
        // byte 4.
        return Fail(Corrupt(si - j));
      }
      const char in = src[si++];
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Undoes the loop's increment, so a line break does not use up a place in the quantum.
        --j;
        continue;
      }
      if (in != '=') {
        return Fail(Corrupt(si - 1));
      }
      // Padding: it may only stand in the last two places of the quantum.
      if (j < 2) {
        // "=" in the first or second place is wrong: "Z===" fails at byte 1 and "====" at byte 0.
        return Fail(Corrupt(si - 1));
      }
      if (j == 2) {
        // A second "=" must follow.
        while (si < src.size() && IsNewline(src[si])) {
          ++si;
        }
        if (si == src.size()) {
          // "Zg=" has no second "=", so the error points just past the end (byte 3).
          return Fail(Corrupt(src.size()));
        }
        if (src[si] != '=') {
          // For "Zg=x" si is 3 here, so the error names byte 2, the first "=".
          return Fail(Corrupt(si - 1));
        }
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) {
        ++si;
      }
      if (si < src.size()) {
        // Anything but line breaks after the padding fails, such as "Zg==Zg==" at byte 4.
        return Fail(Corrupt(si));  // text after the padding
      }
      // The number of real symbols sets how many bytes come out: 2 symbols give one byte and 3
      // give two.
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                         uint32_t{dbuf[2]} << 6 | uint32_t{dbuf[3]};
    // The first byte is written for every quantum, because padding always leaves at least two real
    // symbols.
    out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) {
      out.push_back(static_cast<char>(val >> 8));
    }
    if (dlen == 4) {
      out.push_back(static_cast<char>(val));
    }
    if (end) {
      break;
    }
  }
  return out;
}

}  // namespace quorix::base
