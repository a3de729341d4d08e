/*
 * Implements the selection policies: Process decides whether a candidate enters a policy's ordered
 * list, and Result reads that list. The number and date policies rank paths by group 1 of their
 * regexp and keep the first count entries. The exact-content policy unwraps compressed streams,
 * dates each file by its first timestamp and its modification time, and keeps the files that
 * overlap the window. The ordered lists insert with upper_bound, so entries with equal keys keep
 * their arrival order.
 */
#include "pkg/problemreport/policy.h"

#include <sys/stat.h>

#include <algorithm>

#include "pkg/base/gzip.h"
#include "pkg/base/strings.h"

namespace quorix::problemreport {

namespace {

// The extension of the last path element: from its last dot on, or empty.
std::string_view ext(std::string_view path) {
  // Scans back from the end and stops at a slash, so "a.d/log" has no extension and "x.blog.gz"
  // gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// Group 1 of the first match of re in path; empty when the group took no part. nullopt when
// there is no match or no group.
std::optional<std::string> group1(const re2::RE2& re, const std::string& path) {
  // Without a capturing group there is no group 1 to read, so the path counts as unmatched.
  if (re.NumberOfCapturingGroups() < 1) return std::nullopt;
  re2::StringPiece groups[2];
  if (!re.Match(path, 0, path.size(), re2::RE2::UNANCHORED, groups, 2)) return std::nullopt;
  // An optional group that took no part has null data and is read as empty, which callers treat as
  // the current file.
  return std::string(groups[1].data() ? std::string_view(groups[1].data(), groups[1].size()) : std::string_view());
}

std::vector<std::string> firstPaths(const auto& items, int64_t count) {
  std::vector<std::string> out;
  for (const auto& f : items) {
    // A count of zero or less gives an empty result.
    if (static_cast<int64_t>(out.size()) >= count) break;
    out.push_back(f.path);
  }
  return out;
}

}  // namespace

void allFilesPolicy::Process(const std::string& path, base::Reader&) { result.push_back(path); }

std::unique_ptr<allFilesPolicy> newAllFilesPolicy() { return std::make_unique<allFilesPolicy>(); }

void numberedLogFiles::Insert(numberedLogFile f) {
  auto it = std::upper_bound(items.begin(), items.end(), f.num,
                             [](int64_t n, const numberedLogFile& e) { return n < e.num; });
  items.insert(it, std::move(f));
}

void markedLogFiles::Insert(markedLogFile f) {
  auto it = std::upper_bound(items.begin(), items.end(), f.mark,
                             [](const std::string& m, const markedLogFile& e) { return m > e.mark; });
  items.insert(it, std::move(f));
}

void timestampedLogFiles::Insert(timestampedLogFile f) {
  auto it = std::upper_bound(items.begin(), items.end(), f.begin,
                             [](const base::Time& b, const timestampedLogFile& e) { return b.Before(e.begin); });
  items.insert(it, std::move(f));
}

void LatestFilenameNumberPolicy::Process(const std::string& path, base::Reader&) {
  auto g = group1(*pathRe, path);
  if (!g) return;
  // -1 marks the current file, so it sorts ahead of every parsed rotation number, all of which are
  // zero or more.
  int64_t num = -1;
  if (!g->empty()) {
    auto n = base::ParseUint(*g, 32);
    if (!n) return;
    num = static_cast<int64_t>(*n);
  }
  files.Insert({path, num});
}

std::vector<std::string> LatestFilenameNumberPolicy::Result() { return firstPaths(files.items, count); }

std::unique_ptr<LatestFilenameNumberPolicy> NewLatestFilenameNumberPolicy(std::shared_ptr<const re2::RE2> re) {
  return std::make_unique<LatestFilenameNumberPolicy>(std::move(re));
}

void LatestFilenameDatePolicy::Process(const std::string& path, base::Reader&) {
  auto g = group1(*pathRe, path);
  if (!g) return;
  // "z" is above every digit in byte order, so in the descending list the current file comes
  // before marks made of digits.
  files.Insert({path, g->empty() ? std::string("z") : *g});
}

std::vector<std::string> LatestFilenameDatePolicy::Result() { return firstPaths(files.items, count); }

std::unique_ptr<LatestFilenameDatePolicy> NewLatestFilenameDatePolicy(std::shared_ptr<const re2::RE2> re) {
  return std::make_unique<LatestFilenameDatePolicy>(std::move(re));
}

void ExactFileContentPolicy::Process(const std::string& path, base::Reader& reader) {
  if (regexp && !re2::RE2::PartialMatch(path, *regexp)) return;

  std::string_view decodedPath = path;
  std::unique_ptr<base::Reader> decompressed;
  std::string_view e = ext(decodedPath);
  if (e == ".gz") {
    auto gz = base::GzipReader::Open(reader);
    if (!gz) return;
    decompressed = std::move(*gz);
    // Drops the compression suffix so the inner extension picks the decoder, e.g. "x.blog.gz"
    // becomes "x.blog".
    decodedPath.remove_suffix(e.size());
  } else if (e == ".zst") {
    decompressed = std::make_unique<ZstdReader>(reader);
    decodedPath.remove_suffix(e.size());
  }
  base::Reader& stream = decompressed ? *decompressed : reader;

  base::Result<base::Time> begin = base::Fail(errNotFound());
  if (ext(decodedPath) == ".blog") {
    begin = BlogDecoder(stream);
  } else if (tsDecoder) {
    begin = tsDecoder(stream);
  } else {
    return;
  }
  if (!begin) return;

  struct stat st{};
  // The end time comes from the path's on-disk modification time, not from the stream. A stat
  // failure drops the file.
  if (::stat(path.c_str(), &st) != 0) return;
  base::Time end = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  files.Insert({path, *begin, end});
}

std::vector<std::string> ExactFileContentPolicy::Result() {
  const base::Time t = timestamp;
  const base::Time s = timestamp.Add(-before);
  std::vector<std::string> out;
  for (const auto& f : files.items) {
    // Both bounds are inclusive. With timestamp 12:00 and before 10 minutes, the window is 11:50
    // to 12:00. A file that begins at 11:00 and was modified at 11:55 is kept; one modified at
    // 11:40 is not.
    if (!f.begin.After(t) && !f.end.Before(s)) out.push_back(f.path);
  }
  return out;
}

std::unique_ptr<ExactFileContentPolicy> NewExactFileContentPolicy(base::Time ts, TimestampDecoder decoder) {
  return std::make_unique<ExactFileContentPolicy>(ts, std::move(decoder));
}

}  // namespace quorix::problemreport
