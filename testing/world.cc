#include "testing/world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

namespace kestrova::testworld {

std::string ScriptDir() {
  if (const char* d = getenv("KESTROVA_TESTING_DIR"); d && *d) return d;
  return KESTROVA_TESTING_SOURCE_DIR;
}

std::string Python() {
  if (const char* p = getenv("KESTROVA_PYTHON"); p && *p) return p;
  // The distribution's interpreter: its ssl module is the one we know works.
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

Result<int> FreePort() {
  io::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return SysError("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return SysError("bind", errno);
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    return SysError("getsockname", errno);
  }
  return static_cast<int>(ntohs(a.sin_port));
}

namespace {

// Reads one line from fd, waiting at most until `deadline`.
Result<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("timed out");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("poll", errno);
    if (n == 0) continue;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SysError("read", errno);
    if (got == 0) return ErrUnexpectedEOF();
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

World::~World() { Stop(); }

Error World::Start() {
  if (child_) return Error::New("world: already started");
  int in[2], out[2];
  // Close-on-exec, so that no other child (a browser started by the test)
  // inherits the write end and keeps the world alive after we are gone.
  if (::pipe2(in, O_CLOEXEC) < 0) return SysError("pipe", errno);
  io::Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) < 0) return SysError("pipe", errno);
  io::Fd out_r(out[0]), out_w(out[1]);

  SpawnOptions opts;
  opts.argv = {Python(), ScriptDir() + "/world.py", "--watch-stdin"};
  opts.stdin_fd = in_r.get();
  opts.stdout_fd = out_w.get();
  Result<Child> child = Child::Spawn(opts);
  if (!child.ok()) return Wrap(child.error(), "world");
  child_.emplace(std::move(*child));
  stdin_ = std::move(in_w);
  (void)in_r.Close();
  (void)out_w.Close();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Result<std::string> line = readLine(out_r.get(), deadline);
  if (!line.ok()) {
    Stop();
    return Wrap(line.error(), "world: wait for ready line");
  }
  nlohmann::json info = nlohmann::json::parse(*line, nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    Stop();
    return Error::New("world: bad ready line: " + *line);
  }
  if (info.contains("error")) {
    Stop();
    return Error::New("world: " + info["error"].get<std::string>());
  }
  dir_ = info.value("dir", "");
  ca_file_ = info.value("ca_file", "");
  cert_file_ = info.value("cert_file", "");
  key_file_ = info.value("key_file", "");
  site_dir_ = info.value("site_dir", "");
  https_port_ = info.value("https_port", 0);
  http_port_ = info.value("http_port", 0);
  fault_port_ = info.value("fault_port", 0);
  fault_tls_port_ = info.value("fault_tls_port", 0);
  return {};
}

void World::Stop() {
  if (!child_) return;
  // End of input tells world.py to stop its servers and clean up.
  (void)stdin_.Close();
  Result<std::optional<int>> st = child_->WaitFor(std::chrono::seconds(15));
  if (!st.ok() || !st->has_value()) {
    (void)child_->Signal(SIGKILL);
    (void)child_->Wait();
  }
  child_.reset();
}

std::string World::HttpsURL(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_port_) + std::string(path);
}
std::string World::HttpURL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}
std::string World::FaultURL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(fault_port_) + std::string(path);
}
std::string World::FaultTLSURL(std::string_view path) const {
  return "https://localhost:" + std::to_string(fault_tls_port_) + std::string(path);
}

}  // namespace kestrova::testworld
