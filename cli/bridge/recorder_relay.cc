// Recorder: relaying the upstream response to the browser and storing its
// decoded body.

#include "base/codec/codec.h"
#include "base/http/http1.h"
#include "cli/bridge/recorder_stream.h"
#include "cli/bridge/rwc.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

// The response writer: the upstream response as an HTTP/1.x message, its
// content-encoding intact. A browser that went away (closed pipe) is not a
// failure.
Error RecordedStream::WriteResponse(http::Response& resp) {
  Error err;
  if (Error e = http::WriteResponse(*res_w, resp); e && !Contains(e, "read/write on closed pipe"))
    err = Wrap(e, "write conn side");
  (void)resp.body->Close();  // ends the encoded copy
  if (Error e = res_w->Close()) err = Join(err, Wrap(e, "close conn side"));
  return err ? Wrap(err, "response writer") : Error();
}

// The body decoder: removes the content-encoding from the encoded copy and
// stores the result as the response body blob.
Error RecordedStream::DecodeBody(std::shared_ptr<sync::PipeReader> encoded,
                                 const std::string& coding) {
  std::unique_ptr<io::ReadCloser> decoder;
  Error start;
  if (coding.empty()) {
  } else if (coding == "br") {
    Result<std::unique_ptr<io::ReadCloser>> d = codec::NewBrotliReader(*encoded);
    if (d.ok()) decoder = std::move(*d); else start = d.error();
  } else if (coding == "gzip") {
    Result<std::unique_ptr<io::ReadCloser>> d = codec::NewGzipReader(*encoded);
    // HEAD, 204 and 304 answers may say gzip yet carry no bytes at all:
    // that is an empty body, not a broken one. The copy below then reads
    // the already finished encoded copy and stores nothing.
    if (d.ok()) decoder = std::move(*d);
    else if (!Is(d.error(), ErrEOF())) start = Wrap(d.error(), "new gzip reader");
  } else if (coding == "zstd") {
    Result<std::unique_ptr<io::ReadCloser>> d = codec::NewZstdReader(*encoded);
    if (d.ok()) decoder = std::move(*d); else start = Wrap(d.error(), "new zstd reader");
  } else if (coding == "deflate") {
    Result<std::unique_ptr<io::ReadCloser>> d = codec::NewDeflateReader(*encoded);
    if (d.ok()) decoder = std::move(*d); else start = d.error();
  } else {
    start = Error::New("unknown content-encoding: " + Quote(coding));
  }
  if (start) {
    // Nobody will read the copy: release the writer at once.
    (void)encoded->Close();
    return Wrap(start, "body decoder");
  }

  Result<storage::NewBlobResult> blob = workspace.NewBlob();
  if (!blob.ok()) {
    (void)encoded->Close();
    if (decoder) (void)decoder->Close();
    return Wrap(Wrap(blob.error(), "new blob"), "body decoder");
  }
  exchange.Response->Body.BlobID = blob->id;

  Error err;
  io::Reader& src = decoder ? static_cast<io::Reader&>(*decoder) : *encoded;
  if (Result<int64_t> n = io::Copy(*blob->writer, src); !n.ok()) {
    // A body cut short upstream keeps what decoded.
    if (!Contains(n.error(), "unexpected EOF")) err = Wrap(n.error(), "copy");
  }
  if (Error e = blob->writer->Close()) err = Join(err, Wrap(e, "close blob"));
  Error cerr;
  if (decoder) {
    io::ReadCloser* d = decoder.get();
    closer both({[d] { return d->Close(); }, [encoded] { return encoded->Close(); }});
    cerr = both.Close();
  } else {
    cerr = encoded->Close();
  }
  if (cerr) err = Join(err, Wrap(Wrap(cerr, "decoder"), "decoded"));
  return err ? Wrap(err, "body decoder") : Error();
}

}  // namespace kestrova::bridge
