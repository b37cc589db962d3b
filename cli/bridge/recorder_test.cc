#include "cli/bridge/recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec/codec.h"
#include "base/http/http1.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "cli/bridge/control.h"
#include "cli/bridge/entrypoint_script.h"
#include "cli/bridge/recorder_stream.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/storage/storage.h"
#include "base/tls/testpeer.h"
#include "testing/world.h"
#include "base/io/iotest.h"

namespace kestrova::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logSink = iotest::LockedStringWriter;

// Runs `fn` on its own thread and waits at most `limit` for it, so that a
// hung peer fails the test instead of hanging the suite. On a time-out the
// thread is left to `abort` (which must make fn return) and then joined.
template <typename T>
std::optional<T> bounded(std::function<T()> fn, std::function<void()> abort,
                         std::chrono::seconds limit = 20s) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(limit) != std::future_status::ready) {
    abort();
    (void)f.get();
    return std::nullopt;
  }
  return f.get();
}

// What the stand-in for the browser saw of one stream message.
struct Fetched {
  std::string reply;        // the control's reply line ("" when declined)
  std::string exchange_id;  // from the reply
  std::string raw;          // every byte of the data connection's response
  bool timed_out = false;
};

// A status line, headers and the body with the framing removed.
struct Parsed {
  http::Response resp;
  std::string body;
  bool ok = false;
};

Parsed parseResponse(const std::string& raw, std::string_view method = "GET") {
  Parsed p;
  io::StringReader sr(raw);
  io::BufReader br(sr, 4096);
  Result<http::Response> r = http::ReadResponse(br, method);
  if (!r.ok()) return p;
  Result<std::string> body = io::ReadAll(*r->body);
  if (!body.ok()) return p;
  p.resp = std::move(*r);
  p.body = std::move(*body);
  p.ok = true;
  return p;
}

// A body fetched straight from a server, bypassing the Recorder.
std::string directBody(int port, std::string_view path) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port));
  if (!c.ok()) return "<" + c.error().message() + ">";
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (Error e = (*c)->Write(req)) return "<" + e.message() + ">";
  Result<std::string> raw = io::ReadAll(**c);
  if (!raw.ok()) return "<" + raw.error().message() + ">";
  Parsed p = parseResponse(*raw);
  return p.ok ? p.body : "<unparsable>";
}

std::string manifestJSON(const std::string& url, const std::string& method, const std::string& id) {
  json::Writer w;
  w.BeginObject().Key("type").String("stream").Key("data").BeginObject().Key("manifest");
  w.BeginObject().Key("url").String(url).Key("method").String(method);
  w.Key("kestrova_request_id").String(id).EndObject();
  w.EndObject().EndObject();
  return w.Take();
}

struct Event {
  std::string type;
  json::Value data;
};

class RecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new testworld::World();
    if (Error e = world_->Start()) {
      world_error_ = e.message();
      return;
    }
    ::setenv("SSL_CERT_FILE", world_->ca_file().c_str(), 1);
    plain_ = directBody(world_->fault_port(), "/plain");
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(world_error_.empty()) << world_error_;
    char tmpl[] = "/tmp/krec-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    base_ = tmpl;
    SetControlBaseForTest(base_);
    SetDataAcceptLimitForTest(5s);
    logging::InitForTest(base_, &log_);
    auto ws = storage::NewWorkspace();
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    ws_ = std::move(*ws);
    auto r = NewRecorder(*ws_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    rec_ = std::move(*r);
    auto j = ws_->GetLink("tree/v1/journal.json");
    ASSERT_TRUE(j.ok());
    journal_id_ = *j;
  }
  void TearDown() override {
    rec_.reset();
    logging::DetachForTest();  // log_ goes with the fixture
    if (ws_) (void)ws_->Close();
    SetControlBaseForTest("");
    SetDataAcceptLimitForTest(sync::Duration::zero());
    fs::remove_all(base_);
  }

  // Sends a stream message for `url`; unless declined or refused, connects
  // to the data socket, writes `request` and reads the whole response.
  // `hold_open` keeps the data connection writable while reading (a
  // browser never half-closes); `close_after` ends it after that long.
  Fetched fetch(const std::string& url, const std::string& request, const std::string& method = "GET",
                const std::string& id = "req-1", std::optional<sync::Duration> close_after = {}) {
    Fetched f;
    auto c = net::DialUnix(rec_->Socket());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return f;
    std::shared_ptr<net::Conn> conn(std::move(*c));
    EXPECT_FALSE(conn->Write(manifestJSON(url, method, id)));
    auto reply = bounded<Result<std::string>>([conn] { return io::ReadAll(*conn); },
                                              [conn] { (void)conn->Close(); });
    if (!reply || !reply->ok()) {
      f.timed_out = true;
      return f;
    }
    f.reply = **reply;
    if (f.reply.empty()) return f;
    auto v = json::Parse(f.reply);
    if (!v.ok() || !v->contains("result")) return f;
    f.exchange_id = (*v)["result"]["exchange"]["exchange_id"];
    const std::string path = (*v)["result"]["socket_path"];
    auto d = net::DialUnix(path);
    EXPECT_TRUE(d.ok());
    if (!d.ok()) return f;
    std::shared_ptr<net::Conn> data(std::move(*d));
    if (!request.empty()) EXPECT_FALSE(data->Write(request));
    sync::Signal stop;
    std::thread closer;
    if (close_after) {
      closer = std::thread([data, stop, limit = *close_after] {
        (void)stop.WaitFor(limit);
        (void)data->Close();
      });
    }
    auto got = bounded<Result<std::string>>([data] { return io::ReadAll(*data); },
                                            [data] { (void)data->Close(); });
    stop.Fire();
    if (closer.joinable()) closer.join();
    if (!got) {
      f.timed_out = true;
    } else if (got->ok()) {
      f.raw = **got;
    }
    return f;
  }

  // A stream whose response is under way: the exchange and the browser's
  // data connection, read until `seen` has arrived.
  struct Started {
    std::string exchange_id;
    std::shared_ptr<net::Conn> data;
    std::string got;
  };
  Started startStream(const std::string& url, const std::string& request, std::string_view seen) {
    Started s;
    auto c = net::DialUnix(rec_->Socket());
    if (!c.ok() || (*c)->Write(manifestJSON(url, "GET", "req-started"))) return s;
    auto reply = io::ReadAll(**c);
    if (!reply.ok()) return s;
    auto v = json::Parse(*reply);
    if (!v.ok() || !v->contains("result")) return s;
    auto d = net::DialUnix((*v)["result"]["socket_path"]);
    if (!d.ok() || (*d)->Write(request)) return s;
    s.data = std::move(*d);
    char buf[4096];
    while (s.got.find(seen) == std::string::npos) {
      Result<size_t> n = s.data->Read(buf);
      if (!n.ok()) return s;
      s.got.append(buf, *n);
    }
    s.exchange_id = (*v)["result"]["exchange"]["exchange_id"];
    return s;
  }

  std::vector<Event> journal() {
    std::vector<Event> out;
    auto text = ws_->ReadBlob(journal_id_);
    if (!text.ok()) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) break;  // a line being written
      auto v = json::Parse(std::string_view(*text).substr(pos, nl - pos));
      if (v.ok()) out.push_back(Event{(*v)["type"], (*v)["data"]});
      pos = nl + 1;
    }
    return out;
  }

  // The exchange's events, once "exchange.completed" is in the journal
  // (bounded wait).
  std::vector<Event> exchangeEvents(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      std::vector<Event> mine;
      bool done = false;
      for (Event& e : journal()) {
        if (!e.data.is_object() || e.data.value("exchange_id", "") != id) continue;
        done = done || e.type == "exchange.completed";
        mine.push_back(std::move(e));
      }
      if (done) return mine;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no exchange.completed for " << id;
    return {};
  }

  // "exchange.completed"'s error text ("" on success).
  std::string completion(const std::string& id) {
    for (const Event& e : exchangeEvents(id))
      if (e.type == "exchange.completed") return e.data.value("error", "");
    return "<none>";
  }

  std::optional<json::Value> exchangeFile(const std::string& id) {
    auto link = ws_->GetLink("tree/v1/exchanges/" + id + ".json");
    if (!link.ok()) return std::nullopt;
    auto text = ws_->ReadBlob(*link);
    if (!text.ok()) return std::nullopt;
    EXPECT_TRUE(text->ends_with("}\n"));
    auto v = json::Parse(*text);
    if (!v.ok()) return std::nullopt;
    return *v;
  }

  std::string blob(const json::Value& id) {
    if (!id.is_string()) return "<no blob>";
    auto text = ws_->ReadBlob(id.get<std::string>());
    return text.ok() ? *text : "<" + text.error().message() + ">";
  }

  static std::string get(std::string_view path, std::string_view host = "localhost") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nUser-Agent: standin\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n";
  }

  static testworld::World* world_;
  static std::string world_error_;
  static std::string plain_;
  std::string base_;
  logSink log_;
  std::unique_ptr<storage::Workspace> ws_;
  std::unique_ptr<Recorder> rec_;
  std::string journal_id_;
};

testworld::World* RecorderTest::world_ = nullptr;
std::string RecorderTest::world_error_;
std::string RecorderTest::plain_;

