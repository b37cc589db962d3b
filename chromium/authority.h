#pragma once
// The throw-away certificate authority of the adapter's proxy. Chromium
// tunnels https through the proxy, which ends TLS itself with a certificate
// for the tunnel's host: one EC P-256 key signs a self-issued CA certificate
// and, on first use, one certificate per host, all of which carry one leaf
// key. Chromium accepts them because the adapter names that key in
// --ignore-certificate-errors-spki-list. Nothing is written to disk; the
// keys live as long as the process.
//
// Safe for concurrent use: ContextFor takes mu_ around the host cache.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kestrova::chromium {

class Authority {
 public:
  static Result<std::unique_ptr<Authority>> New();
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // The server context for `host` (a name, or an IP literal without
  // brackets): its certificate chain, the leaf key, no ALPN (so the client
  // speaks HTTP/1.1). Made on first use; valid as long as this Authority.
  Result<SSL_CTX*> ContextFor(const std::string& host);

  // The leaf key's SubjectPublicKeyInfo hashed with SHA-256, in Base64: the
  // form --ignore-certificate-errors-spki-list takes.
  const std::string& LeafSpkiHash() const { return leaf_spki_hash_; }
  // The CA certificate in PEM, for peers that verify chains (tests).
  std::string CaPEM() const;

 private:
  Authority() = default;
  Result<X509*> issue(const std::string& host);

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* leaf_key_ = nullptr;
  std::string leaf_spki_hash_;
  std::mutex mu_;
  std::map<std::string, SSL_CTX*> contexts_;  // guarded by mu_; owned
};

}  // namespace kestrova::chromium
