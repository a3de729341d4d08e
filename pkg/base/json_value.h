// Parsed JSON for decoding: a Document holds one parsed value in two flat arrays (the values in
// document order and their texts), and a Value is a cheap handle on one value of it.
//
// Objects keep their members in document order, repeated keys included; the readers of
// json_read.h give them the meaning of a parser that keeps the last of repeated keys.
//
// A Document parsed from text keeps that text, so that a value can be had as it was written
// (Value::source). Decoding records from a Document draws on its decoding allowance (see
// kMaxDecodedBytes in json_read.h), shared by every decoding from it.
//
// A Document is immutable once built and may be read from several tasks at once; only its
// allowance changes (decodings in several tasks at once may each miss some of the others' draws)
// and the index of its text, made once on first use. A Value is valid while its Document lives
// (moving the Document keeps its Values valid).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::base::json {

enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

class Document;
class DocumentBuilder;
class MemberIterator;

namespace detail {

struct Node {
  Kind kind = Kind::kNull;
  uint32_t size = 0;  // members, elements, or the text's length
  uint32_t next = 0;  // the index after the value and everything inside it
  union {
    bool b;
    int64_t i = 0;
    uint64_t u;
    double d;
    uint64_t offset;  // of a text in the document's texts
  };
};

}  // namespace detail

class Value {
 public:
  Value() = default;  // null

  Kind kind() const { return n().kind; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_boolean() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble; }
  // An integer literal: kInt holds those that fit in int64, kUint the larger ones that fit in
  // uint64; every other number is a double.
  bool is_integer() const { return kind() == Kind::kInt || kind() == Kind::kUint; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // REQUIRES: the value is of the kind.
  bool boolean() const { return n().b; }
  int64_t int64() const { return n().i; }
  uint64_t uint64() const { return n().u; }
  double number() const;  // any number, as a double
  std::string_view string() const;
  // Members of an object, elements of an array; 0 otherwise.
  size_t size() const { return is_array() || is_object() ? n().size : 0; }

  // The members of an object (or the elements of an array, as members with empty keys) in
  // document order; nothing for other values.
  MemberIterator begin() const;
  MemberIterator end() const;

  // The value's text as it stands in the text the Document was parsed from, white space inside
  // it included; nothing for a Document built from a nlohmann value (FromJSON) and for the null
  // of a default Value. The first call on a Document indexes its whole text once.
  std::optional<std::string_view> source() const;

  // Draws bytes from the Document's decoding allowance; false once more has been drawn than the
  // allowance holds (always true for a default Value).
  bool Draw(size_t bytes) const;

 private:
  friend class Document;
  friend class MemberIterator;
  Value(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const detail::Node& n() const;

  const Document* doc_ = nullptr;
  uint32_t index_ = 0;
};

struct Member {
  std::string_view key;
  Value value;
};

class MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;

  MemberIterator() = default;
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator it = *this;
    ++*this;
    return it;
  }
  bool operator==(const MemberIterator& o) const { return pos_ == o.pos_; }

 private:
  friend class Value;
  MemberIterator(const Document* doc, uint32_t pos, bool object) : doc_(doc), pos_(pos), object_(object) {}
  const Document* doc_ = nullptr;
  uint32_t pos_ = 0;  // the key (objects) or the element (arrays)
  bool object_ = false;
};

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The parsed value (null for an empty document).
  Value root() const { return nodes_.empty() ? Value() : Value(this, 0); }

 private:
  friend class Value;
  friend class MemberIterator;
  friend class DocumentBuilder;

  // What the Document's readers change: the allowance drawn so far and the offsets of the values
  // in the source text, made on first use.
  struct Shared {
    std::atomic<uint64_t> drawn{0};
    std::once_flag indexed;
    std::vector<uint32_t> starts;  // per value: its first byte in source_
  };
  const std::vector<uint32_t>& Starts() const;

  // Values in document order: an object is followed by its members, each a key (a text value)
  // and the member's value; an array by its elements.
  std::vector<detail::Node> nodes_;
  std::string texts_;
  std::string source_;  // the parsed text; empty for FromJSON
  bool parsed_ = false;  // made from source_
  std::unique_ptr<Shared> shared_;
};

inline const detail::Node& Value::n() const {
  static const detail::Node kNull{};
  return doc_ == nullptr ? kNull : doc_->nodes_[index_];
}

inline double Value::number() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(n().i);
    case Kind::kUint:
      return static_cast<double>(n().u);
    default:
      return n().d;
  }
}

inline std::string_view Value::string() const {
  const detail::Node& node = n();
  return std::string_view(doc_->texts_).substr(node.offset, node.size);
}

inline MemberIterator Value::begin() const {
  if (!is_array() && !is_object()) return end();
  return MemberIterator(doc_, index_ + 1, is_object());
}

inline MemberIterator Value::end() const {
  if (!is_array() && !is_object()) return MemberIterator(doc_, 0, false);
  return MemberIterator(doc_, n().next, is_object());
}

inline Member MemberIterator::operator*() const {
  if (!object_) return Member{{}, Value(doc_, pos_)};
  return Member{Value(doc_, pos_).string(), Value(doc_, pos_ + 1)};
}

inline MemberIterator& MemberIterator::operator++() {
  pos_ = doc_->nodes_[object_ ? pos_ + 1 : pos_].next;
  return *this;
}

}  // namespace quorix::base::json