TEST_F(RecorderTest, RecordsTreeFilesAndEvents) {
  auto vlink = ws_->GetLink("tree/v1/version.json");
  ASSERT_TRUE(vlink.ok());
  auto version = ws_->ReadBlob(*vlink);
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->starts_with("{\"kestrova\":{\"build_time\":")) << *version;
  EXPECT_FALSE(version->ends_with("\n"));
  auto elink = ws_->GetLink("tree/v1/runtime/entrypoint.js");
  ASSERT_TRUE(elink.ok());
  EXPECT_EQ(*ws_->ReadBlob(*elink), std::string(DefaultEntrypoint));
  EXPECT_EQ(rec_->Socket(), base_ + "/control.sock");

  // Events: as given, with an attachment moved into a blob, or refused.
  schema::Event plain = schema::NewEvent("page.transition", json::Value{{"url", "<a&b>"}});
  EXPECT_FALSE(rec_->handleEvent(plain));
  schema::Event att = schema::NewEvent("screenshot.create");
  att.Attachment = "\"YWJj\"";
  EXPECT_FALSE(rec_->handleEvent(att));
  for (const char* bad : {"12", "{\"a\":1}", "\"not base64!\""}) {
    SCOPED_TRACE(bad);
    schema::Event ev = schema::NewEvent("bad.attachment");
    ev.Attachment = bad;
    Error e = rec_->handleEvent(ev);
    EXPECT_TRUE(e.message().starts_with("attachment: decode blob: ")) << e.message();
  }
  auto text = ws_->ReadBlob(journal_id_);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"data\":{\"url\":\"\\u003ca\\u0026b\\u003e\"}}\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("bad.attachment"), std::string::npos);
  auto lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  auto second = json::Parse(text->substr(text->find('\n') + 1));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE((*second)["attachment"].is_string());
  EXPECT_EQ(blob((*second)["attachment"]), "abc");
  EXPECT_FALSE(json::Parse(text->substr(0, text->find('\n')))->contains("attachment"));

  // Two initialisations, one at a time and two at once: one browser record.
  auto first = rec_->handleInitBrowser();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->starts_with("{\"browser\":{\"time\":\"")) << *first;
  EXPECT_TRUE(first->ends_with("\"},\"script\":\"\",\"seed\":[]}")) << *first;
  auto blink = ws_->GetLink("tree/v1/browser.json");
  ASSERT_TRUE(blink.ok());
  auto a = std::async(std::launch::async, [&] { return rec_->handleInitBrowser(); });
  auto b = rec_->handleInitBrowser();
  EXPECT_EQ(*a.get(), *first);
  EXPECT_EQ(*b, *first);
  EXPECT_EQ(*ws_->GetLink("tree/v1/browser.json"), *blink);
  EXPECT_FALSE(ws_->ReadBlob(*blink)->ends_with("\n"));

  auto k = rec_->handleKernel("{\"op\":1}", nullptr);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(),
            "recorder: unexpected call to handleKernel: ins=[123 34 111 112 34 58 49 125]");

  // After Close the journal refuses lines; the failure is logged only.
  sync::Signal done = rec_->Done();
  EXPECT_FALSE(done.Fired());
  EXPECT_FALSE(rec_->Close());
  EXPECT_TRUE(done.Fired());
  rec_->log("exchange.completed", "{\"exchange_id\":\"ex_late\"}");
  EXPECT_TRUE(log_.WaitFor("failed to log event to journal"));
  EXPECT_EQ(journal().size(), 2u);
}

// The header order comes from the head's lines as the browser wrote them;
// a folded line must hold a colon of its own, and is then a name of its own.
TEST(HeaderOrder, NamesAsWrittenAndFoldedLinesNeedAColon) {
  struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> names;
    std::string err;
  } cases[] = {
      {"spelling and repeats kept", {"GET / HTTP/1.1", "Host: a", "Cookie: x", "X-Empty:", "cookie: y"},
       {"Host", "Cookie", "X-Empty", "cookie"}, ""},
      {"request line only", {"GET / HTTP/1.0"}, {}, ""},
      {"folded line without a colon", {"GET / HTTP/1.1", "Host: x", "X-Long: a", " folded"}, {},
       "line[3]: missing colon"},
      {"folded line with one", {"GET / HTTP/1.1", "X-Long: a", "\tmore: b"}, {"X-Long", "\tmore"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> got = HeaderOrder(c.lines);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.names);
  }
}

