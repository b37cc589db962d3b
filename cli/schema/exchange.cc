#include "cli/schema/exchange.h"

#include <arpa/inet.h>

#include <charconv>
#include <type_traits>

#include "cli/schema/fields.h"
#include "cli/schema/form.h"
#include "cli/schema/id.h"
#include "cli/schema/text.h"

namespace kestrova::schema {

using internal::Fields;
using internal::TextFields;
using internal::WriteBytes;
using internal::WriteBytesList;
using internal::WriteHeaders;
using internal::WriteStr;
using internal::WriteStrList;

namespace {

void writeValues(json::Writer& w, const std::optional<Values>& v) { WriteHeaders(w, v); }

template <class T>
void writeOptional(json::Writer& w, const std::optional<T>& r) {
  if (r) r->Write(w); else w.Null();
}

template <class T>
Result<T> finish(T out, const Fields& f) {
  if (Error e = f.err()) return e;
  return out;
}

}  // namespace

void NetworkIsolationKey::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("top_frame_site"); WriteStr(w, TopFrameSite);
  w.Key("frame_site"); WriteStr(w, FrameSite);
  w.Key("nonce"); WriteStr(w, Nonce);
  w.Key("network_isolation_partition"); WriteStr(w, NetworkIsolationPartition);
  w.EndObject();
}

template <class F>
void fieldsOf(F& f, NetworkIsolationKey& k) {
  f.Str("top_frame_site", k.TopFrameSite);
  f.Str("frame_site", k.FrameSite);
  f.Str("nonce", k.Nonce);
  f.Str("network_isolation_partition", k.NetworkIsolationPartition);
}

Result<NetworkIsolationKey> NetworkIsolationKey::FromValue(const json::Value& v) {
  NetworkIsolationKey k;
  Fields f(v, "NetworkIsolationKey");
  fieldsOf(f, k);
  return finish(std::move(k), f);
}

void NetworkAnonymizationKey::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("top_frame_site"); WriteStr(w, TopFrameSite);
  w.Key("is_cross_site").Bool(IsCrossSite);
  w.Key("nonce"); WriteStr(w, Nonce);
  w.Key("network_isolation_partition").String(NetworkIsolationPartition);
  w.EndObject();
}

template <class F>
void fieldsOf(F& f, NetworkAnonymizationKey& k) {
  f.Str("top_frame_site", k.TopFrameSite);
  f.Bool("is_cross_site", k.IsCrossSite);
  f.Str("nonce", k.Nonce);
  f.Str("network_isolation_partition", k.NetworkIsolationPartition);
}

Result<NetworkAnonymizationKey> NetworkAnonymizationKey::FromValue(const json::Value& v) {
  NetworkAnonymizationKey k;
  Fields f(v, "NetworkAnonymizationKey");
  fieldsOf(f, k);
  return finish(std::move(k), f);
}

