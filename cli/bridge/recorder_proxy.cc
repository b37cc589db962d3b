// Recorder: the proxy, request-body and completion threads of one stream.


#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/json/json.h"
#include "cli/bridge/recorder_stream.h"
#include "base/http/h2.h"
#include "cli/logging/log.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

// Reads from the request pipe and copies every byte taken into the header
// order pipe; the copy only observes, so its failures are dropped.
class ParserTee final : public io::Reader {
 public:
  ParserTee(io::Reader& src, io::Writer& side) : src_(src), side_(side) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = src_.Read(buf);
    if (n.ok() && *n > 0) (void)side_.Write(std::string_view(buf.data(), *n));
    return n;
  }

 private:
  io::Reader& src_;
  io::Writer& side_;
};

std::string requestDataJSON(const RecordedStream& s, const Error& err) {
  json::Writer w;
  w.BeginObject();
  if (err) w.Key("error").String(err.message());
  w.Key("exchange_id").String(s.exchange.ExchangeID);
  w.Key("request");
  if (s.exchange.Request) s.exchange.Request->Write(w); else w.Null();
  w.EndObject();
  return w.Take();
}

std::string responseDataJSON(const RecordedStream& s, const Error& err) {
  json::Writer w;
  w.BeginObject();
  if (err) w.Key("error").String(err.message());
  w.Key("exchange_id").String(s.exchange.ExchangeID);
  w.Key("response");
  if (s.exchange.Response) s.exchange.Response->Write(w); else w.Null();
  w.EndObject();
  return w.Take();
}

}  // namespace

