// Acceptance of kestrova-chromium with the real browser: sessions of the
// built tool recorded from the loopback test world and replayed offline.
// Skipped where Chromium is not installed.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/json/json.h"
#include "base/http/header.h"
#include "base/net/conn.h"
#include "chromium/flags.h"
#include "chromium/session_runner.h"
#include "shell/fake_control.h"
#include "testing/world.h"

namespace kestrova::chromium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Reads an archive as another program would (python3's zipfile) and prints
// what the tests look at; the first screenshot goes to argv[2].
const char kSummary[] = R"PY(
import base64, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
def blob(i): return z.read('blobs/' + i)
def linked(path): return blob(z.read(path).decode().strip().split('/')[-1])
journal = [json.loads(l) for l in linked('tree/v1/journal.json').decode().splitlines()]
shots = [e for e in journal if e['type'] == 'screenshot.create']
if shots and len(sys.argv) > 2:
    open(sys.argv[2], 'wb').write(blob(shots[0]['attachment']))
exchanges = []
for n in sorted(z.namelist()):
    if not n.startswith('tree/v1/exchanges/'):
        continue
    x = json.loads(linked(n))
    req, resp = x['request'], x['response']
    exchanges.append({'method': req['method'], 'url': x['manifest']['url'], 'manifest': x['manifest'],
                      'status': resp['status_code'], 'header_order': req['header_order'],
                      'header': req['header'], 'host': req['host'], 'response_header': resp['header'],
                      'request_body': blob(req['blob_id']).decode('utf-8', 'replace') if req['blob_id'] else ''})
print(json.dumps({'events': [{'type': e['type'], 'data': e['data']} for e in journal
                             if not e['type'].startswith('exchange.')],
                  'failed': [e['data']['error'] for e in journal
                             if e['type'] == 'exchange.completed' and e['data'].get('error')],
                  'exchanges': exchanges}))
)PY";

