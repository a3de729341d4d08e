/*
 * Tests the problem-report writer and its local store. A report adds files one at a time to a
 * gzip-compressed tar stream in a dot-prefixed temporary file. Finalize then renames the file to
 * its kept name, or pushes it to a registry and deletes it; a broken archive is deleted. The store
 * counts compressed bytes on disk against a quota and sweeps the oldest kept reports to make room.
 * The archives are read back with python's tarfile, libarchive and GNU tar to check each entry's
 * fields and content.
 */
#include "pkg/problemreport/store.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/base/chunk_reader.h"
#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"
#include "pkg/problemreport/testing.h"

namespace quorix::problemreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using base::testing::TempDir;

// ---- helpers ----

std::vector<std::string> listDir(const std::string& dir) {
  // Directory order is unspecified, so the names are sorted to let tests compare whole listings
  // with ElementsAre.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A read failure is recorded as a nonfatal test failure and yields an empty string, so the
// caller's later checks still run and fail visibly.
std::string readFile(const std::string& path) {
  auto s = base::ReadFile(path);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : std::string();
}

// Inflates a gzip stream as far as it goes (a stream without its trailer is fine).
std::string inflatePrefix(const std::string& gz) {
  z_stream z{};
  // A window size of 15 plus 16 makes zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
    // The loop stops on any code but Z_OK, which includes the end of the stream and a truncated
    // input. It also stops when all input was consumed and the output buffer was not filled,
    // meaning nothing more can come out.
    if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return out;
}

// Runs a shell command: its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  // A failed popen is reported as status -1, the same value used for a child that did not exit
  // normally.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // Only a normal exit gives its status; death by a signal maps to -1, so a test comparing with 0
  // fails either way.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Uses the shell's command -v, whose status is 0 only when the tool is found on the PATH; the
// tool's output is discarded.
bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1").first == 0; }

// The system's interpreter starts much faster than a version manager's shim.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// One line per entry read back by python's tarfile from a tar file (gzip or not):
// "name|size|mode|uid|gid|uname|gname|mtime|atime|ctime|crc32 of the content".
std::string pyList(const std::string& file) {
  // Times come from the pax extended headers when present, so sub-second values show exactly.
  // Without a pax mtime, the integral ustar mtime is used, and a missing atime or ctime prints
  // "-".
  const char* script =
      "import sys, tarfile, zlib\n"
      "with tarfile.open(sys.argv[1]) as t:\n"
      "  for m in t:\n"
      "    d = t.extractfile(m).read()\n"
      "    p = m.pax_headers\n"
      "    print('%s|%d|%o|%d|%d|%s|%s|%s|%s|%s|%s' % (m.name, m.size, m.mode, m.uid, m.gid, m.uname, m.gname,\n"
      "          p.get('mtime', str(int(m.mtime))), p.get('atime', '-'), p.get('ctime', '-'), zlib.crc32(d)))\n";
  // A script file of its own: tests of this program run at the same time.
  base::testing::TempDir d("prtest-list");
  // The file name is single-quoted for the shell, so paths with spaces work. Stderr is merged into
  // the output so a python failure shows in the assertion message.
  auto [st, out] = run(python() + " " + d.Write("list.py", script) + " '" + file + "' 2>&1");
  EXPECT_EQ(st, 0) << out;
  return out;
}

std::string crc(const std::string& data) {
  // The same zlib CRC-32 that the python script prints, so expected listing lines can be built for
  // any content.
  return std::to_string(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

File memFile(std::string path, std::string data, int64_t size = -1) {
  // A negative size means the content's own length. A size given explicitly lets tests declare an
  // entry longer or shorter than the bytes the reader yields.
  int64_t n = size < 0 ? static_cast<int64_t>(data.size()) : size;
  File f = NewFile(std::move(path), n, std::make_unique<base::StringReader>(std::move(data)));
  // Fixed times with non-zero, small and zero nanoseconds, so listings can check how each kind is
  // written.
  f.ModTime = base::Time::Unix(1700000000, 123456789);
  f.AccessTime = base::Time::Unix(1700000001, 5);
  f.ChangeTime = base::Time::Unix(1700000002, 0);
  return f;
}

// A registry that takes every archive, or refuses them all.
class fakeRegistry : public Registry {
 public:
  // A default, empty error means every push succeeds; a set error makes every push fail after its
  // data was read.
  explicit fakeRegistry(base::Error fail = {}) : fail_(std::move(fail)) {}
  base::Result<std::string> Push(const base::Context&, base::Reader& r) override {
    // Pushes are counted and their bytes recorded even when the push fails, so tests can tell
    // whether the registry was reached at all.
    ++calls;
    auto data = base::ReadAll(r);
    if (data) pushed = *data;
    if (fail_) return base::Fail(fail_);
    return std::string("42");
  }
  int calls = 0;
  std::string pushed;

 private:
  base::Error fail_;
};

// The temporary file is the kept name with a leading dot; FullMatch anchors both ends.
const re2::RE2 kTempName(R"(\.report-\d{8}T\d{6}\.\d+\.tgz)");
const re2::RE2 kKeptName(R"(report-\d{8}T\d{6}\.\d+\.tgz)");

// ---- the archive ----

TEST(Report, ArchiveReadsBackWithStandardTools) {
  // Skipped rather than failed when python is absent, since pyList needs it.
  if (!have(python().c_str())) GTEST_SKIP() << "python3 is missing";
  TempDir d;
  auto store = NewLocalStore(d.path());
  auto r = NewReport(store);

  // The path is over 150 bytes long, and the 200000-byte content spans many 512-byte blocks and
  // many compressed writes.
  const std::string longName = "/var/log/" + std::string(150, 'n') + "/deep/file.log";
  const std::string big(200000, 'z');
  struct Entry {
    std::string path, data;
  };
  const Entry entries[] = {
      {"/etc/quorix/quorix.json", "{\"a\":1}\n"},
      {longName, big},
      {".report/metadata.json", ""},
      {"relative name with spaces", "text"},
  };
  // The temporary name is collected after every Add, so the test can check that one file is
  // appended to throughout.
  std::vector<std::string> tempNames;
  for (size_t i = 0; i < std::size(entries); ++i) {
    File f = memFile(entries[i].path, entries[i].data);
    ASSERT_FALSE(r->Add(f)) << entries[i].path;
    ASSERT_FALSE(f.Close());

    // After each Add the bytes on disk inflate to a tar stream holding every finished entry.
    auto names = listDir(d.path());
    // Exactly one file in the directory: the report writes nothing but its own temporary.
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(re2::RE2::FullMatch(names[0], kTempName)) << names[0];
    tempNames.push_back(names[0]);
    struct stat st{};
    ASSERT_EQ(::stat((d / names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The store's usage is compared with the on-disk size after each Add, not only after Finalize.
    EXPECT_EQ(store->used(), st.st_size) << "every compressed byte on disk is counted";
    std::string tar = inflatePrefix(readFile(d / names[0]));
    // The inflated prefix must be whole 512-byte tar blocks, which shows that each Add leaves the
    // stream at an entry boundary.
    EXPECT_EQ(tar.size() % 512, 0u);
    std::string prefix = d.Write("prefix.tar", tar);
    std::string listed = pyList(prefix);
    std::filesystem::remove(prefix);
    // Each earlier entry must still be listed, not only the latest one.
    for (size_t k = 0; k <= i; ++k) EXPECT_THAT(listed, HasSubstr(entries[k].path + "|")) << "after Add " << i;
  }
  // The first and last Add wrote the same temporary file.
  EXPECT_EQ(tempNames.front(), tempNames.back());

  ASSERT_FALSE(r->Finalize());
  auto names = listDir(d.path());
  ASSERT_EQ(names.size(), 1u);
  // For example, ".report-…tgz" becomes "report-…tgz" in the same directory.
  EXPECT_EQ(names[0], tempNames[0].substr(1)) << "kept under the temporary's name without the dot";
  ASSERT_TRUE(re2::RE2::FullMatch(names[0], kKeptName));
  const std::string archive = d / names[0];

  std::string listed = pyList(archive);
  std::string want;
  for (const auto& e : entries) {
    // For the 8-byte json entry the expected line is
    // "/etc/quorix/quorix.json|8|400|0|0|||1700000000.123456789|1700000001.000000005|1700000002|<crc>".
    // The mode is 0400, owner ids are 0, and names are empty. A ctime with zero nanoseconds
    // appears without a fraction.
    want += e.path + "|" + std::to_string(e.data.size()) + "|400|0|0|||1700000000.123456789|1700000001.000000005|1700000002|" +
            crc(e.data) + "\n";
  }
  EXPECT_EQ(listed, want);

  // The stream ends with the tar end marker and a gzip trailer.
  std::string tar = inflatePrefix(readFile(archive));
  ASSERT_GE(tar.size(), 1024u);
  // The last 1024 bytes are two zero blocks, the tar end-of-archive marker. Reaching it through
  // inflatePrefix after Finalize shows the stream was closed.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  if (have("tar")) {
    auto [st, out] = run("tar -tzvf '" + archive + "' 2>&1");
    EXPECT_EQ(st, 0) << out;
    EXPECT_THAT(out, HasSubstr(longName));
    // GNU tar shows the mode 0400 and the numeric owner 0/0.
    EXPECT_THAT(out, HasSubstr("-r-------- 0/0"));
  }
}

// Entries that test the tar stream's fields, each read back by libarchive and by GNU tar.
struct tarCase {
  std::string path, data;
  base::Time mtime, atime, ctime;
  std::string shown;  // the three times as GNU tar shows them
};

// The cases cover a path over 100 bytes with its directory part long, a leaf name alone over 100
// bytes, and a path far over 256 bytes. They also cover a non-ASCII name, times before 1970 with
// fractions, empty content, and content of exactly one 512-byte block.
std::vector<tarCase> tarCases() {
  const base::Time t = base::Time::Unix(1700000000, 123456789);
  const std::string ts = "1700000000.123456789";
  const std::string all = ts + "|" + ts + "|" + ts;
  // The "shown" strings are seconds with the fraction as GNU tar prints it. Unix(-2, 750000000) is
  // -1.25 and Unix(-1, 500000000) is -0.5. A zero fraction such as Unix(1700000002, 0) prints
  // without a point, and 500000000 nanoseconds prints as ".5".
  return {
      {"etc/quorix.json", "{\"a\":1}\n", t, base::Time::Unix(1700000001, 5), base::Time::Unix(1700000002, 0),
       ts + "|1700000001.000000005|1700000002"},
      {"/var/log/quorix/monitor.log", std::string(1300, 'm'), base::Time::Unix(1700000000, 0),
       base::Time::Unix(1700000000, 500000000), t, "1700000000|1700000000.5|" + ts},
      {"/var/log/" + std::string(120, 'd') + "/split.log", "split", t, t, t, all},
      {"/var/log/" + std::string(101, 'l'), "leaf", t, t, t, all},
      {"/" + std::string(200, 'a') + "/" + std::string(99, 'b'), "deep", t, t, t, all},
      {"/var/log/\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb \xc3\xbc.log", "utf-8", t, t, t, all},
      {"/old/1960", "old", base::Time::Unix(-315619200, 0), base::Time::Unix(-2, 750000000),
       base::Time::Unix(-1, 500000000), "-315619200|-1.25|-0.5"},
      {"/empty", "", t, t, t, all},
      {"/one-block", std::string(512, 'o'), t, t, t, all},
  };
}

// Writes one report of the cases and gives the kept archive's path.
std::string writeCases(const TempDir& d, const std::vector<tarCase>& cases) {
  // Times are set on each file after memFile, so each case overrides the fixed defaults.
  auto r = NewReport(NewLocalStore(d.path()));
  for (const auto& c : cases) {
    File f = memFile(c.path, c.data);
    f.ModTime = c.mtime;
    f.AccessTime = c.atime;
    f.ChangeTime = c.ctime;
    EXPECT_FALSE(r->Add(f)) << c.path;
  }
  EXPECT_FALSE(r->Finalize());
  auto names = listDir(d.path());
  EXPECT_EQ(names.size(), 1u);
  // An empty path tells the caller that no single archive was kept; it has already recorded the
  // failure.
  return names.empty() ? "" : d / names[0];
}

// Formats a time as "seconds/nanoseconds", so libarchive's two fields and a base::Time compare as
// one string.
std::string secNsec(int64_t sec, long nsec) { return std::to_string(sec) + "/" + std::to_string(nsec); }

TEST(Report, ArchiveReadsBackWithLibarchive) {
  TempDir d;
  const auto cases = tarCases();
  const std::string archivePath = writeCases(d, cases);
  ASSERT_FALSE(archivePath.empty());

  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, archivePath.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  size_t i = 0;
  // Entries are checked in the order they were added; the index pairs each header with its case.
  for (int rc; (rc = archive_read_next_header(a, &e)) != ARCHIVE_EOF; ++i) {
    // A warning tells that a name in UTF-8 cannot be shown in this process's C locale.
    ASSERT_GE(rc, ARCHIVE_WARN) << archive_error_string(a);
    ASSERT_LT(i, cases.size());
    const tarCase& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(archive_entry_pathname(e), c.path);
    EXPECT_EQ(archive_entry_filetype(e), static_cast<mode_t>(AE_IFREG));
    // The permission bits alone, 0400, with the regular-file type checked separately on the line
    // above.
    EXPECT_EQ(archive_entry_perm(e), 0400u);
    EXPECT_EQ(archive_entry_uid(e), 0);
    EXPECT_EQ(archive_entry_gid(e), 0);
    EXPECT_STREQ(archive_entry_uname(e), "") << "no user name";
    EXPECT_STREQ(archive_entry_gname(e), "") << "no group name";
    EXPECT_EQ(archive_entry_size(e), static_cast<la_int64_t>(c.data.size()));
    const std::pair<std::string, base::Time> times[] = {
        {secNsec(archive_entry_mtime(e), archive_entry_mtime_nsec(e)), c.mtime},
        {secNsec(archive_entry_atime(e), archive_entry_atime_nsec(e)), c.atime},
        {secNsec(archive_entry_ctime(e), archive_entry_ctime_nsec(e)), c.ctime},
    };
    for (const auto& [got, want] : times) {
      // This reader takes "-1.25" for -1 s + 0.25 s; GNU tar reads those times right (below).
      if (want.UnixSeconds() < 0 && want.Nanoseconds() != 0) continue;
      EXPECT_EQ(got, secNsec(want.UnixSeconds(), want.Nanoseconds()));
    }
    // One byte more than expected is requested, so content longer than the entry would show up in
    // the comparison. A negative return is clamped to zero before substr.
    std::string data(c.data.size() + 1, '\0');
    la_ssize_t n = archive_read_data(a, data.data(), data.size());
    EXPECT_EQ(data.substr(0, static_cast<size_t>(std::max<la_ssize_t>(n, 0))), c.data);
  }
  EXPECT_EQ(i, cases.size());
  archive_read_free(a);
}

TEST(Report, ArchiveReadsBackWithGnuTar) {
  // The check needs GNU tar's --to-command and its TAR_* variables, so another tar is skipped too.
  if (!have("tar") || run("tar --version").second.find("GNU tar") == std::string::npos) GTEST_SKIP() << "no GNU tar";
  TempDir d;
  const auto cases = tarCases();
  const std::string archivePath = writeCases(d, cases);
  ASSERT_FALSE(archivePath.empty());

  // Every entry's fields as tar hands them to a command, with the bytes of its content.
  auto [st, out] = run(
      "tar -xzPf '" + archivePath +
      "' --to-command='printf \"%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\" \"$TAR_FILETYPE\" \"$TAR_FILENAME\" \"$TAR_MODE\" "
      "\"$TAR_UID\" \"$TAR_GID\" \"$TAR_UNAME\" \"$TAR_GNAME\" \"$TAR_SIZE\" \"$TAR_MTIME\" \"$TAR_ATIME\" "
      "\"$TAR_CTIME\"; od -An -v -tx1 | tr -d \" \\n\"; echo' 2>&1");
  // For each entry, tar runs the command with the entry's fields in the environment and its
  // content on standard input. od and tr turn the content into one run of hex digits, and echo
  // ends the line.
  EXPECT_EQ(st, 0) << out;
  std::string want;
  for (const auto& c : cases) {
    std::string hex;
    for (unsigned char ch : c.data) hex += fmt::format("{:02x}", ch);
    // For example, the empty file gives "f|/empty|0400|0|0|||0|<times>|" with nothing after the
    // last bar.
    want += fmt::format("f|{}|0400|0|0|||{}|{}|{}\n", c.path, c.data.size(), c.shown, hex);
  }
  EXPECT_EQ(out, want);

  // The listing shows the mode, the owner, the size and the sub-second modification time.
  auto [lst, listing] = run("TZ=UTC tar -tvzPf '" + archivePath + "' --full-time 2>&1");
  EXPECT_EQ(lst, 0) << listing;
  // With TZ=UTC the listing is the same wherever the test runs. A zero fraction is padded with
  // spaces in place of digits, which makes the columns line up.
  EXPECT_THAT(listing,
              HasSubstr("-r-------- 0/0               8 2023-11-14 22:13:20.123456789 etc/quorix.json\n"
                        "-r-------- 0/0            1300 2023-11-14 22:13:20           /var/log/quorix/monitor.log\n"));
  // A time before 1970 is listed as a date in 1960, which shows the negative seconds were read
  // back right.
  EXPECT_THAT(listing, HasSubstr("-r-------- 0/0               3 1960-01-01 00:00:00           /old/1960\n"));
}

TEST(Report, ShortContentIsPaddedAndLongContentCut) {
  if (!have(python().c_str())) GTEST_SKIP() << "python3 is missing";
  TempDir d;
  logging::CaptureLogs logs;
  auto r = NewReport(NewLocalStore(d.path()));
  File shortFile = memFile("/var/log/rotated", "abcd", 10);  // truncated while being copied
  // Declared 4 bytes with 10 available: only the first four are written, so the entry's size in
  // the tar header holds.
  File longFile = memFile("/var/log/growing", "0123456789", 4);
  File next = memFile("/var/log/next", "next");
  ASSERT_FALSE(r->Add(shortFile));
  ASSERT_FALSE(r->Add(longFile));
  ASSERT_FALSE(r->Add(next));
  ASSERT_FALSE(r->Finalize());

  auto names = listDir(d.path());
  ASSERT_EQ(names.size(), 1u);
  std::string listed = pyList(d / names[0]);
  // The 4 bytes read are followed by 6 zero bytes, making up the declared 10.
  EXPECT_THAT(listed, HasSubstr("/var/log/rotated|10|400|0|0|||1700000000.123456789|1700000001.000000005|1700000002|" +
                                crc(std::string("abcd") + std::string(6, '\0'))));
  EXPECT_THAT(listed, HasSubstr("/var/log/growing|4|400|0|0|||1700000000.123456789|1700000001.000000005|1700000002|" +
                                crc("0123")));
  EXPECT_THAT(listed, HasSubstr("/var/log/next|4|"));

  // Exactly one warning is logged, naming the short file; the cut long file logs none.
  int warnings = 0;
  for (const auto& rec : logs.Records()) {
    if (rec.value("level", "") == "warning" && rec.value("path", "") == "/var/log/rotated") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST(Report, ReadFailureBreaksTheArchive) {
  TempDir d;
  fakeRegistry reg;
  // The registry lives on the stack, so the shared_ptr has a deleter that does nothing and the
  // store never frees it.
  auto r = NewReport(NewLocalStore(d.path(), {WithRegistry(std::shared_ptr<Registry>(&reg, [](Registry*) {}))}));
  File ok = memFile("/ok", "fine");
  ASSERT_FALSE(r->Add(ok));
  // One byte, then the read fails.
  File bad = NewFile("/var/log/x", 100,
                     std::make_unique<base::testing::ChunkReader>(
                         "a", 1, base::NewError("read /var/log/x: input/output error")));
  // The reader yields "a" in one chunk and then an I/O error, after 1 of the 100 declared bytes.
  base::Error e = r->Add(bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "read /var/log/x: input/output error");
  File later = memFile("/later", "x");
  // Add fails once the stream is broken, and Finalize fails too. The file is deleted and the
  // registry is never called.
  EXPECT_TRUE(r->Add(later)) << "the entry's size is fixed: the tar stream cannot go on";
  EXPECT_TRUE(r->Finalize());
  EXPECT_THAT(listDir(d.path()), IsEmpty()) << "a broken archive is deleted";
  EXPECT_EQ(reg.calls, 0);
}

TEST(Report, NegativeSizeIsRefusedWithoutHarm) {
  TempDir d;
  auto r = NewReport(NewLocalStore(d.path()));
  File bad = memFile("/proc/odd", "");
  // The size is set below zero after the file is made, since memFile would otherwise take the
  // content's length.
  bad.Size = -1;
  EXPECT_EQ(r->Add(bad).text(), "archive entry \"/proc/odd\" has a negative size");
  File ok = memFile("/ok", "fine");
  EXPECT_FALSE(r->Add(ok));
  ASSERT_FALSE(r->Finalize());
  auto names = listDir(d.path());
  ASSERT_EQ(names.size(), 1u);
  auto [st, out] = run("tar -tzPf '" + d / names[0] + "' 2>&1");
  EXPECT_EQ(st, 0) << out;
  // The refused entry left no header or bytes, so the archive lists only "/ok". -P keeps the
  // leading slash in the name.
  EXPECT_EQ(out, "/ok\n") << "nothing of the refused entry was written";
}

TEST(Report, FinalizeRules) {
  TempDir d;
  fakeRegistry reg;
  auto shared = std::shared_ptr<Registry>(&reg, [](Registry*) {});
  auto store = NewLocalStore(d.path(), {WithRegistry(shared)});

  // Nothing added: nothing stored, nothing pushed; then the report is closed.
  auto empty = NewReport(store);
  // Finalizing an empty report succeeds but writes no file and pushes nothing; after it, both Add
  // and Finalize fail.
  EXPECT_FALSE(empty->Finalize());
  EXPECT_THAT(listDir(d.path()), IsEmpty());
  EXPECT_EQ(reg.calls, 0);
  File f = memFile("/a", "a");
  EXPECT_EQ(empty->Add(f).text(), "report is already finalized");
  EXPECT_EQ(empty->Finalize().text(), "report is already finalized");

  // Pushed: the registry gets the whole archive, which is then deleted and its bytes given back.
  auto r = NewReport(store);
  File g = memFile("/etc/ovk-release", "release 1\n");
  ASSERT_FALSE(r->Add(g));
  // With a registry set, a successful Finalize pushes the archive and removes it. The pushed bytes
  // inflate to the added content.
  ASSERT_FALSE(r->Finalize());
  EXPECT_EQ(reg.calls, 1);
  EXPECT_THAT(inflatePrefix(reg.pushed), HasSubstr("release 1\n"));
  EXPECT_THAT(listDir(d.path()), IsEmpty());
  EXPECT_EQ(store->used(), 0);
  // A second Finalize returns the shared ErrReportAlreadyFinalized error, which Is can match.
  EXPECT_TRUE(r->Finalize().Is(ErrReportAlreadyFinalized()));
}

TEST(Report, FailedPushKeepsTheArchive) {
  TempDir d;
  fakeRegistry reg(base::NewError("500 Internal Server Error"));
  auto store = NewLocalStore(d.path(), {WithRegistry(std::shared_ptr<Registry>(&reg, [](Registry*) {}))});
  auto r = NewReport(store);
  File f = memFile("/a", "a");
  ASSERT_FALSE(r->Add(f));
  // The registry's error text is returned from Finalize unchanged.
  EXPECT_EQ(r->Finalize().text(), "500 Internal Server Error");
  auto names = listDir(d.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(re2::RE2::FullMatch(names[0], kKeptName)) << names[0];
  // The kept archive's bytes stay counted in the store's usage.
  EXPECT_EQ(store->used(), static_cast<int64_t>(readFile(d / names[0]).size()));
}

TEST(Report, MissingDirectoryFailsAdd) {
  TempDir d;
  auto r = NewReport(NewLocalStore(d / "missing"));
  File f = memFile("/a", "a");
  base::Error e = r->Add(f);
  ASSERT_TRUE(e);
  // The error from creating the temporary file reaches the caller of Add.
  EXPECT_THAT(e.text(), HasSubstr("no such file or directory"));
  // Finalize after the failed Add returns no error, since nothing was written.
  EXPECT_FALSE(r->Finalize());
}

// ---- the store ----

TEST(LocalStore, OpenCountsKeptReportsAndRemovesTemporaries) {
  TempDir d;
  // When the store opens, the dot-prefixed temporary is removed and the kept report is counted.
  d.Write(".report-20240101T000000.1.tgz", "unfinished");
  d.Write("report-20240101T000000.2.tgz", std::string(123, 'k'));
  d.Write("other", std::string(1000, 'o'));
  auto store = NewLocalStore(d.path());
  EXPECT_THAT(listDir(d.path()), ElementsAre("other", "report-20240101T000000.2.tgz"));
  // Only kept reports count toward usage: 123 bytes, not the 1000-byte unrelated file.
  EXPECT_EQ(store->used(), 123);

  auto r = NewReport(store);
  File f = memFile("/a", "a");
  ASSERT_FALSE(r->Add(f));
  // Closing the store deletes the temporary of the report that was still being written; kept and
  // unrelated files stay.
  store->Close();  // a report still being written loses its file
  EXPECT_THAT(listDir(d.path()), ElementsAre("other", "report-20240101T000000.2.tgz"));
}

TEST(LocalStore, SweepRemovesTheOldestKeptReportsFirst) {
  TempDir d;
  std::string older = d.Write("report-b", std::string(60, 'x'));
  std::string newer = d.Write("report-a", std::string(50, 'x'));
  d.Write(".report-writing", std::string(500, 'x'));  // temporaries are never swept
  // Sweep order follows the modification time, not the name: report-b is made older than report-a.
  testing::SetMTime(older, base::Time::Unix(1000, 0));
  testing::SetMTime(newer, base::Time::Unix(2000, 0));

  detail::directory dir(d.path());
  // Starts from the directory's current usage: 60 + 50 = 110 bytes. The 500-byte temporary is not
  // counted.
  detail::sweepingAllocator a(dir, dir.usage());
  EXPECT_EQ(a.used(), 110);
  a.setLimit(100);
  // 110 + 30 is over the limit of 100, so the oldest report (60 bytes) is removed, leaving 50 + 30
  // = 80.
  EXPECT_FALSE(a.alloc(30));
  EXPECT_THAT(listDir(d.path()), ElementsAre(".report-writing", "report-a"));
  EXPECT_EQ(a.used(), 80);

  // Nothing left that frees enough: the write is refused and keeps the reduction.
  base::Error e = a.alloc(100);
  // 80 + 100 is over the limit; removing report-a leaves 30 + 100 = 130, still over. The
  // allocation fails, but the sweep is not undone, so usage stays 30.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "store size limit is exceeded");
  EXPECT_THAT(listDir(d.path()), ElementsAre(".report-writing"));
  EXPECT_EQ(a.used(), 30);
  // Freeing more than is used leaves the count at zero, not below it.
  a.free(1000);
  EXPECT_EQ(a.used(), 0);
}

TEST(LocalStore, QuotaOfZeroOrLessNeverSweeps) {
  TempDir d;
  d.Write("report-a", std::string(60, 'x'));
  for (int64_t limit : {0, -1}) {
    detail::directory dir(d.path());
    detail::sweepingAllocator a(dir, dir.usage());
    a.setLimit(limit);
    // A limit of 0 or less means no limit: a 1 GiB allocation succeeds and nothing is removed.
    EXPECT_FALSE(a.alloc(1 << 30));
    EXPECT_THAT(listDir(d.path()), ElementsAre("report-a"));
  }
}

TEST(LocalStore, WriteOverTheQuotaFailsTheReport) {
  TempDir d;
  auto store = NewLocalStore(d.path());
  store->SetQuota(100);
  auto r = NewReport(store);
  std::string noise;
  // Varied bytes, so the 5000-byte entry does not compress below the 100-byte quota.
  for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 7919) % 251);
  File f = memFile("/big", noise);
  base::Error e = r->Add(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "store size limit is exceeded");
  EXPECT_TRUE(r->Finalize());
  EXPECT_THAT(listDir(d.path()), IsEmpty());
  EXPECT_EQ(store->used(), 0);
}

TEST(LocalStore, ReportsWrittenAtOnceShareTheQuota) {
  TempDir d;
  for (int i = 0; i < 4; ++i) {  // old kept reports that the new ones sweep away
    std::string p = d.Write("report-old" + std::to_string(i), std::string(100000, 'o'));
    testing::SetMTime(p, base::Time::Unix(1000 + i, 0));
  }
  auto store = NewLocalStore(d.path());
  // The four old reports take 400000 bytes. Adding four new reports of about 30000 incompressible
  // bytes each passes the 450000 quota, so the writers must sweep old reports while running at
  // once.
  store->SetQuota(450000);

  constexpr int kReports = 4;
  base::Error errs[kReports];
  {
    // The jthreads join when the block ends, so errs is read only after every writer has finished.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kReports; ++i) {
      tasks.emplace_back([&, i] {
        auto r = NewReport(store);
        for (int k = 0; k < 3; ++k) {
          // A distinct seed for each report and file, so no two contents are alike.
          std::mt19937 rng(static_cast<uint32_t>(i * 3 + k));  // incompressible content
          std::string noise;
          for (int j = 0; j < 10000; ++j) noise += static_cast<char>(rng());
          File f = memFile("/var/log/f" + std::to_string(k), noise);
          if (base::Error e = r->Add(f)) {
            errs[i] = e;
            return;
          }
        }
        errs[i] = r->Finalize();
      });
    }
  }
  // Each thread writes only its own slot of errs, so no lock is needed.
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();

  int64_t onDisk = 0, fresh = 0, old = 0;
  for (const auto& n : listDir(d.path())) {
    onDisk += static_cast<int64_t>(std::filesystem::file_size(d / n));
    fresh += re2::RE2::FullMatch(n, kKeptName);
    old += n.starts_with("report-old");
  }
  EXPECT_EQ(fresh, kReports);
  EXPECT_LT(old, 4) << "old reports were swept to make room";
  // The store's count must equal the directory's total size. A byte counted twice, or sweeps and
  // writes racing, would make them differ.
  EXPECT_EQ(store->used(), onDisk) << "every byte written, swept and kept is counted once";
}

}  // namespace
}  // namespace quorix::problemreport
