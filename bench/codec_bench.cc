// Throughput and memory of the content codings on a 256 MiB body.
//
// The body is streamed from a generator that cycles a 16 MiB block of
// markup-like text (larger than any coding's window, so no coding sees the
// repeat), and encoded output goes to a counting sink: nothing holds the
// body whole. "rss_growth_MiB" is how far the process's peak resident size
// rose during the timed runs; flat memory means it stays near zero.

#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/codec/codec.h"
#include "base/io/io.h"

namespace kestrova::codec {
namespace {

constexpr int64_t kBodySize = int64_t{256} << 20;

const std::string& textBlock() {
  static const std::string block = [] {
    static const std::string_view words[] = {
        "<div class=\"item\">", "</div>\n", "<span>", "</span>", "<a href=\"/p/", "\">", "</a>",
        "the", "of", "and", "price", "product", "search", "results", "{\"id\":", "\"name\":",
        "\"url\":", "true", "false", "null", "2026-12-15", "function", "return", "var", "=", ";"};
    std::string s;
    const size_t size = size_t{16} << 20;
    s.reserve(size + 64);
    uint32_t seed = 12345;
    while (s.size() < size) {
      seed = seed * 1664525 + 1013904223;
      s += words[(seed >> 16) % std::size(words)];
      if ((seed >> 8) % 5 == 0) s += std::to_string(seed % 100000);  // some entropy
      s += ' ';
    }
    s.resize(size);
    return s;
  }();
  return block;
}

// `size` bytes of the text block, cycled.
class BodyReader final : public io::Reader {
 public:
  explicit BodyReader(int64_t size) : left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return ErrEOF();
    const std::string& b = textBlock();
    size_t n = std::min({buf.size(), b.size() - pos_, static_cast<size_t>(left_)});
    std::memcpy(buf.data(), b.data() + pos_, n);
    pos_ = (pos_ + n) % b.size();
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  size_t pos_ = 0;
};

// Reads a string it does not own.
class ViewReader final : public io::Reader {
 public:
  explicit ViewReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return ErrEOF();
    size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

class CountingWriter final : public io::Writer {
 public:
  Error Write(std::string_view d) override {
    n += static_cast<int64_t>(d.size());
    return {};
  }
  int64_t n = 0;
};

double peakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

using EncoderFn = Result<std::unique_ptr<io::WriteCloser>> (*)(io::Writer&);
using DecoderFn = Result<std::unique_ptr<io::ReadCloser>> (*)(io::Reader&);

// What replay uses.
Result<std::unique_ptr<io::WriteCloser>> gzip1(io::Writer& w) { return NewGzipWriter(w, 1); }
Result<std::unique_ptr<io::WriteCloser>> deflate1(io::Writer& w) { return NewDeflateWriter(w, 1); }

struct Coding {
  const char* name;
  EncoderFn encoder;
  DecoderFn decoder;
};
const Coding kCodings[] = {{"gzip", gzip1, NewGzipReader},
                           {"deflate", deflate1, NewDeflateReader},
                           {"br", NewBrotliWriter, NewBrotliReader},
                           {"zstd", NewZstdWriter, NewZstdReader}};

void BM_Encode(benchmark::State& state) {
  const Coding& c = kCodings[state.range(0)];
  state.SetLabel(c.name);
  textBlock();
  const double rss0 = peakRssMiB();
  int64_t out = 0;
  for (auto _ : state) {
    BodyReader body(kBodySize);
    CountingWriter sink;
    auto enc = c.encoder(sink);
    if (!enc.ok()) return state.SkipWithError(enc.error().message().c_str());
    Result<int64_t> n = io::Copy(**enc, body);
    Error err = n.ok() ? (*enc)->Close() : n.error();
    if (err) return state.SkipWithError(err.message().c_str());
    out = sink.n;
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(kBodySize);
  state.counters["rss_growth_MiB"] = peakRssMiB() - rss0;
}
BENCHMARK(BM_Encode)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode(benchmark::State& state) {
  const Coding& c = kCodings[state.range(0)];
  state.SetLabel(c.name);
  io::StringWriter wire;
  {
    BodyReader body(kBodySize);
    auto enc = c.encoder(wire);
    if (!enc.ok() || !io::Copy(**enc, body).ok() || (*enc)->Close()) {
      return state.SkipWithError("encoding the body failed");
    }
  }
  const double rss0 = peakRssMiB();
  for (auto _ : state) {
    ViewReader src(wire.str());
    auto dec = c.decoder(src);
    if (!dec.ok()) return state.SkipWithError(dec.error().message().c_str());
    CountingWriter sink;
    Result<int64_t> n = io::Copy(sink, **dec);
    if (!n.ok()) return state.SkipWithError(n.error().message().c_str());
    if (*n != kBodySize) return state.SkipWithError("decoded size differs");
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
  state.counters["rss_growth_MiB"] = peakRssMiB() - rss0;
}
BENCHMARK(BM_Decode)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Brotli speed and size by quality on a 16 MiB slice, which is why the
// writer uses quality 6 rather than the library's default of 11.
void BM_BrotliQuality(benchmark::State& state) {
  const std::string& in = textBlock();
  const int quality = static_cast<int>(state.range(0));
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t size = 0;
  for (auto _ : state) {
    size = out.size();
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
      return state.SkipWithError("brotli failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
}
BENCHMARK(BM_BrotliQuality)->Arg(4)->Arg(5)->Arg(6)->Arg(9)->Arg(11)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::codec

BENCHMARK_MAIN();
