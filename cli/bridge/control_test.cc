#include "cli/bridge/control.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "base/io/iotest.h"

namespace kestrova::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logSink = iotest::LockedStringWriter;

// Serves one stream's data connection: `aborted` fires when the handler is
// aborted (the browser hung up, say).
using ServeFn = std::function<Error(io::ReadWriteCloser& browser, sync::Signal aborted)>;

// A handler that runs the test's function; `ended` fires when the stream is
// over, served or aborted without being served, and `aborts` counts its
// Abort calls. As the delegates' handlers do, it serves nothing once
// aborted before Serve.
class fakeHandler final : public StreamHandler {
 public:
  fakeHandler(ServeFn serve, sync::Signal ended, std::shared_ptr<std::atomic<int>> aborts)
      : serve_(std::move(serve)), ended_(std::move(ended)), aborts_(std::move(aborts)) {}
  Error Serve(io::ReadWriteCloser& browser) override {
    if (started_.exchange(true)) return {};
    Error e = serve_ ? serve_(browser, aborted_) : Error();
    (void)browser.Close();
    ended_.Fire();
    return e;
  }
  void Abort() override {
    ++*aborts_;
    aborted_.Fire();
    if (!started_.exchange(true)) ended_.Fire();
  }

 private:
  ServeFn serve_;
  sync::Signal ended_, aborted_;
  std::shared_ptr<std::atomic<int>> aborts_;
  std::atomic<bool> started_{false};
};

// A delegate whose answers the test sets. Everything is guarded by mu_: the
// control's threads read the answers while the test changes them between
// cases.
class fakeDelegate final : public delegate {
 public:
  struct Answers {
    Error event_err, init_err, stream_err;
    std::string init_result = R"({"browser":{"id":1},"script":"","seed":null})";
    std::string kernel_reply;
    bool decline = false;
    // Runs on the control's thread with the browser's data connection.
    ServeFn serve;
  };

  void Set(const std::function<void(Answers&)>& fn) {
    std::lock_guard lk(mu_);
    fn(answers_);
  }

  Error handleEvent(schema::Event ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(ev.Type);
    return answers_.event_err;
  }
  Result<std::string> handleInitBrowser() override {
    std::lock_guard lk(mu_);
    if (answers_.init_err) return answers_.init_err;
    return answers_.init_result;
  }
  Result<std::string> handleKernel(std::string_view data, ExtraFn extra) override {
    std::lock_guard lk(mu_);
    kernel_data_.emplace_back(data);
    kernel_had_extra_ = kernel_had_extra_ || static_cast<bool>(extra);
    return answers_.kernel_reply;
  }
  Result<StreamResult> handleStream(schema::Manifest manifest) override {
    std::lock_guard lk(mu_);
    manifests_.push_back(manifest);
    if (answers_.stream_err) return answers_.stream_err;
    if (answers_.decline) return StreamResult{};
    sync::Signal ended;
    ended_.push_back(ended);
    aborts_.push_back(std::make_shared<std::atomic<int>>(0));
    schema::Exchange ex;
    ex.ExchangeID = "ex_TEST";
    ex.Manifest = manifest;
    return StreamResult{ex, std::make_unique<fakeHandler>(answers_.serve, ended, aborts_.back()), ""};
  }

  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> KernelData() {
    std::lock_guard lk(mu_);
    return kernel_data_;
  }
  bool KernelHadExtra() {
    std::lock_guard lk(mu_);
    return kernel_had_extra_;
  }
  size_t Manifests() {
    std::lock_guard lk(mu_);
    return manifests_.size();
  }
  // One signal per stream handed out, fired when that stream is over.
  std::vector<sync::Signal> Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // How often each stream's handler was aborted.
  std::vector<int> Aborts() {
    std::lock_guard lk(mu_);
    std::vector<int> n;
    for (const auto& a : aborts_) n.push_back(a->load());
    return n;
  }

