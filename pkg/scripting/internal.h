// Shared by the files of the script runner.
#pragma once

#include "pkg/logging/logging.h"

namespace quorix::scripting::detail {

// The runner's one log entry (component "scripting"), made on first use.
const logging::Entry& Log();

}  // namespace quorix::scripting::detail
