// The codings by their HTTP names: one table, so that every caller chooses
// the same way.

#include <array>

#include "base/codec/codec.h"

namespace kestrova::codec {
namespace {

struct Coding {
  std::string_view name;   // as in Content-Encoding
  std::string_view coder;  // as errors and logs name it
  Result<std::unique_ptr<io::ReadCloser>> (*decoder)(io::Reader&);
  Result<std::unique_ptr<io::WriteCloser>> (*encoder)(io::Writer&);
};

// gzip and DEFLATE answer at their fastest level, as a large stored body
// must not reach the browser late.
constexpr int kAnswerLevel = 1;

constexpr std::array<Coding, 4> kCodings = {{
    {"br", "brotli", NewBrotliReader, NewBrotliWriter},
    {"gzip", "gzip", NewGzipReader, [](io::Writer& w) { return NewGzipWriter(w, kAnswerLevel); }},
    {"zstd", "zstd", NewZstdReader, NewZstdWriter},
    {"deflate", "flate", NewDeflateReader, [](io::Writer& w) { return NewDeflateWriter(w, kAnswerLevel); }},
}};

const Coding* find(std::string_view coding) {
  for (const Coding& c : kCodings)
    if (c.name == coding) return &c;
  return nullptr;
}

Error unknown(std::string_view coding) {
  return Error::New("unknown content-encoding: " + Quote(coding));
}

}  // namespace

bool Known(std::string_view coding) { return find(coding) != nullptr; }

std::string_view CoderName(std::string_view coding) {
  const Coding* c = find(coding);
  return c ? c->coder : coding;
}

Result<std::unique_ptr<io::ReadCloser>> NewDecoder(std::string_view coding, io::Reader& src) {
  const Coding* c = find(coding);
  if (!c) return unknown(coding);
  Result<std::unique_ptr<io::ReadCloser>> d = c->decoder(src);
  if (!d.ok()) return Wrap(d.error(), "new " + std::string(c->coder) + " reader");
  return d;
}

Result<std::unique_ptr<io::WriteCloser>> NewEncoder(std::string_view coding, io::Writer& dst) {
  const Coding* c = find(coding);
  if (!c) return unknown(coding);
  return c->encoder(dst);
}

}  // namespace kestrova::codec
