#include "base/tls/tls.h"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace kestrova::tls {

struct Callbacks {
  static int decompressBrotli(SSL*, CRYPTO_BUFFER** out, size_t uncompressed_len, const uint8_t* in,
                              size_t in_len);
  static int verify(X509_STORE_CTX* store_ctx, void*);
  static int newSession(SSL* ssl, SSL_SESSION* session);
};

namespace {

// Chrome's TLS 1.2 suites in its order; BoringSSL puts the three TLS 1.3
// suites first on its own, in the order Chrome uses on AES hardware.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr uint16_t kSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemDir = "/etc/ssl/certs";
constexpr size_t kMaxCachedSessions = 256;

std::string lastSSLError() {
  uint32_t e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  std::string s = buf;
  // "error:10000410:SSL routines:OPENSSL_internal:SSLV3_ALERT_HANDSHAKE_FAILURE"
  // -> the reason, lower case, which is what a reader can act on.
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) s = s.substr(colon + 1);
  for (char& c : s) {
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// One context per root store, shared by every connection: contexts are
// thread-safe and carry the session cache, so resumption (and the
// session_ticket extension Chrome offers) works across connections.
struct Cached {
  SSL_SESSION* session = nullptr;
  // The chains verified when the session was made: a resumed handshake
  // verifies nothing, yet its connection state should still show them.
  std::vector<std::vector<std::string>> chains;
};

struct Context {
  SSL_CTX* ctx = nullptr;
  std::mutex mu;
  std::map<std::string, Cached> sessions;  // guarded by mu
};

Result<Context*> contextFor(const std::string& root_file) {
  static std::mutex mu;
  static auto* contexts = new std::map<std::string, Context*>();  // lives for the process
  // Keyed by the roots in effect, so a changed SSL_CERT_FILE takes effect.
  std::string file = root_file;
  if (file.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env) file = env;
  }
  std::lock_guard lk(mu);
  auto it = contexts->find(file);
  if (it != contexts->end()) return it->second;

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return Error::New("new context: " + lastSSLError());
  auto fail = [&](std::string what) -> Error {
    SSL_CTX_free(ctx);
    return Error::New(what + ": " + lastSSLError());
  };
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    return fail("protocol versions");
  }
  if (!SSL_CTX_set_strict_cipher_list(ctx, kCipherList)) return fail("cipher list");
  // With a post-quantum group first, the hello carries key shares for the
  // first two: X25519MLKEM768 and X25519, after the GREASE share.
  if (!SSL_CTX_set1_curves_list(ctx, "X25519MLKEM768:X25519:P-256:P-384")) return fail("groups");
  if (!SSL_CTX_set_verify_algorithm_prefs(ctx, kSigAlgs, std::size(kSigAlgs))) {
    return fail("signature algorithms");
  }
  SSL_CTX_enable_ocsp_stapling(ctx);
  SSL_CTX_enable_signed_cert_timestamps(ctx);
  SSL_CTX_set_grease_enabled(ctx, 1);
  SSL_CTX_set_permute_extensions(ctx, 1);
  if (!SSL_CTX_add_cert_compression_alg(ctx, TLSEXT_cert_compression_brotli, nullptr,
                                        Callbacks::decompressBrotli)) {
    return fail("certificate compression");
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, Callbacks::newSession);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const std::string key = file;
  const char* dir = nullptr;
  if (file.empty()) {
    file = kSystemBundle;
    const char* env_dir = std::getenv("SSL_CERT_DIR");
    dir = env_dir && *env_dir ? env_dir : kSystemDir;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) file.clear();
  }
  if (!SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(), dir)) {
    return fail("load roots " + (file.empty() ? std::string(dir) : file));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, Callbacks::verify, nullptr);

  auto* c = new Context;
  c->ctx = ctx;
  SSL_CTX_set_app_data(ctx, c);
  (*contexts)[key] = c;
  return c;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string der(const CRYPTO_BUFFER* b) {
  return std::string(reinterpret_cast<const char*>(CRYPTO_BUFFER_data(b)), CRYPTO_BUFFER_len(b));
}