// Every content-coding the servers send: the browser gets the bytes as
// sent, the blob the decoded body, or the exchange fails.
TEST_F(RecorderTest, ResponseCodings) {
  struct {
    std::string path, error;  // error: "" for success
    bool prefix = false;      // the blob holds a (non-empty) prefix of the body
  } cases[] = {
      {"/plain", ""},
      {"/chunked", ""},
      {"/close", ""},
      {"/gzip", ""},
      {"/deflate", ""},
      {"/zlib", ""},
      {"/br", ""},
      {"/zstd", ""},
      {"/gzip-truncated", "", true},
      {"/gzip-upper", "unknown content-encoding: \"GZIP\""},
      {"/gzip-br", "unknown content-encoding: \"gzip, br\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Fetched f = fetch(world_->FaultURL(tc.path), get(tc.path));
    ASSERT_FALSE(f.timed_out);
    ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
    std::string err = completion(f.exchange_id);
    auto file = exchangeFile(f.exchange_id);
    if (!tc.error.empty()) {
      EXPECT_NE(err.find("proxy exchange: proxy response: tee pair: body decoder: " + tc.error),
                std::string::npos)
          << err;
      EXPECT_FALSE(file);
      continue;
    }
    EXPECT_EQ(err, "");
    ASSERT_TRUE(file);
    Parsed p = parseResponse(f.raw);
    ASSERT_TRUE(p.ok) << f.raw.substr(0, 200);
    EXPECT_EQ(p.body, directBody(world_->fault_port(), tc.path));
    const json::Value& resp = (*file)["response"];
    EXPECT_EQ(resp["proto"], "HTTP/1.1");
    EXPECT_EQ(resp["status_code"], 200);
    EXPECT_EQ(resp["trailer"], json::Value::object());
    std::string stored = blob(resp["body"]["blob_id"]);
    if (tc.prefix) {
      EXPECT_FALSE(stored.empty());
      EXPECT_LT(stored.size(), plain_.size());
      EXPECT_EQ(stored, plain_.substr(0, stored.size()));
    } else {
      EXPECT_EQ(stored, plain_);
    }
  }
  // The session went on through the failures. The exchange file is written
  // by the completion task, so wait for its event before looking.
  Fetched after = fetch(world_->FaultURL("/plain"), get("/plain"));
  EXPECT_EQ(completion(after.exchange_id), "");
  EXPECT_TRUE(exchangeFile(after.exchange_id).has_value());
}

// gzip over HTTP/2 from nginx: the browser gets the compressed bytes, the
// blob the plain file; the exchange says HTTP/2.0 and h2.
TEST_F(RecorderTest, Http2ToNginx) {
  Fetched f = fetch(world_->HttpsURL("/big.js"), get("/big.js"));
  ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
  EXPECT_EQ(completion(f.exchange_id), "");
  EXPECT_TRUE(f.raw.starts_with("HTTP/2.0 200 OK\r\n")) << f.raw.substr(0, 200);
  Parsed p = parseResponse(f.raw);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(http::HeaderGet(p.resp.header, "Content-Encoding"), "gzip");
  auto file = exchangeFile(f.exchange_id);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["response"]["proto"], "HTTP/2.0");
  EXPECT_EQ((*file)["tls"]["negotiated_protocol"], "h2");
  EXPECT_EQ((*file)["response"]["header"]["Content-Encoding"][0], "gzip");
  auto site = io::File::Open(world_->site_dir() + "/big.js", O_RDONLY);
  ASSERT_TRUE(site.ok());
  std::string js = *io::ReadAll(**site);
  EXPECT_EQ(blob((*file)["response"]["body"]["blob_id"]), js);
  io::StringReader gz(p.body);
  auto dec = codec::NewGzipReader(gz);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*io::ReadAll(**dec), js);

  // An HTTP/2 HEAD of a gzip file: an empty body is no failure.
  std::string head = get("/big.js");
  head.replace(0, 3, "HEAD");
  Fetched h = fetch(world_->HttpsURL("/big.js"), head, "HEAD");
  EXPECT_EQ(completion(h.exchange_id), "");
  auto hf = exchangeFile(h.exchange_id);
  ASSERT_TRUE(hf);
  EXPECT_EQ(blob((*hf)["response"]["body"]["blob_id"]), "");
}