 private:
  std::mutex mu_;
  Answers answers_;
  std::vector<std::string> events_;
  std::vector<std::string> kernel_data_;
  bool kernel_had_extra_ = false;
  std::vector<schema::Manifest> manifests_;
  std::vector<sync::Signal> ended_;
  std::vector<std::shared_ptr<std::atomic<int>>> aborts_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kc-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    base_ = tmpl;
    SetControlBaseForTest(base_);
    SetDataAcceptLimitForTest(5s);
    logging::InitForTest(base_, &log_);
  }
  void TearDown() override {
    logging::DetachForTest();  // log_ goes with the fixture
    SetControlBaseForTest("");
    SetDataAcceptLimitForTest(sync::Duration::zero());
    fs::remove_all(base_);
  }

  // Sends `request` on a fresh connection and returns everything the
  // control wrote before closing it. Bounded: a hung control fails the test.
  std::string exchange(const std::string& socket, std::string_view request) {
    auto c = net::DialUnix(socket);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return "<dial failed>";
    std::shared_ptr<net::Conn> conn(std::move(*c));
    EXPECT_FALSE(conn->Write(request));
    auto reply = std::async(std::launch::async, [conn] { return io::ReadAll(*conn); });
    if (reply.wait_for(10s) != std::future_status::ready) {
      (void)conn->Close();
      ADD_FAILURE() << "no end of reply";
    }
    auto r = reply.get();
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }

  std::string base_;
  logSink log_;
};

const char kManifest[] =
    R"({"url":"https://example.com/","method":"GET","kestrova_request_id":"r1"})";

TEST_F(ControlTest, Replies) {
  fakeDelegate d;
  auto c = newControl(d);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const std::string sock = (*c)->Socket();
  EXPECT_EQ(sock, base_ + "/control.sock");

  struct {
    std::string name, request, reply;
    std::function<void(fakeDelegate::Answers&)> setup = nullptr;
  } cases[] = {
      {"unknown type", R"({"type":"foo","data":null})",
       "{\"error\":\"handle foo: unknown message type\"}\n"},
      {"event stored", R"({"type":"event","data":{"event_id":"ev_1","type":"url.load","data":null}})",
       ""},
      {"event null data", R"({"type":"event","data":null})",
       "{\"error\":\"handle event: decode data: event is null\"}\n"},
      {"event without data", R"({"type":"event"})",
       "{\"error\":\"handle event: decode data: event is null\"}\n"},
      {"event delegate fails", R"({"type":"event","data":{"type":"x"}})",
       "{\"error\":\"handle event: delegate: journal \\u003cfull\\u003e\"}\n",
       [](auto& a) { a.event_err = Error::New("journal <full>"); }},
      {"stream null data", R"({"type":"stream","data":null})",
       "{\"error\":\"handle stream: decode data: stream is null\"}\n"},
      {"stream without manifest", R"({"type":"stream","data":{}})",
       "{\"error\":\"handle stream: decode data: stream has no manifest\"}\n"},
      {"stream null manifest", R"({"type":"stream","data":{"manifest":null}})",
       "{\"error\":\"handle stream: decode data: stream has no manifest\"}\n"},
      {"stream declined", std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}",
       "", [](auto& a) { a.decline = true; }},
      {"stream delegate fails", std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}",
       "{\"error\":\"handle stream: delegate: dial failed\"}\n",
       [](auto& a) { a.stream_err = Error::New("dial failed"); }},
      {"kernel empty reply", R"({"type":"kernel","data":{"op":"GET","args":["k"]}})",
       "{\"result\":null}\n"},
      {"kernel reply compacted and escaped", R"({"type":"kernel","data":{}})",
       "{\"result\":{\"b\":1,\"a\":\"\\u003ci\\u003e\\u0026\"}}\n",
       [](auto& a) { a.kernel_reply = "{\"b\": 1 ,\"a\":\"<i>&\"}"; }},
      {"kernel reply not JSON", R"({"type":"kernel","data":{}})", "",
       [](auto& a) { a.kernel_reply = "{not json"; }},
      {"init_browser", R"({"type":"init_browser"})",
       "{\"result\":{\"browser\":{\"id\":1},\"script\":\"\",\"seed\":null}}\n"},
      {"init_browser fails", R"({"type":"init_browser","data":{}})",
       "{\"error\":\"handle init_browser: no workspace\"}\n",
       [](auto& a) { a.init_err = Error::New("no workspace"); }},
      {"not JSON", "{\"type\":", ""},
      {"not an object", "[1,2]", ""},
      {"null message", "null\n", "{\"error\":\"handle : unknown message type\"}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    d.Set([&](fakeDelegate::Answers& a) {
      a = fakeDelegate::Answers();
      if (tc.setup) tc.setup(a);
    });
    std::string req = tc.request;
    if (tc.name == "not JSON") {
      // A truncated message: the browser ends its side, the control gives up.
      auto conn = net::DialUnix(sock);
      ASSERT_TRUE(conn.ok());
      ASSERT_FALSE((*conn)->Write(req));
      ASSERT_FALSE((*conn)->CloseWrite());
      auto r = io::ReadAll(**conn);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "");
      continue;
    }
    EXPECT_EQ(exchange(sock, req), tc.reply);
  }
  // The delegate never saw the refused data.
  EXPECT_EQ(d.Events(), (std::vector<std::string>{"url.load", "x"}));
  EXPECT_EQ(d.Manifests(), 2u);
  EXPECT_FALSE(d.KernelHadExtra());
  EXPECT_TRUE(log_.WaitFor("failed to handle control connection"));
  EXPECT_TRUE(log_.WaitFor("encode result: "));
  EXPECT_TRUE(log_.WaitFor("decode message: "));
  EXPECT_TRUE(log_.WaitFor("error in handling control message"));
}

