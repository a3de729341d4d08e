// Signatures: families of log files the system knows how to pick, and the selection policies
// made from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/policy.h"

namespace quorix::problemreport::signature {

// Date layouts of the system's logs, in the notation of pkg/problemreport/layout.h. The master
// writes them into problem-report requests and the nodes read them back, so they are fixed.
// Each layout text is as long as the longest text it prints.
inline constexpr std::string_view SyslogLayout = "Jan _2 15:04:05";                         // 15 characters
inline constexpr std::string_view StorageLogLayout = "2006-01-02 15:04:05";                 // 19 characters
inline constexpr std::string_view DaemonLogLayout = "2006-01-02T15:04:05.999999999Z07:00";  // 35 characters
inline constexpr std::string_view ToolLogLayout = "2006-01-02T15:04:05.999999Z07:00";       // 32 characters

struct PlainTextContent {
  std::string TimestampRegexp;  // group 1 captures the timestamp
  std::string TimestampFormat;  // a date layout
};

struct JSONContent {
  std::string TimestampFieldName;
  std::string TimestampFormat;  // a date layout
};

// How the first timestamp of a file is read; at most one is set.
struct Content {
  std::optional<PlainTextContent> PlainText;
  std::optional<JSONContent> JSON;
};

// How file names are ordered; exactly one is set for a latest-file policy.
struct Filename {
  bool Number = false;     // group 1 of the path regexp is the rotation number
  bool FixedDate = false;  // group 1 is a fixed-length date mark
};

struct Signature {
  std::string GlobPattern;  // where the candidate files lie
  std::string PathRegexp;   // searched in each candidate's path; group 1: number or date mark
  signature::Content Content;
  signature::Filename Filename;
};

const base::Error& errEmptySignature();             // "signature is empty"
const base::Error& errPathRegexp();                 // "path regexp is invalid"
const base::Error& errContentPolicy();              // "content policy is invalid"
const base::Error& errPlainTimestampFormatEmpty();  // "plain text timestamp format is empty"
const base::Error& errPlainTimestampRegexp();       // "plain text timestamp regexp is invalid"
const base::Error& errJSON();                       // "JSON policy is invalid"
const base::Error& errFilenamePolicy();             // "filename policy is invalid"

// The built-in signatures; each call makes a new record.
Signature VarLogMessages();
Signature FendrakeMount(std::string_view clusterName);
Signature FendrakeMDS(std::string_view clusterName);
Signature QuorixMonitor();
Signature QuorixCLI();

// The time-window policy of the signature: files whose content overlaps the `before` before
// `ts`. A null signature gives "signature is empty".
base::Result<std::unique_ptr<Policy>> NewExactFileContentPolicy(const Signature* sig, base::Time ts,
                                                                base::Duration before);

// The newest `count` files of the signature by rotation number or date mark (0 selects none).
base::Result<std::unique_ptr<Policy>> NewLatestFilenamePolicy(const Signature* sig, int64_t count);

}  // namespace quorix::problemreport::signature
