#pragma once
// Launches Content Shell, one process per recording or replay, serving it
// through a Bridge whose control socket the browser dials.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/sync/sync.h"
#include "cli/bridge/bridge.h"

namespace kestrova::browser {

// Where Content Shell lives; set once by ResolveContentShellPath at program
// start, before any thread reads it.
extern std::string ContentShellPath;
// The arguments every launch begins with.
extern const std::vector<std::string> ContentShellDefaultArgs;

// Sets ContentShellPath: KESTROVA_CONTENT_SHELL_PATH when set and not
// empty, else the first Content Shell bundle found beside this executable,
// else the one under the working directory (unchecked). An error here is
// fatal to the program.
Error ResolveContentShellPath();

// The search of ResolveContentShellPath with its inputs given: `env` is the
// variable's value, `executable` and `cwd` stand for the running program's
// path and the working directory.
Result<std::string> FindContentShellForTest(const std::string& env,
                                            const std::function<Result<std::string>()>& executable,
                                            const std::function<Result<std::string>()>& cwd);

// How a process ended, printed as Go prints it: "exit status 3",
// "signal: interrupt", "signal: killed (core dumped)".
struct ExitState {
  bool exited = false;  // true: ended by exit(code); false: by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;
  std::string String() const;
  bool Success() const { return exited && code == 0; }
};

// One Content Shell process.
//
// Start, Wait and Stop may be called from different threads; Wait may be
// blocked in one while Stop runs in another. One reaper thread is the only
// caller of waitid/waitpid for the child, and signals are sent under mu_
// only while the child has not been reaped, so a signal never reaches a
// recycled pid. A second thread watches the caller's context and kills the
// child when it fires.
class Instance {
 public:
  ~Instance();  // kills and reaps a child still running; removes the profile directory
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the process; the error is that of starting ("fork/exec <path>: ...").
  Error Start();
  // Waits until the process has exited. A non-zero exit is not an error;
  // only a failure to wait is.
  Result<ExitState> Wait();
  // Sends SIGINT and waits for the exit: without limit for a zero timeout,
  // else at most `timeout`, after which the process gets SIGKILL and Stop
  // returns the error of sending it. Then closes the bridge (its error
  // ignored) and removes the profile directory.
  Error Stop(sync::Duration timeout);

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& DataDir() const { return data_dir_; }

 private:
  friend Result<std::unique_ptr<Instance>> New(sync::Signal ctx, bridge::Bridge& bridge,
                                               std::vector<std::string> flags);
  Instance(sync::Signal ctx, bridge::Bridge& bridge, std::string path,
           std::vector<std::string> args, std::string data_dir);
  void reap();
  // Sends `sig` unless the child has already exited; false when it had.
  Result<bool> sendSignal(int sig);

  const sync::Signal ctx_;
  bridge::Bridge& bridge_;
  const std::string path_;
  const std::vector<std::string> args_;  // argv[1:]
  const std::string data_dir_;

  std::mutex mu_;
  pid_t pid_ = -1;         // guarded by mu_; set once by Start
  bool exited_ = false;    // guarded by mu_; the child has exited (maybe not yet reaped)
  ExitState state_;        // guarded by mu_; valid once exited_fired_
  Error wait_err_;         // guarded by mu_
  sync::Signal exited_fired_;  // fires after state_/wait_err_ are set
  sync::Task reaper_;      // started by Start, joined by the destructor
  sync::Task watcher_;     // started by Start, joined by the destructor
};

// Prepares an instance: checks ContentShellPath, makes a fresh profile
// directory "kestrova-*" in the temporary directory and builds the command
// line (default args, --user-data-dir=<dir>, then `flags` unchanged). The
// process is killed when `ctx` fires. `bridge` must outlive the instance.
Result<std::unique_ptr<Instance>> New(sync::Signal ctx, bridge::Bridge& bridge,
                                      std::vector<std::string> flags);

}  // namespace kestrova::browser
