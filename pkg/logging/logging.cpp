/*
 * Implements the process logger. Entries collect fields and an optional time and hand them to the
 * single Logger. The Logger checks the level, then, under its mutex, formats the record once,
 * fires each hook and writes the line to its sink. Thread-local flags drop records logged from
 * inside the logger and keep base::Panic from logging twice. Two formatters render records: JSON
 * with sorted keys, or space-separated key=value text.
 */
#include "pkg/logging/logging.h"

#include <cerrno>
#include <map>

#include <unistd.h>

#include <fmt/core.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace quorix::logging {

namespace {

// Set while this thread is inside the logger (formatting, firing hooks, writing), so that a
// record logged from there, or a panic raised there, never waits for the logger's own lock.
thread_local bool t_in_logger = false;
// Set by Entry::Panic once it has logged, so that the panic hook does not log the same text again.
thread_local bool t_panic_logged = false;

class InLogger {
 public:
  // The destructor clears the flag rather than restoring it, also when the scope exits through an
  // exception.
  InLogger() { t_in_logger = true; }
  ~InLogger() { t_in_logger = false; }
  InLogger(const InLogger&) = delete;
  InLogger& operator=(const InLogger&) = delete;
};

void LogPanic(std::string_view text) {
  // Returns at once inside the logger, where taking its mutex again would deadlock, and when
  // Entry::Panic has already passed this text to the logger.
  if (t_panic_logged || t_in_logger) {
    return;
  }
  static const Fields kNoFields;
  Logger::Get().Write(Level::Panic, text, kNoFields);
}

// base::Panic logs through the process logger as soon as this library is part of the program.
[[maybe_unused]] const bool g_panic_hook_installed = (base::SetPanicHook(&LogPanic), true);

const Fields& EmptyFields() {
  static const Fields empty;
  return empty;
}

// The key under which a field is written: the logger's own member names get a "fields." prefix.
std::string MemberKey(const std::string& key) {
  if (key == "time" || key == "msg" || key == "level") {
    // A field named msg is written as fields.msg, so it cannot collide with the record's own
    // members.
    return "fields." + key;
  }
  return key;
}

// Values of the text form are written bare when they consist only of these characters.
bool NeedsQuoting(std::string_view s) {
  // An empty value is always quoted; "node-1.a" stays bare, while "a b" or "x=y" gets quoted.
  if (s.empty()) {
    return true;
  }
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) {
      return true;
    }
  }
  return false;
}

void AppendTextPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) {
    out.push_back(' ');
  }
  out.append(key);
  out.push_back('=');
  if (NeedsQuoting(value)) {
    out.append(base::Quote(value));
  } else {
    out.append(value);
  }
}

}  // namespace

// ---- levels ----

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

base::Result<Level> ParseLevel(std::string_view text) {
  // Matching ignores case, and both warn and warning give Warning; anything else fails with the
  // quoted text.
  static const std::pair<std::string_view, Level> kWords[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal},     {"error", Level::Error},
      {"warn", Level::Warning}, {"warning", Level::Warning}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [word, level] : kWords) {
    if (base::EqualFold(text, word)) {
      return level;
    }
  }
  return base::Fail(base::Errorf("not a valid log level: {}", base::Quote(text)));
}

// ---- values ----

Value::Value(const base::Error& e) {
  // A false error leaves the value as default-constructed; a true one becomes its text.
  if (e) {
    kind_ = Kind::String;
    s_ = e.text();
  }
}

Value::Value(base::Duration d) : kind_(Kind::String), s_(base::FormatDuration(d)) {}

Value::Value(const base::Time& t) : kind_(Kind::String), s_(t.FormatRFC3339Nano()) {}

Value::Value(const std::vector<std::string>& list) : kind_(Kind::List) {
  auto items = std::make_shared<std::vector<Value>>();
  items->reserve(list.size());
  for (const auto& s : list) {
    items->emplace_back(s);
  }
  list_ = std::move(items);
}

Value Value::Json(std::string compact_json) {
  Value v;
  // The text is not checked: WriteJSON emits it raw and Text returns it as is.
  v.kind_ = Kind::Json;
  v.s_ = std::move(compact_json);
  return v;
}