// The SCT list extension is a 16-bit-length list of 16-bit-length items.
std::vector<std::string> splitSCTList(const uint8_t* p, size_t n) {
  std::vector<std::string> out;
  if (n < 2) return out;
  size_t total = (size_t{p[0]} << 8) | p[1];
  if (total + 2 > n) return out;
  size_t i = 2, end = 2 + total;
  while (i + 2 <= end) {
    size_t len = (size_t{p[i]} << 8) | p[i + 1];
    i += 2;
    if (i + len > end) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return out;
}

}  // namespace

int Callbacks::decompressBrotli(SSL*, CRYPTO_BUFFER** out, size_t uncompressed_len,
                                const uint8_t* in, size_t in_len) {
  uint8_t* data = nullptr;
  CRYPTO_BUFFER* buf = CRYPTO_BUFFER_alloc(&data, uncompressed_len);
  if (!buf) return 0;
  size_t out_len = uncompressed_len;
  if (BrotliDecoderDecompress(in_len, in, &out_len, data) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_len != uncompressed_len) {
    CRYPTO_BUFFER_free(buf);
    return 0;
  }
  *out = buf;
  return 1;
}

// Verifies as BoringSSL would (the SSL's host or IP check applies) and keeps
// the chain that was built, which BoringSSL does not expose afterwards.
int Callbacks::verify(X509_STORE_CTX* store_ctx, void*) {
  int ok = X509_verify_cert(store_ctx);
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl ? static_cast<Conn*>(SSL_get_app_data(ssl)) : nullptr;
  if (ok == 1 && conn) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store_ctx);
    std::vector<std::string> ders;
    for (size_t i = 0; chain && i < sk_X509_num(chain); i++) {
      uint8_t* buf = nullptr;
      int len = i2d_X509(sk_X509_value(chain, i), &buf);
      if (len > 0) ders.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
      OPENSSL_free(buf);
    }
    conn->verified_.push_back(std::move(ders));
  }
  return ok;
}

int Callbacks::newSession(SSL* ssl, SSL_SESSION* session) {
  auto* conn = static_cast<Conn*>(SSL_get_app_data(ssl));
  auto* ctx = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!conn || !ctx) return 0;
  std::lock_guard lk(ctx->mu);
  if (ctx->sessions.size() >= kMaxCachedSessions && !ctx->sessions.count(conn->session_key_)) {
    SSL_SESSION_free(ctx->sessions.begin()->second.session);
    ctx->sessions.erase(ctx->sessions.begin());
  }
  Cached& slot = ctx->sessions[conn->session_key_];
  if (slot.session) SSL_SESSION_free(slot.session);
  slot.session = session;
  // TLS 1.3 tickets arrive after the handshake, when the chains have moved
  // into the connection state.
  slot.chains = conn->state_.handshake_complete ? conn->state_.verified_chains : conn->verified_;
  return 1;  // we keep the reference
}

Conn::Conn(std::unique_ptr<net::Conn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}

Conn::~Conn() {
  if (!tcp_->closed()) (void)tcp_->Close();
  SSL_free(ssl_);
}

Result<std::unique_ptr<Conn>> Dial(const std::string& address, const Config& config) {
  Result<std::unique_ptr<net::Conn>> tcp = net::DialTCP(address);
  if (!tcp.ok()) return tcp.error();
  return Conn::Client(std::move(*tcp), config);
}

Result<std::unique_ptr<Conn>> Conn::Client(std::unique_ptr<net::Conn> tcp, const Config& config) {
  auto closeWith = [&](Error e) -> Error {
    (void)tcp->Close();
    return Wrap(e, "tls handshake");
  };
  Result<Context*> ctx = contextFor(config.root_file);
  if (!ctx.ok()) return closeWith(ctx.error());
  Result<SSL*> ssl = newSSL((*ctx)->ctx, *tcp);
  if (!ssl.ok()) return closeWith(ssl.error());
  SSL_set_connect_state(*ssl);
  std::unique_ptr<Conn> c(new Conn(std::move(tcp), *ssl));
  if (Error e = c->handshake(config)) {
    (void)c->tcp_->Close();
    return Wrap(e, "tls handshake");
  }
  return c;
}

