#include "pkg/quorix/monitor/master_loop.h"

#include <utility>

namespace quorix::monitor {

MasterLoop::MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hbWatcher,
                       scripting::Interface& scripts, base::Clock& clock, config::global::Monitor& config)
    : client_(std::move(client)),
      hbWatcher_(std::move(hbWatcher)),
      scripts_(scripts),
      s_(NewClusterState(client_)),
      log_(logging::NewComponent("master_loop", this)),
      clock_(clock),
      configMonitor_(config) {}

MasterLoop::~MasterLoop() { Stop(); }

std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hbWatcher,
                                          scripting::Interface& scripts, base::Clock& clock,
                                          config::global::Monitor& config) {
  return std::make_unique<MasterLoop>(std::move(client), std::move(hbWatcher), scripts, clock, config);
}

base::Error MasterLoop::Start(const base::Context& ctx) {
  tasks_.Start(logging::NewChildContext(ctx, log_));
  // The rest of the start and the main task come with the master's request handling and crash
  // handling; until then the loop cannot start, and nothing of it keeps running.
  tasks_.Stop();
  return base::NewError("master loop cannot start yet");
}

void MasterLoop::Stop() { tasks_.Stop(); }

bool MasterLoop::sendError(const base::Error& err) { return errorch_.Send(tasks_.ctx(), err); }

base::Chan<base::Error> Error(const MasterLoop* loop) {
  return loop != nullptr ? loop->Error() : base::Chan<base::Error>();
}

}  // namespace quorix::monitor
