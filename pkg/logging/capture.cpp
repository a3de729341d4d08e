/*
 * Redirects the process logger into memory. The constructor saves the output, formatter and level,
 * then installs a JSON formatter and a MemorySink; the destructor restores all three. The sink and
 * the readers share one CaptureBuffer. Each write appends under its mutex and wakes waiters on its
 * condition variable, and WaitFor reparses all lines at each wake.
 */
#include "pkg/logging/capture.h"

#include <utility>

#include "pkg/base/mutex.h"

namespace quorix::logging {

namespace detail {
// Holds the raw text exactly as written and, in lines, the same writes with one trailing newline
// removed from each.
struct CaptureBuffer {
  mutable base::Mutex mu;
  mutable base::CondVar cv;
  std::string text GUARDED_BY(mu);
  std::vector<std::string> lines GUARDED_BY(mu);
};
}  // namespace detail

namespace {

class MemorySink : public Sink {
 public:
  // The sink shares ownership of the buffer, so a logger that still holds the sink writes into
  // live memory after the capture is gone.
  explicit MemorySink(std::shared_ptr<detail::CaptureBuffer> b) : b_(std::move(b)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<detail::CaptureBuffer> b_;
};

std::vector<nlohmann::json> Parse(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    out.push_back(nlohmann::json::parse(l, nullptr, /*allow_exceptions=*/false));
  }
  return out;
}

}  // namespace

void MemorySink::Write(std::string_view line) {
  {
    base::MutexLock lk(b_->mu);
    b_->text.append(line);
    std::string_view l = line;
    if (!l.empty() && l.back() == '\n') {
      l.remove_suffix(1);
    }
    b_->lines.emplace_back(l);
  }
  // Waiters are woken after the lock is released, and each one re-checks its predicate.
  b_->cv.NotifyAll();
}

CaptureLogs::CaptureLogs(Level level) : buf_(std::make_shared<detail::CaptureBuffer>()) {
  Logger& l = Logger::Get();
  prev_out_ = l.Output();
  prev_formatter_ = l.GetFormatter();
  prev_level_ = l.GetLevel();
  l.SetFormatter(std::make_shared<JSONFormatter>());
  l.SetOutput(std::make_shared<MemorySink>(buf_));
  l.SetLevel(level);
}

CaptureLogs::~CaptureLogs() {
  Logger& l = Logger::Get();
  l.SetOutput(std::move(prev_out_));
  l.SetFormatter(std::move(prev_formatter_));
  l.SetLevel(prev_level_);
}

std::vector<std::string> CaptureLogs::Lines() const {
  base::MutexLock lk(buf_->mu);
  return buf_->lines;
}

std::vector<nlohmann::json> CaptureLogs::Records() const { return Parse(Lines()); }

std::string CaptureLogs::Text() const {
  base::MutexLock lk(buf_->mu);
  return buf_->text;
}

bool CaptureLogs::WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                          base::Duration timeout) const {
  // The deadline is fixed once, so repeated wakeups do not stretch the wait.
  const auto deadline = base::DeadlineAfter(timeout);
  base::MutexLock lk(buf_->mu);
  while (!pred(Parse(buf_->lines))) {
    if (!buf_->cv.WaitUntil(buf_->mu, deadline)) {
      // At the deadline the predicate gets one last look, in case lines arrived just before it.
      return pred(Parse(buf_->lines));
    }
  }
  return true;
}

bool CaptureLogs::WaitForMsg(const std::string& msg, base::Duration timeout) const {
  return WaitFor(
      [&](const std::vector<nlohmann::json>& records) {
        for (const auto& r : records) {
          // A line that did not parse is a discarded value, not an object, and is skipped.
          if (r.is_object() && r.contains("msg") && r["msg"] == msg) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

}  // namespace quorix::logging
