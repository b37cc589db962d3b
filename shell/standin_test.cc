// content_shell_standin end to end: the real binary against the fake control
// socket, loading from the loopback test world.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/bridge/entrypoint_script.h"
#include "shell/browser.h"
#include "shell/fake_control.h"
#include "testing/process.h"
#include "testing/world.h"

namespace kestrova::shell {
namespace {

using ::testing::HasSubstr;
using testworld::Child;
using testworld::ExitCode;
using testworld::SpawnOptions;
using testworld::TempDir;
using testworld::World;

constexpr auto kExitTimeout = std::chrono::seconds(60);

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::vector<json::Value> readResults(const std::string& path) {
  std::vector<json::Value> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    Result<json::Value> v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

// Results keyed by URL (the last line of each URL wins).
std::map<std::string, json::Value> byURL(const std::vector<json::Value>& results) {
  std::map<std::string, json::Value> out;
  for (const auto& r : results) out[r.value("url", "")] = r;
  return out;
}

class StandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new World;
    Error err = world_->Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(world_, nullptr);
    Result<TempDir> d = TempDir::Make("kestrova-standin-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    ASSERT_EQ(mkdir(dir_->Join("profile").c_str(), 0700), 0);
    control_ = std::make_unique<FakeControl>(dir_->path());
  }
  void TearDown() override {
    if (child_) {
      (void)child_->Signal(SIGKILL);
      (void)child_->Wait();
    }
    control_.reset();
  }

  // Starts the stand-in with `args` after the launcher's usual switches.
  void start(std::vector<std::string> urls, std::string scenario = "", bool stay = false) {
    ASSERT_TRUE(control_->Start().ok());
    SpawnOptions o;
    o.argv = {KESTROVA_STANDIN_PATH, "--no-sandbox", "--disable-features=HappyEyeballsV3",
              "--user-data-dir=" + dir_->Join("profile")};
    o.argv.insert(o.argv.end(), urls.begin(), urls.end());
    o.env["KESTROVA_STANDIN_CONTROL_SOCKET"] = control_->socket_path();
    o.env["KESTROVA_STANDIN_RESULTS"] = results();
    o.env["KESTROVA_STANDIN_TIMEOUT_MS"] = "20000";
    o.env["KESTROVA_STANDIN_STAY"] = stay ? std::optional<std::string>("1") : std::nullopt;
    o.env["KESTROVA_STANDIN_SCENARIO"] = std::nullopt;
    if (!scenario.empty()) {
      writeFile(dir_->Join("scenario.json"), scenario);
      o.env["KESTROVA_STANDIN_SCENARIO"] = dir_->Join("scenario.json");
    }
    Result<Child> c = Child::Spawn(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    child_.emplace(std::move(*c));
  }

  // Waits for the stand-in to exit; returns its exit code (-1 on timeout).
  int wait() {
    Result<std::optional<int>> st = child_->WaitFor(kExitTimeout);
    if (!st.ok() || !st->has_value()) return -1;
    return ExitCode(**st);
  }

  std::string results() const { return dir_->Join("results.jsonl"); }

  static World* world_;
  std::optional<TempDir> dir_;
  std::unique_ptr<FakeControl> control_;
  std::optional<Child> child_;
};

World* StandinTest::world_ = nullptr;

TEST_F(StandinTest, LoadsAPageWithEverythingItLinks) {
  control_->init_result = json::Parse(R"({"browser":{"time":"2026-01-01T00:00:00Z"},"script":"",
      "seed":[{"event_id":"ev_1","time":"2026-01-01T00:00:00Z","type":"cookie.set",
               "data":{"name":"seeded","value":"yes","domain":"127.0.0.1","path":"/"}}]})").value();
  const std::string top = world_->HttpURL("/");
  start({top});
  ASSERT_EQ(wait(), 0);

  std::vector<json::Value> msgs = control_->Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0]["type"], "init_browser");

  // One stream per load, the iframe's own links included.
  std::multiset<std::string> urls;
  std::map<std::string, json::Value> manifests;
  for (const auto& m : control_->Messages("stream")) {
    const json::Value& man = m["data"]["manifest"];
    urls.insert(man.value("url", ""));
    manifests[man.value("url", "")] = man;
    EXPECT_FALSE(man.value("kestrova_request_id", "").empty());
  }
  const std::string cross = "https://127.0.0.1:" + std::to_string(world_->https_port()) + "/images/icon.svg";
  EXPECT_EQ(urls, (std::multiset<std::string>{top, world_->HttpURL("/style.css"), world_->HttpURL("/app.js"),
                                              world_->HttpURL("/logo.png"), world_->HttpURL("/images/icon.svg"),
                                              world_->HttpURL("/images/icon.svg"), cross,
                                              world_->HttpURL("/big.js"), world_->HttpURL("/frame.html"),
                                              world_->HttpURL("/frame.css")}));
  EXPECT_EQ(manifests[top]["is_main_frame_navigation"], true);
  EXPECT_EQ(manifests[world_->HttpURL("/frame.html")]["is_subframe_document_resource"], true);
  EXPECT_EQ(manifests[world_->HttpURL("/logo.png")]["initiator"], world_->HttpURL(""));

