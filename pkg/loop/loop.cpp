#include "pkg/loop/loop.h"

namespace quorix::loop {

bool DefaultFatalErrorFilter(const base::Error& err) {
  return err.Is(base::Canceled()) || err.Is(base::DeadlineExceeded());
}

}  // namespace quorix::loop
