// Recorder: proxying one browser request upstream, on the thread that
// serves the browser's data connection.

#include <chrono>
#include <memory>
#include <string>

#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"
#include "cli/bridge/recorder.h"
#include "cli/bridge/recorder_internal.h"
#include "cli/bridge/recorder_stream.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "cli/schema/upstream.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

// As long as Chromium itself waits for a server's TLS handshake.
constexpr std::chrono::seconds kHandshakeLimit{30};

std::string defaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// The upstream connection and what the exchange records of it.
struct dialed {
  std::unique_ptr<io::ReadWriteCloser> conn;
  std::string local, remote;
  std::optional<schema::TLS> tls;
  bool http2 = false;
};

// The handshake is registered with `dials`, so that closing the Recorder
// ends one still waiting for its server.
Result<dialed> dial(const http::URL& u, const std::string& address, Recorder::Dials& dials) {
  const bool tls = u.scheme == "https" || u.scheme == "wss";
  if (!tls && u.scheme != "http" && u.scheme != "ws") return Error::New("unknown scheme " + Quote(u.scheme));
  Result<std::unique_ptr<net::Conn>> c = net::DialTCP(address);
  if (!c.ok()) return Wrap(c.error(), "dial tcp");
  dialed d;
  if (!tls) {
    d.local = (*c)->LocalAddr();
    d.remote = (*c)->RemoteAddr();
    d.conn = std::move(*c);
    return d;
  }
  tls::Config cfg;
  cfg.server_name = u.Hostname();
  cfg.handshake_timeout = kHandshakeLimit;
  Result<uint64_t> id = dials.Add(**c);
  if (!id.ok()) return Wrap(id.error(), "tls dial");
  Result<std::unique_ptr<tls::Conn>> t = tls::Conn::Client(std::move(*c), cfg);
  dials.Remove(*id);
  if (!t.ok()) return Wrap(t.error(), "tls dial");
  d.local = (*t)->LocalAddr();
  d.remote = (*t)->RemoteAddr();
  d.tls = schema::TLSRecord((*t)->State());
  d.http2 = (*t)->State().negotiated_protocol == "h2";
  d.conn = std::move(*t);
  return d;
}

// The request body on its way upstream: every byte read is also written to
// the request-body blob. Closing it (once the body has been sent or given
// up; at the latest when it is destroyed) closes the browser's body and the
// blob and journals "exchange.request_completed". A blob that cannot be
// written fails the read, so the request stops instead of going on
// unrecorded.
class requestBody final : public io::ReadCloser {
 public:
  requestBody(RecordedStream& s, std::unique_ptr<io::ReadCloser> src) : s_(s), src_(std::move(src)) {
    Result<storage::NewBlobResult> blob = s_.workspace().NewBlob();
    if (!blob.ok()) {
      err_ = Wrap(blob.error(), "new blob");
      return;
    }
    s_.exchange().Request->BlobID = blob->id;
    blob_ = std::move(blob->writer);
  }
  ~requestBody() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = src_->Read(buf);
    if (!n.ok() || *n == 0) return n;
    if (!blob_ || err_) return ErrClosedPipe();
    if (Error e = blob_->Write(std::string_view(buf.data(), *n))) {
      err_ = Wrap(e, "copy");
      return ErrClosedPipe();
    }
    return n;
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    (void)src_->Close();
    if (blob_) {
      if (Error e = blob_->Close()) err_ = Join(err_, Wrap(e, "close blob"));
    }
    s_.Log("exchange.request_completed", "request", [this](json::Writer& w) { s_.exchange().Request->Write(w); },
           err_);
    s_.SetRequestOutcome(err_ ? Wrap(err_, "proxy request") : Error());
    return {};
  }

 private:
  RecordedStream& s_;
  std::unique_ptr<io::ReadCloser> src_;
  std::unique_ptr<io::WriteCloser> blob_;
  Error err_;
  bool closed_ = false;
};

}  // namespace

Result<StreamResult> Recorder::handleStream(schema::Manifest manifest) {
  std::string token = logging::Addr(&manifest);
  logging::Info("handling recorder stream", {{"manifest", token},
                                             {"method", manifest.Method},
                                             {"url", manifest.URL},
                                             {"manifest_id", manifest.KestrovaRequestID}});
  if (manifest.KestrovaRequestID.empty()) {
    logging::Debug("early rejecting recorder stream with empty manifest_id", {{"manifest", token}});
    return StreamResult{};
  }
  Result<http::URL> u = http::ParseURL(manifest.URL);
  if (!u.ok()) return Wrap(u.error(), "parse url");
  std::string port = u->Port();
  if (port.empty()) port = defaultPort(u->scheme);
  if (port.empty()) return Error::New("unknown scheme: " + Quote(u->scheme));
  Result<dialed> d = dial(*u, net::JoinHostPort(u->Hostname(), port), *dials_);
  if (!d.ok()) return d.error();

  schema::Exchange ex = schema::NewExchange(std::move(manifest), d->local, d->remote, d->tls);
  StreamResult out;
  out.exchange = ex;
  auto s = std::make_unique<RecordedStream>(journal_, workspace_, std::move(ex), u->host, d->http2,
                                            std::move(d->conn));
  s->Log("exchange.created", "exchange", [&](json::Writer& w) { out.exchange->Write(w); }, Error());
  out.handler = std::move(s);
  return out;
}

