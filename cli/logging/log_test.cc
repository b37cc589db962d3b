#include "cli/logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "cli/logging/text.h"

namespace kestrova::logging {
namespace {

namespace fs = std::filesystem;

// Thread-safe capture of what would go to standard output.
class Capture final : public io::Writer {
 public:
  kestrova::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    out_.append(data);
    return {};
  }
  std::string str() const {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The record after its time and level, which vary or are checked apart.
std::string afterLevel(const std::string& line) {
  size_t p = line.find(" src=");
  return p == std::string::npos ? line : line.substr(p + 1);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Finish();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  Capture out_;
};

TEST_F(LogTest, RecordFormat) {
  InitForTest(dir_, &out_);
  int line = __LINE__ + 1;
  Info("starting", {{"build", {{"version", "3.098"}, {"time", "unknown"}}}, {"n", 42}, {"ok", true}});
  Finish();
  std::string file = readFile(dir_ / "kestrova.log");
  EXPECT_EQ(file, out_.str());
  std::vector<std::string> ls = lines(file);
  ASSERT_EQ(ls.size(), 1u);
  std::regex head(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO src=)");
  EXPECT_TRUE(std::regex_search(ls[0], head)) << ls[0];
  EXPECT_EQ(afterLevel(ls[0]), "src=logging/log_test.cc:" + std::to_string(line) +
                                   " msg=starting build.version=3.098 build.time=unknown n=42 ok=true");
}

TEST_F(LogTest, StartingRecord) {
  InitForTest(dir_, &out_);
  LogStarting();
  Flush();
  std::string line = out_.str();
  EXPECT_NE(line.find(" src=logging/log_test.cc:"), std::string::npos) << line;
  // Unstamped test binary: the version values are still empty here.
  EXPECT_TRUE(line.ends_with(" msg=starting build.version=3.098 build.time=\"\" commit.hash=\"\" "
                             "commit.time=\"\"\n"))
      << line;
}

TEST_F(LogTest, LevelsAndEmptyMessage) {
  InitForTest(dir_, &out_);
  EXPECT_TRUE(DebugEnabled());
  Debug("", {{"k", "v"}});
  Warn("w");
  // An error is written at once, and the records before it with it.
  Error("e", {{"err", kestrova::Error()}, {"err2", kestrova::Error::New("boom: bad")}});
  std::vector<std::string> ls = lines(out_.str());
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_NE(ls[0].find(" level=DEBUG "), std::string::npos);
  EXPECT_EQ(ls[0].find("msg="), std::string::npos) << ls[0];
  EXPECT_TRUE(ls[0].ends_with(" k=v")) << ls[0];
  EXPECT_NE(ls[1].find(" level=WARN "), std::string::npos);
  EXPECT_TRUE(ls[2].ends_with(" msg=e err=<nil> err2=\"boom: bad\"")) << ls[2];
}

// A batch writes its records whole and in order, to both sinks, and only
// when it fills, is flushed or ends; records below the level are dropped.
TEST_F(LogTest, BatchWritesTogether) {
  InitForTest(dir_, &out_);
  {
    Batch b;
    b.Info("loading exchange", {{"idx", 0}, {"link", "tree/v1/exchanges/a.json"}});
    b.Info("loading exchange", {{"idx", 1}, {"link", "tree/v1/exchanges/b.json"}});
    EXPECT_EQ(out_.str(), "");
    b.Flush();
    Flush();
    EXPECT_EQ(lines(out_.str()).size(), 2u);
    for (int i = 0; i < 2000; ++i) b.Info("filler", {{"i", i}});
    EXPECT_GT(lines(out_.str()).size(), 2u);  // it wrote on its own once full
    Info("between");
  }
  Finish();
  std::vector<std::string> ls = lines(out_.str());
  ASSERT_EQ(ls.size(), 2003u);
  EXPECT_TRUE(ls[0].ends_with("msg=\"loading exchange\" idx=0 link=tree/v1/exchanges/a.json")) << ls[0];
  EXPECT_TRUE(ls[1].ends_with(" idx=1 link=tree/v1/exchanges/b.json")) << ls[1];
  int next = 0;
  for (const auto& l : ls) {
    if (l.ends_with(" msg=filler i=" + std::to_string(next))) ++next;
  }
  EXPECT_EQ(next, 2000);
  EXPECT_EQ(readFile(dir_ / "kestrova.log"), out_.str());
}

TEST_F(LogTest, HeldRecordsWaitForTheirScope) {
  InitForTest(dir_, &out_);
  {
    Held outer;
    Debug("one");
    {
      Held inner;
      Info("two");
      Error("failing");  // errors never wait
    }
    // The inner scope handed its lines to the outer one.
    ASSERT_EQ(lines(out_.str()).size(), 1u);
    EXPECT_TRUE(out_.str().ends_with("msg=failing\n")) << out_.str();
    Warn("three");
  }
  Info("four");
  Flush();
  std::vector<std::string> ls = lines(out_.str());
  ASSERT_EQ(ls.size(), 5u);
  const char* want[] = {"msg=failing", "msg=one", "msg=two", "msg=three", "msg=four"};
  for (size_t i = 0; i < ls.size(); ++i) EXPECT_TRUE(ls[i].ends_with(want[i])) << ls[i];
  Finish();
  EXPECT_EQ(readFile(dir_ / "kestrova.log"), out_.str());
}

TEST(LogText, Quoting) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // printable UTF-8 stays bare
      {"bad\xff", "\"bad\\xff\""},                    // invalid UTF-8
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},            // no-break space
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},            // zero-width space (format)
      {"pua\xf3\xb0\x80\x80", "\"pua\\U000f0000\""},  // private use plane
      {"[a b]", "\"[a b]\""},
      {"/x/y.cc:12", "/x/y.cc:12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string b;
    AppendText(b, c.in);
    EXPECT_EQ(b, c.want);
  }
}

