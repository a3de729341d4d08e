/*
 * Writes problem-report archives into a store directory while enforcing a byte quota. A report
 * creates its temporary file on the first Add and builds a writer chain on it: archiveWriter
 * produces tar entries, gzipWriter compresses them, and allocatingWriter charges each compressed
 * chunk to the store's sweepingAllocator before writing it to the descriptor. When a write would
 * exceed the quota, the allocator asks the directory to delete the oldest kept reports. Finalize
 * ends the stream and then either pushes the file to the registry and deletes it, or renames it to
 * a kept report. The allocator, directory and options live in the shared LocalStore that every
 * report points to.
 */
#include "pkg/problemreport/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include <fmt/core.h>

#include "pkg/base/quote.h"
#include "pkg/logging/logging.h"
#include "pkg/problemreport/pax.h"

namespace quorix::problemreport {

const base::Error& ErrReportAlreadyFinalized() {
  static const base::Error e = base::NewError("report is already finalized");
  return e;
}

const base::Error& ErrStoreLimitExceeded() {
  static const base::Error e = base::NewError("store size limit is exceeded");
  return e;
}

// Options are applied in list order by NewLocalStore, so a later WithRegistry overrides an earlier
// one.
LocalStoreOp WithRegistry(std::shared_ptr<Registry> registry) {
  return [registry = std::move(registry)](LocalStoreOps& o) { o.registry = registry; };
}

LocalStoreOp WithContext(base::Context ctx) {
  return [ctx = std::move(ctx)](LocalStoreOps& o) { o.ctx = ctx; };
}

namespace detail {

namespace {

struct dirEntry {
  std::string name;
  int64_t size;
  struct timespec mtime;
};

// The entries of dir whose names begin with prefix, in byte order of their names.
std::vector<dirEntry> listEntries(const std::string& dir, std::string_view prefix) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    struct stat st{};
    if (::lstat((dir + "/" + std::string(n)).c_str(), &st) != 0) continue;
    out.push_back({std::string(n), static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  ::closedir(d);
  // Name order here makes the later stable_sort in sweep break equal modification times by name.
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

// The starts_with test in listEntries keeps the two sets apart: ".report-" names do not begin with
// "report-", so temporaries are never counted as usage or swept.
constexpr std::string_view kKeptPrefix = "report-";
constexpr std::string_view kTempPrefix = ".report-";

}  // namespace

// Whole files are removed, so more than `wanted` may be freed. For example, wanted 100 with the
// oldest files at 60 and 70 bytes removes both and returns 130.
int64_t directory::sweep(int64_t wanted) {
  auto entries = listEntries(path, kKeptPrefix);
  std::stable_sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  int64_t freed = 0;
  for (const auto& e : entries) {
    // Checked before each removal, so a `wanted` of 0 or less removes nothing.
    if (freed >= wanted) break;
    // The first failed removal ends the sweep; newer reports are not tried.
    if (std::remove((path + "/" + e.name).c_str()) != 0) break;
    freed += e.size;
  }
  return freed;
}

int64_t directory::usage() const {
  int64_t sum = 0;
  for (const auto& e : listEntries(path, kKeptPrefix)) sum += e.size;
  return sum;
}

void directory::cleanup() const {
  for (const auto& e : listEntries(path, kTempPrefix)) std::remove((path + "/" + e.name).c_str());
}

// It sweeps `n` bytes, not just the excess. Example: limit 1000, used 950, n 100 calls sweep(100).
// If 130 are freed, used becomes 820 and then 920. If only 40 are freed, used becomes 910 and the
// call fails without charging `n`. The lock is held across the sweep, so concurrent writers wait.
base::Error sweepingAllocator::alloc(int64_t n) {
  base::MutexLock lock(mu_);
  if (limit_ > 0 && used_ + n > limit_) {
    int64_t freed = s_.sweep(n);
    // Clamped at zero so the count never goes negative.
    used_ = std::max<int64_t>(0, used_ - freed);
    if (freed < n) return ErrStoreLimitExceeded();
  }
  used_ += n;
  return {};
}

void sweepingAllocator::free(int64_t n) {
  base::MutexLock lock(mu_);
  used_ = std::max<int64_t>(0, used_ - n);
}

void sweepingAllocator::setLimit(int64_t limit) {
  base::MutexLock lock(mu_);
  limit_ = limit;
}

int64_t sweepingAllocator::used() const {
  base::MutexLock lock(mu_);
  return used_;
}

}  // namespace detail

// Named, not anonymous: report (a friend of LocalStore) holds an archiveWriter.
namespace detail {

// Writes to the archive file, charging each write to the allocator first.
class allocatingWriter {
 public:
  allocatingWriter(int fd, std::string name, detail::sweepingAllocator& a) : fd_(fd), name_(std::move(name)), a_(a) {}

