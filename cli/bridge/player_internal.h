#pragma once
// Pieces of the Player shared by its files and tests.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/sync/sync.h"
#include "cli/bridge/rwc.h"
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

// The upstream of a replayed stream. The relay has it answer the browser's
// connection on the relay's own thread (Answer): the response writer reads
// the request from it and writes the response into it. A caller that
// writes the request and reads the response instead gets them through
// pipes, with the response writer on a task of its own. Close fails the
// response writer's later writes and ends the request; it may run more
// than once, also while the response is written.
class replayUpstream final : public io::ReadWriteCloser, public Answerer {
 public:
  replayUpstream(std::shared_ptr<sync::PipeReader> req_r, std::shared_ptr<sync::PipeWriter> req_w,
                 ReplayResponse resp, StreamLog lg, TaskGroup& tasks);
  Result<size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  Error Close() override;
  Error Answer(io::ReadWriteCloser& down) override;

 private:
  const std::shared_ptr<sync::PipeReader> req_r_;
  const std::shared_ptr<sync::PipeWriter> req_w_;
  ReplayResponse resp_;
  const StreamLog lg_;
  TaskGroup& tasks_;
  std::once_flag started_;  // the response writer has been started
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::shared_ptr<sync::PipeReader> res_r_;  // set once by Read
  std::shared_ptr<sync::PipeWriter> res_w_;  // guarded by mu_
};

// How long a stream waits for the script's answer.
sync::Duration StreamWait();

}  // namespace kestrova::bridge