void RecordedStream::Proxy(Recorder::Streams& streams) {
  Error response_err;
  bool responded = false;
  std::unique_ptr<http::H2Client> h2;
  auto hp = sync::NewPipe();
  std::shared_ptr<sync::PipeReader> hp_r = std::move(hp.r);
  std::shared_ptr<sync::PipeWriter> hp_w = std::move(hp.w);

  // Runs on every way out: no response means the browser's connection must
  // still end, and the upstream connection is released before done fires.
  auto finish = [&] {
    (void)hp_w->Close();
    if (!responded) (void)res_w->Close();
    if (h2) (void)h2->Close();
    (void)upstream->Close();
    Log("exchange.response_completed", responseDataJSON(*this, response_err));
    outcomes.Push(response_err ? Wrap(response_err, "proxy response") : Error());
    done.Fire();
  };

  // 1-2: parse the browser's request while the header-order reader watches
  // the same bytes.
  auto order = std::make_shared<HeaderOrder>();
  streams.Go([hp_r, order] { ReadHeaderOrder(hp_r, order); });
  ParserTee tee(*req_r, *hp_w);
  io::BufReader br(tee, 4096);
  Result<http::Request> parsed = http::ReadRequest(br);
  if (!parsed.ok()) {
    outcomes.Push(Wrap(parsed.error(), "read request"));
    finish();
    return;
  }
  // 3: the header order.
  std::optional<Error> herr = order->err.Pop();
  if (herr && *herr) {
    outcomes.Push(Wrap(*herr, "header: parse"));
    (void)parsed->body->Close();
    finish();
    return;
  }

  // 4: the request record, as the browser sent it.
  http::Request& in = *parsed;
  http::HeaderDel(in.header, "Host");  // carried by host, as servers keep it
  schema::Request rec;
  rec.Method = in.method;
  rec.URL = in.url.String();
  rec.Proto = in.proto;
  rec.ProtoMajor = in.proto_major;
  rec.ProtoMinor = in.proto_minor;
  rec.Header = in.header;
  rec.ContentLength = in.content_length;
  if (!in.transfer_encoding.empty()) rec.TransferEncoding = in.transfer_encoding;
  rec.Close = in.close;
  rec.Host = in.host;
  rec.RequestURI = in.request_uri;
  rec.HeaderOrder = order->names;
  exchange.Request = std::move(rec);

  // 5-6: the request body passes a copy to the request-body thread.
  auto enc = sync::NewPipe();
  std::shared_ptr<sync::PipeReader> enc_r = std::move(enc.r);
  auto body = std::make_unique<BodyTee>(*in.body, std::move(enc.w));
  streams.Go([this, self = shared_from_this(), enc_r] {
    Error err;
    Result<storage::NewBlobResult> blob = workspace.NewBlob();
    if (!blob.ok()) {
      err = Wrap(blob.error(), "new blob");
      (void)enc_r->Close();
    } else {
      exchange.Request->BlobID = blob->id;
      Result<int64_t> n = io::Copy(*blob->writer, *enc_r);
      if (!n.ok()) err = Wrap(n.error(), "copy");
      (void)enc_r->Close();
      if (Error e = blob->writer->Close()) err = Join(err, Wrap(e, "close blob"));
    }
    Log("exchange.request_completed", requestDataJSON(*this, err));
    outcomes.Push(err ? Wrap(err, "proxy request") : Error());
  });

  // 7: the outgoing request, in the browser's header order.
  http::Request out;
  out.method = in.method;
  out.url = in.url;
  out.url.scheme = "https";
  out.url.host = authority;
  out.host = in.host;
  out.header = in.header;
  http::HeaderDel(out.header, "Content-Length");
  http::HeaderDel(out.header, "Transfer-Encoding");
  out.content_length = in.content_length;
  for (const std::string& name : order->names) {
    const auto& vals = http::HeaderValues(out.header, name);
    if (vals.empty() || vals.front().empty()) continue;
    // HTTP/2 names are lower case on the wire; over HTTP/1.1 the browser's
    // own spelling goes out, since servers may fingerprint it.
    out.header_order.push_back(http2 ? http::ToLower(name) : name);
  }
  std::unique_ptr<io::ReadCloser> body_owner = std::move(body);
  out.body = std::move(body_owner);

  // 8: the round trip.
  std::unique_ptr<io::BufReader> upstream_br;
  Result<http::Response> resp = Error::New("no response");
  if (http2) {
    Result<std::unique_ptr<http::H2Client>> c = http::H2Client::New(*upstream);
    if (!c.ok()) {
      response_err = Wrap(c.error(), "http2: new client");
      (void)out.body->Close();
      finish();
      return;
    }
    h2 = std::move(*c);
    resp = h2->RoundTrip(out);
    if (!resp.ok()) {
      response_err = Wrap(resp.error(), "http2: roundtrip");
      finish();
      return;
    }
  } else {
    if (Error e = http::WriteRequest(*upstream, out)) {
      response_err = Wrap(e, "http1: write upstream");
      finish();
      return;
    }
    upstream_br = std::make_unique<io::BufReader>(*upstream, 4096);
    resp = http::ReadResponse(*upstream_br, out.method);
    if (!resp.ok()) {
      response_err = Wrap(resp.error(), "http1: read response");
      finish();
      return;
    }
  }
  logging::Debug("finished upstream roundtrip", {{"exchange", exchange.ExchangeID},
                                                 {"http2", http2},
                                                 {"response", resp->status_code}});

  // 10: the response record; the decoder sets the body's blob ID.
  schema::Response rr;
  rr.Proto = resp->proto;
  rr.StatusCode = resp->status_code;
  rr.Header = resp->header;
  rr.Trailer = schema::Header{};
  exchange.Response = std::move(rr);

  // 11-12: relay and decode at once, through the encoded copy. The relay may
  // run up to 1 MiB ahead of the decoder, so that the two work side by side
  // instead of taking turns.
  constexpr size_t kDecodeAhead = 1 << 20;
  auto copy = sync::NewPipe(kDecodeAhead);
  std::shared_ptr<sync::PipeReader> copy_r = std::move(copy.r);
  std::shared_ptr<sync::PipeWriter> copy_w = std::move(copy.w);
  std::string coding = http::HeaderGet(resp->header, "Content-Encoding");
  resp->body = std::make_unique<BodyTee>(std::move(resp->body), copy_w);
  responded = true;
  sync::Queue<Error> pair(2);
  sync::Task decoder([&] { pair.Push(DecodeBody(copy_r, coding)); });
  pair.Push(WriteResponse(*resp));
  decoder.join();
  Error a = *pair.Pop(), b = *pair.Pop();
  if (Error e = Join(a, b)) response_err = Wrap(e, "tee pair");
  finish();
}

void RecordedStream::Complete() {
  Error first = *outcomes.Pop();
  Error second = *outcomes.Pop();
  Error result;
  if (Error e = Join(first, second)) {
    result = Wrap(e, "proxy exchange");
  } else {
    Result<storage::NewBlobResult> blob = workspace.NewBlob();
    if (!blob.ok()) {
      result = Wrap(blob.error(), "tree/v1/exchanges: new blob");
    } else {
      if (Error e = exchange.Encode(*blob->writer)) {
        result = Wrap(e, "tree/v1/exchanges: encode json");
      } else if (Error e = workspace.SetLink("tree/v1/exchanges/" + exchange.ExchangeID + ".json",
                                             blob->id)) {
        result = Wrap(e, "tree/v1/exchanges: set link");
      }
      (void)blob->writer->Close();
    }
  }
  json::Writer w;
  w.BeginObject();
  if (result) w.Key("error").String(result.message());
  w.Key("exchange_id").String(exchange.ExchangeID);
  w.EndObject();
  Log("exchange.completed", w.Take());
}

}  // namespace kestrova::bridge