Result<std::unique_ptr<Conn>> Conn::Server(std::unique_ptr<net::Conn> tcp, SSL_CTX* ctx,
                                           std::chrono::milliseconds handshake_timeout) {
  Result<SSL*> ssl = newSSL(ctx, *tcp);
  if (!ssl.ok()) {
    (void)tcp->Close();
    return Wrap(ssl.error(), "tls handshake");
  }
  SSL_set_accept_state(*ssl);
  std::unique_ptr<Conn> c(new Conn(std::move(tcp), *ssl));
  if (Error e = c->serverHandshake(handshake_timeout)) {
    (void)c->tcp_->Close();
    return Wrap(e, "tls handshake");
  }
  return c;
}

Result<SSL*> Conn::newSSL(SSL_CTX* ctx, net::Conn& tcp) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return Error::New(lastSSLError());
  int flags = ::fcntl(tcp.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(tcp.fd(), F_SETFL, flags | O_NONBLOCK) < 0 || !SSL_set_fd(ssl, tcp.fd())) {
    int err = errno;
    SSL_free(ssl);
    return ErrnoError(err);
  }
  return ssl;
}

Error Conn::serverHandshake(std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) deadline_ = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) break;
    bool retry = false;
    Error e = sslError(ret, "handshake", retry);
    if (!retry) return e;
  }
  deadline_.reset();
  const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  fillState(sni ? sni : "");
  return {};
}

Error Conn::handshake(const Config& config) {
  SSL_set_app_data(ssl_, this);
  bool ip = isIPLiteral(config.server_name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (ip) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str())) {
      return Error::New("bad IP address " + Quote(config.server_name));
    }
  } else {
    if (config.server_name.empty()) return Error::New("no server name");
    if (!SSL_set_tlsext_host_name(ssl_, config.server_name.c_str()) ||
        !X509_VERIFY_PARAM_set1_host(param, config.server_name.data(), config.server_name.size())) {
      return Error::New("server name " + Quote(config.server_name) + ": " + lastSSLError());
    }
  }
  std::string alpn;
  for (const std::string& p : config.next_protos) {
    alpn.push_back(static_cast<char>(p.size()));
    alpn += p;
  }
  if (!alpn.empty() &&
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()) != 0) {
    return Error::New("alpn: " + lastSSLError());
  }
  for (const std::string& p : config.next_protos) {
    // Chrome offers ALPS with empty settings for h2 only.
    if (p == "h2" &&
        !SSL_add_application_settings(ssl_, reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                                      nullptr, 0)) {
      return Error::New("alps: " + lastSSLError());
    }
  }
  SSL_set_enable_ech_grease(ssl_, 1);
  if (!config.groups_for_test.empty() && !SSL_set1_curves_list(ssl_, config.groups_for_test.c_str())) {
    return Error::New("groups: " + lastSSLError());
  }

  session_key_ = config.server_name + "@" + tcp_->RemoteAddr();
  std::vector<std::vector<std::string>> resumed_chains;
  auto* ctx = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl_)));
  {
    std::lock_guard lk(ctx->mu);
    auto it = ctx->sessions.find(session_key_);
    if (it != ctx->sessions.end() && !config.full_handshake_for_test) {
      SSL_set_session(ssl_, it->second.session);
      resumed_chains = it->second.chains;
    }
  }

  if (config.handshake_timeout.count() > 0) {
    deadline_ = std::chrono::steady_clock::now() + config.handshake_timeout;
  }
  for (;;) {
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) break;
    bool retry = false;
    uint32_t first = ERR_peek_error();
    bool cert_failed = ERR_GET_LIB(first) == ERR_LIB_SSL &&
                       ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    Error e = sslError(ret, "handshake", retry);
    if (!retry) {
      long v = SSL_get_verify_result(ssl_);
      if (cert_failed && v != X509_V_OK) {
        std::string why = X509_verify_cert_error_string(v);
        for (char& ch : why) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return Error::New("certificate verify failed: " + why);
      }
      return e;
    }
  }
  deadline_.reset();
  fillState(ip ? "" : config.server_name);
  if (state_.did_resume && state_.verified_chains.empty()) state_.verified_chains = std::move(resumed_chains);
  return {};
}

