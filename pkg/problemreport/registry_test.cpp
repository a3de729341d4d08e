/*
 * Exercises OVKReportsRegistry against a local ReportServer, which records each request's head and
 * body and whether the multipart form arrived complete, and against raw sockets that refuse or
 * never finish connections. The tests check the bytes sent on the wire, the reply-parsing rules,
 * status and transport errors, the upload limits, context cancellation and loading of the HTTP
 * library. Log records are captured with CaptureLogs and checked by message, level and fields.
 */
#include "pkg/problemreport/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/chan.h"
#include "pkg/base/chunk_reader.h"
#include "pkg/base/io.h"
#include "pkg/logging/capture.h"
#include "pkg/problemreport/testserver/report_server.h"

namespace quorix::problemreport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testserver::HTTPResponse;
using testserver::ReportServer;

// Case-insensitive lookup: the head is lowercased, so name must be given in lower case. The value
// is cut from the original head, which has the same offsets. The leading CRLF in the key keeps the
// request line from matching. Returns "" when the header is absent, which the tests use to assert
// absence.
std::string header(const std::string& head, const std::string& name) {
  std::string lower;
  for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string key = "\r\n" + name + ": ";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// Counts the captured records whose "msg" field equals msg.
int countMsg(const logging::CaptureLogs& logs, const std::string& msg) {
  int n = 0;
  for (const auto& r : logs.Records()) n += r.value("msg", "") == msg;
  return n;
}

TEST(OVKReportsRegistry, SendsOneMultipartFilePartChunked) {
  ReportServer srv(HTTPResponse("200 OK", "status=OK;123"));
  auto reg = NewOVKReportsRegistry(srv.URL());
  std::string archive;
  // The i*31%256 pattern produces every byte value, CR, LF and '-' included, so the exact body
  // comparison proves the archive passes unchanged. The size takes several reads.
  for (int i = 0; i < 300000; ++i) archive += static_cast<char>(i * 31 % 256);
  base::StringReader r(archive);
  auto id = reg->Push(base::Context::Background(), r);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "123");

  // Blocks until the server has recorded the request.
  auto req = srv.Requests().Recv(base::Context::Background());
  ASSERT_TRUE(req);
  EXPECT_THAT(req->head, StartsWith("POST /upload HTTP/1.1\r\n"));
  EXPECT_EQ(header(req->head, "transfer-encoding"), "chunked");
  // Chunked coding leaves no Content-Length; the emptied Expect header leaves no Expect line.
  EXPECT_EQ(header(req->head, "content-length"), "");
  EXPECT_EQ(header(req->head, "expect"), "");
  std::string ctype = header(req->head, "content-type");
  ASSERT_THAT(ctype, StartsWith("multipart/form-data; boundary="));
  std::string boundary = ctype.substr(std::string("multipart/form-data; boundary=").size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_TRUE(req->complete);
  // Exactly one part with its headers, the archive, and the closing boundary.
  EXPECT_EQ(req->body, "--" + boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"name\"; filename=\"report.tar.gz\"\r\n"
                           "Content-Type: application/octet-stream\r\n"
                           "\r\n" +
                           archive + "\r\n--" + boundary + "--\r\n");
}

TEST(OVKReportsRegistry, ReplyRules) {
  struct Case {
    std::string body;
    std::string id;          // empty: the push fails
    std::string reply = {};  // the whole response, when not a plain 200 with the body
  };
  // 11 + 53 = 64 bytes, exactly the reply limit.
  const std::string first64 = "status=OK;9" + std::string(53, ' ');
  const Case cases[] = {
      {"status=OK;123", "123"},
      {" \n\t\r\nstatus=OK;123", "123"},
      {"status=OK;123;more text follows", "123"},
      {"status=OK;" + std::string(100, '7'), std::string(54, '7')},  // only 64 bytes are read
      {std::string(60, ' ') + "status=OK;1", ""},
      {"status=FAILED", ""},
      {"", ""},
      // The server goes away after 64 bytes of a longer body: they are all that is read.
      {first64, "9", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + first64},
  };
  for (const auto& c : cases) {
    // HTTPResponse wraps the body in a plain 200 reply; a non-empty reply is sent as is.
    ReportServer srv(c.reply.empty() ? HTTPResponse("200 OK", c.body) : c.reply);
    auto reg = NewOVKReportsRegistry(srv.URL());
    logging::CaptureLogs logs;
    base::StringReader r("archive");
    auto id = reg->Push(base::Context::Background(), r);
    if (!c.id.empty()) {
      ASSERT_TRUE(id) << c.body << ": " << id.error().text();
      EXPECT_EQ(*id, c.id);
      EXPECT_EQ(countMsg(logs, "failed to parse server reply"), 0);
      continue;
    }
    // A 200 reply without an id is a failed push: the store keeps the archive.
    ASSERT_FALSE(id) << c.body;
    auto recs = logs.Records();
    // The warning must be the only record: nothing else is logged on this path.
    ASSERT_EQ(recs.size(), 1u) << logs.Text();
    EXPECT_EQ(recs[0].value("msg", ""), "failed to parse server reply");
    EXPECT_EQ(recs[0].value("level", ""), "warning");
    // The logged reply is the truncated body; substr leaves bodies shorter than 64 bytes whole.
    EXPECT_EQ(recs[0].value("reply", "?"), c.body.substr(0, 64));
    EXPECT_EQ(recs[0].value("component", ""), "ovk_pr_registry");
  }
}

TEST(OVKReportsRegistry, UnreadableReplyIsAFailedPush) {
  // 10 body bytes arrive out of the 50 promised before the close, so the transfer fails after a
  // 200 header block.
  ReportServer srv("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nstatus=OK;");
  auto reg = NewOVKReportsRegistry(srv.URL());
  logging::CaptureLogs logs;
  base::StringReader r("archive");
  auto id = reg->Push(base::Context::Background(), r);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), StartsWith("failed to receive a reply from server: "));
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u) << logs.Text();
  EXPECT_EQ(recs[0].value("msg", ""), "failed to receive a reply from server");
  EXPECT_EQ(recs[0].value("level", ""), "warning");
}

