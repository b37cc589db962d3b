// Tests of the Player: how a replayed response is framed, and the Player
// itself over small archives built here, with the built-in kernel script or
// a replacement.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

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
#include "base/http/header.h"
#include "base/http/http1.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"
#include "cli/bridge/control.h"
#include "cli/bridge/entrypoint_script.h"
#include "cli/bridge/player.h"
#include "cli/bridge/player_internal.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"
#include "testing/process.h"

namespace kestrova::bridge {
namespace {

class StringBody final : public io::ReadCloser {
 public:
  explicit StringBody(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override { return {}; }

 private:
  io::StringReader r_;
};

// The browser's connection as the control hands it to a stream: the request
// to read, the answer collected; writes fail once more than `fail_after`
// bytes have come. Notes how much of the request had been read when the
// answer began.
struct browserConn final : io::ReadWriteCloser {
  explicit browserConn(std::string request, size_t fail_after = SIZE_MAX)
      : request_size(request.size()), in(std::move(request)), fail_after(fail_after) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = in.Read(buf);
    if (n.ok()) read += *n;
    return n;
  }
  kestrova::Error Write(std::string_view d) override {
    if (out.empty()) read_before_answer = read;
    if (out.size() > fail_after) return kestrova::Error::New("broken pipe");
    out.append(d);
    return {};
  }
  kestrova::Error Close() override {
    ++closes;
    return {};
  }
  const size_t request_size;
  io::StringReader in;
  size_t fail_after;
  size_t read = 0, read_before_answer = 0;
  int closes = 0;
  std::string out;
};

// A recorded answer with `body` stored and the coding `coding` recorded.
ReplayAnswer Answer(int major, int minor, int status, schema::Header h, std::string body,
                    std::string coding = "") {
  ReplayAnswer a;
  a.head.proto_major = major;
  a.head.proto_minor = minor;
  a.head.status_code = status;
  a.head.status = std::string(http::StatusText(status));
  a.head.header = std::move(h);
  a.stored = std::make_unique<StringBody>(std::move(body));
  a.coding = std::move(coding);
  return a;
}

// A response as the browser reads it: the head (status line and fields),
// the body with its framing removed, and whether it ended as its framing
// says (a missing last chunk is a body cut off).
struct BrowserRead {
  std::string head, body;
  bool whole = false;
};

BrowserRead readResponse(const std::string& raw) {
  BrowserRead r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 2);
  io::StringReader src(raw);
  io::BufReader br(src, 4096);
  Result<http::Response> resp = http::ReadResponse(br);
  if (!resp.ok()) return r;
  char buf[16384];
  for (;;) {
    Result<size_t> n = resp->body->Read(buf);
    if (!n.ok()) {
      r.whole = Is(n.error(), ErrEOF());
      return r;
    }
    r.body.append(buf, *n);
  }
}

// Serves `request` with one replayed stream; what the browser got.
std::string Serve(browserConn& browser, ReplayAnswer answer) {
  ReplayedStream s(std::move(answer), StreamLog{"ex", "0x1", "GET", "http://a/", "id", "http:t"});
  Error e = s.Serve(browser);
  EXPECT_FALSE(e) << e.message();
  EXPECT_GE(browser.closes, 1);
  return browser.out;
}

// The whole request, body included, is read and dropped before the first
// byte of the answer.
TEST(ReplayedStream, DiscardsLargeRequestBodyFirst) {
  std::string body(1 << 20, 'b');
  browserConn browser("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
  EXPECT_EQ(Serve(browser, Answer(1, 1, 200, {}, "ok")),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  EXPECT_EQ(browser.read_before_answer, browser.request_size);
}

TEST(ReplayedStream, InvalidRequestGetsNoBytes) {
  browserConn browser("\x16\x03\x01 not http at all\r\n\r\n");
  EXPECT_EQ(Serve(browser, Answer(1, 1, 200, {}, "ok")), "");
}

TEST(ReplayedStream, GzipBodyDecodesToStored) {
  std::string stored(100000, 'z');
  browserConn browser("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  BrowserRead got = readResponse(Serve(browser, Answer(2, 0, 200, {{"Content-Encoding", {"gzip"}}}, stored, "gzip")));
  EXPECT_EQ(got.head,
            "HTTP/2.0 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n");
  EXPECT_TRUE(got.whole);
  io::StringReader zr(got.body);
  auto dec = codec::NewGzipReader(zr);
  ASSERT_TRUE(dec.ok());
  auto plain = io::ReadAll(**dec);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, stored);
}

// A stream whose browser never came releases its stored body, once.
TEST(ReplayedStream, AbortWithoutServe) {
  struct countingBody final : io::ReadCloser {
    explicit countingBody(int& closes) : closes(closes) {}
    Result<size_t> Read(std::span<char>) override { return ErrEOF(); }
    kestrova::Error Close() override {
      ++closes;
      return {};
    }
    int& closes;
  };
  int closes = 0;
  ReplayAnswer a = Answer(1, 1, 200, {}, "");
  a.stored = std::make_unique<countingBody>(closes);
  ReplayedStream s(std::move(a), StreamLog{});
  s.Abort();
  s.Abort();
  browserConn browser("GET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(s.Serve(browser));
  EXPECT_EQ(browser.out, "");
  EXPECT_EQ(closes, 1);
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
// ---- Loading the exchanges ------------------------------------------------

// The array as the exchanges were loaded before files were taken as they
// are: each decoded and written again, in link order; or the first failure.
// `tried` counts the files up to the one that fails.
Result<LoadedExchanges> decodedOneByOne(const storage::Archive& a,
                                        const std::map<std::string, std::string>& links, size_t& tried) {
  LoadedExchanges all{"[", {}};
  tried = 0;
  for (const auto& [link, blob] : links) {
    ++tried;
    Result<std::unique_ptr<io::ReadCloser>> r = a.GetBlob(blob);
    if (!r.ok()) return Wrap(r.error(), "tree/v1/exchanges: " + link + ": get blob");
    Result<schema::Exchange> ex = schema::NewExchangeFromJSON(**r);
    (void)(*r)->Close();
    if (!ex.ok()) return Wrap(ex.error(), "tree/v1/exchanges: " + link + ": create exchange");
    if (all.text.size() > 1) all.text += ',';
    const std::string json = ex->JSON();
    all.spans.emplace_back(all.text.size(), json.size());
    all.text += json;
  }
  all.text += ']';
  return all;
}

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

// Bytes that do not compress: a coded body is about as long as the stored.
std::string noiseBody(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A stored body that gives its first `ok` bytes, then fails as a blob
// failing its CRC-32 does.
class failingBody final : public io::ReadCloser {
 public:
  failingBody(std::string s, size_t ok) : s_(std::move(s)), ok_(ok) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == ok_) return Error::New("zip: checksum error");
    const size_t n = std::min(buf.size(), ok_ - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  std::string s_;
  size_t ok_, pos_ = 0;
};

// A body coded as the browser is answered, and framed; what it gets.
BrowserRead serveCoded(const std::string& coding, std::unique_ptr<io::ReadCloser> stored) {
  ReplayAnswer a = Answer(1, 1, 200, {{"Content-Encoding", {coding}}}, "", coding);
  a.stored = std::move(stored);
  browserConn browser("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  return readResponse(Serve(browser, std::move(a)));
}

// The coded body decodes to the stored one whatever its size around the
// buffers it passes (the stored reads, the encoders' output, the response
// writer's reads), compressible or not: coded bytes that do not fit the
// writer's buffer wait for its next read.
TEST(ReplayedStream, CodedBodiesDecodeToStoredAtEverySize) {
  const std::string noise = noiseBody(300000);
  for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    for (size_t size : {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 98305, 300000}) {
      for (bool compressible : {true, false}) {
        SCOPED_TRACE(coding + " " + std::to_string(size) + (compressible ? " patterned" : " noise"));
        const std::string stored = compressible ? binaryBody().substr(0, size) : noise.substr(0, size);
        BrowserRead got = serveCoded(coding, std::make_unique<StringBody>(stored));
        EXPECT_TRUE(got.whole);
        EXPECT_TRUE(decodeBody(coding, got.body) == stored) << decodeBody(coding, got.body).substr(0, 100);
      }
    }
  }
}

// A stored body that fails partway leaves the coded stream unfinished and
// the response without its last chunk, however much was coded before: what
// came decodes to the start of the body, then ends unexpectedly. Before the
// encoder gives its first bytes nothing at all is sent.
TEST(ReplayedStream, StoredBodyFailingLeavesCodedStreamUnfinished) {
  const std::string noise = noiseBody(300000);
  for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    for (size_t ok : {0, 1000, 32768, 70000, 250000}) {
      SCOPED_TRACE(coding + " failing after " + std::to_string(ok));
      BrowserRead got = serveCoded(coding, std::make_unique<failingBody>(noise, ok));
      EXPECT_FALSE(got.whole);
      if (got.body.empty()) continue;
      io::StringReader src(got.body);
      Result<std::unique_ptr<io::ReadCloser>> dec = codec::NewDecoder(coding, src);
      ASSERT_TRUE(dec.ok()) << dec.error().message();
      std::string decoded;
      Error end;
      for (char buf[16384];;) {
        Result<size_t> n = (*dec)->Read(buf);
        if (!n.ok()) {
          end = n.error();
          break;
        }
        decoded.append(buf, *n);
      }
      EXPECT_TRUE(Is(end, ErrUnexpectedEOF())) << end.message();
      EXPECT_LE(decoded.size(), ok);
      EXPECT_TRUE(noise.compare(0, decoded.size(), decoded) == 0);
    }
  }
}

// What the browser gets for one stream: the error, or the response.
struct Fetched {
  Error err;
  bool answered = false;  // an exchange and a byte stream came back
  std::string exchange_id;
  std::string head;  // status line and header fields
  std::string body;  // as sent, still coded, without the framing
  bool whole = false;  // the body ended as its framing says
};

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<net::Conn>(io::Fd(fds[0])), std::make_unique<net::Conn>(io::Fd(fds[1]))};
}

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

  // How many "loading exchange" lines have been logged.
  size_t loadingLines() {
    logging::Flush();
    const std::string text = log_.text();
    size_t n = 0;
    constexpr std::string_view kLine = "msg=\"loading exchange\"";
    for (size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++n;
    return n;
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
  // browser's request on the data connection, then the whole response.
  // `over_socket`: the data connection is a real socket, read by this
  // thread while another serves it, instead of one in memory.
  Fetched fetch(const std::string& method, const std::string& url, const std::string& id = "req",
                bool over_socket = false) {
    Fetched f;
    Result<StreamResult> r = openStream(method, url, id);
    if (!r.ok()) {
      f.err = r.error();
      return f;
    }
    EXPECT_EQ(r->exchange.has_value(), r->handler != nullptr);
    if (!r->handler) return f;
    f.answered = true;
    f.exchange_id = r->exchange->ExchangeID;
    StreamHandler& stream = *r->handler;
    const std::string request = method + " /x HTTP/1.1\r\nHost: site.test\r\n\r\n";
    Result<std::string> raw = std::string();
    if (over_socket) {
      auto [ours, theirs] = socketPair();
      EXPECT_FALSE(theirs->Write(request));
      sync::Task serve;
      EXPECT_FALSE(serve.Start([&, c = ours.get()] { EXPECT_FALSE(stream.Serve(*c)); }));
      raw = io::ReadAll(*theirs);
      serve.join();
    } else {
      browserConn down(request);
      if (Error e = stream.Serve(down)) raw = e;
      else raw = down.out;
    }
    EXPECT_TRUE(raw.ok()) << raw.error().message();
    if (!raw.ok()) return f;
    BrowserRead got = readResponse(*raw);
    EXPECT_TRUE(raw->empty() || !got.head.empty()) << raw->substr(0, 200);
    f.head = std::move(got.head);
    f.body = std::move(got.body);
    f.whole = got.whole;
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

// Exchange files as the recorder writes them and as others might: what the
// script is handed is the same text, and a failure the same error, either
// way; with many files, shared out among threads, too.
TEST_F(PlayerTest, LoadingGivesTheTextAndErrorsOfDecodingEachFile) {
  schema::Exchange ex = recorded("GET", "https://site.test/a?b=<c>", blobBody("blob_1"),
                                 {{"X-Text", {"caf\xC3\xA9 \"q\" \xE2\x80\xA8"}}});
  const std::string written = ex.JSON();
  schema::Exchange big_ex = recorded("GET", "https://site.test/big", blobBody("blob_2"),
                                     {{"X-Big", {std::string(20000, 'x')}}});
  const std::string big = big_ex.JSON();
  const std::map<std::string, std::string> files = {
      {"written", written + "\n"},
      {"big", big + "\n"},
      {"big, spaced", " " + big + "\n"},
      {"no newline", written},
      {"two newlines", written + "\n\n"},
      {"CRLF", written + "\r\n"},
      {"spaced", " " + written + "\n"},
      {"another value after", written + "\n{}"},
      {"members reordered", R"({"manifest":null,"exchange_id":"ex_2"})" "\n"},
      {"unknown member", R"({"exchange_id":"ex_3","x":1})" "\n"},
      {"escaped otherwise", R"({"exchange_id":"ex_\u0034"})" "\n"},
      {"truncated false", R"({"exchange_id":"ex_5","response":{"truncated":false}})" "\n"},
      {"empty", ""},
      {"newline only", "\n"},
      {"not JSON", "{not json\n"},
      {"wrong type", R"({"exchange_id":1})" "\n"},
      {"damaged", R"({"exchange_id":"ex_6","note":"damaged here"})" "\n"},
  };
  struct {
    const char* name;
    std::vector<std::string> files;  // names above; "missing" links to no blob
  } cases[] = {
      {"none", {}},
      {"written", {"written", "written"}},
      {"big", {"written", "big", "written"}},
      {"others", {"no newline", "two newlines", "CRLF", "spaced", "another value after", "members reordered",
                  "unknown member", "escaped otherwise", "truncated false", "big, spaced", "written"}},
      {"empty", {"written", "empty"}},
      {"newline only", {"newline only"}},
      {"not JSON", {"written", "not JSON", "wrong type"}},
      {"wrong type first", {"wrong type", "written", "not JSON"}},
      {"missing blob", {"written", "missing", "not JSON"}},
      {"damaged", {"written", "damaged", "missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveMaker m(false);
    std::map<std::string, std::string> links;
    for (size_t i = 0; i < c.files.size(); ++i) {
      const std::string path = "tree/v1/exchanges/ex_" + std::to_string(10 + i) + ".json";
      links[path] = c.files[i] == "missing" ? "no-such-blob" : m.Blob(files.at(c.files[i]));
    }
    const bool damaged = std::find(c.files.begin(), c.files.end(), "damaged") != c.files.end();
    std::unique_ptr<storage::Archive> a = m.Build(damaged ? "damaged here" : "");
    ASSERT_TRUE(a);
    size_t tried = 0;
    Result<LoadedExchanges> want = decodedOneByOne(*a, links, tried);
    const size_t lines_before = loadingLines();
    Result<LoadedExchanges> got = LoadExchanges(*a, links);
    EXPECT_EQ(loadingLines() - lines_before, tried);
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error()).message();
    if (!want.ok()) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(got->text, want->text);
    EXPECT_EQ(got->spans, want->spans);
  }
}

TEST_F(PlayerTest, LoadingManyFilesSharedOut) {
  ArchiveMaker m(false);
  std::map<std::string, std::string> links;
  for (int i = 0; i < 1000; ++i) {
    schema::Exchange ex = recorded("GET", "https://site.test/" + std::to_string(i), blobBody("blob"));
    std::string text = ex.JSON() + "\n";
    if (i % 97 == 3) text = " " + text;  // not as written: decoded and written again
    links["tree/v1/exchanges/" + ex.ExchangeID + ".json"] = m.Blob(text);
  }
  std::unique_ptr<storage::Archive> a = m.Build();
  ASSERT_TRUE(a);
  size_t tried = 0;
  Result<LoadedExchanges> want = decodedOneByOne(*a, links, tried);
  ASSERT_TRUE(want.ok()) << want.error().message();
  Result<LoadedExchanges> got = LoadExchanges(*a, links);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->text, want->text);
  EXPECT_EQ(got->spans, want->spans);
  // The same when one file in the middle does not decode.
  links[std::next(links.begin(), 700)->first] = m.Blob("{not json\n");
  links[std::next(links.begin(), 900)->first] = "no-such-blob";
  a = m.Build();
  want = decodedOneByOne(*a, links, tried);
  got = LoadExchanges(*a, links);
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), want.error().message());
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
    // The bound as set, not grown by the exchanges' bytes.
    Player::SetScriptLimitsForTest(c.job_time, 16 << 20, sync::Duration::zero());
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

// The job that takes the exchanges in grows with them (100,000 recorded
// exchanges take seconds to parse), so their bytes lengthen the job bound;
// without that share a job as long fails as before.
TEST_F(PlayerTest, JobBoundGrowsWithTheExchanges) {
  // Takes the exchanges in and then works on for 700 ms in the same job.
  const std::string script = R"(
    kestrova.__op((text) => {
      const list = JSON.parse(text);
      const start = performance.now();
      while (performance.now() - start < 700000) {}
      console.log(`took in ${list.length}`);
    }, () => {}, JSON.stringify({op: 'GET', args: {key: 'exchanges'}}));
  )";
  struct {
    const char* name;
    sync::Duration per_byte;
    std::string want;  // the fault; empty: none, and the script's line
  } cases[] = {
      {"a share per byte", std::chrono::microseconds(200), ""},
      {"no share", sync::Duration::zero(), "kernel script: javascript: a job ran longer than 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player::SetScriptLimitsForTest(std::chrono::milliseconds(300), 64 << 20, c.per_byte);
    ArchiveMaker m;
    schema::Exchange ex = recorded("GET", "https://site.test/", blobBody(m.Blob("x")));
    ex.Manifest->ExtraHeaders.emplace();
    for (int i = 0; i < 1000; ++i) (*ex.Manifest->ExtraHeaders)["x-" + std::to_string(i)] = "v";
    m.Add(ex);
    ASSERT_TRUE(start(m, file("script.js", script), "", ""));
    if (c.want.empty()) {
      EXPECT_TRUE(out_.WaitFor("[backend] took in 1\n")) << out_.text();
      EXPECT_FALSE(player_->Done().Fired());
    } else {
      ASSERT_TRUE(player_->Done().WaitFor(std::chrono::seconds(20)));
      EXPECT_EQ(player_->Failure().message(), c.want);
    }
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

// The exchange the browser is sent with a stream: the recorded one, whether
// the script's reply is taken as the exchange handed to it or decoded (the
// script's JSON.stringify escapes otherwise than our writer, and spells
// some objects in another order).
TEST_F(PlayerTest, AnswersSendTheRecordedExchange) {
  struct {
    const char* name;
    schema::Header header;
    bool handed;  // the reply is known for the exchange handed over, undecoded
  } cases[] = {
      {"plain", {{"Content-Type", {"text/html"}}}, true},
      {"escaped by us only", {{"X-Markup", {"<b>&amp;</b>"}}, {"X-Lines", {"a\xE2\x80\xA8" "b\xE2\x80\xA9"}}}, true},
      {"control characters", {{"X-Ctl", {"\b\f\x01\x1f\t"}}}, true},
      {"beyond ASCII", {{"X-Text", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}}}, true},
      {"backslashes", {{"X-Path", {"C:\\u003c\\dir"}}}, true},
      // JavaScript puts keys that are indices first: decoded.
      {"index-like names", {{"10", {"a"}}, {"9", {"b"}}}, false},
  };
  ArchiveMaker m;
  const std::string body = m.Blob("body");
  std::vector<schema::Exchange> recordedOnes;
  for (size_t i = 0; i < std::size(cases); ++i) {
    recordedOnes.push_back(recorded("GET", "https://site.test/" + std::to_string(i), blobBody(body), cases[i].header));
    m.Add(recordedOnes.back());
  }
  ASSERT_TRUE(start(m));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Result<StreamResult> r = openStream("GET", "https://site.test/" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->exchange && r->handler);
    EXPECT_EQ(r->exchange->ExchangeID, recordedOnes[i].ExchangeID);
    EXPECT_EQ(r->exchange->Response, recordedOnes[i].Response);
    const std::string sent = r->exchange_json.empty() ? r->exchange->JSON() : r->exchange_json;
    EXPECT_EQ(sent, recordedOnes[i].JSON());
    EXPECT_EQ(!r->exchange_json.empty(), cases[i].handed);
    r->handler->Abort();
  }
}

// A script may answer with an exchange of its own making: that is what the
// browser gets, not the recorded one it started from.
TEST_F(PlayerTest, ScriptChangesToTheExchangeAreKept) {
  const std::string script = R"(
    const op = (ins, extra) => new Promise((resolve, reject) => {
      const r = kestrova.__op((t) => resolve(t === '' ? null : JSON.parse(t)), reject, JSON.stringify(ins), extra);
      if (r !== undefined) reject(r);
    });
    op({op: 'GET', args: {key: 'exchanges'}}).then((list) => {
      op({op: 'SUBSCRIBE', args: {topic: 'http:backend'}}, (text) => {
        const msg = JSON.parse(text);
        if (msg === null) return console.log('listening');
        const ex = list[0];
        ex.response.status_code = 203;
        ex.response.header['X-Changed'] = ['<yes>'];
        op({op: 'PUBLISH', args: {topic: msg.topic, data: ex}});
      });
    });
  )";
  ArchiveMaker m;
  schema::Exchange ex = recorded("GET", "https://site.test/", blobBody(m.Blob("body")));
  m.Add(ex);
  ASSERT_TRUE(start(m, file("script.js", script), "", "[backend] listening"));
  Fetched f = fetch("GET", "https://site.test/");
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_TRUE(f.head.starts_with("HTTP/2.0 203 ")) << f.head;
  EXPECT_NE(f.head.find("X-Changed: <yes>\r\n"), std::string::npos) << f.head;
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
    int status = 200;
    bool truncated = false;  // recorded cut off: so replayed
  };
  const std::vector<Case> cases = {
      {.name = "identity"},
      {.name = "gzip", .coding = "gzip"},
      {.name = "br", .coding = "br"},
      {.name = "zstd", .coding = "zstd"},
      {.name = "deflate", .coding = "deflate"},
      {.name = "inline bytes, gzip", .coding = "gzip", .body = kBytes},
      {.name = "HTTP/1.1", .proto = "HTTP/1.1"},
      {.name = "recorded cut off", .truncated = true},
      {.name = "recorded cut off, gzip", .coding = "gzip", .truncated = true},
      {.name = "status below 100", .err = "bad status code: -5", .status = -5},
      {.name = "status above 999", .err = "bad status code: 1000", .status = 1000},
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
    // Names that are not tokens never reach the head.
    schema::Header h = {{"Content-Length", {"12345"}},
                        {"X-Case", {c.name}},
                        {"X-Bad\r\nSet-Cookie: a=1", {"v"}},
                        {"", {"empty"}}};
    if (!c.coding.empty()) h["Content-Encoding"] = {c.coding};
    schema::Exchange ex = recorded("GET", "https://site.test/" + std::to_string(i), body, h, c.proto);
    if (ex.Response) {
      ex.Response->StatusCode = c.status;
      ex.Response->Truncated = c.truncated;
      ex.Response->Trailer = schema::Header{{"X-T\r\nX: y", {"1"}}, {"X-T", {"2"}}};
    }
    m.Add(ex);
  }
  ASSERT_TRUE(start(m));

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every other stream is served over a real socket.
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
    EXPECT_NE(f.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << f.head;
    EXPECT_NE(f.head.find("X-Case: " + std::string(c.name) + "\r\n"), std::string::npos) << f.head;
    EXPECT_NE(f.head.find("\r\nTrailer: X-T\r\n"), std::string::npos) << f.head;
    EXPECT_EQ(f.head.find("Set-Cookie"), std::string::npos) << f.head;
    EXPECT_EQ(f.head.find("\r\n: empty"), std::string::npos) << f.head;
    EXPECT_EQ(f.whole, !c.truncated);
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
  EXPECT_TRUE(log_.WaitFor("skipping recorded header field with invalid name"));
  EXPECT_TRUE(log_.WaitFor("replayed response cut off as recorded"));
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

// A blob whose CRC-32 does not match never passes for a whole body: the
// response goes without its last chunk (the check is made at the blob's
// end, before that chunk), and for a coded body the coded stream is left
// unfinished as well.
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
  EXPECT_FALSE(plain.head.empty());
  EXPECT_FALSE(plain.whole) << "a body that failed its checksum passed for whole";
  EXPECT_TRUE(log_.WaitFor("failed to copy blob to response side"));
  EXPECT_TRUE(log_.WaitFor("checksum")) << log_.text();

  Fetched gz = fetch("GET", "https://site.test/gz");
  ASSERT_FALSE(gz.err) << gz.err.message();
  EXPECT_FALSE(gz.whole);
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

// The browser goes away in the middle of a coded body: the stream ends and
// the failure is logged.
TEST_F(PlayerTest, BrowserLeavesMidResponse) {
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < (4 << 20); ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  ArchiveMaker m;
  m.Add(recorded("GET", "https://site.test/big", blobBody(m.Blob(noise)), {{"Content-Encoding", {"zstd"}}}));
  ASSERT_TRUE(start(m));
  Result<StreamResult> r = openStream("GET", "https://site.test/big");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->handler);
  auto [ours, theirs] = socketPair();
  EXPECT_FALSE(theirs->Write("GET /big HTTP/1.1\r\nHost: site.test\r\n\r\n"));
  sync::Task serve;
  ASSERT_FALSE(serve.Start([&, c = ours.get()] { (void)r->handler->Serve(*c); }));
  char buf[1000];
  Error e = io::ReadFull(*theirs, buf);
  EXPECT_FALSE(e) << e.message();
  theirs.reset();
  serve.join();
  EXPECT_TRUE(log_.WaitFor("failed to copy blob to response side"));
  EXPECT_TRUE(log_.WaitFor("finished stream response"));
  EXPECT_TRUE(log_.WaitFor("final close for stream"));
  player_.reset();
}

// The same with a connection whose writes fail: the failure ends the
// response and is returned, for the control to log.
TEST_F(PlayerTest, BrowserLeavesMidRelayedResponse) {
  ArchiveMaker m;
  m.Add(recorded("GET", "https://site.test/big", blobBody(m.Blob(std::string(1 << 20, 'x'))), {}));
  ASSERT_TRUE(start(m));
  Result<StreamResult> r = openStream("GET", "https://site.test/big");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->handler);
  browserConn browser("GET /big HTTP/1.1\r\nHost: site.test\r\n\r\n", 1000);
  Error e = r->handler->Serve(browser);
  EXPECT_EQ(e.message(), "broken pipe");
  // Another thread may be writing the log, with these lines queued to it.
  EXPECT_TRUE(log_.WaitFor("failed to copy blob to response side"));
  EXPECT_TRUE(log_.WaitFor("finished stream response"));
}

// A replayed stream is answered on the thread that serves the browser: no
// task and no pipe of its own, a coded body included (it is encoded as it
// is written).
TEST_F(PlayerTest, NoTaskOrPipePerStream) {
  constexpr int kStreams = 10;
  ArchiveMaker m;
  const std::string blob = m.Blob(std::string(100000, 'p'));
  for (int i = 0; i < 2 * kStreams + 2; ++i)
    m.Add(recorded("GET", "https://site.test/" + std::to_string(i), blobBody(blob),
                   {{"Content-Encoding", {i % 2 ? "gzip" : "br"}}}));
  ASSERT_TRUE(start(m));
  ASSERT_TRUE(out_.WaitFor("loaded exchanges: total=" + std::to_string(2 * kStreams + 2)));
  // Warm up: the script's first answers start its own tasks.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch("GET", "https://site.test/" + std::to_string(i)).answered);
  const uint64_t tasks = sync::GoTasksForTest(), pipes = sync::PipesForTest();
  for (int i = 2; i < 2 * kStreams + 2; ++i) {
    Fetched f = fetch("GET", "https://site.test/" + std::to_string(i));
    ASSERT_TRUE(f.answered) << i;
    EXPECT_FALSE(f.body.empty());
  }
  EXPECT_EQ(sync::PipesForTest() - pipes, 0u);
  // The script's own instructions go to a worker when the kernel's lock is
  // busy at that moment (another thread in a step); the streams start none.
  EXPECT_LE(sync::GoTasksForTest() - tasks, static_cast<uint64_t>(kStreams / 2));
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
