#include "base/sync/sync.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace kestrova::sync {

namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void LockShort(std::mutex& m) {
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) return;
    cpuRelax();
  }
  m.lock();
}

namespace {

// The threads behind Go. An idle thread waits on a slot of its own and Go
// hands it the task directly, so a hand-off wakes exactly one thread and
// nobody queues on a shared condition. The most recently idle thread is
// reused first (its stack and caches are warm). Never destroyed: its threads
// outlive static destruction.
struct goPool {
  static constexpr auto kIdleTime = std::chrono::seconds(5);

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> fn;  // guarded by mu; set once by Go
  };

  std::mutex mu;
  // Shared with Go, which may still be waking a thread that has meanwhile
  // run the task, idled and given up.
  std::vector<std::shared_ptr<Slot>> idle;  // guarded by mu
  int threads = 0;          // guarded by mu

  void work(std::function<void()> fn) {
    auto held = std::make_shared<Slot>();
    Slot& slot = *held;
    for (;;) {
      fn();
      fn = nullptr;  // release what the task held before waiting
      {
        ShortGuard lk(mu);
        idle.push_back(held);
      }
      LockShort(slot.mu);
      std::unique_lock sl(slot.mu, std::adopt_lock);
      if (!slot.cv.wait_for(sl, kIdleTime, [&] { return slot.fn != nullptr; })) {
        sl.unlock();
        {
          std::lock_guard lk(mu);
          auto it = std::find(idle.begin(), idle.end(), held);
          if (it != idle.end()) {
            idle.erase(it);
            --threads;
            return;
          }
        }
        // Go took this slot just now: its task is on the way.
        sl.lock();
        slot.cv.wait(sl, [&] { return slot.fn != nullptr; });
      }
      fn = std::move(slot.fn);
      slot.fn = nullptr;
    }
  }
};

goPool& pool() {
  static goPool& p = *new goPool();
  return p;
}

std::atomic<uint64_t> g_go_tasks{0};
std::atomic<uint64_t> g_pipes{0};
std::atomic<bool> g_fail_go{false};

Error noThread(int errnum) {
  return Error::New("cannot start a thread: " + ErrnoError(errnum).message(), ErrNoThread());
}

}  // namespace

const Error& ErrNoThread() {
  static const Error& e = *new Error(Error::New("cannot start a thread"));
  return e;
}

void FailGoForTest(bool fail) { g_fail_go.store(fail); }

Error Go(std::function<void()> fn) {
  if (g_fail_go.load(std::memory_order_relaxed)) return noThread(EAGAIN);
  g_go_tasks.fetch_add(1, std::memory_order_relaxed);
  goPool& p = pool();
  std::shared_ptr<goPool::Slot> slot;
  {
    ShortGuard lk(p.mu);
    if (!p.idle.empty()) {
      slot = std::move(p.idle.back());
      p.idle.pop_back();
    } else {
      ++p.threads;
    }
  }
  if (!slot) {
    try {
      std::thread([&p, fn = std::move(fn)]() mutable { p.work(std::move(fn)); }).detach();
    } catch (const std::system_error& e) {
      // EAGAIN: the user's process limit or the system's thread limit.
      ShortGuard lk(p.mu);
      --p.threads;
      return noThread(e.code().value());
    }
    return {};
  }
  {
    ShortGuard lk(slot->mu);
    slot->fn = std::move(fn);
  }
  // Woken after the unlock, the thread does not block on the lock first.
  slot->cv.notify_one();
  return {};
}

Error Task::Start(std::function<void()> fn) {
  join();
  auto done = std::make_unique<Signal>();
  Error err = Go([fn = std::move(fn), done = *done]() mutable {
    fn();
    fn = nullptr;
    done.Fire();
  });
  if (!err) done_ = std::move(done);
  return err;
}

int GoThreadsForTest() {
  goPool& p = pool();
  std::lock_guard lk(p.mu);
  return p.threads;
}

uint64_t GoTasksForTest() { return g_go_tasks.load(); }
uint64_t PipesForTest() { return g_pipes.load(); }

