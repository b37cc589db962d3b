// Tests of the Player: how a replayed response is framed, and the Player
// itself over small archives built here, with the built-in kernel script or
// a replacement.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/codec/codec.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/io/iotest.h"
#include "base/json/json.h"
#include "base/sync/sync.h"
#include "cli/bridge/control.h"
#include "cli/bridge/entrypoint_script.h"
#include "cli/bridge/player.h"
#include "cli/bridge/player_internal.h"
#include "cli/bridge/tasks.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"
#include "testing/process.h"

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

// ---- The Player over an archive ------------------------------------------

constexpr char kEntrypoint[] = "tree/v1/runtime/entrypoint.js";

// Builds an archive in memory the way a recording ends up: blobs, and tree
// links to them. The built-in script is linked unless asked otherwise.
class ArchiveMaker {
 public:
  explicit ArchiveMaker(bool with_script = true) {
    Result<std::unique_ptr<storage::Workspace>> ws = storage::NewWorkspace();
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    if (ws.ok()) ws_ = std::move(*ws);
    if (with_script) Link(kEntrypoint, std::string(DefaultEntrypoint));
  }
  ~ArchiveMaker() {
    if (ws_) (void)ws_->Close();
  }

  std::string Blob(const std::string& content) {
    io::StringReader r(content);
    Result<std::string> id = ws_->PutBlob(r);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }
  void Link(const std::string& path, const std::string& content) {
    EXPECT_FALSE(ws_->SetLink(path, Blob(content)));
  }
  void Add(const schema::Exchange& ex) {
    io::StringWriter w;
    EXPECT_FALSE(ex.Encode(w));
    Link("tree/v1/exchanges/" + ex.ExchangeID + ".json", w.str());
  }
  // The packed archive; the first occurrence of `corrupt` in it (a blob's
  // content) gets one byte changed, which only its CRC-32 can tell.
  std::unique_ptr<storage::Archive> Build(const std::string& corrupt = "") {
    io::StringWriter w;
    EXPECT_FALSE(ws_->Pack(w));
    std::string data = w.str();
    if (!corrupt.empty()) {
      size_t at = data.find(corrupt);
      EXPECT_NE(at, std::string::npos);
      if (at != std::string::npos) data[at] ^= 0x20;
    }
    Result<std::unique_ptr<storage::Archive>> a =
        storage::NewArchiveFromMemory("test.kestrova", std::move(data));
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

 private:
  std::unique_ptr<storage::Workspace> ws_;
};

// A recorded exchange: the browser asked `method url`; the server answered.
schema::Exchange recorded(const std::string& method, const std::string& url,
                          std::optional<schema::Body> body, schema::Header header = {},
                          std::string proto = "HTTP/2.0") {
  schema::Exchange ex;
  ex.ExchangeID = schema::NewID("ex");
  schema::Manifest m;
  m.URL = url;
  m.Method = method;
  m.KestrovaRequestID = "rec-" + ex.ExchangeID;
  ex.Manifest = m;
  if (body) {
    schema::Response r;
    r.Proto = std::move(proto);
    r.StatusCode = 200;
    r.Header = std::move(header);
    r.Body = *body;
    ex.Response = r;
  }
  return ex;
}

schema::Body blobBody(std::string id) { return schema::Body{std::move(id), std::nullopt}; }

// Every byte value, in a body long enough to span several pipe writes.
std::string binaryBody() {
  std::string s;
  for (int i = 0; i < 300000; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return s;
}

// The decoded body of a coded one; "<error>" when it does not decode.
std::string decodeBody(const std::string& coding, const std::string& data) {
  io::StringReader src(data);
  Result<std::unique_ptr<io::ReadCloser>> r = ErrEOF();
  if (coding == "gzip") r = codec::NewGzipReader(src);
  else if (coding == "br") r = codec::NewBrotliReader(src);
  else if (coding == "zstd") r = codec::NewZstdReader(src);
  else if (coding == "deflate") r = codec::NewDeflateReader(src);
  else return data;
  if (!r.ok()) return "<" + r.error().message() + ">";
  Result<std::string> out = io::ReadAll(**r);
  return out.ok() ? *out : "<" + out.error().message() + ">";
}

// What the browser gets for one stream: the error, or the response.
struct Fetched {
  Error err;
  bool answered = false;  // an exchange and a byte stream came back
  std::string exchange_id;
  std::string head;  // status line and header fields
  std::string body;  // as sent, still coded
};

// The browser's connection as the relay hands it to a stream: the request
// to read, the answer collected; writes fail once more than `fail_after`
// bytes have come.
struct browserConn final : io::ReadWriteCloser {
  explicit browserConn(std::string request, size_t fail_after = SIZE_MAX)
      : in(std::move(request)), fail_after(fail_after) {}
  Result<size_t> Read(std::span<char> buf) override { return in.Read(buf); }
  kestrova::Error Write(std::string_view d) override {
    if (out.size() > fail_after) return kestrova::Error::New("broken pipe");
    out.append(d);
    return {};
  }
  kestrova::Error Close() override { return {}; }
  io::StringReader in;
  size_t fail_after;
  std::string out;
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testworld::TempDir> d = testworld::TempDir::Make("kplayer-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    if (const char* t = getenv("TMPDIR")) old_tmpdir_ = t;
    setenv("TMPDIR", dir_->path().c_str(), 1);  // the workspaces the archives come from
    unsetenv("KESTROVA_WORKSPACE_PATH");
    SetControlBaseForTest(dir_->path());
    logging::InitForTest(dir_->path(), &log_);
    Player::SetStdoutForTest(&out_);
  }
  void TearDown() override {
    player_.reset();
    archive_.reset();
    Player::SetStdoutForTest(nullptr);
    logging::DetachForTest();  // log_ goes with the fixture
    Player::SetStreamWaitForTest(sync::Duration::zero());
    Player::SetScriptLimitsForTest(sync::Duration::zero(), 0);
    SetControlBaseForTest("");
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  Result<std::unique_ptr<Player>> newPlayer(ArchiveMaker& m, const std::string& override = "",
                                            const std::string& corrupt = "") {
    archive_ = m.Build(corrupt);
    if (!archive_) return Error::New("no archive");
    return NewPlayer(*archive_, override);
  }

  // Starts the Player over `m` and, when `ready` is given, waits for the
  // script's console line that says it is ready (the built-in script:
  // subscribed to the browser's requests).
  [[nodiscard]] bool start(ArchiveMaker& m, const std::string& override = "",
                           const std::string& corrupt = "",
                           std::string_view ready = "SUBSCRIBE: http:backend: ") {
    Result<std::unique_ptr<Player>> p = newPlayer(m, override, corrupt);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return false;
    player_ = std::move(*p);
    bool up = ready.empty() || out_.WaitFor(ready);
    EXPECT_TRUE(up) << out_.text();
    return up;
  }

  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir_->Join(name);
    std::ofstream(p) << text;
    return p;
  }

  // The stream message of one request, as the control hands it over.
  Result<StreamResult> openStream(const std::string& method, const std::string& url,
                                  const std::string& id = "req") {
    schema::Manifest m;
    m.Method = method;
    m.URL = url;
    m.KestrovaRequestID = id;
    return player_->handleStream(m);
  }

  // One stream as the control would run it: the manifest, then the
  // browser's request on the byte stream, then the whole response.
  // `relayed`: the stream answers a connection as the relay hands it over,
  // instead of being written to and read.
  Fetched fetch(const std::string& method, const std::string& url, const std::string& id = "req",
                bool relayed = false) {
    Fetched f;
    Result<StreamResult> r = openStream(method, url, id);
    if (!r.ok()) {
      f.err = r.error();
      return f;
    }
    EXPECT_EQ(r->exchange.has_value(), r->upstream != nullptr);
    if (!r->upstream) return f;
    f.answered = true;
    f.exchange_id = r->exchange->ExchangeID;
    io::ReadWriteCloser& up = *r->upstream;
    const std::string request = method + " /x HTTP/1.1\r\nHost: site.test\r\n\r\n";
    Result<std::string> raw = std::string();
    if (relayed) {
      auto* answerer = dynamic_cast<Answerer*>(&up);
      EXPECT_NE(answerer, nullptr);
      browserConn down(request);
      if (Error e = answerer->Answer(down)) raw = e;
      else raw = down.out;
    } else {
      EXPECT_FALSE(up.Write(request));
      raw = io::ReadAll(up);
    }
    (void)up.Close();
    EXPECT_TRUE(raw.ok()) << raw.error().message();
    if (!raw.ok()) return f;
    size_t end = raw->find("\r\n\r\n");
    EXPECT_TRUE(raw->empty() || end != std::string::npos) << raw->substr(0, 200);
    if (end == std::string::npos) return f;  // no response at all
    f.head = raw->substr(0, end + 2);
    f.body = raw->substr(end + 4);
    return f;
  }

  std::optional<std::string> old_tmpdir_;
  std::optional<testworld::TempDir> dir_;
  iotest::LockedStringWriter log_, out_;
  std::unique_ptr<storage::Archive> archive_;
  std::unique_ptr<Player> player_;  // after archive_: destroyed first
};

TEST_F(PlayerTest, NewPlayerFailures) {
  struct Case {
    const char* name;
    bool with_script = true;
    std::string script = "";    // written to an override file when not empty
    bool missing_override = false;
    std::string exchange = "";  // linked as an exchange file when not empty
    std::string corrupt = "";   // changed in the packed archive
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {.name = "no entrypoint link", .with_script = false,
       .want = {"tree/v1/runtime/entrypoint.js: get link: "}},
      {.name = "override missing", .missing_override = true,
       .want = {"read script override: ", "no such file or directory"}},
      {.name = "syntax error", .script = "function (", .want = {"run kernel script: "}},
      {.name = "throwing top level", .script = "throw new Error('top level says no');",
       .want = {"run kernel script: ", "top level says no"}},
      // An archive's script is bounded in time and memory, and gets no
      // WebAssembly to reserve memory beyond the heap.
      {.name = "endless top level", .script = "for (;;) {}",
       .want = {"run kernel script: javascript: a job ran longer than 300 ms"}},
      {.name = "WebAssembly memory", .script = "new WebAssembly.Memory({initial: 65536});",
       .want = {"run kernel script: ", "WebAssembly is not defined"}},
      {.name = "exchange not JSON", .exchange = "{not json",
       .want = {"tree/v1/exchanges/ex_1.json: create exchange: "}},
      // Still JSON after the damage: only the stored checksum tells.
      {.name = "exchange record damaged", .exchange = R"({"exchange_id":"ex_1","note":"damaged here"})",
       .corrupt = "damaged here",
       .want = {"tree/v1/exchanges/ex_1.json: create exchange: ", "checksum"}},
  };
  Player::SetScriptLimitsForTest(std::chrono::milliseconds(300), 64 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveMaker m(c.with_script);
    if (!c.exchange.empty()) m.Link("tree/v1/exchanges/ex_1.json", c.exchange);
    std::string override;
    if (c.missing_override) override = dir_->Join("no-such-script.js");
    if (!c.script.empty()) override = file("script.js", c.script);
    Result<std::unique_ptr<Player>> p = newPlayer(m, override, c.corrupt);
    ASSERT_FALSE(p.ok());
    for (const std::string& w : c.want) EXPECT_TRUE(Contains(p.error(), w)) << p.error().message();
  }
}

// Once running, a script that runs on past its time or out of memory (the
// built-in one loading more exchanges than its heap holds) ends replay with
// the cause instead of leaving every request to time out.
TEST_F(PlayerTest, ScriptFaultEndsReplay) {
  struct {
    const char* name;
    std::string script;  // an override; empty: the built-in script
    sync::Duration job_time;
    std::string want;
  } cases[] = {
      {"stuck callback", "setTimeout(() => { for (;;) {} }, 0);", std::chrono::milliseconds(300),
       "kernel script: javascript: a job ran longer than 300 ms"},
      {"exchanges beyond the heap", "", sync::Duration::zero(), "kernel script: javascript: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player::SetScriptLimitsForTest(c.job_time, 16 << 20);
    ArchiveMaker m;
    schema::Exchange ex;
    ex.ExchangeID = "ex_1";
    ex.Manifest.emplace();
    ex.Manifest->ExtraHeaders.emplace();
    for (int i = 0; i < 300000; ++i) (*ex.Manifest->ExtraHeaders)["x-" + std::to_string(i)] = "v";
    m.Add(ex);
    ASSERT_TRUE(start(m, c.script.empty() ? "" : file("script.js", c.script), "", ""));
    ASSERT_TRUE(player_->Done().WaitFor(std::chrono::seconds(20)));
    EXPECT_EQ(player_->Failure().message(), c.want);
    player_.reset();
  }
}

TEST_F(PlayerTest, InitBrowserReply) {
  {
    SCOPED_TRACE("bare archive");
    ArchiveMaker m;
    ASSERT_TRUE(start(m));
    Result<std::string> r = player_->handleInitBrowser();
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<json::Value> v = json::Parse(*r);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["seed"], json::Value::array());
    EXPECT_TRUE((*v)["browser"].is_null());
    EXPECT_EQ((*v)["script"], std::string(DefaultEntrypoint));
    player_.reset();
  }
  {
    SCOPED_TRACE("seed, browser record and a script override");
    ArchiveMaker m;
    m.Link("tree/v1/seed.json",
           "{\"event_id\":\"ev_2\",\"time\":\"2026-01-02T03:04:05Z\",\"type\":\"cookie.set\",\"data\":{\"n\":1}}\n"
           "{\"event_id\":\"ev_1\",\"time\":\"2026-01-02T03:04:06Z\",\"type\":\"storage.set\",\"data\":null}\n");
    m.Link("tree/v1/browser.json", "{\"user_agent\":\"UA <1>\",\"screen\":{\"w\":800}}");
    const std::string script = "// replacement\nkestrova.mine = 1;\n";
    ASSERT_TRUE(start(m, file("s.js", script), "", ""));
    Result<std::string> r = player_->handleInitBrowser();
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<json::Value> v = json::Parse(*r);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ((*v)["seed"].size(), 2u) << *r;
    EXPECT_EQ((*v)["seed"][0]["event_id"], "ev_2");
    EXPECT_EQ((*v)["seed"][0]["data"]["n"], 1);
    EXPECT_EQ((*v)["seed"][1]["type"], "storage.set");
    EXPECT_EQ((*v)["browser"]["screen"]["w"], 800);
    EXPECT_EQ((*v)["script"], script);
    EXPECT_EQ(r->find('<'), std::string::npos) << *r;  // written \u003c
    player_.reset();
  }
  {
    SCOPED_TRACE("seed that is not events");
    ArchiveMaker m;
    m.Link("tree/v1/seed.json", "{\"type\":\"a\"}\n[1,2]\n");
    ASSERT_TRUE(start(m, "", "", ""));
    Result<std::string> r = player_->handleInitBrowser();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Contains(r.error(), "decode seed event: ")) << r.error().message();
  }
}

TEST_F(PlayerTest, EventsArePrinted) {
  ArchiveMaker m;
  ASSERT_TRUE(start(m, file("quiet.js", "1;"), "", ""));
  schema::Event ev = schema::NewEvent("page.transition", json::Value{{"url", "https://a.test/?x=<b>&y"}});
  ev.EventID = "ev_fixed";
  EXPECT_FALSE(player_->handleEvent(ev));
  EXPECT_TRUE(out_.Has("{\"event_id\":\"ev_fixed\",\"time\":\"")) << out_.text();
  EXPECT_TRUE(out_.Has("\"data\":{\"url\":\"https://a.test/?x=\\u003cb\\u003e\\u0026y\"}}\n"))
      << out_.text();

  EXPECT_FALSE(player_->handleEvent(schema::NewEvent("screenshot.create", json::Value{{"png", "x"}})));
  EXPECT_FALSE(out_.Has("screenshot")) << out_.text();
  EXPECT_TRUE(log_.WaitFor("skipping screenshot stdout logging"));

  EXPECT_FALSE(player_->Done().Fired());
  EXPECT_FALSE(player_->handleEvent(schema::NewEvent("finalize")));
  EXPECT_TRUE(player_->Done().Fired());
  EXPECT_FALSE(player_->handleEvent(schema::NewEvent("finalize")));  // printed again, nothing else
  std::string out = out_.text();
  size_t first = out.find("\"type\":\"finalize\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("\"type\":\"finalize\"", first + 1), std::string::npos) << out;
}

