#pragma once
// The benches' upstream: loopback nginx with a throwaway CA that this
// process (and the programs it starts) trusts through SSL_CERT_FILE.

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/tls/testpeer.h"

namespace kestrova::bench {

struct TrustedNginx {
  std::unique_ptr<tls::testpeer::TestCA> ca;
  std::unique_ptr<tls::testpeer::Nginx> nginx;  // after ca: stopped first
};

// Makes the CA, points SSL_CERT_FILE at it and starts nginx with
// `server_body` (and a plain HTTP listener when `plain`).
inline Result<TrustedNginx> StartTrustedNginx(const std::string& server_body, bool plain = false) {
  TrustedNginx t;
  Result<std::unique_ptr<tls::testpeer::TestCA>> ca = tls::testpeer::MakeTrustedTestCA();
  if (!ca.ok()) return ca.error();
  t.ca = std::move(*ca);
  Result<std::unique_ptr<tls::testpeer::Nginx>> n = tls::testpeer::StartNginx(*t.ca, server_body, plain);
  if (!n.ok()) return n.error();
  t.nginx = std::move(*n);
  return t;
}

}  // namespace kestrova::bench
