#pragma once
// Test support: a kestrova session run as a user runs one, in a session of
// its own (so that an interrupt reaches the tool and the browser, as a
// terminal's Ctrl-C does), with its standard output (the tool's log, the
// browser's lines, replay's events) read line by line as it comes. Waits
// are for lines, never for time; each has a generous bound.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/sync/sync.h"
#include "testing/process.h"

namespace kestrova::chromium::testrun {

class Run {
 public:
  static Result<std::unique_ptr<Run>> Start(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::optional<std::string>>& env);
  ~Run();  // kills what is left of the session

  // Waits until `count` lines in all hold `text`; false after `limit`.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(120));
  // SIGINT to the whole session.
  void Interrupt();
  // SIGKILL to the whole session (a test that gives up).
  void Kill();
  // The exit code, or -1 when the tool did not exit within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Everything read so far.
  std::string Output() const;
  int Count(const std::string& text) const;
  pid_t pid() const { return child_->pid(); }

 private:
  Run() = default;
  void readLoop();

  std::optional<testworld::Child> child_;
  io::Fd out_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;   // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  sync::Task reader_;
};

// Processes of the session `sid` (every process a Run starts belongs to
// the session led by its pid, the browser's whole tree included).
std::vector<pid_t> ProcessesInSession(pid_t sid);
// Waits until no process is left in the session; false after `limit`.
// Processes end by themselves here, so this polls /proc (there is nothing
// to wait on).
bool WaitSessionEmpty(pid_t sid, std::chrono::milliseconds limit);

}  // namespace kestrova::chromium::testrun
