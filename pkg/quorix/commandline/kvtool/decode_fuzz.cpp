// Fuzz target: kvtool's printing of stored values. The input is a value read from the store; it
// is printed under a key inside and outside "/ha/quorix/" with every output form. A value must
// either print as exactly one line (one valid JSON object with --json) or fail to decode with
// nothing printed; a text encoded for a key must decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/cli/writer.h"
#include "pkg/quorix/commandline/kvtool/printer.h"
#include "pkg/quorix/kvclient/codec.h"

namespace {

namespace kvtool = quorix::commandline::kvtool;
using quorix::base::Panic;

void CheckOneLine(const std::string& out, bool json, bool valuesOnly) {
  if (out.empty() || out.back() != '\n') Panic("a printed item does not end in a newline");
  const std::string_view line(out.data(), out.size() - 1);
  if (valuesOnly) {
    return;  // the value as it is
  }
  if (line.find('\n') != std::string_view::npos) Panic("a printed item is more than one line");
  if (!json) {
    return;
  }
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 4) Panic("not a JSON record: " + std::string(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  static quorix::base::FakeClock clock;
  for (const char* key : {"/ha/quorix/members/inbox/0000000000000001/m", "/ha/client/1/2/heartbeat"}) {
    quorix::keyvalue::KeyValue kv;
    kv.Key = key;
    kv.Value = value;
    kv.Generation = size;
    for (int form = 0; form < 8; ++form) {
      kvtool::OutputFlags f;
      f.JSON = (form & 1) != 0;
      f.Decode = (form & 2) != 0;
      f.Hex = !f.Decode && (form & 4) != 0;
      f.ValuesOnly = !f.JSON && (form & 4) != 0;
      quorix::cli::StringWriter out;
      const quorix::base::Error e = kvtool::makePrinter(f, out, clock)->Print(kv);
      if (e) {
        if (!out.str().empty()) Panic("a failed item printed something");
        if (!f.Decode || std::string_view(key).find("/ha/quorix/") != 0) Panic("only decoding fails: " + e.text());
        continue;
      }
      CheckOneLine(out.str(), f.JSON, f.ValuesOnly);
    }
    auto stored = kvtool::encode(key, value);
    if (!stored) Panic("encoding failed: " + stored.error().text());
    auto back = kvtool::decoder(true, false).Decode(key, *stored);
    if (!back || *back != value) Panic("an encoded text does not decode to itself");
  }
  return 0;
}
