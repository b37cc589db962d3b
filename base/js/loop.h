#pragma once
// A JavaScript engine (SpiderMonkey) running an event loop on one thread of
// its own. Everything that touches the engine runs there: other threads post
// jobs. After every job the engine's promise jobs are drained, so a promise
// settled by a job has its reactions run before the next job. The global
// object has the standard classes plus setTimeout, clearTimeout, setInterval
// and clearInterval.
//
// This header keeps the engine's own headers out; base/js/engine.h has the
// helpers for code that works with engine values inside jobs.

#include <functional>
#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "base/sync/sync.h"

struct JSContext;

namespace kestrova::js {

// A unit of work run on the loop thread, inside the global's realm. An
// exception it leaves pending is cleared after it returns.
using Job = std::function<void(JSContext*)>;

namespace internal {
struct LoopState;
}

// A copyable handle for posting to a loop that may already be gone: posting
// then fails. Safe to keep on any thread for any time.
class Poster {
 public:
  Poster() = default;
  // Queues `job`; false when the loop has ended (the job is dropped unrun).
  // With `wake` false the loop is not woken for it: the caller calls Wake
  // soon after (a caller that holds a lock the job will want, say).
  bool Post(Job job, bool wake = true) const;
  void Wake() const;
  // Fires when the loop thread has released the engine.
  sync::Signal Done() const;

 private:
  friend class EventLoop;
  explicit Poster(std::shared_ptr<internal::LoopState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::LoopState> s_;
};

// Bounds on what the scripts of one loop may take. WebAssembly is never
// offered.
struct Limits {
  // Bytes of the engine's heap; beyond them an allocation fails with "out
  // of memory". Zero: the engine's default.
  size_t heap_bytes = 0;
  // How long one job (a posted job, a timer, with the promise jobs that
  // follow it) may run; one that runs longer is ended at the engine's next
  // interrupt check, as Stop ends a script. Zero: no bound.
  sync::Duration job_time{};
};

// Owns the loop thread and its engine context. Post and Stop may be called
// from any thread; the destructor must not run on the loop thread.
class EventLoop {
 public:
  // Starts the thread and waits until its engine is ready.
  static Result<std::unique_ptr<EventLoop>> Start(Limits limits = {});
  ~EventLoop();  // Stop, then waits for the thread
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `job` after the jobs posted before it; false once the loop has
  // ended (the job is dropped unrun).
  bool Post(Job job) { return poster().Post(std::move(job)); }
  Poster poster() const { return Poster(s_); }
  // Ends the loop: the running job finishes, nothing queued or timed runs
  // after it, and later posts fail. Returns at once.
  void Stop();
  // Fires when the loop thread has released the engine.
  sync::Signal Done() const;
  // Changes the heap's bound (Limits::heap_bytes) from the next job on.
  void SetHeapLimit(size_t bytes);
  // Changes the bound of one job (Limits::job_time), also for the job that
  // runs now. A loop started without a bound keeps none; zero is ignored.
  void SetJobTimeLimit(sync::Duration d);
  // Fires when a script ran out of memory or a job over its time: the
  // scripts' state can no longer be trusted. The loop itself runs on.
  sync::Signal Faulted() const;
  // The first such fault ("javascript: out of memory", "javascript: a job
  // ran longer than <n> ms"); no error before Faulted fires.
  Error Fault() const;

 private:
  explicit EventLoop(std::shared_ptr<internal::LoopState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::LoopState> s_;
};

// Runs `text` (UTF-8) as one classic script in the context's global, with
// `name` as its file name in messages. On failure the error carries the
// engine's text, e.g. "SyntaxError: missing ) after argument list (line 3,
// column 9)". Call only inside a job.
Error RunScript(JSContext* cx, std::string_view text, std::string_view name);

}  // namespace kestrova::js
