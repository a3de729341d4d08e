#include "pkg/instrumentation/server/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "pkg/base/signal.h"
#include "pkg/instrumentation/server/testing.h"

namespace quorix::instrumentation::server {
namespace {

using ::testing::HasSubstr;
using testing::Dial;
using testing::Get;

// Whether the server has closed the connection; waits at most `ms` for it.
bool closedByServer(int s, int ms) {
  // A closed peer makes the socket readable, so poll reports 1 both for data and for an orderly
  // close; a time-out gives 0.
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char b;
  // Only a zero-byte recv means the server closed the connection; pending data or an error count
  // as still open.
  return ::recv(s, &b, 1, MSG_DONTWAIT) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    // A counter with no labels, incremented once, is exposed as the line "test_scrapes_total 1".
    prometheus::BuildCounter().Name("test_scrapes_total").Help("Scrapes.").Register(*registry_).Add({}).Increment();
  }
  std::unique_ptr<Server> listen(const Options& opts) {
    // Port 0 lets the kernel pick a free port, which Ports then reports.
    auto s = Server::Listen("127.0.0.1:0", registry_, opts);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    EXPECT_EQ((*s)->Ports().size(), 1u);
    return std::move(*s);
  }
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
};

// Idle connections (here two, held for longer than the test waits) do not hold a scrape.
TEST_F(ServerTest, ScrapeIsAnsweredWhileIdleConnectionsStayOpen) {
  // A 60 s time-out outlasts the test, so the idle connections stay open throughout; the default
  // of 8 workers leaves threads free for the scrapes.
  auto srv = listen({.requestTimeout = 60 * base::Second});
  ASSERT_TRUE(srv);
  const int port = srv->Ports()[0];
  // These connect but never send a request.
  const int idle[2] = {Dial(port), Dial(port)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);

  auto [code, body] = Get(port, "/metrics");
  EXPECT_EQ(code, 200);
  EXPECT_THAT(body, HasSubstr("\ntest_scrapes_total 1\n"));
  // The registered path is anchored at its end, so a longer path and the root both get 404.
  EXPECT_EQ(Get(port, "/metrics/more").first, 404);
  EXPECT_EQ(Get(port, "/").first, 404);
  for (int s : idle) {
    // A 0 ms poll only looks at the socket's current state.
    EXPECT_FALSE(closedByServer(s, 0)) << "the scrapes were answered only after the idle connections were dropped";
    ::close(s);
  }
}

TEST_F(ServerTest, ConnectionWithoutRequestIsClosedAfterTheRequestTimeout) {
  // Here the 100 ms time-out must close the silent connection well within the 10 s the check
  // waits.
  auto srv = listen({.requestTimeout = 100 * base::Millisecond});
  ASSERT_TRUE(srv);
  const int s = Dial(srv->Ports()[0]);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(closedByServer(s, 10000));
  ::close(s);
}

TEST_F(ServerTest, AddressInUseIsAnError) {
  auto srv = listen({});
  ASSERT_TRUE(srv);
  auto again = Server::Listen("127.0.0.1:" + std::to_string(srv->Ports()[0]), registry_);
  EXPECT_FALSE(again);
}

TEST_F(ServerTest, ShutdownStopsTheServer) {
  auto srv = listen({});
  ASSERT_TRUE(srv);
  const int port = srv->Ports()[0];
  // An empty error converts to false, and once stopped nothing listens, so the connect is refused.
  EXPECT_FALSE(srv->Shutdown(5 * base::Second));
  EXPECT_EQ(Dial(port), -1);
}

// A collection that does not end holds the stop: the shutdown gives up at its deadline (on its
// clock), and the stop goes on until the collection ends.
TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  // Collect blocks until release is closed, which holds a scrape in progress and with it the
  // exposer's stop.
  class stuck : public prometheus::Collectable {
   public:
    std::vector<prometheus::MetricFamily> Collect() const override {
      entered.Close();
      release.Wait();
      return {};
    }
    base::Signal entered = base::Signal::Make();
    base::Signal release = base::Signal::Make();
  };
  auto collectable = std::make_shared<stuck>();
  auto s = Server::Listen("127.0.0.1:0", collectable, {});
  ASSERT_TRUE(s) << s.error().text();
  std::unique_ptr<Server> srv = std::move(*s);
  // The scrape runs on its own thread because it blocks inside Collect.
  auto scrape = std::async(std::launch::async, [port = srv->Ports()[0]] { return Get(port, "/metrics"); });
  // Shutdown must start only once a request is under way.
  ASSERT_TRUE(collectable->entered.WaitFor(30 * base::Second));

  base::FakeClock clock;
  auto shutdown = std::async(std::launch::async, [&] { return srv->Shutdown(5 * base::Second, clock); });
  // Advancing before Shutdown creates its timer would leave that timer never firing.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5 * base::Second);
  const bool ended = shutdown.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Release comes before the assertion so that an early return still lets the scrape and the stop
  // finish.
  collectable->release.Close();
  ASSERT_TRUE(ended);
  EXPECT_EQ(shutdown.get().text(), "context deadline exceeded");
  scrape.get();
  // The destructor joins the background stop, which can end now that the collection has returned.
  srv.reset();  // waits for the stop
}

}  // namespace
}  // namespace quorix::instrumentation::server
