// The metrics endpoint: an HTTP server that serves a metrics registry at "/metrics" in the
// Prometheus text format; every other path is not found.
//
// The server serves a few connections at once on its own threads; a connection that sends no
// request within the request time-out is closed, so that idle or stalled clients cannot hold the
// scrapes of others for long.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace quorix::instrumentation::server {

struct Options {
  // Connections served at the same time; further ones wait until one of them is done.
  size_t workers = 8;
  // How long a connection may take to send its whole request (an idle one included).
  base::Duration requestTimeout = 5 * base::Second;
};

// Threads: Listen, Shutdown, Ports and the destructor belong to the owner alone.
class Server {
 public:
  // Listens on the address, given in the HTTP library's form ("port" for every interface,
  // "ip:port", "[ip6]:port"), and serves the registry. Fails with the library's text when the
  // address cannot be used.
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& ports,
                                                      std::weak_ptr<prometheus::Collectable> registry,
                                                      const Options& opts = {});
  // Stops the server if Shutdown did not, and waits until it has stopped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The ports the server listens on.
  std::vector<int> Ports() const;

  // Stops taking connections and ends the server, whose requests under way are finished first.
  // Blocks until that is done, or until the deadline has passed on the clock: then the error is
  // "context deadline exceeded" and the stop goes on in the background (the destructor waits for
  // it). Call it once.
  base::Error Shutdown(base::Duration deadline, base::Clock& clock = base::RealClock());

 private:
  explicit Server(std::unique_ptr<prometheus::Exposer> exposer);

  std::shared_ptr<prometheus::Exposer> exposer_;  // handed to the stop
  std::vector<int> ports_;
  base::Task stop_;
};

}  // namespace quorix::instrumentation::server
