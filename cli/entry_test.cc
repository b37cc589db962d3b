#include "cli/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/version/version.h"

extern char** environ;

namespace kestrova::cli {
namespace {

// ---- The tree and its texts, in process ----

const flags::Command* find(const flags::Command& parent, std::string_view name) {
  for (const auto& c : parent.subcommands)
    if (c->name == name) return c.get();
  return nullptr;
}

// The node at `path` below the root, e.g. {"browsers", "list"}.
const flags::Command& node(const flags::Command& root, std::vector<std::string_view> path) {
  const flags::Command* n = &root;
  for (auto p : path) {
    n = find(*n, p);
    if (!n) throw std::runtime_error("no node " + std::string(p));
  }
  return *n;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Entry, Banner) {
  ASSERT_EQ(kBanner.size(), 11u);
  bool drawn = false;
  for (std::string_view line : kBanner) {
    SCOPED_TRACE(std::string(line));
    EXPECT_LE(runeCount(line), 15u);
    for (size_t i = 0; i < line.size();) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == ' ') {
        ++i;
        continue;
      }
      // U+2800..U+28FF is E2 A0 80 .. E2 A3 BF in UTF-8.
      ASSERT_EQ(c, 0xE2);
      ASSERT_LT(i + 2, line.size());
      unsigned char c1 = static_cast<unsigned char>(line[i + 1]);
      EXPECT_TRUE(c1 >= 0xA0 && c1 <= 0xA3);
      drawn = true;
      i += 3;
    }
  }
  EXPECT_TRUE(drawn);
}

TEST(Entry, RewriteIsExactAndEverywhere) {
  EXPECT_EQ(RewriteArgs({"browser", "list"}), (std::vector<std::string>{"browsers", "list"}));
  EXPECT_EQ(RewriteArgs({"run", "-o", "recording"}), (std::vector<std::string>{"run", "-o", "recordings"}));
  EXPECT_EQ(RewriteArgs({"computer", "x", "computer"}), (std::vector<std::string>{"computers", "x", "computers"}));
  EXPECT_EQ(RewriteArgs({"Browser", "browsers", "recording.kestrova", "-browser"}),
            (std::vector<std::string>{"Browser", "browsers", "recording.kestrova", "-browser"}));
}