  // Bytes are charged before they reach the disk. EINTR retries the same remainder.
  base::Error Write(const char* p, size_t n) {
    if (base::Error e = a_.alloc(static_cast<int64_t>(n))) return e;
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        // Only the unwritten remainder is given back; bytes already written stay in the file and
        // stay charged.
        a_.free(static_cast<int64_t>(n - done));
        return base::NewOSError("write", name_, err);
      }
      done += static_cast<size_t>(w);
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
  detail::sweepingAllocator& a_;
};

// A gzip stream (deflate level 6) over the allocating writer. The first failure sticks.
class gzipWriter {
 public:
  explicit gzipWriter(allocatingWriter& w) : w_(w) {
    // A window of 15 + 16 asks zlib for a gzip header and trailer instead of the zlib wrapper. If
    // initialisation fails, err_ is set, so every later call returns it.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      err_ = base::NewError("gzip: cannot initialise the compressor");
    } else {
      init_ = true;
    }
  }
  // deflateEnd is called only for a stream that was initialised.
  ~gzipWriter() {
    if (init_) deflateEnd(&z_);
  }

  base::Error Write(const char* p, size_t n) { return deflateAll(p, n, Z_NO_FLUSH); }
  // Everything written so far reaches the file and can be inflated (a sync flush).
  base::Error Flush() { return deflateAll(nullptr, 0, Z_SYNC_FLUSH); }
  // Writes the end of the stream.
  base::Error Close() {
    // A second Close returns the stored first error, or success, without touching zlib.
    if (closed_) return err_;
    base::Error e = deflateAll(nullptr, 0, Z_FINISH);
    closed_ = true;
    // Keeps an earlier failure ahead of this one.
    if (!err_) err_ = e;
    return e;
  }

 private:
  // Every output chunk goes through allocatingWriter, so the quota counts compressed bytes.
  // Z_FINISH loops until Z_STREAM_END; the other modes loop until the input is used up.
  base::Error deflateAll(const char* p, size_t n, int flush) {
    if (err_) return err_;
    if (closed_) return err_ = base::NewError("gzip: write after close");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    char out[32 * 1024];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof(out);
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return err_ = base::NewError("gzip: compressor failed");
      size_t have = sizeof(out) - z_.avail_out;
      if (have > 0) {
        if (base::Error e = w_.Write(out, have)) return err_ = e;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      // Spare room in the output buffer means deflate has emitted everything it can for this flush
      // mode; a full buffer may leave output pending, so the loop runs again.
      if (z_.avail_in == 0 && z_.avail_out != 0) return {};
    }
  }

  allocatingWriter& w_;
  z_stream z_{};
  bool init_ = false;
  bool closed_ = false;
  base::Error err_;
};

// A pax tar stream over the gzip stream. Writes reach the gzip stream as they are made, so each
// entry can be flushed on its own. The first failure breaks the stream for good.
class archiveWriter {
 public:
  // file_ is declared before gz_, so it is constructed first; gz_ holds a reference to it.
  archiveWriter(int fd, std::string name, detail::sweepingAllocator& a) : file_(fd, std::move(name), a), gz_(file_) {}

