/*
 * Checks LoadHTTPLibrary against the real system loader. Concurrent first calls must share one
 * table, and a file that is absent or lacks the curl calls must give an error naming that file on
 * every attempt.
 */
#include "pkg/problemreport/http_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/problemreport/registry.h"

namespace quorix::problemreport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HTTPLibrary, LoadsOnceForEveryCaller) {
  std::vector<const HTTPLibrary*> got(4);
  {
    std::vector<std::jthread> loaders;
    for (auto& g : got) {
      // Each thread writes only its own slot. The jthreads join when the block ends, before the
      // slots are read.
      loaders.emplace_back([&g] {
        auto lib = LoadHTTPLibrary(kHTTPLibrary);
        g = lib ? *lib : nullptr;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  for (const HTTPLibrary* g : got) EXPECT_EQ(g, got[0]);
  // Calling through the table shows the symbol resolved to a working function.
  EXPECT_STREQ(got[0]->easy_strerror(CURLE_OK), "No error");
}

// The error names the library and why it cannot be used; a later call tries again.
TEST(HTTPLibrary, ALibraryThatCannotBeUsedIsAnErrorNamingIt) {
  struct Case {
    std::string file;
    std::string why;
  } cases[] = {
      {"libquorix-absent.so.0", "libquorix-absent.so.0: cannot open shared object file: No such file or directory"},
      {"libz.so.1", "undefined symbol: curl_global_init"},  // loads, but is not the HTTP library
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The second attempt fails the same way, showing that a failure is not cached.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto lib = LoadHTTPLibrary(c.file);
      ASSERT_FALSE(lib);
      EXPECT_THAT(lib.error().text(), StartsWith("cannot load the HTTP library " + c.file + ": "));
      EXPECT_THAT(lib.error().text(), HasSubstr(c.why));
    }
  }
}

}  // namespace
}  // namespace quorix::problemreport