TEST_F(PlayerTest, KernelInstructionsFromTheBrowser) {
  ArchiveMaker m;
  ASSERT_TRUE(start(m, file("quiet.js", "1;"), "", ""));
  ASSERT_TRUE(log_.WaitFor("initialized system:events"));
  struct {
    const char* data;
    const char* err;  // "" for success
  } cases[] = {
      {"not json", "invalid"},
      {"{\"op\":\"NOPE\",\"args\":{}}", "NOPE"},
      {"{\"op\":\"SUBSCRIBE\",\"args\":{\"topic\":\"t\"}}", "missing callback"},
      {"{\"op\":\"SET\",\"args\":{\"key\":\"k\",\"value\":[1]}}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Result<std::string> r = player_->handleKernel(c.data, nullptr);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_TRUE(Contains(r.error(), c.err)) << r.error().message();
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  }
  Result<std::string> got = player_->handleKernel("{\"op\":\"GET\",\"args\":{\"key\":\"k\"}}", nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "[1]");
  // The recorded exchanges, of which this archive has none.
  got = player_->handleKernel("{\"op\":\"GET\",\"args\":{\"key\":\"exchanges\"}}", nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "[]");

  // A page-load report as the browser's script publishes it: it has no
  // identifier or time of its own and gets both.
  Result<std::string> n = player_->handleKernel(
      "{\"op\":\"PUBLISH\",\"args\":{\"topic\":\"system:events\",\"data\":"
      "{\"type\":\"browser.page_load\",\"data\":{\"title\":\"a<b\"}}}}",
      nullptr);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, "1");
  ASSERT_TRUE(out_.WaitFor("\"type\":\"browser.page_load\"")) << out_.text();
  std::string line = out_.text();
  line = line.substr(line.find("{\"event_id\""));
  line = line.substr(0, line.find('\n'));
  Result<json::Value> v = json::Parse(line);
  ASSERT_TRUE(v.ok()) << line;
  EXPECT_TRUE((*v)["event_id"].get<std::string>().starts_with("ev_")) << line;
  Result<timefmt::Time> t = timefmt::ParseRFC3339((*v)["time"].get<std::string>());
  ASSERT_TRUE(t.ok()) << line;
  EXPECT_FALSE(t->IsZero()) << line;
  EXPECT_NE(line.find("a\\u003cb"), std::string::npos) << line;

  // Neither a second null nor a non-event is printed.
  const std::string before = out_.text();
  for (const char* data : {"null", "5"}) {
    Result<std::string> r = player_->handleKernel(
        std::string("{\"op\":\"PUBLISH\",\"args\":{\"topic\":\"system:events\",\"data\":") + data + "}}",
        nullptr);
    EXPECT_TRUE(r.ok());
  }
  EXPECT_TRUE(log_.WaitFor("empty event"));
  ASSERT_TRUE(log_.WaitFor("failed to unmarshal event message"));
  EXPECT_EQ(out_.text(), before);
}

