// Problem-report archives and the local report store.
//
// A report is one gzip-compressed POSIX.1-2001 (pax) tar archive, written entry by entry into a
// temporary file ".report-<YYYYMMDD>T<HHMMSS>.<random>.tgz" (mode 0600) of the store directory.
// Each entry is a regular file named by the File's path unchanged, mode 0400, owner and group 0
// without names, with its modification, access and change times (sub-second parts in the pax
// header). After each entry the gzip stream is sync-flushed, so the file on disk always inflates
// to a tar stream holding every finished entry. Finalizing closes the archive and pushes it to
// the registry (deleting it on success), or keeps it as "report-<...>.tgz".
//
// The store limits the bytes that kept and growing archives occupy: every write of compressed
// bytes is charged before it reaches the disk; a write over the quota first removes the oldest
// kept reports until the write's size is freed, and fails with "store size limit is exceeded"
// when that is not possible.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/registry.h"

namespace quorix::problemreport {

const base::Error& ErrReportAlreadyFinalized();  // "report is already finalized"
const base::Error& ErrStoreLimitExceeded();      // "store size limit is exceeded"

class Report {
 public:
  virtual ~Report() = default;
  // Appends the file as the next entry. The caller keeps the file and closes it afterwards. A
  // file whose content ends before its Size (a log truncated by rotation while it is copied) is
  // padded with zero bytes to that size, with a warning that names its "path". A failure to read
  // the content leaves the entry incomplete: from then on every Add and Finalize fail.
  virtual base::Error Add(File& file) = 0;
  // Closes the archive and pushes or keeps it. A report without entries leaves nothing.
  virtual base::Error Finalize() = 0;
};

struct LocalStoreOps {
  std::shared_ptr<Registry> registry;  // optional
  base::Context ctx;                   // of pushes; never ends unless set
};
using LocalStoreOp = std::function<void(LocalStoreOps&)>;
LocalStoreOp WithRegistry(std::shared_ptr<Registry> registry);
LocalStoreOp WithContext(base::Context ctx);

namespace detail {

// Something that can free disk space.
class sweeper {
 public:
  virtual ~sweeper() = default;
  // Frees at least `wanted` bytes if it can; gives the bytes freed.
  virtual int64_t sweep(int64_t wanted) = 0;
};

// The store directory.
class directory : public sweeper {
 public:
  explicit directory(std::string path) : path(std::move(path)) {}
  // Removes the oldest kept reports ("report-*", by modification time, then name) until
  // `wanted` bytes are freed or a removal fails.
  int64_t sweep(int64_t wanted) override;
  // The sum of the sizes of the kept reports (0 when the directory cannot be read).
  int64_t usage() const;
  // Removes every temporary (".report-*"); errors are ignored.
  void cleanup() const;

  std::string path;
};

// Counts the bytes the store occupies against its quota.
class sweepingAllocator {
 public:
  sweepingAllocator(sweeper& s, int64_t used) : s_(s), used_(used) {}
  // Charges n bytes; over the quota it sweeps n bytes first and fails with
  // ErrStoreLimitExceeded() when fewer were freed.
  base::Error alloc(int64_t n);
  void free(int64_t n);
  void setLimit(int64_t limit);
  int64_t used() const;

 private:
  sweeper& s_;
  mutable base::Mutex mu_;
  int64_t used_ GUARDED_BY(mu_);
  int64_t limit_ GUARDED_BY(mu_) = 0;  // 0 or less: no quota
};

}  // namespace detail

class LocalStore : public std::enable_shared_from_this<LocalStore> {
 public:
  // Use NewLocalStore.
  LocalStore(std::string path, LocalStoreOps ops);
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // Removes the temporaries (reports still being written lose their files).
  void Close();
  // The quota in bytes; 0 or less means none. Takes effect at the next write.
  void SetQuota(int64_t bytes);

  const std::string& path() const { return dir_.path; }
  int64_t used() const { return sa_.used(); }

 private:
  friend class report;
  LocalStoreOps ops_;
  detail::directory dir_;
  detail::sweepingAllocator sa_;
};

// Never fails: a missing directory shows up when the first Add cannot create its file. Counts
// the kept reports as used and removes the temporaries left from earlier runs.
std::shared_ptr<LocalStore> NewLocalStore(std::string path, std::vector<LocalStoreOp> ops = {});

// An empty report bound to the store.
std::unique_ptr<Report> NewReport(std::shared_ptr<LocalStore> store);

}  // namespace quorix::problemreport
