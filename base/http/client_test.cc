#include "base/http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/tls/testpeer.h"
#include "testing/service.h"
#include "testing/world.h"

namespace kestrova::http {
namespace {

using testworld::FakeService;
using testworld::Reply;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<tls::testpeer::TestCA>> ca = tls::testpeer::MakeTestCA();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = ca->release();
    Result<tls::testpeer::Leaf> other = tls::testpeer::MakeLeaf(*ca_, "other.test");
    ASSERT_TRUE(other.ok()) << other.error().message();
    other_host_ = new tls::testpeer::Leaf(*other);
    ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete other_host_;
    delete ca_;
  }

  static std::unique_ptr<FakeService> start(bool tls) {
    Result<std::unique_ptr<FakeService>> s =
        tls ? FakeService::Start(ca_->cert_file, ca_->key_file) : FakeService::Start();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static inline tls::testpeer::TestCA* ca_ = nullptr;
  static inline tls::testpeer::Leaf* other_host_ = nullptr;
};

Request newRequest(std::string method, const std::string& url, std::string body = "") {
  Request req;
  req.method = std::move(method);
  Result<URL> u = ParseURL(url);
  EXPECT_TRUE(u.ok()) << url;
  if (u.ok()) req.url = *u;
  req.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) req.body = std::make_unique<io::StringReader>(std::move(body));
  return req;
}

struct Got {
  int status = 0;
  std::string body;
  std::string err;  // of the round trip or, after it, of reading the body
};

Got fetch(Request req) {
  Got g;
  Result<Response> resp = RoundTrip(req);
  if (!resp.ok()) {
    g.err = resp.error().message();
    return g;
  }
  g.status = resp->status_code;
  Result<std::string> body = io::ReadAll(*resp->body);
  if (!body.ok()) g.err = body.error().message();
  else g.body = *body;
  if (Error e = resp->body->Close()) g.err += e.message();
  return g;
}

TEST_F(ClientTest, ReadsEachFramingOverTCPAndTLS) {
  struct {
    const char* name;
    Reply reply;
    int status;
    std::string body;
  } cases[] = {
      {"length", testworld::JSONReply("{\"a\":1}"), 200, "{\"a\":1}"},
      {"chunked", Reply{201, {}, "first half, second half", Reply::Framing::kChunked}, 201, "first half, second half"},
      {"close", Reply{500, {{"Content-Type", "text/html"}}, "<h1>oops</h1>", Reply::Framing::kClose}, 500,
       "<h1>oops</h1>"},
      {"no-content", Reply{204, {}, "", Reply::Framing::kLength}, 204, ""},
      // Redirects are the caller's business: the reply comes back as it is.
      {"redirect", Reply{302, {{"Location", "/elsewhere"}}, "moved"}, 302, "moved"},
  };
  for (bool tls : {false, true}) {
    std::unique_ptr<FakeService> s = start(tls);
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over TCP"));
      s->On("GET", std::string("/") + c.name, c.reply);
      s->ClearRequests();
      Got g = fetch(newRequest("GET", s->URL() + "/" + c.name));
      EXPECT_EQ(g.err, "");
      EXPECT_EQ(g.status, c.status);
      EXPECT_EQ(g.body, c.body);
      EXPECT_EQ(s->Requests().size(), 1u);
    }
  }
}

TEST_F(ClientTest, SendsTheRequestAsGiven) {
  std::unique_ptr<FakeService> s = start(true);
  ASSERT_TRUE(s);
  Request req = newRequest("PATCH", s->URL() + "/api/x%2Fy?q=a+b", "{\"k\":\"v\"}");
  req.header = {{"Authorization", {"Bearer t0k"}}, {"Content-Type", {"application/json"}}};
  req.header_order = {"Authorization", "Content-Type", "Content-Length"};
  Got g = fetch(std::move(req));
  EXPECT_EQ(g.status, 404);
  ASSERT_EQ(s->Requests().size(), 1u);
  const testworld::SeenRequest seen = s->Requests()[0];
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.path, "/api/x%2Fy");
  EXPECT_EQ(seen.query, "q=a+b");
  EXPECT_EQ(seen.body, "{\"k\":\"v\"}");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "localhost:" + std::to_string(s->port())},
      {"Authorization", "Bearer t0k"},
      {"Content-Type", "application/json"},
      {"Content-Length", "9"},
      {"Connection", "close"},
  };
  EXPECT_EQ(seen.headers, want);
}

TEST_F(ClientTest, Failures) {
  std::unique_ptr<FakeService> plain = start(false);
  std::unique_ptr<FakeService> tls = start(true);
  Result<std::unique_ptr<FakeService>> wrong_host = FakeService::Start(other_host_->cert_file, other_host_->key_file);
  ASSERT_TRUE(plain && tls && wrong_host.ok());
  for (FakeService* s : {plain.get(), tls.get()}) {
    s->On("GET", "/reset", testworld::FaultReply(Reply::Fault::kReset));
    s->On("GET", "/cut", testworld::FaultReply(Reply::Fault::kCutOff, std::string(1000, 'x')));
  }
  Result<int> free_port = testworld::FreePort();
  ASSERT_TRUE(free_port.ok());
  struct {
    std::string url;
    std::string err;
  } cases[] = {
      {plain->URL() + "/reset", "GET \"" + plain->URL() + "/reset\": "},
      {tls->URL() + "/reset", "GET \"" + tls->URL() + "/reset\": "},
      {plain->URL() + "/cut", "unexpected EOF"},
      {tls->URL() + "/cut", "unexpected EOF"},
      {(*wrong_host)->URL() + "/", "tls handshake: certificate verify failed"},
      {"http://127.0.0.1:" + std::to_string(*free_port) + "/", "connection refused"},
      {"ftp://localhost/x", "GET \"ftp://localhost/x\": unsupported protocol scheme \"ftp\""},
      {"http://user:secret@127.0.0.1:" + std::to_string(*free_port) + "/",
       "GET \"http://user:xxxxx@127.0.0.1:" + std::to_string(*free_port) + "/\": dial tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Got g = fetch(newRequest("GET", c.url));
    EXPECT_NE(g.err.find(c.err), std::string::npos) << g.err;
    EXPECT_EQ(g.err.find("secret"), std::string::npos) << g.err;
  }
}

TEST_F(ClientTest, AnUntrustedCertificateIsRefused) {
  std::unique_ptr<FakeService> s = start(true);
  ASSERT_TRUE(s);
  ::setenv("SSL_CERT_FILE", ca_->other_ca_file.c_str(), 1);
  Got g = fetch(newRequest("GET", s->URL() + "/"));
  ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  EXPECT_NE(g.err.find("certificate verify failed"), std::string::npos) << g.err;
  EXPECT_TRUE(s->Requests().empty());
}

// A peer that goes away while a large body is still being sent gives an
// error; SIGPIPE must not end the process (this test would die of it).
TEST_F(ClientTest, PeerGoneDuringUpload) {
  for (bool tls : {false, true}) {
    for (Reply::Fault fault : {Reply::Fault::kResetOnHead, Reply::Fault::kAnswerOnHead}) {
      SCOPED_TRACE(std::string(tls ? "TLS " : "TCP ") + (fault == Reply::Fault::kResetOnHead ? "reset" : "answer"));
      std::unique_ptr<FakeService> s = start(tls);
      ASSERT_TRUE(s);
      s->On("POST", "/upload", testworld::FaultReply(fault));
      Got g = fetch(newRequest("POST", s->URL() + "/upload", std::string(8 << 20, 'z')));
      EXPECT_NE(g.err, "");
      EXPECT_EQ(s->Requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kestrova::http
