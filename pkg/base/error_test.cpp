/*
 * Tests the error handle: empty handles as success, formatting through fmt, identity with Is, kind
 * lookup with As, the two context singletons, OS error texts, and Panic with its cleanup. The
 * death tests run each body in a child process that must abort with standard error matching the
 * given regular expression.
 */
#include "pkg/base/error.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quorix::base {
namespace {

// A kind of error with an extra accessor, so the tests can check that As reaches a derived kind
// and its own fields.
class CodedError : public ErrorBase {
 public:
  explicit CodedError(int code) : code_(code) {}
  std::string text() const override { return "coded " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Error, EmptyIsSuccess) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  // Is needs a non-null pointer on the left, so two successes are never identical.
  EXPECT_FALSE(ok.Is(Error()));
  const Error e = NewError("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "boom");
  EXPECT_EQ(fmt::format("failed: {}", e), "failed: boom");
  // The formatter takes the specifications of a string_view, so "{:>6}" right-aligns "boom" in six
  // columns with two leading spaces.
  EXPECT_EQ(fmt::format("[{:>6}]", e), "[  boom]");
  EXPECT_EQ(Errorf("failed to read {}: {}", "x", e).text(), "failed to read x: boom");
}

TEST(Error, IsComparesIdentity) {
  const Error a = NewError("same");
  const Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(NewError("same").Is(a));  // equal text, other object
  // Errorf builds a new TextError from the formatted text, so the result is another object even
  // though it contains a's text.
  EXPECT_FALSE(Errorf("wrapped: {}", a).Is(a));
}

TEST(Error, AsFindsTheKindOfTheErrorItself) {
  const Error coded = MakeError<CodedError>(3);
  ASSERT_NE(coded.As<CodedError>(), nullptr);
  EXPECT_EQ(coded.As<CodedError>()->code(), 3);
  EXPECT_EQ(coded.As<OSError>(), nullptr);
  // Wrapping keeps only the text in a fresh TextError, so the dynamic_cast in As finds no
  // CodedError.
  EXPECT_EQ(Errorf("wrapped: {}", coded).As<CodedError>(), nullptr);  // wrapping hides the kind
  EXPECT_EQ(Error().As<CodedError>(), nullptr);
  EXPECT_NE(NewError("x").As<TextError>(), nullptr);
}

TEST(Error, ContextErrorsAreSingletons) {
  EXPECT_EQ(Canceled().text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().text(), "context deadline exceeded");
  EXPECT_TRUE(Canceled().Is(Canceled()));
  EXPECT_FALSE(Canceled().Is(DeadlineExceeded()));
  // Equal text is not enough; only handles copied from the singleton share its object.
  EXPECT_FALSE(NewError("context canceled").Is(Canceled()));
  const Error passed_on = Canceled();
  EXPECT_TRUE(passed_on.Is(Canceled()));
}

TEST(Error, OSErrorTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  const Error e = NewOSError("open", "/etc/quorix/quorix.json", ENOENT);
  EXPECT_EQ(e.text(), "open /etc/quorix/quorix.json: no such file or directory");
  ASSERT_NE(e.As<OSError>(), nullptr);
  EXPECT_EQ(e.As<OSError>()->op(), "open");
  EXPECT_EQ(e.As<OSError>()->path(), "/etc/quorix/quorix.json");
  EXPECT_EQ(e.As<OSError>()->errnum(), ENOENT);
  EXPECT_EQ(NewSyscallError("fsync", EIO).text(), "fsync: input/output error");
}

TEST(ErrorDeathTest, PanicWritesAndAborts) {
  EXPECT_DEATH(Panic("broken invariant"), "panic: broken invariant");
}

// The cleanup puts things back before the text is written; one that panics itself ends there.
TEST(ErrorDeathTest, PanicRunsItsCleanupFirstAndOnce) {
  // The cleanup writes straight to descriptor 2 so its line reaches standard error before Panic's
  // own; the leading ^ requires the cleanup's text to come first, and (void)! discards write's
  // result.
  EXPECT_DEATH(
      {
        SetPanicCleanup([] { (void)!::write(2, "put back\n", 9); });
        Panic("broken invariant");
      },
      "^put back\npanic: broken invariant");
  EXPECT_DEATH(
      {
        SetPanicCleanup([] {
          (void)!::write(2, "putting back\n", 13);
          // A panic inside the cleanup ends the process with its own text: the outer "broken
          // invariant" line never appears, and the cleanup is not entered a second time.
          Panic("in the cleanup");
        });
        Panic("broken invariant");
      },
      "^putting back\npanic: in the cleanup");
  // Reset, it is not run.
  EXPECT_DEATH(
      {
        SetPanicCleanup([] { (void)!::write(2, "put back\n", 9); });
        SetPanicCleanup(nullptr);
        Panic("broken invariant");
      },
      "^panic: broken invariant");
}

}  // namespace
}  // namespace quorix::base
