/*
 * Tests the local configuration file end to end: the exact bytes, escaping, mode and atomic
 * replacement of Save, symbolic links, cleanup after failed saves, PrepareSave, the order of
 * validation checks, case-insensitive decoding, raw and adjusted loads, and LoadOrCreate. Each
 * test runs in a fresh temporary directory with a known umask set by the fixture. Tests write
 * inputs with WriteFile and compare results with ReadFile. DirEntries proves that no temporary
 * file is left beside the config. CaptureLogs records what Save and LoadOrCreate log, so tests can
 * check level, message and the absence of a component field.
 */
#include "pkg/quorix/config/local/local.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/quote.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"

namespace quorix::config::local {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own temporary directory; path_ is quorix.json inside it, and most tests save
// to or load from that one path.
class LocalConfigTest : public ::testing::Test {
 protected:
  // The umask is process-wide, so it is set to a known value for mode checks and restored
  // afterwards rather than left for later tests.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The temporary stream truncates or creates the file, and the content is flushed when the stream
  // is destroyed at the end of the statement.
  void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Masking with 07777 drops the file-type bits, so the result compares directly with permission
  // values such as 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Only names are collected; tests that expect a single entry use this to show that Save or
  // PrepareSave left no temporary file behind.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  base::testing::TempDir tmp_{"local_config_test"};
  // dir_ and path_ are declared after tmp_, so the directory exists when they are initialised from
  // it.
  const std::string dir_ = tmp_.path(), path_ = tmp_ / "quorix.json";
  mode_t old_umask_ = 022;
};

// The exact bytes Save writes for New("c1"): tab indentation, one blank after each colon, no final
// newline, and only cluster_name under fendrake_kv.
constexpr char kNewC1[] =
    "{\n"
    "\t\"backend\": {\n"
    "\t\t\"fendrake_kv\": {\n"
    "\t\t\t\"cluster_name\": \"c1\"\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"daemon_log_level\": \"debug\",\n"
    "\t\"tool_log_level\": \"info\",\n"
    "\t\"log_dir\": \"/var/log/quorix\"\n"
    "}";

TEST_F(LocalConfigTest, SaveOfNewConfigIsExact) {
  // A false base::Error means success; the new file gets mode 0600 even though the umask of 022
  // would allow more.
  ASSERT_FALSE(New("c1").Save(path_));
  EXPECT_EQ(ReadFile(path_), kNewC1);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_THAT(DirEntries(), ::testing::ElementsAre("quorix.json"));
}

TEST_F(LocalConfigTest, SaveEscapesAndWritesAbsentBackendAsNull) {
  StoredConfig c;
  c.DaemonLogLevelRaw = "a<b>&c";
  ASSERT_FALSE(c.Save(path_));
  EXPECT_EQ(ReadFile(path_),
            "{\n\t\"backend\": null,\n\t\"daemon_log_level\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "\t\"tool_log_level\": \"\",\n\t\"log_dir\": \"\"\n}");
}

TEST_F(LocalConfigTest, SaveReplacesTheFileAndKeepsItsMode) {
  WriteFile(path_, "old content");
  // A mode other than 0600 shows that the replacement takes the mode of the file it replaces.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  // A reader that has the old file open keeps seeing it whole: the new content goes to a new file.
  std::ifstream old_reader(path_);
  ASSERT_FALSE(New("c1").Save(path_));
  EXPECT_EQ(ReadFile(path_), kNewC1);
  EXPECT_EQ(Mode(path_), 0640u);
  std::stringstream ss;
  // The stream still refers to the old file after the rename, so it reads the old content whole.
  ss << old_reader.rdbuf();
  EXPECT_EQ(ss.str(), "old content");
  EXPECT_THAT(DirEntries(), ::testing::ElementsAre("quorix.json"));
}

// Save writes to the file the link points to and keeps the link itself.
TEST_F(LocalConfigTest, SaveWritesThroughASymbolicLink) {
  std::string real = dir_ + "/real.json";
  WriteFile(real, "old");
  std::filesystem::create_symlink(real, path_);
  ASSERT_FALSE(New("c1").Save(path_));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(ReadFile(real), kNewC1);

  // A link (relative, through another link) to a file that does not exist yet: the file is
  // created where the links point, with mode 0600, and the links stay.
  std::string other = dir_ + "/other.json";
  // Relative link targets resolve against the link's directory: other.json leads to chained.json,
  // which leads to new.json, which does not exist yet.
  std::filesystem::create_symlink("chained.json", other);
  std::filesystem::create_symlink("new.json", dir_ + "/chained.json");
  ASSERT_FALSE(New("c1").Save(other));
  EXPECT_TRUE(std::filesystem::is_symlink(other));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/chained.json"));
  EXPECT_EQ(ReadFile(dir_ + "/new.json"), kNewC1);
  EXPECT_EQ(Mode(dir_ + "/new.json"), 0600u);
}

// A save that fails half-way leaves the previous file as it was, and no temporary file behind.
TEST_F(LocalConfigTest, FailedSaveKeepsThePreviousFile) {
  WriteFile(path_, "previous");
  // With SIGXFSZ ignored, exceeding RLIMIT_FSIZE makes the write fail with "file too large"
  // instead of killing the test process.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit, small;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  small = old_limit;
  // 16 bytes is far less than kNewC1, so the temporary file's write fails partway.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  logging::CaptureLogs logs;
  base::Error err = New("c1").Save(path_);

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("failed to save config to " + base::Quote(path_) + ": write "));
  EXPECT_THAT(err.text(), HasSubstr("file too large"));
  EXPECT_EQ(ReadFile(path_), "previous");
  EXPECT_THAT(DirEntries(), ::testing::ElementsAre("quorix.json"));
  auto records = logs.Records();
  // Exactly one record: the failure is logged once at error level, with the returned error's text
  // as its message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], err.text());
  EXPECT_FALSE(records[0].contains("component"));
}

