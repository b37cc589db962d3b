// Recorder: relaying the upstream response to the browser and storing its
// decoded body.

#include "base/codec/codec.h"
#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/sync/sync.h"
#include "cli/bridge/recorder_stream.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

// Where the encoded copy of the response body goes: straight into the body
// blob when the body has no content-encoding, else through a pipe to a
// decoder beside the relay, which stores the decoded body. The pipe lets
// the relay run up to 1 MiB ahead of the decoder, so that the two work side
// by side instead of taking turns. Once the store gives up (a body it
// cannot decode or store), writes to it fail and the relay stops.
class bodyStore final : public io::Writer {
 public:
  bodyStore(RecordedStream& s, std::string coding) : s_(s), coding_(std::move(coding)) {
    if (coding_.empty()) {
      blob_ = openBlob();
      return;
    }
    constexpr size_t kDecodeAhead = 1 << 20;
    sync::PipeEnds p = sync::NewPipe(kDecodeAhead);
    pipe_ = std::move(p.w);
    auto r = std::shared_ptr<sync::PipeReader>(std::move(p.r));
    if (Error e = decoder_.Start([this, r] { err_ = decode(*r); })) {
      // No decoder: the relay's first write fails, and the stream with it.
      err_ = Wrap(e, "start decoder");
      (void)r->Close();
    }
  }
  ~bodyStore() override {
    if (pipe_) (void)pipe_->Close();  // the decoder ends before the rest goes
  }

  Error Write(std::string_view data) override {
    if (pipe_) return pipe_->Write(data);
    if (!blob_ || err_) return ErrClosedPipe();
    if (Error e = blob_->Write(data)) {
      err_ = Wrap(e, "copy");
      return ErrClosedPipe();
    }
    return {};
  }

  // Ends the copy and waits for the decoder; the store's outcome. Once.
  Error Finish() {
    if (pipe_) {
      (void)pipe_->Close();
      decoder_.join();
    } else if (blob_) {
      if (Error e = blob_->Close()) err_ = Join(err_, Wrap(e, "close blob"));
      blob_.reset();
    }
    return err_;
  }

 private:
  // The body blob, its ID set in the response record at once.
  std::unique_ptr<io::WriteCloser> openBlob() {
    Result<storage::NewBlobResult> blob = s_.workspace().NewBlob();
    if (!blob.ok()) {
      err_ = Wrap(blob.error(), "new blob");
      return nullptr;
    }
    s_.exchange().Response->Body.BlobID = blob->id;
    return std::move(blob->writer);
  }

  // The decoder task. When it cannot decode, it closes the read side of the
  // copy at once, so that the relay is not held up.
  Error decode(sync::PipeReader& encoded) {
    std::unique_ptr<io::ReadCloser> decoder;
    Result<std::unique_ptr<io::ReadCloser>> d = codec::NewDecoder(coding_, encoded);
    if (d.ok()) {
      decoder = std::move(*d);
    } else if (!Is(d.error(), ErrEOF())) {
      (void)encoded.Close();
      return d.error();
    }
    // Otherwise a gzip body without a byte (HEAD, 204 and 304 answers may
    // say gzip): an empty body, not a broken one.
    std::unique_ptr<io::WriteCloser> blob = openBlob();
    if (!blob) {
      (void)encoded.Close();
      return err_;
    }
    Error err;
    io::Reader& src = decoder ? static_cast<io::Reader&>(*decoder) : encoded;
    if (Result<int64_t> n = io::Copy(*blob, src); !n.ok()) {
      // A body cut short upstream keeps what decoded.
      if (!Is(n.error(), ErrUnexpectedEOF())) err = Wrap(n.error(), "copy");
    }
    if (Error e = blob->Close()) err = Join(err, Wrap(e, "close blob"));
    Error closed = Join(decoder ? decoder->Close() : Error(), encoded.Close());
    if (closed) err = Join(err, Wrap(Wrap(closed, "decoder"), "decoded"));
    return err;
  }

  RecordedStream& s_;
  const std::string coding_;
  std::unique_ptr<io::WriteCloser> blob_;  // no coding: the blob itself
  std::unique_ptr<sync::PipeWriter> pipe_;  // a coding: the way to the decoder
  Error err_;                                // set by Write or the decoder, read after Finish
  sync::Task decoder_;                      // last: joined before the rest goes
};

// The upstream body as the relay reads it: every byte read also goes to the
// store. Reading stops with ErrClosedPipe once the store gives up.
class bodyTee final : public io::ReadCloser {
 public:
  bodyTee(std::unique_ptr<io::ReadCloser> src, io::Writer& copy) : src_(std::move(src)), copy_(copy) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = src_->Read(buf);
    if (!n.ok() || *n == 0) return n;
    if (copy_.Write(std::string_view(buf.data(), *n))) {
      store_gone_ = true;
      return ErrClosedPipe();
    }
    return n;
  }
  Error Close() override { return src_->Close(); }
  bool store_gone() const { return store_gone_; }

 private:
  std::unique_ptr<io::ReadCloser> src_;
  io::Writer& copy_;
  bool store_gone_ = false;
};

}  // namespace

// Writes the response to the browser as an HTTP/1.x message, its
// content-encoding intact, while the store keeps the decoded body; then ends
// the browser's connection. A body of unknown length goes chunked, so that
// one cut off upstream reaches the browser cut off (without its last
// chunk), not as a whole one ended by the connection's end. Returns the
// response side's failure: the upstream's, or the store's; a browser that
// went away, a store that gave up (it says why) and an abort are none of
// the writer's. A response that the browser left before its end is
// recorded as cut off.
Error RecordedStream::relay(http::Response& resp, io::ReadWriteCloser& browser) {
  bodyStore store(*this, http::HeaderGet(resp.header, "Content-Encoding"));
  auto tee = std::make_unique<bodyTee>(std::move(resp.body), store);
  bodyTee& body = *tee;
  resp.body = std::move(tee);
  BrowserSide out(browser);
  Error write_err = http::WriteResponse(out, resp, {.chunk_unknown_length = true});
  if (write_err && (out.err() || aborted_)) exchange_.Response->Truncated = true;
  if (out.err() || body.store_gone() || aborted_) write_err = {};
  browser_err_ = out.err();
  (void)resp.body->Close();
  (void)browser.Close();  // the browser's answer is complete; storing may go on a moment
  Error store_err = store.Finish();
  Error err = Join(write_err ? Wrap(Wrap(write_err, "write conn side"), "response writer") : Error(),
                   store_err ? Wrap(store_err, "body decoder") : Error());
  return err ? Wrap(err, "tee pair") : Error();
}

}  // namespace kestrova::bridge