TEST_F(ControlTest, KernelDataPassesUnchangedAndOneMessagePerConnection) {
  fakeDelegate d;
  d.Set([](auto& a) { a.kernel_reply = "\"ok\""; });
  auto c = newControl(d);
  ASSERT_TRUE(c.ok());
  const std::string data = R"({"op":"PUBLISH", "args":["t", 1.50, {"z":1,"a":2}]})";
  // A second object on the same connection is never read.
  std::string two = R"({"type":"kernel","data":)" + data + R"(})" + R"({"type":"event","data":{}})";
  EXPECT_EQ(exchange((*c)->Socket(), two), "{\"result\":\"ok\"}\n");
  ASSERT_EQ(d.KernelData().size(), 1u);
  EXPECT_EQ(d.KernelData()[0], data);
  EXPECT_TRUE(d.Events().empty());
}

// A request and a 64 MiB response travel end to end through a data socket;
// the reply carries the exchange and arrives before the browser connects.
constexpr size_t kBody = 64 << 20;
constexpr size_t kChunk = 1 << 20;

// Chunk k of the response: a fixed pattern that starts with its number, so
// a lost, repeated or reordered chunk shows.
std::string chunkNo(size_t k) {
  static const std::string pattern = [] {
    std::string p(kChunk, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 7 >> 3);
    return p;
  }();
  std::string c = pattern;
  std::string num = std::to_string(k) + ":";
  c.replace(0, num.size(), num);
  return c;
}

