// Recorder: proxying one browser request upstream and recording it.

#include <memory>
#include <string>

#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/http/url.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"
#include "base/tls/tls.h"
#include "cli/bridge/recorder.h"
#include "cli/bridge/recorder_internal.h"
#include "cli/bridge/recorder_stream.h"
#include "cli/bridge/rwc.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "cli/storage/storage.h"

namespace kestrova::bridge {

namespace {

// As long as Chromium itself waits for a server's TLS handshake.
constexpr std::chrono::seconds kHandshakeLimit{30};

std::string recordDataJSON(const std::string& exchange_id, std::string_view key,
                           const std::string& raw, const Error& err) {
  // Keys in ascending byte order: "error", then "exchange" (a prefix of
  // "exchange_id", so before it), "exchange_id", then "request" or
  // "response".
  json::Writer w;
  w.BeginObject();
  if (err) w.Key("error").String(err.message());
  const bool before = !key.empty() && key < std::string_view("exchange_id");
  if (before) w.Key(key).Raw(raw);
  w.Key("exchange_id").String(exchange_id);
  if (!key.empty() && !before) w.Key(key).Raw(raw);
  w.EndObject();
  return w.Take();
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

schema::TLS tlsRecord(const tls::ConnectionState& s) {
  schema::TLS t;
  t.Version = s.version;
  t.HandshakeComplete = s.handshake_complete;
  t.DidResume = s.did_resume;
  t.CipherSuite = s.cipher_suite;
  t.NegotiatedProtocol = s.negotiated_protocol;
  t.NegotiatedProtocolIsMutual = s.negotiated_protocol_is_mutual;
  t.ServerName = s.server_name;
  if (!s.peer_certificates.empty()) t.PeerCertificates = s.peer_certificates;
  if (!s.verified_chains.empty()) t.VerifiedChains = s.verified_chains;
  if (!s.signed_certificate_timestamps.empty())
    t.SignedCertificateTimestamps = s.signed_certificate_timestamps;
  if (!s.ocsp_response.empty()) t.OCSPResponse = s.ocsp_response;
  if (!s.tls_unique.empty()) t.TLSUnique = s.tls_unique;
  t.ECHAccepted = s.ech_accepted;
  return t;
}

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
  std::string address = net::JoinHostPort(u->Hostname(), port);

  auto s = std::make_shared<RecordedStream>(journal_, workspace_);
  s->manifest_token = token;
  s->authority = u->host;
  std::string local, remote;
  std::optional<schema::TLS> tls_state;
  if (u->scheme == "http" || u->scheme == "ws") {
    Result<std::unique_ptr<net::Conn>> c = net::DialTCP(address);
    if (!c.ok()) return Wrap(c.error(), "dial tcp");
    local = (*c)->LocalAddr();
    remote = (*c)->RemoteAddr();
    s->upstream = std::move(*c);
  } else if (u->scheme == "https" || u->scheme == "wss") {
    Result<std::unique_ptr<net::Conn>> c = net::DialTCP(address);
    if (!c.ok()) return Wrap(c.error(), "dial tcp");
    tls::Config cfg;
    cfg.server_name = u->Hostname();
    cfg.handshake_timeout = kHandshakeLimit;
    Result<uint64_t> dial = dials_->Add(**c);
    if (!dial.ok()) return Wrap(dial.error(), "tls dial");
    Result<std::unique_ptr<tls::Conn>> t = tls::Conn::Client(std::move(*c), cfg);
    dials_->Remove(*dial);
    if (!t.ok()) return Wrap(t.error(), "tls dial");
    local = (*t)->LocalAddr();
    remote = (*t)->RemoteAddr();
    tls_state = tlsRecord((*t)->State());
    s->http2 = (*t)->State().negotiated_protocol == "h2";
    s->upstream = std::move(*t);
  } else {
    return Error::New("unknown scheme " + Quote(u->scheme));
  }

  s->exchange = schema::NewExchange(std::move(manifest), local, remote, tls_state);
  const std::string id = s->exchange.ExchangeID;
  LogEvent(*journal_, "exchange.created",
           recordDataJSON(id, "exchange", s->exchange.JSON(), Error()));

  auto req = sync::NewPipe();
  auto res = sync::NewPipe();
  s->req_r = std::move(req.r);
  s->req_w = std::move(req.w);
  s->res_r = std::move(res.r);
  s->res_w = std::move(res.w);

  // Copied before the stream's threads start filling the record in.
  StreamResult out;
  out.exchange = s->exchange;

  streams_->Go([s, streams = streams_] { s->Proxy(*streams); });
  streams_->Go([s] { s->Complete(); });
  // Closing the upstream stream: end the browser's side of both pipes, abort
  // the upstream connection so a proxy task blocked on the server returns,
  // then wait for the proxy task. Aborting first keeps this close bounded
  // when the browser never sent a whole request or the server never answers.
  out.upstream = std::make_unique<rwc>(
      s->res_r, s->req_w,
      std::vector<CloseFn>{
          [s] { return s->res_r->Close(); },
          [s] {
            (void)s->req_w->Close();
            if (!s->done.Fired()) (void)s->upstream->Close();
            s->done.Wait();
            return Error();
          },
      });
  return out;
}

void RecordedStream::Log(std::string_view typ, std::string data) {
  LogEvent(*journal, typ, data);
}

// The header-order reader: collects the header names of the request head
// in wire order from a copy of the bytes the request parser read.
void RecordedStream::ReadHeaderOrder(std::shared_ptr<sync::PipeReader> pipe,
                                     std::shared_ptr<HeaderOrder> order) {
  io::BufReader br(*pipe, 4096);
  auto post = [&](Error e) { order->err.TryPush(std::move(e)); };
  Result<std::string> first = br.ReadLine();
  if (!first.ok()) {
    post(Wrap(first.error(), "line[0]: read"));
    (void)pipe->Close();
    return;
  }
  for (int i = 1;; ++i) {
    Result<std::string> line = br.ReadLine();
    if (!line.ok()) {
      post(Wrap(line.error(), "line[" + std::to_string(i) + "]: read"));
      (void)pipe->Close();
      return;
    }
    std::string text = *line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
      // End of the head: the parser keeps copying body bytes into the
      // pipe, so drain them on this thread until the writer closes.
      post(Error());
      char sink[4096];
      while (br.Read(sink).ok()) {
      }
      return;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
      post(Error::New("line[" + std::to_string(i) + "]: missing colon"));
      (void)pipe->Close();
      return;
    }
    order->names.push_back(text.substr(0, colon));
  }
}

}  // namespace kestrova::bridge
