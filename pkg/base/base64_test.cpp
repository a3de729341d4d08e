/*
 * Round-trips the RFC 4648 sample strings and a few raw bytes through both functions, then checks
 * that the decoder skips line breaks and gives the exact offset for each kind of bad input.
 */
#include "pkg/base/base64.h"

#include <gtest/gtest.h>

namespace quorix::base {
namespace {

TEST(Base64, RFC4648Vectors) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded << ": " << back.error().text();
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // A line break may stand even between the two padding characters.
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
}

TEST(Base64, RefusesWithPosition) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quorix::base
