// The size of the daemon's worker pools: the agent's relocation pool and the master's unregister
// pool run one worker per processor the process may use.
#pragma once

namespace quorix::monitor::runtime {

// The number of processors in this process's affinity mask (at least 1); the hardware's count
// when the mask cannot be read. Safe from any task.
int processorCount();

}  // namespace quorix::monitor::runtime