void Value::WriteJSON(base::json::Writer& w) const {
  switch (kind_) {
    case Kind::Null:
      w.Null();
      return;
    case Kind::String:
      w.String(s_);
      return;
    case Kind::Int:
      w.Int(i_);
      return;
    case Kind::Uint:
      w.Uint(u_);
      return;
    case Kind::Bool:
      w.Bool(b_);
      return;
    case Kind::Double:
      w.Double(d_);
      return;
    case Kind::Json:
      w.Raw(s_);
      return;
    case Kind::List:
      w.BeginArray();
      for (const auto& v : *list_) {
        v.WriteJSON(w);
      }
      w.EndArray();
      return;
    case Kind::Map:
      w.BeginObject();
      for (const auto& [k, v] : *map_) {
        w.Key(k);
        v.WriteJSON(w);
      }
      w.EndObject();
      return;
  }
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::Null:
      // Example renderings: a list of a and b is "[a b]", a map from k to 1 is "map[k:1]", and
      // null is "<nil>".
      return "<nil>";
    case Kind::String:
    case Kind::Json:
      return s_;
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_);
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Double:
      return fmt::format("{}", d_);
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append((*list_)[i].Text());
      }
      out.push_back(']');
      return out;
    }
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : *map_) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        out.append(v.Text());
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

// ---- formatters ----

std::string JSONFormatter::Format(const Record& r) const {
  const Value time(r.time.FormatRFC3339Nano());
  const Value level(LevelName(r.level));
  const Value msg(r.msg);
  // std::string orders its keys by unsigned byte values.
  std::map<std::string, const Value*> members;
  for (const auto& [key, value] : r.fields) {
    // Record fields go in first, under MemberKey, so the three fixed members added after them
    // cannot be shadowed; of two fields with one key, the last wins. The pointers stay valid
    // because the locals and r outlive the writer.
    members[MemberKey(key)] = &value;
  }
  members["time"] = &time;
  members["level"] = &level;
  members["msg"] = &msg;

  base::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    value->WriteJSON(w);
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

std::string TextFormatter::Format(const Record& r) const {
  std::string line;
  // time, level and msg always lead, in that order, followed by the fields sorted by key.
  AppendTextPair(line, "time", r.time.FormatRFC3339Nano());
  AppendTextPair(line, "level", LevelName(r.level));
  AppendTextPair(line, "msg", r.msg);
  std::map<std::string, const Value*> sorted;
  for (const auto& [key, value] : r.fields) {
    sorted[MemberKey(key)] = &value;
  }
  for (const auto& [key, value] : sorted) {
    AppendTextPair(line, key, value->Text());
  }
  line.push_back('\n');
  return line;
}

// ---- sinks ----

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) {
    ::close(fd_);
  }
}

void FdSink::Write(std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    // write may take only part of the line, so the loop resumes at off; EINTR retries, and any
    // other error drops the rest of the line.
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report a failing log destination
    }
    off += static_cast<size_t>(n);
  }
}

// ---- logger ----

Logger::Logger()
    : level_(static_cast<int>(Level::Info)),
      out_(std::make_shared<FdSink>(STDERR_FILENO)),
      formatter_(std::make_shared<TextFormatter>()) {}

Logger& Logger::Get() {
  // Never destroyed: tasks may log while the program ends.
  static Logger* const logger = new Logger();
  return *logger;
}

// The level is an atomic read without the mutex, so level checks never wait for a write in
// progress.
void Logger::SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

Level Logger::GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

bool Logger::Enabled(Level level) const {
  // A level passes when its number is at most the threshold's number.
  return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
}

void Logger::SetOutput(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> old;
  {
    base::MutexLock lk(mu_);
    old = std::exchange(out_, std::move(sink));
  }
  // The old sink (and an owned descriptor) goes away outside the lock.
}

std::shared_ptr<Sink> Logger::Output() const {
  base::MutexLock lk(mu_);
  return out_;
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> f) {
  if (!f) {
    base::Panic("logging: null formatter");
  }
  // Declared before the lock, so the old formatter is destroyed after the mutex is released.
  std::shared_ptr<const Formatter> old;
  base::MutexLock lk(mu_);
  old = std::exchange(formatter_, std::move(f));
}

