#include "base/http/client.h"

#include <pthread.h>
#include <signal.h>

#include "base/net/conn.h"
#include "base/tls/tls.h"

namespace kestrova::http {

namespace {

// The URL for error texts: a password in the userinfo is hidden.
std::string shown(const URL& url) {
  URL u = url;
  if (size_t colon = u.userinfo.find(':'); colon != std::string::npos) {
    u.userinfo = u.userinfo.substr(0, colon + 1) + "xxxxx";
  }
  return u.String();
}

Result<std::unique_ptr<io::ReadWriteCloser>> dial(const URL& url) {
  bool tls = url.scheme == "https";
  if (!tls && url.scheme != "http") return Error::New("unsupported protocol scheme " + Quote(url.scheme));
  std::string host = url.Hostname();
  if (host.empty()) return Error::New("no host in request URL");
  std::string port = url.Port();
  if (port.empty()) port = tls ? "443" : "80";
  std::string address = net::JoinHostPort(host, port);
  if (!tls) {
    Result<std::unique_ptr<net::Conn>> c = net::DialTCP(address);
    if (!c.ok()) return c.error();
    return std::unique_ptr<io::ReadWriteCloser>(std::move(*c));
  }
  tls::Config config;
  config.server_name = host;
  config.next_protos = {"http/1.1"};
  Result<std::unique_ptr<tls::Conn>> c = tls::Dial(address, config);
  if (!c.ok()) return c.error();
  return std::unique_ptr<io::ReadWriteCloser>(std::move(*c));
}

// Keeps SIGPIPE from ending the process while this thread writes to a
// socket whose peer has gone: the TLS layer writes with write(2), which
// raises it on Linux. The signal stays blocked on this thread while this
// lives, and one that the writes raised is taken away before unblocking.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    pending_before_ = pending();
  }
  ~QuietPipe() {
    if (!pending_before_ && pending()) {
      int sig;
      sigwait(&pipe_, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  bool pending() const {
    sigset_t set;
    return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_, old_;
  bool pending_before_ = false;
};

// The reply's body: reads through the connection it owns.
class ConnBody final : public io::ReadCloser {
 public:
  ConnBody(std::unique_ptr<io::ReadWriteCloser> conn, std::string where)
      : conn_(std::move(conn)), br_(*conn_), where_(std::move(where)) {}
  ~ConnBody() override { (void)Close(); }
  io::ReadWriteCloser& conn() { return *conn_; }
  io::BufReader& reader() { return br_; }
  void SetBody(std::unique_ptr<io::ReadCloser> body) { body_ = std::move(body); }

  Result<size_t> Read(std::span<char> buf) override {
    QuietPipe quiet;  // a TLS read may answer the peer
    Result<size_t> n = body_->Read(buf);
    if (!n.ok() && !Is(n.error(), ErrEOF())) return Wrap(n.error(), where_ + ": read body");
    return n;
  }
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Error e = body_ ? body_->Close() : Error();
    return Join(e, conn_->Close());
  }

 private:
  std::unique_ptr<io::ReadWriteCloser> conn_;
  io::BufReader br_;                     // borrows *conn_
  std::unique_ptr<io::ReadCloser> body_;  // borrows br_
  std::string where_;                     // the request, for error texts
  bool closed_ = false;
};

Result<Response> exchange(Request& req, const std::string& where) {
  QuietPipe quiet;
  Result<std::unique_ptr<io::ReadWriteCloser>> conn = dial(req.url);
  if (!conn.ok()) return conn.error();
  auto owner = std::make_unique<ConnBody>(std::move(*conn), where);
  HeaderSet(req.header, "Connection", "close");
  io::BufWriter w(owner->conn());  // the head and a small body in one write
  Error e = WriteRequest(w, req);
  if (!e) e = w.Flush();
  if (e) return e;
  Result<Response> resp = ReadResponse(owner->reader(), req.method);
  if (!resp.ok()) return resp.error();
  owner->SetBody(std::move(resp->body));
  resp->body = std::move(owner);
  return resp;
}

}  // namespace

Result<Response> RoundTrip(Request& req) {
  const std::string where = (req.method.empty() ? "GET" : req.method) + " " + Quote(shown(req.url));
  Result<Response> resp = exchange(req, where);
  if (!resp.ok()) return Wrap(resp.error(), where);
  return resp;
}

}  // namespace kestrova::http
