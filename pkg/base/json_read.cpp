#include "pkg/base/json_read.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <simdjson.h>

#include "pkg/base/strings.h"

namespace quorix::base::json {
namespace {

// Room after a text that simdjson reads past its end.
constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

std::string DepthError() { return "json: nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

std::string ValuesError() { return "json: more than " + std::to_string(kMaxValues) + " values"; }

// "[json.exception.parse_error.101] parse error at ...": what follows the tag.
std::string ErrorText(const json::exception& ex) {
  std::string text = ex.what();
  if (text.starts_with("[json.exception.")) {
    if (const size_t end = text.find("] "); end != std::string::npos) {
      text.erase(0, end + 2);
    }
  }
  return text;
}

// Builds the parsed value, refusing nesting deeper than kMaxDepth and more than kMaxValues
// values.
class Builder {
 public:
  explicit Builder(json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(json::number_integer_t v) { return Add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Add(v); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return Add(v); }
  bool string(json::string_t& v) { return Add(std::move(v)); }
  bool binary(json::binary_t& v) { return Add(json::binary(std::move(v))); }
  bool start_object(size_t /*size*/) { return Open(json::object()); }
  bool end_object() { return Close(); }
  bool start_array(size_t /*size*/) { return Open(json::array()); }
  bool end_array() { return Close(); }
  bool key(json::string_t& k) {
    if (!Count()) return false;
    member_ = &(*stack_.back())[k];  // a repeated key: the last one wins
    return true;
  }
  bool parse_error(size_t /*position*/, const std::string& /*last_token*/,
                   const json::exception& ex) {
    error_ = ErrorText(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  json* Place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }
  bool Count() {
    if (++values_ > kMaxValues) {
      error_ = ValuesError();
      return false;
    }
    return true;
  }
  template <class V>
  bool Add(V&& v) {
    if (!Count()) return false;
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(json v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = DepthError();
      return false;
    }
    if (!Count()) return false;
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;  // open objects and arrays; pointers stay valid while they are open
  json* member_ = nullptr;    // where the value of the last key goes
  size_t values_ = 0;
  std::string error_;
};

Result<json> ParseText(std::string_view text, bool strict) {
  json root;
  Builder builder(root);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, strict)) {
      return Fail(NewError(builder.error().empty() ? "invalid JSON" : builder.error()));
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  return root;
}

}  // namespace

// A growing array whose storage a Tape takes over; memory beyond what is written is never
// touched.
template <class T>
class TapeBuffer {
 public:
  void Reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  // Room for n more items at the end.
  T* Extend(size_t n) {
    if (size_ + n > capacity_) Grow(std::max(size_ + n, 2 * capacity_));
    T* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  T& operator[](size_t i) { return data_[i]; }
  size_t size() const { return size_; }
  std::unique_ptr<T[]> Take() { return std::move(data_); }

 private:
  void Grow(size_t capacity) {
    auto data = std::make_unique_for_overwrite<T[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(data);
    capacity_ = capacity;
  }
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Appends the values of a document in document order, as a tape (json_value.h).
class DocumentBuilder {
 public:
  // values: how many values to make room for; text_size: the size of the text they come from.
  explicit DocumentBuilder(size_t values = 0, size_t text_size = 0) {
    // Two words at most for each value, and the root's; a text takes at most 3 bytes more than
    // its quoted form.
    words_.Reserve(2 * values + 2);
    strings_.Reserve(text_size + 3 * values);
    Word('r');
  }

  void Null() { Add(Type('n')); }
  void Bool(bool v) { Add(Type(v ? 't' : 'f')); }
  void Int(int64_t v) { Number('l', v); }
  void Uint(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Int(static_cast<int64_t>(v));
    }
    Number('u', v);
  }
  void Double(double v) { Number('d', v); }
  void String(std::string_view s) { Add(Text(s)); }
  // A member's key; its value follows.
  void Key(std::string_view k) {
    ++open_.back().count;
    ++values_;
    Word(Text(k));
  }
  void BeginObject() { Open('{'); }
  void BeginArray() { Open('['); }
  void End() {
    const Level level = open_.back();
    open_.pop_back();
    const uint64_t type = words_[level.index] >> 56;
    const size_t close = words_.size();
    Word(Type(type == '{' ? '}' : ']') | level.index);
    words_[level.index] = Type(type) | uint64_t{std::min(level.count, detail::kCountMask)} << 32 | (close + 1);
  }
  size_t Depth() const { return open_.size(); }
  // The values added so far, keys included.
  size_t Values() const { return values_; }
  Document Take(std::string source = {}, bool parsed = false) {
    Word(Type('r'));
    words_[0] = Type('r') | words_.size();
    Document doc;
    doc.t_->size = words_.size();
    doc.t_->words = words_.Take();
    doc.t_->strings = strings_.Take();
    doc.t_->source = std::move(source);
    doc.t_->parsed = parsed;
    return doc;
  }
  // The Document of the fast parser's result, keeping the text it was parsed from.
  static Document Adopt(simdjson::dom::document& parsed, std::string source) {
    Document doc;
    doc.t_->size = static_cast<uint32_t>(parsed.tape[0]);
    doc.t_->words = std::move(parsed.tape);
    doc.t_->strings = std::move(parsed.string_buf);
    doc.t_->source = std::move(source);
    doc.t_->parsed = true;
    return doc;
  }

 private:
  struct Level {
    size_t index;    // of the opening word
    uint32_t count;  // members or elements so far
  };
  static constexpr uint64_t Type(uint64_t type) { return type << 56; }
  void Word(uint64_t w) { *words_.Extend(1) = w; }
  uint64_t Text(std::string_view s) {
    const size_t offset = strings_.size();
    const auto length = static_cast<uint32_t>(s.size());
    uint8_t* p = strings_.Extend(sizeof(length) + s.size() + 1);
    std::memcpy(p, &length, sizeof(length));
    std::memcpy(p + sizeof(length), s.data(), s.size());
    p[sizeof(length) + s.size()] = 0;
    return Type('"') | offset;
  }
  template <class N>
  void Number(char type, N v) {
    Add(Type(static_cast<uint8_t>(type)));
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    Word(bits);
  }
  // A value: an element of the open array, or the value of the last key.
  void Add(uint64_t w) {
    if (!open_.empty() && words_[open_.back().index] >> 56 == '[') {
      ++open_.back().count;
    }
    ++values_;
    Word(w);
  }
  void Open(char type) {
    Add(Type(static_cast<uint8_t>(type)));
    open_.push_back({words_.size() - 1, 0});
  }

  TapeBuffer<uint64_t> words_;
  TapeBuffer<uint8_t> strings_;
  std::vector<Level> open_;  // the open objects and arrays
  size_t values_ = 0;
};

namespace {

// Builds a Document from nlohmann's parser, refusing nesting deeper than kMaxDepth and more than
// kMaxValues values.
class DocumentSax {
 public:
  explicit DocumentSax(DocumentBuilder& b) : b_(b) {}

  bool null() { return Room() && (b_.Null(), true); }
  bool boolean(bool v) { return Room() && (b_.Bool(v), true); }
  bool number_integer(json::number_integer_t v) { return Room() && (b_.Int(v), true); }
  bool number_unsigned(json::number_unsigned_t v) { return Room() && (b_.Uint(v), true); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) {
    return Room() && (b_.Double(v), true);
  }
  bool string(json::string_t& v) { return Room() && (b_.String(v), true); }
  bool binary(json::binary_t& /*v*/) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(size_t /*size*/) {
    if (!Deeper() || !Room()) return false;
    b_.BeginObject();
    return true;
  }
  bool end_object() { return b_.End(), true; }
  bool start_array(size_t /*size*/) {
    if (!Deeper() || !Room()) return false;
    b_.BeginArray();
    return true;
  }
  bool end_array() { return b_.End(), true; }
  bool key(json::string_t& k) { return Room() && (b_.Key(k), true); }
  bool parse_error(size_t /*position*/, const std::string& /*last_token*/, const json::exception& ex) {
    error_ = ErrorText(ex);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool Deeper() {
    if (b_.Depth() >= kMaxDepth) {
      error_ = DepthError();
      return false;
    }
    return true;
  }
  // Whether one more value may be added.
  bool Room() {
    if (b_.Values() >= kMaxValues) {
      error_ = ValuesError();
      return false;
    }
    return true;
  }
  DocumentBuilder& b_;
  std::string error_;
};

void Copy(DocumentBuilder& b, const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      b.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        b.Key(it.key());
        Copy(b, it.value());
      }
      b.End();
      return;
    case json::value_t::array:
      b.BeginArray();
      for (const json& item : j) Copy(b, item);
      b.End();
      return;
    case json::value_t::string:
      return b.String(j.get_ref<const std::string&>());
    case json::value_t::number_integer:
      return b.Int(j.get<int64_t>());
    case json::value_t::number_unsigned:
      return b.Uint(j.get<uint64_t>());
    case json::value_t::number_float:
      return b.Double(j.get<double>());
    case json::value_t::boolean:
      return b.Bool(j.get<bool>());
    default:
      return b.Null();
  }
}

// An upper bound of the values of a JSON text, less one: every value but the first follows a
// comma, a colon or an opening bracket, and every key a comma or an opening bracket. Bytes inside
// strings are counted too.
size_t CountSeparators(std::string_view text) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
  while (n - i >= sizeof(Bytes)) {
    // 255 rounds at most, so that no byte of the sums overflows.
    const size_t rounds = std::min<size_t>((n - i) / sizeof(Bytes), 255);
    Bytes sums = {};
    for (size_t r = 0; r < rounds; ++r, i += sizeof(Bytes)) {
      Bytes b;
      std::memcpy(&b, p + i, sizeof(b));
      // '{' is 0x7b and '[' 0x5b.
      sums -= reinterpret_cast<Bytes>(((b | 0x20) == 0x7b) | (b == ',') | (b == ':'));
    }
    for (size_t k = 0; k < sizeof(Bytes); ++k) count += sums[k];
  }
  for (; i < n; ++i) {
    count += (p[i] | 0x20) == 0x7b || p[i] == ',' || p[i] == ':';
  }
  return count;
}

// Parses text (followed by at least kPadding bytes of its capacity) into a Document that keeps it.
Result<Document> ParseDocumentText(std::string text, bool strict) {
  if (text.capacity() < text.size() + kPadding) {
    text.reserve(text.size() + kPadding);
  }
  // A text of n bytes holds at most (n + 1) / 2 values (each value takes a byte, and each one
  // after the first comes with one more: a comma, a colon, a quote or a closing bracket); only
  // longer texts are counted.
  const size_t most = (text.size() + 1) / 2;
  const size_t values = most <= kMaxValues ? most : CountSeparators(text) + 1;
  // The fast parser takes what it can, as long as its memory (some words per value) stays within
  // that of the values allowed; whatever it refuses is left to nlohmann's parser, whose verdict
  // and texts count and which stops at the limits.
  if (values <= kMaxValues) {
    // With this limit the fast parser accepts no nesting deeper than kMaxDepth levels (it refuses
    // some of exactly kMaxDepth levels, which nlohmann's parser then reads).
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.allocate(text.size(), kMaxDepth) == simdjson::SUCCESS &&
        parser.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
      return DocumentBuilder::Adopt(parser.doc, std::move(text));
    }
  }
  DocumentBuilder b(std::min(values, kMaxValues), text.size());
  DocumentSax sax(b);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, strict)) {
      return Fail(NewError(sax.error().empty() ? "invalid JSON" : sax.error()));
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  return b.Take(std::move(text), true);
}

// text copied into a string with room for the padding.
std::string Padded(std::string_view text) {
  std::string s;
  s.reserve(text.size() + kPadding);
  s.assign(text);
  return s;
}

}  // namespace

Result<json> Parse(std::string_view text) { return ParseText(text, true); }

Result<json> ParseFirst(std::string_view text) { return ParseText(text, false); }

Result<Document> ParseDocument(std::string_view text) { return ParseDocumentText(Padded(text), true); }

Result<Document> ParseFirstDocument(std::string_view text) { return ParseDocumentText(Padded(text), false); }

Result<Document> ParseFirstDocumentInPlace(std::string text) { return ParseDocumentText(std::move(text), false); }

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at text[pos].
size_t StringEnd(std::string_view text, size_t pos) {
  for (size_t i = pos + 1;;) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (q == nullptr) {
      return text.size();
    }
    const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) {
      return quote + 1;
    }
    i = quote + 1;
  }
}

