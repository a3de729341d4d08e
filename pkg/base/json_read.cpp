#include "pkg/base/json_read.h"

#include <cmath>
#include <exception>

#include "pkg/base/strings.h"

namespace quorix::base::json {
namespace {

constexpr size_t kMaxDepth = 10000;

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
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": keep what follows the tag.
    if (error_.starts_with("[json.exception.")) {
      if (const size_t end = error_.find("] "); end != std::string::npos) {
        error_.erase(0, end + 2);
      }
    }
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

Result<json> Parse(std::string_view text) { return ParseText(text, true); }

Result<json> ParseFirst(std::string_view text) { return ParseText(text, false); }

std::string UnmarshalTypeError::text() const {
  if (field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into value of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into field " + record_ + "." + field_ +
         " of type " + type_;
}

std::string KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      break;
  }
  return "invalid value";
}

Error TypeError(const json& j, std::string_view type) {
  return MakeError<UnmarshalTypeError>(KindName(j), std::string(type));
}

namespace detail {

Error DecodeFloat(const json& j, double& out, bool single) {
  if (!j.is_number()) {
    return TypeError(j, single ? "float32" : "float64");
  }
  const double v = j.get<double>();
  if (single && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return MakeError<UnmarshalTypeError>("number " + j.dump(), "float32");
  }
  out = v;
  return {};
}

Error DecodeTime(const json& j, Time& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_string()) {
    return TypeError(j, "Time");
  }
  auto t = Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) {
    return t.error();
  }
  out = *t;
  return {};
}

std::string Compact(const json& j) {
  Writer w;
  w.Value(j);
  return w.Take();
}

}  // namespace detail

ObjectReader::ObjectReader(const json& j, std::string type_name, KeyMatch match)
    : type_name_(std::move(type_name)), match_(match) {
  if (j.is_object()) {
    object_ = &j;
  } else if (!j.is_null()) {
    err_ = TypeError(j, type_name_);
  }
}

const json* ObjectReader::Find(std::string_view key) const {
  if (object_ == nullptr) {
    return nullptr;
  }
  if (auto it = object_->find(key); it != object_->end()) {
    return &*it;
  }
  if (match_ == KeyMatch::kCaseInsensitive) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (EqualFold(it.key(), key)) {
        return &*it;
      }
    }
  }
  return nullptr;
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
    err_ = MakeError<UnmarshalTypeError>(te->value(), te->type(), type_name_, std::move(field));
    return;
  }
  err_ = e;
}

}  // namespace quorix::base::json
