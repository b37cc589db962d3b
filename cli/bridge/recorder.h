#pragma once
// The bridge of record mode: journals what the browser reports into the
// recording's workspace, writes the version and browser records and the
// kernel script, and proxies every browser request upstream, recording the
// exchange.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"
#include "cli/bridge/bridge.h"
#include "cli/bridge/delegate.h"

namespace kestrova::storage {
class Workspace;
}

namespace kestrova::bridge {

class control;

// Calling threads: the control's connection threads (handleEvent,
// handleInitBrowser, handleKernel, handleStream, and the streams' handlers,
// all concurrently), and the runner (Close). The journal writer is
// guarded by journal_->mu, which is held only around one line's write and
// around browser-record creation, never across network I/O. Close lets the
// streams that have begun finish first, for a while; streams hold a
// reference to the journal so that events of an exchange that finishes
// after that fail cleanly on the closed journal.
class Recorder final : public delegate, public Bridge {
 public:
  ~Recorder() override;  // closes if needed; streams in flight end with the control

  // Bridge
  Error Close() override;
  sync::Signal Done() override { return done_; }
  std::string Socket() override;

  // delegate
  Error handleEvent(schema::Event ev) override;
  Result<std::string> handleInitBrowser() override;
  Result<std::string> handleKernel(std::string_view data, ExtraFn extra) override;
  Result<StreamResult> handleStream(schema::Manifest manifest) override;

  // Makes a new event of `typ` whose data is the raw JSON `data` and
  // journals it; a failure is logged, not returned.
  void log(std::string_view typ, std::string data);

  struct Journal;
  struct Dials;

 private:
  friend Result<std::unique_ptr<Recorder>> NewRecorder(storage::Workspace& workspace);
  explicit Recorder(storage::Workspace& workspace);

  storage::Workspace& workspace_;
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<Dials> dials_;
  sync::Signal done_;
  sync::Once done_once_;
  std::unique_ptr<control> control_;  // last: destroyed first, so no call arrives after the rest
};

// Links the version record and the kernel script into `workspace`, starts
// the control channel and opens the journal. `workspace` must outlive the
// Recorder.
Result<std::unique_ptr<Recorder>> NewRecorder(storage::Workspace& workspace);

}  // namespace kestrova::bridge
