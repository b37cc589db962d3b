#pragma once
// The browser's side of one HTTP/1.1 exchange over a data socket: writing
// the request with the header lines in the given order, and reading the
// response until the other side closes the connection.

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::shell {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// "METHOD target HTTP/1.1", the headers in order, a blank line, the body.
std::string FormatRequest(std::string_view method, std::string_view target,
                          const std::vector<Header>& headers, std::string_view body);

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // as received, in order
  std::string body;             // without transfer framing, content codings intact
  // Set when the body ended before its framing said it would (a partial
  // body is kept); Is ErrUnexpectedEOF() for a connection that just ended.
  Error body_err;

  // The first value of a header (names compared without regard to case).
  std::string Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
};

// Reads one response from `r` and then everything after it until the end
// of the stream: the tool closes the data connection when the response is
// complete, and ending our side earlier would cut the upstream exchange.
// The body is framed by chunked coding, Content-Length or the end of the
// stream; HEAD, 1xx, 204 and 304 responses have none. A head that cannot be
// read is an error; a cut body is reported in `body_err`.
Result<Response> ReadResponse(io::Reader& r, std::string_view method);

}  // namespace kestrova::shell