TEST(Entry, UsageTexts) {
  auto root = NewRootCommand("/opt/bin/kestrova");
  EXPECT_EQ(root->name, "kestrova");
  struct {
    std::vector<std::string_view> path;
    std::string want;
  } cases[] = {
      {{"mcp"},
       "DESCRIPTION\n  MCP server management\n\nUSAGE\n  kestrova mcp <subcommand>\n\n"
       "SUBCOMMANDS\n  install  install MCP server for a client\n  help     show help\n"},
      {{"mcp", "install"},
       "DESCRIPTION\n  install MCP server for a client\n\nUSAGE\n  kestrova mcp install --target <target>\n\n"
       "FLAGS\n  -target string  target client (claude-code)\n"},
      {{"login"},
       "DESCRIPTION\n  authenticate with kestrova API\n\nUSAGE\n  kestrova login\n\n"
       "SUBCOMMANDS\n  help  show help\n"},
      {{"login", "help"}, "DESCRIPTION\n  show help\n\nUSAGE\n  kestrova login help\n"},
      {{"edit"},
       "DESCRIPTION\n  edit a file inside a .kestrova archive\n\nUSAGE\n  kestrova edit <archive.kestrova> [path]\n"},
      {{"cut"},
       "DESCRIPTION\n  slice a recording into a new workspace\n\nUSAGE\n  kestrova cut [flags]\n\n"
       "FLAGS\n"
       "  -e string  ending page transition (exclusive)\n"
       "  -i string  path to input archive file\n"
       "  -o string  path to output archive file\n"
       "  -s string  starting page transition (inclusive)\n"
       "\nEXAMPLE\n  kestrova cut -i ./full.kestrova -o ./slice.kestrova -s ev_123 -e ev_456\n"},
      {{"recordings"},
       "DESCRIPTION\n  manage recordings\n\nUSAGE\n  kestrova recordings <subcommand>\n\n"
       "SUBCOMMANDS\n"
       "  upload  upload a recording\n"
       "  list    list recordings\n"
       "  delete  delete a recording\n"
       "  help    show help\n"},
      {{"recordings", "delete"},
       "DESCRIPTION\n  delete a recording\n\nUSAGE\n  kestrova recordings delete <recording_id>\n\n"
       "FLAGS\n  -project string  project ID\n"},
      {{"browsers"},
       "DESCRIPTION\n  manage browser sessions\n\nUSAGE\n  kestrova browsers <subcommand>\n\n"
       "SUBCOMMANDS\n"
       "  create  create a browser session\n"
       "  list    list browser sessions\n"
       "  get     get browser session details\n"
       "  delete  delete a browser session\n"
       "  update  update a browser session\n"
       "  logs    get browser session logs\n"
       "  help    show help\n"},
      {{"browsers", "create"},
       "DESCRIPTION\n  create a browser session\n\nUSAGE\n  kestrova browsers create <recording_id> [flags]\n\n"
       "FLAGS\n"
       "  -headless=false  headless mode\n"
       "  -project string  project ID\n"
       "  -stealth=false   stealth mode\n"
       "  -timeout 60      timeout in seconds\n"},
      {{"browsers", "list"},
       "DESCRIPTION\n  list browser sessions\n\nUSAGE\n  kestrova browsers list [flags]\n\n"
       "FLAGS\n"
       "  -limit 20        max results\n"
       "  -project string  project ID\n"
       "  -status active   status filter (active, deleted, all)\n"},
      {{"browsers", "update"},
       "DESCRIPTION\n  update a browser session\n\nUSAGE\n  kestrova browsers update <session_id> [flags]\n\n"
       "FLAGS\n"
       "  -project string   project ID\n"
       "  -proxy-id string  proxy ID\n"},
      {{"computers"},
       "DESCRIPTION\n  browser computer controls\n\nUSAGE\n  kestrova computers <subcommand>\n\n"
       "SUBCOMMANDS\n"
       "  click-mouse   click mouse at coordinates\n"
       "  move-mouse    move mouse to coordinates\n"
       "  screenshot    capture screenshot\n"
       "  type          type text\n"
       "  press-key     press keyboard keys\n"
       "  scroll        scroll mouse wheel\n"
       "  drag-mouse    drag mouse along path\n"
       "  get-location  get current page URL\n"
       "  set-location  navigate to URL\n"
       "  help          show help\n"},
      {{"computers", "click-mouse"},
       "DESCRIPTION\n  click mouse at coordinates\n\nUSAGE\n  kestrova computers click-mouse <session_id> [flags]\n\n"
       "FLAGS\n"
       "  -button left       mouse button (left, right, middle)\n"
       "  -click-type click  click type (down, up, click)\n"
       "  -num-clicks 1      number of clicks\n"
       "  -project string    project ID\n"
       "  -x 0               x coordinate\n"
       "  -y 0               y coordinate\n"},
      {{"computers", "screenshot"},
       "DESCRIPTION\n  capture screenshot\n\nUSAGE\n"
       "  kestrova computers screenshot <session_id> --to <path> [flags]\n\n"
       "FLAGS\n"
       "  -height 0        region height\n"
       "  -project string  project ID\n"
       "  -to string       output file path (required)\n"
       "  -width 0         region width\n"
       "  -x 0             region x coordinate\n"
       "  -y 0             region y coordinate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 60));
    const flags::Command& n = node(*root, c.path);
    EXPECT_EQ(n.UsageText(), c.want);
  }
}

TEST(Entry, RootUsageText) {
  auto root = NewRootCommand("kestrova");
  version::BuildTime = "2026-02-12T02:05:11Z";
  version::CommitHash = "0123456789abc";
  version::CommitTime = "2026-02-11T22:00:00Z";
  std::string text = RootUsage(*root);
  std::string banner = "\n";
  for (auto l : kBanner) banner += std::string(l) + "\n";
  banner += "\n";
  EXPECT_EQ(text, banner +
                      "USAGE\n"
                      "  kestrova <subcommand>\n"
                      "\n"
                      "SUBCOMMANDS\n"
                      "  run         run a browser session\n"
                      "  cut         slice a recording into a new workspace\n"
                      "  edit        edit a file inside a .kestrova archive\n"
                      "  login       authenticate with kestrova API\n"
                      "  mcp         MCP server management\n"
                      "  browsers    manage browser sessions\n"
                      "  recordings  manage recordings\n"
                      "  computers   browser computer controls\n"
                      "\n"
                      "EXAMPLE\n"
                      "  kestrova run -o ./user_signup_flow.kestrova\n"
                      "  kestrova run -i ./amazon_checkout.kestrova\n"
                      "  kestrova run -o ./foo.kestrova -- --remote-debugging-port=9222 https://example.com\n"
                      "  KESTROVA_SCRIPT=/path/to/entrypoint.js kestrova run -i ./foo.kestrova\n"
                      "\n"
                      "VERSION\n"
                      "  BuildVersion\t3.098\n"
                      "  BuildTime\t2026-02-12T02:05:11Z\n"
                      "  CommitHash\t0123456789abc\n"
                      "  CommitTime\t2026-02-11T22:00:00Z");
  version::BuildTime = version::CommitHash = version::CommitTime = "";
}

// ---- The built program, as a user meets it ----

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the kestrova binary with `args`, standard input empty, and collects
// both output streams. Gives up (and kills it) after 20 seconds.
Outcome runKestrova(const std::vector<std::string>& args) {
  Outcome o;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s = {"kestrova"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, KESTROVA_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return o;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(fds, 2, left) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  waitpid(pid, &ws, 0);
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return o;
}

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read the binary's version block so the expected root usage carries
    // the same stamp.
    Outcome o = runKestrova({});
    std::smatch m;
    std::regex re("VERSION\n  BuildVersion\t(.*)\n  BuildTime\t(.*)\n  CommitHash\t(.*)\n  CommitTime\t(.*)\n$");
    ASSERT_TRUE(std::regex_search(o.out, m, re)) << o.out;
    stamp_ = {m[1], m[2], m[3], m[4]};
  }
  void SetUp() override {
    root_ = NewRootCommand("kestrova");
    version::BuildVersion = stamp_[0];
    version::BuildTime = stamp_[1];
    version::CommitHash = stamp_[2];
    version::CommitTime = stamp_[3];
  }
  std::string usage(std::vector<std::string_view> path) { return node(*root_, path).UsageText() + "\n"; }
  std::string rootUsage() { return RootUsage(*root_) + "\n"; }

  static inline std::vector<std::string> stamp_;
  std::unique_ptr<flags::Command> root_;
};

