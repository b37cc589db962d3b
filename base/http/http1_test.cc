#include "base/http/http1.h"

#include <gtest/gtest.h>
#include "base/io/iotest.h"

namespace kestrova::http {
namespace {

using iotest::StepReader;

std::string errText(const Error& e) { return e ? e.message() : ""; }

// Whatever the body gives, then "!" and the error text if it failed.
std::string drain(io::Reader& r) {
  std::string out;
  char buf[7];
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n.ok()) return Is(n.error(), ErrEOF()) ? out : out + "!" + n.error().message();
    out.append(buf, *n);
  }
}

std::vector<size_t> steps(const std::string& wire) { return {wire.size() + 1, 1, 3}; }

TEST(Header, CanonicalKey) {
  struct { std::string_view in, want; } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"}, {"sec-ch-ua", "Sec-Ch-Ua"},
      {"a b", "a b"}, {"x_y", "X_y"}, {"", ""}, {"-x", "-X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
  EXPECT_TRUE(HasToken("keep-alive, Close", "close"));
  EXPECT_FALSE(HasToken("closed", "close"));
}

TEST(URL, ParseAndPrint) {
  struct { std::string_view in; bool request; std::string_view host, path, query, str, err; } cases[] = {
      {"/a/b?x=1&y", true, "", "/a/b", "x=1&y", "/a/b?x=1&y", ""},
      {"http://Ex.com:8080/p%20q?z#f", true, "Ex.com:8080", "/p%20q", "z#f", "http://Ex.com:8080/p%20q?z#f", ""},
      {"https://[::1]:443/", false, "[::1]:443", "/", "", "https://[::1]:443/", ""},
      {"https://h.test/x#frag", false, "h.test", "/x", "", "https://h.test/x#frag", ""},
      {"*", true, "", "*", "", "*", ""},
      {"a/b", true, "", "", "", "", "invalid URI for request"},
      {"/a\x01", true, "", "", "", "", "invalid control character"},
      {"http://a b/", true, "", "", "", "", "invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = c.request ? ParseRequestURI(c.in) : ParseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_TRUE(Contains(u.error(), c.err)) << u.error().message();
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->String(), c.str);
  }
  URL v6 = *ParseURL("https://[2001:db8::1]:8443/x");
  EXPECT_EQ(v6.Hostname(), "2001:db8::1");
  EXPECT_EQ(v6.Port(), "8443");
  EXPECT_EQ(ParseURL("http://h.test/")->Port(), "");
}

struct ReqCase {
  std::string name, wire;
  std::string method, uri, host, body;
  int64_t content_length;
  Header header;
  std::string err;  // from ReadRequest
  std::string rest = "";  // what must stay unread after the body
  // The head as it came, line for line (checked when given): for whoever
  // needs more of it than the parsed fields, the header names' order and
  // spelling say.
  std::vector<std::string> head_lines = {};
};

TEST(ReadRequest, Table) {
  std::vector<ReqCase> cases = {
      {"get with two cookie lines",
       "GET /p?q=1 HTTP/1.1\r\nHost: a.test\r\nCookie: a=1\r\ncookie: b=2\r\nAccept:  */* \r\n\r\nNEXT",
       "GET", "/p?q=1", "a.test", "", 0,
       {{"Host", {"a.test"}}, {"Cookie", {"a=1", "b=2"}}, {"Accept", {"*/*"}}}, "", "NEXT",
       {"GET /p?q=1 HTTP/1.1", "Host: a.test", "Cookie: a=1", "cookie: b=2", "Accept:  */* "}},
      {"content-length body leaves the next message unread",
       "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n",
       "POST", "/u", "h", "hello", 5, {{"Host", {"h"}}, {"Content-Length", {"5"}}}, "",
       "GET / HTTP/1.1\r\n"},
      {"chunked with extension and trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: v\r\n\r\nNEXT",
       "POST", "/", "h", "abcde", -1, {{"Host", {"h"}}}, "", "NEXT"},
      {"chunk without trailer, chunked overrides content-length",
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "A\r\n0123456789\r\n0\r\n\r\n",
       "PUT", "/", "h", "0123456789", -1, {{"Host", {"h"}}}, ""},
      {"folded continuation line",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n  two\r\n\tthree\r\n\r\n",
       "GET", "/", "h", "", 0, {{"Host", {"h"}}, {"X-Long", {"one two three"}}}, "", "",
       {"GET / HTTP/1.1", "Host: h", "X-Long: one", "  two", "\tthree"}},
      {"absolute form takes the host from the URL",
       "GET http://u.test:81/x HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "http://u.test:81/x",
       "u.test:81", "", 0, {{"Host", {"other"}}}, ""},
      {"bare LF endings", "GET / HTTP/1.1\nHost: h\n\n", "GET", "/", "h", "", 0, {{"Host", {"h"}}}, "", "",
       {"GET / HTTP/1.1", "Host: h"}},
      {"empty input is a clean end", "", "", "", "", "", 0, {}, "EOF"},
      {"truncated head", "GET / HTTP/1.1\r\nHost: h\r\n", "", "", "", "", 0, {}, "unexpected EOF"},
      {"request line without version", "GET /\r\n\r\n", "", "", "", "", 0, {},
       "malformed HTTP request \"GET /\""},
      {"bad version", "GET / HTTP/1\r\n\r\n", "", "", "", "", 0, {}, "malformed HTTP version \"HTTP/1\""},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\n", "", "", "", "", 0, {}, "unsupported protocol version"},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", "", "", "", "", 0, {}, "invalid method"},
      {"missing colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", "", "", "", "", 0, {},
       "malformed MIME header line: Host h"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "", "", "", "", 0, {},
       "malformed MIME header line"},
      {"leading continuation", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", "", "", "", "", 0, {},
       "malformed MIME header initial line"},
      {"bad content-length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "", "", "", "", 0, {},
       "bad Content-Length \"1x\""},
      {"negative content-length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "", "", "", "", 0,
       {}, "bad Content-Length"},
      {"conflicting content-lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "", "", "", "", 0, {}, "multiple Content-Length"},
      {"unsupported transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "", "", "",
       "", 0, {}, "unsupported transfer encoding"},
      {"two host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", "", "", "", 0, {},
       "too many Host headers"},
      {"truncated length body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", "POST", "/",
       "h", "abc!unexpected EOF", 9, {{"Host", {"h"}}, {"Content-Length", {"9"}}}, ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "POST",
       "/", "h", "!invalid byte in chunk length", -1, {{"Host", {"h"}}}, ""},
      {"chunk data not followed by CRLF",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", "POST",
       "/", "h", "ab!malformed chunked encoding", -1, {{"Host", {"h"}}}, ""},
  };
  for (const auto& c : cases) {
    for (size_t step : steps(c.wire)) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      StepReader src(c.wire, step);
      io::BufReader br(src, 4096);
      Result<Request> req = ReadRequest(br);
      if (!c.err.empty()) {
        ASSERT_FALSE(req.ok());
        EXPECT_TRUE(Contains(req.error(), c.err)) << req.error().message();
        continue;
      }
      ASSERT_TRUE(req.ok()) << req.error().message();
      EXPECT_EQ(req->method, c.method);
      EXPECT_EQ(req->request_uri, c.uri);
      EXPECT_EQ(req->host, c.host);
      EXPECT_EQ(req->header, c.header);
      EXPECT_EQ(req->content_length, c.content_length);
      if (!c.head_lines.empty()) EXPECT_EQ(req->head_lines, c.head_lines);
      EXPECT_EQ(drain(*req->body), c.body);
      if (c.body.find('!') == std::string::npos) {
        EXPECT_EQ(*io::ReadAll(br), c.rest);
      }
    }
  }
}

