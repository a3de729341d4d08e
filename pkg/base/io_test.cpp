#include "pkg/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/base/temp_dir.h"

namespace quorix::base {
namespace {

class IoTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"io_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(IoTest, ReadFileGivesTheWholeContent) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
  }
  EXPECT_EQ(ReadFile(tmp_.Write("data", big)).value(), big);
  EXPECT_EQ(ReadFile(tmp_.Write("empty", "")).value(), "");
}

TEST_F(IoTest, ReadFileErrorsNameOperationAndPath) {
  auto missing = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/missing: no such file or directory");
  ASSERT_NE(missing.error().As<OSError>(), nullptr);
  EXPECT_EQ(missing.error().As<OSError>()->errnum(), ENOENT);

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(IoTest, OpenFileIsCloseOnExecAndOwned) {
  const std::string path = tmp_.Write("data", "abc");
  int fd = -1;
  {
    auto f = OpenFile(path);
    ASSERT_TRUE(f.has_value());
    fd = f->fd();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    FdReader moved = std::move(*f);
    EXPECT_EQ(ReadAll(moved).value(), "abc");
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its owner
}

TEST(StringReader, ReadsInPiecesThenEnds) {
  StringReader r("hello");
  char buf[3];
  EXPECT_EQ(r.Read(buf, 3).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(r.Read(buf, 3).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(r.Read(buf, 3).value(), 0u);
}

TEST(FdReader, LeavesABorrowedDescriptorOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "xy", 2), 2);
  ::close(fds[1]);
  {
    FdReader r(fds[0], false, "pipe");
    EXPECT_EQ(ReadAll(r).value(), "xy");
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorix::base
