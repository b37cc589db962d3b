#include "base/tls/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <thread>

#include "base/tls/testpeer.h"

#include <openssl/ssl.h>

namespace kestrova::tls {
namespace {

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Big-endian reader over a byte string; any overrun leaves ok false.
struct Bytes {
  std::string_view s;
  bool ok = true;
  uint32_t n(size_t len) {
    if (s.size() < len) { ok = false; s = {}; return 0; }
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) v = (v << 8) | static_cast<uint8_t>(s[i]);
    s.remove_prefix(len);
    return v;
  }
  std::string_view take(size_t len) {
    if (s.size() < len) { ok = false; s = {}; return {}; }
    std::string_view out = s.substr(0, len);
    s.remove_prefix(len);
    return out;
  }
};

struct Hello {
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extensions;  // in the order sent
  std::map<uint16_t, std::string> data;
};

std::vector<uint16_t> list16(std::string_view body, size_t len_bytes) {
  Bytes b{body};
  Bytes items{b.take(b.n(len_bytes))};
  std::vector<uint16_t> out;
  while (!items.s.empty() && items.ok) out.push_back(static_cast<uint16_t>(items.n(2)));
  return out;
}

std::vector<std::string> alpnList(std::string_view body) {
  Bytes b{body};
  Bytes items{b.take(b.n(2))};
  std::vector<std::string> out;
  while (!items.s.empty() && items.ok) out.emplace_back(items.take(items.n(1)));
  return out;
}

Result<Hello> parseHello(std::string_view record) {
  Bytes r{record};
  if (r.n(1) != 22) return Error::New("not a handshake record");
  r.n(2);
  Bytes hs{r.take(r.n(2))};
  if (hs.n(1) != 1) return Error::New("not a ClientHello");
  Bytes ch{hs.take(hs.n(3))};
  ch.n(2);
  ch.take(32);
  ch.take(ch.n(1));
  Hello h;
  Bytes suites{ch.take(ch.n(2))};
  while (!suites.s.empty()) h.suites.push_back(static_cast<uint16_t>(suites.n(2)));
  ch.take(ch.n(1));
  Bytes exts{ch.take(ch.n(2))};
  while (!exts.s.empty() && exts.ok) {
    uint16_t type = static_cast<uint16_t>(exts.n(2));
    h.extensions.push_back(type);
    h.data[type] = std::string(exts.take(exts.n(2)));
  }
  if (!r.ok || !ch.ok || !exts.ok) return Error::New("truncated ClientHello");
  return h;
}

// Accepts one connection on a raw TCP listener, reads its first TLS record
// and hangs up, so the client's handshake fails after sending its hello.
Result<Hello> captureHello(const std::string& server_name) {
  Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
  if (!ln.ok()) return ln.error();
  std::string record;
  std::thread server([&] {
    Result<std::unique_ptr<net::Conn>> c = (*ln)->Accept();
    if (!c.ok()) return;
    std::string head(5, '\0');
    if (io::ReadFull(**c, head)) return;
    size_t len = (static_cast<uint8_t>(head[3]) << 8) | static_cast<uint8_t>(head[4]);
    std::string body(len, '\0');
    if (io::ReadFull(**c, body)) return;
    record = head + body;
    (void)(*c)->Close();
  });
  Result<std::unique_ptr<Conn>> conn = Dial((*ln)->Addr(), Config{server_name, {"h2", "http/1.1"}, ""});
  server.join();
  (void)(*ln)->Close();
  EXPECT_FALSE(conn.ok());
  if (record.empty()) return Wrap(conn.error(), "no hello");
  return parseHello(record);
}

std::vector<uint16_t> withoutGrease(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (uint16_t x : v) {
    if (!isGrease(x)) out.push_back(x);
  }
  return out;
}

TEST(ClientHello, ChromeShape) {
  Result<Hello> h = captureHello("fp.test");
  ASSERT_TRUE(h.ok()) << h.error().message();

  EXPECT_TRUE(isGrease(h->suites.front()));
  EXPECT_EQ(withoutGrease(h->suites),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));

  // Chrome's extensions, with ALPS on the codepoint this library knows.
  // This library adds padding (21) to hellos of 256 to 511 bytes, which
  // Chrome 133 never sends; it always comes last.
  std::vector<uint16_t> order = h->extensions;
  if (order.back() == 21) order.pop_back();
  std::set<uint16_t> got(order.begin(), order.end());
  std::erase_if(got, isGrease);
  EXPECT_EQ(got, (std::set<uint16_t>{0, 5, 10, 11, 13, 16, 18, 23, 27, 35, 43, 45, 51, 17513, 65037,
                                     65281}));
  // GREASE extensions open and close the list; everything between is permuted.
  EXPECT_TRUE(isGrease(order.front()));
  EXPECT_TRUE(isGrease(order.back()));

