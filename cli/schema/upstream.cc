#include "cli/schema/upstream.h"

namespace kestrova::schema {

TLS TLSRecord(const tls::ConnectionState& s) {
  TLS t;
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

Request RequestRecord(const http::Request& in, std::vector<std::string> header_order) {
  Request r;
  r.Method = in.method;
  r.URL = in.url.String();
  r.Proto = in.proto;
  r.ProtoMajor = in.proto_major;
  r.ProtoMinor = in.proto_minor;
  r.Header = in.header;
  http::HeaderDel(*r.Header, "Host");
  r.ContentLength = in.content_length;
  if (!in.transfer_encoding.empty()) r.TransferEncoding = in.transfer_encoding;
  r.Close = in.close;
  r.Host = in.host;
  r.RequestURI = in.request_uri;
  r.HeaderOrder = std::move(header_order);
  return r;
}

Response ResponseRecord(const http::Response& in) {
  Response r;
  r.Proto = in.proto;
  r.StatusCode = in.status_code;
  r.Header = in.header;
  r.Trailer = Header{};
  return r;
}

}  // namespace kestrova::schema