TEST_F(ControlTest, StreamRelaysEndToEnd) {
  fakeDelegate d;
  std::atomic<bool> request_ok{false};
  d.Set([&](auto& a) { a.serve = [&](io::ReadWriteCloser& browser, sync::Signal) -> Error {
    // Read the request head, then answer with a large body and end.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = browser.Read(buf);
      if (!n.ok()) return n.error();
      head.append(buf, *n);
    }
    request_ok = head == "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    for (size_t k = 0; k < kBody / kChunk; ++k) {
      if (Error e = browser.Write(chunkNo(k))) return e;
    }
    return {};
  }; });
  auto c = newControl(d);
  ASSERT_TRUE(c.ok());

  std::string reply = exchange((*c)->Socket(),
                               std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}");
  ASSERT_TRUE(reply.ends_with("\n")) << reply;
  auto v = json::Parse(reply);
  ASSERT_TRUE(v.ok()) << reply;
  const auto& result = (*v)["result"];
  EXPECT_EQ(result["exchange"]["exchange_id"], "ex_TEST");
  EXPECT_EQ(result["exchange"]["manifest"]["kestrova_request_id"], "r1");
  const std::string path = result["socket_path"];
  EXPECT_TRUE(path.starts_with((*c)->Dir() + "/sock_")) << path;
  EXPECT_TRUE(path.ends_with(".sock"));
  struct stat st {};
  ASSERT_EQ(::stat((*c)->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto data = net::DialUnix(path);
  ASSERT_TRUE(data.ok()) << data.error().message();
  ASSERT_FALSE((*data)->Write("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  std::shared_ptr<net::Conn> down(std::move(*data));
  auto body = std::async(std::launch::async, [down] { return io::ReadAll(*down); });
  ASSERT_EQ(body.wait_for(60s), std::future_status::ready);
  auto got = body.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), kBody);
  size_t bad = 0;
  for (size_t k = 0; k < kBody / kChunk; ++k) {
    bad += std::string_view(*got).substr(k * kChunk, kChunk) != chunkNo(k);
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(request_ok);
  ASSERT_TRUE(d.Ended()[0].WaitFor(10s));
  // The stream's end removes the data socket; nothing was reported.
  for (int i = 0; i < 1000 && fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(path));
  logging::Flush();
  EXPECT_FALSE(log_.Has("failed to copy bidi")) << log_.text();
  EXPECT_FALSE(log_.Has("timed out")) << log_.text();
}

// Kept, a data socket that served its browser serves the next stream, and
// only one at a time; one that no browser came to is never given out
// again; all go when the control closes.
TEST_F(ControlTest, KeptDataSocketsServeOneStreamAfterAnother) {
  SetDataAcceptLimitForTest(200ms);
  fakeDelegate d;
  d.Set([](auto& a) { a.serve = [](io::ReadWriteCloser& browser, sync::Signal) -> Error {
    return browser.Write("HTTP/1.1 204 No Content\r\n\r\n");
  }; });
  auto c = newControl(d, true);
  ASSERT_TRUE(c.ok());
  auto openStream = [&] {
    std::string reply = exchange((*c)->Socket(),
                                 std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}");
    auto v = json::Parse(reply);
    EXPECT_TRUE(v.ok()) << reply;
    return v.ok() ? (*v)["result"]["socket_path"].get<std::string>() : std::string();
  };
  auto serveOne = [&](const std::string& path) {
    auto data = net::DialUnix(path);
    ASSERT_TRUE(data.ok()) << data.error().message();
    auto got = io::ReadAll(**data);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "HTTP/1.1 204 No Content\r\n\r\n");
  };
  auto sparesAre = [&](size_t n) {
    for (int i = 0; i < 1000 && (*c)->SpareSocketsForTest() != n; ++i) std::this_thread::sleep_for(5ms);
    return (*c)->SpareSocketsForTest() == n;
  };

  const std::string first = openStream();
  serveOne(first);
  ASSERT_TRUE(sparesAre(1));
  // Two streams at once: the spare goes to one, the other gets its own.
  const std::string second = openStream(), third = openStream();
  EXPECT_TRUE(second == first || third == first) << second << " " << third;
  EXPECT_NE(second, third);
  serveOne(second);
  serveOne(third);
  ASSERT_TRUE(sparesAre(2));
  // Nobody connects: the socket is closed when the wait is over, not kept.
  const std::string unused = openStream();
  ASSERT_EQ(d.Ended().size(), 4u);
  ASSERT_TRUE(d.Ended()[3].WaitFor(10s));
  EXPECT_TRUE(sparesAre(1));
  for (int i = 0; i < 1000 && fs::exists(unused); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(unused));
  const std::string kept = unused == first ? third : first;
  EXPECT_TRUE(fs::exists(kept));
  (void)(*c)->Close();
  EXPECT_FALSE(fs::exists(kept));
  logging::Flush();
  EXPECT_FALSE(log_.Has("failed to copy bidi")) << log_.text();
}

TEST_F(ControlTest, DataSocketNobodyConnectsTo) {
  SetDataAcceptLimitForTest(100ms);
  fakeDelegate d;
  auto c = newControl(d);
  ASSERT_TRUE(c.ok());
  std::string reply = exchange((*c)->Socket(),
                               std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}");
  auto v = json::Parse(reply);
  ASSERT_TRUE(v.ok()) << reply;
  const std::string path = (*v)["result"]["socket_path"];
  ASSERT_EQ(d.Ended().size(), 1u);
  ASSERT_TRUE(d.Ended()[0].WaitFor(10s));
  for (int i = 0; i < 1000 && fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log_.WaitFor("timed out waiting for downstream connection"));
  EXPECT_TRUE(log_.WaitFor("exchange=ex_TEST"));
  EXPECT_TRUE(log_.WaitFor("failed to accept downstream connection"));
}

// Opens a stream and connects to its data socket.
std::unique_ptr<net::Conn> openData(const std::string& sock) {
  auto c = net::DialUnix(sock);
  if (!c.ok()) return nullptr;
  if ((*c)->Write(std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}")) return nullptr;
  auto reply = io::ReadAll(**c);
  if (!reply.ok()) return nullptr;
  auto v = json::Parse(*reply);
  if (!v.ok()) return nullptr;
  auto data = net::DialUnix((*v)["result"]["socket_path"]);
  return data.ok() ? std::move(*data) : nullptr;
}

// A browser that hangs up (or ends its sending side) while its stream's
// handler waits elsewhere, upstream say, ends the stream; one that leaves
// after a whole answer does not reach the handler any more.
TEST_F(ControlTest, BrowserHangingUpAbortsItsStream) {
  struct {
    const char* name;
    std::function<void(net::Conn&)> leave;
    bool answered;  // the handler answers at once instead of waiting
  } cases[] = {
      {"closes", [](net::Conn& c) { (void)c.Close(); }, false},
      {"ends its sending side", [](net::Conn& c) { (void)c.CloseWrite(); }, false},
      {"reads the whole answer, then closes",
       [](net::Conn& c) {
         (void)io::ReadAll(c);
         (void)c.Close();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDelegate d;
    d.Set([&](auto& a) {
      a.serve = [answered = c.answered](io::ReadWriteCloser& browser, sync::Signal aborted) -> Error {
        char buf[64];
        if (!browser.Read(buf).ok()) return {};
        if (answered) return browser.Write("done");
        (void)aborted.WaitFor(10s);  // upstream, say
        return {};
      };
    });
    auto ctl = newControl(d);
    ASSERT_TRUE(ctl.ok());
    std::unique_ptr<net::Conn> data = openData((*ctl)->Socket());
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->Write("GET / HTTP/1.1\r\n\r\n"));
    c.leave(*data);
    ASSERT_EQ(d.Ended().size(), 1u);
    ASSERT_TRUE(d.Ended()[0].WaitFor(10s));
    // Once served, the stream is no longer watched: only the control's own
    // end could abort it now.
    EXPECT_EQ(d.Aborts(), std::vector<int>{c.answered ? 0 : 1});
  }
}

// What Serve returns is logged unless the browser's connection was already
// closed.
TEST_F(ControlTest, ServeFailuresAreLogged) {
  struct {
    Error err;
    std::string logged;  // "" for nothing
  } cases[] = {
      {ErrNetClosed(), ""},
      {Error::New("broken pipe"), "copy up->down: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    fakeDelegate d;
    d.Set([&](auto& a) { a.serve = [&](io::ReadWriteCloser&, sync::Signal) { return c.err; }; });
    auto ctl = newControl(d);
    ASSERT_TRUE(ctl.ok());
    std::unique_ptr<net::Conn> data = openData((*ctl)->Socket());
    ASSERT_TRUE(data);
    ASSERT_TRUE(io::ReadAll(*data).ok());
    ASSERT_TRUE(d.Ended()[0].WaitFor(10s));
    ctl->reset();  // its threads are done, their lines made
    logging::Flush();
    if (c.logged.empty()) {
      EXPECT_FALSE(log_.Has("failed to copy bidi")) << log_.text();
    } else {
      EXPECT_TRUE(log_.Has("failed to copy bidi")) << log_.text();
      EXPECT_TRUE(log_.Has(c.logged)) << log_.text();
    }
  }
}

// The socket's path is fixed: a second session fails at once while the
// first answers there (which notices nothing of the check), and takes over
// only a socket that nobody answers on.
TEST_F(ControlTest, OnlyADeadSocketIsTakenOver) {
  fakeDelegate first_d, second_d;
  auto first = newControl(first_d);
  ASSERT_TRUE(first.ok());
  const std::string sock = (*first)->Socket();
  auto second = newControl(second_d);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another kestrova session is running (" + sock + " answers); end it first");
  int dirs = 0;
  for (const auto& e : fs::directory_iterator(base_)) dirs += e.path().filename().string().starts_with("kestrova-control-");
  EXPECT_EQ(dirs, 1);
  const std::string ev = R"({"type":"event","data":{"type":"page.transition"}})";
  EXPECT_EQ(exchange(sock, ev), "");
  EXPECT_EQ(first_d.Events().size(), 1u);
  first->reset();  // its threads are done, their lines made
  logging::Flush();
  EXPECT_FALSE(log_.Has("failed to handle control connection")) << log_.text();

  // A session that died left its socket behind: bound, nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(sock));
  auto third = newControl(second_d);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(exchange(sock, ev), "");
  EXPECT_EQ(second_d.Events().size(), 1u);
}

// Messages are read up to a bound (far above the largest real one, an
// event with a screenshot attached): beyond it the browser is told and the
// connection ends, and the session goes on.
TEST_F(ControlTest, OversizedMessageIsRefused) {
  constexpr size_t kLimit = 1 << 20;
  SetMessageLimitForTest(kLimit);
  struct restore {
    ~restore() { SetMessageLimitForTest(0); }
  } restore;
  fakeDelegate d;
  auto c = newControl(d);
  ASSERT_TRUE(c.ok());
  const std::string sock = (*c)->Socket();
  std::string screenshot = R"({"type":"event","data":{"type":"screenshot","attachment":")";
  screenshot += std::string(kLimit - screenshot.size() - 3, 'A') + R"("}})";
  ASSERT_EQ(screenshot.size(), kLimit);
  EXPECT_EQ(exchange(sock, screenshot), "");

  auto conn = net::DialUnix(sock);
  ASSERT_TRUE(conn.ok());
  std::shared_ptr<net::Conn> endless(std::move(*conn));
  auto writer = std::async(std::launch::async, [endless] {
    if (endless->Write(R"({"type":"event","data":")")) return;
    const std::string piece(1 << 16, 'a');
    for (int i = 0; i < 64; ++i) {
      if (endless->Write(piece)) return;  // the control has stopped reading
    }
  });
  // The reply, then the end (or a reset: the rest was never read).
  std::string reply;
  char buf[256];
  for (Result<size_t> n = endless->Read(buf); n.ok(); n = endless->Read(buf)) reply.append(buf, *n);
  writer.get();
  EXPECT_EQ(reply, "{\"error\":\"decode message: message larger than 1048576 bytes\"}\n");
  EXPECT_TRUE(log_.WaitFor("failed to handle control connection"));
  EXPECT_EQ(d.Events(), std::vector<std::string>{"screenshot"});
  EXPECT_EQ(exchange(sock, R"({"type":"event","data":{"type":"after"}})"), "");
  EXPECT_EQ(d.Events().size(), 2u);
}

// Without a thread to wait for the next connection, the one serving goes
// back to waiting once done: connections wait meanwhile, none is lost.
TEST_F(ControlTest, NoThreadStillServesEveryConnection) {
  fakeDelegate d;
  auto c = newControl(d);
  ASSERT_TRUE(c.ok());
  sync::FailGoForTest(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange((*c)->Socket(), R"({"type":"event","data":{"type":"x"}})"), "");
  sync::FailGoForTest(false);
  EXPECT_EQ(d.Events().size(), 3u);
  EXPECT_TRUE(log_.WaitFor("no thread for waiting control connections"));
}

TEST_F(ControlTest, SocketModeAndForeignPeerRefused) {
  fakeDelegate d;
  auto c = newControl(d);
  ASSERT_TRUE(c.ok());
  const std::string sock = (*c)->Socket();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

  // Loosen the modes so another user can reach the socket at all: the
  // credential check must still refuse it.
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  const std::string msg = R"({"type":"foo"})";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
    // The control may already have hung up: a failed send is no failure.
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 13);  // closed (or reset) without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log_.WaitFor("refused control connection"));
  EXPECT_TRUE(log_.WaitFor("uid=65534"));
  logging::Flush();
  EXPECT_FALSE(log_.Has("unknown message type"));
  // This user is still served.
  EXPECT_EQ(exchange(sock, msg), "{\"error\":\"handle foo: unknown message type\"}\n");
}

