#include "base/http/h2.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/net/conn.h"
#include "base/sync/sync.h"
#include "base/tls/testpeer.h"
#include "base/tls/tls.h"

namespace kestrova::http {
namespace {

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

Result<Frame> readFrame(io::Reader& r) {
  std::string head(9, '\0');
  if (Error e = io::ReadFull(r, head)) return e;
  auto u = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  Frame f;
  size_t len = (size_t{u(0)} << 16) | (size_t{u(1)} << 8) | u(2);
  f.type = u(3);
  f.flags = u(4);
  f.stream = ((uint32_t{u(5)} << 24) | (uint32_t{u(6)} << 16) | (uint32_t{u(7)} << 8) | u(8)) & 0x7fffffff;
  f.payload.resize(len);
  if (Error e = io::ReadFull(r, f.payload)) return e;
  return f;
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(stream >> s);
  out += payload;
  return out;
}

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

uint32_t getU32(std::string_view s) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | static_cast<uint8_t>(s[3]);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields decodeHeaders(std::string_view block) {
  nghttp2_hd_inflater* inf;
  nghttp2_hd_inflate_new(&inf);
  Fields out;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inf);
  return out;
}

std::string encodeHeaders(const Fields& fields) {
  nghttp2_hd_deflater* def;
  nghttp2_hd_deflate_new(&def, 4096);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(def, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(def, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(),
                                    nva.size());
  nghttp2_hd_deflate_del(def);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// A raw HTTP/2 server on loopback (prior knowledge, no TLS): it records
// what the client sends up to its first HEADERS, then runs `respond`.
class RawServer {
 public:
  std::vector<Frame> first;  // frames through the first HEADERS
  Fields request;

  void Start(std::function<void(net::Conn&)> respond) {
    ln_ = std::move(net::ListenTCP("127.0.0.1:0").value());
    thread_ = std::thread([this, respond] {
      Result<std::unique_ptr<net::Conn>> c = ln_->Accept();
      if (!c.ok()) return;
      net::Conn* conn = c->get();
      {
        std::lock_guard lk(mu_);  // Stop may be closing it right now
        conn_ = std::move(*c);
      }
      std::string magic(24, '\0');
      if (io::ReadFull(*conn, magic) || magic != "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") return;
      for (;;) {
        Result<Frame> f = readFrame(*conn);
        if (!f.ok()) return;
        first.push_back(*f);
        if (f->type == NGHTTP2_HEADERS) break;
      }
      request = decodeHeaders(first.back().payload.substr(5));
      (void)conn->Write(frame(NGHTTP2_SETTINGS, 0, 0, ""));
      respond(*conn);
      done_.Fire();
    });
  }
  std::string Addr() const { return ln_->Addr(); }
  void Stop() {
    if (ln_) (void)ln_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    if (thread_.joinable()) thread_.join();
  }
  ~RawServer() { Stop(); }

 private:
  std::unique_ptr<net::Listener> ln_;
  std::mutex mu_;
  std::unique_ptr<net::Conn> conn_;  // guarded by mu_ until the thread is joined
  std::thread thread_;
  sync::Signal done_;
};

Request getRequest() {
  Request req;
  req.method = "GET";
  req.url = *ParseURL("https://h.test/p?q");
  req.host = "h.test";
  req.header = {{"User-Agent", {"UA"}}, {"Accept", {"*/*"}}, {"Cookie", {"a=1", "b=2"}},
                {"Connection", {"keep-alive"}}, {"Te", {"trailers"}}, {"Host", {"h.test"}},
                {"Upgrade", {"h2c"}}};
  req.header_order = {"user-agent", "cookie", "accept", "cookie", "connection", "te", "host"};
  return req;
}

std::string readSome(io::Reader& r, size_t want) {
  std::string out;
  char buf[64];
  while (out.size() < want) {
    Result<size_t> n = r.Read(std::span<char>(buf, std::min(sizeof buf, want - out.size())));
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(H2Client, ChromePrefaceAndRstMidBody) {
  RawServer srv;
  srv.Start([](net::Conn& c) {
    (void)c.Write(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "") +
                  frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                        encodeHeaders({{":status", "200"}, {"content-type", "text/plain"}, {"x-a", "1"}})) +
                  frame(NGHTTP2_DATA, 0, 1, "hel") + frame(NGHTTP2_RST_STREAM, 0, 1, u32(NGHTTP2_INTERNAL_ERROR)));
    std::string sink(1, '\0');
    (void)io::ReadFull(c, sink);  // until the client hangs up
  });
  Result<std::unique_ptr<net::Conn>> conn = net::DialTCP(srv.Addr());
  ASSERT_TRUE(conn.ok());
  Result<std::unique_ptr<H2Client>> client = H2Client::New(**conn);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Request req = getRequest();
  Result<Response> resp = (*client)->RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->proto, "HTTP/2.0");
  EXPECT_EQ(resp->proto_major, 2);
  EXPECT_EQ(resp->proto_minor, 0);
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "OK");
  EXPECT_EQ(resp->header, (Header{{"Content-Type", {"text/plain"}}, {"X-A", {"1"}}}));
  EXPECT_EQ(readSome(*resp->body, 3), "hel");
  char b[8];
  Result<size_t> more = resp->body->Read(b);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), "stream error: stream ID 1; INTERNAL_ERROR; received from peer");
  EXPECT_FALSE((*client)->Close());
  srv.Stop();

  // What Chrome sends first: SETTINGS, the connection WINDOW_UPDATE, HEADERS.
  ASSERT_EQ(srv.first.size(), 3u);
  EXPECT_EQ(srv.first[0].type, NGHTTP2_SETTINGS);
  std::string want_settings;
  for (auto [id, v] : std::vector<std::pair<uint16_t, uint32_t>>{{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}}) {
    want_settings += std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(v);
  }
  EXPECT_EQ(srv.first[0].payload, want_settings);
  EXPECT_EQ(srv.first[1].type, NGHTTP2_WINDOW_UPDATE);
  EXPECT_EQ(srv.first[1].stream, 0u);
  EXPECT_EQ(getU32(srv.first[1].payload), 15663105u);
  const Frame& h = srv.first[2];
  EXPECT_EQ(h.flags, NGHTTP2_FLAG_PRIORITY | NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM);
  EXPECT_EQ(getU32(h.payload), 0x80000000u) << "exclusive, depends on stream 0";
  EXPECT_EQ(static_cast<uint8_t>(h.payload[4]), 255) << "weight 256";
  EXPECT_EQ(srv.request, (Fields{{":method", "GET"}, {":authority", "h.test"}, {":scheme", "https"},
                                 {":path", "/p?q"}, {"user-agent", "UA"}, {"cookie", "a=1"},
                                 {"accept", "*/*"}, {"cookie", "b=2"}, {"te", "trailers"}}));
}

