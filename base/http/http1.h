#pragma once
// HTTP/1.x messages: reading requests and responses from a buffered
// connection, and writing them back out.
//
// The readers pull from an io::BufReader and take from it exactly the bytes
// of one message head, then, through the body reader, exactly the bytes of
// the body's framing. A caller that tees the BufReader's source sees the
// same bytes a server would have read, and nothing of the next message is
// consumed before the body has been read.
//
// Bodies are streamed: nothing here holds a whole body in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/http/header.h"
#include "base/http/url.h"
#include "base/io/io.h"

namespace kestrova::http {

// Longest message head (request or status line plus header lines) accepted.
inline constexpr size_t kMaxHeadBytes = (1 << 20) + 4096;

struct Request {
  std::string method;
  URL url;                 // as on the request line (origin- or absolute-form)
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;           // Transfer-Encoding is moved into transfer_encoding
  int64_t content_length = 0;  // -1: unknown (chunked)
  std::vector<std::string> transfer_encoding;
  bool close = false;      // Connection: close, or HTTP/1.0 without keep-alive
  std::string host;        // URL host for absolute-form, else the Host header
  std::string request_uri; // the request target exactly as on the request line
  // Exactly the body bytes, framing removed; ends at once for no body.
  // Never null after ReadRequest. For an outgoing request it may be null.
  std::unique_ptr<io::ReadCloser> body;
  // Outgoing requests only: header names in the order to send them.
  std::vector<std::string> header_order;
  // Read requests only: the head as it came, one entry per line with its
  // ending removed: the request line, then every header line, a folded
  // continuation line as a line of its own; not the empty line that ends it.
  std::vector<std::string> head_lines;
};

struct Response {
  std::string proto = "HTTP/1.1";  // "HTTP/2.0" for HTTP/2
  int proto_major = 1;
  int proto_minor = 1;
  int status_code = 0;
  std::string status;      // reason text as received ("OK"); may be empty
  Header header;           // Transfer-Encoding is moved into transfer_encoding
  // Names declared by a Trailer header; values are filled in when the body
  // has been read to its end. Shared with the body reader.
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  int64_t content_length = -1;  // -1: unknown
  std::vector<std::string> transfer_encoding;
  bool close = false;
  std::string request_method;  // the method this answers; "HEAD" means no body
  // Exactly the body bytes, framing removed; ends at once for no body.
  std::unique_ptr<io::ReadCloser> body;
};

// Reads one request. The body reader borrows `br`, which must outlive it.
// A connection that ends before any byte gives ErrEOF().
Result<Request> ReadRequest(io::BufReader& br);

// Reads one response to a `method` request, skipping informational (1xx)
// responses other than 101. The body reader borrows `br`. A 101 response,
// HEAD responses, 204 and 304 have an empty body.
Result<Response> ReadResponse(io::BufReader& br, std::string_view method = "GET");

// Writes `req` in HTTP/1.1 form: the request line, "Host" first, then the
// header lines in req.header_order (each name written as spelled there; a
// name listed n times sends its first n values one per line, in that
// order), then any remaining headers in sorted order. Content-Length or
// Transfer-Encoding comes from the framing: at the place where
// "content-length" or "transfer-encoding" appears in the order, else right
// after Host. The body is sent with a Content-Length when
// req.content_length >= 0, chunked otherwise. The body is closed when it has
// been sent or the write failed, so a tee on it sees its end.
Error WriteRequest(io::Writer& w, Request& req);

// How WriteResponse frames the body, where a response needs other than the
// standard framing.
struct ResponseOptions {
  // The body goes out as it comes, as one of unknown length, whatever the
  // response says of its length and for any status: an empty body is
  // announced with "Content-Length: 0" (after the header fields) where the
  // status allows one, a non-empty one with "Connection: close" from
  // HTTP/1.1 on. For a body that differs in length from the recorded one
  // (re-encoded on replay).
  bool length_unknown = false;
  // A body of unknown length goes chunked from HTTP/1.1 on, where the status
  // allows a body, instead of ending with the stream: a body that fails
  // then leaves the response without its last chunk, which the peer sees
  // as cut off, where the end of the stream would pass for a whole body.
  bool chunk_unknown_length = false;
  // A "Trailer" field names the trailer's keys (sorted, comma-separated)
  // whenever there are any, not only for a chunked body; their values are
  // never sent then.
  bool announce_trailer = false;
};

// Writes `resp` as an HTTP/1.x response: "HTTP/%d.%d %03d %s\r\n", the
// framing line, then every header one line per value, canonical names in
// sorted order, values with CR and LF turned into spaces and blanks trimmed
// (Content-Length, Transfer-Encoding and Trailer are the framing's); a
// field or trailer name that is not a token is left out, and a status
// outside 100-999 fails the write before any byte is written. The
// framing: none for 1xx, 204 and 304; Content-Length when the length is
// known; chunked when the response came chunked over HTTP/1.1 or later;
// otherwise "Connection: close" and the body until its end. A body that
// fails before its first byte where that decides the framing fails the
// write before any byte is written. The body is read to its end but not
// closed.
Error WriteResponse(io::Writer& w, Response& resp, const ResponseOptions& opts = {});

// "HTTP/1.1" -> 1, 1: "HTTP/" and a one-digit major and minor version.
bool ParseHTTPVersion(std::string_view v, int& major, int& minor);

// Body readers over a borrowed reader, exposed for tests and fuzzing.
std::unique_ptr<io::ReadCloser> NewChunkedReader(io::BufReader& br,
                                                 std::shared_ptr<Header> trailer);
std::unique_ptr<io::ReadCloser> NewLengthReader(io::Reader& r, int64_t n);

// Whether a response with `status` may carry a body.
bool BodyAllowedForStatus(int status);

}  // namespace kestrova::http
