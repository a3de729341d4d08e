// JSON input: parsing, and strict typed decoding with the rules of Go's encoding/json.
//
// Records are decoded from a Document (json_value.h): ParseDocument and ParseFirstDocument parse
// with simdjson and, for the texts it refuses (errors, integers beyond 64 bits, a byte order
// mark, bytes after the first value) or that could hold more values than the limit, with
// nlohmann's parser, so that what is accepted, the values and the error texts are those of
// nlohmann's parser. Parse and ParseFirst give nlohmann::json for everything else.
//
// Bounds: every parser here refuses values nested deeper than kMaxDepth levels and texts holding
// more than kMaxValues values (an object's keys count as values), before any recursion over the
// parsed values, with errors that name the limit. Decoding from one Document may take at most
// kMaxDecodedBytes of memory for lists, maps and texts (weighed before it is taken, as the
// standard library lays them out; a nlohmann::json target is not weighed); more fails with an
// error naming that limit.
//
// Decoding rules (Decode and ObjectReader):
// - Integers of every width must be integer literals within the range of the width: 2.5, 2.0
//   and 1e2 are refused, so are negative values for unsigned types.
// - Doubles take any number; texts take strings, booleans take true and false.
// - JSON null leaves texts, numbers, booleans and records unchanged; it empties std::optional,
//   std::vector and std::map and makes a nlohmann::json null.
// - std::map<std::string, T> takes an object and adds its members to the map (replacing the
//   values of keys already there).
// - base::Time takes an RFC 3339 text; base::Duration takes integer nanoseconds.
// - RawValue takes any value, null included, as its text in the parsed text (white space
//   inside it included); a value of a Document built by FromJSON as the text that Writer::Value
//   gives for it.
// - A record type T takes part by declaring, in its own namespace,
//     base::Error DecodeJSON(const base::json::Value& j, T& out);
//   usually written with an ObjectReader. Members the record does not read are ignored, absent
//   members leave their fields unchanged.
//
// A value of the wrong kind gives an UnmarshalTypeError, whose text reads
//   json: cannot unmarshal <what> into value of type <type>
// for a value decoded on its own and
//   json: cannot unmarshal <what> into field <Record>.<key>[.<key>...] of type <type>
// for a member of a record (the path runs from the outermost record through nested records).
// <what> is "string", "number", "bool", "array" or "object", or "number <literal>" for a number
// that the integer type cannot hold; <type> is "string", "bool", "int8".."int64",
// "uint8".."uint64", "float32", "float64", "[]<type>", "map[string]<type>", "Time", "Duration",
// or a record's type name ("object" for a record inside a list or map, whose name is not known
// there).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/time.h"

namespace quorix::base::json {

using nlohmann::json;

// The most levels of nested arrays and objects: stored records are shallow.
inline constexpr size_t kMaxDepth = 64;
// The most values in one text: a cluster state of 10,000 nodes holds about 1.4 million (the
// master keeps the state within seven eighths of it: kvclient::kMaxInflated).
inline constexpr size_t kMaxValues = 2'000'000;

// Exactly one JSON value, white space around it allowed.
Result<json> Parse(std::string_view text);
// The first complete JSON value of text; whatever follows it is ignored.
Result<json> ParseFirst(std::string_view text);

// As Parse and ParseFirst, into a Document (same acceptance, values and error texts).
Result<Document> ParseDocument(std::string_view text);
Result<Document> ParseFirstDocument(std::string_view text);
// As ParseFirstDocument, without copying text: the Document keeps it, and its spare capacity
// (grown when short) pads it for the parser.
Result<Document> ParseFirstDocumentInPlace(std::string text);
// The Document of a parsed nlohmann value.
Document FromJSON(const json& j);
// The nlohmann value of a Value.
json ToJSON(const Value& v);

// A JSON value of a kind that the target type does not take.
class UnmarshalTypeError : public ErrorBase {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string record = {},
                     std::string field = {})
      : value_(std::move(value)),
        type_(std::move(type)),
        record_(std::move(record)),
        field_(std::move(field)) {}
  std::string text() const override;
  const std::string& value() const { return value_; }    // "string", "number -1", ...
  const std::string& type() const { return type_; }      // "int64", "StoredConfig", ...
  const std::string& record() const { return record_; }  // outermost record, or empty
  const std::string& field() const { return field_; }    // dotted path of keys, or empty

 private:
  std::string value_, type_, record_, field_;
};

