#include "cli/browser/browser.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class fakeBridge final : public bridge::Bridge {
 public:
  Error Close() override {
    ++closes;
    done_.Fire();
    return Error::New("already closed");  // Stop ignores it
  }
  sync::Signal Done() override { return done_; }
  std::string Socket() override { return "/tmp/control.sock"; }
  std::atomic<int> closes{0};

 private:
  sync::Signal done_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-browser-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    fs::create_directory(root_ + "/tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (root_ + "/tmp/").c_str(), 1);  // trailing slash as on macOS
    old_path_ = ContentShellPath;
  }
  void TearDown() override {
    ContentShellPath = old_path_;
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // A shell-script stand-in for Content Shell; `body` runs after the shebang.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Waits (bounded) for a script to report that its traps are in place.
  static bool waitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> tmpEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/tmp")) out.push_back(e.path().string());
    return out;
  }

  std::string root_;
  std::optional<std::string> old_tmpdir_;
  std::string old_path_;
  fakeBridge bridge_;
  sync::Signal ctx_;
};

TEST_F(BrowserTest, MissingExecutable) {
  ContentShellPath = root_ + "/nowhere/Content Shell";
  auto inst = New(ctx_, bridge_, {});
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().message(),
            "content shell: \"" + ContentShellPath + "\": stat " + ContentShellPath +
                ": no such file or directory (check KESTROVA_CONTENT_SHELL_PATH env var?)");
  EXPECT_TRUE(tmpEntries().empty());  // no profile directory was made
}

