// Context: cancellation, deadlines and request-scoped values, shared down a tree of tasks.
//
// Contexts are immutable handles. Cancelling a context cancels every context derived from it,
// never its parent. Err() gives the process-wide singletons Canceled() and DeadlineExceeded(),
// so "the context's own error" can be recognised by identity.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/signal.h"
#include "pkg/base/time.h"

namespace quorix::base {

// A typed key for context values; each key object is its own identity.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
struct ContextNode;
}

using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Closed when the context ends; a null signal for a context that can never end.
  Signal Done() const;
  // Empty while the context runs; then Canceled() or DeadlineExceeded().
  Error Err() const;
  bool IsDone() const { return !Err().ok(); }
  std::optional<SteadyTime> Deadline() const;

  // The value stored under key by this context or its nearest ancestor that has one.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const void* v = LookupValue(&key);
    return static_cast<const T*>(v);
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  static Context MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  explicit Context(std::shared_ptr<detail::ContextNode> n) : n_(std::move(n)) {}
  const void* LookupValue(const void* key) const;

  std::shared_ptr<detail::ContextNode> n_;
};

// A context that ends when cancel is called or the parent ends. Calling cancel again, or from
// several tasks, is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, and also ends with DeadlineExceeded() at the deadline (real steady clock).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::MakeValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// True for the two context errors themselves (never for an error that only wraps one).
inline bool IsContextError(const Error& err) { return err.Is(Canceled()) || err.Is(DeadlineExceeded()); }

}  // namespace quorix::base
