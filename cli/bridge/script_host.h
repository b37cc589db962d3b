#pragma once
// The host functions that the kernel script finds as globals: btoa, atob,
// console.log, performance.now, kestrova.__op and kestrova.env.
//
// kestrova.__op(resolve, reject, data, extra) runs one kernel instruction
// through a Runner: on the loop when it cannot block there (the kernel's
// lock is free at once), otherwise on a worker thread of its own, so the
// script never waits for the kernel's lock; the outcome and every message
// for `extra` come back as posted jobs.
//
// The replay backend uses a kernel handle as its runner (env "backend",
// console prefix "[backend] "); a stand-in browser can reuse the host with
// env "browser" and a runner that talks to the control socket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/js/lazy.h"
#include "base/js/loop.h"
#include "cli/kernel/kernel.h"

namespace kestrova::bridge {

// Runs one kernel instruction given as JSON bytes and returns the raw JSON
// reply. `extra` (may be empty) receives subscription messages, possibly
// on other threads, for as long as the subscription lasts. Called on worker
// threads, concurrently; may block.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<kernel::Reply> Run(std::string_view data, kernel::Callback extra) = 0;
  // Runs the instruction on the caller's thread (the loop) if that cannot
  // block, saving the worker; nullopt when it did not run (`extra` is then
  // untouched, for Run).
  virtual std::optional<Result<kernel::Reply>> TryRun(std::string_view data, kernel::Callback& extra) {
    (void)data, (void)extra;
    return std::nullopt;
  }
};

// A Runner over a kernel handle (RunJSON).
std::unique_ptr<Runner> NewKernelRunner(kernel::Context ctx);

struct HostOptions {
  std::string env = "backend";                  // the value of kestrova.env
  std::string console_prefix = "[backend] ";   // starts every console.log line
  // Receives each console.log line whole, newline included. Called on the
  // loop thread. Empty: standard output.
  std::function<void(std::string_view)> write;
  // The array of records the runner's replies may share: the script's
  // JSON.parse of that reply reads each record only when it looks into it.
  std::shared_ptr<const js::ArrayText> handed;
};

// Threads: Install and the host functions run on the loop thread; op workers
// run on threads of their own and only call the Runner and post jobs.
// Destroy the host after the loop has stopped (or is gone) and before the
// Runner: the destructor waits for the workers that are still running.
class ScriptHost {
 public:
  // `runner` must outlive the host.
  ScriptHost(js::Poster loop, Runner& runner, HostOptions opts = {});
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Sets the globals on the loop's global object and starts the clock of
  // performance.now(). Call inside a loop job; the host must outlive the loop.
  Error Install(JSContext* cx);

  // Waits up to `timeout` until every instruction that the script started
  // has been answered: its outcome handed to the script and the promise
  // reactions to it run, so that an instruction those reactions start is
  // waited for as well. False on timeout. Any thread.
  bool WaitForOps(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Posts the setup job to `loop`: Install `host`, then run `script` as one
// script with an empty name. Waits for it and returns nothing, "run kernel
// script: %w" with the engine's error, or "event loop terminated
// unexpectedly" when the loop ended before the job could run. A non-empty
// `prelude` runs between the two, as a script named "prelude", so that it
// can add globals on top of the host's ("run prelude: %w" when it fails).
// When `interrupt` fires first (an exit signal), the loop is stopped, which
// ends a script that does not return: "run kernel script: interrupted".
Error SetUpScript(js::EventLoop& loop, ScriptHost& host, std::string script,
                  std::string prelude = "", sync::Signal interrupt = sync::Signal());

}  // namespace kestrova::bridge