// "string", "number", "bool", "array", "object" or "null".
std::string KindName(const Value& j);
// The UnmarshalTypeError for j decoded on its own into the named type.
Error TypeError(const Value& j, std::string_view type);

template <class T>
Error Decode(const Value& j, T& out);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "Time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "Duration";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

// "number <literal>": the number as the parser prints it.
std::string NumberText(const Value& j);

template <class T>
Error DecodeInteger(const Value& j, T& out) {
  if (j.kind() == Kind::kUint || (j.kind() == Kind::kInt && j.int64() >= 0)) {
    const uint64_t v = j.kind() == Kind::kUint ? j.uint64() : static_cast<uint64_t>(j.int64());
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return MakeError<UnmarshalTypeError>(NumberText(j), TypeName<T>());
    }
    out = static_cast<T>(v);
    return {};
  }
  if (j.kind() == Kind::kInt) {
    const int64_t v = j.int64();  // negative
    if constexpr (std::is_signed_v<T>) {
      if (v >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v);
        return {};
      }
    }
    return MakeError<UnmarshalTypeError>(NumberText(j), TypeName<T>());
  }
  if (j.kind() == Kind::kDouble) {
    return MakeError<UnmarshalTypeError>(NumberText(j), TypeName<T>());
  }
  return TypeError(j, TypeName<T>());
}

Error DecodeFloat(const Value& j, double& out, bool single);
// j as Writer writes it, its members in document order.
std::string Compact(const Value& j);
Error DecodeTime(const Value& j, Time& out);
// The error of a Document whose allowance is spent.
Error AllowanceSpent();
// Draws bytes from the allowance of j's Document; the error once the allowance is spent.
inline Error Draw(const Value& j, size_t bytes) {
  if (bytes == 0 || j.Draw(bytes)) {
    return {};
  }
  return AllowanceSpent();
}
// The memory that a text of n bytes takes outside its std::string: none for the short texts that
// it holds in place, else a block of n + 1 bytes and the allocator's own word, rounded up.
constexpr size_t TextBytes(size_t n) { return n < sizeof(std::string) / 2 ? 0 : (n + 24) & ~size_t{15}; }
// The memory of one entry of a std::map: the pair, the tree's four words, the allocator's own.
template <class M>
constexpr size_t EntryBytes() {
  return (sizeof(typename M::value_type) + 5 * sizeof(void*) + 15) & ~size_t{15};
}

// Decodes the members of the object j into the empty map entries. A repeated key counts with its
// last member only; of several failures, the one with the smallest key is reported.
template <class M>
Error DecodeMembers(const Value& j, M& entries) {
  // Keys in ascending byte order, as records are written, are each their own last member: one
  // pass decodes them up to the first failure, whose key is then the smallest.
  Error failure;
  std::string_view previous;
  bool ascending = true;
  const MemberIterator first = j.begin(), last = j.end();
  for (MemberIterator it = first; it != last; ++it) {
    const Member m = *it;
    if (it != first && !(previous < m.key)) {
      ascending = false;
      break;
    }
    previous = m.key;
    if (failure) {
      continue;
    }
    typename M::mapped_type value{};
    if (Error e = Decode(m.value, value)) {
      failure = std::move(e);
      continue;
    }
    if (Error e = Draw(j, TextBytes(m.key.size()))) {
      return e;
    }
    entries.emplace_hint(entries.end(), m.key, std::move(value));
  }
  if (ascending) {
    return failure;
  }
  // Otherwise from the last member back. Nothing more is decoded of a key met before whose member
  // decoded, nor of any key from the smallest failed one on (the keys that failed among them).
  entries.clear();
  failure = {};
  std::string_view failed;  // the smallest key whose last member failed
  const std::vector<Member> members(j.begin(), j.end());
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if ((failure && m->key >= failed) || entries.contains(std::string(m->key))) {
      continue;
    }
    typename M::mapped_type value{};
    if (Error e = Decode(m->value, value)) {
      failure = std::move(e);
      failed = m->key;
      continue;
    }
    if (Error e = Draw(j, TextBytes(m->key.size()))) {
      return e;
    }
    entries.emplace(m->key, std::move(value));
  }
  return failure;
}

}  // namespace detail

