#pragma once
// Helpers shared by this module's tests.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/codec/codec.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/io/iotest.h"

namespace kestrova::codec::testing {

// One coding with our decoder and encoder.
struct Coding {
  std::string_view name;
  std::function<Result<std::unique_ptr<io::ReadCloser>>(io::Reader&)> decoder;
  std::function<Result<std::unique_ptr<io::WriteCloser>>(io::Writer&)> encoder;
};

// gzip and deflate at level 1, as replay uses them.
inline const Coding kCodings[] = {
    {"gzip", NewGzipReader, [](io::Writer& w) { return NewGzipWriter(w, 1); }},
    {"deflate", NewDeflateReader, [](io::Writer& w) { return NewDeflateWriter(w, 1); }},
    {"br", NewBrotliReader, NewBrotliWriter},
    {"zstd", NewZstdReader, NewZstdWriter},
};

using iotest::StepReader;

// What a decoder gave: the bytes, then the error text ("" for a clean end).
struct Decoded {
  std::string body;
  std::string err;
  bool operator==(const Decoded&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "{" << d.body.size() << " bytes, err \"" << d.err << "\"}";
}

// Decodes `wire` fed `step` bytes at a time, reading `out` bytes at a time.
// A creation failure shows as its text with "new: " before it.
inline Decoded DecodeInSteps(const Coding& c, std::string wire, size_t step, size_t out = kBufferSize) {
  StepReader src(std::move(wire), step);
  auto dec = c.decoder(src);
  if (!dec.ok()) return {"", "new: " + dec.error().message()};
  Decoded d;
  std::string buf(out, '\0');
  for (;;) {
    Result<size_t> n = (*dec)->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), ErrEOF())) d.err = n.error().message();
      break;
    }
    d.body.append(buf.data(), *n);
  }
  if (Error err = (*dec)->Close()) d.err += " close: " + err.message();
  return d;
}

// Encodes `body` with our encoder, written in pieces of `step` bytes.
inline std::string Encode(const Coding& c, std::string_view body, size_t step = SIZE_MAX) {
  io::StringWriter out;
  auto enc = c.encoder(out);
  if (!enc.ok()) return "encoder failed: " + enc.error().message();
  for (size_t i = 0; i < body.size(); i += step) {
    if (Error err = (*enc)->Write(body.substr(i, step))) return "write failed: " + err.message();
  }
  if (Error err = (*enc)->Close()) return "close failed: " + err.message();
  return out.str();
}

// Compressible text that looks like markup, the same for the same seed.
inline std::string Text(size_t size, uint32_t seed = 1) {
  static const std::string_view words[] = {
      "<div class=\"item\">", "</div>\n", "the", "quick", "brown", "fox", "jumps", "over",
      "lazy", "dog", "{\"id\":", "\"name\":", "value", "42", "ok", "</span>", "<a href=\"/x\">"};
  std::string s;
  s.reserve(size + 32);
  while (s.size() < size) {
    seed = seed * 1664525 + 1013904223;
    s += words[(seed >> 16) % std::size(words)];
    s += ' ';
  }
  s.resize(size);
  return s;
}

// Bytes that do not compress.
inline std::string Noise(size_t size, uint64_t seed = 7) {
  std::string s(size, '\0');
  for (char& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  return s;
}

// The coding named `name` in kCodings (aborts on an unknown name).
inline const Coding& CodingNamed(std::string_view name) {
  for (const Coding& c : kCodings) {
    if (c.name == name) return c;
  }
  std::abort();
}

}  // namespace kestrova::codec::testing
