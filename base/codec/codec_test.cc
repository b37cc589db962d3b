#include "base/codec/codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/codec/codec_testing.h"

namespace kestrova::codec {
namespace {

using testing::Coding;
using testing::Decoded;
using testing::DecodeInSteps;
using testing::Encode;
using testing::kCodings;
using testing::Noise;
using testing::StepReader;
using testing::Text;

const Coding& coding(std::string_view name) { return testing::CodingNamed(name); }

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

uint32_t crc(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// A gzip member made by hand around our raw DEFLATE, with header `flags` and
// the optional fields they announce.
std::string gzipMember(std::string_view body, uint8_t flags = 0, bool good_hcrc = true) {
  std::string h = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
  if (flags & 4) h += std::string("\x05\x00" "extra", 7);
  if (flags & 8) h += std::string("name.txt\0", 9);
  if (flags & 16) h += std::string("a comment\0", 10);
  if (flags & 2) {
    uint32_t c = crc(h) + (good_hcrc ? 0 : 1);
    h += static_cast<char>(c & 0xff);
    h += static_cast<char>((c >> 8) & 0xff);
  }
  return h + Encode(coding("deflate"), body) + le32(crc(body)) + le32(static_cast<uint32_t>(body.size()));
}

// Each coding round-trips bodies of every kind however input and output are
// split: whole, byte by byte, and through one-byte output buffers, which
// leaves output pending inside the decoder between calls.
// By name: each coding's encoder answers with the settings replay uses (the
// bytes of the coding's own encoder at those settings) and its decoder
// undoes them; names are compared exactly.
TEST(Codec, ByName) {
  const std::string body = Text(100 << 10);
  for (const Coding& c : testing::kCodings) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Known(c.name));
    io::StringWriter out;
    auto enc = NewEncoder(c.name, out);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    ASSERT_FALSE((*enc)->Write(body));
    ASSERT_FALSE((*enc)->Close());
    EXPECT_TRUE(out.str() == Encode(c, body));
    io::StringReader in(out.str());
    auto dec = NewDecoder(c.name, in);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    Result<std::string> plain = io::ReadAll(**dec);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_TRUE(*plain == body);
  }
  for (std::string_view name : {"", "GZIP", "identity", "x-gzip", "gzip, br"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Known(name));
    io::StringReader in("");
    io::StringWriter out;
    const std::string want = "unknown content-encoding: " + Quote(name);
    auto dec = NewDecoder(name, in);
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().message(), want);
    auto enc = NewEncoder(name, out);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().message(), want);
  }
  // A decoder that cannot start says which; an empty gzip source is still
  // the end of data (an empty body).
  io::StringReader empty(""), bad("not gzip at all");
  auto none = NewDecoder("gzip", empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "new gzip reader: EOF");
  EXPECT_TRUE(Is(none.error(), ErrEOF()));
  auto wrong = NewDecoder("gzip", bad);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "new gzip reader: gzip: invalid header");
  for (auto [coding, coder] : {std::pair{"br", "brotli"}, {"gzip", "gzip"}, {"zstd", "zstd"},
                               {"deflate", "flate"}, {"other", "other"}}) {
    EXPECT_EQ(CoderName(coding), coder);
  }
}

TEST(Codec, RoundTripInAnySteps) {
  const std::string bodies[] = {"", "x", "hello, world\n", Text(300 << 10), Noise(100 << 10)};
  struct {
    size_t in, out, write;
  } splits[] = {{SIZE_MAX, kBufferSize, SIZE_MAX}, {1, kBufferSize, 1000}, {SIZE_MAX, 1, 7}, {7, 13, 1}};
  for (const Coding& c : kCodings) {
    for (const std::string& body : bodies) {
      for (auto s : splits) {
        if (s.write == 1 && body.size() > 20000) continue;  // slow, and nothing new
        SCOPED_TRACE(std::string(c.name) + " body " + std::to_string(body.size()) + " in " +
                     std::to_string(s.in) + " out " + std::to_string(s.out) + " write " +
                     std::to_string(s.write));
        std::string wire = Encode(c, body, s.write);
        EXPECT_EQ(DecodeInSteps(c, wire, s.in, s.out), (Decoded{body, ""}));
      }
    }
  }
}

