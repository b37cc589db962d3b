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

// An error with its own text can still be a sentinel, through wraps and
// joins; a look-alike text is not.
TEST(Error, NewWithIdentity) {
  static const Error& kUndefined = *new Error(Error::New("flag provided but not defined"));
  Error e = Error::New("flag provided but not defined: -x", kUndefined);
  EXPECT_EQ(e.message(), "flag provided but not defined: -x");
  struct {
    const char* name;
    Error err;
    bool is;
  } cases[] = {
      {"itself", e, true},
      {"wrapped", Wrap(e, "parse"), true},
      {"joined", Join(Error::New("other"), e), true},
      {"same text, no identity", Error::New("flag provided but not defined: -x"), false},
      {"another sentinel's", Error::New("x", ErrEOF()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, kUndefined), c.is);
  }
  EXPECT_TRUE(Is(Error::New("end of data", ErrEOF()), ErrEOF()));
  EXPECT_FALSE(Error::New("x").kind());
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
