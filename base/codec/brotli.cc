// Brotli over libbrotli.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cctype>
#include <string>

#include "base/codec/codec.h"
#include "base/codec/input.h"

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
  bool ok() const { return state_ != nullptr; }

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

class BrotliWriter final : public io::WriteCloser {
 public:
  explicit BrotliWriter(io::Writer& dst)
      : dst_(dst), out_(kBufferSize), state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_) {
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, kBrotliQuality);
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    }
  }
  ~BrotliWriter() override { release(); }
  bool ok() const { return state_ != nullptr; }

  Error Write(std::string_view data) override {
    if (err_) return err_;
    if (!state_) return err_ = Error::New("brotli: write after close");
    size_t avail_in = data.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    while (avail_in > 0) {
      if (Error err = step(BROTLI_OPERATION_PROCESS, &avail_in, &next_in)) return err;
    }
    return {};
  }

  Error Close() override {
    if (!state_) return err_;
    if (!err_) {
      size_t avail_in = 0;
      const uint8_t* next_in = nullptr;
      while (!err_ && !BrotliEncoderIsFinished(state_)) {
        err_ = step(BROTLI_OPERATION_FINISH, &avail_in, &next_in);
      }
      if (!err_) err_ = flushOut();
    }
    release();
    return err_;
  }

 private:
  Error step(BrotliEncoderOperation op, size_t* avail_in, const uint8_t** next_in) {
    size_t avail_out = out_.size() - used_;
    auto* next_out = reinterpret_cast<uint8_t*>(out_.data() + used_);
    if (!BrotliEncoderCompressStream(state_, op, avail_in, next_in, &avail_out, &next_out, nullptr)) {
      return err_ = Error::New("brotli: encoder failed");
    }
    used_ = out_.size() - avail_out;
    if (used_ == out_.size()) return err_ = flushOut();
    return {};
  }
  Error flushOut() {
    Error err = used_ > 0 ? dst_.Write(std::string_view(out_.data(), used_)) : Error();
    used_ = 0;
    return err;
  }
  void release() {
    if (state_) BrotliEncoderDestroyInstance(state_);
    state_ = nullptr;
  }

  io::Writer& dst_;
  std::vector<char> out_;
  size_t used_ = 0;
  BrotliEncoderState* state_;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> NewBrotliReader(io::Reader& src) {
  auto r = std::make_unique<BrotliReader>(src);
  if (!r->ok()) return Error::New("brotli: out of memory");
  return std::unique_ptr<io::ReadCloser>(std::move(r));
}

Result<std::unique_ptr<io::WriteCloser>> NewBrotliWriter(io::Writer& dst) {
  auto w = std::make_unique<BrotliWriter>(dst);
  if (!w->ok()) return Error::New("brotli: out of memory");
  return std::unique_ptr<io::WriteCloser>(std::move(w));
}

}  // namespace kestrova::codec
