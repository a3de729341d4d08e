#include "pkg/quorix/commandline/top/top.h"

#include <cstdlib>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/base/select.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/stat/fixture_test.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::commandline::top {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace st = stat::testing;

constexpr base::Duration kWait = 10 * base::Second;

// ---- layout ----

std::string Lines(const std::vector<std::unique_ptr<Widget>>& widgets, int width = 60) {
  int height = 0;
  for (const auto& w : widgets) height += w->Height();
  Canvas c(width, height);
  int y = 0;
  for (const auto& w : widgets) {
    w->Paint(c, 0, y, width);
    y += w->Height();
  }
  return c.String();
}

TableRows NodeRows(int nodes) {
  TableRows rows{{"", "NODE_IP", "STATUS"}};
  for (int i = 1; i <= nodes; ++i) rows.push_back({"", fmt::format("10.0.0.{}", i), "Active"});
  return rows;
}

TEST(TrimmerTest, TallestItemsGiveWayWithANote) {
  // Four lines and a table of 21 rows on 10 lines: the table gets 6, shows 5 and says what is left.
  std::vector<Item> items{NewLine("Cluster 'c1'"), NewLine("Nodes: 20"), NewLine("Resources: 0"), NewLine(""),
                          NewTable(NodeRows(20))};
  auto widgets = Trimmer(10).Do(items);
  ASSERT_EQ(widgets.size(), 6u);
  EXPECT_EQ(widgets[4]->Height(), 5);
  EXPECT_EQ(Lines(widgets),
            "Cluster 'c1'\nNodes: 20\nResources: 0\n\n"
            "  NODE_IP    STATUS\n"
            "  10.0.0.1   Active\n  10.0.0.2   Active\n  10.0.0.3   Active\n  10.0.0.4   Active\n"
            "16 more lines ...\n");

  // Enough room: nothing changes.
  EXPECT_EQ(Trimmer(25).Do(items).size(), 5u);

  // Two tables: the taller one gives way first, then both down to their minimum of 3 (header,
  // one row, the note); lines never shrink, so the screen stays taller than the terminal.
  std::vector<Item> two{NewLine("a"), NewTable(NodeRows(9)), NewTable(NodeRows(4))};
  widgets = Trimmer(9).Do(two);
  ASSERT_EQ(widgets.size(), 5u);
  EXPECT_EQ(widgets[1]->Height(), 3);  // 10 rows wanted, 4 given: 3 shown and the note
  EXPECT_EQ(widgets[3]->Height(), 3);  // 5 rows wanted, 4 given
  EXPECT_THAT(Lines(widgets), HasSubstr("\n7 more lines ...\n"));
  EXPECT_THAT(Lines(widgets), HasSubstr("\n2 more lines ...\n"));
  widgets = Trimmer(2).Do(two);
  int total = 0;
  for (const auto& w : widgets) total += w->Height();
  EXPECT_EQ(total, 7);  // the line, and each table at its minimum: 2 rows and the note
  // A table that wants less than its minimum keeps what it wants.
  widgets = Trimmer(1).Do({NewTable(NodeRows(1)), NewLine("x")});
  EXPECT_EQ(widgets[0]->Height(), 2);
}

TEST(CanvasTest, TitleBarsClippingAndUnprintableText) {
  Painter p;
  p.DrawInvertedLine("Broken");
  p.DrawLine("a\x1b[2Jb\xff\xc3\xa4");
  p.DrawLine("0123456789abcdef");
  const Canvas c = p.Render(12, 5);
  EXPECT_EQ(c.Line(0), " Broken");
  for (int x = 1; x < 11; ++x) EXPECT_TRUE(c.At(x, 0).inverted) << x;
  EXPECT_FALSE(c.At(0, 0).inverted);
  EXPECT_FALSE(c.At(11, 0).inverted);
  EXPECT_EQ(c.Line(1), " a\xef\xbf\xbd[2Jb\xef\xbf\xbd\xc3\xa4");  // no escape sequence gets through
  EXPECT_EQ(c.Line(2), " 0123456789");                           // the grid is the width minus 2
}