void Manifest::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("url").String(URL);
  w.Key("method").String(Method);
  w.Key("network_isolation_key"); writeOptional(w, NetworkIsolationKey);
  w.Key("network_anonymization_key"); writeOptional(w, NetworkAnonymizationKey);
  w.Key("is_subframe_document_resource").Bool(IsSubframeDocumentResource);
  w.Key("is_main_frame_navigation").Bool(IsMainFrameNavigation);
  w.Key("extra_headers");
  if (ExtraHeaders) {
    w.BeginObject();
    for (const auto& [k, v] : *ExtraHeaders) w.Key(k).String(v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("load_flags");
  if (LoadFlags) {
    w.BeginObject();
    for (const auto& [k, v] : *LoadFlags) w.Key(k).Bool(v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("priority_incremental").Bool(PriorityIncremental);
  w.Key("privacy_mode").String(PrivacyMode);
  w.Key("secure_dns_policy").String(SecureDnsPolicy);
  w.Key("reporting_upload_depth").Int(ReportingUploadDepth);
  w.Key("possibly_top_frame_origin"); WriteStr(w, PossiblyTopFrameOrigin);
  w.Key("frame_origin"); WriteStr(w, FrameOrigin);
  w.Key("initiator"); WriteStr(w, Initiator);
  w.Key("idempotency").String(Idempotency);
  w.Key("fps_cache_filter"); WriteStr(w, FpsCacheFilter);
  w.Key("browser_run_id"); WriteStr(w, BrowserRunID);
  w.Key("kestrova_request_id").String(KestrovaRequestID);
  w.Key("cache_key"); WriteStr(w, CacheKey);
  w.EndObject();
}

std::string Manifest::JSON() const {
  json::Writer w;
  Write(w);
  return w.Take();
}

template <class F>
void fieldsOf(F& f, Manifest& m) {
  f.Str("url", m.URL);
  f.Str("method", m.Method);
  f.Record("network_isolation_key", m.NetworkIsolationKey);
  f.Record("network_anonymization_key", m.NetworkAnonymizationKey);
  f.Bool("is_subframe_document_resource", m.IsSubframeDocumentResource);
  f.Bool("is_main_frame_navigation", m.IsMainFrameNavigation);
  f.StrMap("extra_headers", m.ExtraHeaders);
  f.BoolMap("load_flags", m.LoadFlags);
  f.Bool("priority_incremental", m.PriorityIncremental);
  f.Str("privacy_mode", m.PrivacyMode);
  f.Str("secure_dns_policy", m.SecureDnsPolicy);
  f.Int("reporting_upload_depth", m.ReportingUploadDepth);
  f.Str("possibly_top_frame_origin", m.PossiblyTopFrameOrigin);
  f.Str("frame_origin", m.FrameOrigin);
  f.Str("initiator", m.Initiator);
  f.Str("idempotency", m.Idempotency);
  f.Str("fps_cache_filter", m.FpsCacheFilter);
  f.Str("browser_run_id", m.BrowserRunID);
  f.Str("kestrova_request_id", m.KestrovaRequestID);
  f.Str("cache_key", m.CacheKey);
}

Result<Manifest> Manifest::FromValue(const json::Value& v) {
  Manifest m;
  Fields f(v, "Manifest");
  fieldsOf(f, m);
  return finish(std::move(m), f);
}

Result<Manifest> Manifest::Parse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  return FromValue(*v);
}

void TCP::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("local_addr").String(LocalAddr);
  w.Key("remote_addr").String(RemoteAddr);
  w.EndObject();
}

template <class F>
void fieldsOf(F& f, TCP& t) {
  f.Str("local_addr", t.LocalAddr);
  f.Str("remote_addr", t.RemoteAddr);
}

Result<TCP> TCP::FromValue(const json::Value& v) {
  TCP t;
  Fields f(v, "TCP");
  fieldsOf(f, t);
  return finish(std::move(t), f);
}

void TLS::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("version").Uint(Version);
  w.Key("handshake_complete").Bool(HandshakeComplete);
  w.Key("did_resume").Bool(DidResume);
  w.Key("cipher_suite").Uint(CipherSuite);
  w.Key("negotiated_protocol").String(NegotiatedProtocol);
  w.Key("negotiated_protocol_is_mutual").Bool(NegotiatedProtocolIsMutual);
  w.Key("server_name").String(ServerName);
  w.Key("peer_certificates"); WriteBytesList(w, PeerCertificates);
  w.Key("verified_chains");
  if (VerifiedChains) {
    w.BeginArray();
    for (const auto& chain : *VerifiedChains) {
      w.BeginArray();
      for (const std::string& cert : chain) w.Bytes(cert);
      w.EndArray();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("signed_certificate_timestamps"); WriteBytesList(w, SignedCertificateTimestamps);
  w.Key("ocsp_response"); WriteBytes(w, OCSPResponse);
  w.Key("tls_unique"); WriteBytes(w, TLSUnique);
  w.Key("ech_accepted").Bool(ECHAccepted);
  w.EndObject();
}

template <class F>
void fieldsOf(F& f, TLS& t) {
  f.Uint16("version", t.Version);
  f.Bool("handshake_complete", t.HandshakeComplete);
  f.Bool("did_resume", t.DidResume);
  f.Uint16("cipher_suite", t.CipherSuite);
  f.Str("negotiated_protocol", t.NegotiatedProtocol);
  f.Bool("negotiated_protocol_is_mutual", t.NegotiatedProtocolIsMutual);
  f.Str("server_name", t.ServerName);
  f.BytesList("peer_certificates", t.PeerCertificates);
  f.Chains("verified_chains", t.VerifiedChains);
  f.BytesList("signed_certificate_timestamps", t.SignedCertificateTimestamps);
  f.Bytes("ocsp_response", t.OCSPResponse);
  f.Bytes("tls_unique", t.TLSUnique);
  f.Bool("ech_accepted", t.ECHAccepted);
}

Result<TLS> TLS::FromValue(const json::Value& v) {
  TLS t;
  Fields f(v, "TLS");
  fieldsOf(f, t);
  return finish(std::move(t), f);
}

void Request::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("blob_id"); WriteStr(w, BlobID);
  w.Key("method").String(Method);
  w.Key("url").String(URL);
  w.Key("proto").String(Proto);
  w.Key("proto_major").Int(ProtoMajor);
  w.Key("proto_minor").Int(ProtoMinor);
  w.Key("header_order"); WriteStrList(w, HeaderOrder);
  w.Key("header"); WriteHeaders(w, Header);
  w.Key("content_length").Int(ContentLength);
  w.Key("transfer_encoding"); WriteStrList(w, TransferEncoding);
  w.Key("close").Bool(Close);
  w.Key("host").String(Host);
  w.Key("form"); writeValues(w, Form);
  w.Key("post_form"); writeValues(w, PostForm);
  w.Key("remote_addr").String(RemoteAddr);
  w.Key("request_uri").String(RequestURI);
  w.EndObject();
}

std::string Request::JSON() const {
  json::Writer w;
  Write(w);
  return w.Take();
}

template <class F>
void fieldsOf(F& f, Request& r) {
  f.Str("blob_id", r.BlobID);
  f.Str("method", r.Method);
  f.Str("url", r.URL);
  f.Str("proto", r.Proto);
  f.Int("proto_major", r.ProtoMajor);
  f.Int("proto_minor", r.ProtoMinor);
  f.StrList("header_order", r.HeaderOrder);
  f.Headers("header", r.Header);
  f.Int("content_length", r.ContentLength);
  f.StrList("transfer_encoding", r.TransferEncoding);
  f.Bool("close", r.Close);
  f.Str("host", r.Host);
  f.Headers("form", r.Form);
  f.Headers("post_form", r.PostForm);
  f.Str("remote_addr", r.RemoteAddr);
  f.Str("request_uri", r.RequestURI);
}

Result<Request> Request::FromValue(const json::Value& v) {
  Request r;
  Fields f(v, "Request");
  fieldsOf(f, r);
  return finish(std::move(r), f);
}

void Body::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("blob_id"); WriteStr(w, BlobID);
  w.Key("bytes"); WriteBytes(w, Bytes);
  w.EndObject();
}

