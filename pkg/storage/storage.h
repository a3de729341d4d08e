// The storage cluster's client mount on this node: where it is mounted, the id of its storage
// client, which names this node's client in the heartbeat keys, and the reads of files on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"

namespace quorix::storage {

inline constexpr char kMountTable[] = "/proc/mounts";
inline constexpr char kMountInfo[] = "/proc/self/mountinfo";

// The mount point of the first mount in the mount table whose source is "fendrake://" followed
// by the cluster name. The table's escapes of blank, tab, line feed and backslash (\040, \011,
// \012, \134) are decoded in the source and in the returned mount point.
base::Result<std::string> FindMountPoint(std::string_view cluster_name, const std::string& mount_table = kMountTable);

// The file ".kestrand.info/clientid" under the mount point, which keeps the mount's client id.
std::string ClientIdPath(std::string_view mount_point);
// The client id that the file's content gives: a decimal number, white space around it allowed.
base::Result<uint64_t> ParseClientId(std::string_view content);

// The id of the mount that holds the path (absolute): of the mounts in the mount information
// table whose mount point is the path or one of its parent directories, the longest, and of those
// the last listed (the one on top). 0 when the table cannot be read or names none. Reads the
// kernel's table, never the mount itself.
uint64_t MountIdOf(const std::string& path, const std::string& mount_info = kMountInfo);

// ---- reads of files on the storage mount ----
//
// The storage mount can stop answering for minutes (an outage of the storage cluster): a read of
// one of its files then waits in the kernel, where nothing ends it. So a file there is read in a
// thread of its own, which shares only its result cell with its waiters and ends when the read
// does. At most one read of a file runs for its waiters: a start while one runs on the mount that
// holds the file now gives that one. A waiter gives the read up when it has not answered within
// the waiter's bound: the thread is left to end by itself, and the next start of that file reads
// it anew. At most kMaxGivenUpMountReads reads that were given up may still run on mounts that are
// still mounted; no new read starts while as many do. A read left on a mount that is no longer
// mounted (the mount was made anew: the old one, unmounted, may never answer) does not count: it
// is no reason to leave the new mount unread.
// How long a read is waited for before it is given up.
inline constexpr base::Duration kMountReadTimeLimit = 10 * base::Second;
// How many reads that were given up may still run on mounts that are still mounted.
inline constexpr int kMaxGivenUpMountReads = 8;
// The largest file that is read (the files read there are a few lines).
inline constexpr size_t kMountReadSizeLimit = 1 << 20;

// One read of a file on the storage mount. Safe from any thread.
class MountRead {
 public:
  MountRead(std::string path, uint64_t mount_id) : path_(std::move(path)), mountId_(mount_id) {}
  const std::string& Path() const { return path_; }
  // The mount that held the file when the read started (MountIdOf).
  uint64_t MountId() const { return mountId_; }
  // Closed once the read has ended.
  base::Signal Done() const { return done_; }
  // The file's content, or the read's failure ("open <path>: ...", "<path> exceeds the limit of
  // 1048576 bytes"). REQUIRES: Done is closed, or GiveUp found the read ended.
  base::Result<std::string> Result() const;

 private:
  friend void finishMountRead(const std::shared_ptr<MountRead>&, base::Result<std::string>);
  friend base::Error GiveUp(const std::shared_ptr<MountRead>&, base::Duration);
  bool ended() const;

  const std::string path_;
  const uint64_t mountId_;
  const base::Signal done_ = base::Signal::Make();
  mutable base::Mutex mu_;  // after the table of reads, when both are held
  std::optional<base::Result<std::string>> result_ GUARDED_BY(mu_);  // set when the read ends
};

// The storage mount does not answer: a read that was given up, or a read that did not start since
// as many given-up reads still run as may. The text says which; `GivenUpReads` is the number of
// given-up reads that still run (on any mount, for GiveUp; on mounts still mounted, for a refused
// start).
class MountNotAnswering : public base::ErrorBase {
 public:
  MountNotAnswering(std::string text, int given_up) : text_(std::move(text)), givenUp_(given_up) {}
  std::string text() const override { return text_; }
  int GivenUpReads() const { return givenUp_; }

 private:
  std::string text_;
  int givenUp_;
};

// The read of the file that runs on the mount that holds it now, or a new one in a thread of its
// own (a read of the file on the mount that held it before is given up). Fails with a
// MountNotAnswering while kMaxGivenUpMountReads given-up reads still run on mounts still mounted
// (by the mount information table), and with the error of a thread that cannot be made. Never
// blocks on the mount.
base::Result<std::shared_ptr<MountRead>> StartMountRead(const std::string& path,
                                                        const std::string& mount_info = kMountInfo);

// Gives the read up after its waiter waited `waited` for it: the next StartMountRead of its file
// starts a new read. The MountNotAnswering that says so ("read of <path> did not answer within
// 10s, it is given up"), or no error when the read has ended meanwhile (its Result is there).
base::Error GiveUp(const std::shared_ptr<MountRead>& read, base::Duration waited);

// Reads the file on the storage mount: joins the read of it that runs or starts one, and waits
// until the read ends (its result), ctx ends (ctx's error; the read goes on, and the next call
// waits for it) or `bound` has passed on the clock (the read is given up: GiveUp's error).
// Blocks on the read, ctx or the bound, never longer.
base::Result<std::string> ReadOnMount(const base::Context& ctx, const std::string& path,
                                      base::Clock& clock = base::RealClock(),
                                      base::Duration bound = kMountReadTimeLimit);

}  // namespace quorix::storage
