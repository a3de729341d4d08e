// Helpers shared by the records of this package: the per-member omit rules and the generic
// forms of maps, lists and references for writing, the object reader for reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/json_read.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/time.h"

namespace quorix::proto::detail {

using base::json::Writer;

// Records are read with member names in any letter case, an exact match first.
inline base::json::ObjectReader Reader(const base::json::Value& j, const char* type) {
  return base::json::ObjectReader(j, type, base::json::KeyMatch::kCaseInsensitive);
}

inline void WriteValue(Writer& w, const std::string& v) { w.String(v); }
inline void WriteValue(Writer& w, const base::json::RawValue& v) { w.Raw(v.text); }
inline void WriteValue(Writer& w, const base::Time& t) { w.String(t.FormatRFC3339Nano()); }

template <class T>
  requires requires(const T& t, Writer& w) { t.WriteJSON(w); }
void WriteValue(Writer& w, const T& v) {
  v.WriteJSON(w);
}

template <class T, class C, class A>
void WriteValue(Writer& w, const std::map<std::string, T, C, A>& m);

template <class T, class A>
void WriteValue(Writer& w, const std::vector<T, A>& list) {
  w.BeginArray();
  for (const auto& item : list) WriteValue(w, item);
  w.EndArray();
}

// Map members in ascending byte order of their keys (the order of std::map<std::string, ...>).
template <class T, class C, class A>
void WriteValue(Writer& w, const std::map<std::string, T, C, A>& m) {
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    WriteValue(w, value);
  }
  w.EndObject();
}

// Members marked "omitted when empty".
inline void OmitEmpty(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
inline void OmitEmpty(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
inline void OmitEmpty(Writer& w, std::string_view key, uint64_t v) {
  if (v != 0) w.Key(key).Uint(v);
}
inline void OmitEmpty(Writer& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}
inline void OmitEmpty(Writer& w, std::string_view key, base::Duration d) {
  if (d.count() != 0) w.Key(key).Int(d.count());
}
template <class T>
void OmitEmpty(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v.has_value()) {
    w.Key(key);
    WriteValue(w, *v);
  }
}
template <class T, class C, class A>
void OmitEmpty(Writer& w, std::string_view key, const std::map<std::string, T, C, A>& m) {
  if (!m.empty()) {
    w.Key(key);
    WriteValue(w, m);
  }
}
template <class T, class A>
void OmitEmpty(Writer& w, std::string_view key, const std::vector<T, A>& list) {
  if (!list.empty()) {
    w.Key(key);
    WriteValue(w, list);
  }
}

// Members that are always written.
template <class T>
void Always(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  WriteValue(w, v);
}

}  // namespace quorix::proto::detail
