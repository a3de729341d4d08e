// Collecting the files of shell-style patterns for a report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/policy.h"

namespace quorix::problemreport {

// "syntax error in pattern": a malformed shell-style pattern.
const base::Error& ErrBadPattern();

// Whether name matches the shell-style pattern as a whole: "*" any run of bytes other than "/",
// "?" one character other than "/", "[...]" a character class ("^" negates, "a-z" ranges) and
// "\" escapes the next character. A malformed pattern is an error even when the name does not
// match.
base::Result<bool> Match(std::string_view pattern, std::string_view name);

// The paths that match the pattern, element by element, sorted in byte order within each
// directory; "*" also matches a leading dot. A pattern without special characters gives itself
// when it exists. Directories that cannot be read contribute nothing; the only error is a
// malformed pattern.
base::Result<std::vector<std::string>> Glob(std::string_view pattern);

// The regular files that match the pattern and that the policy chooses, opened for reading, in
// match order. A symbolic link is not followed: it is skipped and logged at warning level
// "refuse to collect a symbolic link into a problem report" with the field "path". Files that
// cannot be opened or examined, and anything else that is not a regular file, are skipped
// silently. The only error is a malformed pattern.
base::Result<std::vector<File>> CollectGroup(std::string_view pattern, Policy& policy);

// Every regular file of each pattern, in pattern order. The first malformed pattern ends it with
// its error, and no file is returned.
base::Result<std::vector<File>> Collect(const std::vector<std::string>& patterns);

}  // namespace quorix::problemreport
