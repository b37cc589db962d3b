#include "base/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestrova::net {

const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::New("i/o timeout"));  // never destroyed, as ErrEOF
  return e;
}
namespace {

// ---- Platform seam -------------------------------------------------------
// Linux has SOCK_CLOEXEC, accept4, MSG_NOSIGNAL and wakes a blocked accept
// when the listening socket is shut down. macOS has none of these: flags are
// set after the fact, SO_NOSIGPIPE replaces MSG_NOSIGNAL, and a listener
// waits in poll() beside a wake-up pipe.
#if defined(__linux__)
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr bool kShutdownWakesAccept = true;

int newSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int acceptFd(int lfd) { return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); }
#else
constexpr int kSendFlags = 0;
constexpr bool kShutdownWakesAccept = false;

void prepareFd(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}
int newSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) prepareFd(fd);
  return fd;
}
int acceptFd(int lfd) {
  int fd = ::accept(lfd, nullptr, nullptr);
  if (fd >= 0) {
    prepareFd(fd);
    // The listener does not block (see SocketListener::init); here an
    // accepted socket inherits that, and our connections block.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}
#endif

Result<uint32_t> peerUid(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return SysError("getsockopt SO_PEERCRED", errno);
  }
  return static_cast<uint32_t>(cred.uid);
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return SysError("getpeereid", errno);
  return static_cast<uint32_t>(uid);
#endif
}
// ---------------------------------------------------------------------------

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, std::min(max, sizeof un->sun_path)));
    }
    default:
      return "";
  }
}

using NameFn = int (*)(int, sockaddr*, socklen_t*);
std::string addrOf(int fd, NameFn fn) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fn(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss, len);
}

Error unixAddr(const std::string& path, sockaddr_un* out) {
  *out = {};
  out->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof out->sun_path) return ErrnoError(EINVAL);
  std::memcpy(out->sun_path, path.data(), path.size());
  return {};
}

// connect(2) that finishes the handshake when a signal interrupts it.
int connectFd(int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
  return soerr;
}

class SocketListener final : public Listener {
 public:
  // `unlink_path` is removed on Close when it still names this socket.
  SocketListener(io::Fd fd, std::string addr, std::string unlink_path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), addr_(std::move(addr)), unlink_path_(std::move(unlink_path)),
        dev_(dev), ino_(ino) {}

  Error init() {
    if (kShutdownWakesAccept) return {};
    // Several threads may poll for one connection; those that lose the race
    // to accept it must not block in accept, where Close cannot reach them.
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    int p[2];
    if (::pipe(p) != 0) return SysError("pipe", errno);
    wake_r_ = io::Fd(p[0]);
    wake_w_ = io::Fd(p[1]);
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
    return {};
  }

