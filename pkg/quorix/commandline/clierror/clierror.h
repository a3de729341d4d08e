// The tool's error: a message and the exit code the tool ends with. It is the only kind of error
// whose code the tool honours; the entry point reports every other error of a command as a usage
// error (4) and the command runner turns the errors it sees into tool errors.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/error.h"

namespace quorix::commandline::clierror {

// Exit codes; the tool ends with no other code (0 is success).
inline constexpr int ErrSystem = 1;                            // a general failure
inline constexpr int ErrTqs = 2;                               // the key-value store or storage library
inline constexpr int ErrUnreadableState = 3;                   // the stored cluster state cannot be read
inline constexpr int ErrParam = 4;                             // a usage error
inline constexpr int ErrNotRegistered = 5;                     // the node is not registered
inline constexpr int ErrRejected = 11;                         // the master did not apply the request
inline constexpr int ErrAlreadyInCluster = 14;                 // the node is registered already
inline constexpr int ErrInterrupted = 15;                      // a signal or a time-out
inline constexpr int ErrInsufficientClusterCapabilities = 21;  // the cluster lacks a capability

class Error : public base::ErrorBase {
 public:
  Error(int code, std::string s) : s_(std::move(s)), c_(code) {}
  std::string text() const override { return s_; }
  int Code() const { return c_; }

 private:
  std::string s_;
  int c_;
};

// The message is used as it is.
base::Error NewError(int code, std::string s);

// The message is the format (fmt syntax) applied to the arguments; with no argument use
// NewError, which takes the text unchanged.
template <class A0, class... A>
base::Error NewErrorf(int code, fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  return NewError(code, fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...));
}

}  // namespace quorix::commandline::clierror