  std::vector<uint16_t> groups = list16(h->data[10], 2);
  ASSERT_FALSE(groups.empty());
  EXPECT_TRUE(isGrease(groups[0]));
  EXPECT_EQ(withoutGrease(groups), (std::vector<uint16_t>{29, 23, 24}));
  EXPECT_EQ(list16(h->data[13], 2), (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                           0x0501, 0x0806, 0x0601}));
  EXPECT_EQ(alpnList(h->data[16]), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(alpnList(h->data[17513]), (std::vector<std::string>{"h2"}));
  EXPECT_EQ(list16(h->data[27], 1), (std::vector<uint16_t>{2}));  // brotli
  EXPECT_EQ(withoutGrease(list16(h->data[43], 1)), (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(h->data[5], std::string("\x01\x00\x00\x00\x00", 5));  // OCSP status_request
  EXPECT_EQ(h->data[18], "");
  EXPECT_EQ(h->data[35], "");  // session_ticket offered, empty on a first visit
  EXPECT_NE(h->data[0].find("fp.test"), std::string::npos);
  // Key shares: a GREASE share, then X25519.
  Bytes ks{h->data[51]};
  Bytes shares{ks.take(ks.n(2))};
  std::vector<uint16_t> share_groups;
  while (!shares.s.empty() && shares.ok) {
    share_groups.push_back(static_cast<uint16_t>(shares.n(2)));
    shares.take(shares.n(2));
  }
  EXPECT_EQ(withoutGrease(share_groups), (std::vector<uint16_t>{29}));
}

TEST(ClientHello, PermutedAndNoSNIForIPs) {
  Result<Hello> a = captureHello("fp.test");
  Result<Hello> b = captureHello("127.0.0.1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(b->data.count(0)) << "an IP literal must not be sent as SNI";
  std::vector<uint16_t> ea = withoutGrease(a->extensions), eb = withoutGrease(b->extensions);
  std::erase(ea, 0);
  EXPECT_NE(ea, eb) << "extension order should differ between connections";
}

class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<testpeer::TestCA>> ca = testpeer::MakeTestCA();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = ca->release();
    // The system roots are replaced by the test CA the way a user would.
    ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete ca_;
    ca_ = nullptr;
  }
  static testpeer::TestCA* ca_;
};
testpeer::TestCA* Handshake::ca_ = nullptr;

TEST_F(Handshake, AgainstSServer) {
  Result<std::unique_ptr<testpeer::SServer>> srv =
      testpeer::StartSServer(*ca_, {"-www", "-alpn", "h2,http/1.1"});
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->port);

  struct { std::string name, want_sni; } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Conn>> conn = Dial(addr, Config{c.name, {"http/1.1"}, ""});
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const ConnectionState& st = (*conn)->State();
    EXPECT_EQ(st.version, 0x0304);
    EXPECT_TRUE(st.handshake_complete);
    EXPECT_EQ(st.cipher_suite, 0x1301);
    EXPECT_EQ(st.negotiated_protocol, "http/1.1");
    EXPECT_TRUE(st.negotiated_protocol_is_mutual);
    EXPECT_EQ(st.server_name, c.want_sni);
    ASSERT_EQ(st.peer_certificates.size(), 2u);
    ASSERT_EQ(st.verified_chains.size(), 1u);
    ASSERT_EQ(st.verified_chains[0].size(), 2u);
    EXPECT_EQ(st.verified_chains[0][0], st.peer_certificates[0]);
    EXPECT_FALSE((*conn)->LocalAddr().empty());

    ASSERT_FALSE((*conn)->Write("GET / HTTP/1.0\r\n\r\n"));
    Result<std::string> all = io::ReadAll(**conn);
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(all->substr(0, 15), "HTTP/1.0 200 ok");
  }
  // The tickets read above let the next connection resume.
  Result<std::unique_ptr<Conn>> again = Dial(addr, Config{"localhost", {"http/1.1"}, ""});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE((*again)->State().did_resume);
  EXPECT_EQ((*again)->State().verified_chains.size(), 1u);
  EXPECT_EQ((*again)->State().peer_certificates.size(), 2u);
}

