#pragma once
// A DevTools protocol client over the pipe that Chromium opens with
// --remote-debugging-pipe: JSON messages, each ended by a NUL byte, that we
// write to the browser's descriptor 3 and read from its descriptor 4.
// Commands carry an "id" and get one answer with the same id; everything
// else is an event. With flat sessions (Target.setAutoAttach with "flatten")
// every message names its target's session in "sessionId".
//
// Threads: one reader thread (started by the constructor) parses what the
// browser writes, completes the waiting Call and hands each event to the
// event callback, on the reader thread and in the browser's order. Call and
// Post may be used from any thread, the event callback included (the answer
// arrives on the reader thread, so the callback must not Call: it would wait
// for itself). writer_mu_ serialises writes; mu_ guards the waiting calls.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/json/json.h"
#include "base/sync/sync.h"

namespace kestrova::chromium {

// The event callback: the method, the params and the session ("" for the
// browser's own).
using EventFn = std::function<void(const std::string& method, const json::Value& params,
                                   const std::string& session)>;

// "devtools: connection closed": the browser went away (or Close ran)
// before it answered.
const Error& ErrDevToolsClosed();

class DevTools {
 public:
  // Takes ownership of both descriptors: `to_browser` is the write end of
  // the browser's descriptor 3, `from_browser` the read end of its 4.
  DevTools(io::Fd to_browser, io::Fd from_browser, EventFn on_event);
  // Closes both descriptors and waits for the reader thread.
  ~DevTools();
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // Sends a command and waits at most `timeout` for its answer: the
  // "result" object, or the browser's "error" message as an error.
  Result<json::Value> Call(std::string_view method, const json::Value& params = json::Value::object(),
                           const std::string& session = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a command without waiting for its answer (failures are dropped).
  void Post(std::string_view method, const json::Value& params = json::Value::object(),
            const std::string& session = "");

  // Fires when the browser's side of the pipe has ended (it exited) or
  // Close ran; waiting calls have failed with ErrDevToolsClosed() by then.
  const sync::Signal& Closed() const { return closed_; }
  // Stops writing; the reader ends when the browser closes its side.
  void Close();

 private:
  using Answer = sync::Queue<Result<json::Value>>;
  Result<int64_t> send(std::string_view method, const json::Value& params, const std::string& session,
                       std::shared_ptr<Answer> answer);
  void readLoop();
  void dispatch(std::string_view text);

  io::Fd to_browser_;
  io::Fd from_browser_;
  const EventFn on_event_;
  std::mutex writer_mu_;
  std::atomic<int64_t> next_id_{0};
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Answer>> waiting_;  // guarded by mu_
  bool ended_ = false;                                  // guarded by mu_
  sync::Signal closed_;
  sync::Task reader_;
};

}  // namespace kestrova::chromium
