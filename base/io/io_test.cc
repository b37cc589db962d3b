#include "base/io/io.h"

#include <gtest/gtest.h>
#include "base/io/iotest.h"

namespace kestrova::io {
namespace {

using iotest::StepReader;

TEST(BufReader, ReadLineWholeAndByteByByte) {
  const std::string wire = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
  for (size_t step : {wire.size(), size_t{1}}) {
    SCOPED_TRACE(step);
    StepReader src(wire, step);
    BufReader br(src, 8);
    EXPECT_EQ(*br.ReadLine(), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(*br.ReadLine(), "Host: a\r\n");
    EXPECT_EQ(*br.ReadLine(), "\r\n");
    EXPECT_EQ(*br.ReadLine(), "body");
    EXPECT_TRUE(Is(br.ReadLine().error(), ErrEOF()));
  }
}

TEST(Io, CopyReadAllReadFull) {
  StepReader src(std::string(100000, 'x'), 777);
  StringWriter w;
  EXPECT_EQ(*Copy(w, src), 100000);
  EXPECT_EQ(w.str().size(), 100000u);

  StringReader r("abc");
  char buf[4];
  EXPECT_TRUE(Is(ReadFull(r, buf), ErrUnexpectedEOF()));
  StringReader empty("");
  EXPECT_TRUE(Is(ReadFull(empty, buf), ErrEOF()));
}

// Small writes reach the destination gathered, large ones whole, in order;
// a failure sticks.
TEST(BufWriter, GathersAndPassesLargeWritesThrough) {
  std::vector<std::string> got;
  FuncWriter dst([&](std::string_view d) {
    got.emplace_back(d);
    return Error();
  });
  BufWriter bw(dst, 8);
  EXPECT_FALSE(bw.Write("abc"));
  EXPECT_FALSE(bw.Write("defgh"));  // exactly fills the buffer
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(bw.Write("ij"));
  EXPECT_FALSE(bw.Write("0123456789"));  // larger than the buffer
  EXPECT_FALSE(bw.Write("z"));
  EXPECT_FALSE(bw.Flush());
  EXPECT_FALSE(bw.Flush());
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh", "ij", "0123456789", "z"}));

  FuncWriter broken([](std::string_view) { return Error::New("broken pipe"); });
  BufWriter bad(broken, 4);
  EXPECT_FALSE(bad.Write("ab"));
  EXPECT_TRUE(bad.Write("cdef"));
  EXPECT_EQ(bad.Write("x").message(), "broken pipe");
  EXPECT_TRUE(bad.Flush());
}

}  // namespace
}  // namespace kestrova::io