TEST(H2Client, ConnectionEndsMidBody) {
  struct { std::string name, tail, want; } cases[] = {
      {"goaway then close", frame(NGHTTP2_GOAWAY, 0, 0, u32(1) + u32(NGHTTP2_INTERNAL_ERROR) + "bye"),
       "server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=INTERNAL_ERROR, debug=\"bye\""},
      {"plain close", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv;
    std::string tail = c.tail;
    srv.Start([tail](net::Conn& conn) {
      (void)conn.Write(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                             encodeHeaders({{":status", "200"}, {"content-length", "100"}})) +
                       frame(NGHTTP2_DATA, 0, 1, "abc") + tail);
      (void)conn.Close();
    });
    Result<std::unique_ptr<net::Conn>> conn = net::DialTCP(srv.Addr());
    ASSERT_TRUE(conn.ok());
    Result<std::unique_ptr<H2Client>> client = H2Client::New(**conn);
    ASSERT_TRUE(client.ok());
    Request req = getRequest();
    Result<Response> resp = (*client)->RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->content_length, 100);
    EXPECT_EQ(readSome(*resp->body, 3), "abc");
    char b[8];
    Result<size_t> more = resp->body->Read(b);
    ASSERT_FALSE(more.ok());
    EXPECT_TRUE(Contains(more.error(), c.want)) << more.error().message();
    (void)(*client)->Close();
  }
}

