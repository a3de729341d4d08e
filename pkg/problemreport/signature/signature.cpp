/*
 * Defines the built-in log-file Signatures (a glob, a path regexp with an optional capture for a
 * rotation number or date, timestamp content rules and a filename ordering flag) and turns a
 * Signature into a collection Policy after validating it. plainText builds the timestamp regexp
 * from a character-class prefix, the layout's length and "})", so the capture takes exactly as
 * many leading characters as the layout prints. Each factory returns the matching named error for
 * the first invalid field it finds.
 */
#include "pkg/problemreport/signature/signature.h"

#include <re2/re2.h>

#include "pkg/problemreport/decoder.h"

namespace quorix::problemreport::signature {

namespace {

base::Error named(const char* text) { return base::NewError(text); }

// The decimal number of characters of the longest text a layout prints.
std::string strlen(std::string_view layout) { return std::to_string(layout.size()); }

// A compiled regexp, or null when it does not compile.
std::shared_ptr<const re2::RE2> compile(const std::string& expr) {
  re2::RE2::Options o;
  // RE2 logs nothing for a bad expression; callers get null and return their own error.
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, o);
  if (!re->ok()) return nullptr;
  return re;
}

// For a layout of 15 characters and the prefix "^([0-9A-Za-z: ]{", the timestamp regexp is
// "^([0-9A-Za-z: ]{15})", and the layout itself is the timestamp format.
Signature plainText(std::string glob, std::string pathRe, std::string prefix, std::string_view layout) {
  Signature s;
  s.GlobPattern = std::move(glob);
  s.PathRegexp = std::move(pathRe);
  s.Content.PlainText = PlainTextContent{prefix + strlen(layout) + "})", std::string(layout)};
  return s;
}

// Shared by both storage-log signatures: digits, colons, hyphens and spaces.
constexpr char kStoragePrefix[] = R"(^([0-9:\- ]{)";

}  // namespace

// Each error is built once; every call returns the same object.
const base::Error& errEmptySignature() {
  static const base::Error e = named("signature is empty");
  return e;
}
const base::Error& errPathRegexp() {
  static const base::Error e = named("path regexp is invalid");
  return e;
}
const base::Error& errContentPolicy() {
  static const base::Error e = named("content policy is invalid");
  return e;
}
const base::Error& errPlainTimestampFormatEmpty() {
  static const base::Error e = named("plain text timestamp format is empty");
  return e;
}
const base::Error& errPlainTimestampRegexp() {
  static const base::Error e = named("plain text timestamp regexp is invalid");
  return e;
}
const base::Error& errJSON() {
  static const base::Error e = named("JSON policy is invalid");
  return e;
}
const base::Error& errFilenamePolicy() {
  static const base::Error e = named("filename policy is invalid");
  return e;
}

Signature VarLogMessages() {
  // The optional capture takes eight digits after a hyphen. FixedDate selects the date-ordered
  // filename policy.
  Signature s = plainText("/var/log/messages*", R"(/messages(?:-(\d{8}))?$)", "^([0-9A-Za-z: ]{", SyslogLayout);
  s.Filename.FixedDate = true;
  return s;
}

Signature FendrakeMount(std::string_view clusterName) {
  // The cluster name is inserted into the glob as given. The regexp captures an optional ".N" and
  // requires a final .zst or .blog.
  Signature s = plainText("/var/log/fendrake/" + std::string(clusterName) + "/fendrake-mount.*",
                          R"(/fendrake-mount(?:\.(\d+))?(?:\.zst|\.blog)$)", kStoragePrefix, StorageLogLayout);
  s.Filename.Number = true;
  return s;
}

Signature FendrakeMDS(std::string_view clusterName) {
  Signature s = plainText("/var/log/fendrake/" + std::string(clusterName) + "/mds-*/mds.log.*",
                          R"(/mds\.log(?:\.(\d+))?(?:\.zst|\.blog)$)", kStoragePrefix, StorageLogLayout);
  s.Filename.Number = true;
  return s;
}

Signature QuorixMonitor() {
  Signature s;
  s.GlobPattern = "/var/log/quorix/quorix-monitor.log*";
  s.PathRegexp = R"(/quorix-monitor\.log(?:\.(\d+)(?:\.gz)?)?$)";
  // Timestamps are read from the JSON field "time".
  s.Content.JSON = JSONContent{"time", std::string(DaemonLogLayout)};
  s.Filename.Number = true;
  return s;
}

Signature QuorixCLI() {
  Signature s = plainText("/var/log/quorix/quorix.log*", R"(/quorix\.log(?:\.(\d+)(?:\.gz)?)?$)",
                          R"(^([0-9T:\-\+\. ]{)", ToolLogLayout);
  s.Filename.Number = true;
  return s;
}

// Rejects a null signature and a signature with both content kinds set. Plain text needs a format
// and a regexp that compiles; JSON needs both a format and a field name. When neither kind is set,
// the decoder stays default-constructed. The path regexp is optional here.
base::Result<std::unique_ptr<Policy>> NewExactFileContentPolicy(const Signature* sig, base::Time ts,
                                                                base::Duration before) {
  if (sig == nullptr) return base::Fail(errEmptySignature());
  const Content& c = sig->Content;
  if (c.PlainText && c.JSON) return base::Fail(errContentPolicy());
  TimestampDecoder decoder;
  if (c.PlainText) {
    if (c.PlainText->TimestampFormat.empty()) return base::Fail(errPlainTimestampFormatEmpty());
    // An empty regexp leaves re null and gets the same error as one that does not compile.
    auto re = c.PlainText->TimestampRegexp.empty() ? nullptr : compile(c.PlainText->TimestampRegexp);
    if (!re) return base::Fail(errPlainTimestampRegexp());
    decoder = PlainTextDecoder(std::move(re), c.PlainText->TimestampFormat);
  } else if (c.JSON) {
    if (c.JSON->TimestampFormat.empty() || c.JSON->TimestampFieldName.empty()) return base::Fail(errJSON());
    decoder = JSONDecoder(c.JSON->TimestampFieldName, c.JSON->TimestampFormat);
  }
  std::shared_ptr<const re2::RE2> pathRe;
  if (!sig->PathRegexp.empty()) {
    pathRe = compile(sig->PathRegexp);
    if (!pathRe) return base::Fail(errPathRegexp());
  }
  auto p = problemreport::NewExactFileContentPolicy(ts, std::move(decoder));
  p->WithBefore(before);
  if (pathRe) p->WithRegexp(std::move(pathRe));
  return std::unique_ptr<Policy>(std::move(p));
}

// The path regexp is required here. Exactly one of Number and FixedDate must be set: both or
// neither gives errFilenamePolicy. The regexp is checked first, so a signature with both faults
// reports errPathRegexp.
base::Result<std::unique_ptr<Policy>> NewLatestFilenamePolicy(const Signature* sig, int64_t count) {
  if (sig == nullptr) return base::Fail(errEmptySignature());
  auto re = sig->PathRegexp.empty() ? nullptr : compile(sig->PathRegexp);
  if (!re) return base::Fail(errPathRegexp());
  if (sig->Filename.Number == sig->Filename.FixedDate) return base::Fail(errFilenamePolicy());
  if (sig->Filename.Number) {
    auto p = NewLatestFilenameNumberPolicy(std::move(re));
    p->WithCount(count);
    return std::unique_ptr<Policy>(std::move(p));
  }
  auto p = NewLatestFilenameDatePolicy(std::move(re));
  p->WithCount(count);
  return std::unique_ptr<Policy>(std::move(p));
}

}  // namespace quorix::problemreport::signature
