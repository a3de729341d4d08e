/*
 * Uploads one report archive per call as an HTTP POST, through the curl API of an HTTP library
 * that the push loads by file name. Push copies the URL under the mutex, validates it, and builds
 * a one-part multipart form whose data readBody pulls from the caller's reader while the request
 * is sent. The transfer runs on a multi handle that a loop polls; a helper task wakes that loop
 * when the context ends. readHeader and readReply fill the shared exchange with the final status
 * line and at most 64 bytes of body. Push then maps that state to an id or an error in a fixed
 * order, and curlCleanup releases the handles on every return path.
 */
#include "pkg/problemreport/registry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <re2/re2.h>

#include "pkg/base/quote.h"
#include "pkg/base/select.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/problemreport/http_library.h"

namespace quorix::problemreport {

// Built on the first call; every later call returns the same object. Push returns it before
// loading the library or logging anything.
const base::Error& errEmptyURL() {
  static const base::Error e = base::NewError("registry URL is empty");
  return e;
}

namespace {

// The "status=OK;" prefix is 10 bytes, so an id of up to 54 digits fits in the bytes that are
// read.
constexpr size_t kReplyLimit = 64;  // bytes of the reply that are read

const re2::RE2& rePRPostReply() {
  // Anchored at the start of the body, after optional white space; only the digits are captured
  // and anything after them is ignored. For example, "status=OK;123;more text follows" yields
  // "123".
  static const re2::RE2 re(R"(^\s*status=OK;(\d+))");
  return re;
}

// One request's state, shared with libcurl's callbacks.
struct exchange {
  // Set by Push before the transfer; only readBody uses it.
  base::Reader* reader = nullptr;
  // Push checks this before any other outcome, because an aborted upload also ends the transfer
  // with a curl error.
  base::Error readErr;    // the archive could not be read: the upload was aborted
  // Parsed from the first three characters of statusText and reset to 0 by each new status line.
  long status = 0;        // of the last status line
  std::string statusText; // "500 Internal Server Error"
  // Set by the blank line that ends a header block whose status is at least 200. A new status line
  // clears it, so an interim 1xx block does not count as the response.
  bool headersDone = false;
  std::string body;       // at most kReplyLimit bytes
  bool bodyFull = false;  // the transfer was stopped because enough of the body was read
};

// Data callback of the form's file part. size*nitems is the room in curl's buffer, and the return
// value is the number of bytes the reader placed there. curl takes a return of 0 as the end of the
// part, after which it sends the closing boundary.
size_t readBody(char* buf, size_t size, size_t nitems, void* arg) {
  auto* x = static_cast<exchange*>(arg);
  size_t n = size * nitems;
  if (n == 0) return 0;
  auto got = x->reader->Read(buf, n);
  if (!got) {
    x->readErr = got.error();
    // Aborting the transfer here means the closing boundary is never sent, so the server sees an
    // incomplete form. The reader's error is kept for Push.
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Called once per header line, status lines included. Trailing CR and LF are trimmed before the
// line is examined.
size_t readHeader(char* buf, size_t size, size_t nitems, void* arg) {
  auto* x = static_cast<exchange*>(arg);
  size_t n = size * nitems;
  std::string_view line(buf, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): "HTTP/1.1 500 Internal Server Error".
    x->headersDone = false;
    // Everything after the first space is the status text. "HTTP/1.1 500 Internal Server Error"
    // gives statusText "500 Internal Server Error" and status 500. The digit loop stops at the
    // first non-digit or after three characters.
    size_t sp = line.find(' ');
    x->statusText = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    x->status = 0;
    for (char c : std::string_view(x->statusText).substr(0, 3)) {
      if (c < '0' || c > '9') break;
      x->status = x->status * 10 + (c - '0');
    }
  } else if (line.empty() && x->status >= 200) {
    x->headersDone = true;
  }
  // Returning fewer bytes than curl passed would make curl fail the transfer.
  return n;
}

// Write callback for the reply body. take is capped at the room left: with 60 bytes already stored
// and a 10-byte chunk, take is 4, the size reaches 64, and 0 is returned.
size_t readReply(char* p, size_t size, size_t nitems, void* arg) {
  auto* x = static_cast<exchange*>(arg);
  size_t n = size * nitems;
  size_t take = std::min(n, kReplyLimit - x->body.size());
  x->body.append(p, take);
  if (x->body.size() == kReplyLimit) {
    x->bodyFull = true;
    // curl reports this short return as CURLE_WRITE_ERROR. Push accepts that error only when
    // bodyFull is set.
    return 0;  // stops the transfer: the rest of the reply is not read
  }
  return n;
}

// Releases whatever Push has obtained so far. The easy handle is removed from the multi handle
// (only if it was added) before it is cleaned up. The form and header list, which the easy
// handle's options point to, are freed after the easy handle.
struct curlCleanup {
  const HTTPLibrary& lib;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  ~curlCleanup() {
    if (multi && easy && added) lib.multi_remove_handle(multi, easy);
    if (easy) lib.easy_cleanup(easy);
    if (mime) lib.mime_free(mime);
    if (multi) lib.multi_cleanup(multi);
    if (headers) lib.slist_free_all(headers);
  }
};

}  // namespace

// Nothing is loaded or checked here. An empty URL is only rejected by Push.
OVKReportsRegistry::OVKReportsRegistry(std::string url, UploadLimits limits, std::string httpLibrary)
    : log_(logging::NewComponent("ovk_pr_registry", this)),
      limits_(limits),
      httpLibrary_(std::move(httpLibrary)),
      url_(std::move(url)) {}

// Uses the default library name, kHTTPLibrary.
std::unique_ptr<OVKReportsRegistry> NewOVKReportsRegistry(std::string url, UploadLimits limits) {
  return std::make_unique<OVKReportsRegistry>(std::move(url), limits);
}

// Only pushes that start afterwards see the new URL; pushes in progress keep the copy they took.
void OVKReportsRegistry::SetURL(std::string url) {
  base::MutexLock lock(mu_);
  log_.WithFields({{"old_url", url_}, {"new_url", url}}).Debug("set server URL");
  url_ = std::move(url);
}

base::Result<std::string> OVKReportsRegistry::Push(const base::Context& ctx, base::Reader& reader) {
  // The URL is copied under the lock, so the lock is not held during the transfer and SetURL never
  // waits for a push.
  std::string url;
  {
    base::MutexLock lock(mu_);
    url = url_;
  }
  if (url.empty()) return base::Fail(errEmptyURL());
  const logging::Entry log = logging::SetParent(log_, ctx);

  // The request, made by the HTTP library, which the first push loads.
  const base::Result<const HTTPLibrary*> loaded = LoadHTTPLibrary(httpLibrary_);
  if (!loaded) {
    log.WithError(loaded.error()).Error("failed to create POST request");
    return base::Fail(loaded.error());
  }
  const HTTPLibrary& lib = **loaded;
  curlCleanup c{lib};
  CURLU* u = lib.url();
  CURLUcode uc = u ? lib.url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  lib.url_cleanup(u);
  c.easy = uc == CURLUE_OK ? lib.easy_init() : nullptr;
  if (c.easy == nullptr) {
    base::Error e = uc != CURLUE_OK ? base::Errorf("parse {}: {}", base::Quote(url), lib.url_strerror(uc))
                                    : base::NewError("cannot make an HTTP request");
    log.WithError(e).Error("failed to create POST request");
    return base::Fail(e);
  }

  // The callbacks receive x's address, so x must stay alive until the transfer loop below has
  // ended.
  exchange x;
  x.reader = &reader;
  c.mime = lib.mime_init(c.easy);
  curl_mimepart* part = c.mime ? lib.mime_addpart(c.mime) : nullptr;
  // A data size of -1 tells curl the part's size is unknown, so the body goes out with chunked
  // transfer coding and no Content-Length. Any failed step in building the form fails the push
  // before anything is sent.
  if (part == nullptr || lib.mime_name(part, "name") != CURLE_OK ||
      lib.mime_filename(part, "report.tar.gz") != CURLE_OK ||
      lib.mime_type(part, "application/octet-stream") != CURLE_OK ||
      lib.mime_data_cb(part, -1, readBody, nullptr, nullptr, &x) != CURLE_OK) {
    base::Error e = base::NewError("cannot make the multipart form");
    log.WithError(e).Error("failed to create a multipart file form");
    return base::Fail(e);
  }

  // Zeroed so that errbuf[0] shows whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A header with an empty value makes curl drop its Expect: 100-continue header, so curl does not
  // wait for an interim reply.
  c.headers = lib.slist_append(nullptr, "Expect:");  // send the body at once
  lib.easy_setopt(c.easy, CURLOPT_URL, url.c_str());
  // Any other scheme, such as ftp, fails the transfer; the failure is reported as a "Post" error.
  lib.easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 on HTTPS too: the body goes out with chunked transfer coding, and a status that
  // is not 200 comes with the reason phrase that the error carries.
  lib.easy_setopt(c.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(c.easy, CURLOPT_MIMEPOST, c.mime);
  lib.easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
  // curl then uses no signals for its timeouts, which is needed when pushes run on several
  // threads.
  lib.easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
  // A server that cannot be reached, or that stops taking the report or answering, fails the
  // push within these bounds.
  using std::chrono::duration_cast;
  // Each bound is clamped to at least 1, because curl takes 0 as its default or as no check. For
  // example, a lowSpeedTime of 500 ms truncates to 0 seconds and is sent as 1.
  const int64_t connectMs = duration_cast<std::chrono::milliseconds>(limits_.connectTimeout).count();
  const int64_t slowSeconds = duration_cast<std::chrono::seconds>(limits_.lowSpeedTime).count();
  lib.easy_setopt(c.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, connectMs)));
  lib.easy_setopt(c.easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<int64_t>(1, limits_.lowSpeedBytes)));
  lib.easy_setopt(c.easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, slowSeconds)));
  lib.easy_setopt(c.easy, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c.easy, CURLOPT_HEADERFUNCTION, readHeader);
  lib.easy_setopt(c.easy, CURLOPT_HEADERDATA, &x);
  lib.easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, readReply);
  lib.easy_setopt(c.easy, CURLOPT_WRITEDATA, &x);

  // The exchange runs until it ends or the context does; a helper task wakes the loop up as
  // soon as the context ends.
  c.multi = lib.multi_init();
  if (c.multi == nullptr || lib.multi_add_handle(c.multi, c.easy) != CURLM_OK) {
    base::Error e = base::NewError("cannot make an HTTP request");
    log.WithError(e).Error("failed to create POST request");
    return base::Fail(e);
  }
  // Set only after a successful add, so curlCleanup removes the handle only when it was added.
  c.added = true;

  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // The waker blocks until the context ends or finished is closed, then calls multi_wakeup to
    // break the loop out of multi_poll. It copies the handle and the function pointer, so it does
    // not use lib.
    base::Signal finished = base::Signal::Make();
    CURLM* multi = c.multi;
    base::Task waker([ctx, finished, multi, wakeup = lib.multi_wakeup] {
      base::Select().Done(ctx).OnSignal(finished).Wait();
      wakeup(multi);
    });
    for (;;) {
      // Checked on each turn, so cancellation wins even when the transfer was about to finish.
      if (ctx.IsDone()) {
        canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = lib.multi_perform(c.multi, &running);
      // With one easy handle, running==0 means that transfer has ended. Its result comes from the
      // DONE message; a missing message counts as CURLE_FAILED_INIT.
      if (mc == CURLM_OK && running == 0) {
        int left = 0;
        CURLMsg* msg = lib.multi_info_read(c.multi, &left);
        result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      // Waits at most 1000 ms for socket activity or a wakeup.
      if (mc == CURLM_OK) mc = lib.multi_poll(c.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        // Multi-handle errors are copied into errbuf, so failure() reports their text.
        std::snprintf(errbuf, sizeof(errbuf), "%s", lib.multi_strerror(mc));
        break;
      }
    }
    // Closing finished lets the waker return when the transfer ended without a cancellation.
    finished.Close();
  }

  // The reader's own error is returned as is, for example "read …: input/output error".
  if (x.readErr) {
    log.WithError(x.readErr).Error("failed to send report data");
    return base::Fail(x.readErr);
  }
  if (canceled) {
    base::Error e = ctx.Err();
    log.WithError(e).Error("failed to send POST request");
    return base::Fail(e);
  }
  auto failure = [&] {
    return base::Errorf("Post {}: {}", base::Quote(url), errbuf[0] ? errbuf : lib.easy_strerror(result));
  };
  // With no final header block, the error is the transfer's error if there is one, or else "no
  // response".
  if (!x.headersDone) {
    base::Error e = result != CURLE_OK ? failure() : base::Errorf("Post {}: no response", base::Quote(url));
    log.WithError(e).Error("failed to send POST request");
    return base::Fail(e);
  }
  if (x.status != 200) {
    log.WithField("server_status", x.status).Error("bad server status");
    // The body of a non-200 reply is ignored; the error text is the status line without the
    // protocol.
    return base::Fail(base::NewError(x.statusText));
  }
  // Errors after a 200 header block still fail the push, for example a connection closed before
  // all Content-Length bytes arrived. The exception is the deliberate stop by readReply.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.bodyFull)) {
    base::Error e = failure();
    log.WithError(e).Warn("failed to receive a reply from server");
    return base::Fail(base::Errorf("failed to receive a reply from server: {}", e));
  }
  std::string id;
  // Only the first 64 bytes are matched. A body of 60 spaces followed by "status=OK;1" is cut to
  // 60 spaces and "stat", so it fails.
  if (!re2::RE2::PartialMatch(x.body, rePRPostReply(), &id)) {
    log.WithField("reply", x.body).Warn("failed to parse server reply");
    return base::Fail(base::Errorf("failed to parse server reply {}", base::Quote(x.body)));
  }
  return id;
}

}  // namespace quorix::problemreport
