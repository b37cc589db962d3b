// Record mode end to end: the built kestrova binary, the stand-in browser in
// place of Content Shell, the loopback world as the web, and signals sent
// the way a terminal sends them.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "base/json/json.h"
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

// Checks an archive the way another program would (python3's zipfile):
// the journal, the exchange files and the tags agree, and every exchange's
// body blobs are there. Prints one JSON object.
const char kChecker[] = R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = set(z.namelist())
def blob_of(path):
    return z.read('blobs/' + z.read(path).decode().strip().split('/')[-1])
errors = []
journal = [json.loads(l) for l in blob_of('tree/v1/journal.json').decode().splitlines()]
tags = json.loads(blob_of('tree/v1/tags.json'))
files = sorted(n for n in names if n.startswith('tree/v1/exchanges/'))
created = [e['data']['exchange_id'] for e in journal if e['type'] == 'exchange.created']
completed = {e['data']['exchange_id']: e['data'].get('error') for e in journal
             if e['type'] == 'exchange.completed'}
late = 0
for n in files:
    ex = json.loads(blob_of(n))
    i = ex['exchange_id']
    if n != 'tree/v1/exchanges/%s.json' % i:
        errors.append('misnamed ' + n)
    if i not in completed:
        late += 1  # finished after the journal closed: its last event is lost
    elif completed[i] is not None:
        errors.append('file of a failed exchange ' + i)
    for b in (ex['request']['blob_id'], ex['response']['body']['blob_id']):
        if 'blobs/' + str(b) not in names:
            errors.append('missing blob %s of %s' % (b, i))
good = sorted(i for i, e in completed.items() if e is None)
if not set(good) <= set(n.split('/')[-1][:-len('.json')] for n in files):
    errors.append('completions and files differ')
# An interrupted session may pack exchanges still in flight: created, not
# yet completed. The other way round never.
if not set(completed) <= set(created):
    errors.append('completed without created')

if tags.get('num_exchanges') != str(len(files)):
    errors.append('num_exchanges %r for %d files' % (tags.get('num_exchanges'), len(files)))
if tags.get('num_events') != str(len(journal)):
    errors.append('num_events %r for %d lines' % (tags.get('num_events'), len(journal)))
for k in ('started_at', 'finished_at'):
    if k not in tags:
        errors.append('no tag ' + k)
wanted = ['tree/v1/version.json', 'tree/v1/runtime/entrypoint.js']
if journal:
    wanted.append('tree/v1/browser.json')
for n in wanted:
    if n not in names:
        errors.append('no ' + n)
print(json.dumps({'errors': errors, 'late': late, 'in_flight': len(set(created) - set(completed)), 'exchanges': len(files), 'events': len(journal),
                  'failed': sorted(e for e in completed.values() if e), 'site': tags.get('site'),
                  'transitions': tags.get('num_page_transitions')}))
)PY";

class RecordModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new testworld::World();
    if (Error e = world_->Start()) world_error_ = e.message();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(world_error_.empty()) << world_error_;
    auto d = testworld::TempDir::Make("krecord-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    bin_ = buildDir() + "/cli/kestrova";
    standin_ = buildDir() + "/shell/content_shell_standin";
    ASSERT_TRUE(fs::exists(bin_)) << bin_ << " (build the kestrova target)";
    ASSERT_TRUE(fs::exists(standin_)) << standin_ << " (build content_shell_standin)";
  }

  std::string path(std::string_view name) const { return dir_->Join(name); }

  void writeFile(const std::string& p, const std::string& text) {
    std::ofstream(p) << text;
  }

  // Starts `kestrova run -o <output> -- <urls>` in a session of its own
  // (setsid), so that a signal sent to its process group reaches the tool
  // and the browser as a terminal's interrupt does.
  testworld::Child start(const std::string& output, const std::vector<std::string>& urls,
                         std::map<std::string, std::optional<std::string>> env = {}) {
    fs::remove(path("results.jsonl"));  // waitResults counts this run's lines only
    testworld::SpawnOptions o;
    o.argv = {"/usr/bin/setsid", bin_, "run", "-o", output, "--"};
    for (const auto& u : urls) o.argv.push_back(u);
    o.env = {{"KESTROVA_CONTENT_SHELL_PATH", standin_},
             {"SSL_CERT_FILE", world_->ca_file()},
             {"TMPDIR", dir_->path()},
             {"KESTROVA_WORKSPACE_PATH", std::nullopt},
             {"KESTROVA_STANDIN_RESULTS", path("results.jsonl")},
             {"KESTROVA_STANDIN_TIMEOUT_MS", "10000"}};
    for (auto& [k, v] : env) o.env[k] = v;
    auto err = io::Fd(::open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    auto out = io::Fd(::open(path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    o.stderr_fd = err.get();
    o.stdout_fd = out.get();
    auto c = testworld::Child::Spawn(o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  }

  // The exit code, or -1 after `limit` (the group is then killed).
  int wait(testworld::Child& c, std::chrono::milliseconds limit = 60s) {
    auto st = c.WaitFor(limit);
    if (!st.ok() || !*st) {
      ::kill(-c.pid(), SIGKILL);
      ADD_FAILURE() << "kestrova did not exit; stderr: " << read(path("stderr.txt"));
      return -1;
    }
    return testworld::ExitCode(**st);
  }

  static std::string read(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Waits (bounded) until the stand-in has written `lines` results lines.
  bool waitResults(size_t lines) {
    for (int i = 0; i < 3000; ++i) {
      std::string r = read(path("results.jsonl"));
      if (static_cast<size_t>(std::count(r.begin(), r.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  json::Value check(const std::string& archive) {
    writeFile(path("check.py"), kChecker);
    testworld::SpawnOptions o;
    o.argv = {testworld::Python(), path("check.py"), archive};
    auto r = testworld::Run(o);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return nullptr;
    EXPECT_EQ(testworld::ExitCode(r->status), 0) << r->out;
    auto v = json::Parse(r->out);
    EXPECT_TRUE(v.ok()) << r->out;
    return v.ok() ? *v : json::Value(nullptr);
  }

  static testworld::World* world_;
  static std::string world_error_;
  std::optional<testworld::TempDir> dir_;
  std::string bin_, standin_;
};

testworld::World* RecordModeTest::world_ = nullptr;
std::string RecordModeTest::world_error_;

// A browse of the demo site (both origins, a form post) gives an archive
// that other zip readers take and whose records agree.
TEST_F(RecordModeTest, FullBrowseMakesConsistentArchive) {
  writeFile(path("scenario.json"),
            "[{\"visit\":\"" + world_->HttpsURL("/") + "\"},{\"visit\":\"" + world_->HttpURL("/") +
                "\"},{\"post\":\"" + world_->HttpsURL("/submit") +
                "\",\"body\":\"name=a%26b&x=1\",\"content_type\":\"application/x-www-form-urlencoded\"}]");
  const std::string archive = path("site.kestrova");
  writeFile(archive, "an older archive, replaced only by a whole new one");
  testworld::Child c = start(archive, {}, {{"KESTROVA_STANDIN_SCENARIO", path("scenario.json")}});
  ASSERT_EQ(wait(c), 0) << read(path("stderr.txt"));
  ASSERT_TRUE(fs::exists(archive));
  // Nothing is left behind: no workspace, no profile, no partial archive.
  for (const auto& e : fs::directory_iterator(dir_->path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("kestrova-") || name.find(".partial-") != std::string::npos) << name;
  }

  testworld::SpawnOptions unzip;
  unzip.argv = {"unzip", "-l", archive};
  auto listing = testworld::Run(unzip);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(testworld::ExitCode(listing->status), 0) << listing->out;
  EXPECT_NE(listing->out.find("tree/v1/journal.json"), std::string::npos) << listing->out;

  json::Value v = check(archive);
  EXPECT_EQ(v["errors"], json::Value::array()) << v.dump();
  EXPECT_GE(v["exchanges"].get<int>(), 10) << v.dump();
  EXPECT_EQ(v["failed"], json::Value::array()) << v.dump();
  EXPECT_EQ(v["in_flight"], 0) << v.dump();
  EXPECT_EQ(v["late"], 0) << v.dump();
  EXPECT_EQ(v["site"], "localhost") << v.dump();
  EXPECT_NE(v["transitions"], "0") << v.dump();
  // Every request of the browse succeeded through the Recorder.
  std::string results = read(path("results.jsonl"));
  size_t lines = 0, clean = 0;
  for (size_t p = results.find('\n'); p != std::string::npos; p = results.find('\n', p + 1)) ++lines;
  for (size_t p = results.find("\"error\":\"\"}"); p != std::string::npos;
       p = results.find("\"error\":\"\"}", p + 1))
    ++clean;
  EXPECT_GE(lines, 10u);
  EXPECT_EQ(clean, lines) << results;
}

// One interrupt: the tool reports it, the browser exits, the archive is
// written. Two within a second: status 1 and no archive.
TEST_F(RecordModeTest, Signals) {
  {
    SCOPED_TRACE("one SIGINT to the process group");
    const std::string archive = path("one.kestrova");
    testworld::Child c = start(archive, {world_->HttpsURL("/")}, {{"KESTROVA_STANDIN_STAY", "1"}});
    ASSERT_TRUE(waitResults(1)) << read(path("stderr.txt"));
    ASSERT_FALSE(c.Signal(0));
    ASSERT_EQ(::kill(-c.pid(), SIGINT), 0);
    EXPECT_EQ(wait(c), 0);
    std::string err = read(path("stderr.txt"));
    EXPECT_NE(err.find(" [kestrova] got exit signal (SIGINT), exiting...\n"), std::string::npos) << err;
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(check(archive)["errors"], json::Value::array());
  }
  {
    SCOPED_TRACE("two SIGINTs to the tool");
    const std::string archive = path("two.kestrova");
    testworld::Child c = start(archive, {world_->HttpsURL("/")}, {{"KESTROVA_STANDIN_STAY", "1"}});
    ASSERT_TRUE(waitResults(1));
    ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
    // Two pending SIGINTs merge into one: send the second once the first
    // has been taken (reported), well within the second.
    for (int i = 0; i < 500 && read(path("stderr.txt")).find("exiting...") == std::string::npos; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
    int code = wait(c);
    ::kill(-c.pid(), SIGKILL);  // the browser, which got no signal
    EXPECT_EQ(code, 1);
    std::string err = read(path("stderr.txt"));
    EXPECT_NE(err.find(" [kestrova] got second exit signal (SIGINT), aborting\n"), std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(archive));
  }
}

// When the archive cannot be put in place (here -o's directory went away
// during the session), the run fails and says where the recording still is.
TEST_F(RecordModeTest, FailedFinalisationNamesTheWorkspace) {
  fs::create_directory(path("out"));
  testworld::Child c = start(path("out/site.kestrova"), {world_->HttpURL("/")}, {{"KESTROVA_STANDIN_STAY", "1"}});
  ASSERT_TRUE(waitResults(1)) << read(path("stderr.txt"));
  fs::remove_all(path("out"));
  ASSERT_EQ(::kill(-c.pid(), SIGINT), 0);
  EXPECT_EQ(wait(c), 1);
  const std::string err = read(path("stderr.txt"));
  EXPECT_NE(err.find("kestrova: error: workspace finalizer: "), std::string::npos) << err;
  const std::string said = " [kestrova] the recording stays in the workspace ";
  const size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string ws = err.substr(at + said.size(), err.find('\n', at) - at - said.size());
  EXPECT_TRUE(fs::is_symlink(ws + "/tree/v1/journal.json")) << ws;
}

TEST_F(RecordModeTest, FailuresStillEndTheSession) {
  // -o that cannot be written fails the run before the browser starts.
  fs::create_directory(path("readonly"));
  fs::permissions(path("readonly"), fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // root writes anywhere
  for (const std::string& out : {path("missing/out.kestrova"), path("readonly/out.kestrova"), path("")}) {
    if (root && out == path("readonly/out.kestrova")) continue;
    SCOPED_TRACE(out);
    testworld::Child c = start(out, {world_->HttpURL("/")});
    EXPECT_EQ(wait(c), 1);
    std::string err = read(path("stderr.txt"));
    EXPECT_NE(err.find("kestrova: error: create archive file: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path("results.jsonl"))) << "the browser ran";
  }
  {
    SCOPED_TRACE("Content Shell missing");
    const std::string archive = path("noshell.kestrova");
    testworld::Child c =
        start(archive, {}, {{"KESTROVA_CONTENT_SHELL_PATH", path("no-such-shell")}});
    EXPECT_EQ(wait(c), 1);
    std::string err = read(path("stderr.txt"));
    EXPECT_NE(err.find("kestrova: error: create instance: "), std::string::npos) << err;
    ASSERT_TRUE(fs::exists(archive));
    json::Value v = check(archive);
    EXPECT_EQ(v["errors"], json::Value::array());
    EXPECT_EQ(v["exchanges"], 0);
  }
}

}  // namespace
}  // namespace kestrova::run
