#pragma once
// Tells when the peers of many connections hang up, all on one thread: a
// connection's owner that is busy elsewhere (waiting on another connection)
// learns that the peer it serves has gone, without a thread per connection
// to watch it and without a wake-up when nothing happens.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"

namespace kestrova::net {

// Threads: Add and Remove from any thread; the callbacks run on the watch's
// own thread, one at a time. mu_ guards the entries and is never held while
// a callback runs.
class HangupWatch {
 public:
  static Result<std::unique_ptr<HangupWatch>> New();
  ~HangupWatch();  // stops its thread; no callback runs after
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Calls `fn` once, on the watch's thread, when the peer of `conn` has
  // ended its sending side or closed, or the connection has failed or been
  // shut down here. `conn` must stay open (not destroyed) until Remove.
  // Returns the key for Remove, or 0 when `conn` cannot be watched (`fn`
  // then never runs).
  uint64_t Add(const Conn& conn, std::function<void()> fn);
  // Stops watching `key`: once Remove returns, its `fn` is not running and
  // never will. A key of 0 does nothing.
  void Remove(uint64_t key);

 private:
  struct Entry {
    int fd;
    std::function<void()> fn;
  };
  HangupWatch(io::Fd poller, io::Fd wake_r, io::Fd wake_w);
  void loop();
  // Runs the callback of `key`, if it is still watched.
  void fire(uint64_t key);

  const io::Fd poller_;          // epoll or kqueue
  const io::Fd wake_r_, wake_w_;  // ends the loop (the same eventfd on Linux)
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;                 // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t running_ = 0;              // guarded by mu_: the key whose fn runs now
  sync::Task thread_;
};

}  // namespace kestrova::net