std::string buildDir() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return fs::path(std::string(buf, n > 0 ? n : 0)).parent_path().parent_path();
}

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
    Result<testworld::TempDir> d = testworld::TempDir::Make("kchromium-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    ASSERT_FALSE(world_.Start());
  }

  std::string path(std::string_view name) const { return dir_->Join(name); }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"KESTROVA_CONTENT_SHELL_PATH", buildDir() + "/chromium/kestrova-chromium"},
            {"SSL_CERT_FILE", world_.ca_file()},
            {"TMPDIR", dir_->path()},  // the browser's profile goes here: its processes name it
            {"KESTROVA_WORKSPACE_PATH", std::nullopt},
            {"KESTROVA_CHROMIUM_SCREENSHOT_DIR", std::nullopt}};
  }

  std::unique_ptr<testrun::Run> start(std::vector<std::string> args,
                                      std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), {buildDir() + "/cli/kestrova", "run"});
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    Result<std::unique_ptr<testrun::Run>> r = testrun::Run::Start(args, e);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Records `url` until every line of `wait_for` has been logged, then
  // interrupts the session as a terminal would and returns the archive.
  std::string record(const std::string& url, const std::vector<std::string>& wait_for) {
    std::string archive = path("session.kestrova");
    std::unique_ptr<testrun::Run> run = start({"-o", archive, "--", url});
    if (!run) return "";
    for (const std::string& w : wait_for) EXPECT_TRUE(run->WaitFor(w)) << w << "\n" << run->Output();
    run->Interrupt();
    EXPECT_EQ(run->Wait(), 0) << run->Output();
    // Chromium went with the session: no renderer or helper is left over.
    EXPECT_TRUE(testrun::WaitSessionEmpty(run->pid(), 30s));
    return archive;
  }

  // Runs `argv` and reads what it prints as JSON (null, and a failure, when
  // it cannot).
  static json::Value printedJSON(std::vector<std::string> argv) {
    testworld::SpawnOptions o;
    o.argv = std::move(argv);
    Result<testworld::RunResult> r = testworld::Run(o);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return nullptr;
    Result<json::Value> v = json::Parse(r->out);
    EXPECT_TRUE(v.ok()) << r->out;
    return v.ok() ? *v : json::Value(nullptr);
  }

  json::Value summary(const std::string& archive, const std::string& screenshot = "") {
    std::ofstream(path("summary.py")) << kSummary;
    std::vector<std::string> argv = {testworld::Python(), path("summary.py"), archive};
    if (!screenshot.empty()) argv.push_back(screenshot);
    return printedJSON(std::move(argv));
  }

  static const json::Value* exchange(const json::Value& s, std::string_view url_end) {
    for (const json::Value& x : s["exchanges"]) {
      std::string u = x["url"];
      if (u.size() >= url_end.size() && u.compare(u.size() - url_end.size(), url_end.size(), url_end) == 0) {
        return &x;
      }
    }
    return nullptr;
  }

  static std::vector<json::Value> events(const json::Value& s, std::string_view type) {
    std::vector<json::Value> out;
    for (const json::Value& e : s["events"]) {
      if (e["type"] == type) out.push_back(e["data"]);
    }
    return out;
  }

  // The heads of the requests Chromium sends when it loads `base`'s
  // features site directly (no proxy; the test server's certificate
  // accepted by its key), as the server captured them.
  json::Value directHeads(const std::string& base) {
    testworld::SpawnOptions hash;
    hash.argv = {"sh", "-c",
                 "openssl pkey -in '" + world_.key_file() +
                     "' -pubout -outform der | openssl dgst -sha256 -binary | base64"};
    Result<testworld::RunResult> spki = testworld::Run(hash);
    EXPECT_TRUE(spki.ok());
    if (!spki.ok()) return nullptr;
    std::string key_hash = spki->out.substr(0, spki->out.find('\n'));
    const std::string url = base + "/site/start";
    Args args = ParseArgs({"--user-data-dir=" + path("direct"), url});
    std::vector<std::string> argv = {kChromium};
    for (std::string& a : ChromiumArgs(args, "", key_hash)) argv.push_back(std::move(a));
    argv.push_back("--dump-dom");
    argv.push_back(url);
    testworld::SpawnOptions direct;
    direct.argv = argv;
    direct.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Result<testworld::RunResult> dom = testworld::Run(direct, 90s);
    ::close(direct.stderr_fd);
    EXPECT_TRUE(dom.ok()) << dom.error().message();
    if (!dom.ok()) return nullptr;
    EXPECT_THAT(dom->out, HasSubstr("kestrova features"));

    return printedJSON({"curl", "-sS", "--cacert", world_.ca_file(), base + "/site/heads"});
  }

  // Each recorded request of the features site's first loads has the
  // header names of the direct one, in its order, with its values.
  static void expectHeadsAsDirect(const json::Value& heads, const json::Value& s) {
    ASSERT_TRUE(heads.is_array());
    for (const std::string p : {"/site/start", "/site/hop", "/site/index.html", "/site/style.css", "/site/app.js"}) {
      SCOPED_TRACE(p);
      const json::Value* captured = nullptr;
      for (const json::Value& h : heads) {
        if (h["start"] == "GET " + p + " HTTP/1.1") {
          captured = &h;
          break;
        }
      }
      const json::Value* recorded = exchange(s, p);
      ASSERT_TRUE(captured && recorded) << heads.dump();
      std::vector<std::string> names;
      for (const json::Value& f : (*captured)["headers"]) {
        names.push_back(f[0]);
        if (f[0] == "Host") {  // the request record keeps it apart, as servers do
          EXPECT_EQ((*recorded)["host"], f[1]);
          continue;
        }
        EXPECT_THAT((*recorded)["header"][http::CanonicalHeaderKey(f[0].get<std::string>())].dump(),
                    HasSubstr(json::Encode(f[1])))
            << f[0];
      }
      EXPECT_EQ((*recorded)["header_order"], json::Value(names));
    }
  }

  testworld::World world_;
  std::optional<testworld::TempDir> dir_;
};

