/*
 * Turns store items and watch events into output lines: makePrinter picks the JSON or the text
 * printer by OutputFlags, and both share printerBase's decoder, line writer and clock. Each value
 * first goes through decoder: decoded under kvclient::Prefix with --decode, turned to hex with
 * --hex, else left raw; a failed decode comes back naming the key, and nothing is written. Every
 * line goes out in one locked write, and a failed write is wrapped in writeError so that callers
 * can tell a closed pipe. OutputFlags installs the five output flags, checks their combinations
 * and tells whether any was set.
 */
#include "pkg/quorix/commandline/kvtool/printer.h"

#include <cerrno>

#include <fmt/core.h>

#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::commandline::kvtool {

namespace {

// ErrParam is the code of failed flag checks.
base::Error printerParamError(std::string text) { return clierror::NewError(clierror::ErrParam, std::move(text)); }

// Each byte becomes two lowercase digits, high half first: "one" gives 6f6e65; an empty value
// gives an empty string.
std::string toHex(std::string_view value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (const char c : value) {
    // Unsigned, so bytes from 0x80 up index the digit table within range.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Writes one line in one write; lines of several tasks never mix.
class lineWriter {
 public:
  explicit lineWriter(cli::Writer& out) : out_(out) {}
  base::Error Write(std::string line) {
    // The newline is added before writing, so the line and its end go out in a single write under
    // the lock.
    line.push_back('\n');
    base::MutexLock lk(mu_);
    if (base::Error e = out_.Write(line)) {
      return base::MakeError<writeError>(e);
    }
    return {};
  }

 private:
  base::Mutex mu_;
  cli::Writer& out_ GUARDED_BY(mu_);
};

class printerBase : public Printer {
 public:
  printerBase(const OutputFlags& f, cli::Writer& out, base::Clock& clock)
      : d_(f.Decode, f.Hex), out_(out), clock_(clock) {}

 protected:
  // Adds the quoted key to a failed decode: failed to decode "<key>" value: EOF.
  base::Result<std::string> text(const keyvalue::KeyValue& kv) const {
    base::Result<std::string> t = d_.Decode(kv.Key, kv.Value);
    if (!t) {
      return base::Fail(base::Errorf("failed to decode {} value: {}", base::Quote(kv.Key), t.error()));
    }
    return t;
  }

  decoder d_;
  lineWriter out_;
  base::Clock& clock_;
};

class textPrinter final : public printerBase {
 public:
  textPrinter(const OutputFlags& f, cli::Writer& out, base::Clock& clock)
      : printerBase(f, out, clock), values_(f.ValuesOnly) {}

  base::Error Print(const keyvalue::KeyValue& kv) override {
    base::Result<std::string> l = line(kv);
    if (!l) {
      return l.error();
    }
    return out_.Write(std::move(*l));
  }

  base::Error PrintWatchEvent(const keyvalue::KeyWatchEvent& ev) override {
    // Time with three fractional digits, then the tag of the event type.
    const std::string prefix = clock_.Now().FormatStamp(3) + " [" + std::string(tag(ev.Type)) + "]";
    if (ev.Type == keyvalue::WatchError) {
      // An error event prints its error text in place of an item.
      return out_.Write(prefix + " " + ev.Error.text());
    }
    // An event without an item prints an empty one.
    base::Result<std::string> l = line(ev.KV.value_or(keyvalue::KeyValue{}));
    if (!l) {
      return l.error();
    }
    return out_.Write(prefix + " " + *l);
  }

 private:
  static std::string_view tag(keyvalue::KeyWatchEventType t) {
    switch (t) {
      case keyvalue::KeyDeleted: return "DEL";
      case keyvalue::KeyPut: return "PUT";
      case keyvalue::KeyExpired: return "EXP";
      case keyvalue::WatchError: return "ERR";
    }
    return "";
  }

  base::Result<std::string> line(const keyvalue::KeyValue& kv) const {
    base::Result<std::string> t = text(kv);
    // With --values-only, or when decoding fails, the text or error is returned as it is.
    if (!t || values_) {
      return t;
    }
    // Key, value and ttl are quoted; the ttl is a formatted duration such as "0s".
    return fmt::format("key={} value={} generation={} ttl={}", base::Quote(kv.Key), base::Quote(*t), kv.Generation,
                       base::Quote(base::FormatDuration(kv.TTL)));
  }

  bool values_;
};

class jsonPrinter final : public printerBase {
 public:
  using printerBase::printerBase;

  base::Error Print(const keyvalue::KeyValue& kv) override {
    base::Result<std::string> t = text(kv);
    if (!t) {
      return t.error();
    }
    base::json::Writer w;
    w.BeginObject();
    writeKV(w, kv, *t);
    w.EndObject();
    return out_.Write(w.Take());
  }

  base::Error PrintWatchEvent(const keyvalue::KeyWatchEvent& ev) override {
    // Error events print no JSON line and report no failure.
    if (ev.Type == keyvalue::WatchError) {
      return {};
    }
    const keyvalue::KeyValue kv = ev.KV.value_or(keyvalue::KeyValue{});
    base::Result<std::string> t = text(kv);
    if (!t) {
      return t.error();
    }
    base::json::Writer w;
    w.BeginObject();
    w.Key("timestamp").String(clock_.Now().FormatRFC3339Nano());
    w.Key("type").String(keyvalue::String(ev.Type));
    writeKV(w, kv, *t);
    w.EndObject();
    return out_.Write(w.Take());
  }

 private:
  // The member order key, value, generation, ttl is the fixed form of the report dump.
  static void writeKV(base::json::Writer& w, const keyvalue::KeyValue& kv, const std::string& value) {
    w.Key("key").String(kv.Key);
    w.Key("value").String(value);
    w.Key("generation").Uint(kv.Generation);
    // Whole seconds, the rest dropped.
    w.Key("ttl").Uint(static_cast<uint64_t>(kv.TTL.count() / base::Second.count()));
  }
};

}  // namespace

void OutputFlags::Install(cli::FlagSet& fs) {
  fs.BoolVar(&JSON, "json", 'j', false, "print data in JSON format");
  fs.BoolVar(&Decode, "decode", 'z', false, "decode values depending on key prefixes");
  fs.BoolVar(&Hex, "hex", 'x', false, "print values in hexadecimal form");
  fs.BoolVar(&IgnoreErrors, "ignore-errors", 'i', false, "ignore values decoding and formatting errors");
  fs.BoolVar(&ValuesOnly, "values-only", 'V', false, "print only values, without any metadata");
}

// The decode/hex check comes first, so -z -x -j -V reports only that one.
base::Error OutputFlags::Validate() const {
  if (Decode && Hex) {
    return printerParamError("--decode and --hex cannot be set at the same time");
  }
  if (JSON && ValuesOnly) {
    return printerParamError("--json and --values-only cannot be set at the same time");
  }
  return {};
}

// Uses Changed, so a flag set explicitly to false, as --json=false, counts too.
bool OutputFlags::Modified(const cli::Command& cmd) {
  for (const char* name : {"json", "decode", "hex", "ignore-errors", "values-only"}) {
    if (cmd.Changed(name)) {
      return true;
    }
  }
  return false;
}

// --decode wins over --hex; keys outside the prefix keep their raw value even then.
base::Result<std::string> decoder::Decode(std::string_view key, std::string_view value) const {
  if (deep_) {
    if (key.starts_with(kvclient::Prefix)) {
      return kvclient::DecodeToString(value);
    }
    return std::string(value);
  }
  if (hex_) {
    return toHex(value);
  }
  return std::string(value);
}

// Only keys under kvclient::Prefix are encoded; others keep the text unchanged.
base::Result<std::string> encode(std::string_view key, std::string_view text) {
  if (key.starts_with(kvclient::Prefix)) {
    return kvclient::EncodeFromString(text);
  }
  return std::string(text);
}

// Only EPIPE counts; any other write failure is a real error.
bool writeError::closedPipe() const {
  const auto* os = err_.As<base::OSError>();
  return os != nullptr && os->errnum() == EPIPE;
}

std::unique_ptr<Printer> makePrinter(const OutputFlags& flags, cli::Writer& out, base::Clock& clock) {
  if (flags.JSON) {
    return std::make_unique<jsonPrinter>(flags, out, clock);
  }
  return std::make_unique<textPrinter>(flags, out, clock);
}

}  // namespace quorix::commandline::kvtool
