/*
 * Gathers the files of shell-style patterns for a problem report. Match tests one name against a
 * pattern one chunk at a time, a chunk being the text between stars. Glob splits a pattern at its
 * last slash, expands the directory part by calling itself on it, and lists each resulting
 * directory with globDir. CollectGroup opens each regular match without following links and lets a
 * Policy read every one. It then keeps, rewinds and stamps with status only the paths the policy
 * returns, in match order, and Collect concatenates one such group per pattern.
 */
#include "pkg/problemreport/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "pkg/base/utf8.h"
#include "pkg/logging/logging.h"
#include "pkg/problemreport/blog/blog.h"

namespace quorix::problemreport {

// One static object is shared by every call.
const base::Error& ErrBadPattern() {
  static const base::Error e = base::NewError("syntax error in pattern");
  return e;
}

namespace {

// ---- pattern matching ----

struct chunkResult {
  // The part of the name left after the chunk matched; it means something only when ok is set.
  std::string_view rest;
  bool ok = false;
  // Set only for a malformed chunk; a plain mismatch leaves ok false and err empty.
  base::Error err;
};

// Splits off the leading stars and the chunk up to the next star outside a class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  // All leading stars are consumed together, so "**x" acts as "*x".
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A backslash skips the character after it, so an escaped star or bracket neither ends the
    // chunk nor opens a class. A lone trailing backslash stays in the chunk for matchChunk to
    // reject.
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      // A star inside brackets is a class member, not a chunk boundary.
      break;
    }
  }
  // The star that stopped the scan is not in chunk; it stays at the front of pattern for the next
  // call.
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, possibly escaped.
base::Error getEsc(std::string_view& chunk, char32_t& r) {
  // An empty member is rejected, and so is an unescaped "-" or "]" in this place, which makes
  // "[]a]" and "[-]" errors.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return ErrBadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return ErrBadPattern();
  }
  base::DecodedRune d = base::DecodeRune(chunk);
  r = d.rune;
  chunk.remove_prefix(d.size);
  // The member is bad if its byte is not valid UTF-8, or if nothing follows it, because the class
  // still needs its closing "]". This is how "[" and "[x-" fail.
  if ((d.rune == base::kRuneError && d.size == 1) || chunk.empty()) return ErrBadPattern();
  return {};
}

// Matches chunk at the start of s. After a mismatch the chunk is still checked for syntax.
chunkResult matchChunk(std::string_view chunk, std::string_view s) {
  // failed records a mismatch, but the loop still walks to the end of the chunk so that a
  // malformed tail is reported: "a[" against "x" fails on "a" and is still an error.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        // Once failed is set, r stays 0 and nothing is taken from s; only the class syntax is
        // checked.
        char32_t r = 0;
        if (!failed) {
          base::DecodedRune d = base::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // "]" closes the class only after at least one range, so a "]" right after "[" or "[^"
          // goes to getEsc and is an error.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (base::Error e = getEsc(chunk, lo)) return {{}, false, e};
          hi = lo;
          // getEsc succeeds only when chunk is left non-empty, so chunk[0] can be read here.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (base::Error e = getEsc(chunk, hi)) return {{}, false, e};
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Example: "[^a-c]" against "b": match is true and negated is true, so the class fails.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // s is not empty here, because an empty s sets failed at the top of the loop. "?"
          // consumes a whole UTF-8 character.
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, ErrBadPattern()};
        [[fallthrough]];
      default:
        if (!failed) {
          // Literal characters are compared byte by byte.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  return {s, true, {}};
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// The shortest equivalent path: one slash between elements, no "." elements, ".." resolved
// lexically; "." for an empty result.
std::string cleanPath(std::string_view p) {
  // Example: "a//./b/../c" gives "a/c", "/.." gives "/", and "../x" keeps its "..".
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // ".." removes the previous element unless that element is itself an unresolved "..". At the
      // root a ".." is dropped; elsewhere it is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

// Appends the entries of dir that match pattern.
base::Error globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st{};
  // A missing path, a non-directory or a directory that cannot be opened adds nothing and is not
  // an error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting gives byte order within the directory: ".hidden" comes before "B", and "B" before "a".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = Match(pattern, n);
    // Match fails only on a malformed pattern, and that stops the whole listing.
    if (!m) return m.error();
    if (*m) out.push_back(joinPath(dir, n));
  }
  return {};
}

// ---- open files ----

// A file opened for reading: reads, seeks, and reports its status.
class osFile : public blog::ReadSeeker, public Closer {
 public:
  osFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Close marks the descriptor -1, so a later Close or the destructor does nothing more.
  ~osFile() override { (void)Close(); }  // only read: its close loses nothing

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::Fail(base::NewOSError("read", name_, EBADF));
    // A read interrupted by a signal is retried, and a result of 0 bytes means end of file.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::NewOSError("read", name_, errno));
    }
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return base::Fail(base::NewOSError("seek", name_, errno));
    return static_cast<int64_t>(pos);
  }
  base::Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::NewOSError("close", name_, errno);
    return {};
  }
  // The status comes from the open descriptor, so it describes the very file being read.
  base::Error Stat(struct stat& st) const {
    if (::fstat(fd_, &st) != 0) return base::NewOSError("stat", name_, errno);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// Opens path for reading when it is a regular file. Opening does not wait on special files, and
// does not follow a symbolic link: one in a log directory that others may write to would put any
// file that root can read into the report. A refused link is logged.
std::unique_ptr<osFile> openRegular(const std::string& path) {
  // Because of O_NOFOLLOW, open fails with ELOOP when the last path element is a symbolic link.
  // O_NONBLOCK stops the open of a FIFO from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) {
      logging::Entry().WithField("path", path).Warn("refuse to collect a symbolic link into a problem report");
    }
    return nullptr;
  }
  auto f = std::make_unique<osFile>(fd, path);
  struct stat st{};
  // On these early returns f is destroyed, which closes the descriptor.
  if (f->Stat(st) || !S_ISREG(st.st_mode)) return nullptr;
  int flags = ::fcntl(fd, F_GETFL);
  // Nonblocking mode is cleared once the file is known to be regular; if it cannot be cleared, the
  // file is dropped.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  return f;
}

