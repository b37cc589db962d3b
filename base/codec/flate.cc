// gzip and deflate over zlib.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/codec/codec.h"
#include "base/codec/input.h"
#include "base/codec/output.h"

namespace kestrova::codec {
namespace {

// zlib counts bytes in 32-bit unsigned ints.
constexpr size_t kMaxChunk = size_t{1} << 30;

// zlib's gzip header flags.
constexpr uint8_t kFlagHcrc = 1 << 1, kFlagExtra = 1 << 2, kFlagName = 1 << 3,
                  kFlagComment = 1 << 4, kFlagReserved = 0xe0;

Error headerError() { return Error::New("gzip: invalid header"); }

Error corrupt(const z_stream& z, int ret) {
  if (ret == Z_MEM_ERROR) return Error::New("flate: out of memory");
  if (ret == Z_NEED_DICT) return Error::New("flate: corrupt input: preset dictionary required");
  return Error::New(std::string("flate: corrupt input: ") + (z.msg ? z.msg : "data error"));
}

// The inflate state of one reader.
class Inflater {
 public:
  Inflater() { std::memset(&z_, 0, sizeof z_); }
  ~Inflater() {
    if (live_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a stream: negative window bits for raw DEFLATE, positive for zlib.
  Error Start(int window_bits) {
    if (live_) return inflateReset2(&z_, window_bits) == Z_OK ? Error() : corrupt(z_, Z_MEM_ERROR);
    if (inflateInit2(&z_, window_bits) != Z_OK) return corrupt(z_, Z_MEM_ERROR);
    live_ = true;
    return {};
  }
  void End() {
    if (live_) inflateEnd(&z_);
    live_ = false;
  }

  struct Step {
    size_t produced = 0;
    bool ended = false;    // the end of the compressed data was reached
    bool starved = false;  // no progress without more input
  };
  // Inflates buffered input into `out` (not empty).
  Result<Step> Run(Input& in, std::span<char> out) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(std::min(in.size(), kMaxChunk));
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(std::min(out.size(), kMaxChunk));
    const uInt avail_in = z_.avail_in, avail_out = z_.avail_out;
    int ret = inflate(&z_, Z_NO_FLUSH);
    Step s;
    in.Consume(avail_in - z_.avail_in);
    s.produced = avail_out - z_.avail_out;
    switch (ret) {
      case Z_STREAM_END:
        s.ended = true;
        return s;
      case Z_OK:
        s.starved = s.produced == 0 && avail_in == z_.avail_in;
        return s;
      case Z_BUF_ERROR:  // no progress was possible
        s.starved = true;
        return s;
      default:
        return corrupt(z_, ret);
    }
  }

 private:
  z_stream z_;
  bool live_ = false;
};

// Reads a gzip member header. ErrEOF when the source ends before its first
// byte, ErrUnexpectedEOF when it ends inside it.
Error readGzipHeader(Input& in) {
  uLong crc = crc32(0, nullptr, 0);
  auto next = [&]() -> Result<uint8_t> {
    Result<uint8_t> b = in.Byte();
    if (b.ok()) {
      uint8_t v = *b;
      crc = crc32(crc, &v, 1);
    }
    return b;
  };
  auto nextNoEOF = [&]() -> Result<uint8_t> {
    Result<uint8_t> b = next();
    if (!b.ok() && Is(b.error(), ErrEOF())) return ErrUnexpectedEOF();
    return b;
  };
  uint8_t fixed[10];
  for (int i = 0; i < 10; i++) {
    Result<uint8_t> b = i == 0 ? next() : nextNoEOF();
    if (!b.ok()) return b.error();
    fixed[i] = *b;
  }
  if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (fixed[3] & kFlagReserved)) {
    return headerError();
  }
  const uint8_t flags = fixed[3];
  if (flags & kFlagExtra) {
    Result<uint8_t> lo = nextNoEOF();
    if (!lo.ok()) return lo.error();
    Result<uint8_t> hi = nextNoEOF();
    if (!hi.ok()) return hi.error();
    for (int n = *lo | (*hi << 8); n > 0; n--) {
      if (Result<uint8_t> b = nextNoEOF(); !b.ok()) return b.error();
    }
  }
  // The name and comment are zero-terminated; we skip them without keeping
  // them, so their length costs no memory.
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    for (;;) {
      Result<uint8_t> b = nextNoEOF();
      if (!b.ok()) return b.error();
      if (*b == 0) break;
    }
  }
  if (flags & kFlagHcrc) {
    const uLong want = crc & 0xffff;
    Result<uint8_t> lo = nextNoEOF();
    if (!lo.ok()) return lo.error();
    Result<uint8_t> hi = nextNoEOF();
    if (!hi.ok()) return hi.error();
    if (static_cast<uLong>(*lo | (*hi << 8)) != want) return headerError();
  }
  return {};
}

class GzipReader final : public io::ReadCloser {
 public:
  explicit GzipReader(io::Reader& src) : in_(src, kBufferSize) {}