TEST_F(Handshake, VerificationFailures) {
  Result<std::unique_ptr<testpeer::SServer>> srv = testpeer::StartSServer(*ca_, {"-www"});
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->port);
  struct { std::string name, roots, want; } cases[] = {
      {"wrong.test", "", "hostname mismatch"},
      {"127.0.0.2", "", "mismatch"},
      {"localhost", ca_->other_ca_file, "self signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.roots);
    Result<std::unique_ptr<Conn>> conn = Dial(addr, Config{c.name, {"http/1.1"}, c.roots});
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().message().starts_with("tls handshake: certificate verify failed"))
        << conn.error().message();
    EXPECT_TRUE(Contains(conn.error(), c.want)) << conn.error().message();
  }
}

TEST_F(Handshake, CloseUnblocksRead) {
  // Without -www the server waits for input, so a client Read blocks.
  Result<std::unique_ptr<testpeer::SServer>> srv = testpeer::StartSServer(*ca_, {});
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->port);
  Result<std::unique_ptr<Conn>> conn = Dial(addr, Config{"localhost", {"h2", "http/1.1"}, ""});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->State().negotiated_protocol, "");
  EXPECT_FALSE((*conn)->State().negotiated_protocol_is_mutual);

  Result<size_t> read = size_t{0};
  std::thread reader([&] {
    char buf[64];
    read = (*conn)->Read(buf);
  });
  // The reader may or may not have blocked yet; either way it must return.
  ASSERT_FALSE((*conn)->Close());
  reader.join();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), ErrNetClosed())) << read.error().message();
  EXPECT_TRUE(Is((*conn)->Write("x"), ErrNetClosed()));
}

TEST(HandshakeTimeout, SilentServer) {
  Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::unique_ptr<net::Conn> held;
  std::thread server([&] {
    Result<std::unique_ptr<net::Conn>> c = (*ln)->Accept();
    if (c.ok()) held = std::move(*c);  // accepted, never answered
  });
  Config cfg{"localhost", {"h2"}, ""};
  cfg.handshake_timeout = std::chrono::milliseconds(200);
  Result<std::unique_ptr<Conn>> conn = Dial((*ln)->Addr(), cfg);
  server.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "tls handshake: timeout");
}

// A server context holding the test CA's leaf, as a caller of Server makes it.
bssl::UniquePtr<SSL_CTX> serverContext(const testpeer::TestCA& ca) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !SSL_CTX_use_certificate_chain_file(ctx.get(), ca.cert_file.c_str()) ||
      !SSL_CTX_use_PrivateKey_file(ctx.get(), ca.key_file.c_str(), SSL_FILETYPE_PEM)) {
    return nullptr;
  }
  return ctx;
}

TEST(Server, TalksToOurClientBothWays) {
  Result<std::unique_ptr<testpeer::TestCA>> ca = testpeer::MakeTestCA();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  bssl::UniquePtr<SSL_CTX> ctx = serverContext(**ca);
  ASSERT_TRUE(ctx);
  Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Result<std::unique_ptr<Conn>> served = Error::New("not accepted");
  std::thread server([&] {
    Result<std::unique_ptr<net::Conn>> c = (*ln)->Accept();
    if (!c.ok()) return;
    served = Conn::Server(std::move(*c), ctx.get(), std::chrono::seconds(20));
    if (!served.ok()) return;
    char buf[16];
    Result<size_t> n = (*served)->Read(buf);
    if (n.ok()) (void)(*served)->Write("pong:" + std::string(buf, *n));
  });
  Config cfg{"localhost", {"http/1.1"}, (*ca)->ca_file};
  Result<std::unique_ptr<Conn>> client = Dial((*ln)->Addr(), cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_FALSE((*client)->Write("ping"));
  char buf[16];
  Result<size_t> n = (*client)->Read(buf);
  server.join();
  ASSERT_TRUE(served.ok()) << served.error().message();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "pong:ping");
  EXPECT_EQ((*served)->State().server_name, "localhost");
  EXPECT_EQ((*served)->State().version, 0x0304);
  // No ALPN callback on the server: the client falls back to HTTP/1.1.
  EXPECT_EQ((*client)->State().negotiated_protocol, "");
}

TEST(Server, SilentClientTimesOut) {
  Result<std::unique_ptr<testpeer::TestCA>> ca = testpeer::MakeTestCA();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  bssl::UniquePtr<SSL_CTX> ctx = serverContext(**ca);
  ASSERT_TRUE(ctx);
  Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Result<std::unique_ptr<net::Conn>> silent = net::DialTCP((*ln)->Addr());  // says nothing
  ASSERT_TRUE(silent.ok());
  Result<std::unique_ptr<net::Conn>> accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted.ok());
  Result<std::unique_ptr<Conn>> served =
      Conn::Server(std::move(*accepted), ctx.get(), std::chrono::milliseconds(200));
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), "tls handshake: timeout");
}

}  // namespace
}  // namespace kestrova::tls
