// cut as users meet it: the built tool slices a real recording of the demo
// site (made through the stand-in browser and the loopback world), the
// slice passes unzip's checks and replays offline; and a cut whose output
// names its input meets a full disk.

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/text.h"
#include "cli/storage/storage.h"
#include "testing/process.h"
#include "testing/world.h"

namespace kestrova::cut {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One run of a program: its exit code and what it printed.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs `argv` with its output in files of `dir` and the stand-in browser
// in place of Content Shell; gives up after a bounded while.
Ran runIn(const std::string& dir, std::vector<std::string> argv,
          std::map<std::string, std::optional<std::string>> env = {}) {
  testworld::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = {{"KESTROVA_CONTENT_SHELL_PATH", KESTROVA_STANDIN},
           {"TMPDIR", dir},
           {"KESTROVA_WORKSPACE_PATH", std::nullopt},
           {"KESTROVA_SCRIPT", std::nullopt},
           {"KESTROVA_STANDIN_SCENARIO", std::nullopt},
           {"KESTROVA_STANDIN_RESULTS", dir + "/results.jsonl"},
           {"KESTROVA_STANDIN_TIMEOUT_MS", "10000"}};
  for (auto& [k, v] : env) o.env[k] = v;
  fs::remove(dir + "/results.jsonl");
  io::Fd out(::open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  io::Fd err(::open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  o.stdout_fd = out.get();
  o.stderr_fd = err.get();
  Ran r;
  Result<testworld::Child> c = testworld::Child::Spawn(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return r;
  Result<std::optional<int>> st = c->WaitFor(90s);
  if (!st.ok() || !*st) {
    ADD_FAILURE() << o.argv[0] << " did not exit";
  } else {
    r.code = testworld::ExitCode(**st);
  }
  r.out = readFile(dir + "/stdout.txt");
  r.err = readFile(dir + "/stderr.txt");
  return r;
}

// The stand-in's results: one JSON object per request.
std::vector<json::Value> results(const std::string& dir) {
  std::vector<json::Value> out;
  std::istringstream in(readFile(dir + "/results.jsonl"));
  for (std::string line; std::getline(in, line);) {
    Result<json::Value> v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The journal of an archive, and its exchange IDs.
struct Recording {
  std::vector<schema::Event> events;
  std::set<std::string> exchanges;
};

Recording readRecording(const std::string& path) {
  Recording rec;
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
  EXPECT_TRUE(a.ok()) << a.error().message();
  if (!a.ok()) return rec;
  Result<std::string> id = (*a)->GetLink("tree/v1/journal.json");
  EXPECT_TRUE(id.ok());
  if (!id.ok()) return rec;
  Result<std::unique_ptr<io::ReadCloser>> blob = (*a)->GetBlob(*id);
  schema::JournalReader journal(**blob);
  for (Result<schema::Event> ev = journal.Next(); ev.ok(); ev = journal.Next()) rec.events.push_back(*ev);
  (void)(*blob)->Close();
  Result<std::map<std::string, std::string>> links = (*a)->ListLinks("tree/v1/exchanges/*");
  for (const auto& [link, blob_id] : *links)
    rec.exchanges.insert(link.substr(link.rfind('/') + 1, link.size() - link.rfind('/') - 6));
  return rec;
}

// One recording of three visits of the demo site, made once; the world is
// stopped afterwards, so a replay can only answer from the archive.
class CutToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = testworld::TempDir::Make("kcut-");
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
    const std::string site = world.HttpsURL("/");
    archive_ = suite_dir_->Join("demo.kestrova");
    std::ofstream(suite_dir_->Join("scenario.json"))
        << json::Value::array({{{"visit", site}}, {{"visit", site + "frame.html"}}, {{"visit", site}}}).dump();
    Ran r = runIn(suite_dir_->path(), {KESTROVA_BIN, "run", "-o", archive_},
                  {{"SSL_CERT_FILE", world.ca_file()}, {"KESTROVA_STANDIN_SCENARIO", suite_dir_->Join("scenario.json")}});
    recorded_ = results(suite_dir_->path());
    if (r.code != 0) setup_error_ = "recording failed: " + r.err;
    world.Stop();
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    auto d = testworld::TempDir::Make("kcut-run-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
  }

  std::string path(std::string_view name) const { return dir_->Join(name); }
  Ran tool(std::vector<std::string> args) {
    args.insert(args.begin(), KESTROVA_BIN);
    return runIn(dir_->path(), std::move(args));
  }

  static std::string setup_error_;
  static testworld::TempDir* suite_dir_;
  static std::string archive_;
  static std::vector<json::Value> recorded_;
  std::optional<testworld::TempDir> dir_;
};

std::string CutToolTest::setup_error_;
testworld::TempDir* CutToolTest::suite_dir_ = nullptr;
std::string CutToolTest::archive_;
std::vector<json::Value> CutToolTest::recorded_;

// The exchange records of a real recording are read straight from their
// text, into exactly what the generic reading of the parsed value gives.
TEST_F(CutToolTest, RecordedExchangesReadStraightFromTheirText) {
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(archive_);
  ASSERT_TRUE(a.ok()) << a.error().message();
  Result<std::map<std::string, std::string>> links = (*a)->ListLinks("tree/v1/exchanges/*");
  ASSERT_TRUE(links.ok());
  ASSERT_FALSE(links->empty());
  for (const auto& [link, blob_id] : *links) {
    SCOPED_TRACE(link);
    Result<std::unique_ptr<io::ReadCloser>> blob = (*a)->GetBlob(blob_id);
    ASSERT_TRUE(blob.ok());
    Result<std::string> text = io::ReadAll(**blob, schema::kMaxExchangeRecord);
    (void)(*blob)->Close();
    ASSERT_TRUE(text.ok());
    std::optional<schema::Exchange> direct = schema::internal::ReadExchangeText(*text);
    ASSERT_TRUE(direct.has_value()) << *text;
    Result<json::Value> v = json::Parse(*text);
    ASSERT_TRUE(v.ok());
    Result<schema::Exchange> want = schema::Exchange::FromValue(*v);
    ASSERT_TRUE(want.ok()) << want.error().message();
    EXPECT_EQ(direct->JSON(), want->JSON());
    EXPECT_TRUE(*direct == *want);
  }
  EXPECT_TRUE(!(*a)->Close());
}

// The second visit cut out of the recording: other zip tools accept the
// slice, it carries the first visit's cookies as its seed, and a replay
// that starts at its first page gets every load of the window answered
// as it was recorded.
TEST_F(CutToolTest, SliceOfARecordingReplays) {
  Recording rec = readRecording(archive_);
  std::vector<std::string> transitions;
  for (const schema::Event& ev : rec.events)
    if (ev.Type == "page.transition") transitions.push_back(ev.EventID);
  ASSERT_EQ(transitions.size(), 3u);

  const std::string slice = path("slice.kestrova");
  Ran c = tool({"cut", "-i", archive_, "-o", slice, "-s", transitions[1], "-e", transitions[2]});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("msg=\"wrote output archive\""), std::string::npos) << c.out;
  testworld::SpawnOptions unzip;
  unzip.argv = {"unzip", "-tq", slice};
  Result<testworld::RunResult> t = testworld::Run(unzip);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(testworld::ExitCode(t->status), 0) << t->out;

  Recording cut = readRecording(slice);
  // The window's exchange events from before it come first, then the
  // window from its transition on.
  auto first = std::find_if(cut.events.begin(), cut.events.end(),
                            [](const schema::Event& ev) { return ev.Type == "page.transition"; });
  ASSERT_NE(first, cut.events.end());
  EXPECT_EQ(first->EventID, transitions[1]);
  for (auto ev = cut.events.begin(); ev != first; ++ev) EXPECT_TRUE(ev->Type.starts_with("exchange.")) << ev->Type;
  for (const std::string& ex : cut.exchanges) EXPECT_TRUE(rec.exchanges.contains(ex)) << ex;

  // What the browser received for the window's loads in the recording.
  std::map<std::pair<std::string, std::string>, std::vector<json::Value>> window;
  size_t loads = 0;
  for (const json::Value& r : recorded_) {
    if (!cut.exchanges.contains(str(r["exchange_id"]))) continue;
    window[{str(r["method"]), str(r["url"])}].push_back(r);
    ++loads;
  }
  ASSERT_GE(loads, 3u) << "the frame page, its style sheet and its icon";

  Ran replay = tool({"run", "-i", slice});
  ASSERT_EQ(replay.code, 0) << replay.err;
  std::vector<json::Value> replayed = results(dir_->path());
  EXPECT_EQ(replayed.size(), loads);
  ASSERT_FALSE(replayed.empty());
  EXPECT_TRUE(str(replayed.front()["url"]).ends_with("/frame.html")) << "replay starts at the slice's first page";
  for (const json::Value& r : replayed) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["error"], "");
    auto& want = window[{str(r["method"]), str(r["url"])}];
    ASSERT_FALSE(want.empty()) << "not a load of the window";
    EXPECT_EQ(r["status"], want.front()["status"]);
    EXPECT_EQ(r["body_sha256"], want.front()["body_sha256"]);
    want.erase(want.begin());
  }
}

// The first visit set the demo site's cookies; they are what the slice of
// the last visit hands the browser as its seed.
TEST_F(CutToolTest, CookiesBeforeTheWindowSeedTheSlice) {
  Recording rec = readRecording(archive_);
  std::string last;
  for (const schema::Event& ev : rec.events)
    if (ev.Type == "page.transition") last = ev.EventID;
  const std::string slice = path("slice.kestrova");
  ASSERT_EQ(tool({"cut", "-i", archive_, "-o", slice, "-s", last}).code, 0);

  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(slice);
  ASSERT_TRUE(a.ok());
  Result<std::string> id = (*a)->GetLink("tree/v1/seed.json");
  ASSERT_TRUE(id.ok());
  Result<std::unique_ptr<io::ReadCloser>> blob = (*a)->GetBlob(*id);
  ASSERT_TRUE(blob.ok());
  Result<std::string> seed = io::ReadAll(**blob);
  (void)(*blob)->Close();
  std::set<std::string> names;
  std::istringstream in(*seed);
  for (std::string line; std::getline(in, line);) {
    json::Value ev = *json::Parse(line);
    EXPECT_TRUE(str(ev["type"]).starts_with("cookie.")) << line;
    names.insert(str(ev["data"]["name"]));
  }
  EXPECT_EQ(names, (std::set<std::string>{"session", "theme"}));
}

// -o naming -i, and the disk fills while the slice is written (a file size
// limit stands in for the full disk): the cut fails, and the input stays
// byte for byte, with nothing left beside it.
TEST_F(CutToolTest, FullDiskLeavesTheInputWhole) {
  const std::string input = path("same.kestrova");
  fs::copy_file(archive_, input);
  const std::string before = readFile(input);
  Recording rec = readRecording(input);
  std::string first_transition;
  for (const schema::Event& ev : rec.events) {
    if (ev.Type == "page.transition") {
      first_transition = ev.EventID;
      break;
    }
  }
  // Each blob of the demo fits the limit, the whole archive does not.
  const std::string limit_blocks = std::to_string(before.size() / 2 / 512);
  Ran r = runIn(dir_->path(), {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + limit_blocks + "; exec \"$0\" \"$@\"",
                               KESTROVA_BIN, "cut", "-i", input, "-o", input, "-s", first_transition});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kestrova: error: pack workspace: add to zip "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("file too large"), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(input) == before) << "the input changed";
  for (const auto& e : fs::directory_iterator(dir_->path())) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.ends_with(".tmp") || name.starts_with("kestrova-workspace-")) << name;
  }
}

}  // namespace
}  // namespace kestrova::cut
