// A test helper: catches what the process logger writes, as JSON lines in memory. It lives in
// the library logging_testing, which only test programs link.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/time.h"
#include "pkg/logging/logging.h"

namespace quorix::logging {

namespace detail {
struct CaptureBuffer;
}

// While it lives, the process logger writes JSON lines at the chosen level into memory instead
// of its output; the destructor puts the previous output, formatter and level back. Hooks are
// left alone. Captures do not nest across tasks: make one at a time.
class CaptureLogs {
 public:
  explicit CaptureLogs(Level level = Level::Trace);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  // The lines written so far, without their newlines.
  std::vector<std::string> Lines() const;
  // The lines parsed as JSON (a line that does not parse is a discarded value).
  std::vector<nlohmann::json> Records() const;
  // Everything written so far, exactly as written.
  std::string Text() const;

  // Waits until pred, called with every record captured so far, returns true (true) or the time
  // has passed (false). Wakes up for each new line; never polls. pred runs under the capture's
  // lock: it must look only at the records it is given, never call Lines() or Records().
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
               base::Duration timeout = 10 * base::Second) const;
  // Waits for a record with this "msg".
  bool WaitForMsg(const std::string& msg, base::Duration timeout = 10 * base::Second) const;

 private:
  std::shared_ptr<detail::CaptureBuffer> buf_;
  std::shared_ptr<Sink> prev_out_;
  std::shared_ptr<const Formatter> prev_formatter_;
  Level prev_level_;
};

}  // namespace quorix::logging
