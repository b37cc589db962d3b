// Our decoders against the real tools' output, and the real tools against
// our encoders' output.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/codec/codec.h"
#include "base/codec/codec_testing.h"

namespace kestrova::codec {
namespace {

using testing::Coding;
using testing::Decoded;
using testing::DecodeInSteps;
using testing::Encode;
using testing::kCodings;
using testing::Noise;
using testing::Text;

const Coding& coding(std::string_view name) { return testing::CodingNamed(name); }

// python3 scripts reading argv[1] and writing argv[2]. Debian's own python3,
// which starts far faster than a version manager's shim.
constexpr std::string_view kPyZlib =
    "import sys,zlib\nd=open(sys.argv[1],'rb').read()\n"
    "open(sys.argv[2],'wb').write(zlib.compress(d, 6))\n";
constexpr std::string_view kPyRaw =
    "import sys,zlib\nd=open(sys.argv[1],'rb').read()\nc=zlib.compressobj(9, zlib.DEFLATED, -15)\n"
    "open(sys.argv[2],'wb').write(c.compress(d)+c.flush())\n";
constexpr std::string_view kPyRawDecode =
    "import sys,zlib\nd=open(sys.argv[1],'rb').read()\n"
    "open(sys.argv[2],'wb').write(zlib.decompress(d, -15))\n";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "codec_cli_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    put("zlib.py", kPyZlib);
    put("raw.py", kPyRaw);
    put("unraw.py", kPyRawDecode);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  void put(std::string_view name, std::string_view data) const {
    std::ofstream(path(name), std::ios::binary).write(data.data(), data.size());
  }
  std::string get(std::string_view name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Runs `cmd` (a shell command line, files named relative to the temp dir)
  // under a time limit; true on exit status 0.
  bool run(const std::string& cmd) const {
    std::string line = "cd '" + dir_.string() + "' && timeout 60 sh -c '" + cmd + "' 2>stderr.txt";
    int status = std::system(line.c_str());
    if (status != 0) ADD_FAILURE() << cmd << ": status " << status << ": " << get("stderr.txt");
    return status == 0;
  }

  std::filesystem::path dir_;
};

TEST_F(CliTest, DecodesToolOutput) {
  const std::string bodies[] = {"", Text(100 << 10), Noise(30 << 10)};
  struct {
    std::string_view coding, encode;  // in.bin to out.bin
  } tools[] = {
      {"gzip", "gzip -c in.bin > out.bin"},
      {"gzip", "gzip -9 -n -c < in.bin > out.bin"},
      {"gzip", "gzip -c in.bin > a.gz && gzip -1 -c in.bin > b.gz && cat a.gz b.gz > out.bin"},
      {"br", "brotli -c in.bin > out.bin"},
      {"br", "brotli -q 5 -w 16 -c in.bin > out.bin"},
      {"zstd", "zstd -q -c in.bin > out.bin"},
      {"zstd", "zstd -q -19 --no-check -c < in.bin > out.bin"},
      {"zstd", "zstd -q -c in.bin > a.zst && zstd -q -1 -c in.bin > b.zst && cat a.zst b.zst > out.bin"},
      {"deflate", "/usr/bin/python3 zlib.py in.bin out.bin"},
      {"deflate", "/usr/bin/python3 raw.py in.bin out.bin"},
  };
  for (const std::string& body : bodies) {
    put("in.bin", body);
    for (const auto& t : tools) {
      SCOPED_TRACE(std::string(t.encode) + " body " + std::to_string(body.size()));
      ASSERT_TRUE(run(std::string(t.encode)));
      const std::string wire = get("out.bin");
      // Two members or frames of the same body.
      const std::string want = t.encode.find("cat ") != std::string_view::npos ? body + body : body;
      EXPECT_EQ(DecodeInSteps(coding(t.coding), wire, wire.size()), (Decoded{want, ""}));
      EXPECT_EQ(DecodeInSteps(coding(t.coding), wire, 1, 1000), (Decoded{want, ""}));
    }
  }
}

TEST_F(CliTest, ToolsDecodeOurOutput) {
  const std::string bodies[] = {"", "hello\n", Text(100 << 10), Noise(30 << 10)};
  struct {
    std::string_view coding, decode;  // out.bin to back.bin
  } tools[] = {
      {"gzip", "gzip -d -c < out.bin > back.bin"},
      {"br", "brotli -d -c < out.bin > back.bin"},
      {"zstd", "zstd -q -d -c < out.bin > back.bin"},
      {"deflate", "/usr/bin/python3 unraw.py out.bin back.bin"},
  };
  for (const std::string& body : bodies) {
    for (const auto& t : tools) {
      SCOPED_TRACE(std::string(t.coding) + " body " + std::to_string(body.size()));
      put("out.bin", Encode(coding(t.coding), body, 4096));
      ASSERT_TRUE(run(std::string(t.decode)));
      EXPECT_TRUE(get("back.bin") == body);
    }
  }
  // The checksum zstd adds is one the tool verifies.
  put("out.bin", Encode(coding("zstd"), "x"));
  ASSERT_TRUE(run("zstd -l -v out.bin > list.txt"));
  EXPECT_NE(get("list.txt").find("Check: XXH64"), std::string::npos) << get("list.txt");
}

// The tools' own truncated output keeps its decoded prefix.
TEST_F(CliTest, TruncatedToolOutput) {
  const std::string body = Text(300 << 10, 9);
  put("in.bin", body);
  struct {
    std::string_view coding, encode;
  } tools[] = {{"gzip", "gzip -c in.bin > out.bin"},
               {"br", "brotli -q 9 -c in.bin > out.bin"},
               {"zstd", "zstd -q -c in.bin > out.bin"},
               {"deflate", "/usr/bin/python3 zlib.py in.bin out.bin"}};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.encode);
    ASSERT_TRUE(run(std::string(t.encode)));
    const std::string wire = get("out.bin");
    Decoded d = DecodeInSteps(coding(t.coding), wire.substr(0, wire.size() * 2 / 3), 4096);
    EXPECT_EQ(d.err, "unexpected EOF");
    EXPECT_GT(d.body.size(), body.size() / 3);
    EXPECT_TRUE(body.compare(0, d.body.size(), d.body) == 0);
  }
}

}  // namespace
}  // namespace kestrova::codec