// A body cut short keeps what decoded, a prefix of the whole, and then ends
// with unexpected EOF; a gzip header cut short fails creation.
TEST(Codec, TruncatedBodyKeepsDecodedPrefix) {
  // Large enough that half the wire spans whole zstd blocks (128 KiB each):
  // zstd can hand over a block only once it has all of it.
  const std::string body = Text(600 << 10);
  for (const Coding& c : kCodings) {
    const std::string wire = Encode(c, body);
    for (size_t cut : {wire.size() / 2, wire.size() - 1, size_t{20}}) {
      for (size_t step : {wire.size(), size_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut) + " step " + std::to_string(step));
        Decoded d = DecodeInSteps(c, wire.substr(0, cut), step);
        EXPECT_EQ(d.err, "unexpected EOF");
        EXPECT_TRUE(body.compare(0, d.body.size(), d.body) == 0) << "not a prefix";
        if (cut == wire.size() / 2) {
          EXPECT_GT(d.body.size(), body.size() / 4);
        }
      }
    }
  }
  // Cut inside the trailer: the whole body, then unexpected EOF.
  const std::string gz = Encode(coding("gzip"), body);
  EXPECT_EQ(DecodeInSteps(coding("gzip"), gz.substr(0, gz.size() - 3), 1), (Decoded{body, "unexpected EOF"}));
  EXPECT_EQ(DecodeInSteps(coding("gzip"), gz.substr(0, 5), 1), (Decoded{"", "new: unexpected EOF"}));
}

TEST(Codec, EmptyInput) {
  struct {
    std::string_view coding;
    Decoded want;
  } cases[] = {
      // An empty source has no gzip header; the caller sees EOF and decides.
      {"gzip", {"", "new: EOF"}},
      {"deflate", {"", "unexpected EOF"}},
      {"br", {"", "unexpected EOF"}},
      {"zstd", {"", ""}},  // zero frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    EXPECT_EQ(DecodeInSteps(coding(c.coding), "", 1), c.want);
  }
  StepReader empty("", 1);
  auto gz = NewGzipReader(empty);
  ASSERT_FALSE(gz.ok());
  EXPECT_TRUE(Is(gz.error(), ErrEOF()));
}

TEST(Codec, CorruptInput) {
  const std::string body = Text(50 << 10);
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  const std::string gz = Encode(coding("gzip"), body), raw = Encode(coding("deflate"), body),
                    br = Encode(coding("br"), body), zs = Encode(coding("zstd"), body);
  struct {
    std::string_view coding;
    std::string wire;
    std::string_view err;  // prefix of the error text
    bool whole_body;       // everything decoded before the error, else a prefix
  } cases[] = {
      {"gzip", flip(gz, 0), "new: gzip: invalid header", false},
      {"gzip", flip(gz, gz.size() - 6), "gzip: invalid checksum", true},  // CRC-32
      {"gzip", flip(gz, gz.size() - 2), "gzip: invalid checksum", true},  // length
      {"gzip", gz + "garbage!!!", "gzip: invalid header", true},
      // The first DEFLATE block header, after the 10-byte gzip header, made
      // to name the reserved block type 3.
      {"gzip", gz.substr(0, 10) + static_cast<char>(gz[10] | 0x06) + gz.substr(11), "flate: corrupt input: invalid block type", false},
      {"deflate", std::string("\xff\xff\xff\xff", 4), "flate: corrupt input: invalid block type", false},
      {"br", flip(br, 100), "brotli: corrupt input: ", false},
      {"br", br + "x", "brotli: excessive input", true},
      {"zstd", flip(zs, 100), "zstd: ", false},
      {"zstd", zs + "garbage!!!", "zstd: Unknown frame descriptor", true},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(c.coding) + " " + std::string(c.err) + " step " + std::to_string(step));
      Decoded d = DecodeInSteps(coding(c.coding), c.wire, step);
      EXPECT_EQ(d.err.substr(0, c.err.size()), c.err) << d.err;
      // Bytes before a corruption may be wrong (the checksums catch that), so
      // only a whole body is compared.
      if (c.whole_body) {
        EXPECT_TRUE(d.body == body);
      }
    }
  }
}

