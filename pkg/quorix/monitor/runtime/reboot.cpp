/*
 * Implements the daemon's shared runtime pieces: the reboot request error, the fatal-error filter,
 * a stat-based existence check, the boot marker and a global configuration monitor made on first
 * use. The marker's Update creates its directory when it is missing, then creates the empty file
 * "boot" only when it is absent. Once the marker exists, repeated calls touch nothing.
 */
#include "pkg/quorix/monitor/runtime/reboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::monitor::runtime {

base::Error NewRebootRequest(std::vector<std::string> env) {
  return base::MakeError<RebootRequest>(std::move(env));
}

bool FatalKVErrorFilter(const base::Error& err) {
  return keyvalue::NeedsNewClient(err) || err.As<RebootRequest>() != nullptr;
}

base::Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return true;
  }
  // Only ENOENT counts as absence; any other errno, such as a permission failure, becomes an
  // error.
  if (errno == ENOENT) {
    return false;
  }
  return base::Fail(base::NewOSError("stat", path, errno));
}

namespace {

class rbt : public RuntimeBootTimestamp {
 public:
  explicit rbt(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/boot") {}

  base::Result<bool> Exists() override { return PathExists(path_); }

  base::Error Update() override {
    auto dirExists = PathExists(dir_);
    if (!dirExists) {
      return dirExists.error();
    }
    // mkdir runs only when the directory has been confirmed missing.
    if (!*dirExists && ::mkdir(dir_.c_str(), 0700) != 0) {
      return base::NewOSError("mkdir", dir_, errno);
    }
    auto exists = PathExists(path_);
    if (!exists) {
      return exists.error();
    }
    if (*exists) {
      return {};
    }
    // The file is created and closed without writing anything; its existence alone is the marker.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return base::NewOSError("open", path_, errno);
    }
    logging::Entry().Info("updated node boot timestamp");
    if (::close(fd) != 0) {
      return base::NewOSError("close", path_, errno);
    }
    return {};
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

std::unique_ptr<RuntimeBootTimestamp> NewRuntimeBootTimestamp(std::string dir) {
  return std::make_unique<rbt>(std::move(dir));
}

config::global::Monitor& GlobalConfigMonitor() {
  // The first call creates the monitor, and every later call returns the same one for the life of
  // the process.
  static std::unique_ptr<config::global::Monitor> m = config::global::NewMonitor();
  return *m;
}

}  // namespace quorix::monitor::runtime
