// mcp install, driven through the built program with a stub `claude` on PATH.
#include <sys/stat.h>

#include "cli/cmd/config/clitest.h"

namespace kestrova::config {
namespace {

class McpInstallTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    std::filesystem::create_directories(home_->Join("bin"));
    std::filesystem::create_directories(home_->Join("empty"));
    // Records its arguments (one a line) and its standard input, speaks on
    // both output streams, and exits with $CLAUDE_EXIT.
    const std::string stub = home_->Join("bin/claude");
    std::ofstream(stub) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$HOME/claude-args\"\n"
                           "cat > \"$HOME/claude-stdin\"\n"
                           "echo 'claude: added'\n"
                           "echo 'claude: a warning' >&2\n"
                           "exit \"${CLAUDE_EXIT:-0}\"\n";
    ::chmod(stub.c_str(), 0755);
  }
  std::string read(const std::string& name) {
    std::ifstream f(home_->Join(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string path() { return home_->Join("bin") + ":/usr/bin:/bin"; }
};

TEST_F(McpInstallTest, RunsClaudeWithTheEndpointAndToken) {
  store("p1", "tok1");
  store("p2", "tok2");  // not the default
  for (std::string base : {service_->URL(), service_->URL() + "/"}) {
    SCOPED_TRACE(base);
    if (base != service_->URL()) {
      Config c;
      c.Hosts[base] = HostConfig{{{"p3", "tok3"}}, "p3"};
      std::ofstream(configPath(), std::ios::trunc) << Encode(c);
    }
    Ran r = run({"mcp", "install", "--target", "claude-code"}, "not for claude\n",
                {{"PATH", path()}, {"KESTROVA_API_URL", base}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "claude: added\ninstalled kestrova MCP server for claude-code\n");
    EXPECT_EQ(r.err, "claude: a warning\n");
    std::string token = base == service_->URL() ? "tok1" : "tok3";
    EXPECT_EQ(read("claude-args"),
              "mcp\nadd\nkestrova\n" + base + "/mcp\n-t\nhttp\n-H\nAuthorization: Bearer " + token + "\n");
    EXPECT_EQ(read("claude-stdin"), "");
  }
  EXPECT_TRUE(service_->Requests().empty());  // the endpoint is registered, never called
}

TEST_F(McpInstallTest, Failures) {
  struct {
    std::vector<std::string> args;
    bool logged_in;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
    bool ran;
  } cases[] = {
      {{"mcp", "install"}, true, {}, "--target required", false},
      {{"mcp", "install", "-target", "claude"}, true, {}, "unknown target: claude", false},
      {{"mcp", "install", "-target", "Claude-Code"}, true, {}, "unknown target: Claude-Code", false},
      {{"mcp", "install", "-target", "claude-code"}, false, {}, "not logged in, run: kestrova login", false},
      {{"mcp", "install", "-target", "claude-code"}, true, {{"CLAUDE_EXIT", "3"}}, "claude mcp add: exit status 3",
       true},
      {{"mcp", "install", "-target", "claude-code"},
       true,
       {{"PATH", "EMPTY"}},
       "claude mcp add: exec: \"claude\": executable file not found in $PATH",
       false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + c.err);
    std::filesystem::remove(configPath());
    std::filesystem::remove(home_->Join("claude-args"));
    if (c.logged_in) store("p1", "tok1");
    if (!c.env.count("PATH")) c.env["PATH"] = path();
    else c.env["PATH"] = home_->Join("empty");
    Ran r = run(c.args, "", c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("kestrova: error: " + c.err + "\n")) << r.err;
    EXPECT_EQ(r.err.find("tok1"), std::string::npos) << r.err;
    EXPECT_EQ(std::filesystem::exists(home_->Join("claude-args")), c.ran);
  }
}

}  // namespace
}  // namespace kestrova::config
