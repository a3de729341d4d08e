// Fuzz target: the stored cluster state read as every reader of "/ha/quorix/master/state" reads
// it. Every input is tried as a stored value and as the text of one (compressed by the target).
// A state that is accepted is complete (it has a lockout, and capabilities of this build only)
// and, stored again, reads back as the same text. The log lines of every outcome are formatted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/capabilities.h"

namespace {

namespace cluster = quorix::kvclient::cluster;
namespace logging = quorix::logging;
using quorix::base::Panic;

class Discard : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

const logging::Entry& Log() {
  static const logging::Entry log = [] {
    logging::Logger& l = logging::Logger::Get();
    l.SetLevel(logging::Level::Trace);
    l.SetFormatter(std::make_shared<logging::JSONFormatter>());
    l.SetOutput(std::make_shared<Discard>());
    return cluster::Logger();
  }();
  return log;
}

void Check(std::string_view stored) {
  auto state = cluster::unmarshalState(stored, Log());
  if (!state) return;
  const std::string text = quorix::proto::ToJSON(*state);
  if (!state->Lockout.has_value()) Panic("accepted state has no lockout: " + text);
  if (!quorix::proto::CurrentCapabilities().Include(state->Capabilities)) {
    Panic("accepted state has unsupported capabilities: " + text);
  }
  auto again = quorix::kvclient::Marshal(*state);
  if (!again) Panic("accepted state does not encode: " + again.error().text());
  auto back = cluster::unmarshalState(*again, Log());
  if (!back) Panic("written state is refused: " + back.error().text() + ": " + text);
  if (quorix::proto::ToJSON(*back) != text) Panic("round trip changed: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  auto compressed = quorix::kvclient::detail::Deflate(input);
  if (!compressed) Panic("compressing failed: " + compressed.error().text());
  Check(*compressed);
  return 0;
}
