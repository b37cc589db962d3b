#pragma once
// TLS client that presents Chrome 133's ClientHello: Chrome's cipher suites,
// groups with the X25519MLKEM768 key share, signature algorithms, ALPN with
// ALPS (new codepoint) for h2, brotli certificate compression, OCSP and SCT
// requests, session tickets, GREASE, extension permutation and ECH GREASE.
// Our BoringSSL (third_party/boringssl) adds the hybrid group and the ALPS
// codepoint to Debian's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/net/conn.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrova::tls {

// The connection's state after the handshake, field for field what an
// exchange record keeps. Byte strings hold raw bytes (DER, SCTs, OCSP).
struct ConnectionState {
  uint16_t version = 0;  // 0x0304 for TLS 1.3
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;  // ALPN, e.g. "h2"
  bool negotiated_protocol_is_mutual = false;
  std::string server_name;  // the SNI sent; "" for IP literals
  std::vector<std::string> peer_certificates;             // DER, in the order sent
  std::vector<std::vector<std::string>> verified_chains;  // DER, leaf first
  std::vector<std::string> signed_certificate_timestamps;
  std::string ocsp_response;
  std::string tls_unique;
  bool ech_accepted = false;
};

struct Config {
  // Host name or IP literal (without brackets) the certificate must match.
  // Names are sent as SNI; IP literals are not, as browsers do.
  std::string server_name;
  // ALPN protocols in preference order.
  std::vector<std::string> next_protos = {"h2", "http/1.1"};
  // PEM file of trusted roots; empty means $SSL_CERT_FILE when set, else
  // the system's bundle.
  std::string root_file;
  // Longest wait for the handshake; zero waits without limit. A server that
  // accepts TCP and then says nothing would otherwise hold the caller,
  // which has no Conn yet to close.
  std::chrono::milliseconds handshake_timeout{0};
  // Benchmarks compare Chrome's groups with others (OpenSSL names,
  // colon-separated, e.g. "X25519"); empty means Chrome's.
  std::string groups_for_test{};
  // Benchmarks time full handshakes: no cached session is offered.
  bool full_handshake_for_test = false;
};

// A client connection. One thread may Read while another Writes; Close may
// be called from any thread and makes blocked Read and Write calls return
// ErrNetClosed(). Calls into BoringSSL are serialised by mu_, which is never
// held while waiting for the socket.
class Conn final : public io::ReadWriteCloser {
 public:
  // Takes ownership of `tcp` (connected) and runs the handshake. Failures
  // read "tls handshake: <reason>"; the TCP connection is closed then.
  static Result<std::unique_ptr<Conn>> Client(std::unique_ptr<net::Conn> tcp, const Config& config);
  // Takes ownership of `tcp` (accepted) and runs the server handshake with
  // the certificate, key and settings of `ctx`, a server context that the
  // connection keeps a reference to. Waits at most `handshake_timeout` (zero:
  // without limit). Failures read "tls handshake: <reason>"; the TCP
  // connection is closed then. State().server_name is the SNI received.
  static Result<std::unique_ptr<Conn>> Server(std::unique_ptr<net::Conn> tcp, SSL_CTX* ctx,
                                              std::chrono::milliseconds handshake_timeout);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  // Closes the TCP connection (no close_notify: a blocked Read elsewhere
  // must return at once). Later calls fail with ErrNetClosed().
  Error Close() override;

  // Fixed after the handshake; valid as long as this Conn.
  const ConnectionState& State() const { return state_; }
  std::string LocalAddr() const { return tcp_->LocalAddr(); }
  std::string RemoteAddr() const { return tcp_->RemoteAddr(); }

 private:
  Conn(std::unique_ptr<net::Conn> tcp, SSL* ssl);
  // An SSL for `tcp` on `ctx`, the socket made non-blocking so that a call
  // waiting for it never holds mu_.
  static Result<SSL*> newSSL(SSL_CTX* ctx, net::Conn& tcp);
  Error handshake(const Config& config);
  Error serverHandshake(std::chrono::milliseconds timeout);
  // Waits until the socket is ready for `events` (poll flags) or closed,
  // or until `deadline` when one is set.
  Error wait(short events);
  Result<size_t> readAvailable(std::span<char> buf, int& err);  // under mu_
  Error sslError(int ret, const char* op, bool& retry);
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // handshake only
  void fillState(const std::string& sni);

  std::unique_ptr<net::Conn> tcp_;
  std::mutex mu_;
  SSL* ssl_;  // guarded by mu_ after the handshake
  std::string session_key_;  // server name and address: the session cache's key
  std::vector<std::vector<std::string>> verified_;  // set by the verify callback
  ConnectionState state_;
  friend struct Callbacks;
};

// Dials host:port over TCP and runs the TLS client handshake.
Result<std::unique_ptr<Conn>> Dial(const std::string& address, const Config& config);

}  // namespace kestrova::tls