  Result<std::unique_ptr<Conn>> AcceptWithin(std::chrono::milliseconds limit) override {
    using clock = std::chrono::steady_clock;
    const bool bounded = limit.count() >= 0;
    const clock::time_point until = clock::now() + (bounded ? limit : std::chrono::milliseconds(0));
    for (;;) {
      if (closed_.load()) return ErrNetClosed();
      int wait = -1;
      if (bounded) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
        wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
      }
      if (!kShutdownWakesAccept || bounded) {
        // On systems where shutdown does not wake a blocked accept, Close
        // writes to the wake pipe instead.
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_r_.valid() ? wake_r_.get() : -1, POLLIN, 0}};
        int r = ::poll(p, 2, wait);
        if (r < 0 && errno != EINTR) return Wrap(ErrnoError(errno), "accept " + addr_);
        if (closed_.load()) return ErrNetClosed();
        if (r == 0 && bounded && clock::now() >= until) return ErrTimeout();
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      }
      int c = acceptFd(fd_.get());
      if (c >= 0) {
        io::Fd cfd(c);
        if (closed_.load()) return ErrNetClosed();
        return std::make_unique<Conn>(std::move(cfd));
      }
      int e = errno;
      if (closed_.load()) return ErrNetClosed();
      // A client that gave up before we accepted it is not our failure.
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK) continue;
      return Wrap(ErrnoError(e), "accept " + addr_);
    }
  }

  Error Close() override {
    if (closed_.exchange(true)) return ErrNetClosed();
    if (kShutdownWakesAccept) {
      ::shutdown(fd_.get(), SHUT_RDWR);
    } else {
      char b = 0;
      if (::write(wake_w_.get(), &b, 1) < 0) {
        // The pipe is never full: one byte per listener, written once.
      }
    }
    if (!unlink_path_.empty()) {
      // Another process may have taken the path over since we bound it;
      // its socket is not ours to remove.
      struct stat st {};
      if (::lstat(unlink_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        ::unlink(unlink_path_.c_str());
      }
    }
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  io::Fd fd_;  // released by the destructor only, so a racing Accept never sees a reused number
  io::Fd wake_r_, wake_w_;
  const std::string addr_;
  const std::string unlink_path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Conn::Conn(io::Fd fd) : fd_(std::move(fd)) {}
Conn::~Conn() = default;

Result<size_t> Conn::Read(std::span<char> buf) {
  if (closed_.load()) return ErrNetClosed();
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (closed_.load()) return ErrNetClosed();
    if (n == 0) return ErrEOF();
    if (errno == EINTR) continue;
    return Wrap(ErrnoError(errno), "read");
  }
}

Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return ErrNetClosed();
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return ErrNetClosed();
      return Wrap(ErrnoError(errno), "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Pieces handed to one sendmsg; more go out in turns (IOV_MAX is far above).
constexpr size_t kGatherPieces = 64;

Error Conn::WriteGather(std::span<const std::string_view> parts) {
  size_t i = 0, off = 0;  // the next byte to send: parts[i][off]
  for (;;) {
    while (i < parts.size() && off == parts[i].size()) {
      ++i;
      off = 0;
    }
    if (i == parts.size()) return {};
    iovec iov[kGatherPieces];
    size_t count = 0;
    for (size_t j = i; j < parts.size() && count < kGatherPieces; ++j) {
      std::string_view p = j == i ? parts[j].substr(off) : parts[j];
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    if (closed_.load()) return ErrNetClosed();
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd_.get(), &msg, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return ErrNetClosed();
      return Wrap(ErrnoError(errno), "write");
    }
    for (size_t sent = static_cast<size_t>(n); sent > 0;) {
      const size_t step = std::min(sent, parts[i].size() - off);
      sent -= step;
      off += step;
      if (off == parts[i].size()) {
        ++i;
        off = 0;
      }
    }
  }
}

Error Conn::Close() {
  if (closed_.exchange(true)) return ErrNetClosed();
  // shutdown, not close: a Read or Write blocked in another thread returns,
  // and the number cannot be reused under it before the destructor.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

Error Conn::CloseWrite() {
  if (closed_.load()) return ErrNetClosed();
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return SysError("close write", errno);
  return {};
}

std::string Conn::LocalAddr() const { return addrOf(fd_.get(), ::getsockname); }
std::string Conn::RemoteAddr() const { return addrOf(fd_.get(), ::getpeername); }
Result<uint32_t> Conn::PeerUid() const { return peerUid(fd_.get()); }

Result<std::unique_ptr<Conn>> DialTCP(const std::string& address) {
  const std::string prefix = "dial tcp " + address;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Wrap(hp.error(), "dial tcp");
  auto [host, port] = hp.value();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoError(errno).message() : ::gai_strerror(rc);
    for (char& ch : why) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return Wrap(Error::New(why), prefix + ": lookup " + host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Error first;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    io::Fd fd(newSocket(ai->ai_family));
    if (!fd.valid()) {
      if (!first) first = SysError("socket", errno);
      continue;
    }
    if (int e = connectFd(fd.get(), ai->ai_addr, ai->ai_addrlen)) {
      if (!first) first = SysError("connect", e);
      continue;
    }
    // Request heads and small frames must not wait for Nagle's timer.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Conn>(std::move(fd));
  }
  if (!first) first = Error::New("no suitable address found");
  return Wrap(first, prefix);
}

Result<std::unique_ptr<Conn>> DialUnix(const std::string& path) {
  const std::string prefix = "dial unix " + path;
  sockaddr_un sa;
  if (Error e = unixAddr(path, &sa)) return Wrap(Wrap(e, "connect"), prefix);
  io::Fd fd(newSocket(AF_UNIX));
  if (!fd.valid()) return Wrap(SysError("socket", errno), prefix);
  if (int e = connectFd(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa)) {
    return Wrap(SysError("connect", e), prefix);
  }
  return std::make_unique<Conn>(std::move(fd));
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode) {
  const std::string prefix = "listen unix " + path;
  sockaddr_un sa;
  if (Error e = unixAddr(path, &sa)) return Wrap(Wrap(e, "bind"), prefix);
  io::Fd fd(newSocket(AF_UNIX));
  if (!fd.valid()) return Wrap(SysError("socket", errno), prefix);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Wrap(SysError("bind", errno), prefix);
  }
  // The mode is set before listen(): until then nobody can connect, so no
  // peer slips in under the default permissions.
  struct stat st {};
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Wrap(SysError("chmod", e), prefix);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Wrap(SysError("listen", e), prefix);
  }
  auto l = std::make_unique<SocketListener>(std::move(fd), path, path, st.st_dev, st.st_ino);
  if (Error e = l->init()) {
    ::unlink(path.c_str());
    return Wrap(e, prefix);
  }
  return std::unique_ptr<Listener>(std::move(l));
}

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address) {
  const std::string prefix = "listen tcp " + address;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Wrap(hp.error(), "listen tcp");
  auto [host, port] = hp.value();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0) return Wrap(Error::New(::gai_strerror(rc)), prefix + ": lookup " + host);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  io::Fd fd(newSocket(res->ai_family));
  if (!fd.valid()) return Wrap(SysError("socket", errno), prefix);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) return Wrap(SysError("bind", errno), prefix);
  if (::listen(fd.get(), SOMAXCONN) != 0) return Wrap(SysError("listen", errno), prefix);
  std::string addr = addrOf(fd.get(), ::getsockname);
  auto l = std::make_unique<SocketListener>(std::move(fd), addr, "", 0, 0);
  if (Error e = l->init()) return Wrap(e, prefix);
  return std::unique_ptr<Listener>(std::move(l));
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + hostport + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return fail(kMissingPort);
  std::string host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  return std::pair{host, hostport.substr(i + 1)};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace kestrova::net
