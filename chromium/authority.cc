#include "chromium/authority.h"

#include <arpa/inet.h>
#include <openssl/base64.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace kestrova::chromium {
namespace {

// Certificates are valid from a day before they are made (clocks differ)
// to a week after: the process that made them never lives that long.
constexpr long kValidBeforeSeconds = 24 * 3600;
constexpr long kValidAfterSeconds = 7 * 24 * 3600;

Error sslFailure(std::string_view what) {
  uint32_t e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

EVP_PKEY* newKey() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || !EC_KEY_generate_key(ec.get())) return nullptr;
  EVP_PKEY* key = EVP_PKEY_new();
  if (!key || !EVP_PKEY_assign_EC_KEY(key, ec.release())) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

bool setName(X509_NAME* name, const std::string& cn) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const uint8_t*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, nullptr, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate with a random serial, the validity window above, `subject`
// as its common name and `key`'s public half, issued by `issuer_name`.
bssl::UniquePtr<X509> newCert(const std::string& subject, EVP_PKEY* key, X509_NAME* issuer_name) {
  bssl::UniquePtr<X509> cert(X509_new());
  uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive number
  bssl::UniquePtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  bool ok = cert && bn && X509_set_version(cert.get(), X509_VERSION_3) &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBeforeSeconds) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidAfterSeconds) &&
            setName(X509_get_subject_name(cert.get()), subject) &&
            X509_set_issuer_name(cert.get(), issuer_name ? issuer_name : X509_get_subject_name(cert.get())) &&
            X509_set_pubkey(cert.get(), key);
  return ok ? std::move(cert) : nullptr;
}

bool isIPLiteral(const std::string& host) {
  uint8_t buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<std::string> spkiHash(EVP_PKEY* key) {
  uint8_t* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return sslFailure("encode public key");
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  size_t out_len = 0;
  EVP_EncodedLength(&out_len, sizeof digest);
  std::string out(out_len, '\0');
  size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), digest, sizeof digest);
  out.resize(n);
  return out;
}

}  // namespace

Result<std::unique_ptr<Authority>> Authority::New() {
  std::unique_ptr<Authority> a(new Authority());
  a->ca_key_ = newKey();
  a->leaf_key_ = newKey();
  if (!a->ca_key_ || !a->leaf_key_) return sslFailure("generate key");
  bssl::UniquePtr<X509> ca = newCert("kestrova-chromium throw-away CA", a->ca_key_, nullptr);
  if (!ca || !addExtension(ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !X509_sign(ca.get(), a->ca_key_, EVP_sha256())) {
    return sslFailure("make CA certificate");
  }
  a->ca_cert_ = ca.release();
  Result<std::string> hash = spkiHash(a->leaf_key_);
  if (!hash.ok()) return hash.error();
  a->leaf_spki_hash_ = std::move(*hash);
  return a;
}

Authority::~Authority() {
  for (auto& [host, ctx] : contexts_) SSL_CTX_free(ctx);
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
  EVP_PKEY_free(leaf_key_);
}

Result<X509*> Authority::issue(const std::string& host) {
  bssl::UniquePtr<X509> cert = newCert(host, leaf_key_, X509_get_subject_name(ca_cert_));
  std::string san = (isIPLiteral(host) ? "IP:" : "DNS:") + host;
  if (!cert || !addExtension(cert.get(), NID_subject_alt_name, san.c_str()) ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !X509_sign(cert.get(), ca_key_, EVP_sha256())) {
    return sslFailure("make certificate for " + host);
  }
  return cert.release();
}

Result<SSL_CTX*> Authority::ContextFor(const std::string& host) {
  std::lock_guard lk(mu_);
  if (auto it = contexts_.find(host); it != contexts_.end()) return it->second;
  Result<X509*> cert = issue(host);
  if (!cert.ok()) return cert.error();
  bssl::UniquePtr<X509> owned(*cert);
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !SSL_CTX_use_certificate(ctx.get(), owned.get()) ||
      !SSL_CTX_add1_chain_cert(ctx.get(), ca_cert_) ||
      !SSL_CTX_use_PrivateKey(ctx.get(), leaf_key_) ||
      !SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION)) {
    return sslFailure("server context for " + host);
  }
  return contexts_[host] = ctx.release();
}

std::string Authority::CaPEM() const {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), ca_cert_)) return "";
  const uint8_t* data = nullptr;
  size_t len = 0;
  BIO_mem_contents(bio.get(), &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace kestrova::chromium