// The request as the browser wrote it is recorded, and goes upstream in
// its header order with every Cookie line; the body is stored exactly.
TEST_F(RecorderTest, RequestRecordAndBody) {
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 >> 3);
  std::string req =
      "POST /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: standin\r\nCookie: a=1\r\n"
      "X-Empty:\r\nCookie: b=2\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  Fetched f = fetch(world_->FaultURL("/echo?x=1"), req, "POST");
  ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
  EXPECT_EQ(completion(f.exchange_id), "");
  Parsed p = parseResponse(f.raw);
  ASSERT_TRUE(p.ok);
  auto echo = json::Parse(p.body);
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ((*echo)["target"], "/echo?x=1");
  EXPECT_EQ(json::Base64Decode((*echo)["body_base64"].get<std::string>()).value(), body);
  std::vector<std::string> names;
  for (const auto& h : (*echo)["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Length", "User-Agent", "Cookie",
                                             "Cookie", "Content-Type", "X-Empty"}));

  auto file = exchangeFile(f.exchange_id);
  ASSERT_TRUE(file);
  const json::Value& r = (*file)["request"];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["url"], "/echo?x=1");
  EXPECT_EQ(r["request_uri"], "/echo?x=1");
  EXPECT_EQ(r["host"], "127.0.0.1");
  EXPECT_EQ(r["content_length"], 1 << 20);
  EXPECT_EQ(r["header_order"], (json::Value{"Host", "User-Agent", "Cookie", "X-Empty", "Cookie",
                                            "Content-Type", "Content-Length"}));
  EXPECT_EQ(r["header"]["Cookie"], (json::Value{"a=1", "b=2"}));
  EXPECT_FALSE(r["header"].contains("Host"));
  EXPECT_EQ(blob(r["blob_id"]), body);
  EXPECT_EQ((*file)["tls"], nullptr);
  EXPECT_EQ((*file)["manifest"]["kestrova_request_id"], "req-1");

  // The four events in order, each with its record.
  auto events = exchangeEvents(f.exchange_id);
  std::vector<std::string> types;
  for (const Event& e : events) types.push_back(e.type);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0], "exchange.created");
  EXPECT_EQ(types[3], "exchange.completed");
  EXPECT_EQ(events[0].data["exchange"]["request"], nullptr);
  for (const Event& e : events) {
    if (e.type == "exchange.request_completed") EXPECT_EQ(e.data["request"], r);
    if (e.type == "exchange.response_completed")
      EXPECT_EQ(e.data["response"]["status_code"], 200);
    EXPECT_FALSE(e.data.contains("error"));
  }

  // Keys in byte order, records in field order.
  const std::string raw = *ws_->ReadBlob(journal_id_);
  const std::string& id = f.exchange_id;
  EXPECT_NE(raw.find("\"type\":\"exchange.created\",\"data\":{\"exchange\":{\"exchange_id\":\"" +
                     id + "\",\"manifest\":{\"url\":"),
            std::string::npos);
  EXPECT_NE(raw.find("\"data\":{\"exchange_id\":\"" + id + "\",\"request\":{\"blob_id\":"),
            std::string::npos);
  EXPECT_NE(raw.find("\"data\":{\"exchange_id\":\"" + id + "\",\"response\":{\"proto\":"),
            std::string::npos);

  // A chunked upload is stored without its framing; a GET stores nothing.
  Fetched c = fetch(world_->FaultURL("/echo"),
                    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                    "POST", "req-2");
  EXPECT_EQ(completion(c.exchange_id), "");
  EXPECT_EQ(blob((*exchangeFile(c.exchange_id))["request"]["blob_id"]), "abcde");
  Fetched g = fetch(world_->FaultURL("/plain"), get("/plain"), "GET", "req-3");
  EXPECT_EQ(completion(g.exchange_id), "");
  EXPECT_EQ(blob((*exchangeFile(g.exchange_id))["request"]["blob_id"]), "");
}

// Set-up failures come back as error replies and journal nothing; an empty
// request id is declined.
TEST_F(RecorderTest, SetupFailures) {
  struct {
    std::string url, id, reply_has;
  } cases[] = {
      {"ftp://127.0.0.1/x", "r", "\"handle stream: delegate: unknown scheme: \\\"ftp\\\"\""},
      {"ftp://127.0.0.1:1/x", "r", "\"handle stream: delegate: unknown scheme \\\"ftp\\\"\""},
      {"http://127.0.0.1/", "r", "dial tcp: dial tcp 127.0.0.1:80: "},
      {"https://127.0.0.1/", "r", "dial tcp: dial tcp 127.0.0.1:443: "},
      {"wss://127.0.0.1/", "r", "dial tcp: dial tcp 127.0.0.1:443: "},
      {"http://[::1]:1/", "r", "dial tcp: dial tcp [::1]:1: "},
      {"http://[::1/", "r", "handle stream: delegate: parse url: "},
      {world_->FaultURL("/plain"), "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Fetched f = fetch(tc.url, "", "GET", tc.id);
    if (tc.reply_has.empty()) {
      EXPECT_EQ(f.reply, "");
    } else {
      EXPECT_TRUE(f.reply.starts_with("{\"error\":")) << f.reply;
      EXPECT_NE(f.reply.find(tc.reply_has), std::string::npos) << f.reply;
    }
  }
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(log_.WaitFor("early rejecting recorder stream with empty manifest_id"));
}

// A certificate for another name fails the TLS dial.
TEST_F(RecorderTest, CertificateForAnotherName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) GTEST_SKIP() << "host name does not resolve";
  bool loopback = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(0x7f000001);
  freeaddrinfo(res);
  if (!loopback || std::string(host) == "localhost") GTEST_SKIP() << "host name is not 127.0.0.1";
  Fetched f = fetch("https://" + std::string(host) + ":" + std::to_string(world_->https_port()) + "/",
                    "");
  EXPECT_NE(f.reply.find("tls dial: "), std::string::npos) << f.reply;
  EXPECT_TRUE(journal().empty());
}

// A server that accepts only the X25519MLKEM768 group (Node on OpenSSL 3.5)
// is recorded like any other: the hybrid key share is what gets through.
TEST_F(RecorderTest, PostQuantumOnlyServer) {
  auto node = tls::testpeer::StartNodeServer(world_->cert_file(), world_->key_file(), "X25519MLKEM768");
  ASSERT_TRUE(node.ok()) << node.error().message();
  Fetched f = fetch("https://localhost:" + std::to_string((*node)->port) + "/pq", get("/pq"));
  ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
  EXPECT_EQ(completion(f.exchange_id), "");
  Parsed p = parseResponse(f.raw);
  ASSERT_TRUE(p.ok) << f.raw;
  EXPECT_EQ(p.body, "hello over TLSv1.3\n");
  auto file = exchangeFile(f.exchange_id);
  ASSERT_TRUE(file);
  const json::Value& tls = (*file)["tls"];
  EXPECT_EQ(tls["version"], 772);
  EXPECT_EQ(tls["handshake_complete"], true);
  EXPECT_EQ(tls["negotiated_protocol"], "h2");
  EXPECT_EQ(tls["server_name"], "localhost");
  EXPECT_EQ((*file)["response"]["proto"], "HTTP/2.0");
  EXPECT_EQ((*file)["response"]["status_code"], 200);
}

