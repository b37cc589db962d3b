#include "cli/browser/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/proc/spawn.h"

extern char** environ;

namespace kestrova::browser {

std::string ContentShellPath;
const std::vector<std::string> ContentShellDefaultArgs = {"--no-sandbox",
                                                          "--disable-features=HappyEyeballsV3"};

namespace {

namespace fs = std::filesystem;

// ---- Platform seam: the running program's path ----------------------------
Result<std::string> executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error::New("executable path unavailable");
  buf.resize(strnlen(buf.c_str(), buf.size()));
  return buf;
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return PathError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
#endif
}
// ---------------------------------------------------------------------------

Result<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return SysError("getwd", errno);
  buf.resize(strlen(buf.c_str()));
  return buf;
}

std::string cleanJoin(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (auto part : parts) p /= fs::path(part);
  std::string s = p.lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/"); a file path never has one.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

Result<std::string> FindContentShellForTest(const std::string& env,
                                            const std::function<Result<std::string>()>& executable,
                                            const std::function<Result<std::string>()>& cwd) {
  if (!env.empty()) return env;
  Result<std::string> exe = executable();
  if (!exe.ok()) return Wrap(exe.error(), "get executable path");
  std::string path = *exe;
  if (!path.starts_with("/")) {
    Result<std::string> wd = cwd();
    if (!wd.ok()) return Wrap(wd.error(), "get executable path");
    path = cleanJoin({*wd, path});
  }
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    return Wrap(PathError("lstat", path, errno), "eval symlinks");
  }
  const std::string exe_dir = fs::path(resolved).parent_path().string();
  const std::string candidates[] = {
      cleanJoin({exe_dir, "Content Shell.app", "Contents", "MacOS", "Content Shell"}),
      // The tool inside an application bundle's Contents/MacOS, Content Shell
      // in its Contents/Resources.
      cleanJoin({exe_dir, "..", "Resources", "content_shell", "Content Shell.app", "Contents",
                 "MacOS", "Content Shell"}),
      cleanJoin({exe_dir, "content_shell", "Content Shell.app", "Contents", "MacOS",
                 "Content Shell"}),
  };
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  Result<std::string> wd = cwd();
  if (!wd.ok()) return Wrap(wd.error(), "get current working directory");
  return cleanJoin({*wd, "content_shell", "Content Shell.app", "Contents", "MacOS", "Content Shell"});
}

Error ResolveContentShellPath() {
  const char* env = std::getenv("KESTROVA_CONTENT_SHELL_PATH");
  Result<std::string> path = FindContentShellForTest(env ? env : "", executablePath, workingDir);
  if (!path.ok()) return path.error();
  ContentShellPath = std::move(path.value());
  return {};
}

std::string ExitState::String() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = ::strsignal(signal);
  std::string text = name ? name : "signal " + std::to_string(signal);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text + (core_dumped ? " (core dumped)" : "");
}

Result<std::unique_ptr<Instance>> New(sync::Signal ctx, bridge::Bridge& bridge,
                                      std::vector<std::string> flags) {
  const std::string path = ContentShellPath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The cause sits inside the text, so the message cannot be a plain wrap.
    return Error::New("content shell: " + Quote(path) + ": " +
                      PathError("stat", path, errno).message() +
                      " (check KESTROVA_CONTENT_SHELL_PATH env var?)");
  }
  std::string tmpl = cleanJoin({tempDir(), "kestrova-XXXXXX"});
  if (!::mkdtemp(tmpl.data())) {
    return Wrap(PathError("mkdirtemp", tmpl, errno), "create temp data dir");
  }
  std::vector<std::string> args = ContentShellDefaultArgs;
  args.push_back("--user-data-dir=" + tmpl);
  for (auto& f : flags) args.push_back(std::move(f));
  return std::unique_ptr<Instance>(
      new Instance(std::move(ctx), bridge, path, std::move(args), std::move(tmpl)));
}

Instance::Instance(sync::Signal ctx, bridge::Bridge& bridge, std::string path,
                   std::vector<std::string> args, std::string data_dir)
    : ctx_(std::move(ctx)), bridge_(bridge), path_(std::move(path)), args_(std::move(args)),
      data_dir_(std::move(data_dir)) {}

