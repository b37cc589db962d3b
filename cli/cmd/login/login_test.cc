// login, driven through the built program: from a pipe and on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include "cli/cmd/config/clitest.h"

namespace kestrova::config {
namespace {

using testworld::FaultReply;
using testworld::JSONReply;
using testworld::Reply;

class LoginTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    service_->On("GET", "/api/whoami", JSONReply("{\"project_id\":\"p1\",\"name\":\"Acme\",\"plan\":\"x\"}"));
  }
};

TEST_F(LoginTest, StoresTheTokenAsTheDefaultProject) {
  struct {
    std::string input;
  } cases[] = {{"tok1\n"}, {"  tok1 \t\r\n"}, {"tok1"}, {"tok1\nmore lines\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::filesystem::remove(configPath());
    service_->ClearRequests();
    Ran r = run({"login"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Token: logged in to Acme (p1)\n");
    EXPECT_EQ(r.err, "");
    testworld::SeenRequest req = onlyRequest();
    EXPECT_EQ(req.target, "/api/whoami");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1");
    Result<Config> cfg = Decode(configText(), configPath());
    ASSERT_TRUE(cfg.ok());
    ASSERT_EQ(cfg->Hosts.size(), 1u);
    const HostConfig& h = cfg->Hosts[service_->URL()];
    EXPECT_EQ(h.DefaultProject, "p1");
    EXPECT_EQ(h.Projects, (std::map<std::string, std::string>{{"p1", "tok1"}}));
    struct stat st;
    ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(LoginTest, ASecondProjectBecomesTheDefault) {
  ASSERT_EQ(run({"login"}, "tok1\n").status, 0);
  service_->On("GET", "/api/whoami", JSONReply("{\"project_id\":\"p2\",\"name\":\"Beta\"}"));
  Ran r = run({"login"}, "tok2\n");
  EXPECT_EQ(r.out, "Token: logged in to Beta (p2)\n");
  // Another base URL: the same service with a trailing slash is an entry of
  // its own, and the path is appended to it as is.
  service_->On("GET", "//api/whoami", JSONReply("{\"project_id\":\"p2\",\"name\":\"Beta\"}"));
  Ran slash = run({"login"}, "tok3\n", {{"KESTROVA_API_URL", service_->URL() + "/"}});
  EXPECT_EQ(slash.status, 0) << slash.err;
  EXPECT_EQ(service_->Requests().back().target, "//api/whoami");
  Result<Config> cfg = Decode(configText(), configPath());
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->Hosts.size(), 2u);
  EXPECT_EQ(cfg->Hosts[service_->URL()].DefaultProject, "p2");
  EXPECT_EQ(cfg->Hosts[service_->URL()].Projects,
            (std::map<std::string, std::string>{{"p1", "tok1"}, {"p2", "tok2"}}));
  EXPECT_EQ(cfg->Hosts[service_->URL() + "/"].Projects, (std::map<std::string, std::string>{{"p2", "tok3"}}));
}

// Every failure: status 1, its message, the token nowhere in the output,
// and the configuration file as it was.
TEST_F(LoginTest, FailuresLeaveTheConfigurationAlone) {
  store("p0", "old-token");
  const std::string before = configText();
  const std::string where = "api request: GET \"" + service_->URL() + "/api/whoami\": ";
  struct {
    const char* name;
    std::string input;
    std::optional<Reply> reply;  // nullopt: no request is made
    std::string err;             // the start of the message
  } cases[] = {
      {"no input", "", std::nullopt, "token required"},
      {"spaces", "   \n", std::nullopt, "token required"},
      {"too long", std::string(70000, 'a'), std::nullopt, "token too long"},
      {"rejected", "sekrit\n", JSONReply("{\"error\":\"sekrit is bad\"}", 401), "invalid token"},
      {"redirected", "sekrit\n", Reply{302, {{"Location", "/login"}}, ""}, "invalid token"},
      {"HTML 500", "sekrit\n", Reply{500, {{"Content-Type", "text/html"}}, "<html></html>"}, "invalid token"},
      {"invalid JSON", "sekrit\n", JSONReply("{"), "decode response: unexpected end of JSON input"},
      {"HTML on 200", "sekrit\n", Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>hi</p>"},
       "decode response: unexpected content type"},
      {"empty 200", "sekrit\n", JSONReply(""), "decode response: empty reply body"},
      {"no project", "sekrit\n", JSONReply("{\"name\":\"Acme\"}"), "decode response: no project_id in reply"},
      {"project not a string", "sekrit\n", JSONReply("{\"project_id\":7}"),
       "decode response: project_id is not a string"},
      {"reset", "sekrit\n", FaultReply(Reply::Fault::kReset), where},
      {"cut off", "sekrit\n", FaultReply(Reply::Fault::kCutOff, "{\"project_id\":\"p1\",\"name\":\"Acme\"}"),
       where + "read body: unexpected EOF"},
      {"header injection", "sek\rX-Evil: 1\n", std::nullopt, where + "net/http: invalid header field value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->ClearRequests();
    if (c.reply) service_->On("GET", "/api/whoami", *c.reply);
    Ran r = run({"login"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Token: ");
    EXPECT_TRUE(r.err.starts_with("kestrova: error: " + c.err)) << r.err;
    EXPECT_EQ(r.err.find("sekrit"), std::string::npos) << r.err;
    EXPECT_EQ(service_->Requests().size(), c.reply ? 1u : 0u);
    EXPECT_EQ(configText(), before);
  }
}

TEST_F(LoginTest, ABadConfigurationFileIsReported) {
  std::filesystem::create_directories(home_->path() + "/config/kestrova");
  std::ofstream(configPath()) << "{\"hosts\": [";
  Ran r = run({"login"}, "tok1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrova: error: load config: " + configPath() + ": unexpected end of JSON input\n");
  EXPECT_EQ(configText(), "{\"hosts\": [");
}

// Reads from `fd` until `want` has arrived or the child has written all
// it will (its end of the terminal is closed); a safety limit only.
std::string readUntil(int fd, std::string_view want, std::string have = "") {
  while (have.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    have.append(buf, static_cast<size_t>(n));
  }
  return have;
}

// On a terminal the token is not echoed, a newline follows the prompt
// line, and the terminal's settings are put back.
TEST_F(LoginTest, OnATerminalTheTokenIsNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  io::Fd m(master), s(slave);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  io::Fd err_r(err[0]), err_w(err[1]);
  testworld::SpawnOptions opts;
  opts.argv = {KESTROVA_BIN, "login"};
  opts.env = environment();
  opts.stdin_fd = s.get();
  opts.stdout_fd = s.get();
  opts.stderr_fd = err_w.get();
  Result<testworld::Child> child = testworld::Child::Spawn(opts);
  ASSERT_TRUE(child.ok());
  (void)err_w.Close();

  std::string screen = readUntil(m.get(), "Token: ");
  ASSERT_EQ(screen, "Token: ");
  const std::string typed = "terminal-token\n";
  ASSERT_EQ(::write(m.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  screen = readUntil(m.get(), "(p1)\r\n", screen);
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(testworld::ExitCode(*status), 0);
  EXPECT_EQ(screen, "Token: \r\nlogged in to Acme (p1)\r\n");
  termios t;
  ASSERT_EQ(::tcgetattr(s.get(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_EQ(service_->Requests().back().Header("Authorization"), "Bearer terminal-token");
}

}  // namespace
}  // namespace kestrova::config
