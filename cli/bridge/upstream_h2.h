#pragma once
// The recorder's HTTP/2 upstream: one request on one connection.

#include <memory>

#include "base/errors/error.h"
#include "base/http/http1.h"
#include "base/io/io.h"

namespace kestrova::bridge {

class UpstreamH2 {
 public:
  virtual ~UpstreamH2() = default;
  // Sends `req` (closing its body once sent) and returns the response,
  // whose body streams.
  virtual Result<http::Response> RoundTrip(http::Request& req) = 0;
  virtual Error Close() = 0;
};

// Starts an HTTP/2 client connection over `conn` (borrowed; it must
// outlive the client).
Result<std::unique_ptr<UpstreamH2>> NewUpstreamH2(io::ReadWriteCloser& conn);

}  // namespace kestrova::bridge
