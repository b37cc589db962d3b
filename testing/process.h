#pragma once
// Child processes and temporary directories for tests.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/fd.h"

namespace kestrova::testworld {

// A directory removed with its contents by the destructor.
class TempDir {
 public:
  // Creates "$TMPDIR/<prefix>XXXXXX" (/tmp without TMPDIR).
  static Result<TempDir> Make(const std::string& prefix = "kestrova-test-");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  // Added to (or replacing in) this process's environment; a nullopt value
  // removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: inherited
  int stderr_fd = -1;  // -1: inherited
};

// A child process. The destructor kills (SIGKILL) and reaps one that was not
// waited for, so a failing test never leaves a process behind.
class Child {
 public:
  static Result<Child> Spawn(const SpawnOptions& opts);
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits for the exit; returns the raw wait status.
  Result<int> Wait();
  // Waits at most `timeout`; std::nullopt when still running.
  Result<std::optional<int>> WaitFor(std::chrono::milliseconds timeout);
  Error Signal(int sig);
  bool exited() const { return pid_ < 0; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1 once reaped
  int status_ = 0;
};

// Exit code of a wait status, or 128+signal for a killed process.
int ExitCode(int status);

// Output of a finished command.
struct RunResult {
  int status = 0;  // raw wait status
  std::string out;
};
// Runs a command to completion, collecting its standard output (standard
// error is inherited). Fails when the command cannot be started or runs
// longer than `timeout` (then it is killed).
Result<RunResult> Run(const SpawnOptions& opts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kestrova::testworld
