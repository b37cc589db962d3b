#include "base/tls/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/tls/testpeer.h"
#include "testing/process.h"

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
Result<std::string> captureRecord(const std::string& server_name) {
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
  return record;
}

Result<Hello> captureHello(const std::string& server_name) {
  Result<std::string> record = captureRecord(server_name);
  if (!record.ok()) return record.error();
  return parseHello(*record);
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

  // Chrome 133's extensions: ALPS on its new codepoint, and no padding (21).
  std::vector<uint16_t> order = h->extensions;
  std::set<uint16_t> got(order.begin(), order.end());
  std::erase_if(got, isGrease);
  EXPECT_EQ(got, (std::set<uint16_t>{0, 5, 10, 11, 13, 16, 18, 23, 27, 35, 43, 45, 51, 17613, 65037,
                                     65281}));
  // GREASE extensions open and close the list; everything between is permuted.
  EXPECT_TRUE(isGrease(order.front()));
  EXPECT_TRUE(isGrease(order.back()));

  std::vector<uint16_t> groups = list16(h->data[10], 2);
  ASSERT_FALSE(groups.empty());
  EXPECT_TRUE(isGrease(groups[0]));
  EXPECT_EQ(withoutGrease(groups), (std::vector<uint16_t>{4588, 29, 23, 24}));
  EXPECT_EQ(list16(h->data[13], 2), (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                           0x0501, 0x0806, 0x0601}));
  EXPECT_EQ(alpnList(h->data[16]), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(alpnList(h->data[17613]), (std::vector<std::string>{"h2"}));
  EXPECT_EQ(list16(h->data[27], 1), (std::vector<uint16_t>{2}));  // brotli
  EXPECT_EQ(withoutGrease(list16(h->data[43], 1)), (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(h->data[5], std::string("\x01\x00\x00\x00\x00", 5));  // OCSP status_request
  EXPECT_EQ(h->data[18], "");
  EXPECT_EQ(h->data[35], "");  // session_ticket offered, empty on a first visit
  EXPECT_NE(h->data[0].find("fp.test"), std::string::npos);
  // Key shares: a one-byte GREASE share, then X25519MLKEM768 (ML-KEM-768
  // encapsulation key and X25519 key), then X25519.
  Bytes ks{h->data[51]};
  Bytes shares{ks.take(ks.n(2))};
  std::vector<std::pair<uint16_t, size_t>> share_sizes;
  while (!shares.s.empty() && shares.ok) {
    uint16_t group = static_cast<uint16_t>(shares.n(2));
    share_sizes.emplace_back(group, shares.take(shares.n(2)).size());
  }
  ASSERT_EQ(share_sizes.size(), 3u);
  EXPECT_TRUE(isGrease(share_sizes[0].first));
  EXPECT_EQ(share_sizes[0].second, 1u);
  EXPECT_EQ(share_sizes[1], std::make_pair(uint16_t{4588}, size_t{1216}));
  EXPECT_EQ(share_sizes[2], std::make_pair(uint16_t{29}, size_t{32}));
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

// The fingerprinting tool's decoding of a hello (capture.py --parse).
Result<nlohmann::json> fingerprint(const std::string& record) {
  Result<testworld::TempDir> dir = testworld::TempDir::Make("kestrova-hello-");
  if (!dir.ok()) return dir.error();
  std::ofstream(dir->Join("hello.bin"), std::ios::binary) << record;
  testworld::SpawnOptions opts;
  opts.argv = {"python3", KESTROVA_TLS_TESTDATA "/fp/capture.py", "--parse", dir->Join("hello.bin")};
  Result<testworld::RunResult> run = testworld::Run(opts);
  if (!run.ok()) return run.error();
  if (testworld::ExitCode(run->status) != 0) return Error::New("capture.py failed: " + run->out);
  return nlohmann::json::parse(run->out);
}

const nlohmann::json* extensionOf(const nlohmann::json& doc, int type) {
  for (const auto& e : doc["extensions"]) {
    if (e["type"] == type) return &e;
  }
  return nullptr;
}

// Field by field against Chrome 133's hello as captured by the same tool.
// What legitimately differs is random: GREASE values, the extension
// permutation, key bytes and the ECH GREASE's config id and payload.
TEST(ClientHello, MatchesChrome133) {
  std::ifstream f(KESTROVA_TLS_TESTDATA "/fp/reference-chrome133.json");
  ASSERT_TRUE(f);
  const nlohmann::json chrome = nlohmann::json::parse(f);
  Result<std::string> record = captureRecord("fp.test");
  ASSERT_TRUE(record.ok()) << record.error().message();
  Result<nlohmann::json> ours = fingerprint(*record);
  ASSERT_TRUE(ours.ok()) << ours.error().message();

  EXPECT_EQ((*ours)["fingerprints"]["ja4"], "t13d1516h2_8daaf6152771_d8a2da3f94cd");
  for (const char* key : {"ja4", "ja4_r", "ja3n", "ja3n_md5"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ((*ours)["fingerprints"][key], chrome["fingerprints"][key]);
  }
  for (const char* key : {"legacy_version", "session_id_length", "cipher_suites_named",
                          "compression_methods"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ((*ours)[key], chrome[key]);
  }
  EXPECT_EQ((*ours)["record"]["version"], chrome["record"]["version"]);
  EXPECT_TRUE((*ours)["summary"]["padding_length"].is_null());
  EXPECT_EQ((*ours)["extensions"].size(), chrome["extensions"].size());

  for (const auto& want : chrome["extensions"]) {
    SCOPED_TRACE(want["name"].get<std::string>());
    if (want.value("grease", false)) continue;  // placed and sized as checked in ChromeShape
    const nlohmann::json* got = extensionOf(*ours, want["type"]);
    ASSERT_NE(got, nullptr);
    nlohmann::json got_data = (*got)["data"], want_data = want["data"];
    switch (want["type"].get<int>()) {
      case 51:  // key shares: groups and sizes, not the keys
        for (auto* d : {&got_data, &want_data}) {
          for (auto& share : (*d)["shares"]) share.erase("group_id"), share.erase("key_hex");
          d->erase("data_hex");
        }
        break;
      case 10:  // the GREASE group's value is random
        got_data.erase("named");
        want_data.erase("named");
        break;
      case 65037: {  // ECH GREASE: random config id, a payload of 128 to 224 bytes in steps of 32
        for (auto* d : {&got_data, &want_data}) {
          for (const char* k : {"config_id", "payload_length", "length", "data_hex"}) d->erase(k);
        }
        int payload = (*got)["data"]["payload_length"];
        EXPECT_TRUE(payload >= 128 + 16 && payload <= 224 + 16 && payload % 32 == 16) << payload;
        break;
      }
      default:
        EXPECT_EQ((*got)["length"], want["length"]);
    }
    EXPECT_EQ(got_data, want_data);
  }
  // The same length apart from the ECH GREASE payload.
  auto lengthBesidesECH = [](const nlohmann::json& doc) {
    return doc["handshake_length"].get<int>() - (*extensionOf(doc, 65037))["length"].get<int>();
  };
  EXPECT_EQ(lengthBesidesECH(*ours), lengthBesidesECH(chrome));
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
  Result<std::unique_ptr<testpeer::ServerProcess>> srv =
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

// A server of each kind our client meets, each leaving it one way through
// the handshake: the hybrid group alone (Node, OpenSSL 3.5), a
// HelloRetryRequest for P-256 (Node, Debian's OpenSSL and nginx), X25519
// from the second share (nginx), and TLS 1.2. A wrong share or combined secret
// fails the handshake.
TEST_F(Handshake, ServersOfEveryKind) {
  struct Server {
    std::unique_ptr<testpeer::ServerProcess> process;
    std::unique_ptr<testpeer::Nginx> nginx;
    int port = 0;
  };
  auto process = [](Result<std::unique_ptr<testpeer::ServerProcess>> p) -> Result<Server> {
    if (!p.ok()) return p.error();
    int port = (*p)->port;
    return Server{std::move(*p), nullptr, port};
  };
  auto node = [&](std::string groups, std::string max_version) {
    return [=, this] {
      return process(testpeer::StartNodeServer(ca_->cert_file, ca_->key_file, groups, max_version));
    };
  };
  auto sserver = [&](std::vector<std::string> args) {
    return [=, this] { return process(testpeer::StartSServer(*ca_, args)); };
  };
  auto nginx = [&](std::string groups) {
    return [=, this]() -> Result<Server> {
      auto n = testpeer::StartNginx(*ca_, "ssl_protocols TLSv1.2 TLSv1.3;\nssl_ecdh_curve " + groups +
                                              ";\nlocation / { return 200 \"hello over $ssl_protocol\\n\"; }");
      if (!n.ok()) return n.error();
      int port = (*n)->port;
      return Server{nullptr, std::move(*n), port};
    };
  };
  struct {
    std::string name;
    std::function<Result<Server>()> start;
    uint16_t version;
    std::string hello;  // the answer to GET / over http/1.1 ("" when not asked)
  } cases[] = {
      {"node, X25519MLKEM768 only", node("X25519MLKEM768", "TLSv1.3"), 0x0304, "hello over TLSv1.3"},
      {"node, P-256 only", node("P-256", "TLSv1.3"), 0x0304, "hello over TLSv1.3"},
      {"node, TLS 1.2", node("X25519:P-256", "TLSv1.2"), 0x0303, "hello over TLSv1.2"},
      {"s_server, P-256 only", sserver({"-groups", "P-256"}), 0x0304, ""},
      {"s_server, TLS 1.2 only", sserver({"-tls1_2"}), 0x0303, ""},
      {"nginx", nginx("X25519:prime256v1"), 0x0304, "hello over TLSv1.3"},
      {"nginx, P-256 only", nginx("prime256v1"), 0x0304, "hello over TLSv1.3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Server> srv = c.start();
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    Result<std::unique_ptr<Conn>> conn =
        Dial("127.0.0.1:" + std::to_string(srv->port), Config{"localhost", {"http/1.1"}, ""});
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->State().version, c.version);
    if (c.hello.empty()) continue;
    ASSERT_FALSE((*conn)->Write("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    Result<std::string> all = io::ReadAll(**conn);
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_TRUE(all->starts_with("HTTP/1.1 200")) << *all;
    EXPECT_TRUE(all->ends_with(c.hello + "\n")) << *all;
  }
}

TEST_F(Handshake, VerificationFailures) {
  Result<std::unique_ptr<testpeer::ServerProcess>> srv = testpeer::StartSServer(*ca_, {"-www"});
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
  Result<std::unique_ptr<testpeer::ServerProcess>> srv = testpeer::StartSServer(*ca_, {});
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

// A test CA, a server context holding its leaf, and a loopback listener.
struct Server : ::testing::Test {
  void SetUp() override {
    Result<std::unique_ptr<testpeer::TestCA>> made = testpeer::MakeTestCA();
    ASSERT_TRUE(made.ok()) << made.error().message();
    ca = std::move(*made);
    ctx = serverContext(*ca);
    ASSERT_TRUE(ctx);
    Result<std::unique_ptr<net::Listener>> listener = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    ln = std::move(*listener);
  }
  std::unique_ptr<testpeer::TestCA> ca;
  bssl::UniquePtr<SSL_CTX> ctx;
  std::unique_ptr<net::Listener> ln;
};

TEST_F(Server, TalksToOurClientBothWays) {
  Result<std::unique_ptr<Conn>> served = Error::New("not accepted");
  std::thread server([&] {
    Result<std::unique_ptr<net::Conn>> c = ln->Accept();
    if (!c.ok()) return;
    served = Conn::Server(std::move(*c), ctx.get(), std::chrono::seconds(20));
    if (!served.ok()) return;
    char buf[16];
    Result<size_t> n = (*served)->Read(buf);
    if (n.ok()) (void)(*served)->Write("pong:" + std::string(buf, *n));
  });
  Config cfg{"localhost", {"http/1.1"}, ca->ca_file};
  Result<std::unique_ptr<Conn>> client = Dial(ln->Addr(), cfg);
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

// A large read takes every record that has arrived, not one per call; the
// end that follows them comes on the next read, after the bytes.
TEST_F(Server, ReadTakesEveryRecordThatArrived) {
  constexpr size_t kRecord = 16384, kRecords = 4;
  std::thread server([&] {
    Result<std::unique_ptr<net::Conn>> c = ln->Accept();
    if (!c.ok()) return;
    Result<std::unique_ptr<Conn>> served = Conn::Server(std::move(*c), ctx.get(), std::chrono::seconds(20));
    if (!served.ok()) return;
    for (size_t i = 0; i < kRecords; i++) {
      if ((*served)->Write(std::string(kRecord, static_cast<char>('a' + i)))) return;
    }
    (void)(*served)->Close();  // no close_notify: the end comes as a cut-off connection
  });
  Config cfg{"localhost", {"http/1.1"}, ca->ca_file};
  Result<std::unique_ptr<Conn>> client = Dial(ln->Addr(), cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();
  server.join();  // every record is on its way over loopback by now
  std::vector<char> buf(4 * kRecord * kRecords);
  Result<size_t> n = (*client)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, kRecord * kRecords);
  for (size_t i = 0; i < kRecords; i++) EXPECT_EQ(buf[i * kRecord], 'a' + static_cast<int>(i));
  EXPECT_FALSE((*client)->Read(buf).ok());
}

TEST_F(Server, SilentClientTimesOut) {
  Result<std::unique_ptr<net::Conn>> silent = net::DialTCP(ln->Addr());  // says nothing
  ASSERT_TRUE(silent.ok());
  Result<std::unique_ptr<net::Conn>> accepted = ln->Accept();
  ASSERT_TRUE(accepted.ok());
  Result<std::unique_ptr<Conn>> served =
      Conn::Server(std::move(*accepted), ctx.get(), std::chrono::milliseconds(200));
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), "tls handshake: timeout");
}

}  // namespace
}  // namespace kestrova::tls