std::shared_ptr<const Formatter> Logger::GetFormatter() const {
  base::MutexLock lk(mu_);
  return formatter_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  base::MutexLock lk(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::ClearHooks() {
  // Same order as in SetFormatter: the removed hooks are destroyed after the mutex is released.
  std::vector<std::shared_ptr<Hook>> old;
  base::MutexLock lk(mu_);
  old.swap(hooks_);
}

void Logger::Write(Level level, std::string_view msg, const Fields& fields, const std::optional<base::Time>& at) {
  // Both checks run before the mutex. A disabled record costs no lock, and one logged on this
  // thread from a hook, sink or formatter is dropped instead of deadlocking.
  if (!Enabled(level) || t_in_logger) {
    return;
  }
  InLogger inside;
  base::MutexLock lk(mu_);
  // With neither a sink nor hooks, nothing would see the record, so it is not even formatted.
  if (!out_ && hooks_.empty()) {
    return;
  }
  writeLocked(Record{at ? *at : base::Time::Now(), level, msg, fields}, true);
}

std::string Logger::WriteAndRender(Level level, std::string_view msg, const Fields& fields,
                                   const std::optional<base::Time>& at) {
  if (t_in_logger) {
    // Unlike Write, this cannot drop the record quietly, since its caller needs the rendered text.
    base::Panic("logging: a record rendered from inside the logger");
  }
  InLogger inside;
  base::MutexLock lk(mu_);
  // The line is rendered even for a disabled level; the level only decides whether the hooks and
  // the sink get it.
  return writeLocked(Record{at ? *at : base::Time::Now(), level, msg, fields}, Enabled(level));
}

std::string Logger::writeLocked(const Record& r, bool enabled) {
  // Formatted once. Each hook receives the record together with the formatter before the sink
  // writes this line.
  std::string line = formatter_->Format(r);
  if (enabled) {
    for (const auto& h : hooks_) {
      h->Fire(r, *formatter_);
    }
    if (out_) {
      out_->Write(line);
    }
  }
  return line;
}

std::string Logger::Render(Level level, std::string_view msg, const Fields& fields,
                           const std::optional<base::Time>& at) const {
  // The formatter is copied under the mutex and used outside it, so rendering blocks no writer;
  // nothing reaches the hooks or the sink.
  const std::shared_ptr<const Formatter> f = GetFormatter();
  const Record r{at ? *at : base::Time::Now(), level, msg, fields};
  InLogger inside;
  return f->Format(r);
}

// ---- entries ----

Entry Entry::WithField(std::string key, Value v) const {
  return WithFields({logging::Field{std::move(key), std::move(v)}});
}

Entry Entry::WithFields(std::initializer_list<logging::Field> fields) const {
  // Copy on write: the merged vector is new, so entries sharing the old fields are unchanged. For
  // {a:1, b:2} with {b:3, c:4} the result is {a:1, b:3, c:4}, where a key already present keeps
  // its place.
  auto merged = std::make_shared<Fields>(this->fields());
  for (const auto& f : fields) {
    bool replaced = false;
    for (auto& existing : *merged) {
      if (existing.first == f.first) {
        existing.second = f.second;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      merged->push_back(f);
    }
  }
  Entry e;
  e.fields_ = std::move(merged);
  e.time_ = time_;
  return e;
}

Entry Entry::WithTime(const base::Time& t) const {
  Entry e = *this;
  e.time_ = t;
  return e;
}

const Value* Entry::Field(std::string_view key) const {
  for (const auto& [k, v] : fields()) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

// An entry without fields shares one static empty list.
const Fields& Entry::fields() const { return fields_ ? *fields_ : EmptyFields(); }

void Entry::Log(Level level, std::string_view msg) const {
  Logger& l = Logger::Get();
  // Checked here too, so a disabled level skips the call entirely; Write checks again.
  if (l.Enabled(level)) {
    l.Write(level, msg, fields(), time_);
  }
}

void Entry::Fatal(std::string_view msg) const {
  // _exit ends the process straight after the record is written, without running destructors or
  // atexit handlers.
  Log(Level::Fatal, msg);
  ::_exit(1);
}

void Entry::Panic(std::string_view msg) const {
  Log(Level::Panic, msg);
  // Set after logging, so the hook that base::Panic calls skips a second record of the same text.
  t_panic_logged = true;
  base::Panic(msg);
}

std::string Entry::Render(Level level, std::string_view msg) const {
  return Logger::Get().Render(level, msg, fields(), time_);
}

// Unlike Render, this also fires the hooks and writes the line when the level is enabled.
std::string Entry::LogAndRender(Level level, std::string_view msg) const {
  return Logger::Get().WriteAndRender(level, msg, fields(), time_);
}

}  // namespace quorix::logging
