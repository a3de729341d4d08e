/*
 * Makes and removes a per-test temporary directory and writes files into it. The constructor
 * creates the directory with mkdtemp and panics when it cannot. The destructor removes the whole
 * tree; if that fails, it gives the owner full permissions on the top directory and every
 * directory below, tries once more, and reports a remaining error as a non-fatal test failure.
 */
#include "pkg/base/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/base/error.h"

namespace quorix::base::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, std::string parent) {
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string tmpl = parent + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place, so afterwards tmpl holds the path it made.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    base::Panic("cannot make a temporary directory: " + base::NewOSError("mkdtemp", tmpl, errno).text());
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overloads keep the destructor from throwing.
  fs::remove_all(path_, ec);
  if (ec) {
    // A directory without write or search permission keeps its entries from the removal (for
    // a user other than root).
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry;
      // symlink_status keeps links to directories from being followed and changed.
      if (it->symlink_status(entry).type() == fs::file_type::directory) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry);
      }
    }
    ec.clear();
    fs::remove_all(path_, ec);
  }
  if (ec) ADD_FAILURE() << "cannot remove the temporary directory " << path_ << ": " << ec.message();
}

std::string TempDir::operator/(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

std::string TempDir::Write(std::string_view name, std::string_view data, mode_t mode) const {
  const std::string p = *this / name;
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << p;
  }
  // The mode is set after writing, so the umask does not affect it and it also applies to a file
  // that already existed.
  EXPECT_EQ(::chmod(p.c_str(), mode), 0) << "chmod " << p;
  return p;
}

}  // namespace quorix::base::testing