  Error Start() {
    if (Error err = readGzipHeader(in_)) return err;
    return inf_.Start(-MAX_WBITS);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (err_) return err_;
    size_t n = 0;
    for (;;) {
      Error err;
      if (state_ == kBody) {
        Result<Inflater::Step> s = inf_.Run(in_, buf.subspan(n));
        if (!s.ok()) {
          err = s.error();
        } else {
          crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data() + n), s->produced);
          size_ += s->produced;
          n += s->produced;
          if (s->ended) {
            state_ = kTrailer;
          } else if (n == buf.size()) {
            return n;
          } else if (s->starved) {
            if (n > 0) return n;  // hand over what we have before blocking
            err = in_.Fill();
            if (Is(err, ErrEOF())) err = ErrUnexpectedEOF();
          }
        }
      } else if (n > 0) {
        // The trailer and the next member's header may need more input: don't
        // hold decoded bytes back while waiting for it.
        return n;
      } else if (state_ == kTrailer) {
        err = readTrailer();
        state_ = kHeader;
      } else {  // kHeader: another member, or the end
        err = readGzipHeader(in_);
        if (!err) {
          crc_ = crc32(0, nullptr, 0);
          size_ = 0;
          err = inf_.Start(-MAX_WBITS);
          state_ = kBody;
        }
      }
      if (err) {
        if (Is(err, ErrEOF())) inf_.End();
        err_ = err;
        if (n > 0) return n;
        return err_;
      }
    }
  }

  Error Close() override {
    inf_.End();
    if (!err_) err_ = Error::New("gzip: read after close");
    return {};
  }

 private:
  Error readTrailer() {
    if (Error err = in_.Need(8)) return Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
    const uint8_t* p = in_.data();
    auto le32 = [](const uint8_t* b) {
      return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    };
    const bool good = le32(p) == static_cast<uint32_t>(crc_) && le32(p + 4) == static_cast<uint32_t>(size_);
    in_.Consume(8);
    if (!good) return Error::New("gzip: invalid checksum");
    return {};
  }

  enum State { kBody, kTrailer, kHeader };
  Input in_;
  Inflater inf_;
  State state_ = kBody;
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t size_ = 0;  // modulo 2^32 is what the trailer holds
  Error err_;
};

