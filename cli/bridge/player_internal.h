#pragma once
// Pieces of the Player shared by its files and tests.

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"
#include "cli/bridge/tasks.h"
#include "cli/schema/exchange.h"

namespace kestrova::bridge {

// What a replayed response is made of.
struct ReplayResponse {
  int major = 1, minor = 1;
  int status = 200;
  schema::Header header;
  schema::Header trailer;
  std::shared_ptr<io::ReadCloser> body;  // already encoded as recorded
};

// The attributes that tie the log lines of one stream together.
struct StreamLog {
  std::string exchange, manifest, method, url, manifest_id;
};

// Writes `resp` as an HTTP/1.x message: the status line with the standard
// reason phrase, "Connection: close" for a non-empty body on HTTP/1.1 and
// later, the Trailer names, the recorded headers sorted (without
// Content-Length, Transfer-Encoding and Trailer: the body is sent as it
// comes and ends with the stream), "Content-Length: 0" for an empty body
// where one is allowed, then the body.
Error WriteReplayResponse(io::Writer& w, ReplayResponse& resp);

// The response writer task: reads and discards the browser's request, then
// writes the response and closes `response`.
void ServeReplayResponse(io::Reader& request, io::WriteCloser& response, ReplayResponse& resp,
                         const StreamLog& lg, TaskGroup& tasks);

// How long a stream waits for the script's answer.
sync::Duration StreamWait();

}  // namespace kestrova::bridge
