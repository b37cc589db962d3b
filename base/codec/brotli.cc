// Brotli over libbrotli.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cctype>
#include <string>

#include "base/codec/codec.h"
#include "base/codec/input.h"
#include "base/codec/output.h"

namespace kestrova::codec {
namespace {

constexpr int kBrotliWindowBits = 22;

// "brotli: corrupt input: padding 1" from BROTLI_DECODER_ERROR_FORMAT_PADDING_1.
Error decodeError(BrotliDecoderErrorCode code) {
  if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
    return Error::New("brotli: out of memory");
  }
  std::string name = BrotliDecoderErrorString(code);
  for (std::string_view prefix : {"_ERROR_FORMAT_", "_ERROR_", "_"}) {
    if (name.starts_with(prefix)) {
      name.erase(0, prefix.size());
      break;
    }
  }
  for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool format = code <= BROTLI_DECODER_ERROR_FORMAT_EXUBERANT_NIBBLE &&
                      code >= BROTLI_DECODER_ERROR_FORMAT_BLOCK_SWITCH;
  return Error::New((format ? "brotli: corrupt input: " : "brotli: decoder error: ") + name);
}

class BrotliReader final : public io::ReadCloser {
 public:
  explicit BrotliReader(io::Reader& src)
      : in_(src, kBufferSize), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliReader() override { release(); }
  Error Start() const { return state_ ? Error() : Error::New("brotli: out of memory"); }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (err_) return err_;
    if (done_) return fail(afterEnd(), 0);
    size_t n = 0;
    for (;;) {
      size_t avail_in = in_.size();
      const uint8_t* next_in = in_.data();
      size_t avail_out = buf.size() - n;
      auto* next_out = reinterpret_cast<uint8_t*>(buf.data() + n);
      BrotliDecoderResult res =
          BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      in_.Consume(in_.size() - avail_in);
      n = buf.size() - avail_out;
      switch (res) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          release();
          done_ = true;
          if (n > 0) return n;
          return fail(afterEnd(), 0);
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          return n;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          if (n > 0) return n;  // hand over what we have before blocking
          if (Error err = in_.Fill()) return fail(Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err, 0);
          break;
        default:
          return fail(decodeError(BrotliDecoderGetErrorCode(state_)), n);
      }
    }
  }

  Error Close() override {
    release();
    if (!err_) err_ = Error::New("brotli: read after close");
    return {};
  }

 private:
  // The stream has ended; so must the source. Waiting for its end rather
  // than judging by what happens to be buffered gives the same answer
  // however the input is split.
  Error afterEnd() {
    Error err = in_.Need(1);
    return err ? err : Error::New("brotli: excessive input");  // ErrEOF at a clean end
  }

  Result<size_t> fail(Error err, size_t n) {
    err_ = std::move(err);
    release();
    if (n > 0) return n;
    return err_;
  }
  void release() {
    if (state_) BrotliDecoderDestroyInstance(state_);
    state_ = nullptr;
  }

  Input in_;
  BrotliDecoderState* state_;
  bool done_ = false;
  Error err_;
};

class BrotliWriter final : public LibEncoder<BrotliEncoderState, BrotliEncoderDestroyInstance> {
 public:
  explicit BrotliWriter(io::Writer& dst)
      : LibEncoder(dst, "brotli", BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {}

  Error Start() {
    if (Error err = started()) return err;
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    return {};
  }

 private:
  Error compress(std::string_view data) override {
    size_t avail_in = data.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    while (avail_in > 0) {
      if (Error err = step(BROTLI_OPERATION_PROCESS, &avail_in, &next_in)) return err;
    }
    return {};
  }
  Error finish() override {
    size_t avail_in = 0;
    const uint8_t* next_in = nullptr;
    while (!BrotliEncoderIsFinished(state_)) {
      if (Error err = step(BROTLI_OPERATION_FINISH, &avail_in, &next_in)) return err;
    }
    return {};
  }
  Error step(BrotliEncoderOperation op, size_t* avail_in, const uint8_t** next_in) {
    size_t avail_out = out_.avail();
    uint8_t* next_out = out_.next();
    if (!BrotliEncoderCompressStream(state_, op, avail_in, next_in, &avail_out, &next_out, nullptr)) {
      return Error::New("brotli: encoder failed");
    }
    return out_.Advance(out_.avail() - avail_out);
  }
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> NewBrotliReader(io::Reader& src) {
  return Started<io::ReadCloser, BrotliReader>(src);
}

Result<std::unique_ptr<io::WriteCloser>> NewBrotliWriter(io::Writer& dst) {
  return Started<io::WriteCloser, BrotliWriter>(dst);
}

}  // namespace kestrova::codec