template <class F>
void fieldsOf(F& f, Body& b) {
  f.Str("blob_id", b.BlobID);
  f.Bytes("bytes", b.Bytes);
}

Result<Body> Body::FromValue(const json::Value& v) {
  Body b;
  Fields f(v, "Body");
  fieldsOf(f, b);
  return finish(std::move(b), f);
}

void Response::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("proto").String(Proto);
  w.Key("status_code").Int(StatusCode);
  w.Key("header"); WriteHeaders(w, Header);
  w.Key("trailer"); WriteHeaders(w, Trailer);
  w.Key("body");
  Body.Write(w);
  if (Truncated) w.Key("truncated").Bool(true);
  w.EndObject();
}

std::string Response::JSON() const {
  json::Writer w;
  Write(w);
  return w.Take();
}

template <class F>
void fieldsOf(F& f, Response& r) {
  f.Str("proto", r.Proto);
  f.Int("status_code", r.StatusCode);
  f.Headers("header", r.Header);
  f.Headers("trailer", r.Trailer);
  f.Record("body", r.Body);
  f.Bool("truncated", r.Truncated);
}

Result<Response> Response::FromValue(const json::Value& v) {
  Response r;
  Fields f(v, "Response");
  fieldsOf(f, r);
  return finish(std::move(r), f);
}

std::optional<Addr> ParseAddrPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  Addr a;
  a.Port = static_cast<uint16_t>(p);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return std::nullopt;
    a.IP.assign(reinterpret_cast<const char*>(buf), 16);
    return a;
  }
  std::string h(host);
  unsigned char buf[4];
  if (inet_pton(AF_INET, h.c_str(), buf) != 1) return std::nullopt;
  a.IP.assign(reinterpret_cast<const char*>(buf), 4);
  return a;
}

void Exchange::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("exchange_id").String(ExchangeID);
  w.Key("manifest"); writeOptional(w, Manifest);
  w.Key("tcp"); writeOptional(w, TCP);
  w.Key("tls"); writeOptional(w, TLS);
  w.Key("request"); writeOptional(w, Request);
  w.Key("response"); writeOptional(w, Response);
  w.EndObject();
}

std::string Exchange::JSON() const {
  json::Writer w;
  Write(w);
  return w.Take();
}