  // What the page received: decoded bodies as the site has them.
  auto res = byURL(readResults(results()));
  EXPECT_EQ(res[top]["status"], 200);
  EXPECT_EQ(res[top]["body_sha256"], Sha256Hex(readFile(world_->site_dir() + "/index.html")));
  EXPECT_EQ(res[world_->HttpURL("/big.js")]["content_encoding"], "gzip");
  EXPECT_EQ(res[world_->HttpURL("/big.js")]["body_sha256"], Sha256Hex(readFile(world_->site_dir() + "/big.js")));
  EXPECT_EQ(res[world_->HttpURL("/logo.png")]["body_sha256"], Sha256Hex(readFile(world_->site_dir() + "/logo.png")));
  EXPECT_THAT(res[cross].value("error", ""), HasSubstr("fake control: no TLS"));
  EXPECT_EQ(res[top]["headers"][0], "Server");

  // Events: one page transition carrying the top request's id, a URL load
  // per answered request, and the cookies the page set.
  std::vector<json::Value> events = control_->Messages("event");
  int transitions = 0, loads = 0;
  std::set<std::string> cookies;
  for (const auto& m : events) {
    const json::Value& ev = m["data"];
    EXPECT_TRUE(ev.contains("event_id") && ev.contains("time"));
    std::string type = ev.value("type", "");
    if (type == "page.transition") {
      ++transitions;
      EXPECT_EQ(ev["data"]["url"], top);
      EXPECT_EQ(ev["data"]["method"], "GET");
      EXPECT_EQ(ev["data"]["is_same_document"], false);
      EXPECT_EQ(ev["data"]["kestrova_request_id"], manifests[top]["kestrova_request_id"]);
    } else if (type == "url.load") {
      ++loads;
      EXPECT_EQ(ev["data"]["was_cached"], false);
    } else if (type == "cookie.set") {
      cookies.insert(ev["data"].value("name", ""));
    }
  }
  EXPECT_EQ(transitions, 1);
  EXPECT_EQ(loads, 9);
  EXPECT_EQ(cookies, (std::set<std::string>{"session", "theme"}));

  // The request heads as the origin saw them: Chrome's order, the seed
  // cookie on the first request and the page's cookies on later ones.
  std::string top_head, css_head;
  for (const auto& h : control_->RequestHeads()) {
    if (h.rfind("GET / ", 0) == 0) top_head = h;
    if (h.rfind("GET /style.css ", 0) == 0) css_head = h;
  }
  EXPECT_THAT(top_head, HasSubstr("\r\nConnection: keep-alive\r\nsec-ch-ua: "));
  EXPECT_THAT(top_head, HasSubstr("Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
                                  "Sec-Fetch-Dest: document\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"));
  EXPECT_THAT(top_head, HasSubstr("\r\nCookie: seeded=yes\r\n"));
  EXPECT_THAT(css_head, HasSubstr("\r\nReferer: " + top + "\r\n"));
  EXPECT_THAT(css_head, HasSubstr("Cookie: seeded=yes; session=s1; theme=dark\r\n"));

  // The jar persists in the profile directory.
  EXPECT_THAT(readFile(dir_->Join("profile/cookies.json")), HasSubstr("\"session\""));
}

// One letter per message that marks a step of a page load: T page
// transition, K kernel message, F finalize.
std::string pageSteps(const std::vector<json::Value>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    std::string t = m.value("type", "");
    if (t == "kernel") out += 'K';
    if (t == "event" && m["data"].value("type", "") == "page.transition") out += 'T';
    if (t == "event" && m["data"].value("type", "") == "finalize") out += 'F';
  }
  return out;
}