// Streams answered through the built-in script, one recorded exchange per
// case.
TEST_F(PlayerTest, StreamsFromRecordedExchanges) {
  enum BodyKind { kBlob, kBytes, kMissingBlob, kNoBody, kNoResponse, kNotRecorded };
  struct Case {
    const char* name;
    std::string coding = "";  // recorded Content-Encoding
    BodyKind body = kBlob;
    std::string proto = "HTTP/2.0";
    std::string err = "";    // "" when the stream succeeds or is declined
    bool answered = true;    // with an exchange and a response
    std::string id = "req";  // the manifest's request identifier
  };
  const std::vector<Case> cases = {
      {.name = "identity"},
      {.name = "gzip", .coding = "gzip"},
      {.name = "br", .coding = "br"},
      {.name = "zstd", .coding = "zstd"},
      {.name = "deflate", .coding = "deflate"},
      {.name = "inline bytes, gzip", .coding = "gzip", .body = kBytes},
      {.name = "HTTP/1.1", .proto = "HTTP/1.1"},
      {.name = "upper-case coding", .coding = "GZIP", .err = "unknown content-encoding: \"GZIP\""},
      {.name = "identity coding", .coding = "identity", .err = "unknown content-encoding: \"identity\""},
      {.name = "two codings", .coding = "gzip, br", .err = "unknown content-encoding: \"gzip, br\""},
      {.name = "bad version", .proto = "HTTP/x", .err = "bad http version: \"HTTP/x\""},
      {.name = "missing blob", .body = kMissingBlob, .err = "get blob: blob_0000"},
      {.name = "no body", .body = kNoBody, .err = "neither blob_id nor bytes specified"},
      {.name = "no response", .body = kNoResponse, .answered = false},
      {.name = "not recorded", .body = kNotRecorded, .answered = false},
      {.name = "no request id", .answered = false, .id = ""},
  };
  const std::string stored = binaryBody();
  ArchiveMaker m;
  const std::string blob = m.Blob(stored);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.body == kNotRecorded) continue;
    std::optional<schema::Body> body;
    if (c.body == kBlob) body = blobBody(blob);
    if (c.body == kBytes) body = schema::Body{std::nullopt, stored};
    if (c.body == kMissingBlob) body = blobBody("blob_00000000000000000000000000000000");
    if (c.body == kNoBody) body = schema::Body{};
    schema::Header h = {{"Content-Length", {"12345"}}, {"X-Case", {c.name}}};
    if (!c.coding.empty()) h["Content-Encoding"] = {c.coding};
    m.Add(recorded("GET", "https://site.test/" + std::to_string(i), body, h, c.proto));
  }
  ASSERT_TRUE(start(m));

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every other stream is taken as the relay takes it.
    Fetched f = fetch("GET", "https://site.test/" + std::to_string(i) + "#frag", c.id, i % 2 == 1);
    if (!c.err.empty()) {
      ASSERT_TRUE(f.err);
      EXPECT_TRUE(Contains(f.err, c.err)) << f.err.message();
      continue;
    }
    ASSERT_FALSE(f.err) << f.err.message();
    ASSERT_EQ(f.answered, c.answered);
    if (!c.answered) continue;
    std::string version = c.proto == "HTTP/1.1" ? "1.1" : "2.0";
    EXPECT_TRUE(f.head.starts_with("HTTP/" + version + " 200 OK\r\n")) << f.head;
    EXPECT_NE(f.head.find("\r\nConnection: close\r\n"), std::string::npos) << f.head;
    EXPECT_EQ(f.head.find("Content-Length"), std::string::npos) << f.head;
    EXPECT_NE(f.head.find("X-Case: " + std::string(c.name) + "\r\n"), std::string::npos) << f.head;
    if (c.coding.empty()) {
      EXPECT_TRUE(f.body == stored) << "body of " << f.body.size() << " bytes differs";
      continue;
    }
    EXPECT_NE(f.body, stored);
    EXPECT_TRUE(decodeBody(c.coding, f.body) == stored) << decodeBody(c.coding, f.body).substr(0, 100);
    if (c.coding == "gzip") {
      EXPECT_EQ(f.body[8], 4) << "gzip XFL: the fastest level";
    }
    if (c.coding == "deflate") {
      // Raw DEFLATE, not the zlib format that the decoder also takes.
      unsigned cmf = static_cast<uint8_t>(f.body[0]), flg = static_cast<uint8_t>(f.body[1]);
      EXPECT_FALSE((cmf & 0x0f) == 8 && (cmf * 256 + flg) % 31 == 0);
    }
  }
  EXPECT_TRUE(log_.WaitFor("bridge received exchange reply with empty response"));
  EXPECT_TRUE(log_.WaitFor("bridge received empty exchange reply"));
  EXPECT_TRUE(log_.WaitFor("early rejecting replay stream with empty manifest_id"));

  // Each exchange answers once: the same request again gets no answer.
  Fetched again = fetch("GET", "https://site.test/0");
  EXPECT_FALSE(again.err) << again.err.message();
  EXPECT_FALSE(again.answered);
}