Error Conn::sslError(int ret, const char* op, bool& retry) {
  int err = SSL_get_error(ssl_, ret);
  int saved_errno = errno;
  retry = false;
  if (tcp_->closed()) {
    ERR_clear_error();
    return ErrNetClosed();
  }
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      Error e = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      retry = !e;
      return e;
    }
    case SSL_ERROR_ZERO_RETURN:
      return ErrEOF();
    case SSL_ERROR_SYSCALL: {
      std::string reason = lastSSLError();
      if (!reason.empty()) return Error::New(reason);
      // The peer closed TCP without close_notify. Browsers accept that as
      // the end of data, and so do we.
      if (ret == 0 || saved_errno == 0) return std::string(op) == "handshake" ? ErrUnexpectedEOF() : ErrEOF();
      return Wrap(ErrnoError(saved_errno), op);
    }
    default: {
      std::string reason = lastSSLError();
      return Error::New(reason.empty() ? std::string(op) + " failed" : reason);
    }
  }
}

Error Conn::wait(short events) {
  pollfd p{tcp_->fd(), events, 0};
  for (;;) {
    if (tcp_->closed()) return ErrNetClosed();
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::New("timeout");
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n == 0) continue;  // the deadline check above ends it
    if (errno != EINTR) return Wrap(ErrnoError(errno), "poll");
  }
}

Result<size_t> Conn::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    int err;
    {
      std::lock_guard lk(mu_);
      if (tcp_->closed()) return ErrNetClosed();
      Result<size_t> got = readAvailable(buf, err);
      if (!got.ok() || *got > 0) return got;
    }
    if (Error w = wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN)) return w;
  }
}

// Every record already received, up to `buf`, not only the first: a reader
// with a large buffer takes a burst in one call instead of one call per
// record. Returns 0 with `err` set when the caller has to wait first. A
// failure after some bytes is left for the next call, which meets it again.
Result<size_t> Conn::readAvailable(std::span<char> buf, int& err) {
  size_t got = 0;
  while (got < buf.size()) {
    int want = static_cast<int>(std::min<size_t>(buf.size() - got, 1 << 30));
    int ret = SSL_read(ssl_, buf.data() + got, want);
    if (ret > 0) {
      got += static_cast<size_t>(ret);
      continue;
    }
    // BoringSSL's error queue is per thread: read it before unlocking.
    err = SSL_get_error(ssl_, ret);
    if (got > 0) {
      ERR_clear_error();
      return got;
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      bool retry;
      return sslError(ret, "read", retry);
    }
    return size_t{0};
  }
  return got;
}

Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int err;
    {
      std::lock_guard lk(mu_);
      if (tcp_->closed()) return ErrNetClosed();
      int ret = SSL_write(ssl_, data.data(), want);
      if (ret > 0) {
        data.remove_prefix(static_cast<size_t>(ret));
        continue;
      }
      err = SSL_get_error(ssl_, ret);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        bool retry;
        return Wrap(sslError(ret, "write", retry), "write");
      }
    }
    if (Error w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
  }
  return {};
}

Error Conn::Close() { return tcp_->Close(); }

void Conn::fillState(const std::string& sni) {
  ConnectionState& s = state_;
  s.version = static_cast<uint16_t>(SSL_version(ssl_));
  s.handshake_complete = true;
  s.did_resume = SSL_session_reused(ssl_) == 1;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) s.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  const uint8_t* p = nullptr;
  unsigned plen = 0;
  SSL_get0_alpn_selected(ssl_, &p, &plen);
  s.negotiated_protocol.assign(reinterpret_cast<const char*>(p), plen);
  s.negotiated_protocol_is_mutual = plen > 0;
  s.server_name = sni;
  if (const STACK_OF(CRYPTO_BUFFER)* certs = SSL_get0_peer_certificates(ssl_)) {
    for (size_t i = 0; i < sk_CRYPTO_BUFFER_num(certs); i++) {
      s.peer_certificates.push_back(der(sk_CRYPTO_BUFFER_value(certs, i)));
    }
  }
  s.verified_chains = std::move(verified_);
  size_t n = 0;
  SSL_get0_signed_cert_timestamp_list(ssl_, &p, &n);
  s.signed_certificate_timestamps = splitSCTList(p, n);
  SSL_get0_ocsp_response(ssl_, &p, &n);
  s.ocsp_response.assign(reinterpret_cast<const char*>(p), n);
  uint8_t unique[64];
  size_t ulen = 0;
  if (SSL_get_tls_unique(ssl_, unique, &ulen, sizeof unique)) {
    s.tls_unique.assign(reinterpret_cast<const char*>(unique), ulen);
  }
  s.ech_accepted = SSL_ech_accepted(ssl_) == 1;
}

}  // namespace kestrova::tls
