// The storage library's profiler switch.
#pragma once

namespace quorix::tqs_io::profiler {

// Switches the library's profiler on or off (__tqs_profiler_enabled 1 or 0).
void Enable(bool on);

}  // namespace quorix::tqs_io::profiler
