#pragma once
// HTTP/2 client for one request over an established connection (normally a
// TLS connection that negotiated "h2"), speaking the way Chrome does: its
// SETTINGS in its order, its connection window, HEADERS with Chrome's
// priority, pseudo-headers in Chrome's order and regular headers in the
// caller's order. Bodies pass through untouched: no compression is added
// and none is removed.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "base/http/http1.h"
#include "base/io/io.h"
#include "base/sync/sync.h"

typedef struct nghttp2_session nghttp2_session;

namespace kestrova::http {

// What Chrome 133 sends first on every HTTP/2 connection.
inline constexpr uint32_t kH2HeaderTableSize = 65536;
inline constexpr uint32_t kH2InitialWindowSize = 6291456;
inline constexpr uint32_t kH2MaxHeaderListSize = 262144;
inline constexpr uint32_t kH2ConnectionWindowIncrement = 15663105;

// One client connection, used for one request.
//
// Threads: RoundTrip and Close are called by the owner; the response body
// may be read from another thread. Incoming frames are read by whichever
// thread waits for them (the head, body bytes, or room to send the request
// body), one at a time, while the others wait for what it reads: a request
// without a body runs wholly on its caller's thread. An upload task streams
// a request body. mu_ guards the nghttp2 session and the stream state and is
// never held while reading or writing the connection; write_mu_ keeps
// outgoing frames in order and is held only while writing.
class H2Client {
 public:
  // Borrows `conn`, which must outlive this client and which Close closes
  // (that is how a blocked read ends). Sends the connection preface,
  // SETTINGS and the connection WINDOW_UPDATE.
  static Result<std::unique_ptr<H2Client>> New(io::ReadWriteCloser& conn);
  ~H2Client();  // Close()
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends `req` (method, url, host, header, header_order, content_length,
  // body) and waits for the response head. The request body is taken over,
  // streamed with flow control and closed once sent or abandoned. The
  // response body reads at the caller's pace: flow-control windows are
  // only reopened as it is read. It must not be read after Close. Call once.
  Result<Response> RoundTrip(Request& req);

  // Ends everything: closes the connection, stops the upload and waits for
  // it and for a read in progress. Always returns; a pending body read
  // fails.
  Error Close();

  // For the response body.
  Result<size_t> ReadBody(std::span<char> buf);
  Error CloseBody();

 private:
  struct Callbacks;
  explicit H2Client(io::ReadWriteCloser& conn) : conn_(conn) {}
  Error init();
  // Sends whatever nghttp2 has queued.
  Error flush();
  // Waits until `ready` holds (under mu_, held through `lk`) or the
  // exchange fails or closes, reading frames meanwhile unless another
  // thread is at it.
  void awaitLocked(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready);
  // One read of the connection, fed to nghttp2; what it called for is sent.
  void readOnce();
  void uploadLoop();
  void failLocked(Error err);

  io::ReadWriteCloser& conn_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  nghttp2_session* session_ = nullptr;  // guarded by mu_

  // Stream state, guarded by mu_.
  int32_t stream_id_ = -1;
  bool head_done_ = false;
  int status_ = 0;
  Header header_;
  std::shared_ptr<Header> trailer_ = std::make_shared<Header>();
  std::string body_;        // received, not yet read
  size_t body_off_ = 0;
  bool body_eof_ = false;
  bool body_closed_ = false;
  std::string upload_;      // request body bytes waiting for nghttp2
  size_t upload_off_ = 0;
  bool upload_eof_ = false;
  bool upload_done_ = false;  // the upload task may stop
  Error err_;               // connection or stream failure
  Error goaway_;            // what a GOAWAY from the server said
  bool closed_ = false;
  bool reading_ = false;    // a thread is in readOnce

  std::unique_ptr<io::ReadCloser> req_body_;
  int64_t upload_length_ = -1;  // declared request body length; set before the upload starts
  std::mutex req_body_mu_;  // guards closing req_body_ against Close
  std::unique_ptr<char[]> read_buf_;  // used by the reading thread only
  sync::Task uploader_;
};

}  // namespace kestrova::http
