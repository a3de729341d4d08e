#include "pkg/quorix/proto/names.h"

#include <gtest/gtest.h>

namespace quorix::proto {
namespace {

TEST(HasControlCharacterTest, Cases) {
  struct Case {
    std::string_view text;
    bool control;
  };
  const Case cases[] = {
      {"", false},
      {"nfs-share1", false},
      {"/mnt/vols/caf\xc3\xa9 1", false},  // letters beyond ASCII and a space
      {"a\xc2\xa0" "b", false},             // a no-break space is no control character
      {"vm-\xff\xfe", false},               // not UTF-8, but no control character either
      {"vm-1\n/etc\n", true},
      {"a\tb", true},
      {"\x1b[31m", true},
      {std::string_view("a\0b", 3), true},
      {"a\x7f", true},
      {"a\xc2\x9b" "1m", true},  // U+009B, the one-character escape sequence introducer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasControlCharacter(c.text), c.control) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace quorix::proto