// Decodes j into out by the rules above; on failure out may be partly changed.
template <class T>
Error Decode(const Value& j, T& out) {
  if constexpr (std::is_same_v<T, json>) {
    out = ToJSON(j);
    return {};
  } else if constexpr (std::is_same_v<T, RawValue>) {
    const std::optional<std::string_view> source = j.source();
    std::string text = source ? std::string(*source) : detail::Compact(j);
    if (Error e = detail::Draw(j, detail::TextBytes(text.size()))) {
      return e;
    }
    out.text = std::move(text);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out.has_value()) {
      out.emplace();
    }
    return Decode(j, *out);
  } else if constexpr (detail::IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) {
      return TypeError(j, detail::TypeName<T>());
    }
    if (Error e = detail::Draw(j, j.size() * sizeof(typename T::value_type))) {
      return e;
    }
    T items;
    items.reserve(j.size());
    for (const Member element : j) {
      typename T::value_type item{};
      if (Error e = Decode(element.value, item)) {
        return e;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) {
      return TypeError(j, detail::TypeName<T>());
    }
    if (Error e = detail::Draw(j, j.size() * detail::EntryBytes<T>())) {
      return e;
    }
    T entries;
    if (Error e = detail::DecodeMembers(j, entries)) {
      return e;
    }
    if (out.empty()) {
      out = std::move(entries);
      return {};
    }
    for (auto& [key, value] : entries) {
      out.insert_or_assign(key, std::move(value));
    }
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    return detail::DecodeTime(j, out);
  } else {
    if (j.is_null()) {
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) {
        return TypeError(j, "string");
      }
      const std::string_view text = j.string();
      if (Error e = detail::Draw(j, detail::TextBytes(text.size()))) {
        return e;
      }
      if (out.empty()) {
        out = std::string(text);  // a block of the text's size, without regard to out's
      } else {
        out.assign(text);
      }
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) {
        return TypeError(j, "bool");
      }
      out = j.boolean();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return detail::DecodeInteger(j, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (Error e = detail::DecodeFloat(j, v, std::is_same_v<T, float>)) {
        return e;
      }
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t n = 0;
      if (Error e = detail::DecodeInteger(j, n)) {
        if (const auto* te = e.As<UnmarshalTypeError>()) {
          return MakeError<UnmarshalTypeError>(te->value(), "Duration");
        }
        return e;
      }
      out = Duration(n);
      return {};
    } else {
      // A record: its own DecodeJSON, found in the record's namespace.
      return DecodeJSON(j, out);
    }
  }
}

// Decodes a parsed nlohmann value (see FromJSON).
template <class T>
Error Decode(const json& j, T& out) {
  const Document doc = FromJSON(j);
  return Decode(doc.root(), out);
}

// How ObjectReader finds a member.
enum class KeyMatch {
  kExact,
  // The member with exactly the key when there is one, otherwise the first (in byte order of
  // the keys) that equals it in ASCII letters of any case.
  kCaseInsensitive,
};

// Reads the members of a JSON object into the fields of a record:
//
//   Error DecodeJSON(const Value& j, StoredConfig& out) {
//     return ObjectReader(j, "StoredConfig")
//         .Read("daemon_log_level", out.DaemonLogLevelRaw)
//         .Read("log_dir", out.LogDir)
//         .error();
//   }
//
// A null j reads nothing and is no error; any other non-object is an UnmarshalTypeError. Absent
// members leave their fields unchanged; of a repeated key the last member counts. After a failure
// the remaining members are still read; error() gives the first failure, with the record's name
// and the member's key in its text. The type name must outlive the reader.
class ObjectReader {
 public:
  ObjectReader(const Value& j, std::string_view type_name, KeyMatch match = KeyMatch::kExact);

  template <class T>
  ObjectReader& Read(std::string_view key, T& out) {
    if (Value member; Lookup(key, member)) {
      if (Error e = Decode(member, out)) {
        Note(key, std::move(e));
      }
    }
    return *this;
  }

  // The member with the key (by the reader's KeyMatch), or nothing when it is absent.
  std::optional<Value> Find(std::string_view key) const {
    Value v;
    if (Lookup(key, v)) {
      return v;
    }
    return std::nullopt;
  }
  Error error() const { return err_; }

 private:
  // Find, into out; false when the member is absent.
  bool Lookup(std::string_view key, Value& out) const;
  void Note(std::string_view key, Error e);

  Value object_;
  bool isObject_ = false;  // false: nothing to read
  std::string_view type_name_;
  KeyMatch match_;
  Error err_;
};

}  // namespace quorix::base::json
