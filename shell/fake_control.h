#pragma once
// A fake of the tool's control socket for testing the browsers (the
// stand-in and kestrova-chromium). It
// records every message; answers "init_browser" with a fixed reply (whose
// "script" the stand-in runs in its pages); answers "kernel" messages as
// the replay tool's kernel answers a browser (PUBLISH reaches one
// subscriber, SUBSCRIBE fails for want of a callback, anything else is
// null); and serves "stream" messages by relaying the browser's HTTP/1.1
// request to the plain-HTTP origin named in the manifest (with
// "Connection: close", so that the origin's close ends the response as the
// tool's would). HTTPS origins are refused with an error reply.
//
// Threads: one accept thread and one per connection and per data socket,
// all joined by the destructor. Everything recorded is guarded by mu_.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace kestrova::net {
class Conn;
class Listener;
}  // namespace kestrova::net

namespace kestrova::shell {

class FakeControl {
 public:
  // Data sockets are made in `dir`; the control socket is dir/control.sock.
  explicit FakeControl(std::string dir);
  ~FakeControl();
  Error Start();
  std::string socket_path() const { return dir_ + "/control.sock"; }

  // Set before Start.
  json::Value init_result = json::Value::object();
  // Streams whose URL contains `part` get no reply / an error reply.
  void DeclineIf(std::string part) { decline_.push_back(std::move(part)); }
  void RefuseIf(std::string part, std::string text) { refuse_.push_back({std::move(part), std::move(text)}); }

  // Every message received ({"type","data"}), in arrival order.
  std::vector<json::Value> Messages() const;
  // Messages of one type.
  std::vector<json::Value> Messages(std::string_view type) const;
  // Waits until `n` messages have arrived; false on timeout.
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;
  // The raw head of every request relayed, in arrival order.
  std::vector<std::string> RequestHeads() const;
  // Waits until `n` request heads have arrived; false on timeout.
  bool WaitForRequestHeads(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(std::shared_ptr<net::Conn> c);
  void relay(std::shared_ptr<net::Listener> l, std::string url);
  void spawn(std::function<void()> fn);

  const std::string dir_;
  std::vector<std::string> decline_;
  std::vector<std::pair<std::string, std::string>> refuse_;
  std::unique_ptr<net::Listener> listener_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json::Value> messages_;                        // guarded by mu_
  std::vector<std::string> heads_;                           // guarded by mu_
  std::vector<std::thread> threads_;                         // guarded by mu_
  std::vector<std::shared_ptr<net::Listener>> data_;         // guarded by mu_
  std::vector<std::shared_ptr<net::Conn>> conns_;            // guarded by mu_
  bool stopping_ = false;                                    // guarded by mu_
  int next_sock_ = 0;                                        // guarded by mu_
};

}  // namespace kestrova::shell