// The fixture cluster's picture.
stat::AggregatedState Picture(std::shared_ptr<keyvalue::fake::Client> store = nullptr) {
  if (!store) {
    store = keyvalue::fake::NewClient();
    st::Seed(*store);
  }
  st::Client client(store);
  base::Result<stat::AggregatedState> p = stat::ProduceAggregatedState(base::Context(), client);
  EXPECT_TRUE(p);
  return p ? *p : stat::AggregatedState{};
}

constexpr char kGoldenScreen[] =
    " Cluster 'c1'\n"
    " Nodes: 4\n"
    " Resources: 9\n"
    " Lockout: soft\n"
    "\n"
    "     NODE_IP   STATUS     ROLES      RESOURCES\n"
    " *M  10.0.0.1  Active     NFS,ISCSI  1 CT, 2 VM\n"
    "     10.0.0.2  Suspended  ! ISCSI    1 CT\n"
    "     10.0.0.3  Pending\n"
    "     10.0.0.4  Inactive              1 NFS\n"
    "\n"
    "     CT_ID  OWNER_IP  PRIORITY\n"
    "     100    10.0.0.1  -5\n"
    "     101    10.0.0.2  3\n"
    "  T  102    10.0.0.1  4\n"
    "\n"
    "     NFS_ID  OWNER_IP  PRIORITY\n"
    "     share1  10.0.0.4  100\n"
    "\n"
    "     VM_ID  OWNER_IP  PRIORITY\n"
    "     12     10.0.0.1  10\n"
    " BT  13     10.0.0.1  2\n"
    " B   300              7\n"
    "  T  301              1\n"
    "     7      10.0.0.1  0\n"
    "\n";

TEST(ComposeTest, ScreensOfTheModes) {
  const stat::AggregatedState p = Picture();
  EXPECT_EQ(compose(p, 0).Render(80, 26).String(), kGoldenScreen);
  // Debug changes nothing visible.
  EXPECT_EQ(compose(p, Debug).Render(80, 26).String(), kGoldenScreen);

  // All: node ids and owner ids.
  const std::string all = compose(p, All).Render(100, 26).String();
  EXPECT_THAT(all, HasSubstr("     NODE_IP   STATUS     NODE_ID           ROLES      RESOURCES\n"));
  EXPECT_THAT(all, HasSubstr("     VM_ID  OWNER_IP  OWNER_ID          PRIORITY\n"));
  EXPECT_THAT(all, HasSubstr("  T  301              00000000000000ff  1\n"));

  // Group: three sections without marks; the broken resource in transition is in two of them.
  const std::string grouped = compose(p, Group).Render(80, 40).String();
  EXPECT_THAT(grouped, HasSubstr("\n\n Active\n\n CT_ID  OWNER_IP  PRIORITY\n 100    10.0.0.1  -5\n 101    10.0.0.2  3\n\n"
                                 " NFS_ID  OWNER_IP  PRIORITY\n share1  10.0.0.4  100\n\n"
                                 " VM_ID  OWNER_IP  PRIORITY\n 12     10.0.0.1  10\n 7      10.0.0.1  0\n"));
  EXPECT_THAT(grouped, HasSubstr("\n\n Broken\n\n VM_ID  OWNER_IP  PRIORITY\n 13     10.0.0.1  2\n 300              7\n"));
  EXPECT_THAT(grouped, HasSubstr("\n\n Transitioned\n\n CT_ID  OWNER_IP  PRIORITY\n 102    10.0.0.1  4\n\n"
                                 " VM_ID  OWNER_IP  PRIORITY\n 13     10.0.0.1  2\n 301              1\n"));
  EXPECT_THAT(compose(p, Group | All).Render(100, 40).String(), HasSubstr(" VM_ID  OWNER_IP  OWNER_ID          PRIORITY\n"));
}

