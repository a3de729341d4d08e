// JSON output with Go's encoding rules, compact or indented with tabs.
//
// Strings: '"' and '\' escaped, \n \r \t short, other control characters as \u00XX (so \b is
// \u0008), '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, each byte
// that is not part of valid UTF-8 as \ufffd; everything else is written as it is.
// Numbers: 64-bit integers exact; doubles in their shortest form, as decimals unless the
// magnitude is below 1e-6 or at least 1e21, then with an exponent ("1e+21", "1e-7"). JSON has no
// form for NaN and the infinities: they are written as null.
// Indented output is that of an indenting marshaller with an empty prefix and a tab: each member
// and element on its own line, one tab per level, "key": value with one blank after the colon,
// empty objects and arrays as {} and [], no newline at the end.
// Misuse (a value in an object without a key, a key outside an object, an unbalanced End, a
// second top-level value) panics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorix::base::json {

// The text as a quoted JSON string.
std::string EncodeString(std::string_view s);

// A JSON value of any kind kept as its compact text in the form that Writer gives (object
// members in byte order of their keys, integers exact, the escapes above): a record's member that
// may hold any value. base::json::Decode (json_read.h) fills it from a parsed value; Writer::Raw
// writes it back as it was.
struct RawValue {
  std::string text;

  bool operator==(const RawValue&) const = default;
};

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  // From now on also writes DEL and the C1 control characters (U+0080 to U+009F) in strings as
  // \u007f and \u0080 to \u009f, which the rules above leave as they are: for output that a
  // terminal shows, where they would act as controls. A reader gets the same text either way.
  Writer& EscapeAllControls() {
    all_controls_ = true;
    return *this;
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Double(double v);
  // Any parsed value: object members in byte order of their keys, integers exact, other numbers
  // as by Double.
  Writer& Value(const nlohmann::json& v);
  // An already rendered JSON value, inserted as it is apart from white space between tokens,
  // which is dropped, and the escapes of '<' '>' '&' U+2028 U+2029 inside its strings. In
  // indented output it is indented to fit. The text is not checked.
  Writer& Raw(std::string_view json_text);

  // Hands the output to `sink` while it is written, in pieces of at least `chunk` bytes (each
  // piece ends after a complete token), so that the whole text never has to be held; Flush hands
  // over the rest. The output's buffer is kept for the next pieces.
  void SetSink(std::function<void(std::string_view)> sink, size_t chunk = 64 * 1024);
  // Hands what was not handed over yet to the sink (nothing without one).
  void Flush();
  // Starts over with an empty writer, keeping the output's buffer and the sink.
  void Reset();

  // The output not yet handed to a sink (without a sink: all of it).
  const std::string& str() const { return out_; }
  // Hands out that output and starts over with an empty writer.
  std::string Take();

 private:
  struct Level {
    bool object;
    bool has_members = false;
    bool after_key = false;
  };

  void BeforeValue();
  void NewLine(size_t depth);
  Writer& End(bool object);
  // Hands a full piece to the sink.
  Writer& Done() {
    if (sink_ && out_.size() >= chunk_) Flush();
    return *this;
  }

  bool indent_;
  bool all_controls_ = false;
  bool top_written_ = false;
  std::vector<Level> stack_;
  std::string out_;
  std::function<void(std::string_view)> sink_;
  size_t chunk_ = 0;
};

}  // namespace quorix::base::json
