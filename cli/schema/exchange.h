#pragma once
// The exchange records: one browser request with what the tool learned while
// performing it upstream. Written as JSON with members in declared order;
// optional members and never-set lists and maps as null, set-but-empty ones
// as [] and {}; byte strings as padded Base64. Decoding accepts any member
// order, ignores unknown members and leaves missing ones empty.
//
// Records are plain values with no lock: one stream's threads fill one
// Exchange, and it is written out only after both have finished.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/json/json.h"

namespace kestrova::schema {

// Header name to values; written with names in ascending byte order.
using Header = std::map<std::string, std::vector<std::string>>;
// Form field to values.
using Values = std::map<std::string, std::vector<std::string>>;

struct NetworkIsolationKey {
  std::optional<std::string> TopFrameSite;              // top_frame_site
  std::optional<std::string> FrameSite;                 // frame_site
  std::optional<std::string> Nonce;                     // nonce
  std::optional<std::string> NetworkIsolationPartition;  // network_isolation_partition

  void Write(json::Writer& w) const;
  static Result<NetworkIsolationKey> FromValue(const json::Value& v);
  bool operator==(const NetworkIsolationKey&) const = default;
};

struct NetworkAnonymizationKey {
  std::optional<std::string> TopFrameSite;  // top_frame_site
  bool IsCrossSite = false;                 // is_cross_site
  std::optional<std::string> Nonce;         // nonce
  std::string NetworkIsolationPartition;    // network_isolation_partition

  void Write(json::Writer& w) const;
  static Result<NetworkAnonymizationKey> FromValue(const json::Value& v);
  bool operator==(const NetworkAnonymizationKey&) const = default;
};

// The browser's description of one request, as the browser sends it.
struct Manifest {
  std::string URL;                                                 // url
  std::string Method;                                              // method
  std::optional<schema::NetworkIsolationKey> NetworkIsolationKey;  // network_isolation_key
  std::optional<schema::NetworkAnonymizationKey> NetworkAnonymizationKey;
  bool IsSubframeDocumentResource = false;                    // is_subframe_document_resource
  bool IsMainFrameNavigation = false;                         // is_main_frame_navigation
  std::optional<std::map<std::string, std::string>> ExtraHeaders;  // extra_headers
  std::optional<std::map<std::string, bool>> LoadFlags;            // load_flags
  bool PriorityIncremental = false;                           // priority_incremental
  std::string PrivacyMode;                                    // privacy_mode
  std::string SecureDnsPolicy;                                // secure_dns_policy
  int64_t ReportingUploadDepth = 0;                           // reporting_upload_depth
  std::optional<std::string> PossiblyTopFrameOrigin;          // possibly_top_frame_origin
  std::optional<std::string> FrameOrigin;                     // frame_origin
  std::optional<std::string> Initiator;                       // initiator
  std::string Idempotency;                                    // idempotency
  std::optional<std::string> FpsCacheFilter;                  // fps_cache_filter
  std::optional<std::string> BrowserRunID;                    // browser_run_id
  std::string KestrovaRequestID;                              // kestrova_request_id
  std::optional<std::string> CacheKey;                        // cache_key

  void Write(json::Writer& w) const;
  std::string JSON() const;
  static Result<Manifest> FromValue(const json::Value& v);
  static Result<Manifest> Parse(std::string_view json);
  bool operator==(const Manifest&) const = default;
};

// The two ends of the upstream connection as "host:port" ("[v6]:port").
struct TCP {
  std::string LocalAddr;   // local_addr
  std::string RemoteAddr;  // remote_addr

  void Write(json::Writer& w) const;
  static Result<TCP> FromValue(const json::Value& v);
  bool operator==(const TCP&) const = default;
};

// The upstream TLS connection's state after its handshake. Certificates are
// DER bytes.
struct TLS {
  uint16_t Version = 0;                  // version, e.g. 772 for TLS 1.3
  bool HandshakeComplete = false;        // handshake_complete
  bool DidResume = false;                // did_resume
  uint16_t CipherSuite = 0;              // cipher_suite
  std::string NegotiatedProtocol;        // negotiated_protocol (ALPN)
  bool NegotiatedProtocolIsMutual = false;  // negotiated_protocol_is_mutual
  std::string ServerName;                // server_name
  std::optional<std::vector<std::string>> PeerCertificates;             // peer_certificates
  std::optional<std::vector<std::vector<std::string>>> VerifiedChains;  // verified_chains
  std::optional<std::vector<std::string>> SignedCertificateTimestamps;
  std::optional<std::string> OCSPResponse;  // ocsp_response
  std::optional<std::string> TLSUnique;     // tls_unique
  bool ECHAccepted = false;                 // ech_accepted

