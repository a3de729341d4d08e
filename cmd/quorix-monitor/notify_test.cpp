/*
 * Checks Notify against a NotifySocket bound either under a temporary directory or to an abstract
 * name tagged with the process id. One test checks that exactly one datagram arrives and that no
 * name means false. Another checks that names which cannot be reached give the exact error text. A
 * third checks that a full receiver queue fails the send after the time-out instead of blocking.
 */
#include "cmd/quorix-monitor/notify.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quorix-monitor/notify_socket_test.h"
#include "pkg/base/temp_dir.h"

namespace quorix::daemon {
namespace {

// The datagram reaches the socket by either form of its name; nothing is sent without a name.
TEST(NotifyTest, SendsOneDatagramToAPathOrAnAbstractName) {
  base::testing::TempDir dir;
  // The process id keeps concurrent runs from sharing an abstract name, which has no file that
  // could be removed between them.
  const std::string abstract = "@quorix-notify-test-" + std::to_string(::getpid());
  struct Case {
    std::string name;
    bool named;
  } cases[] = {
      {dir / "notify.sock", true},
      {abstract, true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::NotifySocket> sock;
    // The empty case binds nothing, so Notify must return false before it opens any socket.
    if (c.named) sock = std::make_unique<testing::NotifySocket>(c.name);
    base::Result<bool> sent = Notify(c.name.c_str(), "READY=1");
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, c.named);
    if (sock) {
      // Received waits up to 5 s for the first datagram and then only drains what is already
      // queued. Comparing with a one-element vector checks that exactly one datagram arrived.
      EXPECT_EQ(sock->Received(5000), std::vector<std::string>{"READY=1"});
    }
  }
  base::Result<bool> unset = Notify(nullptr, "READY=1");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
}

TEST(NotifyTest, NamesThatCannotBeReachedAreErrors) {
  base::testing::TempDir dir;
  const std::string closed = dir / "closed.sock";
  { testing::NotifySocket gone(closed); }  // the file stays, nobody receives
  // The name is 109 characters, 110 bytes with its zero, so it cannot fit sun_path. The "@" form
  // is 110 characters and is also refused.
  const std::string tooLong = "/" + std::string(108, 'x');
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"notify.sock", R"(notification socket "notify.sock": neither an absolute path nor an abstract name)"},
      {"@", R"(notification socket "@": neither an absolute path nor an abstract name)"},
      {"vsock:2:9", R"(notification socket "vsock:2:9": neither an absolute path nor an abstract name)"},
      {dir / "missing.sock", "sendto " + dir / "missing.sock" + ": no such file or directory"},
      {closed, "sendto " + closed + ": connection refused"},
      {"@quorix-notify-test-nobody-" + std::to_string(::getpid()),
       "sendto @quorix-notify-test-nobody-" + std::to_string(::getpid()) + ": connection refused"},
      {tooLong, "sendto " + tooLong + ": file name too long"},
      {"@" + tooLong, "sendto @" + tooLong + ": file name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<bool> sent = Notify(c.name.c_str(), "READY=1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.error);
  }
}

// A receiver whose queue stays full (the service manager busy or stuck) does not hold the send:
// it fails after its time-out.
TEST(NotifyTest, FullQueueFailsTheSendInsteadOfHoldingIt) {
  const std::string name = "@quorix-notify-test-full-" + std::to_string(::getpid());
  auto sock = std::make_unique<testing::NotifySocket>(name);
  sock->Fill();
  // Notify runs on its own thread so the test can bound the wait and still recover if the send
  // blocks.
  auto sent = std::async(std::launch::async, [&] { return Notify(name.c_str(), "READY=1"); });
  const bool returned = sent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {
    // Destroying the receiver closes its socket, which releases a blocked sendto, so sent.get()
    // below cannot hang the test.
    sock.reset();  // the receiver goes, and with it what holds the send
  }
  base::Result<bool> got = sent.get();
  // This is asserted only after get(), so the async thread has finished before the test can stop.
  ASSERT_TRUE(returned) << "the send waits for room without a limit";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "sendto " + name + ": resource temporarily unavailable");
}

}  // namespace
}  // namespace quorix::daemon