Error Exchange::Encode(io::Writer& w) const {
  std::string text = JSON();
  text += '\n';
  return w.Write(text);
}

template <class F>
void fieldsOf(F& f, Exchange& e) {
  f.Str("exchange_id", e.ExchangeID);
  f.Record("manifest", e.Manifest);
  f.Record("tcp", e.TCP);
  f.Record("tls", e.TLS);
  f.Record("request", e.Request);
  f.Record("response", e.Response);
}

Result<Exchange> Exchange::FromValue(const json::Value& v) {
  Exchange e;
  Fields f(v, "Exchange");
  fieldsOf(f, e);
  return finish(std::move(e), f);
}

std::optional<Addr> Exchange::LocalAddr() const {
  if (!TCP) return std::nullopt;
  return ParseAddrPort(TCP->LocalAddr);
}

std::optional<Addr> Exchange::RemoteAddr() const {
  if (!TCP) return std::nullopt;
  return ParseAddrPort(TCP->RemoteAddr);
}

Exchange NewExchange(schema::Manifest manifest, std::string local_addr, std::string remote_addr,
                     std::optional<schema::TLS> tls) {
  Exchange e;
  e.ExchangeID = NewID("ex");
  e.Manifest = std::move(manifest);
  e.TCP = schema::TCP{std::move(local_addr), std::move(remote_addr)};
  if (tls) {
    // A server that sent no certificate, or a handshake that verified no
    // chain, is recorded as null rather than an empty list.
    if (tls->PeerCertificates && tls->PeerCertificates->empty()) tls->PeerCertificates.reset();
    if (tls->VerifiedChains && tls->VerifiedChains->empty()) tls->VerifiedChains.reset();
    e.TLS = std::move(tls);
  }
  return e;
}

// Every record reads its text through the members it lists for both
// readers.
template <class T>
bool internal::ReadRecord(json::Scanner& s, T& out, bool skim) {
  TextFields f(skim);
  fieldsOf(f, out);
  return f.Read(s);
}

// And the written form of every record is checked against that same list.
template <class T>
bool internal::CheckForm(FormCursor& c) {
  T record;
  FormFields f;
  fieldsOf(f, record);
  // Response lists truncated last; Write puts it only when it is set.
  if constexpr (std::is_same_v<T, Response>) f.WrittenOnlyWhenTrue();
  return f.Check(c);
}

bool IsWrittenForm(std::string_view text) {
  internal::FormCursor c{text.data(), text.data() + text.size()};
  return internal::CheckForm<Exchange>(c) && c.p == c.end;
}

Result<Response> Response::Parse(std::string_view text) {
  Response r;
  json::Scanner s(text);
  if (internal::ReadRecord(s, r) && s.Finish()) return r;
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  return FromValue(*v);
}

std::optional<Exchange> internal::ReadExchangeText(std::string_view text, bool skim) {
  Exchange e;
  json::Scanner s(text);
  if (!ReadRecord(s, e, skim) || !s.Finish()) return std::nullopt;
  return e;
}

Result<Exchange> SkimExchangeFromJSON(std::string_view text) {
  if (std::optional<Exchange> e = internal::ReadExchangeText(text, true)) return std::move(*e);
  return NewExchangeFromJSON(text);
}

Result<Exchange> NewExchangeFromJSON(std::string_view text) {
  // A well-formed record is read straight from its text.
  if (std::optional<Exchange> e = internal::ReadExchangeText(text)) return std::move(*e);
  // Text that is exactly one value parses in one go; anything else goes
  // through the streaming decoder, which takes the first value and words
  // the errors.
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) {
    io::StringReader r{std::string(text)};
    json::Decoder dec(r);
    v = dec.Next();
    if (!v.ok()) return Wrap(v.error(), "decode json");
  }
  Result<Exchange> e = Exchange::FromValue(*v);
  if (!e.ok()) return Wrap(e.error(), "decode json");
  return e;
}

Result<Exchange> NewExchangeFromJSON(io::Reader& r) {
  // Records are small (bodies are blobs of their own): one larger than the
  // bound is no record, and is not read into memory. Reading one to its end
  // also lets a stored copy's checksum, checked at the end, catch damage.
  Result<std::string> text = io::ReadAll(r, kMaxExchangeRecord);
  if (!text.ok()) return Wrap(text.error(), "decode json");
  return NewExchangeFromJSON(*text);
}

}  // namespace kestrova::schema
