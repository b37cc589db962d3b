#pragma once
// HTTP/1.x as the proxy passes it on: message heads kept as they came (the
// start line, every header line in order, names as spelled), and bodies
// relayed with their framing intact, a fixed buffer at a time. The proxy
// must not reorder or respell what Chromium sent: the recording keeps it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::chromium {

struct Head {
  std::string start;  // "GET / HTTP/1.1" or "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> fields;  // name as spelled, value trimmed

  // The first value of `name` (compared without regard to case), or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether the comma-separated values of `name` hold `token`.
  bool HasToken(std::string_view name, std::string_view token) const;
  // The start line, "Name: value" lines and the blank line, CRLF each.
  std::string Serialize() const;
  // The start line's words: method, target and version of a request;
  // version, status and reason (the rest of the line) of a response.
  std::vector<std::string> StartWords() const;
};

// Reads one head. ErrEOF when the stream ends before its first byte; a head
// longer than 1 MiB or without a colon in a header line is an error.
Result<Head> ReadHead(io::BufReader& br);

// How a message's body is delimited.
struct Framing {
  enum class Kind { kNone, kLength, kChunked, kUntilClose } kind = Kind::kNone;
  int64_t length = 0;  // kLength only
};
// A request's: chunked, Content-Length, or none.
Result<Framing> RequestFraming(const Head& h);
// A response's to a `method` request with `status`: none for HEAD, 1xx, 204
// and 304; chunked; Content-Length; else until the connection closes.
Result<Framing> ResponseFraming(const Head& h, std::string_view method, int status);

// Copies one body from `from` to `to` as it is framed, the chunked framing
// included byte for byte. A body that ends before its framing says is
// ErrUnexpectedEOF() (kUntilClose ends at the end of `from`).
Error RelayBody(io::BufReader& from, io::Writer& to, const Framing& f);

}  // namespace kestrova::chromium