TEST(OVKReportsRegistry, BadStatus) {
  // The body "oops!" must not appear in the error.
  ReportServer srv("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\noops!");
  auto reg = NewOVKReportsRegistry(srv.URL());
  logging::CaptureLogs logs;
  base::StringReader r("archive");
  auto id = reg->Push(base::Context::Background(), r);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "500 Internal Server Error");
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u) << logs.Text();
  EXPECT_EQ(recs[0].value("msg", ""), "bad server status");
  EXPECT_EQ(recs[0].value("level", ""), "error");
  EXPECT_EQ(recs[0].value("server_status", 0), 500);
}

TEST(OVKReportsRegistry, EmptyURLMakesNoRequest) {
  logging::CaptureLogs logs;
  // No request is made and no record is logged.
  auto reg = NewOVKReportsRegistry("");
  base::StringReader r("archive");
  auto id = reg->Push(base::Context::Background(), r);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "registry URL is empty");
  EXPECT_TRUE(logs.Records().empty()) << logs.Text();
}

TEST(OVKReportsRegistry, UnreachableAndMalformedServers) {
  // Binding to port 0 lets the kernel pick a free port. The port is read back and the socket
  // closed, so connecting to it fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nobody listens on this port now
  const std::string closedPort = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  // A closed port and a scheme outside http and https both fail during the transfer and give a
  // "Post" error.
  for (const std::string& url : {closedPort, std::string("ftp://127.0.0.1/x")}) {
    logging::CaptureLogs logs;
    auto reg = NewOVKReportsRegistry(url);
    base::StringReader r("archive");
    auto id = reg->Push(base::Context::Background(), r);
    ASSERT_FALSE(id) << url;
    EXPECT_THAT(id.error().text(), StartsWith("Post \"" + url + "\": "));
    EXPECT_EQ(countMsg(logs, "failed to send POST request"), 1) << logs.Text();
  }
  {
    logging::CaptureLogs logs;
    // The unclosed bracket fails URL parsing, before any request.
    auto reg = NewOVKReportsRegistry("http://[::1");
    base::StringReader r("archive");
    auto id = reg->Push(base::Context::Background(), r);
    ASSERT_FALSE(id);
    EXPECT_EQ(countMsg(logs, "failed to create POST request"), 1) << logs.Text();
  }
}

