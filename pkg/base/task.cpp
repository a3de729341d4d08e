/*
 * Turns an errno into the task start error and wraps std::thread creation so a refused thread or
 * failed allocation comes back as that error.
 */
#include "pkg/base/task.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace quorix::base {

Error TaskStartError(int errnum) {
  return NewError("failed to start a task: " + NewSyscallError("pthread_create", errnum).text());
}

Result<std::thread> TryThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(TaskStartError(e.code().value()));
  } catch (const std::bad_alloc&) {
    return Fail(TaskStartError(ENOMEM));
  }
}

}  // namespace quorix::base
