/*
 * Loads, validates, creates and saves the machine-local configuration file, a JSON object with a
 * storage backend, two log levels and a log directory. Loading decodes keys case-insensitively and
 * applies an optional caller adjustment. Unless raw loading is asked for, it then validates, which
 * also fills in the parsed levels and the default log directory. Saving writes indented JSON to a
 * temporary file beside the final target of any symbolic links, syncs it, renames it over the
 * target and syncs the directory. PrepareSave checks ahead that such a temporary file can be
 * created.
 */
#include "pkg/quorix/config/local/local.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/base/json_read.h"
#include "pkg/base/quote.h"

namespace quorix::config::local {

// Requires exactly one backend that passes its own checks. It then parses the level strings, where
// empty means Debug for daemons and Info for tools, and fills an empty log directory. It changes
// the object, and an error returned partway leaves earlier fields already filled.
base::Error StoredConfig::Validate() {
  if (!Backend || (!Backend->FendrakeKV && !Backend->Etcdv3)) {
    return base::NewError("invalid config: storage backend is not defined");
  }
  if (Backend->FendrakeKV && Backend->Etcdv3) {
    return base::NewError("invalid config: only one storage backend must be defined");
  }
  if (base::Error e = Backend->FendrakeKV ? Backend->FendrakeKV->Validate() : Backend->Etcdv3->Validate()) {
    return e;
  }
  if (DaemonLogLevelRaw.empty()) {
    DaemonLogLevel = logging::Level::Debug;
  } else if (auto level = logging::ParseLevel(DaemonLogLevelRaw)) {
    DaemonLogLevel = *level;
  } else {
    return base::Errorf("invalid daemon log level {} in the local config", base::Quote(DaemonLogLevelRaw));
  }
  if (ToolLogLevelRaw.empty()) {
    ToolLogLevel = logging::Level::Info;
  } else if (auto level = logging::ParseLevel(ToolLogLevelRaw)) {
    ToolLogLevel = *level;
  } else {
    return base::Errorf("invalid command line tools log level {} in the local config", base::Quote(ToolLogLevelRaw));
  }
  if (LogDir.empty()) {
    LogDir = kDefaultLogDir;
  }
  return {};
}

// Writes the raw level strings, not the parsed levels, so an empty level stays empty in a saved
// file, while a log directory filled in by Validate is saved.
void StoredConfig::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("backend");
  if (Backend) {
    Backend->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Key("daemon_log_level").String(DaemonLogLevelRaw);
  w.Key("tool_log_level").String(ToolLogLevelRaw);
  w.Key("log_dir").String(LogDir);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, StoredConfig& out) {
  return base::json::ObjectReader(j, "StoredConfig", base::json::KeyMatch::kCaseInsensitive)
      .Read("backend", out.Backend)
      .Read("daemon_log_level", out.DaemonLogLevelRaw)
      .Read("tool_log_level", out.ToolLogLevelRaw)
      .Read("log_dir", out.LogDir)
      .error();
}

StoredConfig New(const std::string& cluster_name) {
  StoredConfig c;
  c.Backend = keyvalue::config::NewFendrakeKVBackend(cluster_name);
  c.DaemonLogLevelRaw = "debug";
  c.ToolLogLevelRaw = "info";
  c.LogDir = kDefaultLogDir;
  return c;
}

namespace {

base::Result<StoredConfig> LoadStoredConfig(const std::string& path, bool validate, const AdjustFunc& adjust) {
  auto data = base::ReadFile(path);
  if (!data) {
    return base::Fail(base::Errorf("failed to load config from {}: {}", base::Quote(path), data.error()));
  }
  StoredConfig c;
  auto j = base::json::ParseDocument(*data);
  // A malformed document and a well-formed one with wrong members both come back as a parse
  // failure.
  base::Error err = j ? DecodeJSON(j->root(), c) : j.error();
  if (err) {
    return base::Fail(base::Errorf("failed to parse config from {}: {}", base::Quote(path), err));
  }
  // The adjustment runs before validation, so whatever it changes is validated too.
  if (adjust) {
    adjust(c);
  }
  if (validate) {
    if (base::Error e = c.Validate()) {
      return base::Fail(e);
    }
  }
  return c;
}

// Owns one descriptor: the destructor closes it unless Close already did, since Close marks it -1.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes now and reports the failure.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The file that opening path would reach: symbolic links at its end are followed, also to a
// file that does not exist yet. A loop of links is left for the caller's stat to report.
std::string FinalTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat lst;
    if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
      break;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0) {
      break;
    }
    link.resize(static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    // A relative link is taken from the link's own directory: /etc/q/c.json pointing at ../x.json
    // becomes /etc/q/../x.json.
    if (link[0] != '/' && slash != std::string::npos) {
      link = target.substr(0, slash + 1) + link;
    }
    target = std::move(link);
  }
  return target;
}

// Where Save writes: the file that opening the path would reach, its directory and the template
// of the temporary file beside it.
struct SaveTarget {
  std::string file, dir, tmpTemplate;
};

