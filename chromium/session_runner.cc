#include "chromium/session_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "chromium/process.h"
#include <thread>

namespace kestrova::chromium::testrun {

Result<std::unique_ptr<Run>> Run::Start(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::optional<std::string>>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  io::Fd r(fds[0]), w(fds[1]);
  testworld::SpawnOptions o;
  o.argv = {"/usr/bin/setsid"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.env = env;
  o.stdout_fd = w.get();
  o.stderr_fd = w.get();
  Result<testworld::Child> c = testworld::Child::Spawn(o);
  if (!c.ok()) return c.error();
  std::unique_ptr<Run> run(new Run());
  run->child_.emplace(std::move(*c));
  run->out_ = std::move(r);
  (void)w.Close();
  if (Error e = run->reader_.Start([raw = run.get()] { raw->readLoop(); })) return e;
  return run;
}

Run::~Run() {
  if (child_ && !child_->exited()) Kill();
  child_.reset();
  reader_.join();
}

void Run::readLoop() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (n <= 0) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

int Run::Count(const std::string& text) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (size_t p = text_.find(text); p != std::string::npos; p = text_.find(text, p + 1)) ++n;
  return n;
}

bool Run::WaitFor(const std::string& text, int count, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  bool found = false;
  cv_.wait_for(lk, limit, [&] {
    int n = 0;
    for (size_t p = text_.find(text); p != std::string::npos && n < count; p = text_.find(text, p + 1)) ++n;
    found = n >= count;
    return found || ended_;
  });
  return found;
}

void Run::Interrupt() { ::kill(-child_->pid(), SIGINT); }

void Run::Kill() { ::kill(-child_->pid(), SIGKILL); }

int Run::Wait(std::chrono::milliseconds limit) {
  Result<std::optional<int>> st = child_->WaitFor(limit);
  if (!st.ok() || !*st) {
    Kill();
    return -1;
  }
  return testworld::ExitCode(**st);
}

std::string Run::Output() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<pid_t> ProcessesInSession(pid_t sid) {
  std::vector<pid_t> out;
  for (const ProcInfo& p : ListProcesses()) {
    if (p.session == sid && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

bool WaitSessionEmpty(pid_t sid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessesInSession(sid).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace kestrova::chromium::testrun