TEST_F(StandinTest, ReportsEveryPageLoadThroughTheDefaultScript) {
  control_->init_result = {{"browser", nullptr},
                           {"script", std::string(bridge::DefaultEntrypoint)},
                           {"seed", json::Value::array()}};
  const std::string top = world_->HttpURL("/");
  // nginx sends a directory's URL on to its form with a slash.
  const std::string dir = world_->HttpURL("/images");
  std::string scenario = json::Encode(json::Value::array({
      {{"visit", top}},
      {{"post", world_->HttpURL("/submit")}, {"body", "name=kestrova"}},
      {{"visit", dir}},
      {{"finalize", true}},
  }));
  start({}, scenario);
  ASSERT_EQ(wait(), 0);

  // Each report is through before the next step starts.
  std::vector<json::Value> msgs = control_->Messages();
  EXPECT_EQ(pageSteps(msgs), "TKTKTKF");
  std::vector<json::Value> reports;
  for (const auto& m : control_->Messages("kernel")) {
    const json::Value& ins = m["data"];
    EXPECT_EQ(ins["op"], "PUBLISH");
    EXPECT_EQ(ins["args"]["topic"], "system:events");
    EXPECT_EQ(ins["args"]["data"]["type"], "browser.page_load");
    reports.push_back(ins["args"]["data"]["data"]);
  }
  ASSERT_EQ(reports.size(), 3u);

  const std::string port = std::to_string(world_->http_port());
  const json::Value& home = reports[0];
  EXPECT_EQ(home["location"], json::Value({{"href", top}, {"protocol", "http:"},
                                           {"host", "127.0.0.1:" + port}, {"hostname", "127.0.0.1"},
                                           {"port", port}, {"pathname", "/"}, {"search", ""},
                                           {"hash", ""}, {"origin", world_->HttpURL("")}}));
  EXPECT_EQ(home["document"]["title"], "kestrova demo");
  EXPECT_EQ(home["document"]["readyState"], "complete");
  EXPECT_EQ(home["document"]["contentType"], "text/html");
  EXPECT_EQ(home["document"]["referrer"], "");
  EXPECT_EQ(home["document"]["documentURI"], top);
  EXPECT_EQ(home["counts"], json::Value({{"forms", 1}, {"links", 0}, {"images", 3}, {"scripts", 2},
                                         {"styleSheets", 1}}));
  EXPECT_EQ(home["navigation"], json::Value({{"type", 0}, {"redirectCount", 0}}));
  EXPECT_EQ(home["navigator"]["userAgent"], std::string(kUserAgent));
  EXPECT_TRUE(home["body"].is_object());
  for (const char* group : {"window", "screen", "documentElement"}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(home[group].empty());
  }

  // The milestones of each load, in order, as epoch milliseconds.
  const char* kMilestones[] = {"navigationStart", "domLoading", "domInteractive",
                               "domContentLoadedEventStart", "domContentLoadedEventEnd",
                               "domComplete", "loadEventStart", "loadEventEnd"};
  for (const auto& r : reports) {
    SCOPED_TRACE(r["location"].value("href", ""));
    double last = 1.7e12;  // 2023
    for (const char* name : kMilestones) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(r["timing"][name].is_number());
      EXPECT_GE(r["timing"][name].get<double>(), last);
      last = r["timing"][name].get<double>();
    }
  }
  EXPECT_LE(reports[0]["timing"]["loadEventEnd"], reports[1]["timing"]["navigationStart"]);

  // The form's answer is the page now, with the form's page as referrer.
  const json::Value& posted = reports[1];
  EXPECT_EQ(posted["location"]["href"], world_->HttpURL("/submit"));
  EXPECT_EQ(posted["document"]["referrer"], top);
  EXPECT_EQ(posted["document"]["contentType"], "application/json");
  EXPECT_EQ(posted["counts"]["forms"], 0);

  EXPECT_EQ(reports[2]["location"]["href"], dir + "/");
  EXPECT_EQ(reports[2]["navigation"]["redirectCount"], 1);

  // The results stay one line per request.
  EXPECT_EQ(readResults(results()).size(), control_->Messages("stream").size());
}