SaveTarget saveTarget(const std::string& path) {
  // Write through a symbolic link to the file it names, as writing the file in place would.
  SaveTarget t;
  t.file = FinalTarget(path);
  const size_t slash = t.file.rfind('/');
  // Examples: c.json gives dir . and template .c.json.tmp-XXXXXX; /c.json gives dir /;
  // /etc/q/c.json gives dir /etc/q and template /etc/q/.c.json.tmp-XXXXXX. The temporary file sits
  // in the target's directory, so the rename stays on one file system.
  t.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : t.file.substr(0, slash));
  const std::string base_name = slash == std::string::npos ? t.file : t.file.substr(slash + 1);
  t.tmpTemplate = (slash == std::string::npos ? std::string() : t.file.substr(0, slash + 1)) + "." + base_name +
                  ".tmp-XXXXXX";
  return t;
}

// Writes data to path through a temporary file in the same directory.
base::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const SaveTarget t = saveTarget(path);
  const std::string& target = t.file;
  const std::string& dir = t.dir;

  // An existing file keeps its permissions; a new one gets 0600.
  std::optional<mode_t> keep_mode;
  struct stat st;
  // The mask keeps the permission, setuid, setgid and sticky bits of the old file. A stat error
  // other than a missing file stops before anything is created.
  if (::stat(target.c_str(), &st) == 0) {
    keep_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return base::NewOSError("stat", target, errno);
  }

  std::string tmp = t.tmpTemplate;
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return base::NewOSError("open", tmp, errno);
  }
  FdCloser closer(fd);
  auto fail = [&](base::Error e) {
    ::unlink(tmp.c_str());
    return e;
  };

  base::Error err;
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) {
    err = base::NewOSError("chmod", tmp, errno);
  }
  size_t done = 0;
  while (!err && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write is retried; a zero-byte write would otherwise loop forever, so it
      // counts as an error.
      if (errno == EINTR) continue;
      err = base::NewOSError("write", tmp, errno);
    } else if (n == 0) {
      err = base::NewError("short write");
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The data is synced before the rename, so the name never points at a file whose content has not
  // reached the disk.
  if (!err && ::fsync(fd) != 0) {
    err = base::NewOSError("sync", tmp, errno);
  }
  // A close error is reported only when nothing failed earlier, so the first error wins.
  if (closer.Close() != 0 && !err) {
    err = base::NewOSError("close", tmp, errno);
  }
  if (err) {
    return fail(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return fail(base::NewError("rename " + tmp + " " + target + ": " + base::ErrnoText(e)));
  }
  // The rename itself must reach the disk too.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already replaced by now; a failure to open or sync the directory is still
  // returned.
  if (dfd < 0) {
    return base::NewOSError("open", dir, errno);
  }
  FdCloser dir_closer(dfd);
  if (::fsync(dfd) != 0) {
    return base::NewOSError("sync", dir, errno);
  }
  return {};
}

}  // namespace

base::Result<StoredConfig> NewFromFileModified(const std::string& path, const AdjustFunc& adjust) {
  return LoadStoredConfig(path, true, adjust);
}

base::Result<StoredConfig> NewFromFile(const std::string& path) { return LoadStoredConfig(path, true, nullptr); }

base::Result<StoredConfig> NewFromFileRaw(const std::string& path) { return LoadStoredConfig(path, false, nullptr); }

// A missing file is not written: the default config for the cluster name is validated and
// returned. For an existing file, a non-empty cluster name replaces the backend's cluster id
// before validation.
base::Result<StoredConfig> LoadOrCreate(const std::string& cluster_name, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Fail(base::NewOSError("stat", path, errno));
    }
    logging::Entry().Info(base::Quote(path) + " config file doesn't exist, using empty one");
    StoredConfig c = New(cluster_name);
    if (base::Error e = c.Validate()) {
      return base::Fail(e);
    }
    return c;
  }
  return NewFromFileModified(path, [&cluster_name](StoredConfig& c) {
    if (!cluster_name.empty() && c.Backend) {
      c.Backend->SetClusterId(cluster_name);
    }
  });
}

base::Error PrepareSave(const std::string& path) {
  const SaveTarget t = saveTarget(path);
  auto fail = [&path](const base::Error& e) { return base::Errorf("cannot write config to {}: {}", base::Quote(path), e); };
  bool made = false;
  // Only the last directory level is made, with mode 0700. One made here is removed again if the
  // probe fails.
  if (::mkdir(t.dir.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return fail(base::NewOSError("mkdir", t.dir, errno));
  }
  // Probes that Save's temporary file can be created, then closes and removes it at once.
  std::string tmp = t.tmpTemplate;
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (made) {
      ::rmdir(t.dir.c_str());
    }
    return fail(base::NewOSError("open", tmp, e));
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

// Failures are wrapped with the path and logged before being returned.
base::Error StoredConfig::Save(const std::string& path) const {
  base::json::Writer w(/*indent=*/true);
  WriteJSON(w);
  base::Error err = WriteFileAtomic(path, w.str());
  if (!err) {
    return {};
  }
  base::Error wrapped = base::Errorf("failed to save config to {}: {}", base::Quote(path), err);
  logging::Entry().Error(wrapped.text());
  return wrapped;
}

}  // namespace quorix::config::local
