#pragma once
// A small HTTP/1.1 client for calling web APIs: one request per call on a
// connection of its own (TCP, or TLS verified against the system's roots or
// SSL_CERT_FILE), the reply framed by Content-Length, chunked encoding or
// the end of the connection. Redirects are not followed, and there is no
// timeout: a caller that wants one ends the process or closes the body.

#include "base/errors/error.h"
#include "base/http/http1.h"

namespace kestrova::http {

// Sends `req` and reads the reply's head. req.url must be absolute with the
// scheme "http" or "https"; its userinfo is neither sent nor shown. The
// request is written as WriteRequest writes it (req.body, if any, with
// req.content_length) and says "Connection: close". The reply's body reads
// from the connection, which closing the body (or destroying the reply)
// closes.
//
// Errors read `<method> "<url>": <cause>`, for example
// `GET "https://h/api": dial tcp h:443: connection refused`, and those of
// reading the body `<method> "<url>": read body: <cause>`; the URL is
// shown without a password and nothing of the headers is.
Result<Response> RoundTrip(Request& req);

}  // namespace kestrova::http
