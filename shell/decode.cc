#include "shell/decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kestrova::shell {
namespace {

constexpr size_t kChunk = 64 * 1024;

// windowBits: 15 + 16 for gzip, 15 for zlib, -15 for raw DEFLATE.
Decoded inflateAll(std::string_view in, int window_bits, std::string_view name) {
  Decoded d;
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) {
    d.err = Error::New(std::string(name) + ": init failed");
    return d;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::vector<char> buf(kChunk);
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    d.body.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // gzip allows several members one after another.
      if (window_bits > 15 && zs.avail_in > 0) {
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      d.err = Wrap(ErrUnexpectedEOF(), name);
      break;
    }
    if (rc != Z_OK) {
      d.err = Error::New(std::string(name) + ": " + (zs.msg ? zs.msg : "corrupt data"));
      break;
    }
  }
  inflateEnd(&zs);
  return d;
}

Decoded brotliAll(std::string_view in) {
  Decoded d;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    d.body.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      d.err = Wrap(ErrUnexpectedEOF(), "br");
      break;
    }
    d.err = Error::New(std::string("br: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s)));
    break;
  }
  BrotliDecoderDestroyInstance(s);
  return d;
}

Decoded zstdAll(std::string_view in) {
  Decoded d;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::vector<char> buf(kChunk);
  size_t last = 0;
  for (;;) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx, &ob, &ib);
    if (ZSTD_isError(last)) {
      d.err = Error::New(std::string("zstd: ") + ZSTD_getErrorName(last));
      break;
    }
    d.body.append(buf.data(), ob.pos);
    // Done once the input is used up and the decoder had room to spare.
    if (ib.pos == ib.size && ob.pos < ob.size) break;
  }
  // A non-zero hint means the last frame is not complete.
  if (!d.err && last != 0) d.err = Wrap(ErrUnexpectedEOF(), "zstd");
  ZSTD_freeDCtx(ctx);
  return d;
}

// zlib's check bits: CMF*256+FLG is a multiple of 31 and CM is 8.
bool looksLikeZlib(std::string_view in) {
  if (in.size() < 2) return false;
  unsigned cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

std::vector<std::string> codings(std::string_view header) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= header.size()) {
    size_t comma = header.find(',', i);
    if (comma == std::string_view::npos) comma = header.size();
    std::string c(header.substr(i, comma - i));
    c.erase(0, c.find_first_not_of(" \t"));
    c.erase(c.find_last_not_of(" \t") + 1);
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!c.empty()) out.push_back(c);
    i = comma + 1;
  }
  return out;
}

}  // namespace

Decoded DecodeContent(std::string_view content_encoding, std::string body) {
  Decoded d{std::move(body), {}};
  std::vector<std::string> list = codings(content_encoding);
  for (const std::string& c : list) {
    if (c != "gzip" && c != "x-gzip" && c != "deflate" && c != "br" && c != "zstd") return d;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const std::string& c = *it;
    Decoded next;
    // An empty body is empty in every coding, as browsers take it.
    if (d.body.empty()) {
      continue;
    } else if (c == "gzip" || c == "x-gzip") {
      next = inflateAll(d.body, 15 + 16, "gzip");
    } else if (c == "deflate") {
      next = looksLikeZlib(d.body) ? inflateAll(d.body, 15, "deflate")
                                   : inflateAll(d.body, -15, "deflate");
    } else if (c == "br") {
      next = brotliAll(d.body);
    } else if (c == "zstd") {
      next = zstdAll(d.body);
    }
    d = std::move(next);
    if (d.err) return d;
  }
  return d;
}

}  // namespace kestrova::shell
