// The service unit that is installed with the daemon.
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quorix::daemon {
namespace {

// The unit's settings by section and name (the last one of a name counts, as for systemd).
std::map<std::string, std::map<std::string, std::string>> readUnit(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream in(path);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[section][line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A daemon that fails again and again (a store that flaps, a bad value) is restarted after a
// pause, and systemd never gives up on it.
TEST(ServiceUnitTest, RestartsAfterAPauseWithoutLimit) {
  auto unit = readUnit(QUORIX_MONITOR_UNIT);
  ASSERT_FALSE(unit.empty()) << QUORIX_MONITOR_UNIT;
  EXPECT_EQ(unit["Service"]["Type"], "notify");
  EXPECT_EQ(unit["Service"]["ExecStart"], "/usr/sbin/quorix-monitor --cluster ${QUORIX_CLUSTER}");
  EXPECT_EQ(unit["Service"]["Restart"], "on-failure");
  EXPECT_EQ(unit["Service"]["RestartSec"], "2s");
  EXPECT_EQ(unit["Unit"]["StartLimitIntervalSec"], "0");
  EXPECT_EQ(unit["Service"].count("StartLimitBurst"), 0u);
}

// Readiness comes only once the store answers: a store that is away at boot must not make
// systemd kill the waiting daemon and start it again.
TEST(ServiceUnitTest, StartWaitsForTheStoreWithoutATimeOut) {
  auto unit = readUnit(QUORIX_MONITOR_UNIT);
  EXPECT_EQ(unit["Service"]["TimeoutStartSec"], "infinity");
}

}  // namespace
}  // namespace quorix::daemon
