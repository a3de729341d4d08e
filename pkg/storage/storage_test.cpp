#include "pkg/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/temp_dir.h"

namespace quorix::storage {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& rel, const std::string& content) { return tmp_.Write(rel, content); }

  base::testing::TempDir tmp_{"storage_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(StorageTest, FindMountPoint) {
  const std::string proc = "proc /proc proc rw,nosuid 0 0\n";
  struct Case {
    const char* label;
    std::string table;
    std::string cluster;
    std::string want;  // the mount point, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"match", proc + "fendrake://c1 /mnt/c1 fuse.fendrake rw 0 0\n", "c1", "/mnt/c1", true},
      {"first match wins", "fendrake://c1 /a fuse rw 0 0\nfendrake://c1 /b fuse rw 0 0\n", "c1", "/a", true},
      {"longer name does not match", proc + "fendrake://c10 /mnt/c10 fuse rw 0 0\n", "c1",
       "mountpoint for c1 is not found in /proc/mounts", false},
      {"scheme must match exactly", "xfendrake://c1 /x fuse rw 0 0\nfendrake:/c1 /y fuse rw 0 0\n", "c1",
       "mountpoint for c1 is not found in /proc/mounts", false},
      {"empty lines and tabs", "\n\nfendrake://c1\t/mnt/t  fuse\trw 0 0\n\n", "c1", "/mnt/t", true},
      {"escaped mount point decoded", "fendrake://c1 /mnt/my\\040mount\\011x\\012y\\134z fuse rw 0 0\n", "c1",
       "/mnt/my mount\tx\ny\\z", true},
      {"escaped source decoded", "fendrake://my\\040cluster /mnt/x fuse rw 0 0\n", "my cluster", "/mnt/x", true},
      {"other backslashes kept", "fendrake://c1 /mnt/a\\101\\04 fuse rw 0 0\n", "c1", "/mnt/a\\101\\04", true},
      {"bad line before the match", "proc /proc proc rw 0\nfendrake://c1 /mnt/c1 fuse rw 0 0\n", "c1",
       "wrong number of fields in a /proc/mountsrecord (expected 6, got 5): proc /proc proc rw 0", false},
      {"bad line after the match is not read", "fendrake://c1 /mnt/c1 fuse rw 0 0\nbad\n", "c1", "/mnt/c1", true},
      {"blank line has no fields", "   \nfendrake://c1 /mnt/c1 fuse rw 0 0\n", "c1",
       "wrong number of fields in a /proc/mountsrecord (expected 6, got 0):    ", false},
  };
  for (const Case& c : cases) {
    std::string path = Write("mounts", c.table);
    auto got = FindMountPoint(c.cluster, path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label << ": " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.label;
    }
  }
}

TEST_F(StorageTest, FindMountPointReadFailure) {
  auto got = FindMountPoint("c1", dir_ + "/missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read /proc/mounts: open " + dir_ + "/missing: no such file or directory");
}

TEST(StorageSystemTest, SystemMountTableIsReadable) {
  auto got = FindMountPoint("no-such-cluster-for-tests");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mountpoint for no-such-cluster-for-tests is not found in /proc/mounts");
}

TEST_F(StorageTest, MountIdOf) {
  const std::string table =
      "21 1 0:20 / / rw - ext4 /dev/vda rw\n"
      "30 21 0:30 / /mnt rw - tmpfs tmpfs rw\n"
      "31 30 0:31 / /mnt/st rw - fuse.fendrake fendrake://c1 rw\n"
      "32 30 0:32 / /mnt/st\\040b rw - fuse.fendrake fendrake://c2 rw\n"
      "bad line\n"
      "40 31 0:40 / /mnt/st rw - fuse.fendrake fendrake://c1 rw\n";
  const std::string info = Write("mountinfo", table);
  struct Case {
    const char* path;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"/mnt/st/.kestrand.info/clientid", 40},  // the mount on top
      {"/mnt/st", 40},
      {"/mnt/stx/file", 30},  // a prefix of the name is no parent directory
      {"/mnt/st b/file", 32},
      {"/etc/hosts", 21},
      {"relative/path", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MountIdOf(c.path, info), c.want) << c.path;
  EXPECT_EQ(MountIdOf("/mnt/st", dir_ + "/missing"), 0u);
  EXPECT_NE(MountIdOf("/proc/self"), 0u) << "the system's table";
}

