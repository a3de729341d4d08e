// The storage library's log output: its level and the one handler that receives its lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorix::tqs_io::log {

// Receives each library line with its library level (0 ERR .. 9 DEBUG5). Called on the thread
// that logs (the library's loop thread or a thread inside a library call); it must not block.
using HandlerFn = std::function<void(int level, std::string text)>;

// Sets the library's log level (__tqs_log_level).
void SetLevel(int32_t level);
// Installs fn as the handler, then registers the library callback that calls it.
void SetHandler(HandlerFn fn);

namespace detail {
// The callback registered with the library: hands the low 8 bits of level and exactly len bytes
// of buf to the installed handler.
void log_handler(int level, const char* buf, size_t len);
}  // namespace detail

}  // namespace quorix::tqs_io::log