// Save does not create missing directories, unlike PrepareSave; opening the temporary file in
// missing/ fails.
TEST_F(LocalConfigTest, SaveIntoMissingDirectoryFails) {
  logging::CaptureLogs logs;
  std::string path = dir_ + "/missing/quorix.json";
  base::Error err = New("c1").Save(path);
  EXPECT_THAT(err.text(), StartsWith("failed to save config to " + base::Quote(path) + ": open " + dir_ + "/missing/"));
  EXPECT_THAT(err.text(), HasSubstr(": no such file or directory"));
  EXPECT_TRUE(logs.WaitForMsg(err.text()));
}

// Before a join registers the node: the directory of a fresh node is made, and whether the file
// can be written there is known without writing it.
TEST_F(LocalConfigTest, PrepareSaveMakesTheDirectoryAndLeavesNothingElse) {
  ::umask(0);
  // With a umask of 0, the 0700 seen afterwards is exactly the mode PrepareSave requests.
  const std::string dir = dir_ + "/etc-quorix", path = dir + "/quorix.json";
  ASSERT_FALSE(PrepareSave(path));
  EXPECT_EQ(Mode(dir), 0700u);
  // The probe file PrepareSave created has been removed again.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ASSERT_FALSE(New("c1").Save(path));

  // An existing directory and file stay as they are.
  ASSERT_FALSE(PrepareSave(path));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(ReadFile(path), kNewC1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(LocalConfigTest, PrepareSaveFailuresLeaveNothingBehind) {
  // A regular file used as a directory component makes both mkdir and open below it fail.
  WriteFile(dir_ + "/file", "");
  // Fits a directory entry, but the temporary file beside it does not.
  const std::string longName(250, 'q');
  struct Case {
    std::string path;
    std::string error;  // after "cannot write config to <path>: "
  };
  // In the first case only the missing parent blocks mkdir, since only the last directory is made.
  // In the third, etc-quorix is created and must be removed again.
  const Case cases[] = {
      {dir_ + "/missing/etc-quorix/quorix.json", "mkdir " + dir_ + "/missing/etc-quorix: no such file or directory"},
      {dir_ + "/file/quorix.json", "open " + dir_ + "/file/.quorix.json.tmp-"},
      {dir_ + "/etc-quorix/" + longName, "open " + dir_ + "/etc-quorix/." + longName + ".tmp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Error err = PrepareSave(c.path);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), StartsWith("cannot write config to " + base::Quote(c.path) + ": " + c.error));
    // Only "file" remains after each case, so the directory made for the third case was removed
    // after the open failed.
    EXPECT_THAT(DirEntries(), ::testing::ElementsAre("file"));
  }
  // The temporary name is "." plus 250 letters plus ".tmp-", already 256 bytes before any suffix,
  // one more than a 255-byte name limit allows.
  EXPECT_THAT(PrepareSave(dir_ + "/etc-quorix/" + longName).text(), HasSubstr(": file name too long"));
}

TEST_F(LocalConfigTest, SaveAndLoadRoundTrip) {
  StoredConfig c = New("c1");
  // A delay of 0 is set, and the loaded backend must compare equal, so a zero delay survives the
  // trip.
  c.Backend->FendrakeKV->TqsLogLevel = -2;
  c.Backend->FendrakeKV->DisableTqsLogHandler = true;
  c.Backend->FendrakeKV->Endpoint = "10.0.0.1:7000";
  c.Backend->FendrakeKV->SetMasterChangeEventDelay(0);
  c.DaemonLogLevelRaw = "WARNING";
  c.ToolLogLevelRaw = "trace";
  // The angle brackets are escaped on writing and must decode back to the same text.
  c.LogDir = "/logs/<q>";
  ASSERT_FALSE(c.Save(path_));
  auto loaded = NewFromFile(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(loaded->Backend, c.Backend);
  EXPECT_EQ(loaded->DaemonLogLevelRaw, "WARNING");
  EXPECT_EQ(loaded->DaemonLogLevel, logging::Level::Warning);
  EXPECT_EQ(loaded->ToolLogLevel, logging::Level::Trace);
  EXPECT_EQ(loaded->LogDir, "/logs/<q>");
  // Saving what was loaded gives the same bytes.
  std::string first = ReadFile(path_);
  // The raw level text "WARNING" is saved as read, not as the parsed level, so a second save
  // reproduces the bytes.
  ASSERT_FALSE(loaded->Save(path_));
  EXPECT_EQ(ReadFile(path_), first);
}

TEST_F(LocalConfigTest, ValidationOrderAndLevels) {
  // The smallest valid fendrake backend, reused by later cases so that only the field under test
  // is wrong.
  const std::string fk = R"("backend": {"fendrake_kv": {"cluster_name": "c1"}})";
  const std::string fk_empty = R"("backend": {"fendrake_kv": {}})";
  const std::string etcd_ok = R"("etcdv3": {"cluster_endpoints": ["a:1"], "node_id": "n"})";
  struct Case {
    std::string json;
    std::string err;
  };
  // Cases follow the check order: the two-backend case also has a bad daemon level, yet the
  // backend count is reported first. Backend members set to null count as not defined.
  const std::vector<Case> cases = {
      {"{}", "invalid config: storage backend is not defined"},
      {R"({"backend": null})", "invalid config: storage backend is not defined"},
      {R"({"backend": {}})", "invalid config: storage backend is not defined"},
      {R"({"backend": {"fendrake_kv": null, "etcdv3": null}})", "invalid config: storage backend is not defined"},
      {R"({"backend": {"fendrake_kv": {}, "etcdv3": {}}, "daemon_log_level": "verbose"})",
       "invalid config: only one storage backend must be defined"},
      {"{" + fk_empty + R"(, "daemon_log_level": "verbose"})",
       "fendrake config validation: cluster name is empty, possibly node is not registered in cluster"},
      {R"({"backend": {"etcdv3": {}}})", "etcdv3 config validation error: cluster endpoints are absent"},
      {R"({"backend": {"etcdv3": {"cluster_endpoints": ["a:1"]}}})",
       "etcdv3 config validation error: node identifier is empty"},
      {"{" + fk + R"(, "daemon_log_level": "verbose", "tool_log_level": "bogus"})",
       "invalid daemon log level \"verbose\" in the local config"},
      {"{" + fk + R"(, "tool_log_level": "bogus"})",
       "invalid command line tools log level \"bogus\" in the local config"},
      {R"({"backend": {)" + etcd_ok + R"(}, "tool_log_level": "3"})",
       "invalid command line tools log level \"3\" in the local config"},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.json);
    auto got = NewFromFile(path_);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().text(), c.err) << c.json;
  }

  struct LevelCase {
    std::string daemon, tool;
    logging::Level want_daemon, want_tool;
  };
  // Level names match in any case, "Warn" and "WARNING" both mean warning, and empty texts give
  // debug for the daemon and info for the tool.
  for (const LevelCase& c : std::vector<LevelCase>{
           {"", "", logging::Level::Debug, logging::Level::Info},
           {"WARNING", "Warn", logging::Level::Warning, logging::Level::Warning},
           {"panic", "FATAL", logging::Level::Panic, logging::Level::Fatal},
           {"Error", "trace", logging::Level::Error, logging::Level::Trace},
           {"info", "dEbUg", logging::Level::Info, logging::Level::Debug},
       }) {
    WriteFile(path_, "{" + fk + R"(, "daemon_log_level": ")" + c.daemon + R"(", "tool_log_level": ")" + c.tool +
                         R"(", "log_dir": ""})");
    auto got = NewFromFile(path_);
    ASSERT_TRUE(got) << c.daemon << ": " << got.error().text();
    EXPECT_EQ(got->DaemonLogLevel, c.want_daemon) << c.daemon;
    EXPECT_EQ(got->ToolLogLevel, c.want_tool) << c.tool;
    // An empty log_dir is replaced by the default during validation.
    EXPECT_EQ(got->LogDir, "/var/log/quorix");
    // The raw text is kept exactly as written, even when empty or in mixed case.
    EXPECT_EQ(got->DaemonLogLevelRaw, c.daemon);
  }
}