// The end of the number or literal at text[pos].
size_t ScalarEnd(std::string_view text, size_t pos) {
  switch (text[pos]) {
    case 't':
    case 'n':
      return std::min(pos + 4, text.size());
    case 'f':
      return std::min(pos + 5, text.size());
    default:
      break;
  }
  size_t i = pos;
  while (i < text.size() && (std::strchr("0123456789+-.eE", text[i]) != nullptr && text[i] != '\0')) ++i;
  return i;
}

// The end of the array or object whose opening bracket is at text[pos].
size_t ContainerEnd(std::string_view text, size_t pos) {
  size_t depth = 0;
  for (size_t i = pos; i < text.size();) {
    switch (text[i]) {
      case '"':
        i = StringEnd(text, i);
        continue;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) {
          return i + 1;
        }
        break;
      default:
        break;
    }
    ++i;
  }
  return text.size();
}

// The offset of each value in the tape's source text, by the index of its word.
const std::vector<uint32_t>& Starts(const detail::Tape& t) {
  std::call_once(t.indexed, [&t] {
    // The values stand in the text in document order, one token each (an opening bracket for
    // an array or object); between them only white space, commas, colons and closing brackets.
    const std::string_view text = t.source;
    std::vector<uint32_t>& starts = t.starts;
    starts.resize(t.size);
    size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark
    for (size_t i = 1; i + 1 < t.size; ++i) {
      const char type = static_cast<char>(t.words[i] >> 56);
      if (type == '}' || type == ']') {
        continue;
      }
      while (pos < text.size() && (IsSpace(text[pos]) || std::strchr(",:]}", text[pos]) != nullptr)) ++pos;
      starts[i] = static_cast<uint32_t>(pos);
      if (type == 'l' || type == 'u' || type == 'd') {
        ++i;  // the number's own word
      }
      if (pos >= text.size()) {
        continue;
      }
      switch (text[pos]) {
        case '[':
        case '{':
          ++pos;
          break;
        case '"':
          pos = StringEnd(text, pos);
          break;
        default:
          pos = ScalarEnd(text, pos);
      }
    }
  });
  return t.starts;
}

}  // namespace