// IPv6 loopback: dialled in brackets and recorded with them.
TEST_F(RecorderTest, Ipv6Loopback) {
  auto ln = net::ListenTCP("[::1]:0");
  if (!ln.ok()) GTEST_SKIP() << "no IPv6 loopback: " << ln.error().message();
  std::shared_ptr<net::Listener> l(std::move(*ln));
  std::thread server([l] {
    auto c = l->Accept();
    if (!c.ok()) return;
    io::BufReader br(**c);
    auto req = http::ReadRequest(br);
    if (!req.ok()) return;
    (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
  });
  const std::string port = l->Addr().substr(l->Addr().rfind(':') + 1);
  Fetched f = fetch("http://[::1]:" + port + "/six", get("/six", "[::1]:" + port));
  (void)l->Close();
  server.join();
  ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
  EXPECT_EQ(completion(f.exchange_id), "");
  auto file = exchangeFile(f.exchange_id);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["tcp"]["remote_addr"], "[::1]:" + port);
  EXPECT_EQ(blob((*file)["response"]["body"]["blob_id"]), "v6");
}

// Upstreams and browsers that misbehave fail their exchange, with its
// events, without hanging and without ending the session.
TEST_F(RecorderTest, MisbehavingPeers) {
  SetDataAcceptLimitForTest(300ms);
  struct {
    std::string name, url, request, error;
    std::optional<sync::Duration> close_after;
    bool connect = true;
  } cases[] = {
      {"reset mid-body", world_->FaultURL("/reset"), get("/reset"),
       "proxy exchange: proxy response: tee pair: response writer: write conn side: "},
      {"bad status line", world_->FaultURL("/bad-status"), get("/bad-status"),
       "proxy exchange: proxy response: http1: read response: "},
      {"bad header line", world_->FaultURL("/bad-header"), get("/bad-header"),
       "proxy exchange: proxy response: http1: read response: "},
      {"upstream never answers", world_->FaultURL("/hang"), get("/hang"), "proxy exchange: ",
       200ms},
      {"browser closes mid-request", world_->FaultURL("/plain"), "GET /plain HTTP/1.1\r\nHo",
       "proxy exchange: read request: ", 100ms},
      {"browser never connects", world_->FaultURL("/plain"), "", "proxy exchange: read request: ",
       std::nullopt, false},
      {"folded header", world_->FaultURL("/plain"),
       "GET /plain HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n folded\r\n\r\n",
       "proxy exchange: header: parse: line[3]: missing colon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id;
    if (tc.connect) {
      Fetched f = fetch(tc.url, tc.request, "GET", "r", tc.close_after);
      EXPECT_FALSE(f.timed_out);
      id = f.exchange_id;
    } else {
      auto c = net::DialUnix(rec_->Socket());
      ASSERT_TRUE(c.ok());
      ASSERT_FALSE((*c)->Write(manifestJSON(tc.url, "GET", "r")));
      auto reply = io::ReadAll(**c);
      ASSERT_TRUE(reply.ok());
      id = (*json::Parse(*reply))["result"]["exchange"]["exchange_id"];
    }
    ASSERT_FALSE(id.empty());
    std::string err = completion(id);
    EXPECT_TRUE(err.starts_with(tc.error)) << err;
    EXPECT_FALSE(exchangeFile(id));
    bool side_error = false;
    for (const Event& e : exchangeEvents(id))
      if (e.type != "exchange.completed" && e.data.contains("error")) side_error = true;
    EXPECT_TRUE(side_error || err.find("read request") != std::string::npos ||
                err.find("header: parse") != std::string::npos);
  }
  Fetched ok = fetch(world_->FaultURL("/plain"), get("/plain"));
  EXPECT_EQ(completion(ok.exchange_id), "");
}

// A server that accepts the connection and never answers the TLS handshake
// does not hold the end of the session: closing the Recorder ends the wait.
TEST_F(RecorderTest, CloseEndsAHandshakeWithASilentServer) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::shared_ptr<net::Listener> l(std::move(*ln));
  sync::Signal hello;    // the ClientHello arrived: the handshake waits for the server
  sync::Signal release;  // the server lets go of the connection
  sync::Task server;
  ASSERT_FALSE(server.Start([l, hello, release] {
    auto c = l->Accept();
    if (!c.ok()) return;
    char buf[512];
    if ((*c)->Read(buf).ok()) hello.Fire();
    release.Wait();
  }));
  auto c = net::DialUnix(rec_->Socket());
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->Write(manifestJSON("https://" + l->Addr() + "/", "GET", "r")));
  if (hello.WaitFor(10s)) {
    std::optional<bool> closed = bounded<bool>(
        [&] {
          rec_.reset();
          return true;
        },
        [release] { release.Fire(); });
    EXPECT_TRUE(closed.has_value()) << "closing waited for the server";
  } else {
    ADD_FAILURE() << "no ClientHello";
  }
  release.Fire();
  (void)l->Close();
  server.join();
}

