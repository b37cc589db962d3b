#include "chromium/authority.h"

#include <openssl/base64.h>
#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/net/conn.h"
#include "base/tls/tls.h"
#include "testing/process.h"

namespace kestrova::chromium {
namespace {

std::string spkiHashOf(const std::string& der) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(der.data());
  bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return "";
  uint8_t* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(len), digest);
  OPENSSL_free(spki);
  uint8_t out[64];
  size_t n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Every host gets a certificate that a client trusting the authority's CA
// accepts for that name, and that carries the one key Chromium is told of.
TEST(AuthorityTest, CertificatesVerifyForTheirHost) {
  Result<std::unique_ptr<Authority>> a = Authority::New();
  ASSERT_TRUE(a.ok()) << a.error().message();
  Result<testworld::TempDir> dir = testworld::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir->Join("ca.pem")) << (*a)->CaPEM();

  for (const char* host : {"localhost", "127.0.0.1", "www.example.test"}) {
    SCOPED_TRACE(host);
    Result<SSL_CTX*> ctx = (*a)->ContextFor(host);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    Result<SSL_CTX*> again = (*a)->ContextFor(host);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *ctx);  // made once per host

    Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    Result<std::unique_ptr<tls::Conn>> served = Error::New("not accepted");
    std::thread server([&] {
      Result<std::unique_ptr<net::Conn>> c = (*ln)->Accept();
      if (c.ok()) served = tls::Conn::Server(std::move(*c), *ctx, std::chrono::seconds(20));
    });
    Result<std::unique_ptr<net::Conn>> tcp = net::DialTCP((*ln)->Addr());
    ASSERT_TRUE(tcp.ok());
    Result<std::unique_ptr<tls::Conn>> client =
        tls::Conn::Client(std::move(*tcp), tls::Config{host, {"http/1.1"}, dir->Join("ca.pem")});
    server.join();
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_TRUE(served.ok()) << served.error().message();
    const tls::ConnectionState& st = (*client)->State();
    ASSERT_EQ(st.peer_certificates.size(), 2u);  // the leaf and the CA
    EXPECT_EQ(spkiHashOf(st.peer_certificates[0]), (*a)->LeafSpkiHash());
    EXPECT_EQ(st.negotiated_protocol, "");  // no ALPN: HTTP/1.1
  }
}

}  // namespace
}  // namespace kestrova::chromium
