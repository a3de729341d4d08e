// Selection policies: which of the candidate files of a pattern go into a report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "pkg/base/io.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/decoder.h"

namespace quorix::problemreport {

// Used for one collection: Process once for each candidate file (the reader stands at the
// file's start and may be consumed), then Result for the chosen paths.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual void Process(const std::string& path, base::Reader& reader) = 0;
  virtual std::vector<std::string> Result() = 0;
};

// Every candidate, in arrival order.
class allFilesPolicy : public Policy {
 public:
  void Process(const std::string& path, base::Reader& reader) override;
  std::vector<std::string> Result() override { return result; }

  std::vector<std::string> result;
};
std::unique_ptr<allFilesPolicy> newAllFilesPolicy();

// The ordered lists of the policies. Insertion keeps the order; an entry equal to existing ones
// goes after them.
struct numberedLogFile {
  std::string path;
  int64_t num;
};
struct numberedLogFiles {  // ascending by num
  std::vector<numberedLogFile> items;
  void Insert(numberedLogFile f);
};
struct markedLogFile {
  std::string path;
  std::string mark;
};
struct markedLogFiles {  // descending by mark, in byte order
  std::vector<markedLogFile> items;
  void Insert(markedLogFile f);
};
struct timestampedLogFile {
  std::string path;
  base::Time begin, end;
};
struct timestampedLogFiles {  // ascending by begin
  std::vector<timestampedLogFile> items;
  void Insert(timestampedLogFile f);
};

// The newest files of a rotated log by the rotation number in group 1 of the path regexp: the
// current file (group 1 empty) first, then rotation 1, 2, ... Paths that the regexp does not
// match, or whose number is not a decimal unsigned 32-bit number, are left out.
class LatestFilenameNumberPolicy : public Policy {
 public:
  explicit LatestFilenameNumberPolicy(std::shared_ptr<const re2::RE2> re) : pathRe(std::move(re)) {}
  LatestFilenameNumberPolicy& WithCount(int64_t n) {
    count = n;
    return *this;
  }
  void Process(const std::string& path, base::Reader& reader) override;
  std::vector<std::string> Result() override;

  numberedLogFiles files;
  std::shared_ptr<const re2::RE2> pathRe;
  int64_t count = 1;
};
std::unique_ptr<LatestFilenameNumberPolicy> NewLatestFilenameNumberPolicy(std::shared_ptr<const re2::RE2> re);

// The newest files by the date mark in group 1 of the path regexp: the current file (group 1
// empty, mark "z") first, then marks in descending byte order.
class LatestFilenameDatePolicy : public Policy {
 public:
  explicit LatestFilenameDatePolicy(std::shared_ptr<const re2::RE2> re) : pathRe(std::move(re)) {}
  LatestFilenameDatePolicy& WithCount(int64_t n) {
    count = n;
    return *this;
  }
  void Process(const std::string& path, base::Reader& reader) override;
  std::vector<std::string> Result() override;

  markedLogFiles files;
  std::shared_ptr<const re2::RE2> pathRe;
  int64_t count = 1;
};
std::unique_ptr<LatestFilenameDatePolicy> NewLatestFilenameDatePolicy(std::shared_ptr<const re2::RE2> re);

// The files whose content overlaps the window [timestamp - before, timestamp]: the first
// timestamp of the file (begin) is not after the reference time and its modification time (end)
// is not before the window's start. ".gz" and ".zst" files are read through their decompressor;
// ".blog" files (also ".blog.gz", ".blog.zst") are dated by their first block header, the others
// by the default decoder (without one they are left out). A chosen file is archived whole.
class ExactFileContentPolicy : public Policy {
 public:
  ExactFileContentPolicy(base::Time ts, TimestampDecoder decoder)
      : timestamp(ts), tsDecoder(std::move(decoder)) {}
  ExactFileContentPolicy& WithBefore(base::Duration d) {
    before = d;
    return *this;
  }
  ExactFileContentPolicy& WithRegexp(std::shared_ptr<const re2::RE2> re) {
    regexp = std::move(re);
    return *this;
  }
  void Process(const std::string& path, base::Reader& reader) override;
  std::vector<std::string> Result() override;

  base::Time timestamp;
  base::Duration before{0};
  std::shared_ptr<const re2::RE2> regexp;  // optional path filter
  TimestampDecoder tsDecoder;              // optional
  timestampedLogFiles files;
};
std::unique_ptr<ExactFileContentPolicy> NewExactFileContentPolicy(base::Time ts, TimestampDecoder decoder);

}  // namespace quorix::problemreport
