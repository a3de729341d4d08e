// A report server for tests, on the loopback interface at a free port. It takes one HTTP request
// per connection: the head, then the body with Content-Length or in chunks (after a
// "100 Continue" when the client expects one). Tests link it, and so does the node harness, whose
// every cluster uploads its problem reports to one of these and nowhere else; the daemon and the
// tool never do.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"

namespace quorix::problemreport::testserver {

// What the report server received on one connection.
struct Upload {
  std::string head;       // the request line and the headers, each line ending in CRLF
  std::string body;       // the body, chunks decoded
  bool complete = false;  // the whole body arrived
};

// A whole HTTP response with the status ("200 OK") and the body; the connection closes after it.
std::string HTTPResponse(const std::string& status, const std::string& body);

// Serves the connections one after the other on its own task, until it is destroyed. Any thread
// may call its methods.
class ReportServer {
 public:
  // Tag of the server that answers nothing.
  struct Hold {};

  // Answers each complete upload with 200 and "status=OK;<number of the upload>".
  ReportServer();
  // Answers each request with the given whole response (see HTTPResponse).
  explicit ReportServer(std::string reply);
  // Answers nothing: keeps each connection until the client goes away or the server ends.
  explicit ReportServer(Hold);
  // Stops serving, closes the connection it holds and joins its task.
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const;
  // "http://127.0.0.1:<port>/upload".
  std::string URL() const;
  // The bodies of the complete uploads so far, in order.
  std::vector<std::string> Uploads() const;
  // Every request, in order, sent before it is answered (the first 64 are kept until received).
  const base::Chan<Upload>& Requests() const { return requests_; }

 private:
  enum class Mode { kCount, kReply, kHold };
  ReportServer(Mode mode, std::string reply);
  void serve();
  void handle(int conn);
  // Waits until conn has bytes to read or the server ends; false when the server ends.
  bool wait(int conn) const;

  const Mode mode_;
  const std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  base::Chan<Upload> requests_{64};
  mutable base::Mutex mu_;
  std::vector<std::string> uploads_ GUARDED_BY(mu_);
  base::Task task_;
};

}  // namespace quorix::problemreport::testserver
