/*
 * Constructors for text and OS errors, the two context-error singletons, and the panic path. Panic
 * runs an optional hook and a one-time cleanup, writes the message straight to standard error and
 * aborts. The fmt formatter prints an Error through its text.
 */
#include "pkg/base/error.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace quorix::base {

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

const Error& Canceled() {
  // A function-local static is built once, so every caller gets the same Error and identity tests
  // with Is work.
  static const Error e = NewError("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

std::string ErrnoText(int errnum) {
  // strerrordesc_np gives the English text whatever the locale.
  const char* d = strerrordesc_np(errnum);
  if (d == nullptr) {
    return "errno " + std::to_string(errnum);
  }
  std::string s(d);
  // Only the first letter is lowercased: "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string OSError::text() const {
  if (path_.empty()) {
    return op_ + ": " + ErrnoText(errnum_);
  }
  // E.g. op "open" and path "/tmp/x" give "open /tmp/x: no such file or directory".
  return op_ + " " + path_ + ": " + ErrnoText(errnum_);
}

Error NewOSError(std::string op, std::string path, int errnum) {
  return MakeError<OSError>(std::move(op), std::move(path), errnum);
}

Error NewSyscallError(std::string op, int errnum) {
  return MakeError<OSError>(std::move(op), std::string(), errnum);
}

namespace {
std::atomic<void (*)(std::string_view)> g_panic_hook{nullptr};
std::atomic<PanicCleanup> g_panic_cleanup{nullptr};
}  // namespace

void SetPanicHook(void (*hook)(std::string_view)) { g_panic_hook.store(hook); }

PanicCleanup SetPanicCleanup(PanicCleanup cleanup) { return g_panic_cleanup.exchange(cleanup); }

void Panic(std::string_view text) {
  if (auto hook = g_panic_hook.load()) {
    hook(text);
  }
  // Taken out first: a panic inside the cleanup does not run it again.
  if (PanicCleanup cleanup = g_panic_cleanup.exchange(nullptr)) {
    cleanup();
  }
  std::string line = "panic: ";
  line.append(text);
  line.push_back('\n');
  // A plain write to descriptor 2, with its result ignored, since the process aborts next.
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace quorix::base

fmt::format_context::iterator fmt::formatter<quorix::base::Error>::format(
    const quorix::base::Error& e, fmt::format_context& ctx) const {
  std::string t = e.text();
  return fmt::formatter<std::string_view>::format(t, ctx);
}
