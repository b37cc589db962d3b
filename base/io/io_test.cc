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

}  // namespace
}  // namespace kestrova::io
