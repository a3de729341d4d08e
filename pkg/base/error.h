// Errors as values: a cheap, copyable, nullable handle on an immutable error object.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace quorix::base {

// The object behind an error. Kinds of errors derive from it and add what callers branch on
// (a code, a restart flag, a process state, ...).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The text that "%v" prints.
  virtual std::string text() const = 0;
};

// A plain error that is only its text.
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// An empty Error means success. Copies share the object, so identity survives copying. Must be
// looked at: a call whose Error is dropped does not compile; where dropping is right, say so with
// a (void) cast and a reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // The error's text; empty for success.
  std::string text() const { return p_ ? p_->text() : std::string(); }

  // The kind of the error itself (never looks through wrapping): a pointer or null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(p_.get());
  }

  // Identity: both handles name the same error object (two successes are not identical).
  bool Is(const Error& other) const { return p_ != nullptr && p_ == other.p_; }

  const std::shared_ptr<const ErrorBase>& ptr() const { return p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A new plain error with the given text.
Error NewError(std::string text);

// A new plain error from a fmt format ("failed to read %s: %v" is written "failed to read {}: {}").
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// Makes an error of kind T (derived from ErrorBase).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A value or an Error: std::expected<T, Error> in every respect, and must be looked at like an
// Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT: implicit
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The two context errors: process-wide singletons, compared by identity.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// The lower-case, locale-independent text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// An operating-system error: "<op> <path>: <errno text>" ("open /etc/x: permission denied").
// The errno value is kept for callers that branch on it.
class OSError : public ErrorBase {
 public:
  OSError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_, path_;
  int errnum_;
};

Error NewOSError(std::string op, std::string path, int errnum);
// A system call's failure without a path: "<op>: <errno text>".
Error NewSyscallError(std::string op, int errnum);

// Programming errors: logs the text at panic level when a panic hook is installed, runs the
// panic cleanup when one is set, writes "panic: <text>" to standard error and aborts.
[[noreturn]] void Panic(std::string_view text);
// The logging package installs a hook so that panics reach the log as well.
void SetPanicHook(void (*hook)(std::string_view text));
// What must be put back before a panic ends the process, such as a terminal in raw mode and the
// log lines held while it was: set by the part that took it for as long as it is needed, and
// reset (to what it gives back) afterwards. Panic runs it at most once, on the panicking task,
// after logging the text and before writing it to standard error.
using PanicCleanup = void (*)();
PanicCleanup SetPanicCleanup(PanicCleanup cleanup);

}  // namespace quorix::base

// Errors print with fmt as their text (and take the specifications of a text). format is
// defined in error.cpp, so that users need only fmt/core.h.
template <>
struct fmt::formatter<quorix::base::Error> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const quorix::base::Error& e,
                                       fmt::format_context& ctx) const;
};
