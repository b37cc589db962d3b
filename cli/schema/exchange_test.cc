#include "cli/schema/exchange.h"

#include <gtest/gtest.h>
#include "base/io/iotest.h"

namespace kestrova::schema {
namespace {

Manifest sampleManifest() {
  Manifest m;
  m.URL = "https://a.example/p?q=1&r=<2>";
  m.Method = "GET";
  m.NetworkIsolationKey = NetworkIsolationKey{"https://a.example", "https://a.example", {}, {}};
  m.NetworkAnonymizationKey = NetworkAnonymizationKey{"https://a.example", false, {}, ""};
  m.IsMainFrameNavigation = true;
  m.ExtraHeaders = std::map<std::string, std::string>{{"b", "2"}, {"A", "1"}};
  m.LoadFlags = std::map<std::string, bool>{{"bypass_cache", false}};
  m.PriorityIncremental = true;
  m.PrivacyMode = "PRIVACY_MODE_DISABLED";
  m.SecureDnsPolicy = "ALLOW";
  m.PossiblyTopFrameOrigin = "https://a.example";
  m.Idempotency = "DEFAULT_IDEMPOTENCY";
  m.BrowserRunID = "run1";
  m.KestrovaRequestID = "req1";
  return m;
}

constexpr std::string_view kManifestJSON =
    R"({"url":"https://a.example/p?q=1\u0026r=\u003c2\u003e","method":"GET",)"
    R"("network_isolation_key":{"top_frame_site":"https://a.example","frame_site":"https://a.example",)"
    R"("nonce":null,"network_isolation_partition":null},)"
    R"("network_anonymization_key":{"top_frame_site":"https://a.example","is_cross_site":false,)"
    R"("nonce":null,"network_isolation_partition":""},)"
    R"("is_subframe_document_resource":false,"is_main_frame_navigation":true,)"
    R"("extra_headers":{"A":"1","b":"2"},"load_flags":{"bypass_cache":false},)"
    R"("priority_incremental":true,"privacy_mode":"PRIVACY_MODE_DISABLED","secure_dns_policy":"ALLOW",)"
    R"("reporting_upload_depth":0,"possibly_top_frame_origin":"https://a.example","frame_origin":null,)"
    R"("initiator":null,"idempotency":"DEFAULT_IDEMPOTENCY","fps_cache_filter":null,)"
    R"("browser_run_id":"run1","kestrova_request_id":"req1","cache_key":null})";

TLS sampleTLS() {
  TLS t;
  t.Version = 772;
  t.HandshakeComplete = true;
  t.CipherSuite = 4865;
  t.NegotiatedProtocol = "h2";
  t.NegotiatedProtocolIsMutual = true;
  t.ServerName = "a.example";
  t.PeerCertificates = std::vector<std::string>{"\x30\x82", std::string("\x30\x00", 2)};
  t.VerifiedChains = std::vector<std::vector<std::string>>{{"\x30\x82", std::string("\x30\x00", 2)}};
  return t;
}

Exchange sampleExchange() {
  Exchange e;
  e.ExchangeID = "ex_1";
  e.Manifest = sampleManifest();
  e.TCP = TCP{"192.0.2.1:50000", "[2001:db8::1]:443"};
  e.TLS = sampleTLS();
  Request r;
  r.BlobID = "blob_R";
  r.Method = "GET";
  r.URL = "https://a.example/p";
  r.Proto = "HTTP/1.1";
  r.ProtoMajor = 1;
  r.ProtoMinor = 1;
  r.HeaderOrder = std::vector<std::string>{"User-Agent", "Accept"};
  r.Header = Header{{"User-Agent", {"x"}}, {"Accept", {"*/*"}}};
  r.Host = "a.example";
  r.RequestURI = "/p";
  e.Request = r;
  Response s;
  s.Proto = "HTTP/2.0";
  s.StatusCode = 200;
  s.Header = Header{{"Set-Cookie", {"a=1", "b=2"}}, {"Content-Type", {"text/html"}}};
  s.Trailer = Header{};  // set, but nothing arrived
  s.Body.BlobID = "blob_B";
  e.Response = s;
  return e;
}

const std::string kExchangeFile =
    std::string(R"({"exchange_id":"ex_1","manifest":)") + std::string(kManifestJSON) +
    R"(,"tcp":{"local_addr":"192.0.2.1:50000","remote_addr":"[2001:db8::1]:443"},)"
    R"("tls":{"version":772,"handshake_complete":true,"did_resume":false,"cipher_suite":4865,)"
    R"("negotiated_protocol":"h2","negotiated_protocol_is_mutual":true,"server_name":"a.example",)"
    R"("peer_certificates":["MII=","MAA="],"verified_chains":[["MII=","MAA="]],)"
    R"("signed_certificate_timestamps":null,"ocsp_response":null,"tls_unique":null,"ech_accepted":false},)"
    R"("request":{"blob_id":"blob_R","method":"GET","url":"https://a.example/p","proto":"HTTP/1.1",)"
    R"("proto_major":1,"proto_minor":1,"header_order":["User-Agent","Accept"],)"
    R"("header":{"Accept":["*/*"],"User-Agent":["x"]},"content_length":0,"transfer_encoding":null,)"
    R"("close":false,"host":"a.example","form":null,"post_form":null,"remote_addr":"","request_uri":"/p"},)"
    R"("response":{"proto":"HTTP/2.0","status_code":200,)"
    R"("header":{"Content-Type":["text/html"],"Set-Cookie":["a=1","b=2"]},"trailer":{},)"
    R"("body":{"blob_id":"blob_B","bytes":null}}})"
    "\n";

using iotest::StepReader;

TEST(ExchangeTest, EncodesExchangeFile) {
  io::StringWriter w;
  ASSERT_TRUE(sampleExchange().Encode(w).ok());
  EXPECT_EQ(w.str(), kExchangeFile);
}

TEST(ExchangeTest, DecodesWhatItEncodes) {
  for (size_t step : {kExchangeFile.size(), size_t{1}}) {
    SCOPED_TRACE(step);
    StepReader r(kExchangeFile, step);
    Result<Exchange> e = NewExchangeFromJSON(r);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(*e, sampleExchange());
    io::StringWriter w;
    ASSERT_TRUE(e->Encode(w).ok());
    EXPECT_EQ(w.str(), kExchangeFile);
  }
}

TEST(ExchangeTest, PlainTCPExchange) {
  Manifest m;
  m.URL = "http://a.example/";
  m.Method = "GET";
  Exchange e = NewExchange(m, "127.0.0.1:40000", "127.0.0.1:80", std::nullopt);
  EXPECT_EQ(e.ExchangeID.substr(0, 3), "ex_");
  EXPECT_EQ(e.ExchangeID.size(), 35u);
  std::string text = e.JSON();
  EXPECT_NE(text.find(R"(,"tcp":{"local_addr":"127.0.0.1:40000","remote_addr":"127.0.0.1:80"},)"
                      R"("tls":null,"request":null,"response":null})"),
            std::string::npos)
      << text;
}

TEST(ExchangeTest, NewExchangeStoresEmptyCertificateListsAsNull) {
  TLS t = sampleTLS();
  t.PeerCertificates = std::vector<std::string>{};
  t.VerifiedChains = std::vector<std::vector<std::string>>{};
  t.SignedCertificateTimestamps = std::vector<std::string>{};
  Exchange e = NewExchange(Manifest{}, "a", "b", t);
  ASSERT_TRUE(e.TLS.has_value());
  EXPECT_FALSE(e.TLS->PeerCertificates.has_value());
  EXPECT_FALSE(e.TLS->VerifiedChains.has_value());
  // Copied unchanged.
  EXPECT_EQ(e.TLS->SignedCertificateTimestamps, std::vector<std::string>{});
}

TEST(ExchangeTest, ManifestWithoutIsolationKeys) {
  Manifest m;
  m.URL = "https://b.example/";
  m.ExtraHeaders = std::map<std::string, std::string>{{"z", "1"}, {"Z", "2"}, {"a", "3"}};
  EXPECT_EQ(m.JSON(),
            R"({"url":"https://b.example/","method":"","network_isolation_key":null,)"
            R"("network_anonymization_key":null,"is_subframe_document_resource":false,)"
            R"("is_main_frame_navigation":false,"extra_headers":{"Z":"2","a":"3","z":"1"},)"
            R"("load_flags":null,"priority_incremental":false,"privacy_mode":"",)"
            R"("secure_dns_policy":"","reporting_upload_depth":0,"possibly_top_frame_origin":null,)"
            R"("frame_origin":null,"initiator":null,"idempotency":"","fps_cache_filter":null,)"
            R"("browser_run_id":null,"kestrova_request_id":"","cache_key":null})");
}

TEST(ExchangeTest, ResponseNullAndEmpty) {
  struct {
    Response r;
    std::string_view want;
  } cases[] = {
      {Response{},
       R"({"proto":"","status_code":0,"header":null,"trailer":null,"body":{"blob_id":null,"bytes":null}})"},
      {Response{"HTTP/1.1", 204, Header{}, Header{}, Body{std::nullopt, ""}},
       R"({"proto":"HTTP/1.1","status_code":204,"header":{},"trailer":{},"body":{"blob_id":null,"bytes":""}})"},
      {Response{"HTTP/1.1", 200, Header{{"X", {}}}, std::nullopt, Body{std::nullopt, "hi<"}},
       R"({"proto":"HTTP/1.1","status_code":200,"header":{"X":[]},"trailer":null,"body":{"blob_id":null,"bytes":"aGk8"}})"},
      {Response{"HTTP/1.1", 200, std::nullopt, std::nullopt, Body{"blob_1", std::nullopt}, true},
       R"({"proto":"HTTP/1.1","status_code":200,"header":null,"trailer":null,"body":{"blob_id":"blob_1","bytes":null},"truncated":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.r.JSON(), c.want);
    Result<json::Value> v = json::Parse(c.want);
    ASSERT_TRUE(v.ok());
    Result<Response> back = Response::FromValue(*v);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.r);
  }
}

TEST(ExchangeTest, DecodeAnyOrderUnknownAndMissingMembers) {
  StepReader r(R"(  {"response":{"body":{"bytes":"AAE="},"status_code":404,"extra":{}},)"
               R"("exchange_id":"ex_2","future":[1,2],"manifest":{"method":"POST"}} {"next":1})",
               3);
  Result<Exchange> e = NewExchangeFromJSON(r);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->ExchangeID, "ex_2");
  ASSERT_TRUE(e->Manifest.has_value());
  EXPECT_EQ(e->Manifest->Method, "POST");
  EXPECT_FALSE(e->Manifest->ExtraHeaders.has_value());
  EXPECT_FALSE(e->TCP.has_value());
  EXPECT_FALSE(e->TLS.has_value());
  EXPECT_FALSE(e->Request.has_value());
  ASSERT_TRUE(e->Response.has_value());
  EXPECT_EQ(e->Response->StatusCode, 404);
  EXPECT_FALSE(e->Response->Body.BlobID.has_value());
  EXPECT_EQ(e->Response->Body.Bytes, std::string("\x00\x01", 2));
}

TEST(ExchangeTest, NewExchangeFromJSONFails) {
  struct {
    std::string in;
    std::string_view want;
  } cases[] = {
      {"", "decode json: EOF"},
      {"  \n", "decode json: EOF"},
      {kExchangeFile.substr(0, 100), "decode json: unexpected EOF"},
      {"[1]", "decode json: cannot unmarshal array into Exchange"},
      {R"({"response":{"status_code":"200"}})",
       "decode json: cannot unmarshal string into Response.status_code of type integer"},
      {R"({"response":{"status_code":200.5}})",
       "decode json: cannot unmarshal number into Response.status_code of type integer"},
      {R"({"tls":{"version":70000}})",
       "decode json: cannot unmarshal number into TLS.version of type integer"},
      {R"({"response":{"body":{"bytes":"%%%"}}})",
       "decode json: Body.bytes: illegal base64 data at input byte 0"},
      {R"({"manifest":{"extra_headers":{"a":1}}})",
       "decode json: cannot unmarshal number into Manifest.extra_headers of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StepReader r(c.in, 5);
    Result<Exchange> e = NewExchangeFromJSON(r);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.want);
  }
  StepReader empty("", 1);
  EXPECT_TRUE(Is(NewExchangeFromJSON(empty).error(), ErrEOF()));
}

// A record with its lists, maps and byte strings emptied: what a skim
// keeps.
Exchange skimmedOf(Exchange e) {
  if (e.Manifest) {
    e.Manifest->ExtraHeaders.reset();
    e.Manifest->LoadFlags.reset();
  }
  if (e.TLS) {
    e.TLS->PeerCertificates.reset();
    e.TLS->VerifiedChains.reset();
    e.TLS->SignedCertificateTimestamps.reset();
    e.TLS->OCSPResponse.reset();
    e.TLS->TLSUnique.reset();
  }
  if (e.Request) {
    e.Request->HeaderOrder.reset();
    e.Request->Header.reset();
    e.Request->TransferEncoding.reset();
    e.Request->Form.reset();
    e.Request->PostForm.reset();
  }
  if (e.Response) {
    e.Response->Header.reset();
    e.Response->Trailer.reset();
    e.Response->Body.Bytes.reset();
  }
  return e;
}

// A skim fails exactly where, and with the words that, the whole read
// does, a type error deep inside a list or map included; what it reads, it
// reads as the whole read does.
TEST(ExchangeTest, SkimDecidesAsTheWholeRecord) {
  const std::string cases[] = {
      kExchangeFile,
      R"({"exchange_id":"ex_2","future":{"a":[1,{"b":null}]},"manifest":{"method":"POST","cache_key":"k"}})",
      R"({"exchange_id":null,"manifest":null,"tcp":null,"tls":null,"request":null,"response":null})",
      R"({"manifest":{"extra_headers":{"a":null},"load_flags":{"b":null,"c":true}}})",
      R"({"request":{"header_order":[null,"a"],"header":{"A":null,"B":[null,"x"]},"form":{},"post_form":null}})",
      R"({"tls":{"peer_certificates":[null,"MII="],"verified_chains":[null,[null,"MAA="]],"tls_unique":"AAE="}})",
      R"({"tls":{"signed_certificate_timestamps":[],"ocsp_response":"","verified_chains":[]}})",
      // Valid JSON the skim leaves to the whole read: repeated keys (the
      // last wins), escaped and non-ASCII keys.
      R"({"response":{"header":{"A":["1"],"A":["2"]}}})",
      R"({"manifest":{"load_flags":{"x":true,"x":false}},"exchange_id":"a","exchange_id":"b"})",
      R"({"manifest":{"\u0075rl":"https://a.example/","m\u00e9thod":"GET"}})",
      "{\"manifest\":{\"url\":\"x\",\"\xc3\xa9\":1}}",
      // Type errors inside lists and maps.
      R"({"response":{"header":{"A":[1]}}})",
      R"({"response":{"trailer":{"A":"x"}}})",
      R"({"response":{"header":[]}})",
      R"({"request":{"header_order":[true]}})",
      R"({"request":{"transfer_encoding":"chunked"}})",
      R"({"request":{"form":{"a":[{}]}}})",
      R"({"manifest":{"extra_headers":{"a":false}}})",
      R"({"manifest":{"load_flags":{"a":"yes"}}})",
      R"({"manifest":{"load_flags":[]}})",
      R"({"tls":{"peer_certificates":["MII=",5]}})",
      R"({"tls":{"peer_certificates":["%%%"]}})",
      R"({"tls":{"verified_chains":[["MII="],"MAA="]}})",
      R"({"tls":{"verified_chains":[[null,"!"]]}})",
      R"({"tls":{"signed_certificate_timestamps":{}}})",
      R"({"tls":{"ocsp_response":"A"}})",
      R"({"tls":{"tls_unique":7}})",
      R"({"response":{"body":{"bytes":"%%%"}}})",
      R"({"response":{"body":{"bytes":[]}}})",
      // Type errors of strings and scalars, and broken text.
      R"({"manifest":{"kestrova_request_id":7}})",
      R"({"response":{"status_code":200.5}})",
      R"({"tls":{"version":70000}})",
      R"({"request":{"close":"no"}})",
      R"({"response":{"header":{"A":["x"]}})",
      "{\"manifest\":{\"url\":\"x\x01\"}}",
      "{\"manifest\":{\"u\x01rl\":\"x\"}}",
      R"({"exchange_id":"ex_1"} {"exchange_id":"ex_2"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<Exchange> whole = NewExchangeFromJSON(text);
    Result<Exchange> skim = SkimExchangeFromJSON(text);
    if (!whole.ok()) {
      ASSERT_FALSE(skim.ok());
      EXPECT_EQ(skim.error().message(), whole.error().message());
      continue;
    }
    ASSERT_TRUE(skim.ok()) << skim.error().message();
    EXPECT_EQ(skimmedOf(*skim), skimmedOf(*whole));
  }
  // The common record is skimmed: its maps are not built.
  Result<Exchange> skim = SkimExchangeFromJSON(kExchangeFile);
  ASSERT_TRUE(skim.ok());
  EXPECT_FALSE(skim->Response->Header.has_value());
  EXPECT_EQ(skim->Manifest->URL, "https://a.example/p?q=1&r=<2>");
}

TEST(ExchangeTest, Addresses) {
  auto ip = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
  };
  struct {
    std::string_view text;
    std::optional<Addr> want;
  } cases[] = {
      {"192.0.2.1:50000", Addr{ip({192, 0, 2, 1}), 50000}},
      {"[2001:db8::1]:443", Addr{ip({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443}},
      {"[::ffff:1.2.3.4]:80", Addr{ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}), 80}},
      {"0.0.0.0:0", Addr{ip({0, 0, 0, 0}), 0}},
      {"a.example:443", std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"192.0.2.1:", std::nullopt},
      {"192.0.2.1:65536", std::nullopt},
      {"192.0.2.1:-1", std::nullopt},
      {"2001:db8::1:443", std::nullopt},
      {"[192.0.2.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAddrPort(c.text), c.want);
  }
  Exchange e = sampleExchange();
  EXPECT_EQ(e.LocalAddr(), (Addr{ip({192, 0, 2, 1}), 50000}));
  ASSERT_TRUE(e.RemoteAddr().has_value());
  EXPECT_EQ(e.RemoteAddr()->Port, 443);
  e.TCP.reset();
  EXPECT_FALSE(e.LocalAddr().has_value());
}

}  // namespace
}  // namespace kestrova::schema