TEST_F(ControlTest, SetupFailures) {
  fakeDelegate d;
  SetControlBaseForTest(base_ + "/missing");
  auto no_dir = newControl(d);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(no_dir.error().message().starts_with("mkdir: ")) << no_dir.error().message();

  // A directory where the socket should be cannot be removed or listened on.
  SetControlBaseForTest(base_);
  fs::create_directories(base_ + "/control.sock/x");
  auto no_listen = newControl(d);
  ASSERT_FALSE(no_listen.ok());
  EXPECT_TRUE(no_listen.error().message().starts_with("listen: listen unix ")) << no_listen.error().message();
  // The control directory made before was removed again.
  for (const auto& e : fs::directory_iterator(base_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kestrova-control-")) << e.path();
  }
}

int countEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Many streams at once all complete, and afterwards no thread or descriptor
// is left behind.
TEST_F(ControlTest, ManyConcurrentStreamsLeaveNothingBehind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kStreams = 50;  // a thread start costs much more under the sanitizers
#else
  constexpr int kStreams = 200;
#endif
  const int fds_before = countEntries("/proc/self/fd");
  const int threads_before = countEntries("/proc/self/task");
  {
    fakeDelegate d;
    d.Set([](auto& a) {
      a.serve = [](io::ReadWriteCloser& browser, sync::Signal) -> Error {
        char buf[64];
        auto n = browser.Read(buf);
        if (!n.ok()) return n.error();
        return browser.Write(std::string(buf, *n) + " back");
      };
    });
    auto c = newControl(d);
    ASSERT_TRUE(c.ok());
    const std::string sock = (*c)->Socket();
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
        auto conn = net::DialUnix(sock);
        if (!conn.ok()) return conn.error().message();
        std::string m = std::string(R"({"type":"stream","data":{"manifest":)") + kManifest + "}}";
        if (Error e = (*conn)->Write(m)) return e.message();
        auto reply = io::ReadAll(**conn);
        if (!reply.ok()) return reply.error().message();
        auto v = json::Parse(*reply);
        if (!v.ok()) return *reply;
        auto data = net::DialUnix((*v)["result"]["socket_path"]);
        if (!data.ok()) return data.error().message();
        const std::string ping = "ping" + std::to_string(i);
        if (Error e = (*data)->Write(ping)) return e.message();
        auto back = io::ReadAll(**data);
        if (!back.ok()) return back.error().message();
        return *back == ping + " back" ? "" : "got " + *back;
      }));
    }
    for (auto& f : clients) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(f.get(), "");
    }
    for (auto& s : d.Ended()) EXPECT_TRUE(s.WaitFor(10s));
  }
  // The control and delegate are gone: their threads have been waited for.
  // Threads of std::async may take a moment to leave the task list.
  int threads_after = 0;
  for (int i = 0; i < 1000; ++i) {
    threads_after = countEntries("/proc/self/task");
    if (threads_after <= threads_before) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(threads_after, threads_before);
  EXPECT_LE(countEntries("/proc/self/fd"), fds_before);
  logging::Flush();
  EXPECT_FALSE(log_.Has("failed to copy bidi")) << log_.text();
}

}  // namespace
}  // namespace kestrova::bridge