  void Write(json::Writer& w) const;
  static Result<TLS> FromValue(const json::Value& v);
  bool operator==(const TLS&) const = default;
};

// The request as it was sent upstream.
struct Request {
  std::optional<std::string> BlobID;  // blob_id: the stored request body
  std::string Method;                 // method
  std::string URL;                    // url
  std::string Proto;                  // proto, e.g. HTTP/1.1
  int ProtoMajor = 0;                 // proto_major
  int ProtoMinor = 0;                 // proto_minor
  std::optional<std::vector<std::string>> HeaderOrder;  // header_order
  std::optional<schema::Header> Header;                 // header
  int64_t ContentLength = 0;                            // content_length
  std::optional<std::vector<std::string>> TransferEncoding;  // transfer_encoding
  bool Close = false;                                   // close
  std::string Host;                                     // host
  std::optional<Values> Form;                           // form
  std::optional<Values> PostForm;                       // post_form
  std::string RemoteAddr;                               // remote_addr
  std::string RequestURI;                               // request_uri

  void Write(json::Writer& w) const;
  std::string JSON() const;
  static Result<Request> FromValue(const json::Value& v);
  bool operator==(const Request&) const = default;
};

// Where a response body is: a blob of the recording, or the bytes inline.
// Both keys are always written.
struct Body {
  std::optional<std::string> BlobID;  // blob_id
  std::optional<std::string> Bytes;   // bytes

  void Write(json::Writer& w) const;
  static Result<Body> FromValue(const json::Value& v);
  bool operator==(const Body&) const = default;
};

struct Response {
  std::string Proto;                      // proto
  int StatusCode = 0;                     // status_code
  std::optional<schema::Header> Header;   // header
  std::optional<schema::Header> Trailer;  // trailer
  schema::Body Body;                      // body
  // truncated: the browser left before the response had ended, so the body
  // holds only what it took, and replay cuts the response off there too.
  // Written only when set; readers that do not know it ignore it.
  bool Truncated = false;

  void Write(json::Writer& w) const;
  std::string JSON() const;
  static Result<Response> FromValue(const json::Value& v);
  // The record that `json` (one JSON object) spells.
  static Result<Response> Parse(std::string_view json);
  bool operator==(const Response&) const = default;
};

// An IP address (4 bytes for IPv4, 16 for IPv6) and a port.
struct Addr {
  std::string IP;
  uint16_t Port = 0;
  bool operator==(const Addr&) const = default;
};

// "1.2.3.4:80" or "[::1]:443" as an Addr; none for anything else (host
// names, zones, missing or bad ports).
std::optional<Addr> ParseAddrPort(std::string_view text);

struct Exchange {
  std::string ExchangeID;                   // exchange_id ("ex" identifier)
  std::optional<schema::Manifest> Manifest;  // manifest
  std::optional<schema::TCP> TCP;           // tcp
  std::optional<schema::TLS> TLS;           // tls: none over plain TCP
  std::optional<schema::Request> Request;   // request: none until prepared
  std::optional<schema::Response> Response;  // response: none until received

  void Write(json::Writer& w) const;
  std::string JSON() const;
  // The exchange-file form: compact JSON and one newline.
  Error Encode(io::Writer& w) const;
  static Result<Exchange> FromValue(const json::Value& v);

  // The ends of TCP as addresses; none without TCP or when the text is not
  // an IP literal and port.
  std::optional<Addr> LocalAddr() const;
  std::optional<Addr> RemoteAddr() const;
  bool operator==(const Exchange&) const = default;
};

// A new Exchange with a new "ex" identifier for a request over the upstream
// connection whose ends are `local_addr` and `remote_addr`, with `tls` the
// connection's TLS state (none for plain TCP). Empty certificate lists in
// `tls` are stored as null. Request and Response stay empty.
Exchange NewExchange(schema::Manifest manifest, std::string local_addr, std::string remote_addr,
                     std::optional<schema::TLS> tls);

// An exchange record's largest size when read from a stream (headers and
// certificates; bodies are blobs of their own).
inline constexpr size_t kMaxExchangeRecord = 64 << 20;

// The Exchange decoded from the first JSON value in `r`, which is read to
// its end (at most kMaxExchangeRecord bytes); on failure "decode json: %w"
// (nothing in `r`: "decode json: EOF"). The same from text already in
// memory.
Result<Exchange> NewExchangeFromJSON(io::Reader& r);
Result<Exchange> NewExchangeFromJSON(std::string_view text);

// Whether `text` is exactly what Write gives for the exchange that
// NewExchangeFromJSON makes of it, so that it can stand for that exchange
// as it is. It checks the text alone, much faster than decoding it, and
// answers false whenever it is not sure (also for text that does not
// decode); false decides nothing. Exchange files hold the written form and
// one newline, which is not part of it.
bool IsWrittenForm(std::string_view text);

// NewExchangeFromJSON of `text` for a caller that reads only the strings
// and scalars of many records: it fails exactly as NewExchangeFromJSON
// does, but a record read without doubt comes with its lists, maps and byte
// strings (headers, forms, certificates, inline bodies) left empty.
Result<Exchange> SkimExchangeFromJSON(std::string_view text);

}  // namespace kestrova::schema