  // Writes the header, the content in chunks of up to 32 KiB, zero padding to the tar block, then
  // a sync flush. Example: Size 100000 with content ending at 70000 writes 70000 file bytes, then
  // one chunk of 30000 zero bytes.
  base::Error Add(File& f) {
    if (broken_) return broken_;
    // Rejected before anything is written, so the stream stays usable.
    if (f.Size < 0) return base::Errorf("archive entry {} has a negative size", base::Quote(f.Path));
    std::string header = detail::paxEntryHeader(
        {.path = f.Path, .size = f.Size, .mtime = f.ModTime, .atime = f.AccessTime, .ctime = f.ChangeTime});
    if (base::Error e = write(header.data(), header.size())) return e;

    int64_t left = f.Size;
    bool padded = false;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf_.size())));
      size_t n = 0;
      if (!padded) {
        auto got = f.Read(buf_.data(), want);
        if (!got) {
          // The entry's size is fixed already: the tar stream cannot go on.
          broken_ = base::Errorf("archive entry {} is incomplete", base::Quote(f.Path));
          // The caller gets the read error itself; later calls get broken_.
          return got.error();
        }
        n = *got;
        // A zero-byte read is taken as the end of the file.
        if (n == 0) {
          logging::Entry()
              .WithFields({{"path", f.Path}, {"size", f.Size}, {"missing", left}})
              .Warn("file ended before its recorded size, padding it with zero bytes");
          padded = true;
          // The buffer is zeroed once; the following chunks reuse it without reading.
          std::fill(buf_.begin(), buf_.end(), 0);
        }
      }
      if (padded) n = want;
      if (base::Error e = write(buf_.data(), n)) return e;
      left -= static_cast<int64_t>(n);
    }
    static constexpr char kZeros[detail::kTarBlock] = {};
    if (base::Error e = write(kZeros, detail::paxPadding(f.Size))) return e;
    // A failed flush breaks the stream like a failed write.
    if (base::Error e = gz_.Flush()) return broken_ = e;
    return {};
  }

  // The end marker and the gzip trailer: the tar error, else the gzip error.
  base::Error Close() {
    base::Error tarErr = broken_;
    if (!tarErr) {
      static constexpr char kEnd[2 * detail::kTarBlock] = {};
      tarErr = write(kEnd, sizeof(kEnd));
    }
    base::Error gzErr = gz_.Close();
    return tarErr ? tarErr : gzErr;
  }

 private:
  // The padding can be zero bytes long; zlib is not called for it. Any gzip failure sets broken_.
  base::Error write(const char* p, size_t n) {
    if (n == 0) return {};
    if (base::Error e = gz_.Write(p, n)) return broken_ = e;
    return {};
  }

  allocatingWriter file_;
  gzipWriter gz_;
  std::vector<char> buf_ = std::vector<char>(32 * 1024);  // streams the content
  base::Error broken_;
};

}  // namespace detail

namespace {

// "<dir>/.report-<local time>.<random>.tgz", created exclusively with mode 0600.
base::Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  // Each thread seeds its own generator once. O_EXCL makes a name collision fail with EEXIST,
  // which triggers a retry with a new random number, up to 10000 times. Any other errno fails at
  // once.
  static thread_local std::mt19937 rng(std::random_device{}());
  std::time_t now = std::time(nullptr);
  struct tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &tm);
  int err = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string path = fmt::format("{}/.report-{}.{}.tgz", dir, stamp, static_cast<uint32_t>(rng()));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    err = errno;
    if (err != EEXIST) return base::Fail(base::NewOSError("open", path, err));
  }
  return base::Fail(base::NewOSError("open", dir + "/.report-*.tgz", err));
}

}  // namespace