// The demo site recorded in the real browser and replayed with the site
// gone: every load is answered, nothing reaches the site's port, the page
// reports its load, and the screenshots match pixel for pixel.
TEST_F(ChromiumTest, DemoSiteReplaysOfflineLikeItWasRecorded) {
  std::string archive = record(world_.HttpsURL("/"), {"type=screenshot.create"});
  json::Value s = summary(archive, path("recorded.png"));
  EXPECT_EQ(s["failed"], json::Value::array());
  const json::Value* doc = exchange(s, "/");
  ASSERT_NE(doc, nullptr) << s.dump();
  EXPECT_EQ((*doc)["status"], 200);
  EXPECT_TRUE((*doc)["manifest"]["is_main_frame_navigation"].get<bool>());
  for (const char* part : {"/style.css", "/app.js", "/logo.png", "/big.js", "/frame.html", "/frame.css"}) {
    EXPECT_NE(exchange(s, part), nullptr) << part;
  }
  std::vector<json::Value> transitions = events(s, "page.transition");
  ASSERT_FALSE(transitions.empty());
  EXPECT_EQ(transitions[0]["url"], world_.HttpsURL("/"));
  EXPECT_EQ(transitions[0]["kestrova_request_id"], (*doc)["manifest"]["kestrova_request_id"]);
  EXPECT_GE(events(s, "url.load").size(), 8u);
  EXPECT_EQ(events(s, "cookie.set").size(), 2u);  // session and theme
  EXPECT_EQ(s["events"].back()["type"], "finalize");

  const int port = world_.https_port();
  world_.Stop();
  // Whatever tried to reach the site would land here.
  Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  std::atomic<int> connections{0};
  sync::Task watch;
  ASSERT_FALSE(watch.Start([&] {
    while ((*ln)->Accept().ok()) ++connections;
  }));

  fs::create_directory(path("shots"));
  std::unique_ptr<testrun::Run> replay =
      start({"-i", archive}, {{"KESTROVA_CHROMIUM_SCREENSHOT_DIR", path("shots")}});
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->WaitFor("\"type\":\"browser.page_load\"", 2)) << replay->Output();  // page and frame
  EXPECT_TRUE(replay->WaitFor("skipping screenshot stdout logging")) << replay->Output();
  replay->Interrupt();
  EXPECT_EQ(replay->Wait(), 0) << replay->Output();
  EXPECT_EQ(replay->Count("no match found"), 0) << replay->Output();
  std::string recorded = readFile(path("recorded.png")), replayed = readFile(path("shots/1.png"));
  ASSERT_FALSE(recorded.empty());
  EXPECT_TRUE(recorded == replayed) << "the replayed screenshot differs (" << replayed.size() << " bytes, recorded "
                                    << recorded.size() << ")";

  // A page that was never recorded: replay declines it, and the browser
  // shows its network error page instead of reaching for the site.
  const std::string missing = world_.HttpsURL("/never-recorded.html");
  replay = start({"-i", archive, "--", missing});
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->WaitFor("\"is_error_page\":true")) << replay->Output();
  replay->Interrupt();
  EXPECT_EQ(replay->Wait(), 0) << replay->Output();
  EXPECT_THAT(replay->Output(), HasSubstr("\"url\":\"" + missing + "\""));
  (void)(*ln)->Close();
  watch.join();
  EXPECT_EQ(connections.load(), 0);
}

