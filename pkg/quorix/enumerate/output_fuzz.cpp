// Fuzz target: the output of the "enumerate" scripts read into resources. The input is the
// scripts' standard output, handed over as one script's output and once more split into the
// outputs of two scripts, which must not change the outcome. An output that is refused is
// refused as a faulty list, naming what is wrong; resources that are read have ids and paths of
// one line each without control characters, and, written out again as records, read back as the
// same resources.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/quorix/enumerate/enumerate.h"
#include "pkg/quorix/proto/names.h"

namespace {

namespace enumerate = quorix::enumerate;
namespace proto = quorix::proto;
namespace scripting = quorix::scripting;
using quorix::base::Panic;

// Hands each output in turn to the output handler, as scripts that ran one after the other.
class Outputs : public scripting::Interface {
 public:
  explicit Outputs(std::vector<std::string> outputs) : outputs_(std::move(outputs)) {}
  quorix::base::Error RunAll(const quorix::base::Context&, std::string_view,
                             const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps o;
    o.Apply(ops);
    for (const std::string& out : outputs_) {
      quorix::base::StringReader r(out);
      o.OutputHandler(r);
    }
    return {};
  }

 private:
  std::vector<std::string> outputs_;
};

quorix::base::Result<proto::Resources> Enumerate(std::vector<std::string> outputs) {
  static const quorix::base::Context ctx;
  Outputs runner(std::move(outputs));
  return enumerate::EnumerateResources(ctx, runner);
}

std::string Outcome(const quorix::base::Result<proto::Resources>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& [id, res] : *r) {
    out += std::to_string(res.Priority) + "\n" + id + "\n" + res.Path + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto got = Enumerate({input});
  const std::string outcome = Outcome(got);
  if (Outcome(Enumerate({input.substr(0, size / 2), input.substr(size / 2)})) != outcome) {
    Panic("splitting the output between two scripts changed the outcome: " + input);
  }
  if (!got) {
    const std::string text = got.error().text();
    if (!text.starts_with("\"enumerate\" script output: ") &&
        !text.starts_with("\"enumerate\" script output ends in an incomplete record: ")) {
      Panic("refused for something else than a faulty list: " + text);
    }
    return 0;
  }
  for (const auto& [id, res] : *got) {
    if (proto::HasControlCharacter(id) || proto::HasControlCharacter(res.Path)) {
      Panic("a resource id or path holds a control character: " + input);
    }
    if (res.Broken) Panic("a resource read from a script is marked broken");
  }
  // Every resource written as a record, in the order of their ids, reads back the same.
  if (Outcome(Enumerate({outcome})) != outcome) {
    Panic("resources written as records read back differently: " + outcome);
  }
  return 0;
}
