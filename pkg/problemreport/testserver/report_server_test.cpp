/*
 * Checks that the test report server accepts archives pushed by a registry client pointed at its
 * URL, numbers the uploads from "1" in arrival order, and keeps both each upload's text and each
 * request it received.
 */
#include "pkg/problemreport/testserver/report_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/io.h"
#include "pkg/problemreport/registry.h"

namespace quorix::problemreport::testserver {
namespace {

// The server takes what the report client sends and answers with the upload's number.
TEST(ReportServerTest, TakesTheUploadsOfTheReportClient) {
  ReportServer server;
  auto registry = NewOVKReportsRegistry(server.URL());
  for (const std::string want : {"1", "2"}) {
    // A body of over 200000 bytes with a distinct tail, so a body cut short or split wrongly would
    // fail the substring check below.
    base::StringReader archive(std::string(200000, 'x') + "end of the archive");
    auto id = registry->Push(base::Context::Background(), archive);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(*id, want);
  }
  const auto uploads = server.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_THAT(uploads[0], ::testing::HasSubstr("filename=\"report.tar.gz\""));
  EXPECT_THAT(uploads[0], ::testing::HasSubstr(std::string(200000, 'x') + "end of the archive"));
  // The first recorded request must be complete and carry exactly the first upload's text.
  auto first = server.Requests().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->complete);
  EXPECT_EQ(first->body, uploads[0]);
}

}  // namespace
}  // namespace quorix::problemreport::testserver
