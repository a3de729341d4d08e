#include "pkg/storage/storage.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/io.h"
#include "pkg/base/select.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"

namespace quorix::storage {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The pieces of s between runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decodes the octal escapes that the mount table uses for blank, tab, line feed and backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view code = s.substr(i + 1, 3);
      char c = 0;
      if (code == "040") {
        c = ' ';
      } else if (code == "011") {
        c = '\t';
      } else if (code == "012") {
        c = '\n';
      } else if (code == "134") {
        c = '\\';
      }
      if (c != 0) {
        out += c;
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

base::Result<std::string> FindMountPoint(std::string_view cluster_name, const std::string& mount_table) {
  auto data = base::ReadFile(mount_table);
  if (!data) {
    return base::Fail(base::Errorf("failed to read /proc/mounts: {}", data.error()));
  }
  const std::string source = "fendrake://" + std::string(cluster_name);
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) {
      continue;
    }
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 6) {
      return base::Fail(base::Errorf("wrong number of fields in a /proc/mountsrecord (expected 6, got {}): {}",
                                     fields.size(), line));
    }
    if (Unescape(fields[0]) == source) {
      return Unescape(fields[1]);
    }
  }
  return base::Fail(base::Errorf("mountpoint for {} is not found in /proc/mounts", cluster_name));
}

std::string ClientIdPath(std::string_view mount_point) {
  std::string dir(mount_point);
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  return dir.empty() ? std::string(".kestrand.info/clientid")
                     : (dir == "/" ? std::string() : dir) + "/.kestrand.info/clientid";
}

base::Result<uint64_t> ParseClientId(std::string_view content) { return base::ParseUint(base::TrimSpace(content), 64); }

namespace {

// One mount of the mount information table: its id and its mount point.
struct mountEntry {
  uint64_t id;
  std::string mountPoint;
};

// The mounts that the mount information table lists, in its order; none when it cannot be read.
std::vector<mountEntry> readMountInfo(const std::string& mount_info) {
  std::vector<mountEntry> mounts;
  auto data = base::ReadFile(mount_info);
  if (!data) {
    return mounts;
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::vector<std::string_view> fields = Fields(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (fields.size() < 5) {
      continue;
    }
    if (base::Result<uint64_t> id = base::ParseUint(fields[0], 64); id && *id != 0) {
      mounts.push_back({*id, Unescape(fields[4])});
    }
  }
  return mounts;
}

// The id of the mount that holds the path: the longest mount point that is the path or a parent
// directory of it, the last listed of those (the one on top); 0 when none does.
uint64_t mountIdIn(const std::vector<mountEntry>& mounts, const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return 0;
  }
  const auto holds = [&](const std::string& mount_point) {
    if (mount_point == "/") return true;
    return path.compare(0, mount_point.size(), mount_point) == 0 &&
           (path.size() == mount_point.size() || path[mount_point.size()] == '/');
  };
  uint64_t id = 0;
  size_t longest = 0;
  for (const mountEntry& m : mounts) {
    if (holds(m.mountPoint) && m.mountPoint.size() >= longest) {
      id = m.id;
      longest = m.mountPoint.size();
    }
  }
  return id;
}

}  // namespace

uint64_t MountIdOf(const std::string& path, const std::string& mount_info) {
  return mountIdIn(readMountInfo(mount_info), path);
}

// ---- reads of files on the storage mount ----

namespace {

// The reads that run, by file, for the whole process. Never destroyed: a thread left behind may
// end at any time, also while the process exits.
struct mountReads {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<MountRead>> running GUARDED_BY(mu);  // not given up
  std::vector<std::shared_ptr<MountRead>> givenUp GUARDED_BY(mu);            // given up, still running