TEST(OVKReportsRegistry, ReadFailureAbortsTheUpload) {
  ReportServer srv(HTTPResponse("200 OK", "status=OK;1"));
  auto reg = NewOVKReportsRegistry(srv.URL());
  logging::CaptureLogs logs;
  // 100000 bytes, then the read fails.
  base::testing::ChunkReader r(std::string(100000, 'a'), 100000,
                               base::NewError("read /var/cache/x.tgz: input/output error"));
  auto id = reg->Push(base::Context::Background(), r);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "read /var/cache/x.tgz: input/output error");
  EXPECT_EQ(countMsg(logs, "failed to send report data"), 1) << logs.Text();

  auto req = srv.Requests().Recv(base::Context::Background());
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->complete) << "the server must not see a well-formed, shortened form";
  EXPECT_THAT(req->body, ::testing::Not(HasSubstr("--\r\n")));
}

TEST(OVKReportsRegistry, CancelledByTheContext) {
  // The Hold server takes the whole request and never answers.
  ReportServer srv{ReportServer::Hold{}};
  auto reg = NewOVKReportsRegistry(srv.URL());
  logging::CaptureLogs logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the server has the complete request, so the push is waiting in the poll
  // loop and must be woken by the waker.
  std::thread canceller([&, cancel = cancel] {
    auto req = srv.Requests().Recv(base::Context::Background());  // the server has the whole request
    EXPECT_TRUE(req && req->complete);
    cancel();
  });
  base::StringReader r("archive");
  auto id = reg->Push(ctx, r);
  canceller.join();
  ASSERT_FALSE(id);
  // Push returns the context's own error.
  EXPECT_TRUE(id.error().Is(base::Canceled())) << id.error().text();
  EXPECT_EQ(countMsg(logs, "failed to send POST request"), 1) << logs.Text();
}

// A listening socket whose queue of connections is full: a further connection is never made.
class fullListener {
 public:
  // A backlog of 0 and two non-blocking connects that are never accepted fill the queue, so the
  // push's connection is not completed and its connect timeout fires.
  fullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 0), 0);
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
  }
  ~fullListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int fillers_[2] = {-1, -1};
};

// A server that never lets the connection be made, or takes the whole request and never answers:
// the push fails by its own limits (set small here), long before the context's guard ends.
TEST(OVKReportsRegistry, StalledServerFailsThePushWithinItsLimits) {
  fullListener unconnectable;
  ReportServer silent{ReportServer::Hold{}};
  // Bounds kept small so both cases fail within about a second.
  const UploadLimits limits{.connectTimeout = 200 * base::Millisecond, .lowSpeedBytes = 1024, .lowSpeedTime = base::Second};
  struct Case {
    // The cause is matched as a regular expression; the first case allows either of two curl
    // timeout messages.
    std::string label, url, cause;  // a regular expression
  } cases[] = {
      {"no connection", unconnectable.URL(), "(Connection timeout after|Timeout was reached)"},
      {"no answer", silent.URL(), "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reg = NewOVKReportsRegistry(c.url, limits);
    logging::CaptureLogs logs;
    // A 60-second guard. The check after the push shows the failure came from the limits, not from
    // the context.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60 * base::Second);
    base::StringReader r("archive");
    auto id = reg->Push(ctx, r);
    EXPECT_FALSE(ctx.IsDone()) << "the push was held until the guard ended it";
    cancel();
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().text(), StartsWith("Post \"" + c.url + "\": "));
    EXPECT_THAT(id.error().text(), ::testing::ContainsRegex(c.cause));
    EXPECT_EQ(countMsg(logs, "failed to send POST request"), 1) << logs.Text();
  }
}

