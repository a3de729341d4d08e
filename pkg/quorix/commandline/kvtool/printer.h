// How kvtool prints stored items and watch events, and how it turns value bytes into text and
// back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/cli/command.h"
#include "pkg/cli/flags.h"
#include "pkg/cli/writer.h"
#include "pkg/keyvalue/keyvalue.h"

namespace quorix::commandline::kvtool {

// -j/--json, -z/--decode, -x/--hex, -i/--ignore-errors, -V/--values-only of get, del and watch.
struct OutputFlags {
  bool JSON = false;
  bool Decode = false;
  bool Hex = false;
  bool IgnoreErrors = false;
  bool ValuesOnly = false;

  void Install(cli::FlagSet& fs);
  // "--decode and --hex cannot be set at the same time", then "--json and --values-only cannot
  // be set at the same time" (tool errors with code 4).
  base::Error Validate() const;
  // One of the flags was given on the command line, whatever its value.
  static bool Modified(const cli::Command& cmd);
};

// Turns an item's value bytes into the printed text. With deep, values under "/ha/quorix/" are
// inflated (kvclient::DecodeToString) and others stay as they are; otherwise hex gives two
// lower-case digits per byte.
class decoder {
 public:
  decoder(bool deep, bool hex) : deep_(deep), hex_(hex) {}
  base::Result<std::string> Decode(std::string_view key, std::string_view value) const;

 private:
  bool deep_;
  bool hex_;
};

// The stored bytes of a text given for a key: compressed (kvclient::EncodeFromString) under
// "/ha/quorix/", the text itself elsewhere.
base::Result<std::string> encode(std::string_view key, std::string_view text);

// A failed write of printed output; its text is the write's failure.
class writeError : public base::ErrorBase {
 public:
  explicit writeError(base::Error err) : err_(std::move(err)) {}
  std::string text() const override { return err_.text(); }
  // The reader of the output has gone (EPIPE): the output ends quietly.
  bool closedPipe() const;

 private:
  base::Error err_;
};

// Prints items and events to one writer, each as one line in one write. Safe for use by several
// tasks at once: their lines never mix. A value that does not decode fails with
// "failed to decode %q value: %v" and prints nothing; a failed write is a writeError.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual base::Error Print(const keyvalue::KeyValue& kv) = 0;
  virtual base::Error PrintWatchEvent(const keyvalue::KeyWatchEvent& ev) = 0;
};

// The JSON printer with --json, otherwise the text printer. Watch events carry the time of
// printing, taken from the clock.
std::unique_ptr<Printer> makePrinter(const OutputFlags& flags, cli::Writer& out, base::Clock& clock);

}  // namespace quorix::commandline::kvtool