TEST(Gzip, HeaderFieldsAndMembers) {
  const std::string a = "first member\n", b = Text(70 << 10);
  struct {
    std::string wire;
    Decoded want;
  } cases[] = {
      {gzipMember(a, 4 | 8 | 16), {a, ""}},
      {gzipMember(a, 2 | 8), {a, ""}},
      {gzipMember(a, 2, false), {"", "new: gzip: invalid header"}},
      {gzipMember(a, 0x20), {"", "new: gzip: invalid header"}},  // reserved flag
      {gzipMember(a, 8).substr(0, 14), {"", "new: unexpected EOF"}},  // inside the name
      {gzipMember(a) + gzipMember(b, 8) + gzipMember(""), {a + b, ""}},
      {gzipMember(a) + gzipMember(b).substr(0, 5), {a, "unexpected EOF"}},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size(), size_t{1}}) {
      SCOPED_TRACE(c.want.body.size());
      SCOPED_TRACE(c.want.err);
      EXPECT_EQ(DecodeInSteps(coding("gzip"), c.wire, step), c.want);
    }
  }
}

// "deflate" arrives zlib-wrapped or raw; both decode.
TEST(Deflate, ZlibOrRaw) {
  const std::string body = Text(40 << 10);
  auto zlibWrap = [&](int level, int window_bits) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  for (int level : {0, 1, 6, 9}) {
    for (int bits : {9, 12, 15, -9, -15}) {
      SCOPED_TRACE("level " + std::to_string(level) + " window bits " + std::to_string(bits));
      std::string wire = zlibWrap(level, bits);
      for (size_t step : {wire.size(), size_t{1}}) {
        EXPECT_EQ(DecodeInSteps(coding("deflate"), wire, step), (Decoded{body, ""}));
      }
      if (bits > 0) {
        // The Adler-32 trailer is checked; bytes after the end are ignored.
        std::string bad = wire;
        bad.back() = static_cast<char>(bad.back() ^ 1);
        EXPECT_EQ(DecodeInSteps(coding("deflate"), bad, 1).err, "flate: corrupt input: incorrect data check");
        EXPECT_EQ(DecodeInSteps(coding("deflate"), wire.substr(0, wire.size() - 2), 1).err, "unexpected EOF");
      }
      EXPECT_EQ(DecodeInSteps(coding("deflate"), wire + "trailing", 1), (Decoded{body, ""}));
    }
  }
  // Our raw writer at every level, stored blocks included.
  for (int level = -2; level <= 9; level++) {
    SCOPED_TRACE(level);
    io::StringWriter out;
    auto w = NewDeflateWriter(out, level);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write(body));
    ASSERT_FALSE((*w)->Close());
    EXPECT_EQ(DecodeInSteps(coding("deflate"), out.str(), 3), (Decoded{body, ""}));
  }
}

// Decoded bytes come back as soon as they are ready: a decoder never reads
// its source again while it holds output, so a streamed body keeps moving.
TEST(Codec, ReturnsOutputBeforeReadingMore) {
  const Error blocked = Error::New("source would block");
  std::vector<std::pair<std::string, std::string>> cases;
  for (const Coding& c : kCodings) cases.push_back({std::string(c.name), Encode(c, "hello")});
  // A gzip body flushed in its middle, as a server streaming a page does.
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string flushed(100, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("hello"));
  z.avail_in = 5;
  z.next_out = reinterpret_cast<Bytef*>(flushed.data());
  z.avail_out = 100;
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  flushed.resize(z.total_out);
  deflateEnd(&z);
  cases.push_back({"gzip", flushed});
  for (const auto& [name, wire] : cases) {
    for (size_t step : {wire.size(), size_t{1}}) {
      SCOPED_TRACE(name + " step " + std::to_string(step));
      StepReader src(wire, step, blocked);
      auto dec = coding(name).decoder(src);
      ASSERT_TRUE(dec.ok());
      std::string got;
      char buf[64];
      while (got.size() < 5) {
        Result<size_t> n = (*dec)->Read(buf);
        ASSERT_TRUE(n.ok()) << n.error().message();
        got.append(buf, *n);
      }
      EXPECT_EQ(got, "hello");
      // Then the source's own error comes through unchanged, except where
      // the coding ends by itself and the reader stops reading.
      Result<size_t> n = (*dec)->Read(buf);
      ASSERT_FALSE(n.ok());
      const Error& want = name == "deflate" ? ErrEOF() : blocked;
      EXPECT_TRUE(Is(n.error(), want)) << n.error().message();
    }
  }
}

