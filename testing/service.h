#pragma once
// A fake web API for testing clients. It listens on 127.0.0.1 (plain HTTP,
// or TLS with a certificate the test gives), records every request whole
// (method, target, headers in the order sent, body) and answers each one
// from a table of replies the test sets, including replies no good service
// gives: a reset, a body cut off. One request per connection, one
// connection at a time, served on a thread of its own.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrova::testworld {

struct SeenRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // the target before any "?"
  std::string query;   // after the "?", still escaped
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // framing removed
  // The first value of `name` (letter case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  // How the body is framed: Content-Length, chunked (in two chunks), or
  // by closing the connection.
  enum class Framing { kLength, kChunked, kClose } framing = Framing::kLength;
  // kReset: the connection is reset (RST) once the request has been read.
  // kResetOnHead: reset as soon as the request's head has been read, while
  // the client may still be sending its body (the request is recorded
  // without it). kAnswerOnHead: as soon as the head has been read, answer
  // and close, as a server refusing a body too large does. kCutOff: the
  // head promises the whole body, half of it follows in small pieces, then
  // the connection closes.
  enum class Fault { kNone, kReset, kResetOnHead, kAnswerOnHead, kCutOff } fault = Fault::kNone;
};
// A reply with Content-Type application/json.
Reply JSONReply(std::string body, int status = 200);
// A 200 reply that fails as `fault` says, with `body` (which kCutOff cuts).
Reply FaultReply(Reply::Fault fault, std::string body = "");

class FakeService {
 public:
  // TLS with the PEM files `cert_file` (chain) and `key_file` when given,
  // else plain HTTP.
  static Result<std::unique_ptr<FakeService>> Start(const std::string& cert_file = "",
                                                    const std::string& key_file = "");
  ~FakeService();  // stops serving and waits for the serving thread
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:P", or "https://localhost:P" with TLS.
  std::string URL() const;
  int port() const { return port_; }
  // Answers `method` requests for `path` (the target without its query)
  // with `reply` from now on. Requests nothing answers get 404 and a JSON
  // body {"error":"not found"}.
  void On(std::string method, std::string path, Reply reply);
  // Every request read so far, in order of arrival.
  std::vector<SeenRequest> Requests() const;
  void ClearRequests();

 private:
  FakeService() = default;
  void serve();
  void serveOne(std::unique_ptr<net::Conn> conn);
  // Records `req` and finds its reply.
  Reply replyFor(const SeenRequest& req);
  // The reply for a request not yet recorded, or nullopt.
  std::optional<Reply> routeFor(const std::string& method, const std::string& path);

  std::unique_ptr<net::Listener> listener_;
  SSL_CTX* tls_ = nullptr;  // null for plain HTTP
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::pair<std::pair<std::string, std::string>, Reply>> routes_;  // guarded by mu_
  std::vector<SeenRequest> requests_;                                          // guarded by mu_
  net::Conn* current_ = nullptr;  // guarded by mu_: the connection being served, to close on stop
  bool stopping_ = false;         // guarded by mu_
  sync::Task task_;               // started last, joined first
};

}  // namespace kestrova::testworld
