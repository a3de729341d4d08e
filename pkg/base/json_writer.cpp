/*
 * Turns values into JSON text under the escaping and number rules of json_writer.h. The free
 * helpers render single strings and numbers. Writer drives them and keeps a stack of Levels, one
 * for each open object or array. Every value passes through BeforeValue, which enforces
 * key-then-value order and writes commas and indentation. Every finished token passes through
 * Done, which hands output to the sink once it reaches the chunk size. Raw writes already rendered
 * text again, spacing it for indentation and applying the same string escapes.
 */
#include "pkg/base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/utf8.h"

namespace quorix::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes that AppendString looks at: control characters, '"', '\\', '<', '>', '&' and every
// byte of a multi-byte sequence. All others are copied as they are.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) {
    // All bytes from 0x80 up are flagged so that AppendString decodes each multi-byte sequence and
    // can check its validity and look for U+2028, U+2029 and C1 controls.
    t[b] = b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80;
  }
  return t;
}();

// kSpecial and DEL.
constexpr auto kSpecialWithDel = [] {
  // Only DEL is added here. U+0080 to U+009F are two-byte sequences that kSpecial already flags,
  // and AppendString tests their code points itself.
  std::array<bool, 256> t = kSpecial;
  t[0x7F] = true;
  return t;
}();

void AppendHexEscape(std::string& out, char32_t r) {
  out += "\\u00";
  out.push_back(kHex[(r >> 4) & 0xF]);
  out.push_back(kHex[r & 0xF]);
}

// With all_controls, DEL and U+0080 to U+009F are escaped too.
void AppendString(std::string& out, std::string_view s, bool all_controls) {
  const std::array<bool, 256>& special = all_controls ? kSpecialWithDel : kSpecial;
  out.push_back('"');
  // Bytes that need no escape, whole valid multi-byte sequences included, are not copied one at a
  // time. They stay in the run from start to i, which is appended in one piece before the next
  // escape or at the end.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && !special[static_cast<unsigned char>(s[i])]) {
      ++i;
    }
    if (i == n) {
      break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          AppendHexEscape(out, b);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    if (all_controls && d.rune >= 0x80 && d.rune <= 0x9F) {
      out.append(s.substr(start, i - start));
      AppendHexEscape(out, d.rune);
      i += d.size;
      start = i;
      continue;
    }
    // A valid sequence that needs no escape is left in the pending run.
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  // Zero is excluded so that 0 and -0 come out in fixed form as "0" and "-0". Without a precision,
  // to_chars gives the shortest text that reads back as the same double in either format.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto res = std::to_chars(buf, buf + sizeof(buf), v,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // An exponent of one digit keeps one digit: e-07 becomes e-7.
    const size_t n = text.size();
    // Only exponents -07 to -09 can carry a leading zero here: positive exponents start at 21, and
    // e-324 has three digits. Example: 1e-7 renders as "1e-07" with n = 5, so "1e-" is kept and
    // "7" appended.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

}  // namespace

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s, false);
  return out;
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth, '\t');
}

// Key already writes the comma and line break for its member, so a value inside an object writes
// nothing here. Only array elements get them, indented by the number of open levels.
void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (top_written_) {
      Panic("json.Writer: a second top-level value");
    }
    top_written_ = true;
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.after_key) {
      Panic("json.Writer: a value in an object without a key");
    }
    top.after_key = false;
    return;
  }
  if (top.has_members) {
    out_.push_back(',');
  }
  if (indent_) {
    NewLine(stack_.size());
  }
  top.has_members = true;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Level{.object = true});
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Level{.object = false});
  return *this;
}

// The line break before the closing bracket is indented at the outer level and written only if the
// container had members, so empty ones stay {} and [].
Writer& Writer::End(bool object) {
  if (stack_.empty() || stack_.back().object != object) {
    Panic(object ? "json.Writer: EndObject outside an object" : "json.Writer: EndArray outside an array");
  }
  const Level top = stack_.back();
  if (top.after_key) {
    Panic("json.Writer: EndObject after a key without its value");
  }
  stack_.pop_back();
  if (indent_ && top.has_members) {
    NewLine(stack_.size());
  }
  out_.push_back(object ? '}' : ']');
  return Done();
}

Writer& Writer::EndObject() { return End(true); }

Writer& Writer::EndArray() { return End(false); }

