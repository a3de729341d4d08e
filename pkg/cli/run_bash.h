// A test helper: runs bash scripts, and completion scripts, in a test's temporary directory. It
// lives in the library cli_testing, which only test programs link.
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

// Completes words with a completion script of the program: writes the script to completion.bash
// in the directory, checks that bash parses it, sources it in the directory (the working
// directory of the cases) and runs the cases with RunBash. In the cases, `t <words...>` completes
// the words (the last one is the word at the cursor) and prints COMPREPLY as "a|b|" and a newline.
BashResult RunCompletion(const base::testing::TempDir& dir, const std::string& program, const std::string& script,
                         const std::string& cases);

}  // namespace quorix::cli::testing