TEST(ComposeTest, EmptySectionAndNoLockout) {
  auto store = keyvalue::fake::NewClient();
  st::Seed(*store);
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes[st::kLocal] = proto::NewClusterNode("10.0.0.1", {}, {{"vm-1", st::Res(0, "")}});
  (void)kvclient::cluster::StoreState(base::Context(), *store, s);
  const stat::AggregatedState p = Picture(store);
  const std::string grouped = compose(p, Group).Render(60, 30).String();
  EXPECT_THAT(grouped, Not(HasSubstr("Lockout")));
  EXPECT_THAT(grouped, HasSubstr(" Broken\n\n Transitioned\n"));
}

// ---- the loop ----

// A screen that records what it is shown and takes keys from the test.
struct FakeScreenState {
  base::Chan<std::shared_ptr<const Painter>> shown{1000};
  base::Chan<int> keys{0};
  base::Signal stopped = base::Signal::Make();
  std::atomic<bool> ran{false};
  bool sharesStderr = true;  // set before the screen opens
};

class FakeScreen : public Screen {
 public:
  explicit FakeScreen(std::shared_ptr<FakeScreenState> s) : s_(std::move(s)) {}
  void Show(std::shared_ptr<const Painter> p) override { (void)s_->shown.TrySend(std::move(p)); }
  void Stop() override { s_->stopped.Close(); }
  bool SharesStandardError() const override { return s_->sharesStderr; }
  void Run(const Handlers& handlers) override {
    s_->ran.store(true);
    for (bool done = false; !done;) {
      base::Select()
          .Recv<int>(s_->keys,
                     [&](std::optional<int> k) {
                       if (auto it = handlers.find(k.value_or(0)); it != handlers.end()) it->second();
                     })
          .OnSignal(s_->stopped, [&] { done = true; })
          .Wait();
    }
  }

 private:
  std::shared_ptr<FakeScreenState> s_;
};

struct LoopFixture : ::testing::Test {
  std::shared_ptr<keyvalue::fake::Client> store = keyvalue::fake::NewClient();
  std::shared_ptr<st::Client> client = std::make_shared<st::Client>(store);
  std::shared_ptr<FakeScreenState> screen = std::make_shared<FakeScreenState>();
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<base::Error> result;

  LoopFixture() {
    st::Seed(*store);
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
  }
  ~LoopFixture() override {
    cancel();
    if (result.valid()) result.wait();
  }
  void Start() {
    result = std::async(std::launch::async, [this] {
      return NewTop(ctx, client, [s = screen]() -> base::Result<std::unique_ptr<Screen>> {
        return std::make_unique<FakeScreen>(s);
      });
    });
  }
  // Presses a key; returns when its handler has returned (the next key is taken only then).
  void Press(int key) {
    ASSERT_TRUE(screen->keys.Send(key));
    ASSERT_TRUE(screen->keys.Send('x'));  // no handler
  }
  // Presses a key that ends the view: nobody may take a key after it.
  void PressToQuit(int key) { ASSERT_TRUE(screen->keys.Send(key)); }
  // Waits for a screen whose rendering satisfies pred.
  bool WaitScreen(const std::function<bool(const std::string&)>& pred) {
    auto [c, stop] = base::WithTimeout(base::Context(), kWait);
    for (;;) {
      base::Received<std::shared_ptr<const Painter>> r = screen->shown.Receive(c);
      if (!r.ok()) {
        stop();
        return false;
      }
      if (pred((*r.value)->Render(100, 40).String())) {
        stop();
        return true;
      }
    }
  }
  base::Error Result() {
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
  }
};

