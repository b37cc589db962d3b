#pragma once
// One recorded stream: the handler that proxies the browser's request
// upstream and records the exchange.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/http/h2.h"
#include "base/http/http1.h"
#include "cli/bridge/delegate.h"
#include "cli/bridge/recorder.h"
#include "cli/bridge/recorder_internal.h"
#include "cli/schema/exchange.h"

namespace kestrova::storage {
class Workspace;
}

namespace kestrova::bridge {

// Threads: Serve runs on the control's connection thread and does the
// stream's work in order: read the browser's request, send it upstream,
// relay the response while its body is stored, write the exchange file.
// Beside it run only an HTTP/2 client's reader and uploader (the uploader
// sends the request body, so it closes the body's record) and, for a body
// with a content-encoding, the decoder. Abort comes from any thread: before
// Serve it ends the stream itself; during Serve it only closes the upstream
// connection (whose Close is thread-safe), which makes Serve return.
//
// The Exchange is filled in a fixed order: the request record before the
// request goes upstream (closing the request body only reads it), the
// response record before the relay starts (the decoder then sets its blob
// ID); it is written out after the uploader and the decoder have been
// joined.
class RecordedStream final : public StreamHandler {
 public:
  // Takes over `upstream` (TCP, or TLS over it), whose Close is thread-safe.
  RecordedStream(std::shared_ptr<Recorder::Journal> journal, storage::Workspace& workspace,
                 schema::Exchange exchange, std::string authority, bool http2,
                 std::unique_ptr<io::ReadWriteCloser> upstream);

  Error Serve(io::ReadWriteCloser& browser) override;
  void Abort() override;

  // Journals an event of this exchange: `key` names the record that
  // `record` writes beside "exchange_id" (none when `key` is empty), and
  // "error" holds `err`'s text when set.
  void Log(std::string_view typ, std::string_view key, const DataFn& record, const Error& err);
  schema::Exchange& exchange() { return exchange_; }
  storage::Workspace& workspace() { return workspace_; }
  // The request side's outcome, set once (request read or request body
  // closed); read only after the request body is closed.
  void SetRequestOutcome(Error err) { request_err_ = std::move(err); }

 private:
  enum State { kIdle, kServing, kDone };

  // The steps of Serve, in order.
  Error proxy(io::ReadWriteCloser& browser);
  http::Request outgoing(http::Request& in, const std::vector<std::string>& order);
  Result<http::Response> roundTrip(http::Request& out);
  Error relay(http::Response& resp, io::ReadWriteCloser& browser);
  void closeUpstream();
  void finish(const Error& response_err);

  const std::shared_ptr<Recorder::Journal> journal_;
  storage::Workspace& workspace_;
  schema::Exchange exchange_;
  const std::string authority_;  // the manifest URL's host, with its port if given
  const bool http2_;
  const std::unique_ptr<io::ReadWriteCloser> upstream_;
  std::unique_ptr<http::H2Client> h2_;
  std::unique_ptr<io::BufReader> upstream_br_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> aborted_{false};  // Abort came while serving
  Error request_err_;
  Error browser_err_;  // the relay's failure to write to the browser
};

// The header names of a request head in wire order, spelled as the browser
// wrote them (the text before each line's first colon; `head_lines` as
// http::Request gives them). Stricter than the parser, which joins a folded
// line to the one before: here every line needs a colon, else
// "line[%d]: missing colon" with the line's number, the request line being 0.
Result<std::vector<std::string>> HeaderOrder(const std::vector<std::string>& head_lines);

}  // namespace kestrova::bridge
