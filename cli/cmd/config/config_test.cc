#include "cli/cmd/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/process.h"

namespace kestrova::config {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testworld::TempDir> d = testworld::TempDir::Make("kestrova-config-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    xdg_.emplace("XDG_CONFIG_HOME", dir_->path());
    api_.emplace("KESTROVA_API_URL", std::nullopt);
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  std::string file() const { return dir_->path() + "/kestrova/config.json"; }

  std::optional<testworld::TempDir> dir_;
  std::optional<ScopedEnv> xdg_, api_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigTest, PathAndBaseURL) {
  struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/kestrova/config.json"},
      {"/x/conf/", "/home/u", "/x/conf/kestrova/config.json"},
      {"", "/home/u", "/home/u/.config/kestrova/config.json"},
      {std::nullopt, "/home/u/", "/home/u/.config/kestrova/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    Result<std::string> p = Path();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, c.want);
  }
  EXPECT_EQ(BaseURL(), kDefaultBaseURL);
  EXPECT_TRUE(std::string(kDefaultBaseURL).starts_with("https://"));
  {
    ScopedEnv api("KESTROVA_API_URL", "");
    EXPECT_EQ(BaseURL(), kDefaultBaseURL);
  }
  ScopedEnv api("KESTROVA_API_URL", "http://127.0.0.1:9/base/");
  EXPECT_EQ(BaseURL(), "http://127.0.0.1:9/base/");
}

TEST_F(ConfigTest, SaveWritesPrettyPrivateFile) {
  EXPECT_FALSE(std::filesystem::exists(file()));
  Result<Config> empty = Load();  // a missing file reads as empty
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Hosts.empty());

  Config c;
  c.Hosts["https://b.example"] = HostConfig{{{"p2", "t<2>"}, {"p1", "t1"}}, "p2"};
  c.Hosts["https://a.example/"] = HostConfig{};
  ASSERT_FALSE(Save(c));
  EXPECT_EQ(readFile(file()),
            "{\n"
            "  \"hosts\": {\n"
            "    \"https://a.example/\": {\n"
            "      \"projects\": {},\n"
            "      \"default_project\": \"\"\n"
            "    },\n"
            "    \"https://b.example\": {\n"
            "      \"projects\": {\n"
            "        \"p1\": \"t1\",\n"
            "        \"p2\": \"t\\u003c2\\u003e\"\n"
            "      },\n"
            "      \"default_project\": \"p2\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(dir_->path() + "/kestrova"), 0755);
  Result<Config> back = Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Encode(*back), Encode(c));
  EXPECT_EQ(Encode(Config{}), "{\n  \"hosts\": {}\n}");
}

TEST_F(ConfigTest, SaveKeepsModeAndLeavesNothingBehind) {
  writeFile(file(), "{}");
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  ASSERT_FALSE(Save(Config{}));
  EXPECT_EQ(modeOf(file()), 0640);  // neither widened nor narrowed
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_->path() + "/kestrova")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, SaveFollowsASymbolicLink) {
  const std::string real = dir_->path() + "/dotfiles/kestrova.json";
  writeFile(real, "{}");
  std::filesystem::create_directories(dir_->path() + "/kestrova");
  std::filesystem::create_symlink(real, file());
  Config c;
  c.Hosts["u"].DefaultProject = "p";
  ASSERT_FALSE(Save(c));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(readFile(real), Encode(c));
}

