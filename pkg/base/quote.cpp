/*
 * Builds escaped forms of text: Go-style double-quoted text, terminal-safe text, XML, shell words
 * and bracketed lists. Quote and EscapeControls walk the input one decoded rune at a time. A
 * one-byte kRuneError stands for a byte that is not valid UTF-8. EscapeControls reuses Quote for
 * each control it finds and strips the quotes from the result.
 */
#include "pkg/base/quote.h"

#include <cstdint>

#include "pkg/base/utf8.h"

namespace quorix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of v, most significant first. For example, v=0x7f with 4
// digits takes shifts 12, 8, 4 and 0 and gives "007f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The first byte is read before remove_prefix moves s past the rune.
    const auto byte = static_cast<unsigned char>(s[0]);
    s.remove_prefix(d.size);
    // A U+FFFD that is really in the text takes three bytes in UTF-8, so only a lone invalid byte
    // reaches this branch.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, byte, 2);
      continue;
    }
    const char32_t r = d.rune;
    // Both characters are printable, so they must be escaped before the IsPrint test.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    const std::string_view one = s.substr(0, r.size);
    const bool invalid = r.rune == kRuneError && r.size == 1;
    // A stray byte counts by its own value, so the bytes 0x80 to 0x9F are treated as C1 controls
    // while bytes such as 0xff stay raw.
    const char32_t c = invalid ? static_cast<unsigned char>(s[0]) : r.rune;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // For example, Quote("\x1b") is "\"\\x1b\"". Appending from index 1 with size-2 characters
      // keeps just \x1b.
      const std::string quoted = Quote(one);
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.append(one);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

// Items are not quoted, so an empty item leaves nothing between its spaces: {"a", "b c", ""} gives
// "[a b c ]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // This closes the quote, writes an escaped quote and opens a new quote, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The input is escaped byte by byte. Bytes of multi-byte UTF-8 sequences are never ASCII, so
  // they pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quorix::base
