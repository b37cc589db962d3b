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

// The answer to a stream message. No exchange (and no error) declines the
// request; with an exchange, `upstream` is the byte stream to relay the
// browser's data connection into, and the control owns it from then on.
struct StreamResult {
  std::optional<schema::Exchange> exchange;
  std::unique_ptr<io::ReadWriteCloser> upstream;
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