// Names in any case are matched at every level. "extra", "other" and "unknown" are skipped, and
// the absent tool level defaults to info.
TEST_F(LocalConfigTest, ReadingIgnoresCaseAndUnknownMembersAtEveryLevel) {
  WriteFile(path_, R"({"BACKEND": {"Fendrake_KV": {"CLUSTER_NAME": "c9", "Master_Change_Event_Delay": 0,
                       "TQS_LOG_LEVEL": -1, "extra": [1, 2]}, "other": {}},
                       "Daemon_Log_Level": "info", "unknown": 1, "LOG_DIR": "/x"})");
  auto got = NewFromFile(path_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Backend->ClusterId(), "c9");
  ASSERT_TRUE(got->Backend->FendrakeKV->MasterChangeEventDelay.has_value());
  EXPECT_EQ(*got->Backend->FendrakeKV->MasterChangeEventDelay, 0u);
  EXPECT_EQ(got->Backend->FendrakeKV->TqsLogLevel, -1);
  EXPECT_EQ(got->DaemonLogLevel, logging::Level::Info);
  EXPECT_EQ(got->ToolLogLevel, logging::Level::Info);
  EXPECT_EQ(got->LogDir, "/x");
}

TEST_F(LocalConfigTest, ParseAndLoadFailures) {
  const std::string prefix = "failed to parse config from " + base::Quote(path_) + ": ";
  // 18446744073709551616 is 2^64, one past the unsigned 64-bit range, and 9223372036854775808 is
  // 2^63, one past the signed range. A fraction, a negative delay and 1.0 for an integer field
  // also fail.
  for (const std::string& json : std::vector<std::string>{
           R"({"backend": {"fendrake_kv": {"cluster_name": "c", "master_change_event_delay": 2.5}}})",
           R"({"backend": {"fendrake_kv": {"cluster_name": "c", "master_change_event_delay": -1}}})",
           R"({"backend": {"fendrake_kv": {"cluster_name": "c", "master_change_event_delay": 18446744073709551616}}})",
           R"({"backend": {"fendrake_kv": {"cluster_name": "c", "tqs_log_level": 1.0}}})",
           R"({"backend": {"fendrake_kv": {"cluster_name": "c", "tqs_log_level": 9223372036854775808}}})",
           R"({"log_dir": 5})",
           R"([])",
           R"({"backend": )",
           R"({} {})",
       }) {
    WriteFile(path_, json);
    // The raw load is used so that every failure here comes from reading and decoding, not from
    // validation.
    auto got = NewFromFileRaw(path_);
    ASSERT_FALSE(got) << json;
    EXPECT_THAT(got.error().text(), StartsWith(prefix)) << json;
  }
  WriteFile(path_, R"({"log_dir": 5})");
  EXPECT_EQ(NewFromFile(path_).error().text(),
            prefix + "json: cannot unmarshal number into field StoredConfig.log_dir of type string");

  std::string missing = dir_ + "/missing.json";
  // A file that cannot be opened gives "failed to load config", distinct from the parse prefix.
  EXPECT_EQ(NewFromFile(missing).error().text(), "failed to load config from " + base::Quote(missing) + ": open " +
                                                     missing + ": no such file or directory");
}