// The features site: a redirect chain carrying a cookie, fetch() with a
// JSON body, a cross-site iframe, gzip, br and zstd bodies and an image
// loaded twice, recorded and replayed alike. The page asks for /site/done
// only when every answer it got was the expected one.
TEST_F(ChromiumTest, FeaturesRecordAndReplayAlike) {
  const std::string start_url = world_.FaultTLSURL("/site/start");
  const std::string done = world_.FaultTLSURL("/site/done");
  // Chromium's own requests first (the recording's come after them in the
  // server's list): what the recorded requests are checked against.
  const json::Value direct = directHeads(world_.FaultTLSURL(""));
  std::string archive = record(start_url, {"type=screenshot.create", "url=" + done});
  json::Value s = summary(archive, path("recorded.png"));
  EXPECT_EQ(s["failed"], json::Value::array());
  {
    SCOPED_TRACE("requests as Chromium sends them over TLS");
    expectHeadsAsDirect(direct, s);
  }

  const json::Value *first = exchange(s, "/site/start"), *hop = exchange(s, "/site/hop"),
                    *index = exchange(s, "/site/index.html");
  ASSERT_TRUE(first && hop && index) << s.dump();
  EXPECT_EQ((*first)["status"], 302);
  EXPECT_EQ((*hop)["status"], 302);
  EXPECT_EQ((*hop)["header"]["Cookie"], json::Value({"step=1"}));  // set by the hop before
  // A redirect chain's hops are one request to the browser: their ids share a stem.
  std::string id = (*first)["manifest"]["kestrova_request_id"];
  EXPECT_EQ((*hop)["manifest"]["kestrova_request_id"], id + "/1");
  EXPECT_EQ((*index)["manifest"]["kestrova_request_id"], id + "/2");
  std::vector<json::Value> transitions = events(s, "page.transition");
  ASSERT_FALSE(transitions.empty());
  EXPECT_EQ(transitions[0]["url"], world_.FaultTLSURL("/site/index.html"));
  EXPECT_EQ(transitions[0]["kestrova_request_id"], id + "/2");

  struct {
    const char* path;
    const char* coding;
  } codings[] = {{"/site/style.css", "gzip"}, {"/site/app.js", "br"}, {"/site/data.txt", "zstd"}};
  for (const auto& c : codings) {
    SCOPED_TRACE(c.path);
    const json::Value* x = exchange(s, c.path);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ((*x)["response_header"]["Content-Encoding"], json::Value({c.coding}));
  }
  const json::Value* api = exchange(s, "/site/api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ((*api)["method"], "POST");
  EXPECT_EQ((*api)["request_body"], "{\"hello\":\"kestrova\",\"n\":3}");
  EXPECT_EQ((*api)["header"]["Content-Type"], json::Value({"application/json"}));

  const json::Value* frame = exchange(s, "/site/frame.html");
  ASSERT_NE(frame, nullptr);
  const json::Value& m = (*frame)["manifest"];
  EXPECT_EQ(m["url"], "https://127.0.0.1:" + std::to_string(world_.fault_tls_port()) + "/site/frame.html");
  EXPECT_TRUE(m["is_subframe_document_resource"].get<bool>());
  EXPECT_EQ(m["network_isolation_key"]["top_frame_site"], "https://localhost");
  EXPECT_EQ(m["network_isolation_key"]["frame_site"], "https://127.0.0.1");
  EXPECT_TRUE(m["network_anonymization_key"]["is_cross_site"].get<bool>());
  EXPECT_EQ(m["frame_origin"], "https://localhost:" + std::to_string(world_.fault_tls_port()));
  ASSERT_NE(exchange(s, "/site/frame.css"), nullptr);
  EXPECT_EQ(exchange(s, "/site/frame.css")->at("manifest")["network_isolation_key"]["frame_site"],
            "https://127.0.0.1");

  std::vector<json::Value> stored = events(s, "localstorage.set");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["key"], "visited");
  EXPECT_EQ(stored[0]["value"], "yes");
  EXPECT_EQ(stored[0]["storage_key"], world_.FaultTLSURL("/"));

  // The image went over the network once; its second load came from the cache.
  int image_exchanges = 0;
  for (const json::Value& x : s["exchanges"]) image_exchanges += x["url"] == world_.FaultTLSURL("/site/cached.png");
  EXPECT_EQ(image_exchanges, 1);
  int cached = 0, fresh = 0;
  for (const json::Value& load : events(s, "url.load")) {
    if (load["url"] != world_.FaultTLSURL("/site/cached.png")) continue;
    (load["was_cached"].get<bool>() ? cached : fresh)++;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(cached, 1);

  world_.Stop();
  fs::create_directory(path("shots"));
  std::unique_ptr<testrun::Run> replay =
      start({"-i", archive}, {{"KESTROVA_CHROMIUM_SCREENSHOT_DIR", path("shots")}});
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->WaitFor("url=\"" + done + "\"")) << replay->Output();
  EXPECT_TRUE(replay->WaitFor("\"type\":\"browser.page_load\"", 2)) << replay->Output();
  EXPECT_TRUE(replay->WaitFor("skipping screenshot stdout logging")) << replay->Output();
  replay->Interrupt();
  EXPECT_EQ(replay->Wait(), 0) << replay->Output();
  EXPECT_EQ(replay->Count("no match found"), 0) << replay->Output();
  EXPECT_TRUE(readFile(path("recorded.png")) == readFile(path("shots/1.png")));
}