Document::Document() : t_(std::make_unique<detail::Tape>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

std::optional<std::string_view> Value::source() const {
  if (t_ == nullptr || !t_->parsed) {
    return std::nullopt;
  }
  const std::string_view text = t_->source;
  const size_t start = Starts(*t_)[static_cast<size_t>(w_ - t_->words.get())];
  if (start >= text.size()) {
    return std::nullopt;
  }
  size_t end = 0;
  switch (kind()) {
    case Kind::kArray:
    case Kind::kObject:
      end = ContainerEnd(text, start);
      break;
    case Kind::kString:
      end = StringEnd(text, start);
      break;
    default:
      end = ScalarEnd(text, start);
  }
  return text.substr(start, end - start);
}

Document FromJSON(const json& j) {
  DocumentBuilder b;
  Copy(b, j);
  return b.Take();
}

json ToJSON(const Value& v) {
  switch (v.kind()) {
    case Kind::kObject: {
      json o = json::object();
      for (const Member m : v) o[std::string(m.key)] = ToJSON(m.value);  // the last of a repeated key
      return o;
    }
    case Kind::kArray: {
      json a = json::array();
      for (const Member m : v) a.push_back(ToJSON(m.value));
      return a;
    }
    case Kind::kString:
      return json(std::string(v.string()));
    case Kind::kInt:
      return v.int64() >= 0 ? json(static_cast<uint64_t>(v.int64())) : json(v.int64());
    case Kind::kUint:
      return json(v.uint64());
    case Kind::kDouble:
      return json(v.number());
    case Kind::kBool:
      return json(v.boolean());
    case Kind::kNull:
      break;
  }
  return json(nullptr);
}

std::string UnmarshalTypeError::text() const {
  if (field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into value of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into field " + record_ + "." + field_ +
         " of type " + type_;
}

std::string KindName(const Value& j) {
  switch (j.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "invalid value";
}

Error TypeError(const Value& j, std::string_view type) {
  return MakeError<UnmarshalTypeError>(KindName(j), std::string(type));
}

namespace detail {

std::string NumberText(const Value& j) {
  switch (j.kind()) {
    case Kind::kInt:
      return "number " + std::to_string(j.int64());
    case Kind::kUint:
      return "number " + std::to_string(j.uint64());
    default:
      return "number " + json(j.number()).dump();
  }
}

Error DecodeFloat(const Value& j, double& out, bool single) {
  if (!j.is_number()) {
    return TypeError(j, single ? "float32" : "float64");
  }
  const double v = j.number();
  if (single && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return MakeError<UnmarshalTypeError>(NumberText(j), "float32");
  }
  out = v;
  return {};
}

Error DecodeTime(const Value& j, Time& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_string()) {
    return TypeError(j, "Time");
  }
  auto t = Time::ParseRFC3339(j.string());
  if (!t) {
    return t.error();
  }
  out = *t;
  return {};
}

Error AllowanceSpent() {
  return NewError("json: decoded value takes more than " + std::to_string(kMaxDecodedBytes) + " bytes");
}

std::string Compact(const Value& j) {
  Writer w;
  // The open arrays and objects, without recursion.
  struct Level {
    MemberIterator next, end;
    bool object;
  };
  std::vector<Level> open;
  auto write = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kObject:
        w.BeginObject();
        open.push_back({v.begin(), v.end(), true});
        return;
      case Kind::kArray:
        w.BeginArray();
        open.push_back({v.begin(), v.end(), false});
        return;
      case Kind::kString:
        w.String(v.string());
        return;
      case Kind::kInt:
        w.Int(v.int64());
        return;
      case Kind::kUint:
        w.Uint(v.uint64());
        return;
      case Kind::kDouble:
        w.Double(v.number());
        return;
      case Kind::kBool:
        w.Bool(v.boolean());
        return;
      case Kind::kNull:
        w.Null();
        return;
    }
  };
  write(j);
  while (!open.empty()) {
    Level& top = open.back();
    if (top.next == top.end) {
      if (top.object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    const Member m = *top.next;
    ++top.next;
    if (top.object) {
      w.Key(m.key);
    }
    write(m.value);
  }
  return w.Take();
}

}  // namespace detail

ObjectReader::ObjectReader(const Value& j, std::string_view type_name, KeyMatch match)
    : object_(j), isObject_(j.is_object()), type_name_(type_name), match_(match) {
  if (!isObject_ && !j.is_null()) {
    err_ = TypeError(j, type_name_);
  }
}

namespace {

// Whether texts of the same length n are equal; short ones without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof(word));
    return word;
  };
  if (n >= 8 && n <= 16) {
    return load(a, uint64_t{}) == load(b, uint64_t{}) && load(a + n - 8, uint64_t{}) == load(b + n - 8, uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return load(a, uint32_t{}) == load(b, uint32_t{}) && load(a + n - 4, uint32_t{}) == load(b + n - 4, uint32_t{});
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

bool ObjectReader::Lookup(std::string_view key, Value& out) const {
  if (!isObject_) {
    return false;
  }
  // Of a repeated key the last member counts. The keys are read off the tape directly: this is
  // the inner loop of decoding records.
  const detail::Tape& t = *object_.t_;
  const uint64_t* const words = t.words.get();
  const uint64_t* const end = words + static_cast<uint32_t>(*object_.w_) - 1;  // the closing word
  bool found = false;
  bool sameLength = false;  // a key of the same length differs
  for (const uint64_t* k = object_.w_ + 1; k != end; k = detail::After(words, k + 1)) {
    const uint8_t* text = t.strings.get() + (*k & detail::kPayload);
    uint32_t length = 0;
    std::memcpy(&length, text, sizeof(length));
    if (length == key.size()) {
      if (SameBytes(reinterpret_cast<const char*>(text + sizeof(length)), key.data(), length)) {
        out = Value(&t, k + 1);
        found = true;
      } else {
        sameLength = true;
      }
    }
  }
  if (found || !sameLength || match_ != KeyMatch::kCaseInsensitive) {
    return found;
  }
  // Otherwise the first key in byte order (the last of a repeated one) that equals it in ASCII
  // letters of any case; those have its length.
  std::string_view best;
  for (const Member m : object_) {
    if (EqualFold(m.key, key) && (!found || m.key <= best)) {
      out = m.value;
      best = m.key;
      found = true;
    }
  }
  return found;
}

void ObjectReader::Note(std::string_view key, Error e) {
  if (!e || err_) {
    return;
  }
  if (const auto* te = e.As<UnmarshalTypeError>()) {
    // Name the member, from this record down.
    std::string field(key);
    if (!te->field().empty()) {
      field += "." + te->field();
    }
    err_ = MakeError<UnmarshalTypeError>(te->value(), te->type(), std::string(type_name_), std::move(field));
    return;
  }
  err_ = e;
}

}  // namespace quorix::base::json
