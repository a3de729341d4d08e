// The process-wide structured logger, log entries with fields, and component logging contexts.
//
// Every line goes through one Logger: a level filter, a formatter (JSON lines for the daemon,
// key=value text otherwise), one output written with one call per line under one lock, and
// optional hooks. An Entry is an immutable handle carrying named fields; deriving an entry with
// more fields leaves the original unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/time.h"

namespace quorix::logging {

// Ordered from most to least severe; a logger at level L writes records of level <= L.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Accepts panic, fatal, error, warn, warning, info, debug and trace in any letter case.
base::Result<Level> ParseLevel(std::string_view text);

// A field value: text, integer, boolean, floating point, null, a record's JSON form, a list or a
// map. Errors become their text (an absent error is null), durations their shortest text, times
// their RFC 3339 text with nanoseconds.
class Value {
 public:
  enum class Kind { Null, String, Int, Uint, Bool, Double, Json, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : kind_(Kind::String), s_(s) {}
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  Value(double d) : kind_(Kind::Double), d_(d) {}
  Value(const base::Error& e);
  Value(base::Duration d);
  Value(const base::Time& t);
  Value(const std::vector<std::string>& list);
  Value(std::vector<Value> list) : kind_(Kind::List), list_(std::make_shared<std::vector<Value>>(std::move(list))) {}
  Value(std::map<std::string, Value> map) : kind_(Kind::Map), map_(std::make_shared<std::map<std::string, Value>>(std::move(map))) {}
  // A record that writes itself with WriteJSON(base::json::Writer&) is logged as its JSON object.
  template <class T>
    requires(!std::is_same_v<T, Value> && requires(const T& t, base::json::Writer& w) { t.WriteJSON(w); })
  Value(const T& record) : kind_(Kind::Json) {
    base::json::Writer w;
    record.WriteJSON(w);
    s_ = w.Take();
  }
  // An already rendered compact JSON value.
  static Value Json(std::string compact_json);

  Kind kind() const { return kind_; }
  // The text of a String value (also of errors and durations, which are stored as text).
  const std::string* AsString() const { return kind_ == Kind::String ? &s_ : nullptr; }
  void WriteJSON(base::json::Writer& w) const;
  // The plain text form used by the text formatter (a list as "[a b]", null as "<nil>").
  std::string Text() const;

 private:
  Kind kind_ = Kind::Null;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  double d_ = 0;
  std::shared_ptr<const std::vector<Value>> list_;
  std::shared_ptr<const std::map<std::string, Value>> map_;
};

using Field = std::pair<std::string, Value>;
// In the order the keys were first added: a later field with a key that is already present
// replaces the earlier value in its place.
using Fields = std::vector<Field>;

struct Record {
  base::Time time;
  Level level;
  std::string_view msg;
  const Fields& fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The complete line, newline included.
  virtual std::string Format(const Record& r) const = 0;
};

// The daemon's JSON lines: one compact object per line, members in ascending byte order of their
// keys ("time" RFC 3339 with nanoseconds, "level", "msg", the fields); a field named "time",
// "msg" or "level" is written as "fields.<name>".
class JSONFormatter : public Formatter {
 public:
  std::string Format(const Record& r) const override;
};

// key=value text: time="..." level=info msg=... then the fields in byte order of their keys
// (time, msg and level of the caller as "fields.<name>"), separated by single blanks. A value is
// written bare when it consists only of ASCII letters, digits and - . _ / @ ^ +, otherwise
// quoted with escapes (%q); the empty text is "". Field values show their plain text form.
class TextFormatter : public Formatter {
 public:
  std::string Format(const Record& r) const override;
};

// Where formatted lines go. Write is called once per line, under the logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor with one write call per line (retrying short writes and EINTR).
// An owned descriptor is closed when the sink goes away.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  void Write(std::string_view line) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Receives every record that reaches the logger's level, with the logger's formatter. Fire runs
// under the logger's lock, before the line goes to the output; a record that a hook logs itself
// is dropped.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void Fire(const Record& r, const Formatter& f) = 0;
};

class Logger {
 public:
  // The process's one logger. Until set up: text formatter, level info, standard error.
  static Logger& Get();