TEST_F(LocalConfigTest, RawLoadDoesNotValidate) {
  WriteFile(path_, R"({"backend": {}, "daemon_log_level": "verbose"})");
  auto raw = NewFromFileRaw(path_);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->DaemonLogLevelRaw, "verbose");
  // Without validation the parsed level keeps its default of Panic, and the log directory stays
  // empty.
  EXPECT_EQ(raw->DaemonLogLevel, logging::Level::Panic);
  EXPECT_EQ(raw->LogDir, "");
  EXPECT_EQ(NewFromFile(path_).error().text(), "invalid config: storage backend is not defined");

  // The adjusting function runs before the validation.
  auto adjusted = NewFromFileModified(path_, [](StoredConfig& c) {
    // Adjusting supplies the missing backend before validation runs, so a file that fails
    // NewFromFile loads here.
    c.Backend = keyvalue::config::NewFendrakeKVBackend("z");
    c.DaemonLogLevelRaw = "";
  });
  ASSERT_TRUE(adjusted) << adjusted.error().text();
  EXPECT_EQ(adjusted->Backend->ClusterId(), "z");
}

TEST_F(LocalConfigTest, LoadOrCreateWithoutFile) {
  logging::CaptureLogs logs;
  // With no file, the defaults for the cluster are returned validated; the file is not created,
  // and one info record is logged.
  auto got = LoadOrCreate("c1", path_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Backend->ClusterId(), "c1");
  EXPECT_EQ(got->DaemonLogLevel, logging::Level::Debug);
  EXPECT_EQ(got->ToolLogLevel, logging::Level::Info);
  EXPECT_EQ(got->LogDir, "/var/log/quorix");
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], base::Quote(path_) + " config file doesn't exist, using empty one");
  EXPECT_FALSE(records[0].contains("component"));

  // An empty cluster name gives defaults that fail the cluster-name check, and still nothing is
  // written.
  auto empty = LoadOrCreate("", path_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "fendrake config validation: cluster name is empty, possibly node is not registered in cluster");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LocalConfigTest, LoadOrCreateWithFile) {
  ASSERT_FALSE(New("a").Save(path_));
  // A non-empty cluster name replaces the file's, while an empty one keeps "a".
  auto b = LoadOrCreate("b", path_);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Backend->ClusterId(), "b");
  auto same = LoadOrCreate("", path_);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->Backend->ClusterId(), "a");
  // Loading writes nothing.
  std::string want = kNewC1;
  // Four is the length of "\"c1\"", so want is kNewC1 with the cluster "a": the file is unchanged
  // by both loads.
  want.replace(want.find("\"c1\""), 4, "\"a\"");
  EXPECT_EQ(ReadFile(path_), want);

  WriteFile(path_, R"({"daemon_log_level": "info"})");
  // An existing but invalid file returns its validation error; it does not fall back to defaults.
  EXPECT_EQ(LoadOrCreate("b", path_).error().text(), "invalid config: storage backend is not defined");

  // Other failures of the look-up come back unchanged.
  std::string under_file = path_ + "/quorix.json";
  // A path below a regular file makes the look-up fail with "not a directory", which is not
  // treated as a missing file.
  EXPECT_EQ(LoadOrCreate("b", under_file).error().text(), "stat " + under_file + ": not a directory");
}

}  // namespace
}  // namespace quorix::config::local