// A 101 ends the data connection after its head; no frames pass.
TEST_F(RecorderTest, UpgradeEndsWithEmptyBody) {
  Fetched f = fetch(world_->FaultURL("/upgrade").replace(0, 4, "ws"),
                    "GET /upgrade HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\n\r\n");
  ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
  EXPECT_EQ(completion(f.exchange_id), "");
  EXPECT_TRUE(f.raw.starts_with("HTTP/1.1 101 ")) << f.raw;
  EXPECT_TRUE(f.raw.ends_with("\r\n\r\n")) << f.raw;
  auto file = exchangeFile(f.exchange_id);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["response"]["status_code"], 101);
  EXPECT_EQ(blob((*file)["response"]["body"]["blob_id"]), "");
}

// One recorded stream is one path: the thread that serves the browser does
// the request, the upstream exchange, the relay and the exchange file, and
// the only others are a decoder beside the relay for a coded body (through
// one pipe), and over HTTP/2 an uploader for a request body.
TEST_F(RecorderTest, ThreadsAndPipesPerStream) {
  struct {
    std::string name, url, request;
    uint64_t tasks, pipes;  // at most, per stream, besides the serving thread
  } cases[] = {
      {"http/1.1 identity", world_->FaultURL("/plain"), get("/plain"), 0, 0},
      {"http/1.1 gzip", world_->FaultURL("/gzip"), get("/gzip"), 1, 1},
      {"http/1.1 upload", world_->FaultURL("/echo"),
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 0, 0},
      {"http/2 gzip", world_->HttpsURL("/big.js"), get("/big.js"), 2, 1},
  };
  constexpr int kStreams = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm up with more streams at once than the control keeps threads
    // waiting for connections: it then has all its spare ones, and one
    // stream still finishing as the next comes in starts none.
    {
      std::string ids[6];
      std::vector<std::thread> warm;
      for (int i = 0; i < 6; ++i)
        warm.emplace_back([&, i] { ids[i] = fetch(c.url, c.request, "GET", "w" + std::to_string(i)).exchange_id; });
      for (auto& t : warm) t.join();
      for (const std::string& id : ids) EXPECT_EQ(completion(id), "");
    }
    const uint64_t tasks = sync::GoTasksForTest(), pipes = sync::PipesForTest();
    for (int i = 0; i < kStreams; ++i) {
      Fetched f = fetch(c.url, c.request, "GET", "r" + std::to_string(i));
      EXPECT_EQ(completion(f.exchange_id), "");
    }
    const uint64_t used_tasks = sync::GoTasksForTest() - tasks, used_pipes = sync::PipesForTest() - pipes;
    EXPECT_LE(used_tasks, c.tasks * kStreams) << used_tasks << " tasks for " << kStreams << " streams";
    EXPECT_LE(used_pipes, c.pipes * kStreams) << used_pipes << " pipes for " << kStreams << " streams";
    EXPECT_LE(c.tasks + 1, 4u);
    EXPECT_LE(c.pipes, 2u);
  }
}

