#include "base/io/io.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include "base/io/fd.h"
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

// A gather write reaches a plain writer below as one write of the pieces
// joined; a BufWriter places small ones as Write would and sends a large
// one in one gather write together with what it holds.
TEST(WriteGather, OneWriteBelow) {
  std::vector<std::string> got;
  FuncWriter dst([&](std::string_view d) {
    got.emplace_back(d);
    return Error();
  });
  const std::string_view chunk[] = {"5\r\n", "", "hello", "\r\n"};
  EXPECT_FALSE(dst.WriteGather(chunk));
  EXPECT_EQ(got, (std::vector<std::string>{"5\r\nhello\r\n"}));

  got.clear();
  BufWriter bw(dst, 8);
  // Held, filling the buffer, flushing it, going out with what is held, held.
  const std::vector<std::vector<std::string_view>> writes = {
      {"ab", "c"}, {"de", "fgh"}, {"i", "j"}, {"kl", "0123456789"}, {"z"}};
  for (const auto& parts : writes) EXPECT_FALSE(bw.WriteGather(parts));
  EXPECT_FALSE(bw.Flush());
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh", "ijkl0123456789", "z"}));

  FuncWriter broken([](std::string_view) { return Error::New("broken pipe"); });
  BufWriter bad(broken, 4);
  EXPECT_TRUE(bad.WriteGather(writes[3]));
  EXPECT_EQ(bad.Write("x").message(), "broken pipe");
}

// Only regular files are read; a FIFO without a writer is refused at once
// rather than waited on, a device before it is read without end.
TEST(ReadRegularFile, KindsAndLimit) {
  std::string dir = ::testing::TempDir() + "regular-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/ten") << "0123456789";
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("ten", (dir + "/link").c_str()), 0);
  struct {
    std::string path;
    size_t limit;
    std::string want, err;
  } cases[] = {
      {dir + "/ten", 10, "0123456789", ""},
      {dir + "/link", 100, "0123456789", ""},
      {dir + "/ten", 9, "", "read " + dir + "/ten: larger than 9 bytes"},
      {dir + "/fifo", 100, "", "open " + dir + "/fifo: not a regular file"},
      {"/dev/zero", 100, "", "open /dev/zero: not a regular file"},
      {dir, 100, "", "open " + dir + ": not a regular file"},
      {dir + "/none", 100, "", "open " + dir + "/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadRegularFile(c.path, c.limit);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::io