// Shared with the group's tasks, so that the last of them to end never
// touches a group its owner has destroyed meanwhile.
struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;                                // guarded by mu
  uint64_t next = 1;                              // guarded by mu
  std::map<uint64_t, std::function<void()>> live;  // guarded by mu
  std::atomic<bool> aborted{false};               // set under mu

  void done() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  Abort();
  Wait();
}

Error TaskGroup::Go(std::function<void()> fn) {
  Add();
  Error err = sync::Go([s = s_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the task held goes before the count drops
    s->done();
  });
  if (err) Done();
  return err;
}

void TaskGroup::Add() {
  std::lock_guard lk(s_->mu);
  ++s_->running;
}

void TaskGroup::Done() {
  std::shared_ptr<State> s = s_;  // the owner may go once the count drops
  s->done();
}

uint64_t TaskGroup::OnAbort(std::function<void()> abort) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->aborted.load()) {
      uint64_t id = s_->next++;
      s_->live.emplace(id, std::move(abort));
      return id;
    }
  }
  abort();
  return 0;
}

void TaskGroup::Remove(uint64_t id) {
  std::lock_guard lk(s_->mu);
  s_->live.erase(id);
}

void TaskGroup::Abort() {
  std::map<uint64_t, std::function<void()>> live;
  {
    std::lock_guard lk(s_->mu);
    s_->aborted.store(true);
    live.swap(s_->live);
  }
  for (auto& [id, abort] : live) abort();
}

bool TaskGroup::Aborted() const { return s_->aborted.load(); }

void TaskGroup::Wait() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->running == 0; });
}

bool TaskGroup::WaitFor(Duration timeout) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

// A waiter of WaitAny, registered with every signal it waits on.
struct Signal::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
};

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;                            // guarded by mu
  std::atomic<bool> seen_fired{false};           // `fired`, readable without mu
  std::vector<std::shared_ptr<Waiter>> waiters;  // guarded by mu
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Fire() const {
  // A woken waiter may drop the last other handle at once (a signal on its
  // stack, which this caller reached by reference): hold the state here.
  std::shared_ptr<State> state = state_;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    ShortGuard lk(state->mu);
    if (state->fired) return false;
    state->fired = true;
    state->seen_fired.store(true, std::memory_order_release);
    waiters.swap(state->waiters);
  }
  // Waking outside the locks spares the woken threads a sleep on them.
  state->cv.notify_all();
  for (auto& w : waiters) {
    {
      ShortGuard lk(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  }
  return true;
}

bool Signal::Fired() const { return state_->seen_fired.load(std::memory_order_acquire); }

void Signal::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->fired; });
}

bool Signal::WaitFor(Duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->fired; });
}

int Signal::WaitAny(const std::vector<Signal>& signals, std::optional<Duration> timeout) {
  auto waiter = std::make_shared<Waiter>();
  auto firstFired = [&]() -> int {
    for (size_t i = 0; i < signals.size(); ++i)
      if (signals[i].Fired()) return static_cast<int>(i);
    return -1;
  };
  for (const auto& s : signals) {
    ShortGuard lk(s.state_->mu);
    if (s.state_->fired) {
      waiter->woken = true;
      break;
    }
    s.state_->waiters.push_back(waiter);
  }
  {
    LockShort(waiter->mu);
    std::unique_lock lk(waiter->mu, std::adopt_lock);
    if (timeout)
      waiter->cv.wait_for(lk, *timeout, [&] { return waiter->woken; });
    else
      waiter->cv.wait(lk, [&] { return waiter->woken; });
  }
  for (const auto& s : signals) {
    ShortGuard lk(s.state_->mu);
    auto& ws = s.state_->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
  }
  return firstFired();
}

namespace internal {

// One rendezvous at a time: a writer offers `data`, readers take from it,
// and the writer returns once all of it has been taken.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::mutex write_mu;          // serialises writers
  std::string_view data;        // guarded by mu; the current offer
  bool offering = false;        // guarded by mu
  size_t ahead = 0;             // how much `held` may hold (0: synchronous)
  std::string held;             // guarded by mu; written; read up to held_off
  size_t held_off = 0;          // guarded by mu
  size_t pending() const { return held.size() - held_off; }
  bool rclosed = false;         // guarded by mu
  bool wclosed = false;         // guarded by mu
  Error rerr;                   // error for writers once rclosed
  Error werr;                   // error for readers once wclosed
};

}  // namespace internal