// A body of unknown length reaches the browser chunked: one cut off
// upstream then shows as cut off (no last chunk), not as a whole body ended
// by the connection's end.
TEST_F(RecorderTest, BodyOfUnknownLengthShowsItsEnd) {
  struct {
    std::string path, error;  // error: "" for success
  } cases[] = {
      {"/close", ""},
      {"/close-reset", "proxy exchange: proxy response: tee pair: response writer: write conn side: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = fetch(world_->FaultURL(c.path), get(c.path));
    ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
    std::string err = completion(f.exchange_id);
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    EXPECT_NE(f.raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << f.raw.substr(0, 300);
    Parsed p = parseResponse(f.raw);
    EXPECT_EQ(p.ok, c.error.empty()) << "the browser's view of the body";
    if (c.error.empty()) {
      EXPECT_EQ(p.body, plain_);
    }
  }
}

// The browser leaves before the response has ended: the exchange is kept
// with what the browser took, and its response is marked cut off; a whole
// one is not.
TEST_F(RecorderTest, BrowserLeavingIsRecordedAsCutOff) {
  Started s = startStream(world_->FaultURL("/slow?chunks=200&delay_ms=20"), get("/slow?chunks=200&delay_ms=20"), "slow chunk 0\n");
  ASSERT_FALSE(s.exchange_id.empty());
  (void)s.data->Close();
  EXPECT_EQ(completion(s.exchange_id), "");
  auto file = exchangeFile(s.exchange_id);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["response"]["truncated"], true);
  std::string stored = blob((*file)["response"]["body"]["blob_id"]);
  EXPECT_TRUE(stored.starts_with("slow chunk 0\n")) << stored;
  EXPECT_FALSE(stored.ends_with("slow chunk 199\n"));

  Fetched whole = fetch(world_->FaultURL("/slow?chunks=2&delay_ms=1"), get("/slow?chunks=2&delay_ms=1"));
  EXPECT_EQ(completion(whole.exchange_id), "");
  auto whole_file = exchangeFile(whole.exchange_id);
  ASSERT_TRUE(whole_file);
  EXPECT_FALSE((*whole_file)["response"].contains("truncated"));
}

// The session ends (the browser has exited) while a response is still
// under way: the stream finishes, and journals its end, before the journal
// closes.
TEST_F(RecorderTest, CloseLetsStreamsThatBeganFinish) {
  Started s = startStream(world_->FaultURL("/slow?chunks=10&delay_ms=30"), get("/slow?chunks=10&delay_ms=30"), "slow chunk 0\n");
  ASSERT_FALSE(s.exchange_id.empty());
  auto rest = std::async(std::launch::async, [data = s.data] { return io::ReadAll(*data); });
  EXPECT_FALSE(rec_->Close());
  EXPECT_EQ(completion(s.exchange_id), "");
  EXPECT_TRUE(exchangeFile(s.exchange_id));
  ASSERT_TRUE(rest.get().ok());
  logging::Flush();
  EXPECT_FALSE(log_.Has("failed to log event to journal")) << log_.text();
}

// No thread for a stream's decoder: that stream fails, the session goes on.
TEST_F(RecorderTest, NoThreadFailsTheStreamOnly) {
  struct failGo {
    failGo() { sync::FailGoForTest(true); }
    ~failGo() { sync::FailGoForTest(false); }
  };
  std::optional<failGo> fail;
  fail.emplace();
  Fetched f = fetch(world_->FaultURL("/gzip"), get("/gzip"));
  fail.reset();
  ASSERT_FALSE(f.exchange_id.empty()) << f.reply;
  EXPECT_TRUE(completion(f.exchange_id).starts_with("proxy exchange: proxy response: tee pair: body decoder: "
                                                   "start decoder: cannot start a thread: "))
      << completion(f.exchange_id);
  EXPECT_FALSE(exchangeFile(f.exchange_id));
  Fetched after = fetch(world_->FaultURL("/gzip"), get("/gzip"));
  EXPECT_EQ(completion(after.exchange_id), "");
}

size_t countDir(const char* path) {
  size_t n = 0;
  DIR* d = ::opendir(path);
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Many streams, some failing: afterwards no thread or descriptor is left.
TEST_F(RecorderTest, NoLeaksAfterManyStreams) {
  constexpr int kStreams = 1000, kClients = 8;
  std::atomic<int> next{0}, failed{0};
  // `count` streams from kClients clients at once, numbered from `first`.
  auto run = [&](int first, int count) {
    next = first;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, end = first + count] {
        for (int i = next++; i < end; i = next++) {
          std::string path = i % 10 == 9 ? "/gzip-upper" : "/plain";
          Fetched f = fetch(world_->FaultURL(path), get(path), "GET", "r" + std::to_string(i));
          if (f.exchange_id.empty() || f.timed_out) ++failed;
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  // Warm up: the first streams create caches (TLS roots, logging) that
  // stay, and the control keeps a few threads waiting for connections as
  // many as come at once need.
  constexpr int kWarmUp = 4 * kClients;
  run(0, kWarmUp);
  size_t warm = 0;
  for (int i = 0; i < 2000 && warm < kWarmUp; ++i) {
    warm = 0;
    for (const Event& e : journal()) warm += e.type == "exchange.completed";
    if (warm < kWarmUp) std::this_thread::sleep_for(5ms);
  }
  const size_t fds = countDir("/proc/self/fd"), tasks = countDir("/proc/self/task");
  run(kWarmUp, kStreams);
  EXPECT_EQ(failed, 0);
  size_t completed = 0;
  for (int i = 0; i < 2000 && completed < kWarmUp + kStreams; ++i) {
    completed = 0;
    for (const Event& e : journal()) completed += e.type == "exchange.completed";
    if (completed < kWarmUp + kStreams) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(completed, static_cast<size_t>(kWarmUp + kStreams));
  size_t now_fds = 0, now_tasks = 0;
  for (int i = 0; i < 1000; ++i) {
    now_fds = countDir("/proc/self/fd");
    now_tasks = countDir("/proc/self/task");
    if (now_fds <= fds && now_tasks <= tasks) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(now_fds, fds);
  EXPECT_LE(now_tasks, tasks);
}

}  // namespace
}  // namespace kestrova::bridge