// A write that fails halfway (as on a full disk) leaves the old file whole.
TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  Config old;
  old.Hosts["https://a"] = HostConfig{{{"p", "token"}}, "p"};
  ASSERT_FALSE(Save(old));
  const std::string before = readFile(file());

  Config big = old;
  big.Hosts["https://a"].Projects["q"] = std::string(64 << 10, 'x');
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit lim{}, small{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  small = lim;
  small.rlim_cur = 4096;  // writes past 4 KiB fail with EFBIG
  ::setrlimit(RLIMIT_FSIZE, &small);
  Error err = Save(big);
  ::setrlimit(RLIMIT_FSIZE, &lim);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err, "file too large")) << err.message();
  EXPECT_EQ(readFile(file()), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_->path() + "/kestrova")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, Decode) {
  struct {
    std::string text, want, err;
  } cases[] = {
      {"{}", "", ""},
      {"null", "", ""},
      {"{\"hosts\":null,\"other\":[1]}", "", ""},
      {"{\"hosts\":{\"u\":null}}", "u:{}:", ""},
      {"{\"hosts\":{\"u\":{\"projects\":null,\"default_project\":\"p\"}}}", "u:{}:p", ""},
      {"{\"hosts\":{\"u\":{\"projects\":{\"p\":\"t\",\"q\":null}}}}", "u:{p=t,q=}:", ""},
      {"", "", "/f: unexpected end of JSON input"},
      {"{\"hosts\":", "", "/f: unexpected end of JSON input"},
      {"[]", "", "/f: the file is not a JSON object"},
      {"{\"hosts\":[]}", "", "/f: \"hosts\" is not an object"},
      {"{\"hosts\":{\"u\":{\"projects\":{\"p\":1}}}}", "", "/f: the token of project \"p\" is not a string"},
      {"{\"hosts\":{\"u\":{\"default_project\":true}}}", "", "/f: \"default_project\" of \"u\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> got = Decode(c.text, "/f");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::string flat;
    for (const auto& [url, h] : got->Hosts) {
      flat += url + ":{";
      for (const auto& [p, t] : h.Projects) flat += (flat.back() == '{' ? "" : ",") + p + "=" + t;
      flat += "}:" + h.DefaultProject;
    }
    EXPECT_EQ(flat, c.want);
  }
}

TEST_F(ConfigTest, LoadErrorsAreReturned) {
  writeFile(file(), "{not json");
  Result<Config> c = Load();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().message().starts_with(file() + ": invalid JSON")) << c.error().message();
  Result<ProjectToken> t = GetToken("");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), c.error().message());
}

TEST_F(ConfigTest, HostsAndTokens) {
  Config c;
  c.Hosts[std::string(kDefaultBaseURL)] = HostConfig{{{"p1", "t1"}, {"p2", "t2"}}, "p1"};
  c.Hosts["https://other"] = HostConfig{{{"x", "tx"}}, "x"};
  ASSERT_FALSE(Save(c));
  struct {
    std::string project, want_project, want_token, err;
  } cases[] = {
      {"", "p1", "t1", ""},
      {"p2", "p2", "t2", ""},  // explicit beats the default
      {"p3", "", "", "no token for project p3, run: kestrova login"},
      {"x", "", "", "no token for project x, run: kestrova login"},  // another host's project
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.project);
    Result<ProjectToken> t = GetToken(k.project);
    if (!k.err.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), k.err);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->project, k.want_project);
    EXPECT_EQ(t->token, k.want_token);
  }

  // A base URL with a trailing slash is an entry of its own.
  ScopedEnv api("KESTROVA_API_URL", std::string(kDefaultBaseURL) + "/");
  Result<ProjectToken> none = GetToken("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "not logged in, run: kestrova login");
  Result<HostConfig> h = LoadHost();
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->Projects.empty());
  h->Projects["p9"] = "t9";
  h->DefaultProject = "p9";
  ASSERT_FALSE(SaveHost(*h));
  Result<Config> after = Load();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Hosts.size(), 3u);
  EXPECT_EQ(after->Hosts["https://other"].Projects["x"], "tx");
  EXPECT_EQ(after->Hosts[std::string(kDefaultBaseURL)].Projects["p2"], "t2");
  EXPECT_EQ(after->Hosts[std::string(kDefaultBaseURL) + "/"].Projects["p9"], "t9");
}

}  // namespace
}  // namespace kestrova::config