// Scripts that break, stay quiet or misbehave cost the page nothing: it
// loads, nothing waits for reports that never come, and what the listeners
// do send arrives before the next step.
TEST_F(StandinTest, PageScriptsNeitherFailNorHoldUpAVisit) {
  // The kernel call as scripts make it, without the default script's help.
  const std::string op =
      "const op = (ins) => new Promise((resolve, reject) => "
      "kestrova.__op(resolve, reject, JSON.stringify(ins)));\n"
      "const publish = (data) => op({op: 'PUBLISH', args: {topic: 't', data}});\n";
  struct {
    std::string name, script;
    std::vector<json::Value> published;  // PUBLISH data in any order: instructions race
    int kernel;                          // kernel messages of the page
  } cases[] = {
      {"no script", "", {}, 0},
      {"syntax error", "addEventListener('load', () => {", {}, 0},
      {"throws while it starts", "throw new Error('boom');", {}, 0},
      {"never publishes", "addEventListener('load', () => {}); setTimeout(() => {}, 600000);", {}, 0},
      {"what the page shows",
       op + "addEventListener('load', () => { throw new Error('first listener'); });\n"
            "const gone = () => publish('removed');\n"
            "window.addEventListener('load', gone); removeEventListener('load', gone);\n"
            "window.addEventListener('load', (ev) => publish({env: kestrova.env, type: ev.type,\n"
            "  href: location.href, self: window === globalThis, ready: document.readyState,\n"
            "  now: typeof performance.now, loaded: performance.timing.loadEventStart > 0}));\n"
            "window.onload = () => publish('onload');\n",
       {{{"env", "browser"}, {"type", "load"}, {"href", world_->FaultURL("/plain")}, {"self", true},
         {"ready", "complete"}, {"now", "function"}, {"loaded", true}},
        "onload"},
       2},
      {"reports after a failed subscription",
       op + "addEventListener('load', () => op({op: 'SUBSCRIBE', args: {topic: 't'}})\n"
            "  .catch((err) => publish(String(err))).then(() => publish('last')));\n",
       {"run op: SUBSCRIBE: missing callback", "last"},
       3},
  };
  const std::string scenario = json::Encode(json::Value::array({
      {{"visit", world_->FaultURL("/plain")}},
      {{"kernel", {{"op", "GET"}, {"args", {{"key", "next step"}}}}}},
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(results().c_str());
    control_ = std::make_unique<FakeControl>(dir_->path());
    control_->init_result = {{"script", c.script}};
    start({}, scenario);
    ASSERT_EQ(wait(), 0);
    child_.reset();

    auto res = readResults(results());
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]["status"], 200);
    std::vector<json::Value> kernel = control_->Messages("kernel");
    ASSERT_EQ(kernel.size(), static_cast<size_t>(c.kernel + 1)) << json::Encode(json::Value(kernel));
    EXPECT_EQ(kernel.back()["data"]["args"]["key"], "next step");
    std::vector<json::Value> published;
    for (const auto& m : kernel) {
      if (m["data"].value("op", "") == "PUBLISH") published.push_back(m["data"]["args"]["data"]);
    }
    std::vector<json::Value> want = c.published;
    std::sort(published.begin(), published.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(published, want);
  }
}

TEST_F(StandinTest, RunsAScenario) {
  std::string scenario = json::Encode(json::Value::array({
      {{"visit", world_->FaultURL("/plain")}},
      {{"post", world_->HttpURL("/submit")}, {"body", "name=kestrova"}},
      {{"screenshot", true}},
      {{"kernel", {{"op", "GET"}, {"args", {{"key", "k"}}}}}},
      {{"event", {{"type", "custom.thing"}, {"data", {{"a", 1}}}}}},
      {{"wait_ms", 1}},
      {{"finalize", true}},
      {{"exit", 7}},
      {{"visit", world_->FaultURL("/never")}},
  }));
  start({}, scenario);
  ASSERT_EQ(wait(), 7);

  std::vector<std::string> types;
  for (const auto& m : control_->Messages()) {
    std::string t = m.value("type", "");
    if (t == "event") t += ":" + m["data"].value("type", "");
    types.push_back(t);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"init_browser", "stream", "event:page.transition",
                                             "event:url.load", "stream", "event:page.transition",
                                             "event:url.load", "event:screenshot.create", "kernel",
                                             "event:custom.thing", "event:finalize"}));
  auto all = control_->Messages();
  const json::Value& post = all[4]["data"]["manifest"];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["initiator"], world_->FaultURL(""));
  EXPECT_EQ(all[5]["data"]["data"]["method"], "POST");

  const json::Value& shot = all[7]["data"];
  Result<std::string> png = json::Base64Decode(shot.value("attachment", ""));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->substr(0, 4), "\x89PNG");
  EXPECT_EQ(all[8]["data"], json::Parse(R"({"op":"GET","args":{"key":"k"}})").value());
  EXPECT_EQ(all[9]["data"]["data"]["a"], 1);
  EXPECT_TRUE(all[9]["data"].contains("event_id"));

  // The form reached the origin through nginx with its body and headers.
  auto res = readResults(results());
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[1]["method"], "POST");
  EXPECT_EQ(res[1]["status"], 200);
  std::string head;
  for (const auto& h : control_->RequestHeads()) {
    if (h.rfind("POST /submit ", 0) == 0) head = h;
  }
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 13\r\nCache-Control: max-age=0\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nOrigin: " + world_->FaultURL("") +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
}

