#include "cli/cmd/config/clitest.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrova::config {

void CommandTest::SetUpTestSuite() {
  Result<std::unique_ptr<tls::testpeer::TestCA>> ca = tls::testpeer::MakeTestCA();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  ca_ = ca->release();
}

void CommandTest::TearDownTestSuite() {
  delete ca_;
  ca_ = nullptr;
}

void CommandTest::SetUp() {
  ASSERT_TRUE(ca_);
  Result<std::unique_ptr<testworld::FakeService>> s = testworld::FakeService::Start(ca_->cert_file, ca_->key_file);
  ASSERT_TRUE(s.ok()) << s.error().message();
  service_ = std::move(*s);
  Result<testworld::TempDir> home = testworld::TempDir::Make("kestrova-home-");
  ASSERT_TRUE(home.ok());
  home_.emplace(std::move(*home));
}

std::map<std::string, std::optional<std::string>> CommandTest::environment() const {
  return {
      {"HOME", home_->path()},
      {"XDG_CONFIG_HOME", home_->path() + "/config"},
      {"KESTROVA_API_URL", service_->URL()},
      {"SSL_CERT_FILE", ca_->ca_file},
      {"SSL_CERT_DIR", std::nullopt},
  };
}

Ran CommandTest::run(const std::vector<std::string>& args, const std::string& input,
                     const std::map<std::string, std::optional<std::string>>& env) {
  Ran r;
  // Standard input from a file, so that input of any size is there at once.
  const std::string in_path = home_->Join("stdin");
  std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;
  io::Fd in(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  io::Fd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  testworld::SpawnOptions opts;
  opts.argv = {KESTROVA_BIN};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = environment();
  for (const auto& [k, v] : env) opts.env[k] = v;
  opts.stdin_fd = in.get();
  opts.stdout_fd = out_w.get();
  opts.stderr_fd = err_w.get();
  Result<testworld::Child> child = testworld::Child::Spawn(opts);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return r;
  }
  (void)out_w.Close();
  (void)err_w.Close();
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  Result<int> status = child->Wait();
  if (status.ok()) r.status = testworld::ExitCode(*status);
  return r;
}

void CommandTest::store(const std::string& project, const std::string& token) {
  Config c;
  if (std::string text = configText(); !text.empty()) {
    Result<Config> old = Decode(text, configPath());
    ASSERT_TRUE(old.ok());
    c = *old;
  }
  HostConfig& h = c.Hosts[service_->URL()];
  h.Projects[project] = token;
  if (h.DefaultProject.empty()) h.DefaultProject = project;
  std::filesystem::create_directories(home_->path() + "/config/kestrova");
  std::ofstream(configPath(), std::ios::trunc) << Encode(c);
}

std::string CommandTest::configText() const {
  std::ifstream f(configPath());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

testworld::SeenRequest CommandTest::onlyRequest() const {
  std::vector<testworld::SeenRequest> seen = service_->Requests();
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? testworld::SeenRequest{} : seen.back();
}

}  // namespace kestrova::config
