/*
 * Checks JSON syntax and splits a top-level object into members. scanner walks the text once,
 * checking strings, numbers, literals and nested containers without building values, and phrases
 * errors such as "invalid character 'x' after top-level value". ScanObject uses it to split an
 * object into members whose values are raw slices of the input, with keys decoded by DecodeString;
 * KindOf names the kind of a raw value. Nesting is tracked on an explicit stack capped at
 * kMaxDepth, so deep input fails with an error instead of deep recursion.
 */
#include "pkg/quorix/commandline/logtool/jsonline.h"

#include <algorithm>
#include <map>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace quorix::commandline::logtool::detail {

namespace {

// At most this many non-empty containers may be open at once; an empty {} or [] closes at once and
// is never counted.
constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers pass only hex digits; any other character gives a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A cursor over the text that reports syntax errors.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[pos_])) ++pos_;
  }
  std::string_view slice(size_t from) const { return s_.substr(from, pos_ - from); }

  base::Error unexpectedEnd() const { return base::NewError("unexpected end of JSON input"); }
  // At the end of input every syntax error reads "unexpected end of JSON input", so truncated text
  // always reports that.
  base::Error invalid(std::string_view context) const {
    if (atEnd()) return unexpectedEnd();
    return base::NewError("invalid character " + quoteChar(s_[pos_]) + " " + std::string(context));
  }

  // A string literal; pos_ at its opening quote.
  base::Error string() {
    ++pos_;
    while (!atEnd()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return invalid("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      const char e = s_[pos_];
      if (e == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i) {
          if (atEnd() || !isHex(s_[pos_])) return invalid("in \\u hexadecimal character escape");
          ++pos_;
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return invalid("in string escape code");
      ++pos_;
    }
    return unexpectedEnd();
  }

  // Expects pos_ at '-' or a digit. A leading zero takes just the zero: in "012" the number ends
  // after 0 and the '1' then fails in the caller.
  base::Error number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (atEnd() || !isDigit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (atEnd() || !isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      digits();
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // The exponent sign is optional, but at least one digit must follow.
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd() || !isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      digits();
    }
    return {};
  }

  // "tru" fails as an unexpected end; "trux" fails as invalid character 'x' in literal true
  // (expecting 'e').
  base::Error literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return unexpectedEnd();
      if (s_[pos_] != word[i]) {
        return invalid("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
      }
    }
    return {};
  }

  // One complete value of any kind, nested values included.
  base::Error value() {
    // Each entry is an open bracket: it says which closer is expected and whether a key follows a
    // comma.
    std::vector<char> open;  // the containers around the current position
    for (;;) {
      // A value starts here.
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      bool done = false;  // a complete value has been read
      switch (peek()) {
        case '{':
        case '[': {
          const char c = peek();
          ++pos_;
          skipSpace();
          // An empty container is a complete value at once and is not pushed.
          if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
            ++pos_;
            done = true;
            break;
          }
          if (open.size() + 1 > kMaxDepth) return base::NewError("exceeded max depth");
          open.push_back(c);
          if (c == '{') {
            // The first member's key and colon are read here, so the next pass of the loop reads
            // that member's value.
            if (base::Error e = key()) return e;
          }
          break;
        }
        case '"':
          if (base::Error e = string()) return e;
          done = true;
          break;
        case 't':
          if (base::Error e = literal("true")) return e;
          done = true;
          break;
        case 'f':
          if (base::Error e = literal("false")) return e;
          done = true;
          break;
        case 'n':
          if (base::Error e = literal("null")) return e;
          done = true;
          break;
        default:
          if (peek() != '-' && !isDigit(peek())) return invalid("looking for beginning of value");
          if (base::Error e = number()) return e;
          done = true;
      }
      // After a complete value: close the containers it completes, or go on to the next element.
      while (done) {
        // With no container open, the value just finished is the top-level one; pos_ stays right
        // after it for the caller.
        if (open.empty()) return {};
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        const char c = peek();
        const bool object = open.back() == '{';
        // A trailing comma, as in "[1,]", loops back and fails with "looking for beginning of
        // value" at the ']'.
        if (c == ',') {
          ++pos_;
          if (object) {
            skipSpace();
            if (base::Error e = key()) return e;
          }
          done = false;
        } else if (c == (object ? '}' : ']')) {
          ++pos_;
          // Closing a container completes a value in its parent, so the loop goes on to close or
          // continue the outer one.
          open.pop_back();
        } else {
          return invalid(object ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

  // An object key and its colon; pos_ at the key's opening quote. raw, when given, gets the key's
  // string literal.
  base::Error key(std::string_view* raw = nullptr) {
    if (atEnd() || peek() != '"') return invalid("looking for beginning of object key string");
    const size_t start = pos_;
    if (base::Error e = string()) return e;
    // The slice includes both quotes, as DecodeString expects.
    if (raw != nullptr) *raw = slice(start);
    skipSpace();
    if (atEnd() || peek() != ':') return invalid("after object key");
    ++pos_;
    return {};
  }

 private:
  void digits() {
    while (!atEnd() && isDigit(s_[pos_])) ++pos_;
  }
  // The character goes between single quotes, escaped the way base::Quote escapes it with its
  // outer double quotes removed; single and double quotes are written as they are.
  static std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    const std::string q = base::Quote(std::string_view(&c, 1));
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Expects a value already checked by the scanner: the first byte decides, and anything not matched
// is a number.
std::string_view KindOf(std::string_view raw) {
  if (raw.empty()) return "null";
  switch (raw[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

base::Result<std::vector<Member>> ScanObject(std::string_view text) {
  scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return base::Fail(sc.unexpectedEnd());
  auto trailing = [&]() -> base::Error {
    sc.skipSpace();
    return sc.atEnd() ? base::Error() : sc.invalid("after top-level value");
  };
  // A non-object is scanned in full first, so a syntax error wins over the type error; "[1]" gives
  // "cannot unmarshal array".
  if (sc.peek() != '{') {
    const size_t start = sc.pos();
    if (base::Error e = sc.value()) return base::Fail(e);
    const std::string_view raw = sc.slice(start);
    if (base::Error e = trailing()) return base::Fail(e);
    return base::Fail(base::NewError("json: cannot unmarshal " + std::string(KindOf(raw)) +
                                     " into value of type map[string]json.RawMessage"));
  }
  std::vector<Member> members;
  // A repeated key keeps its first place but takes the last value: {"a":1,"b":2,"a":3} gives a=3
  // then b=2.
  std::map<std::string, size_t, std::less<>> index;  // key -> place in members
  sc.skip();
  sc.skipSpace();
  // Input ending right after '{' still enters the loop, where key reports the unexpected end.
  bool more = sc.atEnd() || sc.peek() != '}';
  if (!more) sc.skip();
  while (more) {
    std::string_view rawKey;
    if (base::Error e = sc.key(&rawKey)) return base::Fail(e);
    sc.skipSpace();
    const size_t start = sc.pos();
    if (base::Error e = sc.value()) return base::Fail(e);
    const std::string_view raw = sc.slice(start);
    std::string key = DecodeString(rawKey);
    if (auto it = index.find(key); it != index.end()) {
      members[it->second].raw = raw;
    } else {
      index.emplace(key, members.size());
      members.push_back(Member{std::move(key), raw});
    }
    sc.skipSpace();
    if (sc.atEnd()) return base::Fail(sc.unexpectedEnd());
    if (sc.peek() == ',') {
      sc.skip();
      sc.skipSpace();
    } else if (sc.peek() == '}') {
      sc.skip();
      more = false;
    } else {
      return base::Fail(sc.invalid("after object key:value pair"));
    }
  }
  // Only whitespace may follow the closing brace.
  if (base::Error e = trailing()) return base::Fail(e);
  return members;
}

// Expects a string literal already checked by the scanner. Invalid UTF-8 bytes each become U+FFFD,
// while valid sequences, a literal U+FFFD included, are copied as they are.
std::string DecodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::string_view s = raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0);
  auto hex4 = [&](size_t at) {
    char32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(hexValue(s[at + i]));
    return v;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '\\') {
      const base::DecodedRune r = base::DecodeRune(s.substr(i));
      if (r.rune == base::kRuneError && r.size == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate counts only with a low one right after it.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const char32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = base::kRuneError;
            }
          } else {
            r = base::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          // A low surrogate without a high one before it becomes U+FFFD.
          r = base::kRuneError;
        }
        base::AppendRune(out, r);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

}  // namespace quorix::commandline::logtool::detail
