// Replay mode end to end: the built kestrova binary and the stand-in browser
// replay an archive recorded from the loopback world, after the world has
// been stopped, so every answer must come from the archive.

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/cmd/run/replay.h"
#include "cli/storage/storage.h"
#include "testing/process.h"
#include "testing/world.h"

namespace kestrova::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree's binaries, found from this test's own path
// (<build>/cli/cmd/run/<test>); KESTROVA_TEST_BUILD_DIR overrides.
std::string buildDir() {
  if (const char* d = std::getenv("KESTROVA_TEST_BUILD_DIR"); d && *d) return d;
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(buf, n)).parent_path().parent_path().parent_path().parent_path();
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// The stand-in's results file: one JSON object per request.
std::vector<json::Value> results(const std::string& p) {
  std::vector<json::Value> out;
  std::istringstream in(readFile(p));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Result<json::Value> v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

// A scenario of page visits, in order.
std::string visits(const std::vector<std::string>& urls, std::string_view then = "") {
  json::Value steps = json::Value::array();
  for (const auto& u : urls) steps.push_back({{"visit", u}});
  std::string text = steps.dump();
  if (!then.empty()) text = text.substr(0, text.size() - 1) + "," + std::string(then) + "]";
  return text;
}

// One run of the tool: its exit code and what it printed.
struct Session {
  int code = -1;
  std::string out, err;
};

// Starts kestrova with the stand-in browser, in a session of its own (so
// that a signal to its process group reaches both, as from a terminal),
// with its files in `dir`. Replay runs with no server up: nothing may
// reach the network.
Result<testworld::Child> spawnTool(const std::string& dir, const std::vector<std::string>& args,
                                   std::map<std::string, std::optional<std::string>> env = {}) {
  testworld::SpawnOptions o;
  o.argv = {"/usr/bin/setsid", buildDir() + "/cli/kestrova"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"KESTROVA_CONTENT_SHELL_PATH", buildDir() + "/shell/content_shell_standin"},
           {"TMPDIR", dir},
           {"KESTROVA_WORKSPACE_PATH", std::nullopt},
           {"KESTROVA_SCRIPT", std::nullopt},
           {"KESTROVA_STANDIN_SCENARIO", std::nullopt},
           {"KESTROVA_STANDIN_STAY", std::nullopt},
           {"KESTROVA_STANDIN_RESULTS", dir + "/results.jsonl"},
           {"KESTROVA_STANDIN_TIMEOUT_MS", "10000"}};
  for (auto& [k, v] : env) o.env[k] = v;
  fs::remove(dir + "/results.jsonl");
  io::Fd out(::open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  io::Fd err(::open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  o.stdout_fd = out.get();
  o.stderr_fd = err.get();
  return testworld::Child::Spawn(o);
}

// Waits for the tool to exit (killing it and its browser after a bounded
// while) and collects what it printed.
Session finish(Result<testworld::Child>& c, const std::string& dir) {
  Session s;
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return s;
  Result<std::optional<int>> st = c->WaitFor(90s);
  if (!st.ok() || !*st) {
    ::kill(-c->pid(), SIGKILL);
    ADD_FAILURE() << "kestrova did not exit";
  } else {
    s.code = testworld::ExitCode(**st);
  }
  s.out = readFile(dir + "/stdout.txt");
  s.err = readFile(dir + "/stderr.txt");
  return s;
}

Session runTool(const std::string& dir, const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env = {}) {
  Result<testworld::Child> c = spawnTool(dir, args, std::move(env));
  return finish(c, dir);
}

// Profile directories the browser launches left in `dir`.
int profileDirs(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    n += e.is_directory() && e.path().filename().string().starts_with("kestrova-");
  return n;
}

std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Per request, in order: the replayed status and body must be the recorded
// ones. Requests are paired by method and URL, the n-th replayed request
// for a key with the n-th recorded one. Returns one line per difference.
std::vector<std::string> compareResults(const std::vector<json::Value>& rec,
                                        const std::vector<json::Value>& rep) {
  std::map<std::pair<std::string, std::string>, std::deque<json::Value>> by_key;
  for (const auto& r : rep) by_key[{str(r["method"]), str(r["url"])}].push_back(r);
  std::vector<std::string> diffs;
  for (const auto& r : rec) {
    std::string what = str(r["method"]) + " " + str(r["url"]);
    auto& got = by_key[{str(r["method"]), str(r["url"])}];
    if (got.empty()) {
      diffs.push_back(what + ": not replayed");
      continue;
    }
    json::Value p = got.front();
    got.pop_front();
    if (p["status"] != r["status"] || p["body_sha256"] != r["body_sha256"])
      diffs.push_back(what + ": recorded " + r.dump() + "\n  replayed " + p.dump());
  }
  for (const auto& [key, left] : by_key)
    for (const auto& p : left) diffs.push_back(key.first + " " + key.second + ": not recorded: " + p.dump());
  return diffs;
}

// An archive whose journal is `journal` (none when absent).
std::unique_ptr<storage::Archive> journalArchive(const std::optional<std::string>& journal) {
  Result<std::unique_ptr<storage::Workspace>> ws = storage::NewWorkspace();
  EXPECT_TRUE(ws.ok());
  if (!ws.ok()) return nullptr;
  if (journal) {
    io::StringReader r(*journal);
    Result<std::string> id = (*ws)->PutBlob(r);
    EXPECT_TRUE(id.ok());
    EXPECT_FALSE((*ws)->SetLink("tree/v1/journal.json", *id));
  }
  io::StringWriter w;
  EXPECT_FALSE((*ws)->Pack(w));
  (void)(*ws)->Close();
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchiveFromMemory("j.kestrova", w.str());
  EXPECT_TRUE(a.ok());
  return a.ok() ? std::move(*a) : nullptr;
}

// Writes an archive file whose only tree entry is the journal `journal`.
bool packJournal(const std::string& path, const std::string& journal) {
  Result<std::unique_ptr<storage::Workspace>> ws = storage::NewWorkspace();
  if (!ws.ok()) return false;
  io::StringReader r(journal);
  Result<std::string> id = (*ws)->PutBlob(r);
  bool ok = id.ok() && !(*ws)->SetLink("tree/v1/journal.json", *id);
  Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ok = ok && f.ok() && !(*ws)->Pack(**f) && !(*f)->Close();
  (void)(*ws)->Close();
  return ok;
}

TEST(FirstPageTransition, Journals) {
  auto tmp = testworld::TempDir::Make("kjournal-");
  ASSERT_TRUE(tmp.ok());
  std::optional<std::string> old_tmpdir;
  if (const char* t = getenv("TMPDIR")) old_tmpdir = t;
  setenv("TMPDIR", tmp->path().c_str(), 1);
  unsetenv("KESTROVA_WORKSPACE_PATH");

  const std::string t = R"("event_id":"ev_1","time":"2026-01-02T03:04:05Z",)";
  auto transition = [&](const std::string& data) {
    return "{" + t + R"("type":"page.transition","data":)" + data + "}\n";
  };
  struct {
    const char* name;
    std::optional<std::string> journal;
    std::string url;  // expected
    std::string err;  // expected error text, "" for none
  } cases[] = {
      {"no journal", std::nullopt, "", "get journal link: "},
      {"empty journal", "", "", ""},
      {"about:blank passed over",
       transition(R"({"url":"about:blank"})") + transition(R"({"url":"https://a.test/"})"), "https://a.test/", ""},
      {"only about:blank", transition(R"({"url":"about:blank"})"), "", ""},
      {"other events first",
       "{" + t + R"("type":"url.load","data":{"url":"https://load.test/"}})" + "\n" +
           transition(R"({"url":"https://a.test/"})"),
       "https://a.test/", ""},
      {"no data, no url", transition("null") + transition("{}") + transition(R"({"url":"https://b.test/"})"),
       "https://b.test/", ""},
      {"only type and url are read",
       R"({"event_id":7,"time":"yesterday","type":"page.transition","data":{"url":"https://c.test/","n":1}})"
       "\n",
       "https://c.test/", ""},
      {"url that is not text", transition(R"({"url":5})") + transition(R"({"url":"https://a.test/"})"), "",
       "decode journal event: "},
      {"undecodable line ends the scan", "{\"type\":\n" + transition(R"({"url":"https://a.test/"})"), "",
       "decode journal event: "},
      {"cut short after the answer", transition(R"({"url":"https://a.test/"})") + "{\"type\":\"page.tr", "https://a.test/",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<storage::Archive> a = journalArchive(c.journal);
    ASSERT_TRUE(a);
    Result<std::string> url = firstPageTransition(*a);
    if (!c.err.empty()) {
      ASSERT_FALSE(url.ok()) << *url;
      EXPECT_TRUE(Contains(url.error(), c.err)) << url.error().message();
    } else {
      ASSERT_TRUE(url.ok()) << url.error().message();
      EXPECT_EQ(*url, c.url);
    }
  }
  if (old_tmpdir) setenv("TMPDIR", old_tmpdir->c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(AllowedStartURL, Schemes) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://a.test/", true},
      {"http://a.test:8080/x?y#z", true},
      {"about:blank", true},
      {"HTTPS://A.TEST/", true},
      {"--renderer-cmd-prefix=/bin/sh -c id", false},
      {"-v", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"chrome://settings", false},
      {"data:text/html,hi", false},
      {" https://a.test/", false},
      {"https//a.test/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allowedStartURL(c.url), c.ok);
  }
}

// A journal can say anything: its first page transition becomes the
// browser's last argument only when it is a web address.
TEST(ReplayStartURL, SwitchFromTheJournalIsRefused) {
  auto dir = testworld::TempDir::Make("kswitch-");
  ASSERT_TRUE(dir.ok());
  const std::string url = "--renderer-cmd-prefix=/bin/sh -c 'touch pwned'";
  std::string journal = R"({"event_id":"ev_1","time":"2026-01-02T03:04:05Z","type":"page.transition","data":)" +
                        json::Value{{"url", url}}.dump() + "}\n";
  ASSERT_TRUE(packJournal(dir->Join("switch.kestrova"), journal));
  Session s = runTool(dir->path(), {"run", "-i", dir->Join("switch.kestrova")});
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(s.err.find("kestrova: error: start URL from the journal " + Quote(url) +
                       ": only http, https and about URLs may start a replay"),
            std::string::npos)
      << s.err;
  EXPECT_FALSE(fs::exists(dir->Join("results.jsonl"))) << "the browser ran";
}

// One recording of the loopback world, made once for the suite: the demo
// site over TLS and HTTP/2 with a form post, the fault server's content
// codings over TLS and HTTP/1.1, and its odd framings over plain HTTP. The
// world is stopped afterwards.
class ReplayModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = testworld::TempDir::Make("kreplay-");
    if (!d.ok()) {
      setup_error_ = d.error().message();
      return;
    }
    suite_dir_ = new testworld::TempDir(std::move(*d));
    testworld::World world;
    if (Error e = world.Start()) {
      setup_error_ = e.message();
      return;
    }
    site_ = world.HttpsURL("/");
    plain_ = world.FaultURL("/plain");
    pages_ = {site_};
    for (const char* coding : {"/gzip", "/br", "/zstd", "/deflate"}) pages_.push_back(world.FaultTLSURL(coding));
    // Bodies framed every way, statuses without bodies, and a body bigger
    // than any buffer on the way.
    for (const char* p : {"/zlib", "/chunked", "/close", "/status/204", "/status/404", "/large?size=3000000"})
      pages_.push_back(world.FaultURL(p));
    pages_.push_back(plain_);
    post_ = json::Value{{"post", world.HttpsURL("/submit")},
                        {"body", "name=a%26b&x=1"},
                        {"content_type", "application/x-www-form-urlencoded"}}
                .dump();
    archive_ = suite_dir_->Join("world.kestrova");
    writeFile(suite_dir_->Join("record.json"), visits(pages_, post_));
    Session s = runTool(suite_dir_->path(), {"run", "-o", archive_},
                        {{"SSL_CERT_FILE", world.ca_file()},
                         {"KESTROVA_STANDIN_SCENARIO", suite_dir_->Join("record.json")}});
    recorded_ = results(suite_dir_->Join("results.jsonl"));
    if (s.code != 0) setup_error_ = "recording failed: " + s.err;
    world.Stop();
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    auto d = testworld::TempDir::Make("kreplay-run-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
  }

  std::string path(std::string_view name) const { return dir_->Join(name); }
  Session replay(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {"run", "-i", archive_});
    return runTool(dir_->path(), args, std::move(env));
  }

  static std::string setup_error_;
  static testworld::TempDir* suite_dir_;
  static std::string archive_, site_, plain_, post_;
  static std::vector<std::string> pages_;
  static std::vector<json::Value> recorded_;
  std::optional<testworld::TempDir> dir_;
};

std::string ReplayModeTest::setup_error_;
testworld::TempDir* ReplayModeTest::suite_dir_ = nullptr;
std::string ReplayModeTest::archive_, ReplayModeTest::site_, ReplayModeTest::plain_, ReplayModeTest::post_;
std::vector<std::string> ReplayModeTest::pages_;
std::vector<json::Value> ReplayModeTest::recorded_;

// Every request of the recorded browse gets the recorded status and body
// back, the coded ones included, with no server running.
TEST_F(ReplayModeTest, ReplayedResultsEqualRecorded) {
  ASSERT_GE(recorded_.size(), pages_.size() + 5);
  std::map<std::string, std::string> codings;
  for (const auto& r : recorded_) {
    EXPECT_EQ(r["error"], "") << r.dump();
    EXPECT_NE(r["body_sha256"], "") << r.dump();
    codings[str(r["url"])] = str(r["content_encoding"]);
  }
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(codings[pages_[i]], pages_[i].substr(pages_[i].rfind('/') + 1));
  std::map<std::string, int> statuses;
  for (const auto& r : recorded_) statuses[str(r["method"]) + " " + str(r["url"])] = r["status"].get<int>();
  EXPECT_EQ(statuses["GET " + pages_[8]], 204);
  EXPECT_EQ(statuses["GET " + pages_[9]], 404);
  EXPECT_EQ(statuses["POST " + site_ + "submit"], 200);

  writeFile(path("replay.json"), visits(pages_, post_));
  Session s = replay({}, {{"KESTROVA_STANDIN_SCENARIO", path("replay.json")}});
  ASSERT_EQ(s.code, 0) << s.err;
  std::vector<json::Value> replayed = results(path("results.jsonl"));
  for (const std::string& d : compareResults(recorded_, replayed)) ADD_FAILURE() << d;
  // The script handed to the browser reports its page loads, and replay
  // prints them.
  EXPECT_NE(s.out.find("\"type\":\"browser.page_load\""), std::string::npos) << s.out;
  // The same coding reaches the browser as was recorded.
  for (const auto& r : replayed) {
    if (codings.count(str(r["url"]))) {
      EXPECT_EQ(str(r["content_encoding"]), codings[str(r["url"])]) << r.dump();
    }
  }
}

TEST_F(ReplayModeTest, StartURL) {
  {
    SCOPED_TRACE("none given: the first page transition");
    Session s = replay({});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.out.find("using first page transition as start URL"), std::string::npos) << s.out;
    std::vector<json::Value> got = results(path("results.jsonl"));
    ASSERT_FALSE(got.empty()) << s.err;
    EXPECT_EQ(got[0]["url"], site_);
    EXPECT_EQ(got[0]["status"], 200);
  }
  {
    SCOPED_TRACE("one given");
    Session s = replay({"--", plain_});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(s.out.find("using first page transition"), std::string::npos) << s.out;
    std::vector<json::Value> got = results(path("results.jsonl"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["url"], plain_);
    EXPECT_EQ(got[0]["status"], 200);
  }
  {
    SCOPED_TRACE("one the recording lacks: declined, and replay goes on to its end");
    const std::string lacking = plain_ + "?not=recorded";
    Session s = replay({"--", lacking});
    ASSERT_EQ(s.code, 0) << s.err;
    std::vector<json::Value> got = results(path("results.jsonl"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["url"], lacking);
    EXPECT_EQ(got[0]["status"], 0);
    EXPECT_NE(got[0]["error"], "");
    EXPECT_NE(s.out.find("no match found"), std::string::npos) << s.out;
  }
}

// A browser that would otherwise stay until interrupted sends "finalize":
// replay prints the event, stops the browser and ends with success.
TEST_F(ReplayModeTest, FinalizeEndsReplay) {
  writeFile(path("final.json"), visits({plain_}, "{\"finalize\":true}"));
  Session s = replay({}, {{"KESTROVA_STANDIN_SCENARIO", path("final.json")}, {"KESTROVA_STANDIN_STAY", "1"}});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("\"type\":\"finalize\""), std::string::npos) << s.out;
  std::vector<json::Value> got = results(path("results.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], 200);
  EXPECT_EQ(profileDirs(dir_->path()), 0) << "the browser was not stopped";
}

// An interrupt from the terminal ends the browser, and replay with it.
TEST_F(ReplayModeTest, InterruptEndsReplay) {
  Result<testworld::Child> c = spawnTool(dir_->path(), {"run", "-i", archive_, "--", plain_},
                                         {{"KESTROVA_STANDIN_STAY", "1"}});
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3000 && results(path("results.jsonl")).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::kill(-c->pid(), SIGINT), 0);
  Session s = finish(c, dir_->path());
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.err.find(" [kestrova] got exit signal (SIGINT), exiting...\n"), std::string::npos) << s.err;
  ASSERT_EQ(results(path("results.jsonl")).size(), 1u);
}

// A script stuck at its top level holds replay before the browser starts:
// one exit signal still ends it, with the cause.
TEST_F(ReplayModeTest, InterruptEndsAStuckScript) {
  writeFile(path("stuck.js"), "console.log('stuck'); for (;;) {}");
  Result<testworld::Child> c =
      spawnTool(dir_->path(), {"run", "-i", archive_, "--", plain_}, {{"KESTROVA_SCRIPT", path("stuck.js")}});
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3000 && readFile(path("stdout.txt")).find("[backend] stuck") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::kill(-c->pid(), SIGINT), 0);
  Session s = finish(c, dir_->path());
  EXPECT_EQ(s.code, 1) << s.err;
  EXPECT_NE(s.err.find("kestrova: error: create player: init script engine: run kernel script: interrupted"),
            std::string::npos)
      << s.err;
}

TEST_F(ReplayModeTest, SetupFailures) {
  writeFile(path("garbage.kestrova"), "this is not a zip archive\n");
  // A FIFO nobody writes to would hold an open for reading forever; a
  // device never ends.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  writeFile(path("big.js"), "");
  fs::resize_file(path("big.js"), (8 << 20) + 1);
  const std::string shell = buildDir() + "/shell/content_shell_standin";
  struct {
    const char* name;
    std::string input;
    std::optional<std::string> script;
    std::string shell;
    std::string want;
  } cases[] = {
      {"missing archive", path("none.kestrova"), std::nullopt, shell, "kestrova: error: open archive: "},
      {"not an archive", path("garbage.kestrova"), std::nullopt, shell, "kestrova: error: open archive: "},
      {"missing script override", archive_, path("none.js"), shell,
       "kestrova: error: create player: read script override: "},
      {"Content Shell missing", archive_, std::nullopt, path("no-shell"), "kestrova: error: create instance: "},
      {"archive is a FIFO", path("fifo"), std::nullopt, shell,
       "kestrova: error: open archive: open zip: open " + path("fifo") + ": not a regular file"},
      {"archive is a device", "/dev/zero", std::nullopt, shell,
       "kestrova: error: open archive: open zip: open /dev/zero: not a regular file"},
      {"archive is a directory", dir_->path(), std::nullopt, shell,
       "kestrova: error: open archive: open zip: open " + dir_->path() + ": not a regular file"},
      {"script override is a FIFO", archive_, path("fifo"), shell,
       "kestrova: error: create player: read script override: open " + path("fifo") + ": not a regular file"},
      {"script override is a device", archive_, "/dev/zero", shell,
       "kestrova: error: create player: read script override: open /dev/zero: not a regular file"},
      {"script override too large", archive_, path("big.js"), shell,
       "kestrova: error: create player: read script override: read " + path("big.js") +
           ": larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = runTool(dir_->path(), {"run", "-i", c.input},
                        {{"KESTROVA_SCRIPT", c.script}, {"KESTROVA_CONTENT_SHELL_PATH", c.shell}});
    EXPECT_EQ(s.code, 1);
    EXPECT_NE(s.err.find(c.want), std::string::npos) << s.err;
    EXPECT_FALSE(fs::exists(path("results.jsonl"))) << "the browser ran";
  }
}

// KESTROVA_SCRIPT replaces the archive's script: here one that answers
// nothing, so the page the recording holds is not served.
TEST_F(ReplayModeTest, ScriptOverride) {
  writeFile(path("mine.js"), "console.log('override script running');\n");
  Session s = replay({"--", plain_}, {{"KESTROVA_SCRIPT", path("mine.js")}});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("[backend] override script running"), std::string::npos) << s.out;
  std::vector<json::Value> got = results(path("results.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0]["status"], 200) << got[0].dump();
  EXPECT_NE(got[0]["error"], "") << got[0].dump();
  // The browser ended by itself, and its profile went with it.
  EXPECT_EQ(profileDirs(dir_->path()), 0);
}

}  // namespace
}  // namespace kestrova::run
