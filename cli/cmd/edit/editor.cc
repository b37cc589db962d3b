#include "cli/cmd/edit/editor.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/proc/spawn.h"

extern char** environ;

namespace kestrova::edit {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "exit status 3", "signal: killed", as shells and other tools word them.
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  const char* name = ::strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text;
}

// The terminal's interrupt and quit keys go to the whole foreground group:
// the editor handles them, and this process must outlive the editor to
// clean up after it. Restores the earlier dispositions when it goes.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }

 private:
  struct sigaction int_ {}, quit_ {};
};

Result<pid_t> spawn(const std::string& path, const std::string& name, const std::string& file) {
  const proc::DefaultSignals attr;
  char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, attr.get(), argv, environ);
  if (rc != 0) return PathError("fork/exec", path, rc);
  return pid;
}

// ---- Platform seam: waiting for the child ---------------------------------
// waitid(WNOWAIT) sees the exit while the zombie still holds the pid; the
// child is reaped only after `exited` is set under `mu`, so the stopper
// never signals a pid that the system may have handed on.
struct Child {
  explicit Child(pid_t p) : pid(p) {}
  const pid_t pid;
  std::mutex mu;
  bool exited = false;  // guarded by mu
  sync::Signal gone;    // fires once exited is set

  void Kill() {
    std::lock_guard lk(mu);
    if (!exited) ::kill(pid, SIGKILL);
  }

  Result<int> Wait() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    {
      std::lock_guard lk(mu);
      exited = true;
    }
    gone.Fire();
    if (rc != 0) return SysError("wait", errno);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return SysError("wait", errno);
    return status;
  }
};
// ---------------------------------------------------------------------------

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (!name.empty() && isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
}

Result<std::string> ChooseEditor() {
  if (const char* e = ::getenv("EDITOR"); e && *e) return std::string(e);
  for (const char* name : {"vim", "nano", "vi"}) {
    if (LookPath(name).ok()) return std::string(name);
  }
  return Error::New("no editor found: set $EDITOR");
}

Error RunEditor(const sync::Signal& stop, const std::string& editor, const std::string& file) {
  Result<std::string> path = LookPath(editor);
  if (!path.ok()) return path.error();
  IgnoreTerminalSignals quiet;
  Result<pid_t> pid = spawn(*path, editor, file);
  if (!pid.ok()) return pid.error();
  Child child(*pid);
  // Without a thread to watch for the stop, the editor runs until it exits.
  sync::Task stopper;
  (void)stopper.Start([&] {
    if (sync::Signal::WaitAny({stop, child.gone}) == 0) child.Kill();
  });
  Result<int> status = child.Wait();
  stopper.join();
  if (!status.ok()) return status.error();
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return Error::New(statusText(*status));
  return {};
}

}  // namespace kestrova::edit
