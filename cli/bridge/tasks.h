#pragma once
// A group of detached tasks that an owner can wait for before the state
// they use goes away.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/sync/sync.h"

namespace kestrova::bridge {

class TaskGroup {
 public:
  // Runs `fn` on a thread of its own (sync::Go), counted until it returns.
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    sync::Go([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // release what the task held before the count drops
      std::lock_guard lk(mu_);
      if (--running_ == 0) cv_.notify_all();
    });
  }
  // Waits until every task has returned.
  void WaitIdle() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  int Running() {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace kestrova::bridge
