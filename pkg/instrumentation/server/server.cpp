/*
 * Builds a prometheus::Exposer from the options, serves the registry on one anchored path, and
 * wraps it in a Server that records its listening ports. Shutdown moves the exposer into a
 * background task that destroys it and then closes a signal. The caller waits for either that
 * signal or a timer. The destructor joins the task before releasing any exposer it still holds, so
 * a stop that ran past its deadline ends before the Server is gone.
 */
#include "pkg/instrumentation/server/server.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include "pkg/base/context.h"
#include "pkg/base/select.h"
#include "pkg/base/signal.h"

namespace quorix::instrumentation::server {

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& ports,
                                                     std::weak_ptr<prometheus::Collectable> registry,
                                                     const Options& opts) {
  // duration_cast truncates, so a time-out under one millisecond counts as 0 here; for example,
  // 500 µs gives 0, which is raised to "1" below.
  const auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(opts.requestTimeout).count();
  // Zero workers becomes one thread and a non-positive time-out becomes 1 ms, so the library never
  // gets a zero value.
  std::vector<std::string> options = {
      "listening_ports", ports,
      "num_threads", std::to_string(opts.workers > 0 ? opts.workers : 1),
      "request_timeout_ms", std::to_string(timeoutMs > 0 ? timeoutMs : 1),
  };
  try {
    // The Exposer constructor binds the ports and throws when it cannot; the catch below turns
    // that into an error carrying the library's text.
    auto exposer = std::make_unique<prometheus::Exposer>(std::move(options));
    // Exactly "/metrics"; every other path is not found.
    exposer->RegisterCollectable(registry, "/metrics$");
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<Server>(new Server(std::move(exposer)));
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

// ports_ reads exposer_ and relies on exposer_ being declared before it in the class.
Server::Server(std::unique_ptr<prometheus::Exposer> exposer)
    : exposer_(std::move(exposer)), ports_(exposer_->GetListeningPorts()) {}

Server::~Server() {
  // The join comes first because after a late Shutdown the stop task may still own the exposer;
  // the reset then covers a Server that was never shut down.
  stop_.Join();
  exposer_.reset();
}

std::vector<int> Server::Ports() const { return ports_; }

base::Error Server::Shutdown(base::Duration deadline, base::Clock& clock) {
  // A second Shutdown finds exposer_ already moved out and reports success at once.
  if (!exposer_) {
    return {};
  }
  base::Signal stopped = base::Signal::Make();
  // The task owns the server while it stops it; the destructor joins it.
  stop_.Start([exposer = std::move(exposer_), stopped]() mutable {
    exposer.reset();
    stopped.Close();
  });
  auto timer = clock.NewTimer(deadline);
  // Wait returns the index of the first ready case; 0 is the stopped signal, while a fired timer
  // gives 1 and so DeadlineExceeded.
  const bool inTime = base::Select().OnSignal(stopped).Recv(timer->C()).Wait() == 0;
  timer->Stop();
  return inTime ? base::Error() : base::DeadlineExceeded();
}

}  // namespace quorix::instrumentation::server
