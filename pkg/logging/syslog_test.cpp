/*
 * Tests SyslogHook against a Listener, a datagram socket bound in a temporary directory that reads
 * back what the hook sends. The cases cover the priority for each level and facility, the exact
 * datagram layout, reconnecting after the socket is bound again, and the error text of a failed
 * dial.
 */
#include "pkg/logging/syslog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/base/temp_dir.h"

namespace quorix::logging {
namespace {

// A datagram socket bound at a path in a temporary directory, standing for the system log.
class Listener {
 public:
  Listener() { Bind(); }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Bind() {
    // Closing and unlinking first lets Bind be called again: bind fails on a path that already
    // exists, and the new socket replaces the one the hook is connected to.
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  // The next datagram, or "" when none came within 10 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // The 10000 ms timeout bounds each read, so a lost datagram fails the test instead of hanging
    // it.
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return tmp_.path(); }

 private:
  base::testing::TempDir tmp_{"quorix-syslog"};
  const std::string path_ = tmp_ / "log";
  int fd_ = -1;
};

// msg and fields must outlive the record.
const Fields kNoFields;
// Stamps the record with the current time, which Message turns into local time.
Record At(Level level, const char* msg, const Fields& fields = kNoFields) {
  return Record{base::Time::Now(), level, msg, fields};
}

TEST(SyslogHookTest, SendsKernPrioritiesWithTagAndLine) {
  Listener l;
  base::Result<std::shared_ptr<SyslogHook>> hook = SyslogHook::Dial(l.path(), kFacilityKern, "quorix");
  ASSERT_TRUE(hook) << hook.error().text();
  TextFormatter f;
  const Fields fields{{"node_id", "abc"}};
  const std::pair<Level, std::string> cases[] = {
      {Level::Info, "<6>"}, {Level::Error, "<3>"}, {Level::Warning, "<4>"},
      {Level::Fatal, "<2>"}, {Level::Panic, "<2>"}, {Level::Debug, "<7>"}, {Level::Trace, "<7>"},
  };
  for (const auto& [level, pri] : cases) {
    const Record r = At(level, "hello there", fields);
    (*hook)->Fire(r, f);
    const std::string got = l.Next();
    EXPECT_EQ(got.substr(0, pri.size()), pri);
    EXPECT_EQ(got, (*hook)->Message(r, f.Format(r)));
    // "<6>Jan  2 15:04:05 quorix[pid]: " and the formatted line.
    const std::string head = " quorix[" + std::to_string(::getpid()) + "]: time=\"";
    // The header is 3 bytes ("<N>" with the kern facility) plus 15 of timestamp ("Jan  2
    // 15:04:05"), so the tag starts at offset 18.
    ASSERT_GT(got.size(), 18u + head.size());
    EXPECT_EQ(got.substr(18, head.size()), head) << got;
    const std::string stamp = got.substr(3, 15);
    EXPECT_TRUE(std::isupper(stamp[0]) && std::islower(stamp[1]) && std::islower(stamp[2])) << stamp;
    // Offsets 3, 6, 9 and 12 of the stamp hold the space after the month, the space after the day,
    // and the two colons.
    EXPECT_EQ(stamp.substr(3, 1) + stamp.substr(6, 1) + stamp.substr(9, 1) + stamp.substr(12, 1), "  ::") << stamp;
    EXPECT_NE(got.find("\" level=" + std::string(LevelName(level)) + " msg=\"hello there\" node_id=abc\n"),
              std::string::npos)
        << got;
  }
  // Facility 1 (user) shifts the priority by 8.
  auto user = SyslogHook::Dial(l.path(), 1, "t");
  ASSERT_TRUE(user);
  (*user)->Fire(At(Level::Info, "x"), f);
  // Facility 1 times 8 plus 6 for info is 14.
  EXPECT_EQ(l.Next().substr(0, 4), "<14>");
}

TEST(SyslogHookTest, ReconnectsAfterTheLogWasRestarted) {
  Listener l;
  auto hook = SyslogHook::Dial(l.path(), kFacilityKern, "quorix");
  ASSERT_TRUE(hook);
  // Replaces the socket the hook connected to, like a restarted log daemon; the record arriving
  // shows Fire dialed again.
  l.Bind();  // a new socket at the same path
  TextFormatter f;
  (*hook)->Fire(At(Level::Info, "after restart"), f);
  EXPECT_NE(l.Next().find("after restart"), std::string::npos);
}

TEST(SyslogHookTest, MissingSocketIsAnError) {
  Listener l;
  auto hook = SyslogHook::Dial(l.dir() + "/none", kFacilityKern, "quorix");
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().text(), "dial unixgram " + l.dir() + "/none: no such file or directory");
}

}  // namespace
}  // namespace quorix::logging
