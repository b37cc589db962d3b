// Tests of the Player's response side: how a replayed response is framed
// and how the stream behaves when the request or the body goes wrong.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/codec/codec.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"
#include "cli/bridge/player_internal.h"
#include "cli/bridge/tasks.h"

namespace kestrova::bridge {
namespace {

// A body that yields `data` and then fails instead of ending.
class FailingBody final : public io::ReadCloser {
 public:
  explicit FailingBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < data_.size()) {
      size_t n = std::min(buf.size(), data_.size() - pos_);
      std::copy_n(data_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    return Error::New("blob: crc mismatch");
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringBody final : public io::ReadCloser {
 public:
  explicit StringBody(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override { return {}; }

 private:
  io::StringReader r_;
};

ReplayResponse Resp(int major, int minor, int status, schema::Header h, std::string body) {
  ReplayResponse r;
  r.major = major;
  r.minor = minor;
  r.status = status;
  r.header = std::move(h);
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

TEST(WriteReplayResponse, Framing) {
  struct Case {
    const char* name;
    ReplayResponse resp;
    std::string want;
  };
  Case cases[] = {
      {"http2 with body", Resp(2, 0, 200, {{"Content-Type", {"text/plain"}}, {"Content-Length", {"9"}}}, "hi"),
       "HTTP/2.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nhi"},
      {"empty body", Resp(1, 1, 200, {}, ""), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"empty 204", Resp(1, 1, 204, {}, ""), "HTTP/1.1 204 No Content\r\n\r\n"},
      {"empty 304", Resp(1, 1, 304, {}, ""), "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"http/1.0 no connection", Resp(1, 0, 200, {}, "x"), "HTTP/1.0 200 OK\r\n\r\nx"},
      {"connection close kept", Resp(1, 1, 200, {{"Connection", {"close"}}}, "x"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx"},
      {"unknown status", Resp(1, 1, 599, {}, "x"),
       "HTTP/1.1 599 status code 599\r\nConnection: close\r\n\r\nx"},
      {"multi values, framing dropped",
       Resp(1, 1, 200, {{"Set-Cookie", {"a=1", "b=2"}}, {"Transfer-Encoding", {"chunked"}}, {"Trailer", {"X"}}}, "x"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nx"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter w;
    EXPECT_FALSE(WriteReplayResponse(w, c.resp));
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(WriteReplayResponse, TrailerNamesSorted) {
  ReplayResponse r = Resp(1, 1, 200, {}, "x");
  r.trailer = {{"X-B", {"1"}}, {"X-A", {"2"}}};
  io::StringWriter w;
  EXPECT_FALSE(WriteReplayResponse(w, r));
  EXPECT_EQ(w.str(), "HTTP/1.1 200 OK\r\nConnection: close\r\nTrailer: X-A,X-B\r\n\r\nx");
}

TEST(WriteReplayResponse, BodyFailingAtOnceIsNotAnEmptyResponse) {
  ReplayResponse r = Resp(1, 1, 200, {}, "");
  r.body = std::make_shared<FailingBody>("");
  io::StringWriter w;
  Error e = WriteReplayResponse(w, r);
  EXPECT_TRUE(e);
  EXPECT_EQ(w.str(), "");  // no "Content-Length: 0" success for a corrupt blob
}

TEST(WriteReplayResponse, BodyFailingLaterEndsEarly) {
  ReplayResponse r = Resp(1, 1, 200, {}, "");
  r.body = std::make_shared<FailingBody>("partial");
  io::StringWriter w;
  Error e = WriteReplayResponse(w, r);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Contains(e, "crc mismatch")) << e.message();
  EXPECT_EQ(w.str(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial");
}


// Runs the response writer over `request` and returns what the browser reads.
std::string Serve(const std::string& request, ReplayResponse resp) {
  auto req = sync::NewPipe();
  auto res = sync::NewPipe();
  TaskGroup tasks;
  StreamLog lg{"ex", "0x1", "GET", "http://a/", "id"};
  std::shared_ptr<sync::PipeReader> req_r = std::move(req.r);
  std::shared_ptr<sync::PipeWriter> res_w = std::move(res.w);
  tasks.Go([req_r, res_w, resp = std::move(resp), lg, &tasks]() mutable {
    ServeReplayResponse(*req_r, *res_w, resp, lg, tasks);
  });
  std::shared_ptr<sync::PipeWriter> req_w = std::move(req.w);
  tasks.Go([req_w, request] {
    (void)req_w->Write(request);
    (void)req_w->Close();
  });
  Result<std::string> got = io::ReadAll(*res.r);
  tasks.WaitIdle();
  return got.ok() ? *got : "ERR: " + got.error().message();
}

TEST(ServeReplayResponse, DiscardsLargeRequestBodyFirst) {
  std::string body(1 << 20, 'b');
  std::string req = "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  EXPECT_EQ(Serve(req, Resp(1, 1, 200, {}, "ok")),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok");
}

TEST(ServeReplayResponse, InvalidRequestGetsNoBytes) {
  EXPECT_EQ(Serve("\x16\x03\x01 not http at all\r\n\r\n", Resp(1, 1, 200, {}, "ok")), "");
}

TEST(ServeReplayResponse, GzipBodyDecodesToStored) {
  // The encoder side as handleStream builds it: a pipe fed through gzip.
  std::string stored(100000, 'z');
  auto p = sync::NewPipe();
  std::shared_ptr<sync::PipeWriter> pw = std::move(p.w);
  std::thread enc([&] {
    auto w = codec::NewGzipWriter(*pw, 1);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write(stored));
    ASSERT_FALSE((*w)->Close());
    (void)pw->Close();
  });
  ReplayResponse r = Resp(2, 0, 200, {{"Content-Encoding", {"gzip"}}}, "");
  r.body = std::shared_ptr<io::ReadCloser>(std::move(p.r));
  std::string got = Serve("GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::move(r));
  enc.join();
  const std::string head = "HTTP/2.0 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\n\r\n";
  ASSERT_TRUE(got.starts_with(head)) << got.substr(0, 200);
  io::StringReader zr(got.substr(head.size()));
  auto dec = codec::NewGzipReader(zr);
  ASSERT_TRUE(dec.ok());
  auto plain = io::ReadAll(**dec);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, stored);
}

}  // namespace
}  // namespace kestrova::bridge
