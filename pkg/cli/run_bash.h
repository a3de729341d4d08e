// A test helper: runs bash scripts in a test's temporary directory. It lives in the library
// cli_testing, which only test programs link.
#pragma once

#include <string>

#include "pkg/base/temp_dir.h"

namespace quorix::cli::testing {

struct BashResult {
  int status = -1;  // exit status, -1 when bash did not exit normally
  std::string out;  // standard output (standard error goes along)
};

// Runs `bash <script file>` with the directory first on PATH; the script file is "script.sh" in
// the directory.
BashResult RunBash(const base::testing::TempDir& dir, const std::string& script);

}  // namespace quorix::cli::testing