TEST(ReadRequest, FieldsFromTheHead) {
  const std::string wire =
      "POST http://x.test/a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 2\r\n\r\nhi";
  StepReader src(wire, 1);
  io::BufReader br(src);
  Result<Request> req = ReadRequest(br);
  ASSERT_TRUE(req.ok()) << req.error().message();
  // HTTP/1.0 knows no chunked coding: the length frames the body.
  EXPECT_EQ(req->proto, "HTTP/1.0");
  EXPECT_EQ(req->proto_minor, 0);
  EXPECT_FALSE(req->close);
  EXPECT_TRUE(req->transfer_encoding.empty());
  EXPECT_EQ(req->content_length, 2);
  EXPECT_EQ(req->url.scheme, "http");
  EXPECT_EQ(req->url.String(), "http://x.test/a");
  EXPECT_EQ(drain(*req->body), "hi");

  io::StringReader src2("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  io::BufReader br2(src2);
  EXPECT_TRUE(ReadRequest(br2)->close);
  io::StringReader src3("CONNECT h.test:443 HTTP/1.1\r\n\r\n");
  io::BufReader br3(src3);
  Result<Request> connect = ReadRequest(br3);
  ASSERT_TRUE(connect.ok()) << connect.error().message();
  EXPECT_EQ(connect->host, "h.test:443");
  EXPECT_EQ(connect->url.scheme, "");
}

TEST(ReadRequest, HeadTooLong) {
  std::string wire = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
  io::StringReader src(wire);
  io::BufReader br(src);
  Result<Request> req = ReadRequest(br);
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().message(), "header too long");
}