// The time is converted to the local zone, so File times carry the local offset.
base::Time statTime(const struct timespec& ts) { return base::Time::Unix(ts.tv_sec, ts.tv_nsec).Local(); }

}  // namespace

// Each pass takes one chunk and its leading stars. The chunk is tried first at the current
// position, then, after a star, after each following byte up to the next "/".
base::Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    // An empty chunk after stars happens only at the end of the pattern; a trailing star matches
    // the rest of the name when it holds no "/".
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    chunkResult r = matchChunk(chunk, name);
    // A chunk that leaves bytes unmatched is accepted only when more pattern follows; the last
    // chunk has to end the name.
    if (r.ok && (r.rest.empty() || !pattern.empty())) {
      name = r.rest;
      continue;
    }
    if (r.err) return base::Fail(r.err);
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        chunkResult r2 = matchChunk(chunk, name.substr(i + 1));
        if (r2.ok) {
          // The last chunk skips any position that leaves bytes. Example: for "*c" against "cbc",
          // "c" at the start leaves "bc" and is passed over, "bc" fails, and "c" ends the name.
          if (pattern.empty() && !r2.rest.empty()) continue;
          name = r2.rest;
          advanced = true;
          break;
        }
        if (r2.err) return base::Fail(r2.err);
      }
    }
    if (advanced) continue;
    // Before false is returned, the rest of the pattern is still checked for syntax.
    while (!pattern.empty()) {
      scanChunk(pattern, star, chunk);
      if (base::Error e = matchChunk(chunk, "").err) return base::Fail(e);
    }
    return false;
  }
  return name.empty();
}

base::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // Matching against the empty name walks the whole pattern, so a malformed pattern fails before
  // any directory is read.
  if (auto m = Match(pattern, ""); !m) return base::Fail(m.error());
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    struct stat st{};
    // lstat is used, so a literal path that is a symbolic link, even a dangling one, is still
    // returned.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  std::string_view file = pattern.substr(dir.size());
  std::string cleanDir;
  if (dir.empty()) cleanDir = ".";
  else if (dir == "/") cleanDir = "/";
  else cleanDir = std::string(dir.substr(0, dir.size() - 1));

  // A literal directory part such as "d//sub1/." is listed as given; joinPath then cleans the
  // results to "d/sub1/x".
  if (!hasMeta(cleanDir)) {
    if (base::Error e = globDir(cleanDir, file, out)) return base::Fail(e);
    return out;
  }
  // Calling Glob again on the same pattern would never end.
  if (cleanDir == pattern) return base::Fail(ErrBadPattern());
  auto dirs = Glob(cleanDir);
  if (!dirs) return base::Fail(dirs.error());
  for (const auto& d : *dirs) {
    if (base::Error e = globDir(d, file, out)) return base::Fail(e);
  }
  return out;
}

base::Result<std::vector<File>> CollectGroup(std::string_view pattern, Policy& policy) {
  auto matches = Glob(pattern);
  if (!matches) return base::Fail(matches.error());

  std::vector<std::pair<std::string, std::unique_ptr<osFile>>> open;
  for (const auto& path : *matches) {
    // Matches that cannot be opened, are links or are not regular files are dropped before the
    // policy sees them.
    auto f = openRegular(path);
    if (!f) continue;
    // The policy may read f to its end. Every opened file stays open until the policy has seen
    // them all.
    policy.Process(path, *f);
    open.emplace_back(path, std::move(f));
  }

  std::map<std::string, int> chosen;
  // The policy's choice is counted per path, so a path it returns twice can be kept for two
  // matches of that path.
  for (auto& p : policy.Result()) ++chosen[p];

  std::vector<File> out;
  // The output follows match order, not the order of the policy's result.
  for (auto& [path, f] : open) {
    auto it = chosen.find(path);
    if (it == chosen.end() || it->second == 0) continue;  // closed when f goes
    --it->second;
    struct stat st{};
    // Rewinding undoes the policy's reads. A file that cannot be rewound or stat'ed is dropped,
    // and size and times are taken from the descriptor at this point.
    if (!f->Seek(0, SEEK_SET) || f->Stat(st)) continue;
    File file = NewFile(path, st.st_size, std::move(f));
    file.ModTime = statTime(st.st_mtim);
    file.ChangeTime = statTime(st.st_ctim);
    file.AccessTime = statTime(st.st_atim);
    out.push_back(std::move(file));
  }
  return out;
}

base::Result<std::vector<File>> Collect(const std::vector<std::string>& patterns) {
  std::vector<File> out;
  for (const auto& p : patterns) {
    // Each pattern gets a fresh all-files policy, so no state carries over between groups.
    auto policy = newAllFilesPolicy();
    auto files = CollectGroup(p, *policy);
    if (!files) return base::Fail(files.error());  // the files gathered so far close with `out`
    for (auto& f : *files) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorix::problemreport
