#include "base/net/hangup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#else
#include <sys/event.h>
#include <sys/time.h>
#include <sys/types.h>
#endif

namespace kestrova::net {
namespace {

// ---- Platform seam -------------------------------------------------------
// Linux: epoll with EPOLLRDHUP (the peer ended its sending side; a full
// close or our own shutdown adds EPOLLHUP) in one-shot mode, woken to stop
// through an eventfd. macOS: kqueue, where a read filter reports the peer's
// end as EV_EOF, woken through a pipe. Both let Add and Remove change the
// set while the thread waits, without waking it.
constexpr uint64_t kWakeKey = 0;

#if defined(__linux__)
Result<io::Fd> newPoller() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return SysError("epoll_create1", errno);
  return io::Fd(fd);
}
Error newWake(io::Fd& r, io::Fd& w) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return SysError("eventfd", errno);
  r = io::Fd(fd);
  w = io::Fd(::dup(fd));
  if (!w.valid()) return SysError("dup", errno);
  return {};
}
bool watchFd(int poller, int fd, uint64_t key, bool wake) {
  epoll_event ev{};
  ev.events = wake ? EPOLLIN : (EPOLLRDHUP | EPOLLONESHOT);
  ev.data.u64 = key;
  return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) == 0;
}
void unwatchFd(int poller, int fd) {
  epoll_event ev{};
  (void)::epoll_ctl(poller, EPOLL_CTL_DEL, fd, &ev);
}
// Waits for events; returns the keys of those that fired.
int waitKeys(int poller, uint64_t* keys, int max) {
  epoll_event evs[64];
  int n = ::epoll_wait(poller, evs, std::min(max, 64), -1);
  for (int i = 0; i < n; ++i) keys[i] = evs[i].data.u64;
  return n;
}
void wakeUp(int w) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
}
#else
Result<io::Fd> newPoller() {
  int fd = ::kqueue();
  if (fd < 0) return SysError("kqueue", errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return io::Fd(fd);
}
Error newWake(io::Fd& r, io::Fd& w) {
  int p[2];
  if (::pipe(p) != 0) return SysError("pipe", errno);
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
  r = io::Fd(p[0]);
  w = io::Fd(p[1]);
  return {};
}
bool watchFd(int poller, int fd, uint64_t key, bool wake) {
  // EV_CLEAR: a read filter reports again only on new data, so a peer that
  // sends more without ending is seen once per arrival, not forever.
  struct kevent ev;
  EV_SET(&ev, fd, EVFILT_READ, EV_ADD | (wake ? 0 : EV_CLEAR), 0, 0,
         reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
  return ::kevent(poller, &ev, 1, nullptr, 0, nullptr) == 0;
}
void unwatchFd(int poller, int fd) {
  struct kevent ev;
  EV_SET(&ev, fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  (void)::kevent(poller, &ev, 1, nullptr, 0, nullptr);
}
int waitKeys(int poller, uint64_t* keys, int max) {
  struct kevent evs[64];
  int n = ::kevent(poller, nullptr, 0, evs, std::min(max, 64), nullptr);
  int out = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(evs[i].udata));
    // Data without the end of the peer's stream is not a hang-up.
    if (key == kWakeKey || (evs[i].flags & (EV_EOF | EV_ERROR))) keys[out++] = key;
  }
  return n < 0 ? n : out;
}
void wakeUp(int w) {
  char b = 0;
  [[maybe_unused]] ssize_t n = ::write(w, &b, 1);
}
#endif
// ---------------------------------------------------------------------------

}  // namespace

Result<std::unique_ptr<HangupWatch>> HangupWatch::New() {
  Result<io::Fd> poller = newPoller();
  if (!poller.ok()) return poller.error();
  io::Fd r, w;
  if (Error e = newWake(r, w)) return e;
  if (!watchFd(poller->get(), r.get(), kWakeKey, true)) return SysError("watch", errno);
  std::unique_ptr<HangupWatch> h(new HangupWatch(std::move(*poller), std::move(r), std::move(w)));
  if (Error e = h->thread_.Start([p = h.get()] { p->loop(); })) return e;
  return h;
}

HangupWatch::HangupWatch(io::Fd poller, io::Fd wake_r, io::Fd wake_w)
    : poller_(std::move(poller)), wake_r_(std::move(wake_r)), wake_w_(std::move(wake_w)) {}

HangupWatch::~HangupWatch() {
  wakeUp(wake_w_.get());
  thread_.join();
}

uint64_t HangupWatch::Add(const Conn& conn, std::function<void()> fn) {
  uint64_t key;
  {
    std::lock_guard lk(mu_);
    key = next_++;
    entries_.emplace(key, Entry{conn.fd(), std::move(fn)});
  }
  if (watchFd(poller_.get(), conn.fd(), key, false)) return key;
  std::lock_guard lk(mu_);
  entries_.erase(key);
  return 0;
}

void HangupWatch::Remove(uint64_t key) {
  if (key == 0) return;
  int fd = -1;
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      fd = it->second.fd;
      entries_.erase(it);
    }
    cv_.wait(lk, [&] { return running_ != key; });
  }
  if (fd >= 0) unwatchFd(poller_.get(), fd);
}

void HangupWatch::loop() {
  uint64_t keys[64];
  for (;;) {
    int n = waitKeys(poller_.get(), keys, 64);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      if (keys[i] == kWakeKey) return;
      fire(keys[i]);
    }
  }
}

void HangupWatch::fire(uint64_t key) {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.fn) return;  // removed meanwhile, or fired before
    fn = std::move(it->second.fn);
    it->second.fn = nullptr;
    running_ = key;
  }
  fn();
  {
    std::lock_guard lk(mu_);
    running_ = 0;
  }
  cv_.notify_all();
}

}  // namespace kestrova::net