// A script that answers nothing ends the stream's wait in an error.
TEST_F(PlayerTest, StreamsWithoutAnAnswer) {
  struct {
    const char* name;
    std::string script;  // "" for the built-in one
    std::string ready;   // the console line that says the script is up
    std::string err;
  } cases[] = {
      {"nobody listens", "console.log('alone');", "[backend] alone", "PUBLISH: http:backend: published to zero subscribers"},
      {"listener never replies",
       "kestrova.__op(() => {}, () => {},"
       " JSON.stringify({op: 'SUBSCRIBE', args: {topic: 'http:backend'}}),"
       " (m) => { if (m === 'null') console.log('listening'); });",
       "[backend] listening", "timeout"},
      {"recorded URL without scheme", "", "SUBSCRIBE: http:backend: ", "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveMaker m;
    m.Add(recorded("GET", "site.test/a", blobBody(m.Blob("x"))));
    m.Add(recorded("GET", "https://site.test/a", blobBody(m.Blob("y"))));
    ASSERT_TRUE(start(m, c.script.empty() ? "" : file("s.js", c.script), "", c.ready));
    if (c.script.empty()) {
      ASSERT_TRUE(out_.WaitFor("loaded exchanges: total=2"));
    }
    // Waiting out the full three seconds proves nothing more.
    Player::SetStreamWaitForTest(c.err == "timeout" ? std::chrono::milliseconds(200) : sync::Duration::zero());
    Fetched f = fetch("GET", "https://site.test/a");
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.err.message(), c.err);
    player_.reset();
  }
  EXPECT_TRUE(out_.Has("failed to handle http:backend message=")) << out_.text();
}