RecordedStream::RecordedStream(std::shared_ptr<Recorder::Journal> journal, storage::Workspace& workspace,
                               schema::Exchange exchange, std::string authority, bool http2,
                               std::unique_ptr<io::ReadWriteCloser> upstream)
    : journal_(std::move(journal)), workspace_(workspace), exchange_(std::move(exchange)),
      authority_(std::move(authority)), http2_(http2), upstream_(std::move(upstream)) {}

Error RecordedStream::Serve(io::ReadWriteCloser& browser) {
  int idle = kIdle;
  if (!state_.compare_exchange_strong(idle, kServing)) return {};  // aborted before
  Error response_err = proxy(browser);
  (void)browser.Close();  // the browser's answer, if any, is complete
  finish(response_err);
  state_ = kDone;
  return browser_err_;
}

void RecordedStream::Abort() {
  int idle = kIdle;
  if (state_.compare_exchange_strong(idle, kDone)) {
    // The browser never connected: nothing was read, nothing went upstream.
    request_err_ = Wrap(ErrEOF(), "read request");
    closeUpstream();
    finish(Error());
    return;
  }
  // Serving: whatever Serve waits for upstream ends, and what fails because
  // of it is no failure of the exchange's own (the browser has gone).
  aborted_ = true;
  (void)upstream_->Close();
}

// Reads the browser's request, sends it upstream and relays the response;
// returns the response side's failure. The request side's outcome is set
// by the time it returns.
Error RecordedStream::proxy(io::ReadWriteCloser& browser) {
  io::BufReader br(browser, 4096);
  // Runs before `br` goes: an HTTP/2 uploader may still read the body from it.
  struct upstreamGuard {
    RecordedStream& s;
    ~upstreamGuard() { s.closeUpstream(); }
  } guard{*this};

  Result<http::Request> in = http::ReadRequest(br);
  if (!in.ok()) {
    request_err_ = Wrap(in.error(), "read request");
    return {};
  }
  Result<std::vector<std::string>> order = HeaderOrder(in->head_lines);
  if (!order.ok()) {
    request_err_ = Wrap(order.error(), "header: parse");
    (void)in->body->Close();
    return {};
  }
  exchange_.Request = schema::RequestRecord(*in, *order);
  http::Request out = outgoing(*in, *order);
  Result<http::Response> resp = roundTrip(out);
  if (!resp.ok()) return resp.error();
  logging::Debug("finished upstream roundtrip", {{"exchange", exchange_.ExchangeID},
                                                 {"http2", http2_},
                                                 {"response", resp->status_code}});
  exchange_.Response = schema::ResponseRecord(*resp);
  return relay(*resp, browser);
}

// The request that goes upstream: the browser's, in the browser's header
// order, its body passing into the request-body blob on the way.
http::Request RecordedStream::outgoing(http::Request& in, const std::vector<std::string>& order) {
  http::Request out;
  out.method = in.method;
  out.url = in.url;
  out.url.scheme = "https";
  out.url.host = authority_;
  out.host = in.host;  // Host travels as host (or :authority), not as a field
  out.header = in.header;
  for (const char* name : {"Host", "Content-Length", "Transfer-Encoding"}) http::HeaderDel(out.header, name);
  out.content_length = in.content_length;
  for (const std::string& name : order) {
    const auto& vals = http::HeaderValues(out.header, name);
    if (vals.empty() || vals.front().empty()) continue;
    // HTTP/2 names are lower case on the wire; over HTTP/1.1 the browser's
    // own spelling goes out, since servers may fingerprint it.
    out.header_order.push_back(http2_ ? http::ToLower(name) : name);
  }
  out.body = std::make_unique<requestBody>(*this, std::move(in.body));
  return out;
}

Result<http::Response> RecordedStream::roundTrip(http::Request& out) {
  if (http2_) {
    Result<std::unique_ptr<http::H2Client>> c = http::H2Client::New(*upstream_);
    if (!c.ok()) return Wrap(c.error(), "http2: new client");
    h2_ = std::move(*c);
    Result<http::Response> resp = h2_->RoundTrip(out);
    if (!resp.ok()) return Wrap(resp.error(), "http2: roundtrip");
    return resp;
  }
  if (Error e = http::WriteRequest(*upstream_, out)) return Wrap(e, "http1: write upstream");
  upstream_br_ = std::make_unique<io::BufReader>(*upstream_, 4096);
  Result<http::Response> resp = http::ReadResponse(*upstream_br_, out.method);
  if (!resp.ok()) return Wrap(resp.error(), "http1: read response");
  return resp;
}

// Releases the upstream connection: the HTTP/2 client first (its reader and
// uploader are joined, and the request body it held is closed).
void RecordedStream::closeUpstream() {
  if (h2_) (void)h2_->Close();
  h2_.reset();
  (void)upstream_->Close();
}

}  // namespace kestrova::bridge