TEST(H2Client, CloseUnblocksBodyReadAndUpload) {
  RawServer srv;
  srv.Start([](net::Conn& conn) {
    // A head, then nothing: the client's reads and its upload must wait.
    (void)conn.Write(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, encodeHeaders({{":status", "200"}})));
    std::string sink(1, '\0');
    while (!io::ReadFull(conn, sink)) {
    }
  });
  Result<std::unique_ptr<net::Conn>> conn = net::DialTCP(srv.Addr());
  ASSERT_TRUE(conn.ok());
  Result<std::unique_ptr<H2Client>> client = H2Client::New(**conn);
  ASSERT_TRUE(client.ok());
  sync::PipeEnds pipe = sync::NewPipe();  // a request body nobody writes
  Request req = getRequest();
  req.method = "POST";
  req.content_length = -1;
  req.body = std::move(pipe.r);
  Result<Response> resp = (*client)->RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto read = std::async(std::launch::async, [&] {
    char b[8];
    return resp->body->Read(b);
  });
  EXPECT_FALSE((*client)->Close());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(read.get().ok());
  // The request body was closed: its writer now fails.
  EXPECT_TRUE(Is(pipe.w->Write("x"), ErrClosedPipe()));
}

// nginx with TLS and h2 on loopback, a test CA in SSL_CERT_FILE.
class H2Nginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<tls::testpeer::TestCA>> ca = tls::testpeer::MakeTestCA();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = ca->release();
    ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
    Result<std::unique_ptr<tls::testpeer::Nginx>> n = tls::testpeer::StartNginx(
        *ca_,
        "    client_max_body_size 64m;\n"
        "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n"
        "    location = /teapot { return 418 \"short and stout\"; }\n");
    ASSERT_TRUE(n.ok()) << n.error().message();
    nginx_ = n->release();
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    std::ofstream(nginx_->root + "/big.bin") << big;
    big_ = new std::string(std::move(big));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete ca_;
    delete big_;
    ::unsetenv("SSL_CERT_FILE");
  }

  struct Client {
    std::unique_ptr<tls::Conn> tls;
    std::unique_ptr<H2Client> h2;
  };
  static Client connect() {
    Result<std::unique_ptr<tls::Conn>> t =
        tls::Dial("127.0.0.1:" + std::to_string(nginx_->port), tls::Config{"localhost", {"h2", "http/1.1"}, ""});
    EXPECT_TRUE(t.ok()) << t.error().message();
    if (!t.ok()) return {};
    EXPECT_EQ((*t)->State().negotiated_protocol, "h2");
    Result<std::unique_ptr<H2Client>> h = H2Client::New(**t);
    EXPECT_TRUE(h.ok());
    return {std::move(*t), h.ok() ? std::move(*h) : nullptr};
  }
  static Request request(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.url = *ParseURL("https://localhost:" + std::to_string(nginx_->port) + path);
    req.host = req.url.host;
    req.header = {{"Accept", {"*/*"}}, {"User-Agent", {"kestrova-test"}}};
    req.header_order = {"accept", "user-agent"};
    return req;
  }

  static tls::testpeer::TestCA* ca_;
  static tls::testpeer::Nginx* nginx_;
  static std::string* big_;
};
tls::testpeer::TestCA* H2Nginx::ca_ = nullptr;
tls::testpeer::Nginx* H2Nginx::nginx_ = nullptr;
std::string* H2Nginx::big_ = nullptr;

TEST_F(H2Nginx, SlowReaderGetsWholeBody) {
  Client c = connect();
  ASSERT_TRUE(c.h2);
  Request req = request("GET", "/big.bin");
  Result<Response> resp = c.h2->RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(big_->size()));
  EXPECT_EQ(HeaderGet(resp->header, "Server").substr(0, 5), "nginx");
  // Small reads: the windows must keep reopening as the body is read, past
  // both the 6 MiB stream window and the first connection window.
  std::string got;
  std::vector<char> buf(1000);
  for (;;) {
    Result<size_t> n = resp->body->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().message();
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == *big_) << got.size();
  EXPECT_FALSE(c.h2->Close());
}

