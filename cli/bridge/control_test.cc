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
#include "cli/bridge/rwc.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "base/io/iotest.h"

namespace kestrova::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logSink = iotest::LockedStringWriter;

// An upstream made of two pipes: what the browser sends comes out of
// `request`, what is written to `response` goes to the browser.
struct pipeUpstream {
  std::unique_ptr<rwc> stream;
  std::shared_ptr<sync::PipeReader> request;
  std::shared_ptr<sync::PipeWriter> response;
  sync::Signal closed;
};

pipeUpstream newPipeUpstream() {
  auto in = sync::NewPipe();   // browser -> upstream
  auto out = sync::NewPipe();  // upstream -> browser
  pipeUpstream p;
  p.request = std::move(in.r);
  p.response = std::move(out.w);
  std::shared_ptr<sync::PipeWriter> in_w = std::move(in.w);
  std::shared_ptr<sync::PipeReader> out_r = std::move(out.r);
  sync::Signal closed = p.closed;
  p.stream = std::make_unique<rwc>(out_r, in_w,
                                   std::vector<CloseFn>{[in_w] { return in_w->Close(); },
                                                        [out_r] { return out_r->Close(); },
                                                        [closed] {
                                                          closed.Fire();
                                                          return Error();
                                                        }});
  return p;
}

// A delegate whose answers the test sets. Upstream servers run on threads
// it owns and joins. Everything is guarded by mu_: the control's threads
// read the answers while the test changes them between cases.
class fakeDelegate final : public delegate {
 public:
  using ServeFn =
      std::function<void(std::shared_ptr<sync::PipeReader>, std::shared_ptr<sync::PipeWriter>)>;
  struct Answers {
    Error event_err, init_err, stream_err;
    std::string init_result = R"({"browser":{"id":1},"script":"","seed":null})";
    std::string kernel_reply;
    bool decline = false;
    // Runs on its own thread per stream with the upstream's two pipe ends.
    ServeFn serve;
  };

  ~fakeDelegate() override {
    for (auto& t : servers_) t.join();
  }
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
    pipeUpstream up = newPipeUpstream();
    upstream_closed_.push_back(up.closed);
    if (answers_.serve) servers_.emplace_back(answers_.serve, up.request, up.response);
    schema::Exchange ex;
    ex.ExchangeID = "ex_TEST";
    ex.Manifest = manifest;
    return StreamResult{ex, std::move(up.stream)};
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
  std::vector<sync::Signal> UpstreamClosed() {
    std::lock_guard lk(mu_);
    return upstream_closed_;
  }

 private:
  std::mutex mu_;
  Answers answers_;
  std::vector<std::string> events_;
  std::vector<std::string> kernel_data_;
  bool kernel_had_extra_ = false;
  std::vector<schema::Manifest> manifests_;
  std::vector<sync::Signal> upstream_closed_;
  std::vector<std::thread> servers_;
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
  d.Set([&](auto& a) { a.serve = [&](std::shared_ptr<sync::PipeReader> req, std::shared_ptr<sync::PipeWriter> resp) {
    // Read the request head, then answer with a large body and end.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = req->Read(buf);
      if (!n.ok()) return;
      head.append(buf, *n);
    }
    request_ok = head == "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    for (size_t k = 0; k < kBody / kChunk; ++k) {
      if (resp->Write(chunkNo(k))) return;
    }
    (void)resp->Close();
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
  ASSERT_TRUE(d.UpstreamClosed()[0].WaitFor(10s));
  // The relay's end removes the data socket; nothing was reported.
  for (int i = 0; i < 1000 && fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(path));
  logging::Flush();
  EXPECT_FALSE(log_.Has("failed to copy bidi")) << log_.text();
  EXPECT_FALSE(log_.Has("timed out")) << log_.text();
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
  ASSERT_EQ(d.UpstreamClosed().size(), 1u);
  ASSERT_TRUE(d.UpstreamClosed()[0].WaitFor(10s));
  for (int i = 0; i < 1000 && fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log_.WaitFor("timed out waiting for downstream connection"));
  EXPECT_TRUE(log_.WaitFor("exchange=ex_TEST"));
  EXPECT_TRUE(log_.WaitFor("failed to accept downstream connection"));
}

TEST_F(ControlTest, SecondControlTakesOverThePath) {
  fakeDelegate first_d, second_d;
  auto first = newControl(first_d);
  ASSERT_TRUE(first.ok());
  auto second = newControl(second_d);
  ASSERT_TRUE(second.ok()) << second.error().message();
  const std::string sock = (*second)->Socket();
  const std::string ev = R"({"type":"event","data":{"type":"page.transition"}})";
  EXPECT_EQ(exchange(sock, ev), "");
  EXPECT_TRUE(first_d.Events().empty());
  EXPECT_EQ(second_d.Events().size(), 1u);
  // The first session ending must not take the socket away from the second.
  const std::string first_dir = (*first)->Dir();
  EXPECT_FALSE((*first)->Close());
  first->reset();
  EXPECT_FALSE(fs::exists(first_dir));
  EXPECT_EQ(exchange(sock, ev), "");
  EXPECT_EQ(second_d.Events().size(), 2u);
  EXPECT_FALSE((*second)->Close());
  EXPECT_FALSE(fs::exists(sock));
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
      a.serve = [](std::shared_ptr<sync::PipeReader> req, std::shared_ptr<sync::PipeWriter> resp) {
        char buf[64];
        auto n = req->Read(buf);
        if (!n.ok()) return;
        (void)resp->Write(std::string(buf, *n) + " back");
        (void)resp->Close();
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
    for (auto& s : d.UpstreamClosed()) EXPECT_TRUE(s.WaitFor(10s));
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
