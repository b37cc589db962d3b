#include "shell/decode.h"

#include <fcntl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "testing/process.h"

namespace kestrova::shell {
namespace {

using testworld::Run;
using testworld::SpawnOptions;
using testworld::TempDir;

std::string plainBody() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of the body\n";
  return s;
}

// Compresses `data` with a command-line tool reading a file.
std::string compressWith(const TempDir& dir, std::vector<std::string> argv, const std::string& data) {
  std::string in = dir.Join("in");
  {
    auto f = io::File::Open(in, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE((*f)->Write(data).ok());
  }
  argv.push_back(in);
  SpawnOptions o;
  o.argv = argv;
  auto r = Run(o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->out : "";
}

std::string zlibCompress(const std::string& data, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(DecodeTest, UndoesEveryCodingABrowserAccepts) {
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string plain = plainBody();
  std::string gz = compressWith(*dir, {"gzip", "-c"}, plain);
  std::string br = compressWith(*dir, {"brotli", "-c"}, plain);
  std::string zst = compressWith(*dir, {"zstd", "-q", "-c"}, plain);
  struct {
    std::string name, coding, body;
  } cases[] = {
      {"none", "", plain},
      {"identity", "identity", plain},
      {"x-gzip", "x-gzip", gz},
      {"gzip tool", "gzip", gz},
      {"gzip in capitals", "GZIP", gz},
      {"two gzip members", "gzip", gz + compressWith(*dir, {"gzip", "-c"}, "")},
      {"brotli tool", "br", br},
      {"zstd tool", "zstd", zst},
      {"deflate as zlib", "deflate", zlibCompress(plain, 15)},
      {"deflate raw", "deflate", zlibCompress(plain, -15)},
      {"gzip then br", "gzip, br", compressWith(*dir, {"brotli", "-c"}, gz)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = DecodeContent(c.coding, c.body);
    EXPECT_TRUE(d.err.ok()) << d.err.message();
    EXPECT_EQ(d.body, plain);
  }
  // An empty body stays empty whatever the header says.
  EXPECT_TRUE(DecodeContent("gzip", "").err.ok());
}

TEST(DecodeTest, KeepsWhatDecodedOfACutBody) {
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  const std::string plain = plainBody();
  struct {
    std::string coding, full;
  } cases[] = {
      {"gzip", compressWith(*dir, {"gzip", "-c"}, plain)},
      {"br", compressWith(*dir, {"brotli", "-c"}, plain)},
      {"zstd", compressWith(*dir, {"zstd", "-q", "-c"}, plain)},
      {"deflate", zlibCompress(plain, -15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    Decoded d = DecodeContent(c.coding, c.full.substr(0, c.full.size() / 2));
    EXPECT_TRUE(Is(d.err, ErrUnexpectedEOF())) << d.err.message();
    EXPECT_EQ(d.body, plain.substr(0, d.body.size()));
  }
}

TEST(DecodeTest, PassesUnknownCodingsThroughAndRefusesCorruptBodies) {
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::string gz = compressWith(*dir, {"gzip", "-c"}, "body");
  for (std::string_view coding : {"compress", "gzip, identity", "identity, gzip", "gzip, foo"}) {
    SCOPED_TRACE(coding);
    Decoded raw = DecodeContent(coding, gz);
    EXPECT_TRUE(raw.err.ok());
    EXPECT_EQ(raw.body, gz);
  }
  Decoded d = DecodeContent("gzip", "definitely not gzip");
  EXPECT_FALSE(d.err.ok());
  EXPECT_FALSE(Is(d.err, ErrUnexpectedEOF()));
  d = DecodeContent("br", std::string(64, '\xff'));
  EXPECT_FALSE(d.err.ok());
}

}  // namespace
}  // namespace kestrova::shell
