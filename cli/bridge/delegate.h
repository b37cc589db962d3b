#pragma once
// What the control channel asks of the object behind it (the Recorder in
// record mode, the Player in replay mode), and the Bridge a browser sees.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "cli/bridge/bridge.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"

namespace kestrova::bridge {

// One stream's answer to the browser, made by handleStream and run by the
// control. One of two calls ends the stream: Serve, once the browser has
// connected to the stream's data socket, or Abort without Serve when it
// never does ("the browser never connected"); a Serve after that Abort
// does nothing. Abort may also come while Serve runs, from another thread
// (the browser hung up, or the control is going away): Serve then returns
// soon. Abort may come more than once, must be quick and must not wait for
// Serve. The control destroys the handler once all calls are over.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Reads the browser's request from `browser` and writes the answer on it,
  // on the caller's thread, then ends `browser` (Close): the end of the
  // stream is how the browser learns that an answer without a length is
  // complete. Returns a failure of writing to `browser` that is worth a log
  // line (a browser that has gone is not a failure of the stream).
  virtual Error Serve(io::ReadWriteCloser& browser) = 0;
  virtual void Abort() = 0;
};

// The browser's side of an answer, as a handler writes it: keeps the first
// failure to write, which means the browser has gone (an answer then ends
// without failing the stream).
class BrowserSide final : public io::Writer {
 public:
  explicit BrowserSide(io::Writer& w) : w_(w) {}
  Error Write(std::string_view data) override { return kept(w_.Write(data)); }
  Error WriteGather(std::span<const std::string_view> parts) override { return kept(w_.WriteGather(parts)); }
  const Error& err() const { return err_; }

 private:
  Error kept(Error e) {
    if (e && !err_) err_ = e;
    return e;
  }
  io::Writer& w_;
  Error err_;
};

// The answer to a stream message. No exchange (and no error) declines the
// request; with an exchange, `handler` serves the browser's data connection,
// and the control owns it from then on.
struct StreamResult {
  std::optional<schema::Exchange> exchange;
  std::unique_ptr<StreamHandler> handler;
  // When not empty: the exchange as Exchange::Write spells it, sent as it
  // is; `exchange` then need hold no more than its exchange_id.
  std::string exchange_json;
};

// Called concurrently from one control thread per connection: all four
// operations must accept concurrent calls.
class delegate {
 public:
  // Delivers further values of an instruction later (a subscription's
  // messages), each as raw JSON.
  using ExtraFn = std::function<void(std::string_view raw)>;

  virtual ~delegate() = default;
  virtual Error handleEvent(schema::Event ev) = 0;
  // The result as raw JSON text (any one JSON value).
  virtual Result<std::string> handleInitBrowser() = 0;
  // `data` is the raw JSON of one instruction; the reply is raw JSON, and an
  // empty reply stands for null. The control passes no `extra`.
  virtual Result<std::string> handleKernel(std::string_view data, ExtraFn extra) = 0;
  virtual Result<StreamResult> handleStream(schema::Manifest manifest) = 0;
};

}  // namespace kestrova::bridge