TEST_F(BrowserTest, FindContentShellCandidates) {
  const std::string shell_rel = "Content Shell.app/Contents/MacOS/Content Shell";
  auto touch = [](const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "";
  };
  // An application bundle: the tool in Contents/MacOS, Content Shell in
  // Contents/Resources/content_shell.
  const std::string app = root_ + "/Kestrova.app/Contents";
  touch(app + "/MacOS/kestrova");
  touch(app + "/Resources/content_shell/" + shell_rel);
  // A symlink to the tool elsewhere resolves into the bundle.
  fs::create_directories(root_ + "/bin");
  fs::create_symlink(app + "/MacOS/kestrova", root_ + "/bin/kestrova");
  // A plain directory with Content Shell right beside the tool and in its
  // content_shell folder: the first candidate wins.
  touch(root_ + "/plain/kestrova");
  touch(root_ + "/plain/" + shell_rel);
  touch(root_ + "/plain/content_shell/" + shell_rel);
  touch(root_ + "/third/kestrova");
  touch(root_ + "/third/content_shell/" + shell_rel);
  touch(root_ + "/bare/kestrova");

  auto ok = [](std::string v) { return [v] { return Result<std::string>(v); }; };
  auto fail = [](std::string v) { return [v] { return Result<std::string>(Error::New(v)); }; };
  const std::string cwd = root_ + "/work";
  struct {
    std::string name, env;
    std::function<Result<std::string>()> exe, wd;
    std::string want, err;
  } cases[] = {
      {"env wins unchecked", "/x/y", fail("no exe"), fail("no cwd"), "/x/y", ""},
      {"bundle resources", "", ok(app + "/MacOS/kestrova"), ok(cwd),
       app + "/Resources/content_shell/" + shell_rel, ""},
      {"symlinked tool", "", ok(root_ + "/bin/kestrova"), ok(cwd),
       app + "/Resources/content_shell/" + shell_rel, ""},
      {"relative tool path", "", ok("../plain/kestrova"), ok(root_ + "/bin"),
       root_ + "/plain/" + shell_rel, ""},
      {"content_shell folder", "", ok(root_ + "/third/kestrova"), ok(cwd),
       root_ + "/third/content_shell/" + shell_rel, ""},
      {"fallback under cwd", "", ok(root_ + "/bare/kestrova"), ok(cwd + "/"),
       cwd + "/content_shell/" + shell_rel, ""},
      {"no exe", "", fail("boom"), ok(cwd), "", "get executable path: boom"},
      {"dangling exe", "", ok(root_ + "/gone"), ok(cwd), "",
       "eval symlinks: lstat " + root_ + "/gone: no such file or directory"},
      {"no cwd", "", ok(root_ + "/bare/kestrova"), fail("gone"), "",
       "get current working directory: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FindContentShellForTest(c.env, c.exe, c.wd);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(BrowserTest, CommandLineKeepsUserArgsLast) {
  const std::string out = root_ + "/args.txt";
  ContentShellPath = script("shell", "for a in \"$@\"; do echo \"$a\"; done > '" + out + "'");
  auto inst = New(ctx_, bridge_, {"--lang=fr", "a b", "https://example.com/"});
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  Instance& b = **inst;
  EXPECT_TRUE(b.DataDir().starts_with(root_ + "/tmp/kestrova-")) << b.DataDir();
  EXPECT_TRUE(fs::is_directory(b.DataDir()));
  ASSERT_FALSE(b.Start());
  auto st = b.Wait();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->String(), "exit status 0");

  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<std::string> want = {"--no-sandbox", "--disable-features=HappyEyeballsV3",
                                   "--user-data-dir=" + b.DataDir(), "--lang=fr", "a b",
                                   "https://example.com/"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(b.Args(), want);
  // Without Stop the profile directory stays while the instance lives, and
  // goes with it: the browser has exited.
  EXPECT_TRUE(fs::is_directory(b.DataDir()));
  const std::string profile = b.DataDir();
  inst->reset();
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(BrowserTest, StartFailureIsReturned) {
  ContentShellPath = root_ + "/not-executable";
  std::ofstream(ContentShellPath) << "";
  ::chmod(ContentShellPath.c_str(), 0644);
  auto inst = New(ctx_, bridge_, {});
  ASSERT_TRUE(inst.ok());
  Error err = (*inst)->Start();
  EXPECT_EQ(err.message(), "fork/exec " + ContentShellPath + ": permission denied");
}

// Stop with no time-out waits for the browser's own exit however long it
// takes, while another thread is blocked in Wait on the same instance.
TEST_F(BrowserTest, StopWithoutTimeoutWaitsForExit) {
  const std::string ready = root_ + "/ready";
  ContentShellPath = script("shell", "trap 'sleep 0.2; kill $!; exit 3' INT\n"
                                     "sleep 30 >/dev/null 2>&1 &\n"
                                     "touch '" + ready + "'\nwait");
  auto inst = New(ctx_, bridge_, {});
  ASSERT_TRUE(inst.ok());
  Instance& b = **inst;
  ASSERT_FALSE(b.Start());
  auto waiter = std::async(std::launch::async, [&] { return b.Wait(); });
  ASSERT_TRUE(waitForFile(ready));
  auto stopped = std::async(std::launch::async, [&] { return b.Stop(sync::Duration::zero()); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  auto st = waiter.get();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->String(), "exit status 3");
  EXPECT_EQ(bridge_.closes.load(), 1);
  EXPECT_FALSE(fs::exists(b.DataDir()));
}

// With a time-out, a browser that ignores SIGINT is killed.
TEST_F(BrowserTest, StopWithTimeoutKills) {
  const std::string ready = root_ + "/ready";
  ContentShellPath = script("shell", "trap '' INT\ntouch '" + ready + "'\nexec sleep 30");
  auto inst = New(ctx_, bridge_, {});
  ASSERT_TRUE(inst.ok());
  Instance& b = **inst;
  ASSERT_FALSE(b.Start());
  auto waiter = std::async(std::launch::async, [&] { return b.Wait(); });
  ASSERT_TRUE(waitForFile(ready));
  EXPECT_FALSE(b.Stop(100ms));
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  auto st = waiter.get();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_FALSE(st->Success());
  EXPECT_EQ(bridge_.closes.load(), 1);
  EXPECT_FALSE(fs::exists(b.DataDir()));
}

// A browser that already exited and was waited for stops without error.
TEST_F(BrowserTest, StopAfterExit) {
  ContentShellPath = script("shell", "exit 0");
  auto inst = New(ctx_, bridge_, {});
  ASSERT_TRUE(inst.ok());
  ASSERT_FALSE((*inst)->Start());
  ASSERT_TRUE((*inst)->Wait().ok());
  EXPECT_FALSE((*inst)->Stop(1s));
  EXPECT_EQ(bridge_.closes.load(), 1);

  // Stopping an instance that never started reports it and still cleans up.
  auto idle = New(ctx_, bridge_, {});
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ((*idle)->Stop(1s).message(), "signal: process not started");
  EXPECT_FALSE(fs::exists((*idle)->DataDir()));
}

TEST_F(BrowserTest, CancelledContextKills) {
  const std::string ready = root_ + "/ready";
  ContentShellPath = script("shell", "touch '" + ready + "'\nexec sleep 30");
  auto inst = New(ctx_, bridge_, {});
  ASSERT_TRUE(inst.ok());
  ASSERT_FALSE((*inst)->Start());
  ASSERT_TRUE(waitForFile(ready));
  ctx_.Fire();
  auto st = (*inst)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: killed");
}

TEST(ExitStateTest, String) {
  struct {
    ExitState s;
    std::string want;
  } cases[] = {
      {{true, 0, 0, false}, "exit status 0"},
      {{true, 1, 0, false}, "exit status 1"},
      {{false, 0, SIGINT, false}, "signal: interrupt"},
      {{false, 0, SIGTERM, false}, "signal: terminated"},
      {{false, 0, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.s.String(), c.want);
  }
}

}  // namespace
}  // namespace kestrova::browser