TEST_F(Program, VersionStamp) {
  EXPECT_EQ(stamp_[0], "3.098");
  std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ|unknown)");
  EXPECT_TRUE(std::regex_match(stamp_[1], time)) << stamp_[1];
  EXPECT_TRUE(std::regex_match(stamp_[2], std::regex("[0-9a-f]{13}|unknown"))) << stamp_[2];
  EXPECT_TRUE(std::regex_match(stamp_[3], time)) << stamp_[3];
}

TEST_F(Program, OutputsAndStatuses) {
  const std::string root = rootUsage();
  const std::string run = usage({"run"});
  const std::string cut = usage({"cut"});
  const std::string mcp = usage({"mcp"});
  const std::string browsers = usage({"browsers"});
  const std::string list = usage({"recordings", "list"});
  const std::string drag = usage({"computers", "drag-mouse"});
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      // Root usage on standard output.
      {{}, 0, root, ""},
      {{"nonsense", "words"}, 0, root, ""},
      {{"Browser"}, 0, root, ""},  // the rewrite is exact, and names no command
      {{"-h"}, 0, root, ""},
      {{"--help"}, 0, root, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + root, ""},
      // run: continue policy, standard error.
      {{"run", "-x"}, 2, "", "flag provided but not defined: -x\n" + run},
      {{"run", "-h"}, 0, "", run},
      {{"RUN", "-help"}, 0, "", run},
      {{"run", "-i"}, 1, "", "flag needs an argument: -i\n" + run + "kestrova: error: flag needs an argument: -i\n"},
      {{"run", "-o=a", "-o"}, 1, "", "flag needs an argument: -o\n" + run + "kestrova: error: flag needs an argument: -o\n"},
      // Exit-policy nodes end the process during parsing.
      {{"cut", "-x"}, 2, "", "flag provided but not defined: -x\n" + cut},
      {{"cut", "-i"}, 2, "", "flag needs an argument: -i\n" + cut},
      {{"cut", "--help"}, 0, "", cut},
      {{"edit", "-h"}, 0, "", usage({"edit"})},
      {{"edit", "-x"}, 2, "", "flag provided but not defined: -x\n" + usage({"edit"})},
      {{"mcp", "-x"}, 2, "", "flag provided but not defined: -x\n" + mcp},
      {{"browsers", "-h"}, 0, "", browsers},
      // Parents print their usage on standard output.
      {{"mcp"}, 0, mcp, ""},
      {{"mcp", "help"}, 0, mcp, ""},
      {{"mcp", "HELP"}, 0, mcp, ""},
      {{"mcp", "uninstall"}, 0, mcp, ""},
      {{"browser"}, 0, browsers, ""},
      {{"Browsers", "help"}, 0, browsers, ""},
      {{"recording"}, 0, usage({"recordings"}), ""},
      {{"computer", "help"}, 0, usage({"computers"}), ""},
      {{"login", "help"}, 0, usage({"login"}), ""},
      // Leaves of parents: continue policy.
      {{"recording", "list", "-x"}, 2, "", "flag provided but not defined: -x\n" + list},
      {{"recordings", "list", "-project"},
       1,
       "",
       "flag needs an argument: -project\n" + list + "kestrova: error: flag needs an argument: -project\n"},
      {{"recordings", "list", "-h"}, 0, "", list},
      {{"login", "-x"}, 2, "", "flag provided but not defined: -x\n" + usage({"login"})},
      {{"browsers", "list", "-limit", "ten"},
       1,
       "",
       "invalid value \"ten\" for flag -limit: parse error\n" + usage({"browsers", "list"}) +
           "kestrova: error: invalid value \"ten\" for flag -limit: parse error\n"},
      {{"computer", "drag-mouse", "-point", "1,2,3"},
       1,
       "",
       "invalid value \"1,2,3\" for flag -point: point must be x,y\n" + drag +
           "kestrova: error: invalid value \"1,2,3\" for flag -point: point must be x,y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = runKestrova(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(Program, CommandFailureIsReported) {
  // Both modes at once fail before any session starts.
  Outcome o = runKestrova({"run", "-i", "a.kestrova", "-o", "b.kestrova"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kestrova: error: both -i and -o specified\n");
  // Logging went to standard output: the starting record.
  EXPECT_NE(o.out.find(" msg=starting build.version=3.098 "), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kestrova::cli
