#pragma once
// One recorded stream: the state its threads share.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/http/http1.h"
#include "base/sync/sync.h"
#include "cli/bridge/recorder.h"
#include "cli/bridge/recorder_internal.h"
#include "cli/schema/exchange.h"

namespace kestrova::storage {
class Workspace;
}

namespace kestrova::bridge {

// Header names in the order the browser wrote them, and the reader's outcome.
struct HeaderOrder {
  std::vector<std::string> names;  // written by the reader before it posts
  sync::Queue<Error> err{1};
};

// Threads: the proxy thread (Proxy), the completion thread (Complete), the
// header-order reader, the request-body thread and the two response
// threads. The Exchange is filled in a fixed order (request record by the
// proxy before the request-body thread starts, which then sets its blob
// ID; response record by the proxy before the response threads start, the
// decoder setting its blob ID); Complete reads it only after both outcomes
// have arrived, which orders those writes before its reads.
struct RecordedStream : std::enable_shared_from_this<RecordedStream> {
  RecordedStream(std::shared_ptr<Recorder::Journal> j, storage::Workspace& w)
      : journal(std::move(j)), workspace(w) {}

  void Proxy(Recorder::Streams& streams);
  void Complete();
  void Log(std::string_view typ, std::string data);
  static void ReadHeaderOrder(std::shared_ptr<sync::PipeReader> pipe,
                              std::shared_ptr<HeaderOrder> order);
  // The two response threads of one stream (run concurrently).
  Error WriteResponse(http::Response& resp);
  Error DecodeBody(std::shared_ptr<sync::PipeReader> encoded, const std::string& content_encoding);

  const std::shared_ptr<Recorder::Journal> journal;
  storage::Workspace& workspace;
  schema::Exchange exchange;
  std::string manifest_token;
  std::string authority;  // the manifest URL's host, with its port if given
  bool http2 = false;
  std::unique_ptr<io::ReadWriteCloser> upstream;  // TCP or TLS; Close is thread-safe

  // conn of req: browser request bytes (control writes, proxy reads).
  std::shared_ptr<sync::PipeReader> req_r;
  std::shared_ptr<sync::PipeWriter> req_w;
  // conn of res: response bytes (proxy writes, control reads).
  std::shared_ptr<sync::PipeReader> res_r;
  std::shared_ptr<sync::PipeWriter> res_w;

  sync::Queue<Error> outcomes{2};  // request side and response side
  sync::Signal done;               // fired when the proxy thread has ended
};

// A body that copies what is read into the write side of a pipe (the
// request-body copy or the encoded response copy); closing it closes the
// source body, then that write side. A copy that cannot be written (its
// reader gave up) fails the read, so the relay stops instead of waiting for
// a reader that will never come. The source is borrowed, or owned when
// handed over.
class BodyTee final : public io::ReadCloser {
 public:
  BodyTee(io::ReadCloser& src, std::shared_ptr<sync::PipeWriter> copy)
      : src_(src), copy_(std::move(copy)) {}
  BodyTee(std::unique_ptr<io::ReadCloser> owned, std::shared_ptr<sync::PipeWriter> copy)
      : owned_(std::move(owned)), src_(*owned_), copy_(std::move(copy)) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = src_.Read(buf);
    if (!n.ok() || *n == 0) return n;
    if (Error e = copy_->Write(std::string_view(buf.data(), *n))) return e;
    return n;
  }
  Error Close() override { return Join(src_.Close(), copy_->Close()); }

 private:
  std::unique_ptr<io::ReadCloser> owned_;  // before src_: src_ may refer to it
  io::ReadCloser& src_;
  std::shared_ptr<sync::PipeWriter> copy_;
};

}  // namespace kestrova::bridge