struct RespCase {
  std::string name, wire, method;
  int code;
  std::string reason, body;
  int64_t content_length;
  bool close;
  std::string err;
  Header trailer = {};
};

TEST(ReadResponse, Table) {
  std::vector<RespCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", "GET", 200, "OK", "abc", 3, false, ""},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Grpc-Status\r\n\r\n4\r\nwiki\r\n0\r\n"
       "Grpc-Status: 0\r\n\r\n",
       "GET", 200, "OK", "wiki", -1, false, "", {{"Grpc-Status", {"0"}}}},
      {"close delimited", "HTTP/1.1 200 OK\r\n\r\nall of it", "GET", 200, "OK", "all of it", -1, true, ""},
      {"http/1.0 close delimited", "HTTP/1.0 200 OK\r\n\r\nold", "GET", 200, "OK", "old", -1, true, ""},
      {"HEAD keeps the length but has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD",
       200, "OK", "", 10, false, ""},
      {"1xx skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       "POST", 201, "Created", "ok", 2, false, ""},
      {"101 ends with an empty body",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05", "GET",
       101, "Switching Protocols", "", 0, false, ""},
      {"204 no body", "HTTP/1.1 204 No Content\r\n\r\n", "GET", 204, "No Content", "", 0, false, ""},
      {"304 ignores its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", "GET", 304,
       "Not Modified", "", 0, false, ""},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "GET", 200, "", "", 0, false, ""},
      {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET", 200, "OK",
       "abc!unexpected EOF", 10, false, ""},
      {"truncated chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "GET", 200,
       "OK", "ab!unexpected EOF", -1, false, ""},
      {"empty", "", "GET", 0, "", "", 0, false, "unexpected EOF"},
      {"no space", "HTTP/1.1\r\n\r\n", "GET", 0, "", "", 0, false, "malformed HTTP response \"HTTP/1.1\""},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", "GET", 0, "", "", 0, false, "malformed HTTP status code \"20\""},
      {"letters in code", "HTTP/1.1 2x0 OK\r\n\r\n", "GET", 0, "", "", 0, false, "malformed HTTP status code"},
      {"bad version", "HTTP/x 200 OK\r\n\r\n", "GET", 0, "", "", 0, false, "malformed HTTP version \"HTTP/x\""},
      {"bad header", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "GET", 0, "", "", 0, false,
       "malformed MIME header line: NoColon"},
      {"too many 1xx", std::string(200, 'x').replace(0, 200, [] {
         std::string s;
         for (int i = 0; i < 7; i++) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }()), "GET", 0, "", "", 0, false, "too many 1xx"},
  };
  for (const auto& c : cases) {
    for (size_t step : steps(c.wire)) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      StepReader src(c.wire, step);
      io::BufReader br(src, 4096);
      Result<Response> resp = ReadResponse(br, c.method);
      if (!c.err.empty()) {
        ASSERT_FALSE(resp.ok());
        EXPECT_TRUE(Contains(resp.error(), c.err)) << resp.error().message();
        continue;
      }
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status_code, c.code);
      EXPECT_EQ(resp->status, c.reason);
      EXPECT_EQ(resp->content_length, c.content_length);
      EXPECT_EQ(resp->close, c.close);
      EXPECT_EQ(drain(*resp->body), c.body);
      EXPECT_EQ(*resp->trailer, c.trailer);
      EXPECT_EQ(HeaderGet(resp->header, "Transfer-Encoding"), "");
    }
  }
}

