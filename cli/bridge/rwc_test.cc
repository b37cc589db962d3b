#include "cli/bridge/rwc.h"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/conn.h"

namespace kestrova::bridge {
namespace {

using namespace std::chrono_literals;

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<net::Conn>(io::Fd(fds[0])), std::make_unique<net::Conn>(io::Fd(fds[1]))};
}

TEST(RwcTest, CloseRunsEveryFunctionEachTime) {
  std::vector<std::string> calls;
  auto in = std::make_shared<io::StringReader>("abc");
  auto out = std::make_shared<io::StringWriter>();
  rwc s(in, out,
        {[&] { calls.push_back("a"); return Error::New("first"); },
         [&] { calls.push_back("b"); return Error(); },
         [&] { calls.push_back("c"); return Error::New("third"); }});
  char buf[8];
  auto n = s.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc");
  ASSERT_FALSE(s.Write("xyz"));
  EXPECT_EQ(out->str(), "xyz");

  EXPECT_EQ(s.Close().message(), "first\nthird");
  EXPECT_EQ(s.Close().message(), "first\nthird");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));

  rwc quiet(in, out, {[] { return Error(); }});
  EXPECT_FALSE(quiet.Close());
}

TEST(RwcTest, CloserNamesEachFailure) {
  const Error boom = Error::New("boom");
  struct {
    std::vector<Error> results;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{Error(), Error()}, ""},
      {{Error(), boom}, "closer: fn[1]: boom"},
      {{boom, Error(), Error::New("bad")}, "closer: fn[0]: boom\nfn[2]: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int ran = 0;
    std::vector<CloseFn> fns;
    for (const Error& r : c.results) fns.push_back([&ran, r] { ++ran; return r; });
    Error err = closer(fns).Close();
    EXPECT_EQ(ran, static_cast<int>(c.results.size()));
    EXPECT_EQ(err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(Is(err, boom) || c.want.find("boom") == std::string::npos);
    }
  }
}

// The browser writes a request and keeps its sending side open; the
// upstream answers and ends; bidi closes the browser's connection, and the
// copy from the browser, cut short by that close, is not reported.
TEST(BidiTest, UpstreamEndClosesBrowserSide) {
  auto [browser, down] = socketPair();
  auto [up, server] = socketPair();
  auto relay = std::async(std::launch::async, [&, d = down.get(), u = up.get()] { return bidi(*d, *u); });

  ASSERT_FALSE(browser->Write("GET / HTTP/1.1\r\n\r\n"));
  char req[18];
  ASSERT_FALSE(io::ReadFull(*server, req));
  EXPECT_EQ(std::string(req, sizeof req), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(server->Write("HTTP/1.1 200 OK\r\n\r\nhello"));
  ASSERT_FALSE(server->CloseWrite());

  auto resp = io::ReadAll(*browser);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*resp, "HTTP/1.1 200 OK\r\n\r\nhello");
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(relay.get());
  EXPECT_TRUE(down->closed());
  EXPECT_TRUE(up->closed());
}

// A browser that ends its sending side closes the upstream at once.
TEST(BidiTest, BrowserEndClosesUpstream) {
  auto [browser, down] = socketPair();
  auto [up, server] = socketPair();
  auto relay = std::async(std::launch::async, [&, d = down.get(), u = up.get()] { return bidi(*d, *u); });
  ASSERT_FALSE(browser->Write("x"));
  ASSERT_FALSE(browser->CloseWrite());
  auto got = io::ReadAll(*server);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "x");
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(relay.get());
  auto rest = io::ReadAll(*browser);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "");
}

// A reader that fails with a real error (not a closed connection).
class failingReader final : public io::ReadWriteCloser {
 public:
  Result<size_t> Read(std::span<char>) override { return Error::New("upstream reset"); }
  Error Write(std::string_view) override { return {}; }
  Error Close() override {
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};
};

TEST(BidiTest, RealFailureIsReportedAndClosesBoth) {
  auto [browser, down] = socketPair();
  failingReader up;
  auto relay = std::async(std::launch::async, [&, d = down.get()] { return bidi(*d, up); });
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  Error err = relay.get();
  EXPECT_EQ(err.message(), "copy up->down: upstream reset");
  EXPECT_TRUE(down->closed());
  EXPECT_GE(up.closes.load(), 1);
}

// An upstream that answers by itself: reads the browser's line, answers it,
// then fails with `err` (if any).
class echoAnswerer final : public io::ReadWriteCloser, public Answerer {
 public:
  explicit echoAnswerer(Error err) : err_(std::move(err)) {}
  Error Answer(io::ReadWriteCloser& down) override {
    char buf[16];
    Result<size_t> n = down.Read(buf);
    if (!n.ok()) return n.error();
    if (Error e = down.Write("re: " + std::string(buf, *n))) return e;
    return err_;
  }
  Result<size_t> Read(std::span<char>) override { return Error::New("read instead of answered"); }
  Error Write(std::string_view) override { return Error::New("written instead of answered"); }
  Error Close() override {
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};

 private:
  Error err_;
};

// An answering upstream is handed the browser's side; both are closed after,
// and only a real failure is reported, as the up->down copy's.
TEST(BidiTest, AnswererServesTheBrowserSide) {
  for (const auto& [err, want] : std::vector<std::pair<Error, std::string>>{
           {Error(), ""}, {ErrNetClosed(), ""}, {Error::New("reset"), "copy up->down: reset"}}) {
    SCOPED_TRACE(want);
    auto [browser, down] = socketPair();
    echoAnswerer up(err);
    ASSERT_FALSE(browser->Write("hello"));
    EXPECT_EQ(bidi(*down, up).message(), want);
    Result<std::string> got = io::ReadAll(*browser);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "re: hello");
    EXPECT_TRUE(down->closed());
    EXPECT_EQ(up.closes.load(), 1);
  }
}

}  // namespace
}  // namespace kestrova::bridge