class DeflateReader final : public io::ReadCloser {
 public:
  explicit DeflateReader(io::Reader& src) : in_(src, kBufferSize) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (err_) return err_;
    if (!started_) {
      if (Error err = start()) return fail(err);
    }
    size_t n = 0;
    for (;;) {
      Result<Inflater::Step> s = inf_.Run(in_, buf.subspan(n));
      if (!s.ok()) return fail(s.error(), n);
      n += s->produced;
      if (s->ended) {
        // What follows the compressed data is left unread, as zlib and
        // browsers do.
        inf_.End();
        return fail(ErrEOF(), n);
      }
      if (n == buf.size()) return n;
      if (s->starved) {
        if (n > 0) return n;
        if (Error err = in_.Fill()) return fail(Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err);
      }
    }
  }

  Error Close() override {
    inf_.End();
    if (!err_) err_ = Error::New("flate: read after close");
    return {};
  }

 private:
  Error start() {
    started_ = true;
    Error err = in_.Need(2);
    if (err && !Is(err, ErrEOF()) && !Is(err, ErrUnexpectedEOF())) return err;
    // A zlib stream opens with CMF and FLG: compression method 8 with a
    // window of at most 32 KiB, and check bits making CMF*256+FLG a multiple
    // of 31. Raw DEFLATE from a real encoder cannot begin that way: the
    // method nibble 8 would be a non-final stored block with non-zero padding.
    bool zlib = false;
    if (in_.size() >= 2) {
      const uint8_t cmf = in_.data()[0], flg = in_.data()[1];
      zlib = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
    }
    return inf_.Start(zlib ? MAX_WBITS : -MAX_WBITS);
  }

  Result<size_t> fail(Error err, size_t n = 0) {
    err_ = std::move(err);
    if (n > 0) return n;
    return err_;
  }

  Input in_;
  Inflater inf_;
  bool started_ = false;
  Error err_;
};

// Ends a deflate stream (one never started too: zlib checks) and frees it.
void endDeflate(z_stream* z) {
  deflateEnd(z);
  delete z;
}

class FlateWriter final : public LibEncoder<z_stream, endDeflate> {
 public:
  FlateWriter(io::Writer& dst, const char* name, int level, int window_bits)
      : LibEncoder(dst, name, new z_stream{}), level_(level), window_bits_(window_bits) {}

  Error Start() {
    int level = level_, strategy = Z_DEFAULT_STRATEGY;
    if (level == -2) {
      level = Z_DEFAULT_COMPRESSION;
      strategy = Z_HUFFMAN_ONLY;
    }
    if (deflateInit2(state_, level, Z_DEFLATED, window_bits_, 8, strategy) != Z_OK) {
      return Error::New(name_ + ": out of memory");
    }
    return {};
  }

 private:
  Error compress(std::string_view data) override {
    while (!data.empty()) {
      const size_t chunk = std::min(data.size(), kMaxChunk);
      state_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      state_->avail_in = static_cast<uInt>(chunk);
      int ret;
      while (state_->avail_in > 0) {
        if (Error err = step(Z_NO_FLUSH, ret)) return err;
      }
      data.remove_prefix(chunk);
    }
    return {};
  }
  Error finish() override {
    for (int ret = Z_OK; ret != Z_STREAM_END;) {
      if (Error err = step(Z_FINISH, ret)) return err;
    }
    return {};
  }
  // One deflate call into the free part of the output buffer.
  Error step(int flush, int& ret) {
    state_->next_out = out_.next();
    state_->avail_out = static_cast<uInt>(std::min(out_.avail(), kMaxChunk));
    const uInt room = state_->avail_out;
    ret = deflate(state_, flush);
    if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) return Error::New(name_ + ": deflate failed");
    return out_.Advance(room - state_->avail_out);
  }

  const int level_, window_bits_;
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> NewGzipReader(io::Reader& src) {
  return Started<io::ReadCloser, GzipReader>(src);
}

Result<std::unique_ptr<io::ReadCloser>> NewDeflateReader(io::Reader& src) {
  return std::unique_ptr<io::ReadCloser>(std::make_unique<DeflateReader>(src));
}

Result<std::unique_ptr<io::WriteCloser>> NewGzipWriter(io::Writer& dst, int level) {
  if (level < -2 || level > 9) {
    return Error::New("gzip: invalid compression level: " + std::to_string(level));
  }
  // 16 + window bits: zlib writes the gzip header and trailer.
  return Started<io::WriteCloser, FlateWriter>(dst, "gzip", level, 16 + MAX_WBITS);
}

Result<std::unique_ptr<io::WriteCloser>> NewDeflateWriter(io::Writer& dst, int level) {
  if (level < -2 || level > 9) {
    return Error::New("flate: invalid compression level " + std::to_string(level) +
                      ": want value in range [-2, 9]");
  }
  return Started<io::WriteCloser, FlateWriter>(dst, "flate", level, -MAX_WBITS);
}

}  // namespace kestrova::codec