TEST_F(LoopFixture, DrawsSwitchesModesAndQuits) {
  Start();
  EXPECT_TRUE(WaitScreen([](const std::string& s) { return s.starts_with(" Cluster 'c1'\n"); }));
  Press('v');
  EXPECT_TRUE(WaitScreen([](const std::string& s) { return s.find("NODE_ID") != std::string::npos; }));
  Press('g');
  EXPECT_TRUE(WaitScreen([](const std::string& s) { return s.find(" Transitioned\n") != std::string::npos; }));
  Press('v');
  Press('g');
  EXPECT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("NODE_ID") == std::string::npos && s.find("Transitioned") == std::string::npos;
  }));
  // A change of the cluster is drawn.
  ASSERT_FALSE(store->Put(base::Context(), st::HeartbeatKey(st::kInactive), "alive"));
  EXPECT_TRUE(WaitScreen([](const std::string& s) { return s.find("10.0.0.4  Active") != std::string::npos; }));
  PressToQuit('q');
  EXPECT_FALSE(Result());
  EXPECT_TRUE(screen->stopped.IsClosed());
}

TEST_F(LoopFixture, CtrlCQuitsToo) {
  Start();
  EXPECT_TRUE(WaitScreen([](const std::string&) { return true; }));
  PressToQuit(KeyCtrlC);
  EXPECT_FALSE(Result());
}

TEST_F(LoopFixture, AModeKeyBeforeTheFirstPicture) {
  // The first read waits until the test lets it go.
  base::Signal release = base::Signal::Make();
  client->failGet = [release](std::string_view) {
    release.Wait();
    return base::Error();
  };
  Start();
  Press('v');
  EXPECT_FALSE(screen->shown.TryRecv());  // nothing to draw yet
  release.Close();
  // The first screen is already in that mode.
  std::shared_ptr<const Painter> first = screen->shown.Recv(ctx).value_or(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(first->Render(100, 40).String(), HasSubstr("NODE_ID"));
}

TEST_F(LoopFixture, AFailedWatchEndsTheViewWithAnError) {
  base::Chan<keyvalue::KeyWatchEvent> events(1);
  client->scripted[kvclient::StateKey] = events;
  Start();
  EXPECT_TRUE(WaitScreen([](const std::string&) { return true; }));
  events.Send(keyvalue::KeyWatchEvent{keyvalue::WatchError, std::nullopt, base::NewError("compacted")});
  base::Error e = Result();
  ASSERT_TRUE(e);
  const auto* te = e.As<clierror::Error>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code(), clierror::ErrTqs);
  EXPECT_EQ(te->text(), "cluster state watch failed");
  EXPECT_TRUE(screen->stopped.IsClosed());
}

TEST_F(LoopFixture, TheEndOfTheContextClosesTheView) {
  Start();
  EXPECT_TRUE(WaitScreen([](const std::string&) { return true; }));
  cancel();
  EXPECT_FALSE(Result());
}

// The tool's logging with standard error in memory; puts the process logger back afterwards.
struct ToolLogging {
  struct Text : logging::Sink {
    void Write(std::string_view line) override {
      base::MutexLock lk(mu);
      text += line;
    }
    std::string Get() {
      base::MutexLock lk(mu);
      return text;
    }
    base::Mutex mu;
    std::string text GUARDED_BY(mu);
  };
  std::shared_ptr<Text> err = std::make_shared<Text>();

  ToolLogging() {
    InitLogging(cliflags::GlobalFlags{}, LogOptions{"/nonexistent/log", err});
    base::MutexLock lk(err->mu);
    err->text.clear();  // the warning about the missing system log
  }
  ~ToolLogging() {
    logging::Logger& l = logging::Logger::Get();
    l.ClearHooks();
    l.SetLevel(logging::Level::Info);
    l.SetOutput(std::make_shared<logging::FdSink>(2));
  }
};

