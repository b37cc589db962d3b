#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/proc/spawn.h"

extern char** environ;

namespace kestrova::testworld {

Result<TempDir> TempDir::Make(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return PathError("mkdtemp", tmpl, errno);
  return TempDir(tmpl);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    this->~TempDir();
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::vector<std::string> mergedEnv(const std::map<std::string, std::optional<std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string key(kv.substr(0, kv.find('=')));
    if (extra.count(key) == 0) out.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> Child::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error::New("spawn: empty argv");
  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> env = mergedEnv(opts.env);
  std::vector<char*> cargv = cstrings(argv), cenv = cstrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opts.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd, 1);
  if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd, 2);

  // The child starts with default dispositions and nothing blocked, whatever
  // the test process has done to its own signals.
  const proc::DefaultSignals attr;

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, attr.get(), cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Wrap(ErrnoError(rc), "spawn " + argv[0]);
  return Child(pid);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<int> Child::Wait() {
  if (pid_ < 0) return status_;
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return SysError("wait", errno);
  }
  pid_ = -1;
  status_ = st;
  return st;
}

Result<std::optional<int>> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::optional<int>(status_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno != EINTR) return SysError("wait", errno);
    if (r == pid_) {
      pid_ = -1;
      status_ = st;
      return std::optional<int>(st);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

Error Child::Signal(int sig) {
  if (pid_ < 0) return Error::New("signal: process already waited for");
  if (::kill(pid_, sig) < 0) return SysError("signal", errno);
  return {};
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<RunResult> Run(const SpawnOptions& opts, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return SysError("pipe", errno);
  io::Fd r(fds[0]), w(fds[1]);
  SpawnOptions o = opts;
  o.stdout_fd = w.get();
  Result<Child> child = Child::Spawn(o);
  if (!child.ok()) return child.error();
  (void)w.Close();

  RunResult res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("run " + opts.argv[0] + ": timed out");
    pollfd p{r.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("poll", errno);
    if (n == 0) continue;
    ssize_t got = ::read(r.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SysError("read", errno);
    if (got == 0) break;
    res.out.append(buf, static_cast<size_t>(got));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  Result<std::optional<int>> st = child->WaitFor(std::max(left, std::chrono::milliseconds(1)));
  if (!st.ok()) return st.error();
  if (!st->has_value()) return Error::New("run " + opts.argv[0] + ": timed out");
  res.status = **st;
  return res;
}

}  // namespace kestrova::testworld
