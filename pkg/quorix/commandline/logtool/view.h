// The parts of "log view": its flags, the line transformation, the reader, the pager and the run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/gzip.h"
#include "pkg/base/io.h"
#include "pkg/cli/flags.h"
#include "pkg/cli/writer.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"
#include "pkg/quorix/commandline/logtool/logtool.h"

namespace quorix::commandline::logtool {

struct viewFlags {
  cliflags::ColorFlags color;
  bool follow = false;
  bool debug = false;
  bool noPager = false;
  bool allFields = false;
  std::string path;  // the argument; empty for the daemon's log
  bool utc = false;

  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return color.Validate(); }
};

// The level text wrapped in its colour: DBG grey, WRN yellow, ERR, FTL and PNC red; any other
// level gives the text unchanged.
std::string colorizeLevel(std::string_view level, std::string text);

// Turns raw log lines into the printed ones; counts the lines it is given (from 1).
class transformer {
 public:
  transformer(const viewFlags& flags, bool colorize) : flags_(flags), colorize_(colorize) {}
  // The line to print (without a newline), or nothing for a line that is left out. Control
  // characters of the line, or of the texts of a record, are printed as their escapes ("\x1b",
  // "\n", "\u009b"), so that nothing logged reaches the terminal as a control.
  std::optional<std::string> process(std::string_view line);
  int64_t line() const { return line_; }

 private:
  // The text of a JSON string or null; anything else is logged at debug level and fails.
  std::optional<std::string> getJSONString(std::string_view key, std::string_view raw) const;

  const viewFlags& flags_;
  bool colorize_;
  int64_t line_ = 0;
};

// The open log file, decompressed when its name ends in ".gz".
class reader : public base::Reader {
 public:
  reader(std::unique_ptr<base::FdReader> f, std::unique_ptr<base::GzipReader> gzr)
      : f_(std::move(f)), gzr_(std::move(gzr)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    return gzr_ ? gzr_->Read(buf, n) : f_->Read(buf, n);
  }

 private:
  std::unique_ptr<base::FdReader> f_;
  std::unique_ptr<base::GzipReader> gzr_;  // reads f_; declared after it, so it goes first
};

// Opens the log file, positioned at its end (of the decompressed stream for ".gz") when end is
// set. Failures are tool errors with code 1.
base::Result<std::unique_ptr<reader>> makeReader(const std::string& path, bool end);

// A started pager reading what is written to it.
class pager : public cli::Writer {
 public:
  pager(pid_t pid, int stdinFd) : pid_(pid), stdin_(stdinFd), w_(stdinFd, "|1") {}
  ~pager() override { Close(); }
  base::Error Write(std::string_view s) override { return w_.Write(s); }
  // Closes the pager's input and waits until the pager has ended, whatever it returns.
  void Close();

 private:
  pid_t pid_;
  int stdin_;
  cli::FdWriter w_;
};

// The environment of a run: entries "NAME=value".
class environment {
 public:
  explicit environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  static environment Process();
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// $PAGER when set (even empty), otherwise "/usr/bin/less".
std::string getPager(const environment& env);

// Starts the pager with its output on outFd. Failures are tool errors with code 1.
base::Result<std::unique_ptr<pager>> newPager(const environment& env, int outFd);

// The descriptor is a terminal.
bool isatty(int fd);

// The run of "log view" with its flags.
base::Error view(const viewFlags& flags, const Options& opts);

}  // namespace quorix::commandline::logtool
