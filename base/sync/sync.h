#pragma once
// Concurrency primitives: Go (a task on a thread of its own), Signal
// (closed once, many waiters), Task (a Go task to join), TaskGroup (an
// owner's tasks, to end and wait for), Queue (small bounded queue for
// handing back outcomes), Pipe (in-memory synchronous pipe) and Once. All
// are safe for concurrent use. Threads start here and nowhere else.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::sync {

using Duration = std::chrono::nanoseconds;

// Runs `fn` on a thread of its own and returns at once; the task may block
// for as long as it likes. Threads are reused: one whose task has returned
// (and whose function object has been destroyed) waits a few seconds for
// the next task before it exits, so a burst of short tasks does not pay for
// creating and tearing down a thread each. Callers that need the task's end
// wait on their own Signal or Queue.
//
// When no thread is idle and the system will not make another one (a limit
// on the user's processes, or memory), `fn` is destroyed without running
// and ErrNoThread() comes back: the caller gives up that one piece of work.
[[nodiscard]] Error Go(std::function<void()> fn);
// "cannot start a thread: ..." Is this.
const Error& ErrNoThread();
// While set, Go starts nothing and fails as when the system makes no thread.
void FailGoForTest(bool fail);
// Threads that Go has running or waiting for work right now.
int GoThreadsForTest();
// Tasks that Go has been given, and pipes made, since the process started.
uint64_t GoTasksForTest();
uint64_t PipesForTest();

// Takes `m`, polling it briefly before sleeping on it: for locks that are
// held a few instructions at a time, where a sleep and a wake-up cost far
// more than the wait. Pair with std::unique_lock(m, std::adopt_lock).
void LockShort(std::mutex& m);

// A lock_guard that takes its mutex with LockShort.
class ShortGuard {
 public:
  explicit ShortGuard(std::mutex& m) : m_(m) { LockShort(m_); }
  ~ShortGuard() { m_.unlock(); }
  ShortGuard(const ShortGuard&) = delete;
  ShortGuard& operator=(const ShortGuard&) = delete;

 private:
  std::mutex& m_;
};

// A channel that is closed once and never written. Copies share one state.
class Signal {
 public:
  Signal();
  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool Fire() const;
  bool Fired() const;
  void Wait() const;
  // True when the signal fired within `timeout`.
  bool WaitFor(Duration timeout) const;
  // Waits for the first of `signals` to fire; returns its index, or -1 on
  // timeout (no timeout: waits without limit).
  static int WaitAny(const std::vector<Signal>& signals,
                     std::optional<Duration> timeout = std::nullopt);
  bool same(const Signal& o) const { return state_ == o.state_; }

 private:
  struct Waiter;
  struct State;
  std::shared_ptr<State> state_;
};

// A task on a Go thread that its owner waits for, as it would join a
// std::thread. The task's function object is destroyed before join returns.
// Destroying or assigning over a joinable Task joins it first.
class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept = default;
  // Joins the task started before, if any, then starts `fn`; Go's error
  // when it cannot (the Task is then not joinable).
  [[nodiscard]] Error Start(std::function<void()> fn);
  Task& operator=(Task&& other) {
    join();
    done_ = std::move(other.done_);
    return *this;
  }
  ~Task() { join(); }

  bool joinable() const { return done_ != nullptr; }
  void join() {
    if (!done_) return;
    done_->Wait();
    done_.reset();
  }

 private:
  std::unique_ptr<Signal> done_;
};