TEST_F(StorageTest, ClientId) {
  struct Case {
    std::string content;
    bool ok;
    uint64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"42\n", true, 42, ""},
      {" \t18446744073709551615 \n", true, 18446744073709551615ull, ""},
      {"", false, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1\n", false, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"4 2\n", false, 0, "strconv.ParseUint: parsing \"4 2\": invalid syntax"},
      {"18446744073709551616", false, 0, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseClientId(c.content);
    if (c.ok) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  EXPECT_EQ(ClientIdPath(dir_ + "/mnt"), dir_ + "/mnt/.kestrand.info/clientid");
  EXPECT_EQ(ClientIdPath(dir_ + "/mnt/"), dir_ + "/mnt/.kestrand.info/clientid");
  EXPECT_EQ(ClientIdPath("/"), "/.kestrand.info/clientid");
}

// A file on a mount that does not answer (a FIFO with a writer that writes nothing stands for
// it: its opens succeed, its reads wait). One read of the file runs for all its waiters; a read
// that does not answer within its bound is given up, and the next reads the file anew; no more
// reads than the bound allows are left behind on the mount; once the mount is made anew (another
// id in the mount information table, the old one gone), those left on the old one no longer count;
// a waiter whose context ends leaves the read to the next.
TEST_F(StorageTest, AReadThatDoesNotAnswerIsGivenUpAndTheNextReadsTheFileAnew) {
  const std::string path = dir_ + "/mnt/config";
  std::filesystem::create_directories(dir_ + "/mnt");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } writer{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(writer.fd, 0);
  // The mount information table: the mount with id `id` holds the file; the mount of the first
  // read (made through the system's table) stays listed.
  const std::string info = dir_ + "/mountinfo";
  std::shared_ptr<MountRead> first;
  const auto mount = [&](int id) {
    Write("mountinfo", "21 1 0:20 / / rw - ext4 /dev/vda rw\n" + std::to_string(first->MountId()) +
                           " 21 0:40 / /elsewhere rw - tmpfs tmpfs rw\n" + std::to_string(id) + " 21 0:50 / " +
                           dir_ + "/mnt rw - fuse.fendrake fendrake://c1 rw\n");
  };
  std::vector<std::shared_ptr<MountRead>> left;  // waited for at the end
  const auto running = [&] {
    auto r = StartMountRead(path, info);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  };

  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return ReadOnMount(ctx, path, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  first = StartMountRead(path).value_or(nullptr);
  ASSERT_NE(first, nullptr);
  mount(100);
  cancel();
  auto ended = cancelled.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::Canceled()));
  EXPECT_EQ(StartMountRead(path).value_or(nullptr), first) << "the read goes on for the next waiter";

  auto timedOut = std::async(std::launch::async, [&] { return ReadOnMount(base::Context::Background(), path, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kMountReadTimeLimit);
  auto givenUp = timedOut.get();
  ASSERT_FALSE(givenUp);
  EXPECT_EQ(givenUp.error().text(), "read of " + path + " did not answer within 10s, it is given up");
  ASSERT_NE(givenUp.error().As<MountNotAnswering>(), nullptr);
  EXPECT_EQ(givenUp.error().As<MountNotAnswering>()->GivenUpReads(), 1);
  left.push_back(first);

  for (int n = 2; n <= kMaxGivenUpMountReads; ++n) {
    std::shared_ptr<MountRead> next = running();
    ASSERT_NE(next, left.back()) << "a new read of the file";
    base::Error err = GiveUp(next, kMountReadTimeLimit);
    ASSERT_NE(err.As<MountNotAnswering>(), nullptr);
    EXPECT_EQ(err.As<MountNotAnswering>()->GivenUpReads(), n);
    left.push_back(next);
  }
  auto refused = StartMountRead(path, info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "no read of " + path + " starts while 8 reads of the storage mount that did not answer still run");

  // The mount made anew: the 7 reads left on mount 100 no longer count; a running read of the old
  // mount is given up by the start of a read on the new one.
  mount(200);
  std::shared_ptr<MountRead> onOld = running();
  ASSERT_NE(onOld, left.back());
  left.push_back(onOld);
  mount(300);
  std::shared_ptr<MountRead> onNew = running();
  ASSERT_NE(onNew, onOld) << "the read of the mount before is given up";
  EXPECT_EQ(running(), onNew);
  EXPECT_EQ(GiveUp(onNew, kMountReadTimeLimit).As<MountNotAnswering>()->GivenUpReads(), 10) << "on any mount";
  left.push_back(onNew);
  for (int n = 3; n <= kMaxGivenUpMountReads; ++n) {
    left.push_back(running());
    ASSERT_NE(GiveUp(left.back(), kMountReadTimeLimit).As<MountNotAnswering>(), nullptr);
  }
  refused = StartMountRead(path, info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<MountNotAnswering>()->GivenUpReads(), 8) << "the first and 7 on mount 300";
  const int reads = static_cast<int>(left.size());

  // The mount answers again: the reads left behind end (once each has opened the file, the
  // writer's end is theirs), and a new read takes the file.
  const auto opened = [&] {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += std::filesystem::read_symlink(fd.path(), ec) == path;
    }
    return n;
  };
  for (int i = 0; i < 1000 && opened() < reads + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(opened(), reads + 1) << "the writer and every read";
  ::close(std::exchange(writer.fd, -1));
  for (const auto& r : left) {
    ASSERT_TRUE(r->Done().WaitFor(10 * base::Second));
    EXPECT_EQ(r->Result().value_or("failed"), "");
  }
  std::filesystem::remove(path);
  Write("mnt/config", "ROLES=a\n");
  std::shared_ptr<MountRead> fresh = running();
  ASSERT_TRUE(fresh && fresh->Done().WaitFor(10 * base::Second));
  EXPECT_EQ(fresh->Result().value_or("failed"), "ROLES=a\n");
  EXPECT_FALSE(GiveUp(fresh, kMountReadTimeLimit)) << "an ended read is not given up";
  EXPECT_EQ(ReadOnMount(base::Context::Background(), dir_ + "/mnt/missing", clock).error().text(),
            "open " + dir_ + "/mnt/missing: no such file or directory");
}

}  // namespace
}  // namespace quorix::storage