Instance::~Instance() {
  bool started;
  {
    std::lock_guard lk(mu_);
    started = pid_ > 0;
  }
  if (started) {
    // An instance dropped while its browser runs must not leave the process behind.
    (void)sendSignal(SIGKILL);
    if (reaper_.joinable()) reaper_.join();
    if (watcher_.joinable()) watcher_.join();
  }
  // The browser has exited: nothing reads its profile any more.
  std::error_code ec;
  fs::remove_all(data_dir_, ec);
}

Error Instance::Start() {
  {
    std::lock_guard lk(mu_);
    if (pid_ > 0) return Error::New("exec: already started");
  }
  if (ctx_.Fired()) return Error::New("context canceled");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams of the browser go to our standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The tool may block or ignore signals for its own signal watch; the
  // browser must start with the defaults so that SIGINT ends it.
  const proc::DefaultSignals attr;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path_.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return PathError("fork/exec", path_, rc);

  {
    std::lock_guard lk(mu_);
    pid_ = pid;
  }
  // A browser that nobody could wait for is not left running.
  if (Error e = reaper_.Start([this] { reap(); })) {
    (void)sendSignal(SIGKILL);
    reap();
    return Wrap(e, "watch browser");
  }
  if (Error e = watcher_.Start([this] {
        if (sync::Signal::WaitAny({ctx_, exited_fired_}) == 0) (void)sendSignal(SIGKILL);
      })) {
    (void)sendSignal(SIGKILL);
    return Wrap(e, "watch browser");
  }
  return {};
}

// ---- Platform seam: waiting for the child ---------------------------------
// waitid(WNOWAIT) observes the exit while the zombie still holds the pid;
// only after exited_ is set under mu_ is the child reaped, so sendSignal
// never targets a pid the system may have handed to another process.
void Instance::reap() {
  pid_t pid;
  {
    std::lock_guard lk(mu_);
    pid = pid_;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int wait_errno = rc != 0 ? errno : 0;
  {
    std::lock_guard lk(mu_);
    exited_ = true;
    if (wait_errno != 0) {
      wait_err_ = ErrnoError(wait_errno);
    } else {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        wait_err_ = ErrnoError(errno);
      } else if (WIFEXITED(status)) {
        state_.exited = true;
        state_.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        state_.signal = WTERMSIG(status);
#ifdef WCOREDUMP
        state_.core_dumped = WCOREDUMP(status);
#endif
      }
    }
  }
  exited_fired_.Fire();
}
// ---------------------------------------------------------------------------

Result<bool> Instance::sendSignal(int sig) {
  std::lock_guard lk(mu_);
  if (pid_ <= 0) return Error::New("process not started");
  if (exited_) return false;
  if (::kill(pid_, sig) != 0) return ErrnoError(errno);
  return true;
}

Result<ExitState> Instance::Wait() {
  {
    std::lock_guard lk(mu_);
    if (pid_ <= 0) return Error::New("exec: not started");
  }
  exited_fired_.Wait();
  std::lock_guard lk(mu_);
  if (wait_err_) return Wrap(wait_err_, "wait");
  return state_;
}

Error Instance::Stop(sync::Duration timeout) {
  Error result;
  // A process that has already exited needs no signal: that is success.
  Result<bool> sent = sendSignal(SIGINT);
  if (!sent.ok()) {
    result = Wrap(sent.error(), "signal");
  } else {
    bool ended = true;
    if (timeout == sync::Duration::zero()) {
      exited_fired_.Wait();
    } else {
      ended = exited_fired_.WaitFor(timeout);
    }
    if (!ended) {
      Result<bool> killed = sendSignal(SIGKILL);
      if (!killed.ok()) result = killed.error();
    } else {
      std::lock_guard lk(mu_);
      // Someone else reaped the child first: it has ended all the same.
      if (wait_err_ && Errno(wait_err_) != ECHILD) result = Wrap(wait_err_, "wait");
    }
  }
  (void)bridge_.Close();
  std::error_code ec;
  fs::remove_all(data_dir_, ec);
  return result;
}

}  // namespace kestrova::browser