TEST_F(H2Nginx, UploadThenDownload) {
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('0' + i % 10);
  {
    Client c = connect();
    ASSERT_TRUE(c.h2);
    Request req = request("PUT", "/dav/up.bin");
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<io::StringReader>(body);
    Result<Response> resp = c.h2->RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_code, 201);
    (void)io::ReadAll(*resp->body);
  }
  Client c = connect();
  ASSERT_TRUE(c.h2);
  Request req = request("GET", "/dav/up.bin");
  Result<Response> resp = c.h2->RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  Result<std::string> got = io::ReadAll(*resp->body);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == body) << got->size();
}

TEST_F(H2Nginx, StatusHeadAndNotFound) {
  struct { std::string method, path; int code; std::string reason, body; int64_t length; } cases[] = {
      {"GET", "/teapot", 418, "I'm a teapot", "short and stout", 15},
      {"GET", "/missing", 404, "Not Found", "", -2},
      {"HEAD", "/big.bin", 200, "OK", "", 8 << 20},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Client c = connect();
    ASSERT_TRUE(c.h2);
    Request req = request(tc.method, tc.path);
    Result<Response> resp = c.h2->RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_code, tc.code);
    EXPECT_EQ(resp->status, tc.reason);
    Result<std::string> body = io::ReadAll(*resp->body);
    ASSERT_TRUE(body.ok()) << body.error().message();
    if (tc.length != -2) {
      EXPECT_EQ(*body, tc.body);
      EXPECT_EQ(resp->content_length, tc.length);
    }
  }
}

TEST_F(H2Nginx, Http1OverTLSKeepsTheConnectionInStep) {
  Result<std::unique_ptr<tls::Conn>> t = tls::Dial("127.0.0.1:" + std::to_string(nginx_->port),
                                                   tls::Config{"localhost", {"http/1.1"}, ""});
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->State().negotiated_protocol, "http/1.1");
  io::BufReader br(**t, 4096);
  // Two requests on one connection: the second response parses only if the
  // first was consumed exactly.
  struct { std::string method, path; int code; size_t length; } cases[] = {
      {"GET", "/teapot", 418, 15}, {"HEAD", "/big.bin", 200, 0}, {"GET", "/big.bin", 200, 8 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req = request(c.method, c.path);
    ASSERT_FALSE(WriteRequest(**t, req));
    Result<Response> resp = ReadResponse(br, c.method);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_code, c.code);
    Result<std::string> body = io::ReadAll(*resp->body);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(body->size(), c.length);
  }
}

TEST(H2Client, RefusedBeforeTheHead) {
  RawServer srv;
  srv.Start([](net::Conn& conn) {
    (void)conn.Write(frame(NGHTTP2_GOAWAY, 0, 0, u32(0) + u32(NGHTTP2_NO_ERROR)));
    std::string sink(1, '\0');
    (void)io::ReadFull(conn, sink);
  });
  Result<std::unique_ptr<net::Conn>> conn = net::DialTCP(srv.Addr());
  ASSERT_TRUE(conn.ok());
  Result<std::unique_ptr<H2Client>> client = H2Client::New(**conn);
  ASSERT_TRUE(client.ok());
  Request req = getRequest();
  Result<Response> resp = (*client)->RoundTrip(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Contains(resp.error(), "REFUSED_STREAM")) << resp.error().message();
  EXPECT_FALSE((*client)->Close());
}

TEST(H2Client, RequestBodyMustMatchItsLength) {
  struct { std::string name; int64_t length; std::string body, want; } cases[] = {
      {"short", 10, "abc", "request body: http: ContentLength=10 with Body length 3"},
      {"long", 2, "abc", "request body: http: ContentLength=2 with Body length 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv;
    srv.Start([](net::Conn& conn) {
      std::string sink(1, '\0');
      while (!io::ReadFull(conn, sink)) {
      }
    });
    Result<std::unique_ptr<net::Conn>> conn = net::DialTCP(srv.Addr());
    ASSERT_TRUE(conn.ok());
    Result<std::unique_ptr<H2Client>> client = H2Client::New(**conn);
    ASSERT_TRUE(client.ok());
    Request req = getRequest();
    req.method = "POST";
    req.content_length = c.length;
    req.body = std::make_unique<io::StringReader>(c.body);
    Result<Response> resp = (*client)->RoundTrip(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), c.want);
    EXPECT_FALSE((*client)->Close());
  }
}

}  // namespace
}  // namespace kestrova::http
