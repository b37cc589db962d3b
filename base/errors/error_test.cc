#include "base/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(Error, WrapKeepsCauseInspectable) {
  Error inner = ErrNetClosed();
  Error outer = Wrap(Wrap(inner, "copy down->up"), "bidi");
  EXPECT_EQ(outer.message(), "bidi: copy down->up: use of closed network connection");
  EXPECT_TRUE(Is(outer, ErrNetClosed()));
  EXPECT_FALSE(Is(outer, ErrEOF()));
  EXPECT_TRUE(Contains(outer, "use of closed network connection"));
  EXPECT_FALSE(Wrap(Error(), "x"));
}

TEST(Error, JoinSkipsAbsentAndSeparatesByNewline) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error a = Error::New("a"), b = Error::New("b");
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.message(), "a\nb");
  EXPECT_TRUE(Is(j, b));
  EXPECT_EQ(Join({Error(), a}).message(), "a");
}

TEST(Error, SystemErrorsUseLowerCaseText) {
  EXPECT_EQ(ErrnoError(ECHILD).message(), "no child processes");
  EXPECT_EQ(SysError("wait", ECHILD).message(), "wait: no child processes");
  EXPECT_EQ(PathError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_EQ(Errno(Wrap(SysError("dial", ECONNREFUSED), "dial tcp")), ECONNREFUSED);
}

TEST(Error, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 3;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error::New("x");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "x");
}

}  // namespace
}  // namespace kestrova
