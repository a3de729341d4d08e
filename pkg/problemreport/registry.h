// Sending finished reports to the report server.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/time.h"
#include "pkg/logging/logging.h"

namespace quorix::problemreport {

// Where the local store pushes a finished archive. Push reads the archive from the reader's
// position to its end and gives the report's id.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<std::string> Push(const base::Context& ctx, base::Reader& reader) = 0;
};

const base::Error& errEmptyURL();  // "registry URL is empty"

// The file name (with its interface version) of the HTTP library that uploads reports.
inline constexpr char kHTTPLibrary[] = "libcurl.so.4";

// The bounds of one upload, so that a server that cannot be reached, or that stops taking the
// report or answering, fails the push instead of holding it.
struct UploadLimits {
  base::Duration connectTimeout = 30 * base::Second;  // to open the connection (TLS included)
  // The upload is given up when fewer than lowSpeedBytes per second (sent and received together,
  // averaged over the last few seconds) pass for lowSpeedTime (whole seconds, at least 1).
  int64_t lowSpeedBytes = 1024;
  base::Duration lowSpeedTime = 60 * base::Second;
};

// The report server client: one POST per report to the server's URL, a multipart form holding
// the archive as its one file part (field "name", file name "report.tar.gz", type
// application/octet-stream), sent with chunked transfer coding while the archive is read. The
// server answers status 200 and a body starting, after optional white space, with
// "status=OK;<id>".
//
// A push fails (and the store keeps the archive) when the request cannot be sent, when reading
// the archive fails (the upload is then aborted, so the server never sees a complete form), when
// the status is not 200 (the error is the status line, "500 Internal Server Error"), when a 200
// reply cannot be read or carries no id, and when the upload passes its limits. The context
// cancels the request at once; its own error is then returned.
//
// The HTTP library (`httpLibrary`, a file name for the dynamic loader) is loaded by the first
// push; a library that cannot be loaded fails that push with an error naming it.
class OVKReportsRegistry : public Registry {
 public:
  explicit OVKReportsRegistry(std::string url, UploadLimits limits = {}, std::string httpLibrary = kHTTPLibrary);

  void SetURL(std::string url);
  base::Result<std::string> Push(const base::Context& ctx, base::Reader& reader) override;

 private:
  logging::Entry log_;  // "ovk_pr_registry"
  const UploadLimits limits_;
  const std::string httpLibrary_;
  base::Mutex mu_;
  std::string url_ GUARDED_BY(mu_);
};

std::unique_ptr<OVKReportsRegistry> NewOVKReportsRegistry(std::string url, UploadLimits limits = {});

}  // namespace quorix::problemreport