// The tasks of one owner (a control channel, a kernel, a script host),
// which it can end and wait for before the state they use goes away.
// Safe for concurrent use; a task may start others in its own group.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // Abort, then Wait
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a task of its own (Go), counted until it has returned and
  // what it captured is gone; Go's error, and nothing counted, when it
  // cannot start.
  [[nodiscard]] Error Go(std::function<void()> fn);
  // Counts work that runs elsewhere (on the caller's thread, or on a task
  // started later) until the matching Done.
  void Add();
  void Done();

  // Registers how to end something live that a task waits on (closing a
  // connection, say); Abort runs it. Once Abort has begun, `abort` runs at
  // once instead and 0 comes back. Remove it when the thing has ended.
  uint64_t OnAbort(std::function<void()> abort);
  void Remove(uint64_t id);
  // Runs every registered action once, outside the group's lock. From now
  // on Aborted() is true: tasks that check it end early.
  void Abort();
  bool Aborted() const;

  // Waits until every counted task has returned.
  void Wait();
  // Waits as Wait for at most `timeout`; true when every task had returned.
  bool WaitFor(Duration timeout);
  int Running() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A bounded FIFO queue. Push waits for room, TryPush never waits.
// Waiters are woken after the lock is released (so that they do not wake
// only to wait for it); the state is shared with the waking call, so an
// owner that pops the last value and destroys the queue at once is safe.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : s_(std::make_shared<State>(capacity)) {}
  bool TryPush(T v) {
    std::shared_ptr<State> s = s_;
    {
      std::lock_guard lk(s->mu);
      if (s->closed || s->q.size() >= s->cap) return false;
      s->q.push_back(std::move(v));
    }
    s->cv.notify_all();
    return true;
  }
  // Returns false when the queue was closed.
  bool Push(T v) {
    std::shared_ptr<State> s = s_;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->closed || s->q.size() < s->cap; });
      if (s->closed) return false;
      s->q.push_back(std::move(v));
    }
    s->cv.notify_all();
    return true;
  }
  // Waits for a value; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || !s_->q.empty(); });
    return take(lk);
  }
  std::optional<T> TryPop() {
    std::unique_lock lk(s_->mu);
    return take(lk);
  }
  std::optional<T> PopFor(Duration timeout) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return s_->closed || !s_->q.empty(); });
    return take(lk);
  }
  // Wakes every waiter; pushes fail from now on, pops drain what is left.
  void Close() {
    std::shared_ptr<State> s = s_;
    {
      std::lock_guard lk(s->mu);
      s->closed = true;
    }
    s->cv.notify_all();
  }
  size_t Size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }

 private:
  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;      // guarded by mu
    bool closed = false;  // guarded by mu
  };

  // Takes the front value, if any, and wakes a pusher waiting for room.
  std::optional<T> take(std::unique_lock<std::mutex>& lk) {
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    lk.unlock();
    s_->cv.notify_all();  // this call's owner holds the queue, and so its state
    return v;
  }

  std::shared_ptr<State> s_;
};

// Runs a function once; every caller, concurrent ones included, waits for
// that run to end.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, fn); }

 private:
  std::once_flag flag_;
};

// In-memory synchronous pipe. A write returns when readers have taken all
// its bytes, or fails with ErrClosedPipe() (or the close error) once the
// read side is closed. A read on a pipe whose write side is closed gives
// ErrEOF() (or the error passed to CloseWithError).
//
// With `ahead` > 0 the writer may run up to `ahead` bytes ahead of the
// readers: a write returns once its bytes are held by the pipe, and waits
// only while the pipe holds `ahead` bytes. Readers still get every held byte
// before the write side's end. Lets a producer and a slow consumer work at
// the same time with bounded memory.
class PipeReader;
class PipeWriter;
struct PipeEnds {
  std::unique_ptr<PipeReader> r;
  std::unique_ptr<PipeWriter> w;
};
PipeEnds NewPipe(size_t ahead = 0);

namespace internal {
struct PipeState;
}

class PipeReader final : public io::ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;  // closes the read side
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override;
  // Writers then fail with `err` (ErrClosedPipe() when null).
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

class PipeWriter final : public io::WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;  // closes the write side
  Error Write(std::string_view data) override;
  Error Close() override;
  // Readers then get `err` (ErrEOF() when null).
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

}  // namespace kestrova::sync
