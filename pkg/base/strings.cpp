/*
 * Go-style text helpers and strict decimal parsing. Splitting cuts at each separator and explodes
 * into UTF-8 sequences when the separator is empty. Trimming returns views into the input, and
 * case mapping and EqualFold change only ASCII letters. ParseInt and ParseUint share BitsOk and
 * ParseDigits, which tell syntax errors from range errors, and NumError turns either into a
 * Go-formatted message.
 */
#include "pkg/base/strings.h"

#include <charconv>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace quorix::base {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits into UTF-8 sequences, at most n pieces (n < 0: all).
std::vector<std::string> Explode(std::string_view s, int n) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // With one piece left to fill, the rest goes in whole: "abc" with n = 2 gives "a", "bc".
    if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) {
      out.emplace_back(s);
      break;
    }
    // An invalid byte is taken as a one-byte sequence, so it becomes its own piece.
    const size_t size = DecodeRune(s).size;
    out.emplace_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

Error NumError(std::string_view fn, std::string_view s, std::string_view why) {
  return NewError(std::string(fn) + ": parsing " + Quote(s) + ": " + std::string(why));
}

// Turns a bit size of 0 into 64 and tells whether the size is one of 8, 16, 32 and 64.
bool BitsOk(int& bits) {
  // bits is changed in place so the caller goes on with 64; an invalid size is left as given, for
  // the error text.
  if (bits == 0) {
    bits = 64;
  }
  return bits == 8 || bits == 16 || bits == 32 || bits == 64;
}

enum class ParseStatus { kOk, kSyntax, kRange };

// Parses the unsigned decimal digits of s (no sign) into v, bounded by max.
ParseStatus ParseDigits(std::string_view s, uint64_t max, uint64_t& v) {
  // Only a leading digit gets through, so empty text, blanks and any leftover sign ("+5" for
  // ParseUint, "-5" after ParseInt strips "+" from "+-5") are syntax errors.
  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return ParseStatus::kSyntax;
  }
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  if (ec == std::errc::result_out_of_range) {
    return ParseStatus::kRange;  // as digits are read left to right, overflow comes first
  }
  // Trailing text stops from_chars early: "5x", "1.5" and "0x10" stop short of end and are syntax
  // errors.
  if (ec != std::errc() || ptr != end) {
    return ParseStatus::kSyntax;
  }
  if (v > max) {
    return ParseStatus::kRange;
  }
  return ParseStatus::kOk;
}

}  // namespace

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) {
    return {};
  }
  if (sep.empty()) {
    return Explode(s, n);
  }
  std::vector<std::string> out;
  // Cuts stop once n - 1 pieces are out; the rest is appended below as the last piece.
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      break;
    }
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The remainder is appended even when empty, so "" gives one empty piece and a trailing
  // separator gives an empty last one.
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.append(sep);
    }
    out += items[i];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsAsciiSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) {
    s.remove_prefix(prefix.size());
  }
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) {
    s.remove_suffix(suffix.size());
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = LowerAscii(c);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = UpperAscii(c);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  constexpr std::string_view kFn = "strconv.ParseUint";
  if (!BitsOk(bits)) {
    return Fail(NumError(kFn, s, "invalid bit size " + std::to_string(bits)));
  }
  // 1 << 64 is undefined, so 64 bits takes UINT64_MAX; 16 bits gives (1 << 16) - 1 = 65535.
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  switch (ParseDigits(s, max, v)) {
    case ParseStatus::kOk:
      return v;
    case ParseStatus::kRange:
      return Fail(NumError(kFn, s, "value out of range"));
    case ParseStatus::kSyntax:
      break;
  }
  return Fail(NumError(kFn, s, "invalid syntax"));
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  constexpr std::string_view kFn = "strconv.ParseInt";
  if (!BitsOk(bits)) {
    return Fail(NumError(kFn, s, "invalid bit size " + std::to_string(bits)));
  }
  std::string_view digits = s;
  bool neg = false;
  // One sign at most; "+" alone leaves empty digits, which ParseDigits calls a syntax error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The magnitude may reach 1<<(bits-1) for a negative value, one less for a positive one.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  uint64_t v = 0;
  // For 8 bits the limit is 128: "-128" passes, while "128" is out of range against 127.
  switch (ParseDigits(digits, neg ? limit : limit - 1, v)) {
    case ParseStatus::kOk:
      // Negation is done in unsigned arithmetic: v = 1 << 63 gives ~v + 1 = 1 << 63, which
      // converts to INT64_MIN without signed overflow.
      return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    case ParseStatus::kRange:
      return Fail(NumError(kFn, s, "value out of range"));
    case ParseStatus::kSyntax:
      break;
  }
  return Fail(NumError(kFn, s, "invalid syntax"));
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings match; the comparison is case-sensitive, so "tRUE" fails.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(NumError("strconv.ParseBool", s, "invalid syntax"));
}

}  // namespace quorix::base