  void SetLevel(Level level);
  Level GetLevel() const;
  bool Enabled(Level level) const;
  // Replaces the destination (null discards lines; hooks still fire).
  void SetOutput(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> Output() const;
  void SetFormatter(std::shared_ptr<const Formatter> f);
  std::shared_ptr<const Formatter> GetFormatter() const;
  void AddHook(std::shared_ptr<Hook> hook);
  void ClearHooks();

  // Writes one record (level filter, formatter, hooks, output) under the lock. The record's time
  // is `at` when given, otherwise the moment of writing. A record logged from inside the logger
  // (by a hook, a sink or a formatter) is dropped.
  void Write(Level level, std::string_view msg, const Fields& fields,
             const std::optional<base::Time>& at = std::nullopt);
  // The exact line the logger would write for this record, without writing it and whatever
  // the level filter (the time is `at` when given, otherwise now).
  std::string Render(Level level, std::string_view msg, const Fields& fields,
                     const std::optional<base::Time>& at = std::nullopt) const;
  // Write and Render in one: the record is formatted once, and that very line is both written
  // (when the level filter lets it through) and returned. REQUIRES: not called from inside the
  // logger (a hook, a sink or a formatter).
  std::string WriteAndRender(Level level, std::string_view msg, const Fields& fields,
                             const std::optional<base::Time>& at = std::nullopt);

 private:
  Logger();
  // Formats the record, fires the hooks and writes the line.
  std::string writeLocked(const Record& r, bool enabled) REQUIRES(mu_);
  mutable base::Mutex mu_;
  std::atomic<int> level_;
  std::shared_ptr<Sink> out_ GUARDED_BY(mu_);
  std::shared_ptr<const Formatter> formatter_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Hook>> hooks_ GUARDED_BY(mu_);
};

// A handle on the process logger with fields. Cheap to copy.
class Entry {
 public:
  Entry() = default;

  Entry WithField(std::string key, Value v) const;
  Entry WithFields(std::initializer_list<logging::Field> fields) const;
  // The field "error" holding the error's text (null for success).
  Entry WithError(const base::Error& e) const { return WithField("error", Value(e)); }
  // The entry with a fixed time for its records (instead of the moment each is logged), so that
  // a record can be written and rendered with the same time.
  Entry WithTime(const base::Time& t) const;
  // The field's value, or null when the entry has no such field.
  const Value* Field(std::string_view key) const;
  const Fields& fields() const;

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::Trace, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warning, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  // Logs at fatal level, then ends the process at once with status 1 (no exit handlers run).
  [[noreturn]] void Fatal(std::string_view msg) const;
  // Logs at panic level, then panics with the message (base::Panic, which does not log it a
  // second time).
  [[noreturn]] void Panic(std::string_view msg) const;

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (Logger::Get().Enabled(level)) Log(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) const { Logf(Level::Debug, f, std::forward<A>(args)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const { Logf(Level::Info, f, std::forward<A>(args)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) const { Logf(Level::Warning, f, std::forward<A>(args)...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const { Logf(Level::Error, f, std::forward<A>(args)...); }

  // The line the logger would write for this entry's record (see Logger::Render).
  std::string Render(Level level, std::string_view msg) const;
  // Logs the record and gives its line: the very bytes the log received (see
  // Logger::WriteAndRender).
  std::string LogAndRender(Level level, std::string_view msg) const;

 private:
  std::shared_ptr<const Fields> fields_;
  std::optional<base::Time> time_;
};

// ---- component logging contexts ----

// An entry with "component" = name and "instance_id" = the instance's address in lower-case
// hexadecimal without prefix or leading zeros.
Entry NewComponent(std::string_view name, const void* instance);
// NewComponent, then ComponentInitMsg with the parent context.
Entry NewComponentWithInitMsg(std::string_view name, const void* instance, const base::Context& parent);
// Logs "init" at debug level through SetParent(entry, ctx).
void ComponentInitMsg(const Entry& entry, const base::Context& ctx);
// A context derived from ctx that carries the entry's "component" and "instance_id" as the
// parent record for components started under it (missing or non-text fields count as "").
base::Context NewChildContext(const base::Context& ctx, const Entry& entry);
// The entry with "parent" and "parent_id" from the context's parent record; unchanged when the
// context carries none.
Entry SetParent(const Entry& entry, const base::Context& ctx);

}  // namespace quorix::logging