TEST_F(StandinTest, ReadsAndDecodesResponsesLikeABrowser) {
  std::vector<std::string> ok_paths = {"/plain", "/gzip", "/deflate", "/zlib", "/br", "/zstd",
                                       "/gzip-br", "/chunked", "/close", "/gzip-upper"};
  json::Value steps = json::Value::array();
  for (const auto& p : ok_paths) steps.push_back({{"visit", world_->FaultURL(p)}});
  for (const char* p : {"/gzip-truncated", "/bad-status", "/bad-header", "/reset", "/upgrade", "/status/204"}) {
    steps.push_back({{"visit", world_->FaultURL(p)}});
  }
  start({}, json::Encode(steps));
  ASSERT_EQ(wait(), 0);

  auto res = byURL(readResults(results()));
  const std::string plain = res[world_->FaultURL("/plain")].value("body_sha256", "");
  ASSERT_FALSE(plain.empty());
  for (const auto& p : ok_paths) {
    SCOPED_TRACE(p);
    const json::Value& r = res[world_->FaultURL(p)];
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["body_sha256"], plain);
  }
  struct {
    std::string path;
    int status;
    std::string err;
  } faults[] = {
      {"/gzip-truncated", 200, "decode body: gzip: unexpected EOF"},
      {"/bad-status", 0, "malformed status line"},
      {"/bad-header", 0, "malformed header line"},
      {"/reset", 200, "read body: "},
      {"/upgrade", 101, ""},
      {"/status/204", 204, ""},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.path);
    const json::Value& r = res[world_->FaultURL(f.path)];
    EXPECT_EQ(r["status"], f.status);
    if (f.err.empty()) {
      EXPECT_EQ(r["error"], "");
    } else {
      EXPECT_THAT(r.value("error", ""), HasSubstr(f.err));
    }
  }
  EXPECT_GT(res[world_->FaultURL("/gzip-truncated")]["body_size"], 0);
}

TEST_F(StandinTest, RecordsDeclinedAndRefusedStreams) {
  control_->DeclineIf("/declined");
  control_->RefuseIf("/refused", "handle stream: delegate: boom");
  start({world_->FaultURL("/declined"), world_->FaultURL("/refused")});
  ASSERT_EQ(wait(), 0);
  auto res = byURL(readResults(results()));
  EXPECT_EQ(res[world_->FaultURL("/declined")]["error"], "stream: declined");
  EXPECT_EQ(res[world_->FaultURL("/refused")]["error"], "stream: handle stream: delegate: boom");
  EXPECT_TRUE(control_->Messages("event").empty());
}

TEST_F(StandinTest, FailsLoadsButExitsCleanlyWithoutAControlSocket) {
  control_ = std::make_unique<FakeControl>(dir_->Join("nowhere"));  // never listens
  SpawnOptions o;
  o.argv = {KESTROVA_STANDIN_PATH, world_->FaultURL("/plain")};
  o.env["KESTROVA_STANDIN_CONTROL_SOCKET"] = dir_->Join("missing.sock");
  o.env["KESTROVA_STANDIN_RESULTS"] = results();
  o.env["KESTROVA_STANDIN_SCENARIO"] = std::nullopt;
  o.env["KESTROVA_STANDIN_STAY"] = std::nullopt;
  Result<Child> c = Child::Spawn(o);
  ASSERT_TRUE(c.ok());
  child_.emplace(std::move(*c));
  ASSERT_EQ(wait(), 0);
  auto res = readResults(results());
  ASSERT_EQ(res.size(), 1u);
  EXPECT_THAT(res[0].value("error", ""), HasSubstr("stream: control: "));
}

TEST_F(StandinTest, StaysUntilSIGINT) {
  start({}, "", /*stay=*/true);
  ASSERT_TRUE(control_->WaitForMessages(1, std::chrono::seconds(30)));
  Result<std::optional<int>> early = child_->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value()) << "exited before SIGINT";
  ASSERT_TRUE(child_->Signal(SIGINT).ok());
  EXPECT_EQ(wait(), 0);
}

TEST_F(StandinTest, SIGINTCutsOffALoadInFlight) {
  start({world_->FaultURL("/hang")});
  // The stream message arrives before the request goes out; wait until the
  // origin has the request, so that the load is really in flight.
  ASSERT_TRUE(control_->WaitForRequestHeads(1, std::chrono::seconds(30)));
  ASSERT_TRUE(child_->Signal(SIGINT).ok());
  EXPECT_EQ(wait(), 0);
  auto res = readResults(results());
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["status"], 0);
  EXPECT_NE(res[0]["error"], "");
  EXPECT_TRUE(control_->Messages("event").empty());
}

}  // namespace
}  // namespace kestrova::shell
