#pragma once
// The Chromium process and everything it starts. Chromium runs in a process
// group of its own (so that a terminal's interrupt reaches the adapter, which
// then ends Chromium in order) and dies with the adapter's main thread
// (Linux: PR_SET_PDEATHSIG), so that a killed adapter leaves no browser
// behind. The adapter adopts every orphan of Chromium's tree (Linux:
// PR_SET_CHILD_SUBREAPER), and KillTree ends them all: renderers, zygotes
// and utilities included. macOS has neither facility; there the process
// group is what KillTree ends.
//
// Threads: Start must be called from the thread that lives as long as the
// process (the main thread), since the death signal follows the thread
// that forked. Wait may run on another thread while Signal and KillTree are
// called; pid() is fixed after Start.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/fd.h"

namespace kestrova::chromium {

// One process as /proc tells of it (Linux; elsewhere the list is empty).
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  char state = 0;  // 'Z' for a zombie
};
std::vector<ProcInfo> ListProcesses();

// Makes this process the reaper of its descendants' orphans. Call once,
// before Start.
void AdoptOrphans();
// SIGKILLs every child of this process, and the children that come to it
// as their parents die, until none is left; reaps them all. For a process
// whose only children are a browser's (what AdoptOrphans gathered).
void KillAllChildren();

struct LaunchSpec {
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  int stdout_fd = -1;             // -1: inherited
  int stderr_fd = -1;
};

// The DevTools pipe's ends that stay with us.
struct DevToolsPipe {
  io::Fd to_browser;    // we write, the browser reads its descriptor 3
  io::Fd from_browser;  // the browser writes its descriptor 4, we read
};

class Process {
 public:
  // Forks and execs `spec`, with the DevTools pipe on descriptors 3 and 4,
  // default signal handling and an empty signal mask.
  static Result<Process> Start(const LaunchSpec& spec, DevToolsPipe& pipe);
  Process(Process&& o) noexcept : pid_(o.pid_), killed_(o.killed_) { o.pid_ = -1; }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();  // KillTree, unless it ran

  pid_t pid() const { return pid_; }
  // Waits for Chromium itself to exit; returns the raw wait status.
  Result<int> Wait();
  Error Signal(int sig);
  // SIGKILLs Chromium's process group (whatever is left of it after the
  // browser ends) and reaps Chromium.
  void KillTree();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool killed_ = false;  // KillTree ran (owner's thread only)
};

}  // namespace kestrova::chromium