// The browser may ask before the script has subscribed to requests (its
// start-up goes on after NewPlayer returns): the request waits for it.
TEST_F(PlayerTest, RequestBeforeTheScriptListens) {
  ArchiveMaker m;
  m.Add(recorded("GET", "https://site.test/early", blobBody(m.Blob("early body"))));
  json::Writer quoted;
  quoted.String(std::string(DefaultEntrypoint));
  const std::string late = "setTimeout(() => (0, eval)(" + quoted.Take() + "), 300);";
  ASSERT_TRUE(start(m, file("late.js", late), "", ""));
  Fetched f = fetch("GET", "https://site.test/early");
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_TRUE(f.answered);
  EXPECT_EQ(f.body, "early body");
}

// A blob whose CRC-32 does not match: the body is cut short, and for a
// coded body the coded stream is left unfinished, so the browser can tell.
TEST_F(PlayerTest, CorruptBlob) {
  const std::string stored = "corrupt body " + std::string(5000, 'c');
  ArchiveMaker m;
  const std::string blob = m.Blob(stored);
  m.Add(recorded("GET", "https://site.test/plain", blobBody(blob)));
  m.Add(recorded("GET", "https://site.test/gz", blobBody(blob), {{"Content-Encoding", {"gzip"}}}));
  ASSERT_TRUE(start(m, "", "corrupt body"));

  Fetched plain = fetch("GET", "https://site.test/plain");
  ASSERT_FALSE(plain.err) << plain.err.message();
  EXPECT_TRUE(plain.answered);
  EXPECT_TRUE(log_.WaitFor("failed to copy blob to response side"));
  EXPECT_TRUE(log_.WaitFor("checksum")) << log_.text();

  Fetched gz = fetch("GET", "https://site.test/gz");
  ASSERT_FALSE(gz.err) << gz.err.message();
  EXPECT_TRUE(log_.WaitFor("failed to copy body into gzip writer for response"));
  // The encoder holds a small body whole, so here nothing at all reaches
  // the browser; a larger one would end in an unfinished gzip stream.
  if (!gz.head.empty()) {
    std::string decoded = decodeBody("gzip", gz.body);
    EXPECT_TRUE(decoded.starts_with("<")) << "decoded without complaint: " << decoded.substr(0, 40);
  }
}

