// Fuzz target: the output of the "schedule" script. Whatever the bytes, the parser either fails
// or gives every resource at most one move, with ids that hold no line break and a target and
// resource id taken from one line of the input.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/monitor/scheduler/scheduler.h"

namespace {

namespace sched = quorix::monitor::scheduler;
using quorix::base::Panic;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quorix::logging::Logger::Get().SetLevel(quorix::logging::Level::Error);
    return true;
  }();
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  quorix::base::StringReader reader(input);
  auto out = sched::parseScheduleOutput(quorix::base::Context::Background(), reader);
  if (!out) {
    if (out.error().text().empty()) Panic("a failure without text");
    return 0;
  }
  std::set<std::string> moved;
  for (const auto& [node, ids] : out->Moves) {
    for (const std::string& id : ids) {
      if (!moved.insert(id).second) Panic("a resource moved twice: " + id);
      if (node.find('\n') != std::string::npos || id.find('\n') != std::string::npos) {
        Panic("an id holds a line break");
      }
      if (input.find(node + " " + id) == std::string::npos) Panic("a move that no line names: " + id);
    }
  }
  for (const std::string& id : out->Broken) {
    if (id.find('\n') != std::string::npos) Panic("a broken id holds a line break");
  }
  return 0;
}