  int GivenUp() const REQUIRES(mu) { return static_cast<int>(givenUp.size()); }
  // The given-up reads that still run on a mount that is still mounted (or of no known mount).
  int GivenUpOn(const std::set<uint64_t>& mounted) const REQUIRES(mu) {
    return static_cast<int>(std::count_if(givenUp.begin(), givenUp.end(), [&](const auto& r) {
      return r->MountId() == 0 || mounted.empty() || mounted.contains(r->MountId());
    }));
  }
  // Moves the file's running read among those given up.
  void giveUp(std::map<std::string, std::shared_ptr<MountRead>>::iterator it) REQUIRES(mu) {
    givenUp.push_back(std::move(it->second));
    running.erase(it);
  }
};

mountReads& MountReads() {
  static mountReads* const reads = new mountReads;
  return *reads;
}

base::Result<std::string> readLimited(const std::string& path) {
  base::Result<base::FdReader> f = base::OpenFile(path);
  if (!f) {
    return base::Fail(f.error());
  }
  base::LimitedReader limited(*f, kMountReadSizeLimit, path);
  return base::ReadAll(limited);
}

}  // namespace

base::Result<std::string> MountRead::Result() const {
  base::MutexLock lk(mu_);
  return result_.value_or(base::Fail(base::Errorf("read of {} has not ended", path_)));
}

bool MountRead::ended() const {
  base::MutexLock lk(mu_);
  return result_.has_value();
}

// The end of the read's thread: the result, then the table, which no longer counts the read (as
// running, or as given up), then the signal, so that its waiters find the table as it is now.
void finishMountRead(const std::shared_ptr<MountRead>& read, base::Result<std::string> content) {
  mountReads& reads = MountReads();
  {
    base::MutexLock lk(reads.mu);
    {
      base::MutexLock l(read->mu_);
      read->result_ = std::move(content);
    }
    if (auto it = reads.running.find(read->Path()); it != reads.running.end() && it->second == read) {
      reads.running.erase(it);
    } else {
      std::erase(reads.givenUp, read);
    }
  }
  read->done_.Close();
}

base::Result<std::shared_ptr<MountRead>> StartMountRead(const std::string& path, const std::string& mount_info) {
  const std::vector<mountEntry> mounts = readMountInfo(mount_info);
  const uint64_t mount = mountIdIn(mounts, path);
  std::set<uint64_t> mounted;
  for (const mountEntry& m : mounts) mounted.insert(m.id);
  mountReads& reads = MountReads();
  base::MutexLock lk(reads.mu);
  if (auto it = reads.running.find(path); it != reads.running.end()) {
    if (it->second->MountId() == mount) {
      return it->second;
    }
    reads.giveUp(it);  // a read of the mount that held the file before
  }
  if (const int hung = reads.GivenUpOn(mounted); hung >= kMaxGivenUpMountReads) {
    return base::Fail(base::MakeError<MountNotAnswering>(
        fmt::format("no read of {} starts while {} reads of the storage mount that did not answer still run", path,
                    hung),
        hung));
  }
  auto read = std::make_shared<MountRead>(path, mount);
  // The thread holds the read and its path only.
  base::Result<std::thread> t = base::TryThread([read] { finishMountRead(read, readLimited(read->Path())); });
  if (!t) {
    return base::Fail(t.error());
  }
  t->detach();
  reads.running[path] = read;
  return read;
}

base::Error GiveUp(const std::shared_ptr<MountRead>& read, base::Duration waited) {
  mountReads& reads = MountReads();
  base::MutexLock lk(reads.mu);
  if (read->ended()) {
    return {};
  }
  // Another waiter of the same read may have given it up already.
  if (auto it = reads.running.find(read->Path()); it != reads.running.end() && it->second == read) {
    reads.giveUp(it);
  }
  return base::MakeError<MountNotAnswering>(
      fmt::format("read of {} did not answer within {}, it is given up", read->Path(), base::FormatDuration(waited)),
      reads.GivenUp());
}

base::Result<std::string> ReadOnMount(const base::Context& ctx, const std::string& path, base::Clock& clock,
                                      base::Duration bound) {
  base::Result<std::shared_ptr<MountRead>> read = StartMountRead(path);
  if (!read) {
    return base::Fail(read.error());
  }
  std::unique_ptr<base::Timer> timer = clock.NewTimer(bound);
  base::Select().OnSignal((*read)->Done()).Recv<base::Time>(timer->C()).Done(ctx).Wait();
  if (!(*read)->Done().IsClosed()) {
    if (ctx.IsDone()) {
      return base::Fail(ctx.Err());
    }
    if (base::Error err = GiveUp(*read, bound)) {
      return base::Fail(err);
    }
  }
  return (*read)->Result();
}

}  // namespace quorix::storage