// Many browser requests at once for one URL recorded as often: each gets a
// recorded exchange of its own, whole.
TEST_F(PlayerTest, ConcurrentStreamsShareOutTheExchanges) {
  constexpr int kStreams = 16;
  ArchiveMaker m;
  std::set<std::string> recorded_ids;
  for (int i = 0; i < kStreams; ++i) {
    schema::Exchange ex = recorded("GET", "https://site.test/same", blobBody(m.Blob("body " + std::to_string(i))),
                                   {{"Content-Encoding", {i % 2 ? "gzip" : "br"}}});
    recorded_ids.insert(ex.ExchangeID);
    m.Add(ex);
  }
  ASSERT_TRUE(start(m));
  ASSERT_TRUE(out_.WaitFor("loaded exchanges: total=16"));
  std::vector<Fetched> got(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i)
    threads.emplace_back([&, i] { got[i] = fetch("GET", "https://site.test/same", "req-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const Fetched& f : got) {
    ASSERT_FALSE(f.err) << f.err.message();
    ASSERT_TRUE(f.answered);
    ids.insert(f.exchange_id);
    std::string coding = f.head.find("Content-Encoding: gzip") != std::string::npos ? "gzip" : "br";
    EXPECT_TRUE(decodeBody(coding, f.body).starts_with("body ")) << decodeBody(coding, f.body);
  }
  EXPECT_EQ(ids, recorded_ids);
}

// The browser goes away in the middle of a coded body: the stream's tasks
// end (the Player's destruction waits for them) and the failure is logged.
TEST_F(PlayerTest, BrowserLeavesMidResponse) {
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < (4 << 20); ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  ArchiveMaker m;
  m.Add(recorded("GET", "https://site.test/big", blobBody(m.Blob(noise)), {{"Content-Encoding", {"zstd"}}}));
  ASSERT_TRUE(start(m));
  Result<StreamResult> r = openStream("GET", "https://site.test/big");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->upstream);
  EXPECT_FALSE(r->upstream->Write("GET /big HTTP/1.1\r\nHost: site.test\r\n\r\n"));
  char buf[1000];
  Error e = io::ReadFull(*r->upstream, buf);
  EXPECT_FALSE(e) << e.message();
  EXPECT_FALSE(r->upstream->Close());
  EXPECT_TRUE(log_.WaitFor("failed to copy blob to response side"));
  EXPECT_TRUE(log_.WaitFor("finished stream response"));
  player_.reset();  // returns once the stream's tasks have ended
}

// The same when the stream answers the browser's connection on the relay's
// thread: the connection's failure ends the response and is returned.
TEST_F(PlayerTest, BrowserLeavesMidRelayedResponse) {
  ArchiveMaker m;
  m.Add(recorded("GET", "https://site.test/big", blobBody(m.Blob(std::string(1 << 20, 'x'))), {}));
  ASSERT_TRUE(start(m));
  Result<StreamResult> r = openStream("GET", "https://site.test/big");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->upstream);
  browserConn browser("GET /big HTTP/1.1\r\nHost: site.test\r\n\r\n", 1000);
  Error e = dynamic_cast<Answerer&>(*r->upstream).Answer(browser);
  EXPECT_EQ(e.message(), "broken pipe");
  // Another thread may be writing the log, with these lines queued to it.
  EXPECT_TRUE(log_.WaitFor("failed to copy blob to response side"));
  EXPECT_TRUE(log_.WaitFor("finished stream response"));
  EXPECT_FALSE(r->upstream->Close());
}

TEST_F(PlayerTest, CloseTwice) {
  ArchiveMaker m;
  ASSERT_TRUE(start(m));
  const std::string sock = player_->Socket();
  EXPECT_FALSE(player_->Done().Fired());
  EXPECT_FALSE(player_->Close());
  EXPECT_TRUE(player_->Done().Fired());
  EXPECT_FALSE(player_->Close());
  EXPECT_NE(::access(sock.c_str(), F_OK), 0) << "control socket still there";
}

}  // namespace
}  // namespace kestrova::bridge