TEST(LogText, EscapeControls) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain {\"json\": \"\\u00e9\"}", "plain {\"json\": \"\\u00e9\"}"},
      {"line\n{\"type\":\"finalize\"}", "line\\n{\"type\":\"finalize\"}"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"csi\xc2\x9b" "2J nel\xc2\x85", "csi\\u009b2J nel\\u0085"},
      {"caf\xc3\xa9 nb\xc2\xa0sp \xf0\x9f\x98\x80", "caf\xc3\xa9 nb\xc2\xa0sp \xf0\x9f\x98\x80"},
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

TEST(LogText, AttrValues) {
  struct {
    Attr attr;
    std::string want;
  } cases[] = {
      {{"d", 0.5}, "0.5"},
      {{"d", 1e6}, "1e+06"},
      {{"d", 123456.0}, "123456"},
      {{"d", 1234567.0}, "1.234567e+06"},
      {{"d", 0.0001}, "0.0001"},
      {{"d", 0.00001}, "1e-05"},
      {{"d", -2.0}, "-2"},
      {{"list", std::vector<std::string>{"a", "b"}}, "[a b]"},
      {{"list", std::vector<std::string>{}}, "[]"},
      {{"i", int64_t{-7}}, "-7"},
      {{"u", uint64_t{18446744073709551615u}}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.attr.value, c.want);
  }
  EXPECT_EQ(Addr(nullptr), "0x0");
  EXPECT_EQ(Addr(reinterpret_cast<void*>(0xc0ffee)), "0xc0ffee");
}

TEST(LogPath, Shorten) {
  struct {
    std::string path, root, want;
  } cases[] = {
      {"/src/kestrova/cli/bridge/control.cc", "/src/kestrova/cli", "bridge/control.cc"},
      {"/src/kestrova/base/net/conn.cc", "/src/kestrova/cli", "base/net/conn.cc"},
      {"/usr/include/c++/12/bits/x.h", "/src/kestrova/cli", "/usr/include/c++/12/bits/x.h"},
      {"/src/kestrova/clix/a.cc", "/src/kestrova/cli", "clix/a.cc"},
      {"/src/kestrovax/a.cc", "/src/kestrova/cli", "/src/kestrovax/a.cc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ShortenPath(c.path, c.root), c.want);
  }
  // The root is the directory above this module's own directory.
  std::string root = SourceRoot();
  EXPECT_TRUE(fs::exists(fs::path(root) / "logging" / "log.h")) << root;
}

TEST_F(LogTest, RotatesPreviousLog) {
  InitForTest(dir_, &out_);
  Info("first");
  Finish();
  // Pin the first log's modification time so the rotated name is known.
  struct timespec times[2] = {{1770861911, 0}, {1770861911, 0}};  // 2026-02-12T02:05:11Z
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "kestrova.log").c_str(), times, 0), 0);
  InitForTest(dir_, &out_);
  Info("second");
  Finish();
  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename() != "kestrova.log") rotated.push_back(e.path());
  ASSERT_EQ(rotated.size(), 1u);
  std::string name = rotated[0].filename();
  EXPECT_TRUE(name.starts_with("kestrova.20260212_020511")) << name;
  EXPECT_TRUE(name.ends_with(".log")) << name;
  EXPECT_NE(readFile(rotated[0]).find("msg=first"), std::string::npos);
  std::string cur = readFile(dir_ / "kestrova.log");
  EXPECT_EQ(cur.find("msg=first"), std::string::npos);
  EXPECT_NE(cur.find("msg=second"), std::string::npos);
}

