#pragma once
// Socket connections and listeners (TCP and unix-domain).
//
// Close() may be called from any thread while another thread is blocked in
// Read, Write or Accept: it shuts the socket down so the blocked call
// returns, and every later call on this side fails with ErrNetClosed()
// ("use of closed network connection"). The descriptor itself is released
// by the destructor, so it is never reused under a concurrent call.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/io/io.h"

namespace kestrova::net {

class Conn : public io::ReadWriteCloser {
 public:
  explicit Conn(io::Fd fd);
  ~Conn() override;
  Result<size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  // One gather write (sendmsg) of the pieces, without joining them.
  Error WriteGather(std::span<const std::string_view> parts) override;
  Error Close() override;
  // Ends the sending side (shutdown SHUT_WR); reads go on.
  Error CloseWrite();
  int fd() const { return fd_.get(); }
  bool closed() const { return closed_.load(); }
  // "host:port" with IPv6 hosts in brackets; "" for unix sockets without a name.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // Unix sockets: the peer's user id, or an error.
  Result<uint32_t> PeerUid() const;

 private:
  io::Fd fd_;
  std::atomic<bool> closed_{false};
};

// Dials host:port ("[::1]:443" for IPv6) over TCP. Errors read
// "dial tcp <addr>: <reason>".
Result<std::unique_ptr<Conn>> DialTCP(const std::string& address);
// Connects to a unix stream socket.
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path);

// "i/o timeout": a bounded wait ran out.
const Error& ErrTimeout();

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrNetClosed() once closed.
  Result<std::unique_ptr<Conn>> Accept() { return AcceptWithin(std::chrono::milliseconds(-1)); }
  // As Accept, waiting at most `limit` (negative: without end); ErrTimeout()
  // when none came in time.
  virtual Result<std::unique_ptr<Conn>> AcceptWithin(std::chrono::milliseconds limit) = 0;
  // Stops accepting; a blocked Accept returns. Safe from any thread.
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// Listens on a unix stream socket at `path` (an existing file there makes
// it fail: remove it first). Close() also removes the socket file.
// `mode` is applied to the socket file (e.g. 0600).
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode = 0666);
// Listens on TCP host:port; port 0 picks a free one (see Addr()).
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address);

// Splits "host:port" / "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport);
// Joins, bracketing hosts that contain a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace kestrova::net
