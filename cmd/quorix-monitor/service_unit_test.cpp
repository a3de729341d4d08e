// The service unit, its default file and the log rotation that are installed with the daemon.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "tests/harness/harness.h"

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
  EXPECT_EQ(unit["Service"]["ExecStart"], "/usr/sbin/quorix-monitor --cluster ${QUORIX_CLUSTER} $QUORIX_MONITOR_OPTS");
  EXPECT_EQ(unit["Service"]["Restart"], "on-failure");
  EXPECT_EQ(unit["Service"]["RestartSec"], "2s");
  EXPECT_EQ(unit["Unit"]["StartLimitIntervalSec"], "0");
  EXPECT_EQ(unit["Service"].count("StartLimitBurst"), 0u);
}

// The variables of ExecStart come from the default file, both empty until the operator fills them
// in; the unbraced options variable gives the daemon no argument at all while it is empty.
TEST(ServiceUnitTest, DefaultFileHoldsTheVariablesOfExecStart) {
  auto unit = readUnit(QUORIX_MONITOR_UNIT);
  EXPECT_EQ(unit["Service"]["EnvironmentFile"], "/etc/default/quorix-monitor");
  auto defaults = readUnit(QUORIX_MONITOR_DEFAULT)[""];
  EXPECT_EQ(defaults, (std::map<std::string, std::string>{{"QUORIX_CLUSTER", ""}, {"QUORIX_MONITOR_OPTS", ""}}));
}

// logrotate reads the file without a complaint and rotates the daemon's log (the files problem
// reports collect).
TEST(ServiceUnitTest, LogRotationParses) {
  base::testing::TempDir dir("logrotate");
  const std::string config = dir.Write("quorix-monitor", base::ReadFile(QUORIX_MONITOR_LOGROTATE).value_or(""));
  const harness::CommandResult r =
      harness::Run({"/usr/sbin/logrotate", "--debug", "--state", dir / "state", config}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("error")));
  EXPECT_THAT(r.err, ::testing::HasSubstr("rotating pattern: /var/log/quorix/quorix-monitor.log "));
}

// Readiness comes only once the store answers: a store that is away at boot must not make
// systemd kill the waiting daemon and start it again.
TEST(ServiceUnitTest, StartWaitsForTheStoreWithoutATimeOut) {
  auto unit = readUnit(QUORIX_MONITOR_UNIT);
  EXPECT_EQ(unit["Service"]["TimeoutStartSec"], "infinity");
}

}  // namespace
}  // namespace quorix::daemon
