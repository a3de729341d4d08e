// A helper of the terminal tests (clusterview_test.cpp): the `top` dashboard of the fixture
// cluster, kept in memory, with the tool's logging, on the process's terminal. The key "p" logs
// an error record, which waits while the view is up, and panics.
#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/stat/fixture_test.h"
#include "pkg/quorix/commandline/top/top.h"

namespace {

using namespace quorix;
namespace top = commandline::top;

class PanickingScreen : public top::Screen {
 public:
  explicit PanickingScreen(std::unique_ptr<top::Screen> inner) : inner_(std::move(inner)) {}
  void Show(std::shared_ptr<const top::Painter> painter) override { inner_->Show(std::move(painter)); }
  void Stop() override { inner_->Stop(); }
  bool SharesStandardError() const override { return inner_->SharesStandardError(); }
  void Run(const Handlers& handlers) override {
    Handlers with = handlers;
    with['p'] = [] {
      logging::Entry().Error("a record held while the view is up");
      base::Panic("the test pressed p");
    };
    inner_->Run(with);
  }

 private:
  std::unique_ptr<top::Screen> inner_;
};

}  // namespace

int main() {
  commandline::InitLogging(commandline::cliflags::GlobalFlags{}, commandline::LogOptions{.SyslogPath = "/nonexistent/log"});
  auto store = keyvalue::fake::NewClient();
  commandline::stat::testing::Seed(*store);
  const base::Error err = top::NewTop(
      base::Context(), std::make_shared<commandline::stat::testing::Client>(store),
      []() -> base::Result<std::unique_ptr<top::Screen>> {
        base::Result<std::unique_ptr<top::Screen>> terminal = top::OpenTerminal();
        if (!terminal) return base::Fail(terminal.error());
        return std::unique_ptr<top::Screen>(std::make_unique<PanickingScreen>(std::move(*terminal)));
      });
  return err ? 1 : 0;
}