PipeEnds NewPipe(size_t ahead) {
  g_pipes.fetch_add(1, std::memory_order_relaxed);
  auto s = std::make_shared<internal::PipeState>();
  s->ahead = ahead;
  return PipeEnds{std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

Result<size_t> PipeReader::Read(std::span<char> buf) {
  LockShort(s_->mu);
  std::unique_lock lk(s_->mu, std::adopt_lock);
  for (;;) {
    if (s_->rclosed) return ErrClosedPipe();
    // The writer is woken after the unlock, so that it does not wait for
    // the lock first; this reader's handle keeps the state alive.
    if (s_->pending() > 0) {
      size_t n = std::min(buf.size(), s_->pending());
      std::memcpy(buf.data(), s_->held.data() + s_->held_off, n);
      s_->held_off += n;
      lk.unlock();
      s_->cv.notify_all();
      return n;
    }
    if (s_->offering && !s_->data.empty()) {
      size_t n = std::min(buf.size(), s_->data.size());
      std::memcpy(buf.data(), s_->data.data(), n);
      s_->data.remove_prefix(n);
      if (s_->data.empty()) {
        s_->offering = false;
        lk.unlock();
        s_->cv.notify_all();
      }
      return n;
    }
    if (s_->wclosed) return s_->werr ? s_->werr : ErrEOF();
    s_->cv.wait(lk);
  }
}

Error PipeReader::CloseWithError(Error err) {
  {
    ShortGuard lk(s_->mu);
    if (!s_->rclosed) {
      s_->rclosed = true;
      s_->rerr = err ? err : ErrClosedPipe();
    }
  }
  s_->cv.notify_all();  // this end's handle keeps the state alive
  return {};
}

Error PipeReader::Close() { return CloseWithError({}); }

PipeReader::~PipeReader() { (void)Close(); }

Error PipeWriter::Write(std::string_view data) {
  std::lock_guard wlk(s_->write_mu);
  LockShort(s_->mu);
  std::unique_lock lk(s_->mu, std::adopt_lock);
  if (s_->wclosed) return ErrClosedPipe();
  if (s_->rclosed) return s_->rerr;
  if (data.empty()) return {};
  if (s_->ahead > 0) {
    while (!data.empty()) {
      s_->cv.wait(lk, [&] { return s_->pending() < s_->ahead || s_->rclosed || s_->wclosed; });
      if (s_->wclosed) return ErrClosedPipe();
      if (s_->rclosed) return s_->rerr;
      s_->held.erase(0, s_->held_off);  // moves at most `ahead` bytes
      s_->held_off = 0;
      size_t n = std::min(data.size(), s_->ahead - s_->held.size());
      s_->held.append(data.data(), n);
      data.remove_prefix(n);
      // Woken after the unlock, the reader does not wait for the lock first.
      lk.unlock();
      s_->cv.notify_all();
      lk.lock();
    }
    return {};
  }
  s_->data = data;
  s_->offering = true;
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return !s_->offering || s_->rclosed || s_->wclosed; });
  if (s_->offering) {
    // Closed while offering: withdraw what was not taken.
    s_->offering = false;
    s_->data = {};
    s_->cv.notify_all();
    return s_->rclosed ? s_->rerr : ErrClosedPipe();
  }
  return {};
}

Error PipeWriter::CloseWithError(Error err) {
  {
    ShortGuard lk(s_->mu);
    if (!s_->wclosed) {
      s_->wclosed = true;
      s_->werr = err;
    }
  }
  s_->cv.notify_all();  // this end's handle keeps the state alive
  return {};
}

Error PipeWriter::Close() { return CloseWithError({}); }

PipeWriter::~PipeWriter() { (void)Close(); }

}  // namespace kestrova::sync