Request outgoing(std::string method, std::string url) {
  Request req;
  req.method = std::move(method);
  req.url = *ParseURL(url);
  req.host = req.url.host;
  return req;
}

TEST(WriteRequest, HostFirstThenGivenOrder) {
  Request req = outgoing("GET", "https://a.test/p?q=1");
  req.header = {{"User-Agent", {"UA"}}, {"Cookie", {"a=1", "b=2"}}, {"Accept", {"*/*"}},
                {"X-Extra", {"e"}}, {"Host", {"ignored"}}};
  req.header_order = {"user-agent", "Cookie", "accept", "cookie", "host"};
  io::StringWriter w;
  ASSERT_FALSE(WriteRequest(w, req));
  EXPECT_EQ(w.str(),
            "GET /p?q=1 HTTP/1.1\r\nHost: a.test\r\nuser-agent: UA\r\nCookie: a=1\r\naccept: */*\r\n"
            "cookie: b=2\r\nX-Extra: e\r\n\r\n");
}

TEST(WriteRequest, BodyFraming) {
  struct { std::string name; int64_t len; std::vector<std::string> order; std::string want, err; } cases[] = {
      {"length right after host", 5, {"accept"}, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\naccept: a\r\n\r\nhello", ""},
      {"length where the order puts it", 5, {"accept", "content-length"},
       "POST / HTTP/1.1\r\nHost: h\r\naccept: a\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"chunked when unknown", -1, {"accept"},
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\naccept: a\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
      {"short body", 9, {}, "", "http: ContentLength=9 with Body length 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = outgoing("POST", "http://h/");
    req.header = {{"Accept", {"a"}}};
    req.header_order = c.order;
    req.content_length = c.len;
    bool closed = false;
    class Body : public io::ReadCloser {
     public:
      explicit Body(bool& closed) : r_("hello"), closed_(closed) {}
      Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
      Error Close() override { closed_ = true; return {}; }
      io::StringReader r_;
      bool& closed_;
    };
    req.body = std::make_unique<Body>(closed);
    io::StringWriter w;
    Error err = WriteRequest(w, req);
    EXPECT_EQ(errText(err), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(w.str(), c.want);
    }
    EXPECT_TRUE(closed);
  }
  Request empty_post = outgoing("POST", "http://h/");
  io::StringWriter w;
  ASSERT_FALSE(WriteRequest(w, empty_post));
  EXPECT_EQ(w.str(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
}

TEST(WriteRequest, RefusesHeaderInjection) {
  Request req = outgoing("GET", "http://h/");
  req.header = {{"X-A", {"v\r\nEvil: 1"}}};
  io::StringWriter w;
  EXPECT_TRUE(Contains(WriteRequest(w, req), "invalid header field value"));
  Request nohost;
  nohost.method = "GET";
  nohost.url = *ParseURL("/x");
  EXPECT_TRUE(Contains(WriteRequest(w, nohost), "no Host"));
}

// A body that yields its bytes, then fails with `end`.
class StepReaderBody final : public io::ReadCloser {
 public:
  StepReaderBody(std::string data, Error end) : r_(std::move(data), 64, std::move(end)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override { return {}; }

 private:
  StepReader r_;
};

Response upstream(int code, std::string reason, int64_t len, std::string body) {
  Response r;
  r.status_code = code;
  r.status = std::move(reason);
  r.content_length = len;
  r.body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

TEST(WriteResponse, Framing) {
  struct Case {
    std::string name;
    Response resp;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Response r = upstream(200, "OK", 5, "hello");
    r.header = {{"Content-Type", {"text/plain"}}, {"Content-Length", {"5"}}, {"A", {" x\r\ny ", "z"}}};
    cases.push_back({"known length, sorted and cleaned", std::move(r),
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nA: x  y\r\nA: z\r\nContent-Type: text/plain\r\n\r\nhello"});
  }
  {
    Response r = upstream(200, "Fine", -1, "hello");
    r.transfer_encoding = {"chunked"};
    cases.push_back({"chunked upstream", std::move(r),
                     "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
  }
  {
    Response r = upstream(200, "OK", -1, "hello");
    cases.push_back({"unknown length", std::move(r), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"});
  }
  {
    Response r = upstream(404, "", -1, "gone");
    r.proto = "HTTP/2.0";
    r.proto_major = 2;
    r.proto_minor = 0;
    r.header = {{"content-type", {"x"}}, {"server", {"nginx"}}};
    cases.push_back({"http2 uses the standard phrase", std::move(r),
                     "HTTP/2.0 404 Not Found\r\nConnection: close\r\nContent-Type: x\r\nServer: nginx\r\n\r\ngone"});
  }
  {
    Response r = upstream(200, "OK", 0, "sneaky");
    cases.push_back({"zero length that is not", std::move(r),
                     "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsneaky"});
  }
  {
    Response r = upstream(200, "OK", 0, "");
    cases.push_back({"empty body", std::move(r), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  }
  {
    Response r = upstream(204, "No Content", 0, "");
    cases.push_back({"204", std::move(r), "HTTP/1.1 204 No Content\r\n\r\n"});
  }
  {
    Response r = upstream(101, "Switching Protocols", 0, "");
    r.header = {{"Upgrade", {"websocket"}}, {"Connection", {"Upgrade"}}};
    cases.push_back({"101", std::move(r),
                     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"});
  }
  {
    Response r = upstream(200, "OK", 42, "");
    r.request_method = "HEAD";
    cases.push_back({"HEAD", std::move(r), "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"});
  }
  {
    Response r = upstream(200, "OK", -1, "x");
    r.header = {{"Connection", {"close"}}};
    r.proto_minor = 0;
    cases.push_back({"close already said", std::move(r), "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nx"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter w;
    ASSERT_FALSE(WriteResponse(w, c.resp));
    EXPECT_EQ(w.str(), c.want);
  }
}

// A body re-encoded on replay differs in length from the recorded one: it
// goes out as it comes and the end of the stream ends it.
TEST(WriteResponse, UntilClose) {
  const ResponseOptions replay{.length_unknown = true, .announce_trailer = true};
  auto recorded = [](int major, int minor, int code, Header h, std::string body) {
    Response r = upstream(code, std::string(StatusText(code)), 12345, std::move(body));
    r.proto_major = major;
    r.proto_minor = minor;
    r.header = std::move(h);
    return r;
  };
  struct Case {
    std::string name;
    Response resp;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"http2 with body",
                   recorded(2, 0, 200, {{"Content-Type", {"text/plain"}}, {"Content-Length", {"9"}}}, "hi"),
                   "HTTP/2.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nhi"});
  cases.push_back({"empty body", recorded(1, 1, 200, {}, ""), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  cases.push_back({"empty body after the fields", recorded(1, 1, 200, {{"X-A", {"1"}}}, ""),
                   "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"});
  cases.push_back({"empty 204", recorded(1, 1, 204, {}, ""), "HTTP/1.1 204 No Content\r\n\r\n"});
  cases.push_back({"empty 304", recorded(1, 1, 304, {}, ""), "HTTP/1.1 304 Not Modified\r\n\r\n"});
  cases.push_back({"a body even where the status has none", recorded(1, 1, 204, {}, "x"),
                   "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\nx"});
  cases.push_back({"http/1.0 no connection", recorded(1, 0, 200, {}, "x"), "HTTP/1.0 200 OK\r\n\r\nx"});
  cases.push_back({"connection close kept", recorded(1, 1, 200, {{"Connection", {"close"}}}, "x"),
                   "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx"});
  {
    Response r = recorded(1, 1, 599, {}, "x");
    r.status = "status code 599";
    cases.push_back({"unknown status", std::move(r), "HTTP/1.1 599 status code 599\r\nConnection: close\r\n\r\nx"});
  }
  cases.push_back({"multi values, framing dropped",
                   recorded(1, 1, 200,
                            {{"Set-Cookie", {"a=1", "b=2"}}, {"Transfer-Encoding", {"chunked"}}, {"Trailer", {"X"}}},
                            "x"),
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nx"});
  {
    Response r = recorded(1, 1, 200, {}, "x");
    *r.trailer = {{"X-B", {"1"}}, {"X-A", {"2"}}};
    cases.push_back({"trailer names sorted, values not sent", std::move(r),
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nTrailer: X-A,X-B\r\n\r\nx"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter w;
    EXPECT_FALSE(WriteResponse(w, c.resp, replay));
    EXPECT_EQ(w.str(), c.want);
  }
}

// A body that fails before its first byte (a corrupt blob, a failed
// encoder) must not pass for an empty one: nothing at all is sent. One that
// fails later ends the response early.
TEST(WriteResponse, UntilCloseBodyFails) {
  struct {
    std::string name, before, want;
  } cases[] = {
      {"at once", "", ""},
      {"later", "partial", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = upstream(200, "OK", -1, "");
    r.body = std::make_unique<StepReaderBody>(c.before, Error::New("blob: crc mismatch"));
    io::StringWriter w;
    Error e = WriteResponse(w, r, {.length_unknown = true});
    EXPECT_EQ(errText(e), "blob: crc mismatch");
    EXPECT_EQ(w.str(), c.want);
  }
}

// Where the length is unknown, chunked framing lets the peer tell a body
// that failed (no last chunk) from a whole one; HTTP/1.0 and statuses
// without a body keep the end of the stream.
TEST(WriteResponse, ChunkUnknownLength) {
  const Error cut = Error::New("connection reset by peer");
  struct {
    std::string name;
    int minor, code;
    int64_t length;
    bool replay;  // length_unknown and announce_trailer, as replay writes
    Error end;    // the body's end: EOF or a failure
    std::string want;
  } cases[] = {
      {"unknown length", 1, 200, -1, false, ErrEOF(),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "7\r\npartial\r\n0\r\nX-T: 1\r\n\r\n"},
      {"cut off", 1, 200, -1, false, cut,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "7\r\npartial\r\n"},
      {"known length", 1, 200, 7, false, ErrEOF(), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npartial"},
      {"http/1.0", 0, 200, -1, false, cut, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\npartial"},
      {"replay: values only announced", 1, 200, 9, true, ErrEOF(),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "7\r\npartial\r\n0\r\n\r\n"},
      {"replay: cut off", 1, 200, 9, true, cut,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "7\r\npartial\r\n"},
      {"replay: a body where the status has none", 1, 204, 9, true, ErrEOF(),
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nTrailer: X-T\r\n\r\npartial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = upstream(c.code, std::string(StatusText(c.code)), c.length, "");
    r.proto_minor = c.minor;
    r.body = std::make_unique<StepReaderBody>("partial", c.end);
    (*r.trailer)["X-T"] = {"1"};
    io::StringWriter w;
    Error e = WriteResponse(w, r, {.length_unknown = c.replay, .chunk_unknown_length = true,
                                   .announce_trailer = c.replay});
    EXPECT_EQ(errText(e), Is(c.end, ErrEOF()) ? "" : errText(c.end));
    EXPECT_EQ(w.str(), c.want);
  }
}

// What a record holds never splits the head: names that are not tokens
// are left out, and a status that is not three digits writes nothing.
TEST(WriteResponse, RecordedNamesAndStatusCannotSplitTheHead) {
  Response r = upstream(200, "OK", 1, "x");
  r.header = {{"X-Ok", {"1"}}, {"Bad\r\nSet-Cookie: a=1", {"2"}}, {"", {"3"}}, {"Sp ace", {"4"}}};
  *r.trailer = {{"X-T", {"1"}}, {"T\r\nX: y", {"2"}}};
  io::StringWriter w;
  ASSERT_FALSE(WriteResponse(w, r, {.announce_trailer = true}));
  EXPECT_EQ(w.str(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTrailer: X-T\r\nX-Ok: 1\r\n\r\nx");
  for (int code : {-5, 0, 99, 1000}) {
    SCOPED_TRACE(code);
    Response bad = upstream(code, "X", 1, "x");
    io::StringWriter out;
    EXPECT_EQ(errText(WriteResponse(out, bad)), "http: invalid status code " + std::to_string(code));
    EXPECT_EQ(out.str(), "");
  }
}

TEST(WriteResponse, ChunkedRoundTripKeepsTrailer) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n";
  io::StringReader src(wire);
  io::BufReader br(src);
  Result<Response> resp = ReadResponse(br);
  ASSERT_TRUE(resp.ok());
  io::StringWriter w;
  ASSERT_FALSE(WriteResponse(w, *resp));
  EXPECT_EQ(w.str(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n");
}

}  // namespace
}  // namespace kestrova::http