// Sends a cluster state record that cannot be read (logged as an error) and then a good one, and
// waits until the good one is drawn.
void LogAnErrorAndDrawTheNext(LoopFixture& f, base::Chan<keyvalue::KeyWatchEvent>& events) {
  keyvalue::KeyValue bad;
  bad.Key = kvclient::StateKey;
  bad.Value = "not a state";
  ASSERT_TRUE(events.Send(keyvalue::KeyWatchEvent{keyvalue::KeyPut, bad, {}}));
  proto::ClusterState s = st::FixtureState();
  s.Nodes[st::kLocal].Resources["vm-99"] = st::Res(5, "/vms/99");
  base::Result<keyvalue::KeyValue> good = kvclient::cluster::PrepareState(s);
  ASSERT_TRUE(good);
  ASSERT_TRUE(events.Send(keyvalue::KeyWatchEvent{keyvalue::KeyPut, *good, {}}));
  EXPECT_TRUE(f.WaitScreen([](const std::string& t) { return t.find(" Resources: 10\n") != std::string::npos; }));
}

constexpr char kUnreadable[] = " level=error msg=\"failed to unmarshal cluster state\"";

TEST_F(LoopFixture, LogRecordsForStandardErrorWaitUntilTheScreenIsClosed) {
  ToolLogging logs;
  base::Chan<keyvalue::KeyWatchEvent> events(1);
  client->scripted[kvclient::StateKey] = events;
  Start();
  EXPECT_TRUE(WaitScreen([](const std::string&) { return true; }));
  LogAnErrorAndDrawTheNext(*this, events);
  EXPECT_EQ(logs.err->Get(), "");
  PressToQuit('q');
  EXPECT_FALSE(Result());
  EXPECT_THAT(logs.err->Get(), HasSubstr(kUnreadable));
}

// Standard error is not the screen's terminal (redirected to a file): nothing waits.
TEST_F(LoopFixture, LogRecordsForStandardErrorElsewhereGoOutAtOnce) {
  ToolLogging logs;
  screen->sharesStderr = false;
  base::Chan<keyvalue::KeyWatchEvent> events(1);
  client->scripted[kvclient::StateKey] = events;
  Start();
  EXPECT_TRUE(WaitScreen([](const std::string&) { return true; }));
  LogAnErrorAndDrawTheNext(*this, events);
  EXPECT_THAT(logs.err->Get(), HasSubstr(kUnreadable));
  PressToQuit('q');
  EXPECT_FALSE(Result());
}

// A panic while the view is up writes the held records before its own line (the terminal is put
// back first; the terminal tests show that part).
TEST_F(LoopFixture, APanicWritesTheHeldRecords) {
  EXPECT_DEATH(
      {
        InitLogging(cliflags::GlobalFlags{}, LogOptions{"/nonexistent/log", std::make_shared<logging::FdSink>(2)});
        Start();
        if (!WaitScreen([](const std::string&) { return true; })) std::_Exit(1);
        logging::Entry().Error("held while the view is up");
        base::Panic("broken invariant");
      },
      "level=error msg=\"held while the view is up\"\n.*level=panic msg=\"broken invariant\"\n"
      "panic: broken invariant\n");
}

TEST(TopCommandTest, ChecksTheNodeBeforeTouchingTheTerminal) {
  auto store = keyvalue::fake::NewClient();
  st::Seed(*store);
  store->SetNode("00000000000000aa", "10.0.0.10");
  bool opened = false;
  auto cmd = NewTopCommand([&]() -> base::Result<std::unique_ptr<Screen>> {
    opened = true;
    return base::Fail(base::NewError("no terminal"));
  });
  CommandEnvironment env{std::make_shared<st::Client>(store), base::Context(), {}};
  base::Error e = cmd->Start(env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "This node is not registered in cluster \"c1\"");
  EXPECT_FALSE(opened);

  // A registered node: the terminal's failure is the command's result.
  store->SetNode(st::kLocal, "10.0.0.1");
  ASSERT_FALSE(cmd->Start(env));
  std::optional<base::Error> r = cmd->Result().Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "no terminal");
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace quorix::commandline::top
