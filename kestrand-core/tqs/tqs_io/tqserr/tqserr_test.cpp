/*
 * Checks the text and code of storage errors, including codes the library does not know and the
 * largest uint32_t, and shows that HasCode matches on the exact code and on the error type only.
 */
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"

#include <gtest/gtest.h>

namespace quorix::tqs_io::tqserr {
namespace {

TEST(TqsError, TextAndCode) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {ErrMDSKVStoreGenOutdated, "tqs error 203: MDS key-value store generation outdated"},
      {ErrTempUnavail, "tqs error 40: temporarily unavailable, try again"},
      {ErrNotFound, "tqs error 8: not found"},
      {99999, "tqs error 99999: unknown error"},
      {0xffffffffu, "tqs error 4294967295: unknown error"},  // unsigned, never negative
  };
  for (const auto& c : cases) {
    base::Error err = New(c.code);
    EXPECT_EQ(err.text(), c.text);
    ASSERT_NE(err.As<Error>(), nullptr);
    EXPECT_EQ(err.As<Error>()->code(), c.code);
    EXPECT_TRUE(HasCode(err, c.code));
    // A neighbouring code must not match, so HasCode compares the exact number.
    EXPECT_FALSE(HasCode(err, c.code + 1));
  }
  // Identical text is not enough: a plain error built from a string is not a storage error.
  EXPECT_FALSE(HasCode(base::NewError("tqs error 8: not found"), ErrNotFound));
  // An empty Error carries no code, not even 0.
  EXPECT_FALSE(HasCode(base::Error(), 0));
}

}  // namespace
}  // namespace quorix::tqs_io::tqserr