// Setting after_key makes the next call have to be a value; a second Key or an EndObject then
// panics.
Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object) {
    Panic("json.Writer: a key outside an object");
  }
  Level& top = stack_.back();
  if (top.after_key) {
    Panic("json.Writer: a key after a key");
  }
  if (top.has_members) {
    out_.push_back(',');
  }
  if (indent_) {
    NewLine(stack_.size());
  }
  top.has_members = true;
  top.after_key = true;
  AppendString(out_, key, all_controls_);
  out_.push_back(':');
  if (indent_) {
    out_.push_back(' ');
  }
  return Done();
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, all_controls_);
  return Done();
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
  return Done();
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
  return Done();
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return Done();
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return Done();
}

Writer& Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
  return Done();
}

Writer& Writer::Value(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      return Null();
    case Type::boolean:
      return Bool(v.get<bool>());
    case Type::number_integer:
      return Int(v.get<int64_t>());
    case Type::number_unsigned:
      return Uint(v.get<uint64_t>());
    case Type::number_float:
      return Double(v.get<double>());
    case Type::string:
      return String(v.get_ref<const std::string&>());
    case Type::array:
      BeginArray();
      for (const auto& item : v) {
        Value(item);
      }
      return EndArray();
    case Type::object:
      // The object's map keeps its keys in byte order.
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case Type::binary:
    case Type::discarded:
      break;
  }
  // Binary and discarded values fall out of the switch to here.
  Panic("json.Writer: a value that JSON text cannot hold");
}

Writer& Writer::Raw(std::string_view text) {
  BeforeValue();
  // depth is the level of the enclosing container. The raw value's own members go one level deeper
  // once need_indent is resolved.
  size_t depth = stack_.size();
  bool need_indent = false;  // after an opening bracket whose first item is still to come
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out_.push_back(c);
        out_.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') {
        in_string = false;
      } else if (c == '<' || c == '>' || c == '&') {
        out_ += "\\u00";
        out_.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out_.push_back(kHex[c & 0xF]);
        ++i;
        continue;
      } else if (all_controls_ && c == '\x7f') {
        AppendHexEscape(out_, 0x7F);
        ++i;
        continue;
      } else if (all_controls_ && c == '\xc2' && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        AppendHexEscape(out_, static_cast<unsigned char>(text[i + 1]));  // U+0080 to U+009F
        i += 2;
        continue;
      } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        out_ += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
      out_.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // White space is dropped only outside strings; inside them the branch above copies it.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (!indent_) {
      in_string = c == '"';
      out_.push_back(c);
      continue;
    }
    // The line break after an opening bracket waits for the next token, so a bracket closed at
    // once stays compact. Example: Raw of {"a":1} under a key at depth 1 gives {, a newline and
    // two tabs, "a": 1, a newline and one tab, then }.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      NewLine(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out_.push_back(c);
        break;
      case '{':
      case '[':
        out_.push_back(c);
        need_indent = true;
        break;
      case ',':
        out_.push_back(c);
        NewLine(depth);
        break;
      case ':':
        out_ += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays compact
        } else {
          // The guard keeps depth from wrapping below zero on unbalanced text.
          if (depth > 0) {
            --depth;
          }
          NewLine(depth);
        }
        out_.push_back(c);
        break;
      default:
        out_.push_back(c);
    }
  }
  return Done();
}

// Only stores the sink; output already in out_ reaches it at the next Done or Flush.
void Writer::SetSink(std::function<void(std::string_view)> sink, size_t chunk) {
  sink_ = std::move(sink);
  chunk_ = chunk;
}

void Writer::Flush() {
  if (sink_ && !out_.empty()) {
    sink_(out_);
    out_.clear();
  }
}

// Unflushed output is dropped, not handed to the sink; indent_, the control-escaping option and
// the sink are kept.
void Writer::Reset() {
  stack_.clear();
  out_.clear();
  top_written_ = false;
}

std::string Writer::Take() {
  if (!stack_.empty()) {
    Panic("json.Writer: Take with an unfinished object or array");
  }
  // out_ is cleared after the move because a moved-from string's value is unspecified. No check is
  // made that a value was written; with none, an empty string is returned.
  std::string out = std::move(out_);
  out_.clear();
  top_written_ = false;
  return out;
}

}  // namespace quorix::base::json
