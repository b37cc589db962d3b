#include "chromium/wire.h"

#include <gtest/gtest.h>

namespace kestrova::chromium {
namespace {

// Hands out its data a few bytes at a time, as a socket may.
class Trickle final : public io::Reader {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return ErrEOF();
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(WireTest, HeadsKeepOrderAndSpelling) {
  const std::string wire =
      "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n"
      "sec-ch-ua: \"x\"\r\nCookie: a=1\r\nCookie: b=2\r\nX-Empty:\r\n\r\nrest";
  for (size_t step : {wire.size(), size_t{1}}) {
    SCOPED_TRACE(step);
    Trickle src(wire, step);
    io::BufReader br(src, 16);
    Result<Head> h = ReadHead(br);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->start, "GET http://a.test/x HTTP/1.1");
    EXPECT_EQ(h->StartWords(), (std::vector<std::string>{"GET", "http://a.test/x", "HTTP/1.1"}));
    ASSERT_EQ(h->fields.size(), 6u);
    EXPECT_EQ(h->fields[2].first, "sec-ch-ua");
    EXPECT_EQ(h->Get("cookie"), "a=1");
    EXPECT_EQ(h->fields[5].second, "");
    EXPECT_EQ(h->Serialize(),
              "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n"
              "sec-ch-ua: \"x\"\r\nCookie: a=1\r\nCookie: b=2\r\nX-Empty: \r\n\r\n");
    char rest[8];
    Result<size_t> n = br.Read(rest);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(rest, *n), std::string("rest").substr(0, *n));  // nothing of the body was taken
  }
}

TEST(WireTest, BadHeads) {
  struct {
    std::string wire, err;
  } cases[] = {
      {"", "EOF"},
      {"GET / HTTP/1.1\r\nHost: a", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "header line without a name: \"no colon here\""},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", "header line without a name: \": empty name\""},
      {"GET / HTTP/1.1\r\n" + std::string(2 << 20, 'a'), "message head too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    Trickle src(c.wire, 4096);
    io::BufReader br(src);
    Result<Head> h = ReadHead(br);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), c.err);
  }
}

TEST(WireTest, Framing) {
  using K = Framing::Kind;
  auto head = [](std::vector<std::pair<std::string, std::string>> f) { return Head{"", std::move(f)}; };
  struct {
    Head h;
    std::string method;
    int status;
    K request, response;
    int64_t length;
  } cases[] = {
      {head({}), "GET", 200, K::kNone, K::kUntilClose, 0},
      {head({{"Content-Length", "12"}}), "POST", 200, K::kLength, K::kLength, 12},
      {head({{"Content-Length", "0"}}), "POST", 200, K::kNone, K::kLength, 0},
      {head({{"Transfer-Encoding", "chunked"}}), "POST", 200, K::kChunked, K::kChunked, 0},
      {head({{"Content-Length", "5"}}), "HEAD", 200, K::kLength, K::kNone, 5},
      {head({{"Content-Length", "5"}}), "GET", 304, K::kLength, K::kNone, 5},
      {head({{"Content-Length", "5"}}), "GET", 204, K::kLength, K::kNone, 5},
      {head({{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "5"}}), "GET", 200, K::kChunked,
       K::kChunked, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h.Serialize() + c.method + std::to_string(c.status));
    Result<Framing> req = RequestFraming(c.h);
    Result<Framing> resp = ResponseFraming(c.h, c.method, c.status);
    ASSERT_TRUE(req.ok() && resp.ok());
    EXPECT_EQ(req->kind, c.request);
    EXPECT_EQ(resp->kind, c.response);
    if (c.request == K::kLength) {
      EXPECT_EQ(req->length, c.length);
    }
  }
  EXPECT_FALSE(RequestFraming(head({{"Content-Length", "-1"}})).ok());
  EXPECT_FALSE(RequestFraming(head({{"Content-Length", "1x"}})).ok());
  EXPECT_FALSE(RequestFraming(head({{"Transfer-Encoding", "gzip"}})).ok());
}

TEST(WireTest, BodiesRelayWithTheirFramingIntact) {
  using K = Framing::Kind;
  struct {
    std::string wire;
    Framing f;
    std::string relayed;  // what reaches the other side
    std::string err;
  } cases[] = {
      {"hello, world", {K::kLength, 5}, "hello", ""},
      {"hel", {K::kLength, 5}, "hel", "unexpected EOF"},
      {"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\nnext", {K::kChunked, 0},
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n", ""},
      {"5\r\nhel", {K::kChunked, 0}, "5\r\nhel", "unexpected EOF"},
      {"z\r\n", {K::kChunked, 0}, "", "bad chunk size line \"z\""},
      {"5\r\nhelloXX\r\n", {K::kChunked, 0}, "5\r\nhello", "chunk not followed by CRLF"},
      {"until the end", {K::kUntilClose, 0}, "until the end", ""},
      {"ignored", {K::kNone, 0}, "", ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size() + 1, size_t{1}}) {
      SCOPED_TRACE(c.wire + " step " + std::to_string(step));
      Trickle src(c.wire, step);
      io::BufReader br(src, 8);
      io::StringWriter out;
      Error e = RelayBody(br, out, c.f);
      EXPECT_EQ(e.message(), c.err);
      EXPECT_EQ(out.str(), c.relayed);
    }
  }
}

}  // namespace
}  // namespace kestrova::chromium
