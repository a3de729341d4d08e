// Parsed JSON for decoding: a Document holds one parsed value as a tape (one or two words per
// value, in document order) and the texts of its strings, and a Value is a cheap handle on one
// value of it.
//
// Objects keep their members in document order, repeated keys included; the readers of
// json_read.h give them the meaning of a parser that keeps the last of repeated keys.
//
// A Document parsed from text keeps that text, so that a value can be had as it was written
// (Value::source). Decoding records from a Document draws on its decoding allowance
// (kMaxDecodedBytes), shared by every decoding from it.
//
// A Document is immutable once built and may be read from several tasks at once; only its
// allowance changes (decodings in several tasks at once may each miss some of the others' draws)
// and the index of its text, made once on first use. A Value is valid while its Document lives
// (moving the Document keeps its Values valid).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::base::json {

enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

// The most memory that decoding from one Document may take for lists, maps and texts: a cluster
// state of 10,000 nodes with 20 resources each takes 62 MiB (the master keeps the state within
// seven eighths of it: kvclient::kMaxInflated).
inline constexpr size_t kMaxDecodedBytes = 96 << 20;

class Document;
class DocumentBuilder;
class MemberIterator;
class ObjectReader;

namespace detail {

// The values of a Document, laid out as the fast parser (simdjson) leaves them, so that its
// result is taken over without a copy. Each value is a word whose top byte is its type:
//   '{' '[': an object or array; bits 32-55 hold its members or elements (0xFFFFFF: that many
//            or more), bits 0-31 the index after its closing word ('}' or ']'); an object's
//            members follow it as a key (a text) and a value each, an array's elements as values;
//   '"':     a text at the offset in bits 0-55 of `strings`: its length (4 bytes, in the
//            machine's order), its bytes, a NUL;
//   'l' 'u' 'd': an int64, a uint64 beyond int64 or a double, in the word that follows;
//   't' 'f' 'n': true, false, null.
// Word 0 and the last word are the root's ('r'); the parsed value starts at word 1.
struct Tape {
  std::unique_ptr<uint64_t[]> words;
  std::unique_ptr<uint8_t[]> strings;
  size_t size = 0;      // words used
  std::string source;   // the parsed text; empty for FromJSON
  bool parsed = false;  // made from source
  // What the Document's readers change: the allowance drawn so far and the offsets of the
  // values in the source text (per word: the value's first byte), made on first use.
  mutable std::atomic<uint64_t> drawn{0};
  mutable std::once_flag indexed;
  mutable std::vector<uint32_t> starts;
};

inline constexpr uint64_t kPayload = 0x00FFFFFFFFFFFFFF;
inline constexpr uint32_t kCountMask = 0xFFFFFF;
inline constexpr uint64_t kNullWord = uint64_t{'n'} << 56;

// The kind of each type byte.
inline constexpr auto kKinds = [] {
  std::array<Kind, 256> kinds{};  // kNull
  kinds['t'] = kinds['f'] = Kind::kBool;
  kinds['l'] = Kind::kInt;
  kinds['u'] = Kind::kUint;
  kinds['d'] = Kind::kDouble;
  kinds['"'] = Kind::kString;
  kinds['['] = Kind::kArray;
  kinds['{'] = Kind::kObject;
  return kinds;
}();

constexpr Kind KindOf(uint64_t word) { return kKinds[word >> 56]; }

// The word after the value at w and everything inside it.
inline const uint64_t* After(const uint64_t* base, const uint64_t* w) {
  switch (static_cast<char>(*w >> 56)) {
    case '[':
    case '{':
      return base + static_cast<uint32_t>(*w);
    case 'l':
    case 'u':
    case 'd':
      return w + 2;
    default:
      return w + 1;
  }
}

}  // namespace detail

class Value {
 public:
  Value() = default;  // null

  Kind kind() const { return detail::KindOf(*w_); }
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
  bool boolean() const { return type() == 't'; }
  int64_t int64() const { return Next<int64_t>(); }
  uint64_t uint64() const { return Next<uint64_t>(); }
  double number() const;  // any number, as a double
  std::string_view string() const;
  // Members of an object, elements of an array; 0 otherwise.
  size_t size() const;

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
  friend class ObjectReader;
  Value(const detail::Tape* t, const uint64_t* w) : t_(t), w_(w) {}
  char type() const { return static_cast<char>(*w_ >> 56); }
  bool container() const { return type() == '[' || type() == '{'; }
  template <class T>
  T Next() const {
    T v;
    std::memcpy(&v, w_ + 1, sizeof(v));
    return v;
  }

  const detail::Tape* t_ = nullptr;
  const uint64_t* w_ = &detail::kNullWord;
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
  MemberIterator(const detail::Tape* t, const uint64_t* pos, bool object) : t_(t), pos_(pos), object_(object) {}
  const detail::Tape* t_ = nullptr;
  const uint64_t* pos_ = nullptr;  // the key (objects) or the element (arrays)
  bool object_ = false;
};

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The parsed value (null for an empty document).
  Value root() const { return t_ && t_->size > 2 ? Value(t_.get(), t_->words.get() + 1) : Value(); }

 private:
  friend class Value;
  friend class DocumentBuilder;

  std::unique_ptr<detail::Tape> t_;
};

inline double Value::number() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(int64());
    case Kind::kUint:
      return static_cast<double>(uint64());
    default:
      return Next<double>();
  }
}

inline std::string_view Value::string() const {
  const uint8_t* s = t_->strings.get() + (*w_ & detail::kPayload);
  uint32_t length = 0;
  std::memcpy(&length, s, sizeof(length));
  return std::string_view(reinterpret_cast<const char*>(s + sizeof(length)), length);
}

inline size_t Value::size() const {
  if (!container()) return 0;
  const uint32_t count = static_cast<uint32_t>(*w_ >> 32) & detail::kCountMask;
  if (count < detail::kCountMask) return count;
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

inline bool Value::Draw(size_t bytes) const {
  if (t_ == nullptr) {
    return true;
  }
  // Not one atomic step: decodings of one Document in several tasks at once may each miss some of
  // the others' draws, which only loosens the bound for them; a plain load and store keep the
  // draw (one for every long text) as cheap as the decoding around it.
  const uint64_t now = t_->drawn.load(std::memory_order_relaxed) + bytes;
  t_->drawn.store(now, std::memory_order_relaxed);
  return now <= kMaxDecodedBytes;
}

inline MemberIterator Value::begin() const {
  if (!container()) return MemberIterator(t_, nullptr, false);
  return MemberIterator(t_, w_ + 1, type() == '{');
}

inline MemberIterator Value::end() const {
  if (!container()) return MemberIterator(t_, nullptr, false);
  // The closing word.
  return MemberIterator(t_, t_->words.get() + static_cast<uint32_t>(*w_) - 1, type() == '{');
}

inline Member MemberIterator::operator*() const {
  if (!object_) return Member{{}, Value(t_, pos_)};
  return Member{Value(t_, pos_).string(), Value(t_, pos_ + 1)};
}

inline MemberIterator& MemberIterator::operator++() {
  pos_ = detail::After(t_->words.get(), object_ ? pos_ + 1 : pos_);
  return *this;
}

}  // namespace quorix::base::json
