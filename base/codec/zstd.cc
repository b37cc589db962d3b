// Zstandard over libzstd.

#include <zstd.h>

#include <string>

#include "base/codec/codec.h"
#include "base/codec/input.h"
#include "base/codec/output.h"

namespace kestrova::codec {
namespace {

// The "zstd" content coding limits windows to 8 MiB, and browsers refuse
// larger ones; without the limit a frame could make us hold up to 128 MiB.
constexpr int kWindowLogMax = 23;

Error zstdError(size_t code) { return Error::New(std::string("zstd: ") + ZSTD_getErrorName(code)); }

class ZstdReader final : public io::ReadCloser {
 public:
  explicit ZstdReader(io::Reader& src) : in_(src, kBufferSize), dctx_(ZSTD_createDCtx()) {}
  ~ZstdReader() override { release(); }

  Error Start() {
    if (!dctx_) return Error::New("zstd: out of memory");
    size_t ret = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kWindowLogMax);
    if (ZSTD_isError(ret)) return zstdError(ret);
    return {};
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (err_) return err_;
    size_t n = 0;
    for (;;) {
      if (in_.size() == 0 && between_frames_) {
        // Between frames the source may end cleanly; don't block on it while
        // holding decoded bytes.
        if (n > 0) return n;
        if (Error err = in_.Fill()) return fail(err, 0);
        continue;
      }
      ZSTD_inBuffer in{in_.data(), in_.size(), 0};
      ZSTD_outBuffer out{buf.data() + n, buf.size() - n, 0};
      size_t ret = ZSTD_decompressStream(dctx_, &out, &in);
      in_.Consume(in.pos);
      n += out.pos;
      if (ZSTD_isError(ret)) return fail(zstdError(ret), n);
      between_frames_ = ret == 0;
      if (n == buf.size()) return n;
      if (in.pos == 0 && out.pos == 0) {
        // Starved inside a frame.
        if (n > 0) return n;
        if (Error err = in_.Fill()) return fail(Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err, 0);
      }
    }
  }

  Error Close() override {
    release();
    if (!err_) err_ = Error::New("zstd: read after close");
    return {};
  }

 private:
  Result<size_t> fail(Error err, size_t n) {
    err_ = std::move(err);
    release();
    if (n > 0) return n;
    return err_;
  }
  void release() {
    ZSTD_freeDCtx(dctx_);  // accepts null
    dctx_ = nullptr;
  }

  Input in_;
  ZSTD_DCtx* dctx_;
  bool between_frames_ = true;
  Error err_;
};

class ZstdWriter final : public LibEncoder<ZSTD_CCtx, ZSTD_freeCCtx> {
 public:
  explicit ZstdWriter(io::Writer& dst) : LibEncoder(dst, "zstd", ZSTD_createCCtx()) {}

  Error Start() {
    if (Error err = started()) return err;
    for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT},
                                std::pair{ZSTD_c_checksumFlag, 1}}) {
      size_t ret = ZSTD_CCtx_setParameter(state_, param, value);
      if (ZSTD_isError(ret)) return zstdError(ret);
    }
    return {};
  }

 private:
  Error compress(std::string_view data) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) {
      if (Error err = step(&in, ZSTD_e_continue).error()) return err;
    }
    return {};
  }
  Error finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      Result<size_t> left = step(&in, ZSTD_e_end);
      if (!left.ok()) return left.error();
      if (*left == 0) return {};
    }
  }
  // One compression call; returns what zstd reports still to flush.
  Result<size_t> step(ZSTD_inBuffer* in, ZSTD_EndDirective end) {
    ZSTD_outBuffer out{out_.next(), out_.avail(), 0};
    size_t ret = ZSTD_compressStream2(state_, &out, in, end);
    if (ZSTD_isError(ret)) return zstdError(ret);
    if (Error err = out_.Advance(out.pos)) return err;
    return ret;
  }
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> NewZstdReader(io::Reader& src) {
  return Started<io::ReadCloser, ZstdReader>(src);
}

Result<std::unique_ptr<io::WriteCloser>> NewZstdWriter(io::Writer& dst) {
  return Started<io::WriteCloser, ZstdWriter>(dst);
}

}  // namespace kestrova::codec
