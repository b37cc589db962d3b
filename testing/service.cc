#include "testing/service.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "base/http/http1.h"
#include "base/io/io.h"

namespace kestrova::testworld {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The served side of one connection: plain, or TLS over it.
class Side final : public io::Reader, public io::Writer {
 public:
  Side(net::Conn& conn, SSL* ssl) : conn_(conn), ssl_(ssl) {}
  ~Side() override { SSL_free(ssl_); }
  Error Handshake() {
    if (ssl_ && SSL_accept(ssl_) != 1) return Error::New("tls accept failed");
    return {};
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (!ssl_) return conn_.Read(buf);
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 20)));
    if (n > 0) return static_cast<size_t>(n);
    return ErrEOF();
  }
  Error Write(std::string_view data) override {
    if (!ssl_) return conn_.Write(data);
    if (data.empty()) return {};
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
      return Error::New("tls write failed");
    }
    return {};
  }
  // Ends the connection: close_notify first under TLS.
  void Finish() {
    if (ssl_) SSL_shutdown(ssl_);
    (void)conn_.CloseWrite();
  }

 private:
  net::Conn& conn_;
  SSL* ssl_;  // owned; null for plain HTTP
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Result<SeenRequest> readHead(io::BufReader& br) {
  Result<std::string> line = br.ReadLine();
  if (!line.ok()) return line.error();
  std::string_view l = trimOWS(*line);
  size_t sp1 = l.find(' '), sp2 = l.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return Error::New("bad request line");
  SeenRequest req;
  req.method = l.substr(0, sp1);
  req.target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (;;) {
    Result<std::string> h = br.ReadLine();
    if (!h.ok()) return h.error();
    std::string_view hv = trimOWS(*h);
    if (hv.empty()) break;
    size_t colon = hv.find(':');
    if (colon == std::string_view::npos) return Error::New("bad header line");
    req.headers.emplace_back(hv.substr(0, colon), trimOWS(hv.substr(colon + 1)));
  }
  return req;
}

Error readBody(io::BufReader& br, SeenRequest& req) {
  std::unique_ptr<io::ReadCloser> body;
  if (equalFold(req.Header("Transfer-Encoding"), "chunked")) {
    body = http::NewChunkedReader(br, std::make_shared<http::Header>());
  } else if (std::string n = req.Header("Content-Length"); !n.empty()) {
    body = http::NewLengthReader(br, std::stoll(n));
  }
  if (body) {
    Result<std::string> all = io::ReadAll(*body);
    if (!all.ok()) return all.error();
    req.body = std::move(*all);
  }
  return {};
}

Error writeReply(Side& side, const Reply& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(http::StatusText(r.status)) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (r.framing == Reply::Framing::kChunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.framing == Reply::Framing::kLength) {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (r.fault == Reply::Fault::kCutOff) {
    if (Error e = side.Write(head)) return e;
    std::string_view half = std::string_view(r.body).substr(0, r.body.size() / 2);
    for (size_t at = 0; at < half.size(); at += 16) {
      if (Error e = side.Write(half.substr(at, 16))) return e;
    }
    return {};
  }
  if (r.framing != Reply::Framing::kChunked) return side.Write(head + r.body);
  std::string out = head;
  std::string_view body = r.body;
  for (std::string_view part : {body.substr(0, body.size() / 2), body.substr(body.size() / 2)}) {
    if (part.empty()) continue;
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len;
    out += part;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return side.Write(out);
}

}  // namespace

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool SeenRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return equalFold(kv.first, name); });
}

Reply JSONReply(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply FaultReply(Reply::Fault fault, std::string body) {
  Reply r;
  r.body = std::move(body);
  r.fault = fault;
  return r;
}

Result<std::unique_ptr<FakeService>> FakeService::Start(const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<FakeService> s(new FakeService);
  if (!cert_file.empty()) {
    s->tls_ = SSL_CTX_new(TLS_method());
    if (!s->tls_ || SSL_CTX_use_certificate_chain_file(s->tls_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->tls_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error::New("fake service: load " + cert_file + " and " + key_file);
    }
  }
  Result<std::unique_ptr<net::Listener>> l = net::ListenTCP("127.0.0.1:0");
  if (!l.ok()) return l.error();
  s->listener_ = std::move(*l);
  Result<std::pair<std::string, std::string>> hp = net::SplitHostPort(s->listener_->Addr());
  if (!hp.ok()) return hp.error();
  s->port_ = std::stoi(hp->second);
  FakeService* self = s.get();
  if (Error e = s->task_.Start([self] { self->serve(); })) return e;
  return s;
}

FakeService::~FakeService() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (current_) (void)current_->Close();
  }
  if (listener_) (void)listener_->Close();
  task_.join();
  SSL_CTX_free(tls_);
}

std::string FakeService::URL() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeService::On(std::string method, std::string path, Reply reply) {
  std::lock_guard lk(mu_);
  auto key = std::make_pair(std::move(method), std::move(path));
  for (auto& [k, r] : routes_) {
    if (k == key) {
      r = std::move(reply);
      return;
    }
  }
  routes_.emplace_back(std::move(key), std::move(reply));
}

std::vector<SeenRequest> FakeService::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeService::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::optional<Reply> FakeService::routeFor(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu_);
  for (const auto& [k, r] : routes_)
    if (k.first == method && k.second == path) return r;
  return std::nullopt;
}

Reply FakeService::replyFor(const SeenRequest& req) {
  std::optional<Reply> r = routeFor(req.method, req.path);
  std::lock_guard lk(mu_);
  requests_.push_back(req);
  return r ? *r : JSONReply("{\"error\":\"not found\"}", 404);
}

void FakeService::serve() {
  // A client that goes away mid-reply (as the tests make them do) must not
  // end the test with SIGPIPE: TLS writes use write(2). Blocked on this
  // thread only, a raised SIGPIPE just stays pending here.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    Result<std::unique_ptr<net::Conn>> conn = listener_->Accept();
    if (!conn.ok()) return;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      current_ = conn->get();
    }
    serveOne(std::move(*conn));
  }
}

void FakeService::serveOne(std::unique_ptr<net::Conn> conn) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, conn->fd());
  }
  {
    Side side(*conn, ssl);
    io::BufReader br(side);
    Result<SeenRequest> req = side.Handshake() ? Result<SeenRequest>(Error::New("handshake")) : readHead(br);
    if (req.ok()) {
      std::optional<Reply> early = routeFor(req->method, req->path);
      bool on_head = early && (early->fault == Reply::Fault::kResetOnHead ||
                               early->fault == Reply::Fault::kAnswerOnHead);
      if (on_head || !readBody(br, *req)) {
        Reply reply = replyFor(*req);
        if (reply.fault == Reply::Fault::kReset || reply.fault == Reply::Fault::kResetOnHead) {
          linger l{1, 0};  // closing the socket now sends a reset
          ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (!writeReply(side, reply)) {
          side.Finish();
        }
      }
    }
  }
  std::lock_guard lk(mu_);
  current_ = nullptr;
  conn.reset();  // closes the socket: with lingering off, by a reset
}

}  // namespace kestrova::testworld
