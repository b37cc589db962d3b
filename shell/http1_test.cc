#include "shell/http1.h"

#include <gtest/gtest.h>
#include "base/io/iotest.h"

namespace kestrova::shell {
namespace {

using iotest::StepReader;

TEST(Http1Test, FormatsTheRequestInTheGivenOrder) {
  EXPECT_EQ(FormatRequest("POST", "/p?q", {{"Host", "h"}, {"b", "2"}, {"A", "1"}}, "xy"),
            "POST /p?q HTTP/1.1\r\nHost: h\r\nb: 2\r\nA: 1\r\n\r\nxy");
}

TEST(Http1Test, ReadsResponsesUntilTheStreamEnds) {
  struct {
    std::string name, method, wire;
    int status;
    std::string body, err;
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 200, "hello", ""},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n",
       200, "hello!", ""},
      {"close delimited", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", ""},
      {"LF only", "GET", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", 404, "no", ""},
      {"no reason", "GET", "HTTP/1.1 204\r\n\r\n", 204, "", ""},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, "", ""},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, "", ""},
      {"101 then other bytes", "GET",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00", 101, "", ""},
      {"cut length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200, "short",
       "unexpected EOF"},
      {"cut chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", 200, "abc",
       "unexpected EOF"},
      {"bad chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "",
       "chunk size: invalid"},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size(), size_t{1}}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      StepReader r(c.wire, step);
      Result<Response> res = ReadResponse(r, c.method);
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
      if (c.err.empty()) {
        EXPECT_TRUE(res->body_err.ok()) << res->body_err.message();
      } else {
        EXPECT_NE(res->body_err.message().find(c.err), std::string::npos) << res->body_err.message();
      }
    }
  }
}

TEST(Http1Test, KeepsHeaderOrderAndRepeats) {
  StepReader r("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 0\r\nset-cookie:  b=2 \r\n\r\n", 7);
  Result<Response> res = ReadResponse(r, "GET");
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->headers.size(), 3u);
  EXPECT_EQ(res->headers[2], (Header{"set-cookie", "b=2"}));
  EXPECT_EQ(res->GetAll("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(res->Get("content-length"), "0");
}

TEST(Http1Test, RefusesMalformedHeads) {
  struct {
    std::string wire, err;
  } cases[] = {
      {"", "read status line: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "read header: unexpected EOF"},
      {"HTTP/1.1 2x0 Weird\r\n\r\n", "malformed status line"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed header line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    StepReader r(c.wire, 3);
    Result<Response> res = ReadResponse(r, "GET");
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find(c.err), std::string::npos) << res.error().message();
  }
}

}  // namespace
}  // namespace kestrova::shell
