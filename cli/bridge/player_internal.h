#pragma once
// Pieces of the Player shared by its files and tests.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/http/http1.h"
#include "base/io/io.h"
#include "base/sync/sync.h"
#include "cli/bridge/delegate.h"

namespace kestrova::storage { class Archive; }

namespace kestrova::bridge {

// The recorded exchanges as one JSON array, and where each one's text
// begins in it and how long it is.
struct LoadedExchanges {
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;
};

// Loads every exchange that `links` (tree path to blob) name into one JSON
// array, in the order of the links, each as Exchange::Write gives it for
// the record it decodes to; logs one line per exchange. A file that does
// not decode (or is missing, or damaged) fails the load, and the first in
// link order names the error. The files are shared out among a few threads.
Result<LoadedExchanges> LoadExchanges(const storage::Archive& archive,
                                      const std::map<std::string, std::string>& links);

// The recorded answer to one stream.
struct ReplayAnswer {
  // Protocol version, status with its reason phrase, header and trailer as
  // recorded; no body.
  http::Response head;
  std::unique_ptr<io::ReadCloser> stored;  // the stored body, without coding
  std::string coding;  // the recorded Content-Encoding, a known one, or ""
  bool truncated = false;  // recorded cut off: sent cut off where the body ends
};

// The attributes that tie the log lines of one stream together.
struct StreamLog {
  std::string exchange, manifest, method, url, manifest_id, topic;
};

// One replayed stream. Serve reads the browser's request and drops it (its
// body too), then writes the recorded response, the stored body compressed
// again to the recorded coding as it goes out, and ends the connection; all
// on the caller's thread. The body goes out as it comes (its length differs
// from the recorded one), "Connection: close" announcing a non-empty one,
// chunked from HTTP/1.1 on: a body that fails (a blob whose checksum does
// not match, an encoder) or was recorded cut off goes without its last
// chunk, so the browser sees it cut off, not whole. Abort before Serve
// releases the stored body; during Serve it has nothing to end.
class ReplayedStream final : public StreamHandler {
 public:
  ReplayedStream(ReplayAnswer answer, StreamLog lg);
  Error Serve(io::ReadWriteCloser& browser) override;
  void Abort() override;

 private:
  Error answer(io::ReadWriteCloser& browser);
  void finalClose();

  ReplayAnswer answer_;
  const StreamLog lg_;
  std::atomic<bool> started_{false};  // Serve or Abort has begun
};

// How long a stream waits for the script's answer.
sync::Duration StreamWait();

}  // namespace kestrova::bridge
