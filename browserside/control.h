#pragma once
// The browser's side of the control socket: one message per connection,
// {"type": ..., "data": ...}, answered by one JSON object and a newline, or
// by nothing when the tool closes the connection without a reply.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace kestrova::net {
class Conn;
}

namespace kestrova::browserside {

// Sets receive and send time-outs on a connection, so that a peer that
// stops answering cannot hold a load forever.
void SetTimeouts(net::Conn& conn, std::chrono::milliseconds timeout);

// A new identifier for what the browser names itself (its events): prefix,
// "_", 32 upper-case hex digits (the time in nanoseconds, then a counter
// that starts at a random value).
std::string NewID(std::string_view prefix);

class ControlClient {
 public:
  ControlClient(std::string socket_path, std::chrono::milliseconds timeout)
      : path_(std::move(socket_path)), timeout_(timeout) {}

  // Sends one message with `data_json` (one JSON value) as its data. Returns
  // the reply's "result" (JSON null when the reply has none), std::nullopt
  // when there was no reply, or an error: the reply's "error" text as it
  // came, or the failure to talk to the socket.
  Result<std::optional<json::Value>> Call(std::string_view type, std::string_view data_json) const;

  // Sends one event: a new "event_id", the time now, `type`, `data_json`
  // (one JSON value) and, when not empty, the attachment (Base64 text).
  Error SendEvent(std::string_view type, std::string_view data_json,
                  std::string_view attachment_b64 = "") const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestrova::browserside
