#pragma once
// The tool's side of the browser contract: a unix socket at
// "/tmp/control.sock" that takes one JSON message per connection, hands it to
// a delegate and writes the reply. A stream message also gets a data socket
// of its own (in a private directory), whose one connection the delegate's
// stream handler serves.

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/net/hangup.h"
#include "base/sync/sync.h"
#include "cli/bridge/delegate.h"

namespace kestrova::bridge {

// Threads: a few threads wait for connections; each serves the one it
// accepts, and for a stream goes on to accept the data connection and have
// the stream's handler serve it, then waits for the next connection. One
// more thread (watch_) notices browsers that hang up mid-stream. The fields are set before
// the first of these threads starts and never change; tasks_ (internally
// locked) counts the threads and knows how to end each live connection and
// relay.
class control {
 public:
  ~control();  // Close if not yet closed; ends live connections and relays and waits for their threads
  control(const control&) = delete;
  control& operator=(const control&) = delete;

  // The control socket's path: "/tmp/control.sock".
  std::string Socket() const { return socket_path_; }
  // Stops accepting (removing the socket file, unless another control has
  // taken the path over) and removes the control directory. Connections
  // being handled are not waited for. Returns the listener's close error.
  Error Close();
  // For when the browser has gone: ends the streams whose browser never
  // connected, and waits up to `limit` for the others to finish. False when
  // some were still running then.
  bool FinishStreams(sync::Duration limit);
  // The private directory (mode 0700) that holds the data sockets.
  const std::string& Dir() const { return dir_; }
  // Data sockets kept listening for the next stream.
  size_t SpareSocketsForTest() {
    std::lock_guard lk(spares_mu_);
    return spares_.size();
  }

 private:
  friend Result<std::unique_ptr<control>> newControl(delegate& d, bool keep_data_sockets);
  control(delegate& d, bool keep_data_sockets, std::string dir, std::string socket_path,
          std::shared_ptr<net::Listener> listener, std::unique_ptr<net::HangupWatch> watch);
  void acceptLoop();
  void serve(std::shared_ptr<net::Conn> conn);
  // `then` receives what is to run on the connection's thread once the
  // connection is closed (a stream's data connection).
  Error handleMessage(io::Writer& w, io::Reader& r, std::function<void()>& then);
  Result<std::optional<std::string>> handleEvent(std::string_view data);
  Result<std::optional<std::string>> handleStream(std::string_view data, std::function<void()>& then);

  // A data socket that served its stream's browser, listening for the
  // next stream's: making one per stream (a file, a socket, a listen) is a
  // large share of a short answer.
  struct spareSocket {
    std::string path;
    std::shared_ptr<net::Listener> listener;
  };
  std::optional<spareSocket> takeSpare();
  // False when it is not kept (closing, or enough spares): close it then.
  bool putSpare(spareSocket s);
  static constexpr size_t kMaxSpareSockets = 64;

  delegate& delegate_;
  const bool keep_data_sockets_;
  const std::string dir_;
  const std::string socket_path_;
  const std::shared_ptr<net::Listener> listener_;
  const std::unique_ptr<net::HangupWatch> watch_;
  const uid_t euid_ = ::geteuid();  // whose connections are served
  std::atomic<bool> closed_{false};
  // Threads waiting in Accept, or about to (see acceptLoop); the first is
  // started last, by newControl.
  std::atomic<int> waiting_{1};
  static constexpr int kSpareAcceptors = 4;
  // Streams from their reply to their end; aborting it ends those whose
  // browser has not connected.
  sync::TaskGroup streams_;
  std::mutex spares_mu_;
  std::vector<spareSocket> spares_;  // guarded by spares_mu_; none once closed
  sync::TaskGroup tasks_;  // last: its threads use the rest
};

// Listens on the control socket and starts accepting. A socket left by a
// session that has died is replaced; one that a live session answers on
// fails ("another kestrova session is running ..."). Only peers running as this user are served; the
// socket file has mode 0600. `d` must outlive the control: a delegate that
// owns its control should declare it last so it is destroyed first.
//
// With `keep_data_sockets`, a data socket that served its browser serves a
// later stream (for short answers, where making one per stream is a large
// share); without, each stream's goes when it ends.
Result<std::unique_ptr<control>> newControl(delegate& d, bool keep_data_sockets = false);

// Test hooks. The control directory is made under `base` and the socket is
// `base`/control.sock; "" restores "/tmp" and "/tmp/control.sock".
void SetControlBaseForTest(std::string base);
// How long a data socket waits for the browser; zero restores 10 seconds.
void SetDataAcceptLimitForTest(sync::Duration limit);
// The largest message read; zero restores 64 MiB.
void SetMessageLimitForTest(size_t bytes);

}  // namespace kestrova::bridge