// A session that logs without end sets its log file aside by size: the
// file stays bounded and no record is lost on the way.
TEST_F(LogTest, LargeLogIsSetAsideBySize) {
  SetMaxFileBytesForTest(4096);
  InitForTest(dir_, &out_);
  for (int i = 0; i < 200; ++i) {
    Info("line", {{"n", i}, {"pad", std::string(60, 'x')}});
    if (i % 10 == 0) Flush();
  }
  Finish();
  SetMaxFileBytesForTest(0);
  int files = 0;
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    std::string text = readFile(e.path());
    records += lines(text).size();
    EXPECT_LT(text.size(), 4096u + 64 * 1024) << e.path();
  }
  EXPECT_GT(files, 2);
  EXPECT_EQ(records, 200u);
}

// Only the newest set-aside logs stay; files that are not ours by name or
// kind are left alone.
TEST_F(LogTest, KeepsTheNewestSetAsideLogs) {
  for (int i = 10; i < 25; ++i)
    std::ofstream(dir_ / ("kestrova.20260101_0000" + std::to_string(i) + ".000000000.log")) << i;
  std::ofstream(dir_ / "kestrova.notes.log") << "not a log of ours";
  fs::create_directory(dir_ / "kestrova.20250101_000000.000000000.log");
  InitForTest(dir_, &out_);
  Finish();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"kestrova.20250101_000000.000000000.log"};
  for (int i = 15; i < 25; ++i) want.push_back("kestrova.20260101_0000" + std::to_string(i) + ".000000000.log");
  want.push_back("kestrova.log");
  want.push_back("kestrova.notes.log");
  EXPECT_EQ(names, want);
}

TEST_F(LogTest, NeverFollowsPlantedLink) {
  fs::path target = dir_ / "victim";
  { std::ofstream(target) << "precious"; }
  fs::create_symlink(target, dir_ / "kestrova.log");
  InitForTest(dir_, &out_);
  Info("hello");
  Finish();
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_FALSE(fs::is_symlink(dir_ / "kestrova.log"));
  EXPECT_NE(readFile(dir_ / "kestrova.log").find("msg=hello"), std::string::npos);
  // The link itself was moved aside, not its target.
  int links = 0;
  for (const auto& e : fs::directory_iterator(dir_)) links += fs::is_symlink(e.symlink_status());
  EXPECT_EQ(links, 1);
}

TEST_F(LogTest, UncreatableFileLogsToOutputOnly) {
  InitForTest((dir_ / "missing").string(), &out_);
  Info("still here");
  Flush();
  std::vector<std::string> ls = lines(out_.str());
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_NE(ls[0].find(" level=WARN "), std::string::npos);
  EXPECT_NE(ls[0].find(" msg=\"failed to create kestrova.log, skipping file logging\" err=\"open "),
            std::string::npos)
      << ls[0];
  EXPECT_NE(ls[0].find("no such file or directory\""), std::string::npos) << ls[0];
  EXPECT_NE(ls[1].find("msg=\"still here\""), std::string::npos);
}

// Records below error level are written together a moment after the
// first of them, whole and in order; Flush and Finish write them at once.
TEST_F(LogTest, RecordsAreWrittenTogetherSoonAfter) {
  InitForTest(dir_, &out_);
  Info("one");
  Debug("two");
  for (int i = 0; i < 500 && lines(out_.str()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::string> ls = lines(out_.str());
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_TRUE(ls[0].ends_with("msg=one")) << ls[0];
  EXPECT_TRUE(ls[1].ends_with("msg=two")) << ls[1];
  Info("three");
  Flush();
  EXPECT_EQ(lines(out_.str()).size(), 3u);
  Info("four");
  Finish();
  EXPECT_EQ(lines(out_.str()).size(), 4u);
  EXPECT_EQ(readFile(dir_ / "kestrova.log"), out_.str());
}

TEST_F(LogTest, AfterFinishOnlyOutput) {
  InitForTest(dir_, &out_);
  Info("before");
  Finish();
  Info("after");
  std::string file = readFile(dir_ / "kestrova.log");
  EXPECT_EQ(file.find("after"), std::string::npos);
  EXPECT_NE(out_.str().find("msg=after"), std::string::npos);
}

TEST_F(LogTest, ConcurrentRecordsNeverInterleave) {
  InitForTest(dir_, &out_);
  const int kThreads = 4, kPer = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kPer; ++i) Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  }
  for (auto& t : ts) t.join();
  Finish();
  std::regex rec(R"(^time=\S+ level=INFO src=\S+ msg=tick thread=\d i=\d+ pad=x{300}$)");
  for (const std::string& all : {out_.str(), readFile(dir_ / "kestrova.log")}) {
    std::vector<std::string> ls = lines(all);
    ASSERT_EQ(ls.size(), size_t{kThreads * kPer});
    for (const auto& l : ls) ASSERT_TRUE(std::regex_match(l, rec)) << l;
  }
}

}  // namespace
}  // namespace kestrova::logging
