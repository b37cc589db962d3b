#include "chromium/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kestrova::chromium {
namespace {

std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const ProcInfo& p : ListProcesses()) {
    if (p.ppid == getpid()) out.push_back(p.pid);
  }
  return out;
}

}  // namespace

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
#ifdef __linux__
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    ProcInfo p;
    long ppid = 0, pgrp = 0, session = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &p.state, &ppid, &pgrp, &session) != 4) continue;
    p.pid = static_cast<pid_t>(pid);
    p.ppid = static_cast<pid_t>(ppid);
    p.session = static_cast<pid_t>(session);
    out.push_back(p);
  }
  closedir(d);
#endif
  return out;
}

void AdoptOrphans() {
#ifdef __linux__
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

Result<Process> Process::Start(const LaunchSpec& spec, DevToolsPipe& pipe) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return SysError("pipe", errno);
  if (::pipe2(from, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(to[0]);
    ::close(to[1]);
    return SysError("pipe", err);
  }
  io::Fd child_in(to[0]), child_out(from[1]);
  pipe.to_browser = io::Fd(to[1]);
  pipe.from_browser = io::Fd(from[0]);

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return SysError("fork", errno);
  if (pid == 0) {
    setpgid(0, 0);
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the line above
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    // Move every descriptor to be placed above 4 first, so that placing
    // one cannot overwrite another: an output that happened to be 3 or 4
    // would otherwise become the DevTools pipe, and the browser's log would
    // run into its messages.
    int in = fcntl(child_in.get(), F_DUPFD_CLOEXEC, 10), out = fcntl(child_out.get(), F_DUPFD_CLOEXEC, 10);
    int log_out = spec.stdout_fd >= 0 ? fcntl(spec.stdout_fd, F_DUPFD_CLOEXEC, 10) : -1;
    int log_err = spec.stderr_fd >= 0 ? fcntl(spec.stderr_fd, F_DUPFD_CLOEXEC, 10) : -1;
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    if (log_out >= 0) dup2(log_out, 1);
    if (log_err >= 0) dup2(log_err, 2);
#ifdef __linux__
    syscall(SYS_close_range, 5, ~0U, 0);
#endif
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);  // both sides set it: whichever runs first wins the race
  return Process(pid);
}

Process::~Process() {
  if (pid_ > 0 && !killed_) KillTree();
}

Result<int> Process::Wait() {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, 0);
    if (r == pid_) return status;
    if (r < 0 && errno == EINTR) continue;
    return SysError("wait", errno);
  }
}

Error Process::Signal(int sig) {
  if (::kill(pid_, sig) != 0) return SysError("signal", errno);
  return {};
}

void Process::KillTree() {
  if (pid_ <= 0 || killed_) return;
  killed_ = true;
  ::kill(-pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void KillAllChildren() {
  // Each round kills the children we have now; their own children then
  // come to us (we are their reaper) and are killed in the next round.
  for (;;) {
    std::vector<pid_t> kids = children();
    for (pid_t k : kids) ::kill(k, SIGKILL);
    int status;
    pid_t r = waitpid(-1, &status, kids.empty() ? WNOHANG : 0);
    if (r < 0 && errno == EINTR) continue;
    if (kids.empty() && r <= 0) break;
  }
}

}  // namespace kestrova::chromium