class report : public Report {
 public:
  explicit report(std::shared_ptr<LocalStore> store) : store_(std::move(store)) {}
  // The writer goes before the descriptor it writes to. A report destroyed without Finalize keeps
  // its temporary, which cleanup removes later.
  ~report() override {
    w_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // The file is created on the first Add, so a report that never gets an entry creates no file.
  base::Error Add(File& f) override {
    if (closed_) return ErrReportAlreadyFinalized();
    if (fd_ < 0) {
      auto t = createTemp(store_->dir_.path);
      if (!t) return t.error();
      fd_ = t->first;
      path_ = t->second;
      w_ = std::make_unique<detail::archiveWriter>(fd_, path_, store_->sa_);
    }
    return w_->Add(f);
  }

  // closed_ is set first, so a second Finalize fails even if this one failed.
  base::Error Finalize() override {
    if (closed_) return ErrReportAlreadyFinalized();
    closed_ = true;
    if (fd_ < 0) return {};
    base::Error err = w_->Close();
    w_.reset();
    // A broken archive is deleted and its bytes are given back to the quota.
    if (err) {
      remove();
    } else if (store_->ops_.registry) {
      // After writing, the offset is at the end of the file; the push reads from the start through
      // the same descriptor, which was opened O_RDWR.
      if (::lseek(fd_, 0, SEEK_SET) < 0) {
        err = base::NewOSError("seek", path_, errno);
      } else {
        base::FdReader r(fd_, false, path_);
        auto id = store_->ops_.registry->Push(store_->ops_.ctx, r);
        if (!id) err = id.error();
      }
      // A failed push keeps the archive as a report so it is not lost.
      if (err) {
        // The push's failure is the one reported; a temporary that cannot be renamed goes with
        // the store's Close.
        (void)complete();
      } else {
        remove();
      }
    } else {
      err = complete();
    }
    ::close(fd_);
    fd_ = -1;
    return err;
  }

 private:
  // Deletes the archive and gives its bytes back to the allocator.
  void remove() {
    // The size comes from the still-open descriptor because the path is already gone. If unlink
    // fails, the bytes stay charged.
    if (::unlink(path_.c_str()) != 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) == 0) store_->sa_.free(st.st_size);
  }

  // Keeps the archive: the temporary's name without its leading dot.
  base::Error complete() {
    size_t slash = path_.rfind('/');
    std::string dir = path_.substr(0, slash + 1);
    std::string name = path_.substr(slash + 1);
    if (name.starts_with('.')) name.erase(0, 1);
    std::string kept = dir + name;
    if (::rename(path_.c_str(), kept.c_str()) != 0) {
      int err = errno;
      return base::Errorf("rename {} {}: {}", path_, kept, base::ErrnoText(err));
    }
    return {};
  }

  std::shared_ptr<LocalStore> store_;
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<detail::archiveWriter> w_;
  bool closed_ = false;
};

// Member order matters: dir_ is built before sa_, which holds a reference to it and starts from
// the kept reports' usage. Temporaries are not counted and are then removed.
LocalStore::LocalStore(std::string path, LocalStoreOps ops)
    : ops_(std::move(ops)), dir_(std::move(path)), sa_(dir_, dir_.usage()) {
  dir_.cleanup();
}

// Removes temporaries, including any that open reports are still writing.
void LocalStore::Close() { dir_.cleanup(); }

// Takes effect at the next alloc; lowering the limit sweeps nothing by itself.
void LocalStore::SetQuota(int64_t bytes) { sa_.setLimit(bytes); }

std::shared_ptr<LocalStore> NewLocalStore(std::string path, std::vector<LocalStoreOp> ops) {
  LocalStoreOps o;
  for (auto& op : ops) op(o);
  return std::make_shared<LocalStore>(std::move(path), std::move(o));
}

// The report holds the shared store, keeping its allocator and directory alive until the report is
// gone.
std::unique_ptr<Report> NewReport(std::shared_ptr<LocalStore> store) {
  return std::make_unique<report>(std::move(store));
}

}  // namespace quorix::problemreport
