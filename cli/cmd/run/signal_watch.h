#pragma once
// The session's signal watch: reports and counts exit signals while a
// session runs, aborts on a second one within a second, and runs the
// session's finaliser once the main work has returned.

#include <functional>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"

namespace kestrova::run {

// Runs a piece of finalising work once; every caller, concurrent ones
// included, waits for that run and gets its error.
class Finalizer {
 public:
  explicit Finalizer(std::function<Error()> work) : work_(std::move(work)) {}
  Error fn() {
    once_.Do([this] { err_ = work_(); });
    return err_;
  }

 private:
  std::function<Error()> work_;
  sync::Once once_;
  Error err_;  // written once inside once_, read after it
};

// Where the watch writes and how it aborts; tests replace these.
struct SignalWatchIO {
  io::Writer* stderr_writer = nullptr;       // null: the process's standard error
  std::function<void(int)> exit;             // null: end the process at once
  std::optional<sync::Signal> subscribed;    // fired once signals are being watched
  std::optional<sync::Signal> exit_signal;   // fired by the first exit signal
};

// Runs until the finaliser has finished: waits for exit signals (SIGINT,
// SIGTERM; SIGPIPE is swallowed), for `ch` (the session's main work has
// returned), then runs `finalizer` on a task of its own. Call on a thread
// of its own.
void startSignalWatch(sync::Signal ch, std::function<Error()> finalizer,
                      SignalWatchIO io = {});

// Starts catching SIGINT, SIGTERM and SIGPIPE for the watches, so that
// from now on they no longer end the process by default. Idempotent; call
// at the start of a session, before the browser starts.
void CatchExitSignals();

// The name of a signal, e.g. "SIGINT"; unknown ones by the system's description.
std::string SignalName(int signo);

// Delivers a signal to the running watches as if the system had sent it.
void DeliverSignalForTest(int signo);

}  // namespace kestrova::run