// A crash of Chromium or of the adapter ends the recording with the archive
// written (what was journaled so far), and leaves no process behind; so
// does the end of the tool itself, though then nothing writes the archive.
TEST_F(ChromiumTest, CrashEndsTheRecordingWithTheArchiveWritten) {
  struct {
    const char* who;
    std::function<bool(const std::string& cmdline)> is;
  } victims[] = {
      {"chromium",
       [](const std::string& cmd) {
         return cmd.find("--remote-debugging-pipe") != std::string::npos && cmd.find("--type=") == std::string::npos;
       }},
      {"kestrova-chromium",
       [](const std::string& cmd) { return cmd.find("chromium/kestrova-chromium") != std::string::npos; }},
      {"kestrova", [](const std::string& cmd) { return cmd.rfind("/", 0) == 0 && cmd.find("/cli/kestrova") != std::string::npos; }},
  };
  for (const auto& v : victims) {
    SCOPED_TRACE(v.who);
    std::string archive = path(std::string(v.who) + ".kestrova");
    std::unique_ptr<testrun::Run> run = start({"-o", archive, "--", world_.HttpsURL("/")});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitFor("type=screenshot.create")) << run->Output();
    pid_t victim = -1;
    for (pid_t p : testrun::ProcessesInSession(run->pid())) {
      std::string cmd = readFile("/proc/" + std::to_string(p) + "/cmdline");
      if (v.is(cmd)) victim = p;
    }
    ASSERT_GT(victim, 0);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    if (victim == run->pid()) {
      // The tool itself: nothing writes the archive, but the browser goes.
      EXPECT_EQ(run->Wait(), 128 + SIGKILL);
      EXPECT_TRUE(testrun::WaitSessionEmpty(run->pid(), 30s));
      continue;
    }
    EXPECT_EQ(run->Wait(), 0) << run->Output();
    json::Value s = summary(archive);
    EXPECT_FALSE(events(s, "screenshot.create").empty()) << s.dump();
    EXPECT_NE(exchange(s, "/"), nullptr);
    EXPECT_TRUE(testrun::WaitSessionEmpty(run->pid(), 30s))
        << testrun::ProcessesInSession(run->pid()).size() << " processes left";
  }
}

// The request recorded for an exchange is the one Chromium sends when it
// talks to the server directly: the same header names, in the same order,
// with the same values. Over plain http, which Chromium sends to a proxy in
// another form (the features test checks it through a tunnel, over TLS).
TEST_F(ChromiumTest, RecordedRequestsAreWhatChromiumSendsDirectly) {
  const json::Value heads = directHeads(world_.FaultURL(""));
  std::string archive = record(world_.FaultURL("/site/start"), {"type=screenshot.create"});
  expectHeadsAsDirect(heads, summary(archive));
}

// The seed of the init reply (cookies and local storage that a cut
// recording carries over) is in place before the first page asks for
// anything: the page's first request sends the cookie, and its script reads
// the stored value. Against a fake of the tool, over plain HTTP.
TEST_F(ChromiumTest, SeedIsAppliedBeforeTheFirstNavigation) {
  shell::FakeControl control(dir_->path());
  const std::string origin = world_.FaultURL("");
  json::Value cookie = {{"type", "cookie.set"},
                        {"data",
                         {{"domain", "127.0.0.1"}, {"host_only", true}, {"http_only", false}, {"name", "seeded"},
                          {"path", "/"}, {"same_site", ""}, {"secure", false}, {"value", "from-the-seed"}}}};
  json::Value storage = {{"type", "localstorage.set"},
                         {"data", {{"key", "seeded"}, {"storage_key", origin + "/"}, {"value", "stored-value"}}}};
  control.init_result = {{"browser", nullptr}, {"script", ""}, {"seed", {cookie, storage}}};
  ASSERT_FALSE(control.Start());

  Result<std::unique_ptr<testrun::Run>> run = testrun::Run::Start(
      {buildDir() + "/chromium/kestrova-chromium", "--user-data-dir=" + path("profile"), origin + "/site/storage.html"},
      {{"KESTROVA_CHROMIUM_CONTROL_SOCKET", control.socket_path()}, {"KESTROVA_CHROMIUM_VERBOSE", "1"}});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(control.WaitForRequestHeads(2, 60s)) << (*run)->Output();
  (*run)->Interrupt();
  EXPECT_EQ((*run)->Wait(), 0) << (*run)->Output();

  std::vector<std::string> heads = control.RequestHeads();
  ASSERT_GE(heads.size(), 2u);
  EXPECT_THAT(heads[0], HasSubstr("GET /site/storage.html HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nCookie: seeded=from-the-seed\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("GET /site/seen?storage=stored-value HTTP/1.1\r\n"));
  // The seed is where the session starts, not a change it reports.
  for (const json::Value& m : control.Messages("event")) EXPECT_NE(m["data"]["type"], "cookie.set") << m.dump();
}

}  // namespace
}  // namespace kestrova::chromium