// Looks for the library in this process's memory maps.
bool httpLibraryMapped() {
  return base::ReadFile("/proc/self/maps").value_or("").find("/libcurl.so") != std::string::npos;
}

// The HTTP library is mapped by the first push, not before (it runs alone in a new process, where
// nothing has loaded it yet).
TEST(OVKReportsRegistryDeathTest, TheFirstPushLoadsTheHTTPLibrary) {
  // The threadsafe style re-executes the test binary, so the child starts with no HTTP library
  // mapped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, also when run by hand
  // The child prints the mapping state before and after the push; the matcher checks that line on
  // stderr.
  EXPECT_EXIT(
      {
        ReportServer srv(HTTPResponse("200 OK", "status=OK;5"));
        auto reg = NewOVKReportsRegistry(srv.URL());
        const bool before = httpLibraryMapped();
        base::StringReader r("archive");
        auto id = reg->Push(base::Context::Background(), r);
        std::fprintf(stderr, "before=%d id=%s after=%d\n", before, id ? id->c_str() : id.error().text().c_str(),
                     httpLibraryMapped());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "before=0 id=5 after=1");
}

// A library that cannot be loaded fails the push before anything is sent; the error names it.
TEST(OVKReportsRegistry, AnHTTPLibraryThatCannotBeLoadedFailsThePush) {
  ReportServer srv(HTTPResponse("200 OK", "status=OK;5"));
  // Built directly, so that a library name that cannot be loaded can be given.
  OVKReportsRegistry reg(srv.URL(), {}, "libquorix-absent.so.0");
  logging::CaptureLogs logs;
  base::StringReader r("archive");
  auto id = reg.Push(base::Context::Background(), r);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), StartsWith("cannot load the HTTP library libquorix-absent.so.0: "));
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u) << logs.Text();
  EXPECT_EQ(recs[0].value("msg", ""), "failed to create POST request");
  EXPECT_EQ(recs[0].value("level", ""), "error");
  // The logged error field is the same text as the returned error.
  EXPECT_EQ(recs[0].value("error", ""), id.error().text());
  EXPECT_FALSE(srv.Requests().TryRecv()) << "nothing reached the server";
}

// Three concurrent pushes while SetURL sets the same URL again. Each push copies the URL under the
// mutex, so each must succeed with id "7".
TEST(OVKReportsRegistry, PushesAtOnceWhileTheURLChanges) {
  ReportServer srv(HTTPResponse("200 OK", "status=OK;7"));
  auto reg = NewOVKReportsRegistry(srv.URL());
  std::string ids[3];
  {
    std::vector<std::jthread> pushes;
    for (auto& id : ids) {
      pushes.emplace_back([&] {
        base::StringReader r("archive");
        auto got = reg->Push(base::Context::Background(), r);
        // On failure the error text is stored, so the expectation below prints it.
        id = got ? *got : got.error().text();
      });
    }
    // The jthreads join when the block ends, before the ids are checked.
    reg->SetURL(srv.URL());
  }
  for (const auto& id : ids) EXPECT_EQ(id, "7");
}

// One debug record carries both the old and the new URL.
TEST(OVKReportsRegistry, SetURLLogsTheChange) {
  logging::CaptureLogs logs;
  auto reg = NewOVKReportsRegistry("http://a/");
  reg->SetURL("http://b/");
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("msg", ""), "set server URL");
  EXPECT_EQ(recs[0].value("level", ""), "debug");
  EXPECT_EQ(recs[0].value("old_url", ""), "http://a/");
  EXPECT_EQ(recs[0].value("new_url", ""), "http://b/");
}

}  // namespace
}  // namespace quorix::problemreport
