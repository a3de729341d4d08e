/*
 * Tests the readers. ReadFile is checked for whole contents and for error texts, OpenFile for
 * close-on-exec and ownership across a move, StringReader and LimitedReader for reads in small
 * pieces, and a borrowed pipe descriptor for staying open.
 */
#include "pkg/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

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
    // i * 7 wraps modulo 256, so the file holds zero bytes and other arbitrary values. At 300000
    // bytes it is far beyond ReadAll's first 8192-byte buffer, so the buffer must grow several
    // times.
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

  // A directory opens read-only without error, so the failure comes from the read and its text
  // starts with "read".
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
    // The move hands ownership to moved, so the descriptor is closed once, when moved goes out of
    // scope.
    FdReader moved = std::move(*f);
    EXPECT_EQ(ReadAll(moved).value(), "abc");
  }
  // fcntl on a closed descriptor returns -1.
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

// What a limited reader gives of an input, in reads of 3 bytes, and how it ends.
TEST(LimitedReader, GivesUpToTheLimitAndFailsBeyondIt) {
  struct Case {
    std::string input;
    size_t limit, used;
    std::string data, err;
  } cases[] = {
      {"hello", 5, 0, "hello", ""},
      {"hello", 6, 0, "hello", ""},
      {"hello", 4, 0, "hell", "output exceeds the limit of 4 bytes"},
      {"hello", 10, 6, "hell", "output exceeds the limit of 10 bytes"},
      {"hello", 10, 5, "hello", ""},
      {"", 0, 0, "", ""},
      {"x", 0, 0, "", "output exceeds the limit of 0 bytes"},
  };
  for (const Case& c : cases) {
    // Each case's input, limit and starting count are traced, so a failure shows which row broke.
    SCOPED_TRACE(c.input + " " + std::to_string(c.limit) + " " + std::to_string(c.used));
    StringReader in(c.input);
    // With limit 10 and 6 bytes already used, 4 bytes remain. "hello" then yields "hel", then "l",
    // and the probe finds 'o', so the read fails.
    LimitedReader r(in, c.limit, "output", c.used);
    std::string data, err;
    char buf[3];
    for (;;) {
      Result<size_t> got = r.Read(buf, sizeof buf);
      if (!got) {
        err = got.error().text();
        break;
      }
      if (*got == 0) break;
      data.append(buf, *got);
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(err, c.err);
    // The Exceeded flag is set exactly in the cases that end in an error.
    EXPECT_EQ(r.Exceeded(), !c.err.empty());
  }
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
  // Because the reader does not own the descriptor, its destructor leaves it open, and it still
  // carries the close-on-exec flag from pipe2.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorix::base
