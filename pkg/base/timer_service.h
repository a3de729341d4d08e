// A single background thread that runs callbacks at steady-clock deadlines. It serves the real
// clock's timers and context deadlines.
#pragma once

#include <cstdint>
#include <functional>

#include "pkg/base/context.h"

namespace quorix::base::detail {

// Schedules fn to run on the service thread at the deadline; returns an id for Cancel.
uint64_t ScheduleAt(SteadyTime deadline, std::function<void()> fn);
// Forgets a scheduled callback; true when it had not started to run yet.
bool CancelScheduled(uint64_t id);

}  // namespace quorix::base::detail
