// A small report server on the loopback interface: it answers every POST with 200 and
// "status=OK;<number>" and keeps the request bodies, so that tests see the problem reports that
// nodes upload.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"

namespace quorix::harness {

class ReportServer {
 public:
  // Listens on 127.0.0.1 at a free port.
  ReportServer();
  // Stops serving and waits for the server's thread.
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string URL() const;
  // The bodies of the requests received so far.
  std::vector<std::string> Uploads() const;

 private:
  void serve();
  void handle(int conn);

  int fd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  mutable base::Mutex mu_;
  std::vector<std::string> uploads_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quorix::harness
