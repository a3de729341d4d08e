#include "pkg/base/json_read.h"

#include <cmath>
#include <exception>

#include <simdjson.h>

#include "pkg/base/strings.h"

namespace quorix::base::json {
namespace {

constexpr size_t kMaxDepth = 10000;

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

// Builds the parsed value, refusing nesting deeper than kMaxDepth.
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
  template <class V>
  bool Add(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(json v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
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

// Appends the values of a document in document order.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(size_t text_size = 0) {
    doc_.nodes_.reserve(text_size / 16 + 1);
    doc_.texts_.reserve(text_size);
  }

  void Null() { Add(detail::Node{}); }
  void Bool(bool v) {
    detail::Node n;
    n.kind = Kind::kBool;
    n.b = v;
    Add(n);
  }
  void Int(int64_t v) {
    detail::Node n;
    n.kind = Kind::kInt;
    n.i = v;
    Add(n);
  }
  void Uint(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Int(static_cast<int64_t>(v));
    }
    detail::Node n;
    n.kind = Kind::kUint;
    n.u = v;
    Add(n);
  }
  void Double(double v) {
    detail::Node n;
    n.kind = Kind::kDouble;
    n.d = v;
    Add(n);
  }
  void String(std::string_view s) { Add(Text(s)); }
  // A member's key; its value follows.
  void Key(std::string_view k) {
    ++doc_.nodes_[open_.back()].size;
    Place(Text(k));
  }
  void BeginObject() { Open(Kind::kObject); }
  void BeginArray() { Open(Kind::kArray); }
  void End() {
    doc_.nodes_[open_.back()].next = static_cast<uint32_t>(doc_.nodes_.size());
    open_.pop_back();
  }
  size_t Depth() const { return open_.size(); }
  Document Take() { return std::move(doc_); }

 private:
  detail::Node Text(std::string_view s) {
    detail::Node n;
    n.kind = Kind::kString;
    n.size = static_cast<uint32_t>(s.size());
    n.offset = doc_.texts_.size();
    doc_.texts_.append(s);
    return n;
  }
  void Place(detail::Node n) {
    n.next = static_cast<uint32_t>(doc_.nodes_.size() + 1);
    doc_.nodes_.push_back(n);
  }
  // A value: an element of the open array, or the value of the last key.
  void Add(const detail::Node& n) {
    if (!open_.empty() && doc_.nodes_[open_.back()].kind == Kind::kArray) {
      ++doc_.nodes_[open_.back()].size;
    }
    Place(n);
  }
  void Open(Kind kind) {
    detail::Node n;
    n.kind = kind;
    Add(n);
    open_.push_back(static_cast<uint32_t>(doc_.nodes_.size() - 1));
  }

  Document doc_;
  std::vector<uint32_t> open_;  // the open objects and arrays
};

namespace {

// Builds a Document from nlohmann's parser, refusing nesting deeper than kMaxDepth.
class DocumentSax {
 public:
  explicit DocumentSax(DocumentBuilder& b) : b_(b) {}

  bool null() { return b_.Null(), true; }
  bool boolean(bool v) { return b_.Bool(v), true; }
  bool number_integer(json::number_integer_t v) { return b_.Int(v), true; }
  bool number_unsigned(json::number_unsigned_t v) { return b_.Uint(v), true; }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return b_.Double(v), true; }
  bool string(json::string_t& v) { return b_.String(v), true; }
  bool binary(json::binary_t& /*v*/) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(size_t /*size*/) {
    if (!Deeper()) return false;
    b_.BeginObject();
    return true;
  }
  bool end_object() { return b_.End(), true; }
  bool start_array(size_t /*size*/) {
    if (!Deeper()) return false;
    b_.BeginArray();
    return true;
  }
  bool end_array() { return b_.End(), true; }
  bool key(json::string_t& k) { return b_.Key(k), true; }
  bool parse_error(size_t /*position*/, const std::string& /*last_token*/, const json::exception& ex) {
    error_ = ErrorText(ex);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool Deeper() {
    if (b_.Depth() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    return true;
  }
  DocumentBuilder& b_;
  std::string error_;
};

// Copies simdjson's parsed value.
void Copy(DocumentBuilder& b, simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT:
      b.BeginObject();
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
        b.Key(member.key);
        Copy(b, member.value);
      }
      b.End();
      return;
    case element_type::ARRAY:
      b.BeginArray();
      for (simdjson::dom::element item : simdjson::dom::array(e)) {
        Copy(b, item);
      }
      b.End();
      return;
    case element_type::STRING:
      return b.String(std::string_view(e));
    case element_type::INT64:
      return b.Int(int64_t(e));
    case element_type::UINT64:
      return b.Uint(uint64_t(e));
    case element_type::DOUBLE:
      return b.Double(double(e));
    case element_type::BOOL:
      return b.Bool(bool(e));
    case element_type::NULL_VALUE:
      return b.Null();
  }
}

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

// padded: text is followed by at least simdjson::SIMDJSON_PADDING readable bytes.
Result<Document> ParseDocumentText(std::string_view text, bool strict, bool padded = false) {
  // The fast parser takes what it can; whatever it refuses is left to nlohmann's parser, whose
  // verdict and texts count.
  {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS) {
      DocumentBuilder b(text.size());
      Copy(b, root);
      return b.Take();
    }
  }
  DocumentBuilder b(text.size());
  DocumentSax sax(b);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, strict)) {
      return Fail(NewError(sax.error().empty() ? "invalid JSON" : sax.error()));
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  return b.Take();
}

}  // namespace

Result<json> Parse(std::string_view text) { return ParseText(text, true); }

Result<json> ParseFirst(std::string_view text) { return ParseText(text, false); }

Result<Document> ParseDocument(std::string_view text) { return ParseDocumentText(text, true); }

Result<Document> ParseFirstDocument(std::string_view text) { return ParseDocumentText(text, false); }

Result<Document> ParseFirstDocumentInPlace(std::string& text) {
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  }
  return ParseDocumentText(text, false, true);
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

bool KeyRepeatedLater(const Value& object, size_t index, std::string_view key) {
  size_t i = 0;
  for (const Member m : object) {
    if (i++ > index && m.key == key) {
      return true;
    }
  }
  return false;
}

std::string Compact(const Value& j) {
  Writer w;
  w.Value(ToJSON(j));
  return w.Take();
}

}  // namespace detail

ObjectReader::ObjectReader(const Value& j, std::string_view type_name, KeyMatch match)
    : object_(j), isObject_(j.is_object()), type_name_(type_name), match_(match) {
  if (!isObject_ && !j.is_null()) {
    err_ = TypeError(j, type_name_);
  }
}

std::optional<Value> ObjectReader::Find(std::string_view key) const {
  if (!isObject_) {
    return std::nullopt;
  }
  // Of a repeated key the last member counts.
  std::optional<Value> found;
  for (const Member m : object_) {
    if (m.key == key) {
      found = m.value;
    }
  }
  if (found || match_ != KeyMatch::kCaseInsensitive) {
    return found;
  }
  std::string_view best;
  for (const Member m : object_) {
    if (EqualFold(m.key, key) && (!found || m.key <= best)) {
      found = m.value;
      best = m.key;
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