TEST(Codec, DecoderAfterClose) {
  for (const Coding& c : kCodings) {
    SCOPED_TRACE(c.name);
    StepReader src(Encode(c, Text(10000)), 100);
    auto dec = c.decoder(src);
    ASSERT_TRUE(dec.ok());
    char buf[10];
    ASSERT_TRUE((*dec)->Read(buf).ok());
    EXPECT_FALSE((*dec)->Close());
    EXPECT_FALSE((*dec)->Read(buf).ok());
    EXPECT_FALSE((*dec)->Close());
  }
}

TEST(Codec, EncoderErrors) {
  const Error broken = Error::New("broken pipe");
  const std::string body = Text(200 << 10);
  for (const Coding& c : kCodings) {
    SCOPED_TRACE(c.name);
    // The destination's error comes back unchanged, and stays.
    int writes = 0;
    io::FuncWriter failing([&](std::string_view) {
      writes++;
      return broken;
    });
    auto w = c.encoder(failing);
    ASSERT_TRUE(w.ok());
    Error err = (*w)->Write(body);
    if (!err) err = (*w)->Close();
    EXPECT_TRUE(Is(err, broken)) << err.message();
    EXPECT_TRUE(Is((*w)->Write("more"), broken));
    EXPECT_TRUE(Is((*w)->Close(), broken));
    EXPECT_EQ(writes, 1);

    // Writing after Close fails; a second Close is harmless.
    io::StringWriter out;
    auto ok = c.encoder(out);
    ASSERT_TRUE(ok.ok());
    ASSERT_FALSE((*ok)->Close());
    EXPECT_FALSE((*ok)->Close());
    EXPECT_TRUE(Contains((*ok)->Write("late"), "write after close"));
    EXPECT_EQ(DecodeInSteps(c, out.str(), 1), (Decoded{"", ""}));
  }
  io::StringWriter out;
  EXPECT_EQ(NewGzipWriter(out, 10).error().message(), "gzip: invalid compression level: 10");
  EXPECT_EQ(NewDeflateWriter(out, -3).error().message(),
            "flate: invalid compression level -3: want value in range [-2, 9]");
}

// Output leaves in whole buffers, so a synchronous pipe downstream sees few,
// large writes; the end of the stream is the only short one.
TEST(Codec, EncoderWritesWholeBuffers) {
  const std::string body = Noise(300 << 10);
  for (const Coding& c : kCodings) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    std::string wire;
    io::FuncWriter dst([&](std::string_view d) {
      sizes.push_back(d.size());
      wire.append(d);
      return Error();
    });
    auto w = c.encoder(dst);
    ASSERT_TRUE(w.ok());
    for (size_t i = 0; i < body.size(); i += 1000) ASSERT_FALSE((*w)->Write(body.substr(i, 1000)));
    ASSERT_FALSE((*w)->Close());
    ASSERT_GT(sizes.size(), 1u);
    for (size_t i = 0; i + 1 < sizes.size(); i++) EXPECT_EQ(sizes[i], kBufferSize);
    EXPECT_EQ(DecodeInSteps(c, wire, wire.size()), (Decoded{body, ""}));
  }
}

TEST(Zstd, FramesAndWindowLimit) {
  const std::string a = Text(5000, 3), b = Text(9000, 4);
  const std::string skippable = le32(0x184D2A50) + le32(6) + "ignore";
  const std::string wire = Encode(coding("zstd"), a) + skippable + Encode(coding("zstd"), b);
  for (size_t step : {wire.size(), size_t{1}}) {
    EXPECT_EQ(DecodeInSteps(coding("zstd"), wire, step), (Decoded{a + b, ""}));
  }
  // A frame header declaring a 16 MiB window (Window_Descriptor exponent 14).
  const std::string big = le32(0xFD2FB528) + std::string("\x00\x70", 2) + std::string(10, '\0');
  EXPECT_EQ(DecodeInSteps(coding("zstd"), big, big.size()).err,
            "zstd: Frame requires too much memory for decoding");
}

}  // namespace
}  // namespace kestrova::codec
