#pragma once
// The bridge of replay mode: answers the browser from an archive. The
// recorded exchanges are loaded into a kernel, the archive's kernel script
// runs on a JavaScript event loop and picks the exchange that answers each
// request, and the stored body is encoded again to the recorded
// content-encoding.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"
#include "cli/bridge/bridge.h"
#include "cli/bridge/delegate.h"
#include "cli/kernel/kernel.h"

namespace kestrova::storage {
class Archive;
}
namespace kestrova::js {
class EventLoop;
}

namespace kestrova::bridge {

class control;
class ScriptHost;
class Runner;

// Calling threads: the control's connection threads (the delegate
// operations, concurrently), whichever thread publishes an event (the
// events callback, which only prints, runs inside its PUBLISH), each
// stream's response-writer and encoder threads,
// and the runner (Close). All JavaScript runs on the event loop's thread.
// The Player keeps no lock of its own beyond out_mu_, which keeps printed
// lines whole.
class Player final : public delegate, public Bridge {
 public:
  ~Player() override;  // Close, then waits for stream tasks

  // Bridge
  Error Close() override;
  sync::Signal Done() override { return done_; }
  std::string Socket() override;

  // delegate
  Error handleEvent(schema::Event ev) override;
  Result<std::string> handleInitBrowser() override;
  Result<std::string> handleKernel(std::string_view data, ExtraFn extra) override;
  Result<StreamResult> handleStream(schema::Manifest manifest) override;

  // Why replay cannot go on: the kernel script ran out of memory or over
  // its time (done is raised then). No error otherwise.
  Error Failure() const;

  // Where events and the script's console lines are printed (standard
  // output unless replaced before NewPlayer).
  static void SetStdoutForTest(io::Writer* w);
  // The replay wait for the script's answer (3 seconds unless replaced).
  static void SetStreamWaitForTest(sync::Duration d);
  // The script's bounds for Players made from now on: the time of one job
  // before the exchanges' share, the whole heap (zero: the built-in
  // bounds), and the time one job gains per byte of the exchanges (none:
  // the built-in share).
  static void SetScriptLimitsForTest(sync::Duration job_time, size_t heap_bytes,
                                     std::optional<sync::Duration> job_time_per_byte = std::nullopt);

 private:
  friend Result<std::unique_ptr<Player>> NewPlayer(storage::Archive& archive,
                                                   const std::string& scriptOverride,
                                                   sync::Signal interrupt);
  explicit Player(storage::Archive& archive);
  class ArchiveFS;
  void onSystemEvent(std::string_view raw);
  // The text of the exchange the script was handed when `reply` (an
  // exchange as the script sent it back) spells that very exchange, with
  // or without the script's "consumed" mark; none otherwise.
  std::optional<std::string_view> handedText(std::string_view reply) const;
  void print(const std::string& line);

  storage::Archive& archive_;
  std::unique_ptr<ArchiveFS> fs_;
  std::unique_ptr<kernel::VM> vm_;
  kernel::Context bridge_;
  kernel::Context backend_;
  kernel::Context browser_;
  std::string script_;
  // The exchanges as the script was handed them (the kernel's "exchanges"),
  // and each one's text in them by its exchange_id as written there. Set
  // before the control starts, then only read.
  std::shared_ptr<const std::string> handed_;
  std::unordered_map<std::string_view, std::string_view> handed_by_id_;
  sync::Signal done_;
  sync::Once done_once_;
  std::atomic<bool> events_initialized_{false};
  std::atomic<bool> closed_{false};
  sync::TaskGroup tasks_;
  // Declared so that the loop goes first, then the host it calls, then the
  // host's runner.
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<ScriptHost> host_;
  std::unique_ptr<js::EventLoop> evloop_;
  sync::Task fault_watch_;  // raises done when the loop faults
  std::unique_ptr<control> control_;  // last: destroyed first
};

// Loads the archive's exchanges into a new kernel, starts the kernel script
// (the archive's, or the file `scriptOverride` when not empty) and the
// control channel. `archive` must outlive the Player. `interrupt` (an exit
// signal) ends a script whose top level does not return.
Result<std::unique_ptr<Player>> NewPlayer(storage::Archive& archive,
                                          const std::string& scriptOverride,
                                          sync::Signal interrupt = sync::Signal());

}  // namespace kestrova::bridge
